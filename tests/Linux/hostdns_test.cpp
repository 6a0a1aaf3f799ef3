// The host's DNS files on a fixture /etc: backups, links, missing files,
// left-overs of a run that died, the drop-in and the journal.
#include "Linux/hostdns.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <atomic>

#include "Linux/hostchange.h"
#include "Linux/hostfiles.h"
#include "Linux/linux_support.h"
#include "Linux/resolvconf.h"
#include "common/hostpaths.h"
#include "support/sandbox.h"

namespace {
std::atomic<int> gReloads{0};
bool CountReload() {
  ++gReloads;
  return true;
}

const char* kUser = "search home.lan\nnameserver 192.168.1.1\noptions edns0";  // no final line feed

class HostDnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    etc_ = scratch_.Path() + "/etc";
    scratch_.Write("etc/systemd/resolved.conf.d/.keep", "");
    HostPaths::SetEtcRoot(etc_);
    HostJournal::SetPath(scratch_.Path() + "/journal");
    HostJournal::Instance().Clear();
    HostDns::SetReloadFn(&CountReload);
    gReloads = 0;
  }
  void TearDown() override {
    HostJournal::Instance().Clear();
    HostJournal::SetPath("");
    HostDns::SetReloadFn(nullptr);
    HostPaths::SetEtcRoot("");
  }
  std::string Read(const std::string& path) {
    std::string s;
    EXPECT_EQ(hostfiles::ReadFile(path, &s), 0) << path;
    return s;
  }
  mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  bool Exists(const std::string& path) { return hostfiles::KindOf(path) != hostfiles::Kind::MISSING; }

  qvtest::ScratchDir scratch_;
  std::string etc_;
  const std::vector<std::string> servers_ = {"10.1.1.1", "10.1.1.2", "10.1.1.3"};
  const std::vector<std::string> suffixes_ = {"corp.example"};
};

// The user's file, whatever its first line, is saved and comes back byte for
// byte with its mode after an orderly tunnel.
TEST_F(HostDnsTest, RegularFileIsRestoredByteForByteWithItsMode) {
  const std::string header = std::string(resolvconf::kHeader) + etc_ + "/resolv.conf.Vantorel\n";
  const struct {
    const char* name;
    std::string user;
    mode_t mode;
    std::string written;  // after the header line
  } cases[] = {
      // Split mode keeps the old search text and name server, the
      // unterminated options line is read and dropped.
      {"a file of its own", kUser, 0640,
       "search corp.example   home.lan\nnameserver 10.1.1.1\nnameserver 10.1.1.2\n"
       "nameserver 192.168.1.1\n"},
      // A generated file copied, or edited by hand after a crash.
      {"the header line kept by the user", header + "# mine\nnameserver 192.168.7.1\nsearch home.example\n",
       0600,
       "search corp.example   home.example\nnameserver 10.1.1.1\nnameserver 10.1.1.2\n"
       "nameserver 192.168.7.1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rc = scratch_.Write("etc/resolv.conf", c.user);
    chmod(rc.c_str(), c.mode);
    qvtest::LogCapture log;
    HostDns dns;
    ASSERT_TRUE(dns.DoResolvConf(servers_, suffixes_, false));
    EXPECT_TRUE(HostDns::IsOurResolvConf());
    EXPECT_EQ(Read(HostDns::BackupPath()), c.user);
    EXPECT_EQ(Mode(HostDns::BackupPath()), c.mode);
    EXPECT_EQ(Read(rc), header + c.written);
    dns.Undo();
    EXPECT_EQ(Read(rc), c.user);
    EXPECT_EQ(Mode(rc), c.mode);
    EXPECT_FALSE(Exists(HostDns::BackupPath()));
    dns.Undo();  // idempotent
    EXPECT_EQ(Read(rc), c.user);
    EXPECT_EQ(gReloads.load(), 0);
    // No line sends the user to a set-aside file that is not there.
    EXPECT_FALSE(log.Contains(".old")) << log.Text();
  }
}

TEST_F(HostDnsTest, SymbolicLinkIsSavedAndRestoredAsALink) {
  const std::string target = scratch_.Write("run/resolve/stub-resolv.conf", kUser);
  const std::string rc = etc_ + "/resolv.conf";
  ASSERT_EQ(symlink(target.c_str(), rc.c_str()), 0);
  HostDns dns;
  ASSERT_TRUE(dns.DoResolvConf(servers_, {}, true));
  EXPECT_EQ(hostfiles::KindOf(rc), hostfiles::Kind::FILE);
  EXPECT_EQ(hostfiles::KindOf(HostDns::BackupPath()), hostfiles::Kind::LINK);
  EXPECT_EQ(Read(target), kUser);  // the link's target is never written
  dns.Undo();
  ASSERT_EQ(hostfiles::KindOf(rc), hostfiles::Kind::LINK);
  char buf[512] = {};
  ASSERT_GT(readlink(rc.c_str(), buf, sizeof(buf) - 1), 0);
  EXPECT_EQ(std::string(buf), target);
  EXPECT_EQ(Read(target), kUser);
}

TEST_F(HostDnsTest, MissingFileIsCreatedAndRemovedAgain) {
  const std::string rc = etc_ + "/resolv.conf";
  HostDns dns;
  ASSERT_TRUE(dns.DoResolvConf(servers_, suffixes_, true));
  EXPECT_TRUE(HostDns::IsOurResolvConf());
  EXPECT_FALSE(Exists(HostDns::BackupPath()));
  const std::vector<std::string> entries = HostJournal::Resolver().Entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0], HostJournal::kResolvAbsent);
  dns.Undo();
  EXPECT_FALSE(Exists(rc));
  EXPECT_TRUE(HostJournal::Resolver().Entries().empty());
  EXPECT_FALSE(Exists(HostJournal::ResolverPath()));
}

TEST_F(HostDnsTest, LeftOverOfADeadRunNeverReplacesTheBackup) {
  const std::string rc = scratch_.Write("etc/resolv.conf", "");
  scratch_.Write("etc/resolv.conf.Vantorel", kUser);
  ASSERT_EQ(hostfiles::AtomicWrite(rc, resolvconf::BuildResolvConf(HostDns::BackupPath(),
                                                                   {"10.9.9.9"}, {}, true, {}),
                                   0644),
            0);
  {
    HostDns dns;
    ASSERT_TRUE(dns.DoResolvConf(servers_, {}, true));
    EXPECT_EQ(Read(HostDns::BackupPath()), kUser);
    dns.Undo();
    EXPECT_EQ(Read(rc), kUser);
  }
  // The start-up recovery does the same without a new tunnel.
  ASSERT_EQ(hostfiles::AtomicWrite(rc, resolvconf::BuildResolvConf(HostDns::BackupPath(),
                                                                   {"10.9.9.9"}, {}, true, {}),
                                   0644),
            0);
  scratch_.Write("etc/resolv.conf.Vantorel", kUser);
  EXPECT_TRUE(HostDns::RecoverLeftOver({}));
  EXPECT_EQ(Read(rc), kUser);
  EXPECT_FALSE(Exists(HostDns::BackupPath()));
  EXPECT_FALSE(HostDns::RecoverLeftOver({}));  // nothing left: nothing done
  EXPECT_EQ(Read(rc), kUser);
}

// A reboot empties /run (the journal) and keeps /etc (the backup). The boot
// either writes resolv.conf anew, or leaves the generated file in place.
TEST_F(HostDnsTest, BackupLeftByARebootNeverLocksTunnelsOut) {
  const std::string rc = etc_ + "/resolv.conf";
  const std::string generated =
      resolvconf::BuildResolvConf(HostDns::BackupPath(), {"10.9.9.9"}, {}, true, {});
  const std::string aside = HostDns::BackupPath() + ".old";
  const std::string bootWritten = "nameserver 192.0.2.53\n";
  // Two reboots in a row, each with another user's file saved: the second
  // is set aside beside the first.
  std::string setAside = aside;
  for (const std::string& saved : {std::string(kUser), std::string("nameserver 192.0.2.9\n")}) {
    ASSERT_EQ(hostfiles::AtomicWrite(rc, bootWritten, 0644), 0);
    scratch_.Write("etc/resolv.conf.Vantorel", saved);
    for (int tunnel = 0; tunnel < 2; ++tunnel) {
      qvtest::LogCapture log;
      HostDns dns;
      ASSERT_TRUE(dns.DoResolvConf(servers_, {}, true)) << tunnel << log.Text();
      EXPECT_TRUE(HostDns::IsOurResolvConf());
      EXPECT_EQ(Read(HostDns::BackupPath()), bootWritten);
      dns.Undo();
      EXPECT_EQ(Read(rc), bootWritten);
      EXPECT_FALSE(Exists(HostDns::BackupPath()));
      // The first tunnel sets the unexplained backup aside, and says where.
      EXPECT_EQ(log.Contains(" W - ") && log.Contains("set aside as<" + setAside + ">"),
                tunnel == 0)
          << log.Text();
    }
    EXPECT_EQ(Read(setAside), saved);
    setAside = aside + ".1";
  }
  EXPECT_EQ(Read(aside), kUser);
  // The generated file still in place: the next start puts the backup back.
  ASSERT_EQ(hostfiles::AtomicWrite(rc, generated, 0644), 0);
  scratch_.Write("etc/resolv.conf.Vantorel", kUser);
  HostDns::RecoverAtStart();
  EXPECT_EQ(Read(rc), kUser);
  EXPECT_FALSE(Exists(HostDns::BackupPath()));
  EXPECT_FALSE(Exists(HostDns::BackupPath() + ".lock"));
  EXPECT_FALSE(Exists(HostJournal::ResolverPath()));
}

// A backup set aside never replaces bytes set aside before: the same bytes
// go over them, other bytes beside them (".old.1" to ".old.99"), a backup
// that holds the generated file is no user's and goes, and with every name
// taken the backup stays where it is (E).
TEST_F(HostDnsTest, ASetAsideNeverReplacesOtherBytesSetAsideBefore) {
  const std::string rc = etc_ + "/resolv.conf";
  const std::string aside = HostDns::BackupPath() + ".old";
  const std::string generated =
      resolvconf::BuildResolvConf(HostDns::BackupPath(), {"10.9.9.9"}, {}, true, {});
  const std::string other = "nameserver 192.0.2.9\n";
  constexpr size_t kNames = 100;
  std::vector<std::string> allTaken;
  for (size_t n = 0; n < kNames; ++n) allTaken.push_back("nameserver 192.0.2." + std::to_string(n) + "\n");
  const struct {
    const char* name;
    std::vector<std::string> before;  // .old, .old.1, ...
    std::string backup;
    std::vector<std::string> after;  // the same names
    bool backupStays;
  } cases[] = {
      {"nothing set aside before", {}, kUser, {kUser}, false},
      {"the same bytes set aside before", {kUser}, kUser, {kUser}, false},
      {"other bytes set aside before", {other}, kUser, {other, kUser}, false},
      {"other bytes twice, the same once", {other, kUser}, kUser, {other, kUser}, false},
      {"the same bytes past a free name", {other, "", kUser}, kUser, {other, "", kUser}, false},
      {"the generated file", {kUser}, generated, {kUser}, false},
      {"every name taken", allTaken, kUser, allTaken, true},
  };
  auto name = [&aside](size_t n) { return n == 0 ? aside : aside + "." + std::to_string(n); };
  for (const auto& c : cases) {
    for (size_t n = 0; n < kNames; ++n) unlink(name(n).c_str());
    for (size_t n = 0; n < c.before.size(); ++n) {
      if (c.before[n].empty()) continue;  // no file of that name
      ASSERT_EQ(hostfiles::AtomicWrite(name(n), c.before[n], 0644), 0);
    }
    ASSERT_EQ(hostfiles::AtomicWrite(rc, "nameserver 192.0.2.53\n", 0644), 0);
    scratch_.Write("etc/resolv.conf.Vantorel", c.backup);
    qvtest::LogCapture log;
    EXPECT_FALSE(HostDns::RecoverLeftOver({})) << c.name;
    for (size_t n = 0; n < kNames; ++n) {
      if (n < c.after.size() && !c.after[n].empty()) {
        EXPECT_EQ(Read(name(n)), c.after[n]) << c.name << ": " << name(n);
      } else {
        EXPECT_FALSE(Exists(name(n))) << c.name << ": " << name(n);
      }
    }
    EXPECT_EQ(Exists(HostDns::BackupPath()), c.backupStays) << c.name;
    EXPECT_EQ(log.Contains(" E - "), c.backupStays) << c.name << log.Text();
    EXPECT_EQ(Read(rc), "nameserver 192.0.2.53\n") << c.name;
  }
}

struct Stat {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  bool operator==(const Stat& o) const { return uid == o.uid && gid == o.gid && mode == o.mode; }
};
std::ostream& operator<<(std::ostream& os, const Stat& s) {
  return os << s.uid << ":" << s.gid << " " << std::oct << s.mode << std::dec;
}
Stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_gid, S_ISLNK(st.st_mode) ? 0 : st.st_mode & 07777};
}

// A set-user-id start raises only the effective user: the group of what root
// creates is the caller's. Every file keeps its owner, group and mode, and a
// new one is root's.
TEST_F(HostDnsTest, RootsWritesKeepOwnerGroupAndMode) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files owners";
  constexpr gid_t kCallersGroup = 4242;
  constexpr gid_t kOtherGroup = 4343;
  const std::string rc = etc_ + "/resolv.conf";
  const std::string target = scratch_.Write("run/stub-resolv.conf", kUser);
  const struct {
    const char* name;
    bool dropIn;
    const char* kind;  // "file", "link" or "missing"
    Stat before;
  } cases[] = {
      {"resolv.conf root:root 0664", false, "file", {0, 0, 0664}},
      {"resolv.conf of another group 0640", false, "file", {0, kOtherGroup, 0640}},
      {"resolv.conf a link", false, "link", {0, 0, 0}},
      {"resolv.conf missing", false, "missing", {0, 0, 0644}},
      {"drop-in of another group 0640", true, "file", {0, kOtherGroup, 0640}},
      {"drop-in missing", true, "missing", {0, 0, 0644}},
  };
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (const auto& c : cases) {
      const std::string path = c.dropIn ? HostDns::DropInPath() : rc;
      const std::string backup = c.dropIn ? path + ".Vantorel" : HostDns::BackupPath();
      unlink(path.c_str());
      if (std::string(c.kind) == "file") {
        scratch_.Write(path.substr(scratch_.Path().size() + 1), kUser);
        EXPECT_EQ(chown(path.c_str(), c.before.uid, c.before.gid), 0) << c.name;
        EXPECT_EQ(chmod(path.c_str(), c.before.mode), 0) << c.name;
      } else if (std::string(c.kind) == "link") {
        EXPECT_EQ(symlink(target.c_str(), path.c_str()), 0) << c.name;
      }
      // As the set-user-id start runs: euid 0, the caller's group.
      EXPECT_EQ(setresgid(-1, kCallersGroup, -1), 0);
      HostDns dns;
      ASSERT_TRUE(c.dropIn ? dns.DoSystemDConf(servers_, suffixes_, false)
                           : dns.DoResolvConf(servers_, suffixes_, false))
          << c.name;
      EXPECT_EQ(StatOf(path), (Stat{c.before.uid, c.before.gid, 0644})) << c.name;
      EXPECT_EQ(StatOf(HostJournal::ResolverPath()), (Stat{0, 0, 0600})) << c.name;
      if (std::string(c.kind) != "missing") {
        EXPECT_EQ(StatOf(backup), c.before) << c.name;
      }
      dns.Undo();
      if (std::string(c.kind) == "missing") {
        EXPECT_FALSE(Exists(path)) << c.name;
      } else {
        EXPECT_EQ(StatOf(path), c.before) << c.name;
      }
      EXPECT_EQ(setresgid(-1, 0, -1), 0);
      EXPECT_FALSE(Exists(backup)) << c.name;
    }
    _exit(testing::Test::HasFailure() ? 1 : 0);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(HostDnsTest, RecoveryRemovesAFileThatWasMissingAndAJournalledDropIn) {
  const std::string rc = etc_ + "/resolv.conf";
  ASSERT_EQ(hostfiles::AtomicWrite(rc, resolvconf::BuildResolvConf(HostDns::BackupPath(),
                                                                   {"10.9.9.9"}, {}, true, {}),
                                   0644),
            0);
  scratch_.Write("etc/systemd/resolved.conf.d/tessarine.conf", "[Resolve]\n");
  EXPECT_TRUE(HostDns::RecoverLeftOver({HostJournal::kResolvAbsent, HostJournal::kDropIn}));
  EXPECT_FALSE(Exists(rc));
  EXPECT_FALSE(Exists(HostDns::DropInPath()));
  EXPECT_EQ(gReloads.load(), 1);
  // Without the journal a drop-in of that name is not ours to delete.
  scratch_.Write("etc/systemd/resolved.conf.d/tessarine.conf", "[Resolve]\n");
  EXPECT_FALSE(HostDns::RecoverLeftOver({}));
  EXPECT_TRUE(Exists(HostDns::DropInPath()));
}

TEST_F(HostDnsTest, FileReplacedByAnotherProgramIsLeftAlone) {
  const std::string rc = scratch_.Write("etc/resolv.conf", kUser);
  HostDns dns;
  ASSERT_TRUE(dns.DoResolvConf(servers_, {}, false));
  ASSERT_EQ(hostfiles::AtomicWrite(rc, "nameserver 8.8.8.8\n", 0644), 0);
  dns.Undo();
  EXPECT_EQ(Read(rc), "nameserver 8.8.8.8\n");
  EXPECT_FALSE(Exists(HostDns::BackupPath()));
}

TEST_F(HostDnsTest, DropInWrittenReloadedAndUndone) {
  HostDns dns;
  ASSERT_TRUE(dns.DoSystemDConf({"10.1.1.1", "10.1.1.2"}, {}, false));
  EXPECT_EQ(Read(HostDns::DropInPath()), "[Resolve]\nDNS=10.1.1.1 10.1.1.2 \n");
  EXPECT_EQ(Mode(HostDns::DropInPath()), 0644u);
  EXPECT_EQ(gReloads.load(), 1);
  EXPECT_EQ(HostJournal::Resolver().Entries(), std::vector<std::string>{HostJournal::kDropIn});
  dns.Undo();
  EXPECT_FALSE(Exists(HostDns::DropInPath()));
  EXPECT_EQ(gReloads.load(), 2);
  EXPECT_TRUE(HostJournal::Resolver().Entries().empty());

  // A drop-in of that name that was there before comes back unchanged.
  scratch_.Write("etc/systemd/resolved.conf.d/tessarine.conf", "[Resolve]\nDNS=1.1.1.1\n");
  ASSERT_TRUE(dns.DoSystemDConf({"10.1.1.1"}, suffixes_, true));
  EXPECT_EQ(Read(HostDns::DropInPath()), "[Resolve]\nDNS=10.1.1.1 \nDomains=corp.example \n");
  EXPECT_EQ(HostJournal::Resolver().Entries(), std::vector<std::string>{HostJournal::kDropInSaved});
  dns.Undo();
  EXPECT_EQ(Read(HostDns::DropInPath()), "[Resolve]\nDNS=1.1.1.1\n");
}

TEST_F(HostDnsTest, FailedWriteLeavesNothingBehind) {
  ASSERT_EQ(unlink((etc_ + "/systemd/resolved.conf.d/.keep").c_str()), 0);
  ASSERT_EQ(rmdir((etc_ + "/systemd/resolved.conf.d").c_str()), 0);
  HostDns dns;
  EXPECT_FALSE(dns.DoSystemDConf({"10.1.1.1"}, {}, false));
  EXPECT_TRUE(HostJournal::Resolver().Entries().empty());
  EXPECT_EQ(gReloads.load(), 0);
}

TEST_F(HostDnsTest, JournalIsTrustedOnlyWhenPrivate) {
  HostJournal& journal = HostJournal::Instance();
  ASSERT_TRUE(journal.TakeOwnership());
  ASSERT_TRUE(journal.Add("route 4 203.0.113.0 24 192.0.2.1 lan0 0 254"));
  ASSERT_TRUE(journal.Add(HostJournal::kDropIn));
  EXPECT_EQ(Mode(HostJournal::Path()), 0600u);
  if (geteuid() == 0) {
    EXPECT_EQ(journal.ReadLeftOver(), journal.Entries());
  } else {
    EXPECT_TRUE(journal.ReadLeftOver().empty());  // not root's
  }
  chmod(HostJournal::Path().c_str(), 0666);
  EXPECT_TRUE(journal.ReadLeftOver().empty());
  journal.Remove(HostJournal::kDropIn);
  EXPECT_EQ(journal.Entries().size(), 1u);
  journal.Clear();
  EXPECT_FALSE(Exists(HostJournal::Path()));
}
// What is written is what is read back, up to the bound and not a byte
// past it: an Add that would pass it fails and changes nothing.
TEST_F(HostDnsTest, JournalBoundHoldsBothWays) {
  HostJournal& journal = HostJournal::Instance();
  ASSERT_TRUE(journal.TakeOwnership());
  const std::string line(1024, 'r');
  std::vector<std::string> full(1022, line);
  // 1022 lines of 1025 bytes, and one that fills the file to the byte.
  full.push_back(std::string(HostJournal::kMaxBytes - 1022 * 1025 - 1, 'l'));
  ASSERT_TRUE(journal.AddAll(full));
  std::string text;
  ASSERT_EQ(hostfiles::ReadFile(HostJournal::Path(), &text), 0);
  EXPECT_EQ(text.size(), HostJournal::kMaxBytes);
  qvtest::LogCapture log;
  EXPECT_FALSE(journal.Add("x"));
  EXPECT_FALSE(journal.AddAll({"y", "z"}));
  EXPECT_TRUE(log.Contains("journal full"));
  EXPECT_EQ(journal.Entries(), full);
  std::string after;
  ASSERT_EQ(hostfiles::ReadFile(HostJournal::Path(), &after), 0);
  EXPECT_EQ(after, text);
  if (geteuid() == 0) {
    EXPECT_EQ(journal.ReadLeftOver(), full);
  }
  // Room again once entries go.
  journal.Remove(line);
  EXPECT_TRUE(journal.Add("x"));
}

const qvtest::SandboxOptions kOneLan{1, false, 60};

// A container's /etc/resolv.conf is a bind mount: it cannot be renamed over.
TEST(HostDnsMounted, BindMountedResolvConfIsWrittenAndRestoredInPlace) {
  QV_SANDBOX_RUN(kOneLan, [] {
    qvtest::ScratchDir dir;
    HostJournal::SetPath(dir.Path() + "/journal");
    const std::string original = "nameserver 192.0.2.1\nsearch lan.example\n";
    const std::string source = dir.Write("resolv.source", original);
    ASSERT_EQ(qvtest::Shell("mount --bind " + source + " /etc/resolv.conf"), 0);
    const std::string mount = "findmnt -n -o TARGET /etc/resolv.conf";
    const struct {
      const char* way;
      bool crash;  // the recovery of the next start restores instead of Undo
    } cases[] = {{"undo", false}, {"recovery", true}};
    for (const auto& c : cases) {
      HostDns dns;
      ASSERT_TRUE(dns.DoResolvConf({"10.1.1.1"}, {"corp.example"}, true)) << c.way;
      std::string now;
      ASSERT_EQ(hostfiles::ReadFile("/etc/resolv.conf", &now), 0);
      EXPECT_NE(now.find("nameserver 10.1.1.1\n"), std::string::npos) << c.way << now;
      if (c.crash) {
        EXPECT_TRUE(HostDns::RecoverLeftOver({})) << c.way;
      } else {
        dns.Undo();
      }
      ASSERT_EQ(hostfiles::ReadFile("/etc/resolv.conf", &now), 0);
      EXPECT_EQ(now, original) << c.way;
      EXPECT_EQ(hostfiles::KindOf(HostDns::BackupPath()), hostfiles::Kind::MISSING) << c.way;
      std::string target;
      EXPECT_EQ(qvtest::Shell(mount, &target), 0) << c.way;
      EXPECT_NE(target.find("/etc/resolv.conf"), std::string::npos) << c.way;
    }
    HostJournal::SetPath("");
  });
}

// The in-place write is journalled as such only until it is whole and
// synced: a file that another writer changed while the tunnel was up is
// left alone by the undo, as a renamed one is.
TEST(HostDnsMounted, InPlaceFileChangedByAnotherWriterIsLeftAlone) {
  QV_SANDBOX_RUN(kOneLan, [] {
    qvtest::ScratchDir dir;
    const std::string source = dir.Write("resolv.source", "nameserver 192.0.2.1\n");
    ASSERT_EQ(qvtest::Shell("mount --bind " + source + " /etc/resolv.conf"), 0);
    HostDns dns;
    ASSERT_TRUE(dns.DoResolvConf({"10.1.1.1"}, {}, true));
    EXPECT_FALSE(HostJournal::Resolver().Has(HostJournal::kResolvInPlace));
    const std::string theirs = "nameserver 198.51.100.53\n";
    ASSERT_EQ(hostfiles::WriteInPlace("/etc/resolv.conf", theirs), 0);
    dns.Undo();
    std::string now;
    EXPECT_EQ(hostfiles::ReadFile("/etc/resolv.conf", &now), 0);
    EXPECT_EQ(now, theirs);
    EXPECT_EQ(hostfiles::KindOf(HostDns::BackupPath()), hostfiles::Kind::MISSING);
    EXPECT_EQ(hostfiles::KindOf(HostJournal::ResolverPath()), hostfiles::Kind::MISSING);
  });
}

// resolv.conf a link whose target is a mount of its own, where a FIFO is
// bound instead of a file: the set-up answers at once and writes nothing
// there (the tunnel thread must never wait on it); once a file is bound
// again, a start finds nothing left and the next tunnel comes and goes.
TEST(HostDnsMounted, AFifoBoundOverTheLinksTargetNeitherHoldsTheSetUpNorIsWritten) {
  QV_SANDBOX_RUN(kOneLan, [] {
    qvtest::ScratchDir dir;
    const std::string stub = "/run/systemd/resolve/stub-resolv.conf";
    const std::string stubBytes = "nameserver 127.0.0.53\n";
    const std::string fifo = dir.Path() + "/fifo";
    ASSERT_EQ(qvtest::Shell("mkdir -p /run/systemd/resolve"), 0);
    ASSERT_EQ(hostfiles::AtomicWrite(stub, stubBytes, 0644), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(qvtest::Shell("mount --bind " + fifo + " " + stub), 0);
    unlink("/etc/resolv.conf");
    ASSERT_EQ(symlink(stub.c_str(), "/etc/resolv.conf"), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(5);
      HostDns dns;
      const bool up = dns.DoResolvConf({"10.1.1.1"}, {}, false);
      dns.Undo();
      _exit(up ? 1 : 0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) << "the set-up hung";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the set-up went on";
    struct stat st {};
    EXPECT_EQ(stat(stub.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    char target[256] = {};
    EXPECT_GT(readlink("/etc/resolv.conf", target, sizeof(target) - 1), 0);
    EXPECT_EQ(target, stub);
    EXPECT_EQ(hostfiles::KindOf(HostDns::BackupPath()), hostfiles::Kind::MISSING);
    ASSERT_EQ(qvtest::Shell("umount " + stub + " && mount --bind " + dir.Write("file", stubBytes) +
                            " " + stub),
              0);
    HostDns::RecoverAtStart();
    std::string found;
    EXPECT_NE(qvtest::Shell("ls -d /etc/resolv.conf.* /run/QuorvaneConnect*.journal "
                            "/run/systemd/resolve/*.qvtmp* 2>/dev/null | grep .",
                            &found),
              0)
        << "left behind\n" << found;
    HostDns dns;
    ASSERT_TRUE(dns.DoResolvConf({"10.1.1.1"}, {}, false));
    dns.Undo();
    std::string now;
    EXPECT_EQ(hostfiles::ReadFile(stub, &now), 0);
    EXPECT_EQ(now, stubBytes);
  });
}

// Our drop-in, left by an undo whose removal failed, is the journal's: the
// same process's next tunnel removes it, never saves it as the user's.
TEST(HostDnsMounted, DropInLeftByAFailedRemovalIsSettledFromTheJournal) {
  QV_SANDBOX_RUN(kOneLan, [] {
    HostDns::SetReloadFn(&CountReload);
    qvtest::ScratchDir dir;
    const std::string cover = dir.Write("cover", "");
    const std::string dropIn = HostDns::DropInPath();
    {
      HostDns dns;
      ASSERT_TRUE(dns.DoSystemDConf({"10.1.1.1"}, {}, false));
      // A mount on it: its removal fails (EBUSY).
      ASSERT_EQ(qvtest::Shell("mount --bind " + cover + " " + dropIn), 0);
      dns.Undo();
      ASSERT_EQ(qvtest::Shell("umount " + dropIn), 0);
      EXPECT_EQ(HostJournal::Resolver().Entries(), std::vector<std::string>{HostJournal::kDropIn});
    }
    HostDns dns;
    ASSERT_TRUE(dns.DoSystemDConf({"10.2.2.2"}, {}, false));
    EXPECT_EQ(hostfiles::KindOf(dropIn + ".Vantorel"), hostfiles::Kind::MISSING);
    dns.Undo();
    EXPECT_EQ(hostfiles::KindOf(dropIn), hostfiles::Kind::MISSING);
    EXPECT_TRUE(HostJournal::Resolver().Entries().empty());
    HostDns::SetReloadFn(nullptr);
  });
}

// A stand-in named systemd-resolved in a pid namespace of its own, and a
// stand-in systemctl that records what it was asked: only a resolver of
// root (or of the systemd-resolve account) is asked to reload.
TEST(HostDnsResolved, ReloadAskedOnlyOfTheSystemsResolver) {
  QV_SANDBOX_RUN(kOneLan, [] {
    qvtest::ScratchDir dir;
    const std::string args = dir.Path() + "/systemctl.args";
    const std::string tool = dir.Write("systemctl", "#!/bin/sh\necho \"$@\" >> " + args + "\n");
    const std::string standIn = dir.Path() + "/bin/systemd-resolved";
    ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    ASSERT_EQ(qvtest::Shell("mount --bind " + tool + " /usr/bin/systemctl && mkdir -p " +
                            dir.Path() + "/bin && cp /bin/sleep " + standIn),
              0);
    // Our children are alone in a new pid namespace, with its own /proc.
    ASSERT_EQ(unshare(CLONE_NEWPID), 0) << strerror(errno);
    pid_t init = fork();
    ASSERT_GE(init, 0);
    if (init == 0) {
      if (unshare(CLONE_NEWNS) != 0 || mount("proc", "/proc", "proc", 0, nullptr) != 0) _exit(2);
      const struct {
        const char* name;
        long uid;  // of the stand-in; -1: none runs
        bool asked;
      } cases[] = {{"no resolver", -1, false}, {"a user's", 65534, false}, {"root's", 0, true}};
      for (const auto& c : cases) {
        unlink(args.c_str());
        pid_t resolver = -1;
        if (c.uid >= 0) {
          resolver = fork();
          if (resolver == 0) {
            if (setresuid(c.uid, c.uid, c.uid) != 0) _exit(3);
            execl(standIn.c_str(), standIn.c_str(), "30", static_cast<char*>(nullptr));
            _exit(4);
          }
          // Until the process shows its new name.
          std::string cmd;
          for (int i = 0; i < 200 && cmd.find("systemd-resolved") == std::string::npos; ++i) {
            usleep(10 * 1000);
            hostfiles::ReadFile("/proc/" + std::to_string(resolver) + "/cmdline", &cmd);
          }
          EXPECT_NE(cmd.find("systemd-resolved"), std::string::npos) << c.name;
        }
        qvtest::LogCapture log;
        EXPECT_EQ(HostDns::RequestResolvedReload(), c.asked) << c.name;
        std::string asked;
        hostfiles::ReadFile(args, &asked);
        EXPECT_EQ(asked, c.asked ? "try-reload-or-restart systemd-resolved.service\n" : "")
            << c.name;
        if (!c.asked) {
          EXPECT_TRUE(log.Contains("systemd-resolved not running")) << c.name;
        }
        if (resolver > 0) {
          kill(resolver, SIGKILL);
          waitpid(resolver, nullptr, 0);
        }
      }
      _exit(testing::Test::HasFailure() ? 1 : 0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(init, &status, 0), init);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  });
}
}  // namespace
