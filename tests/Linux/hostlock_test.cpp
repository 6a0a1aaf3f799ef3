// The owners' locks: taken by a start only when there is a journal to
// replay, naming their holder to the one refused, private to root, never
// bypassed by a journal change, and one for the resolver files that every
// network namespace sharing /run (and /etc) sees.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Linux/hostchange.h"
#include "Linux/hostdns.h"
#include "Linux/hostfiles.h"
#include "Linux/linux_support.h"
#include "Linux/vpninterface.h"
#include "support/sandbox.h"

namespace {
const qvtest::SandboxOptions kOneLan{1, false, 60};

std::string Read(const std::string& path) {
  std::string s;
  hostfiles::ReadThroughLinks(path, &s);
  return s;
}

// A child that runs body, tells the parent through the pipe that it is done,
// and lives until the parent closes its end. The child's pid.
struct Holder {
  explicit Holder(bool (*body)()) {
    int toParent[2], toChild[2];
    if (pipe(toParent) != 0 || pipe(toChild) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(toParent[0]);
      close(toChild[1]);
      const char ok = body() ? 'y' : 'n';
      if (write(toParent[1], &ok, 1) != 1) _exit(2);
      char byte;
      while (read(toChild[0], &byte, 1) > 0) {
      }
      _exit(0);  // as a kill would: nothing undone
    }
    close(toParent[1]);
    close(toChild[0]);
    release = toChild[1];
    char ok = 0;
    done = read(toParent[0], &ok, 1) == 1 && ok == 'y';
    close(toParent[0]);
  }
  // Lets the child end; its exit status.
  int End() {
    close(release);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid = -1;
  int release = -1;
  bool done = false;
};

// body in a child of its own network namespace (sharing /etc and /run); its exit status.
int InOtherNetns(bool (*body)()) {
  const pid_t pid = fork();
  if (pid == 0) _exit(unshare(CLONE_NEWNET) == 0 && body() ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(HostLock, StartWithoutAJournalTakesNoLock) {
  QV_SANDBOX_RUN(kOneLan, [] {
    qvtest::ScratchDir dir;
    HostJournal::SetPath(dir.Path() + "/journal");
    VpnInterface::RecoverHostState();
    // Nothing made, nothing held: a start stopped here keeps no tunnel out.
    std::string files;
    qvtest::Shell("ls -A " + dir.Path(), &files);
    EXPECT_EQ(files, "");
    HostJournal::SetPath("");
  });
}

// A kill in a journal's very first write leaves only its temporary file:
// the next start removes it (and holds no lock afterwards).
TEST(HostLock, StartRemovesTheTemporaryFileOfAJournalsFirstWrite) {
  QV_SANDBOX_RUN(kOneLan, [] {
    qvtest::ScratchDir dir;
    HostJournal::SetPath(dir.Path() + "/journal");
    for (const std::string& journal : {HostJournal::Path(), HostJournal::ResolverPath()})
      ASSERT_EQ(qvtest::Shell("echo route > " + journal + ".qvtmpAbC123"), 0);
    VpnInterface::RecoverHostState();
    std::string files;
    qvtest::Shell("ls -A " + dir.Path() + " | grep -v '[.]lock$'", &files);
    EXPECT_EQ(files, "");
    EXPECT_TRUE(HostJournal::Instance().TakeOwnership());  // nobody holds it
    HostJournal::Instance().ReleaseOwnership();
    HostJournal::SetPath("");
  });
}

TEST(HostLock, HolderIsNamedAndALooseModeIsTightened) {
  QV_SANDBOX_RUN(kOneLan, [] {
    qvtest::ScratchDir dir;
    HostJournal::SetPath(dir.Path() + "/journal");
    const std::string lock = HostJournal::LockPath();
    // Made by root with a mode that lets anyone open and flock it.
    ASSERT_EQ(qvtest::Shell("touch " + lock + " && chmod 0666 " + lock), 0);
    Holder holder([] { return HostJournal::Instance().TakeOwnership(); });
    ASSERT_TRUE(holder.done);
    struct stat st {};
    ASSERT_EQ(stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string who = std::to_string(holder.pid);
    const std::string uid = std::to_string(getuid());
    EXPECT_EQ(Read(lock), "pid " + who + " uid " + uid + "\n");
    {
      qvtest::LogCapture log;
      EXPECT_FALSE(HostJournal::Instance().TakeOwnership());
      EXPECT_TRUE(log.Contains(" E - ")) << log.Text();
      EXPECT_TRUE(log.Contains("pid<" + who + "> uid<" + uid + ">")) << log.Text();
    }
    EXPECT_EQ(holder.End(), 0);
    EXPECT_TRUE(HostJournal::Instance().TakeOwnership());
    EXPECT_EQ(Read(lock), "pid " + std::to_string(getpid()) + " uid " + uid + "\n");
    HostJournal::Instance().ReleaseOwnership();
    // Released, it names nobody.
    EXPECT_EQ(Read(lock), "");
    HostJournal::SetPath("");
  });
}

TEST(HostLock, NoJournalChangeWithoutTheLock) {
  QV_SANDBOX_RUN(kOneLan, [] {
    qvtest::ScratchDir dir;
    HostJournal::SetPath(dir.Path() + "/journal");
    qvtest::LogCapture log;
    EXPECT_FALSE(HostJournal::Instance().Add("route 4 203.0.113.0 24 192.0.2.1 lan0 0 254"));
    EXPECT_FALSE(HostJournal::Instance().AddAll({"route 4 198.18.0.0 24 192.0.2.1 lan0 0 254"}));
    EXPECT_TRUE(HostJournal::Instance().Entries().empty());
    EXPECT_NE(access(HostJournal::Path().c_str(), F_OK), 0);
    EXPECT_TRUE(log.Contains("not the owner")) << log.Text();
    HostJournal::SetPath("");
  });
}

// A start in another network namespace that shares /etc and /run (ip netns
// exec without its own resolv.conf) neither reverts a live tunnel's DNS nor
// writes its own over it; once that owner is dead, it restores the user's file.
TEST(HostLock, ResolverFilesHaveOneOwnerAcrossNetworkNamespaces) {
  QV_SANDBOX_RUN(kOneLan, [] {
    HostJournal::SetPath("");
    const std::string original = Read("/etc/resolv.conf");
    Holder live([] {
      static HostDns dns;  // left as a kill leaves it
      return dns.DoResolvConf({"10.1.1.1"}, {"corp.example"}, true);
    });
    ASSERT_TRUE(live.done);
    const std::string generated = Read("/etc/resolv.conf");
    ASSERT_NE(generated, original);
    EXPECT_EQ(InOtherNetns([] {
                VpnInterface::RecoverHostState();
                HostDns dns;
                return !dns.DoResolvConf({"10.3.3.3"}, {}, true);
              }),
              0);
    EXPECT_EQ(Read("/etc/resolv.conf"), generated);
    EXPECT_EQ(Read(HostDns::BackupPath()), original);
    EXPECT_EQ(live.End(), 0);
    EXPECT_EQ(InOtherNetns([] {
                VpnInterface::RecoverHostState();
                return true;
              }),
              0);
    EXPECT_EQ(Read("/etc/resolv.conf"), original);
    EXPECT_NE(access(HostDns::BackupPath().c_str(), F_OK), 0);
  });
}

// Where a side of the layouts below runs.
enum class Side { HOST, OTHER };
enum class Layout { NETNS_EXEC, PRIVATE_RUN, HOST };
Layout gLayout = Layout::HOST;
constexpr const char* kNetnsFile = "/etc/netns/qv/resolv.conf";
// The file the other side binds over /etc/resolv.conf.
const char* gBoundFile = kNetnsFile;
// The other side makes no copy of a mount (as without CAP_SYS_ADMIN, under
// an older kernel or a container's profile): the host's file, covered
// there, is out of its reach.
bool gNoMountCopy = false;

bool DropMountCopies() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  data[CAP_SYS_ADMIN / 32].effective &= ~(1u << (CAP_SYS_ADMIN % 32));
  return syscall(SYS_capset, &header, data) == 0;
}

// Puts the calling process where side runs: the host's mount namespace, or
// one as `ip netns exec qv` makes it (its own file bind-mounted over
// /etc/resolv.conf; /etc and /run shared), or a service's own /run with the
// host's /etc.
bool Enter(Side side) {
  if (side == Side::HOST || gLayout == Layout::HOST) return true;
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0)
    return false;
  if (gLayout == Layout::NETNS_EXEC) {
    return mount(gBoundFile, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0 &&
           (!gNoMountCopy || DropMountCopies());
  }
  return mount("qv-own-run", "/run", "tmpfs", 0, "mode=0755") == 0;
}

Side gSide = Side::HOST;
bool SetUpOnSide() {
  static HostDns dns;  // left as a kill leaves it
  return Enter(gSide) && dns.DoResolvConf({"10.1.1.1"}, {"corp.example"}, true);
}
bool StartOnSide() {
  if (!Enter(gSide)) return false;
  VpnInterface::RecoverHostState();
  return true;
}
// A set-up refused while the other side's tunnel is up, with the reason at E.
bool RefusedOnSide() {
  if (!Enter(gSide)) return false;
  qvtest::LogCapture log;
  HostDns dns;
  return !dns.DoResolvConf({"10.3.3.3"}, {}, true) && log.Contains(" E - ");
}
int OnSide(Side side, bool (*body)()) {
  gSide = side;
  const pid_t pid = fork();
  if (pid == 0) _exit(body() ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each side's resolv.conf gets only its own bytes back (the host reaches a
// namespace's file in /etc/netns; the host's is covered in the namespace and
// waits for the host), and two sides that see one resolv.conf never both
// hold it: `ip netns exec` with a file of its own (shared /etc and /run, two
// files), a service's own /run with the host's /etc (one file, two
// journals), and the host alone. A tunnel of one side is killed, the other
// side starts; then the first side starts again.
TEST(HostLock, EachMountNamespaceSettlesOnlyItsOwnResolvConf) {
  QV_SANDBOX_RUN(kOneLan, [] {
    HostJournal::SetPath("");
    const std::string hostBytes = "nameserver 192.0.2.1\nsearch host.example\n";
    const std::string netnsBytes = "nameserver 192.0.2.77\nsearch ns.example\n";
    ASSERT_EQ(qvtest::Shell("mkdir -p /etc/netns/qv"), 0);
    const struct {
      const char* name;
      Layout layout;
      bool noMountCopy;
    } layouts[] = {{"ip netns exec", Layout::NETNS_EXEC, false},
                   {"ip netns exec without a copy of /etc's mount", Layout::NETNS_EXEC, true},
                   {"a /run of its own", Layout::PRIVATE_RUN, false},
                   {"the host", Layout::HOST, false}};
    const std::string leftOvers =
        "ls -d /etc/resolv.conf.Vantorel* /run/QuorvaneConnect*.journal 2>/dev/null | grep .";
    for (const auto& l : layouts) {
      gLayout = l.layout;
      gNoMountCopy = l.noMountCopy;
      const bool twoFiles = l.layout == Layout::NETNS_EXEC;
      // The file each side sees, read from the host.
      auto fileOf = [twoFiles](Side side) {
        return side == Side::OTHER && twoFiles ? std::string(kNetnsFile) : "/etc/resolv.conf";
      };
      for (Side killed : {Side::HOST, Side::OTHER}) {
        const Side starter = killed == Side::HOST ? Side::OTHER : Side::HOST;
        const std::string what =
            std::string(l.name) + (killed == Side::HOST ? ", host killed" : ", other killed");
        ASSERT_EQ(hostfiles::AtomicWrite("/etc/resolv.conf", hostBytes, 0644), 0);
        ASSERT_EQ(hostfiles::AtomicWrite(kNetnsFile, netnsBytes, 0644), 0);
        const std::string killedBytes = Read(fileOf(killed));
        const std::string starterBytes = Read(fileOf(starter));
        ASSERT_EQ(OnSide(killed, SetUpOnSide), 0) << what;
        const std::string generated = Read(fileOf(killed));
        ASSERT_NE(generated, killedBytes) << what;
        // While that tunnel was up (here: its leftovers), the other side's
        // start leaves its file alone, or puts it back when it sees it too.
        EXPECT_EQ(OnSide(starter, StartOnSide), 0) << what;
        EXPECT_EQ(Read(fileOf(starter)), starterBytes) << what;
        if (twoFiles && (killed == Side::OTHER || !l.noMountCopy)) {
          // The host reaches the namespace's file in /etc/netns, the
          // namespace the host's under its own: put back there.
          EXPECT_EQ(Read(fileOf(killed)), killedBytes) << what;
          EXPECT_NE(access(HostDns::BackupPath().c_str(), F_OK), 0) << what;
        } else if (twoFiles) {
          EXPECT_EQ(Read(fileOf(killed)), generated) << what;
          EXPECT_EQ(Read(HostDns::BackupPath()), killedBytes) << what;
          // Its set-up would need the one backup path: refused, and why.
          EXPECT_EQ(OnSide(starter, RefusedOnSide), 0) << what;
          EXPECT_EQ(Read(fileOf(starter)), starterBytes) << what;
          EXPECT_EQ(Read(HostDns::BackupPath()), killedBytes) << what;
        }
        // The killed side's next start finds the rest of its journal, if any.
        EXPECT_EQ(OnSide(killed, StartOnSide), 0) << what;
        EXPECT_EQ(Read("/etc/resolv.conf"), hostBytes) << what;
        EXPECT_EQ(Read(kNetnsFile), netnsBytes) << what;
        std::string found;
        EXPECT_NE(qvtest::Shell(leftOvers, &found), 0) << what << ": left behind\n" << found;
      }
      // Both sides alive: the second is refused, the first keeps its file.
      const std::string what = std::string(l.name) + ", both alive";
      gSide = Side::HOST;
      Holder live(SetUpOnSide);
      ASSERT_TRUE(live.done) << what;
      const std::string generated = Read("/etc/resolv.conf");
      EXPECT_EQ(OnSide(Side::OTHER, RefusedOnSide), 0) << what;
      EXPECT_EQ(Read("/etc/resolv.conf"), generated) << what;
      EXPECT_EQ(Read(kNetnsFile), netnsBytes) << what;
      EXPECT_EQ(live.End(), 0);
      EXPECT_EQ(OnSide(Side::HOST, StartOnSide), 0) << what;
      EXPECT_EQ(Read("/etc/resolv.conf"), hostBytes) << what;
    }
  });
}

bool SetUpAndUndoOnSide() {
  HostDns dns;
  if (!Enter(gSide) || !dns.DoResolvConf({"10.1.1.1"}, {"corp.example"}, true)) return false;
  dns.Undo();
  return true;
}

// With /etc/resolv.conf a link to the resolver's stub, `ip netns exec` binds
// its own file over the link's target. The namespace's tunnel writes that
// file in place and puts it back; the host's link and stub, which the
// namespace shares, never change, whether the tunnel ends with its undo or
// with a kill and the starts of both sides.
TEST(HostLock, LinkToTheStubStaysWhileANamespaceWritesTheFileBoundOverItsTarget) {
  QV_SANDBOX_RUN(kOneLan, [] {
    HostJournal::SetPath("");
    gLayout = Layout::NETNS_EXEC;
    const std::string stub = "/run/systemd/resolve/stub-resolv.conf";
    const std::string link = "../run/systemd/resolve/stub-resolv.conf";
    const std::string stubBytes = "nameserver 127.0.0.53\noptions edns0 trust-ad\n";
    const std::string netnsBytes = "nameserver 192.0.2.77\nsearch ns.example\n";
    ASSERT_EQ(qvtest::Shell("mkdir -p /etc/netns/qv /run/systemd/resolve"), 0);
    ASSERT_EQ(hostfiles::AtomicWrite(stub, stubBytes, 0644), 0);
    ASSERT_EQ(hostfiles::AtomicWrite(kNetnsFile, netnsBytes, 0640), 0);
    unlink("/etc/resolv.conf");
    ASSERT_EQ(symlink(link.c_str(), "/etc/resolv.conf"), 0);
    // The host's view: the link, its target's bytes; and the namespace's file.
    auto hostView = [] {
      char target[256] = {};
      if (readlink("/etc/resolv.conf", target, sizeof(target) - 1) <= 0)
        return "no link: " + Read("/etc/resolv.conf");
      return "link to " + std::string(target) + ": " + Read("/etc/resolv.conf");
    };
    const std::string host = hostView();
    const std::string leftOvers =
        "ls -d /etc/resolv.conf.Vantorel* /run/QuorvaneConnect*.journal "
        "/run/systemd/resolve/*.qvtmp* /etc/netns/qv/*.qvtmp* 2>/dev/null | grep .";
    std::string found;
    {
      gSide = Side::OTHER;
      Holder up(SetUpOnSide);
      ASSERT_TRUE(up.done);
      EXPECT_EQ(hostView(), host) << "while the namespace's tunnel is up";
      EXPECT_EQ(Read(kNetnsFile).rfind("# Vantorel VPN Connection Generated", 0), 0u)
          << Read(kNetnsFile);
      EXPECT_EQ(up.End(), 0);  // as a kill ends it
      EXPECT_EQ(OnSide(Side::HOST, StartOnSide), 0);
      EXPECT_EQ(hostView(), host) << "after the host's start";
      EXPECT_EQ(OnSide(Side::OTHER, StartOnSide), 0);
      EXPECT_EQ(Read(kNetnsFile), netnsBytes) << "after the namespace's start";
      EXPECT_EQ(hostView(), host) << "after the namespace's start";
      EXPECT_NE(qvtest::Shell(leftOvers, &found), 0) << "left behind\n" << found;
    }
    EXPECT_EQ(OnSide(Side::OTHER, SetUpAndUndoOnSide), 0);
    EXPECT_EQ(Read(kNetnsFile), netnsBytes) << "after the undo";
    struct stat st {};
    EXPECT_EQ(stat(kNetnsFile, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "after the undo";
    EXPECT_EQ(hostView(), host) << "after the undo";
    EXPECT_NE(qvtest::Shell(leftOvers, &found), 0) << "left behind\n" << found;
  });
}

bool NoReload() { return true; }
bool DropInOnSide() {
  static HostDns dns;  // left as a kill leaves it
  return StartOnSide() && dns.DoSystemDConf({"10.2.2.2"}, {"host.example"}, false);
}

// A reboot with a tunnel up leaves its backup in /etc and nothing in /run:
// only the files' lock tells whose it is. The other side's start, a drop-in
// tunnel of that side killed and another reboot keep it named, so that side
// never takes it for its own: the host puts a namespace's file back where it
// finds it, in /etc/netns, and a namespace puts the host's back under its
// own mount, or, without a copy of /etc's mount, leaves it for the host.
TEST(HostLock, ANamespacesBackupStaysNamedThroughTheHostsTunnelsAndReboots) {
  QV_SANDBOX_RUN(kOneLan, [] {
    HostJournal::SetPath("");
    HostDns::SetReloadFn(&NoReload);
    gLayout = Layout::NETNS_EXEC;
    const std::string hostBytes = "nameserver 192.0.2.1\nsearch host.example\n";
    const std::string netnsBytes = "nameserver 192.0.2.77\nsearch ns.example\n";
    ASSERT_EQ(qvtest::Shell("mkdir -p /etc/netns/qv"), 0);
    auto reboot = [] { return qvtest::Shell("rm -f /run/QuorvaneConnect*"); };
    const struct {
      const char* what;
      Side first;
      bool noMountCopy;
    } cases[] = {{"the namespace's tunnel", Side::OTHER, false},
                 {"the host's tunnel", Side::HOST, false},
                 {"the host's tunnel, no copy of /etc's mount", Side::HOST, true}};
    for (const auto& c : cases) {
      const Side first = c.first;
      const Side second = first == Side::HOST ? Side::OTHER : Side::HOST;
      const std::string what = c.what;
      gNoMountCopy = c.noMountCopy;
      ASSERT_EQ(hostfiles::AtomicWrite("/etc/resolv.conf", hostBytes, 0644), 0);
      ASSERT_EQ(hostfiles::AtomicWrite(kNetnsFile, netnsBytes, 0644), 0);
      const std::string firstFile = first == Side::HOST ? "/etc/resolv.conf" : kNetnsFile;
      const std::string secondFile = first == Side::HOST ? kNetnsFile : "/etc/resolv.conf";
      const std::string firstBytes = Read(firstFile);
      const std::string secondBytes = Read(secondFile);
      ASSERT_EQ(OnSide(first, SetUpOnSide), 0) << what;
      const std::string generated = Read(firstFile);
      ASSERT_EQ(reboot(), 0);
      EXPECT_EQ(OnSide(second, DropInOnSide), 0) << what;
      ASSERT_EQ(reboot(), 0);
      EXPECT_EQ(OnSide(second, StartOnSide), 0) << what;
      EXPECT_EQ(Read(secondFile), secondBytes) << what;
      EXPECT_NE(access(HostDns::DropInPath().c_str(), F_OK), 0) << what << ": the drop-in stayed";
      if (!c.noMountCopy) {
        EXPECT_EQ(Read(firstFile), firstBytes) << what;
      } else {
        EXPECT_EQ(Read(firstFile), generated) << what;
        EXPECT_EQ(Read(HostDns::BackupPath()), firstBytes) << what << ": the backup was taken";
      }
      EXPECT_EQ(OnSide(first, StartOnSide), 0) << what;
      EXPECT_EQ(Read(kNetnsFile), netnsBytes) << what;
      EXPECT_EQ(Read("/etc/resolv.conf"), hostBytes) << what;
      std::string found;
      EXPECT_NE(qvtest::Shell("ls -d /etc/resolv.conf.Vantorel* /run/QuorvaneConnect*.journal "
                              "/etc/systemd/resolved.conf.d/* 2>/dev/null | grep .",
                              &found),
                0)
          << what << ": left behind\n" << found;
    }
    gNoMountCopy = false;
  });
}

// A tunnel of the side that comes up and ends with the file as it was;
// with gExpectAside, its log names the backup set aside.
bool gExpectAside = false;
bool TunnelOnSide() {
  if (!Enter(gSide)) return false;
  const std::string before = Read("/etc/resolv.conf");
  qvtest::LogCapture log;
  HostDns dns;
  bool ok = dns.DoResolvConf({"10.4.4.4"}, {}, true) && HostDns::IsOurResolvConf();
  dns.Undo();
  ok = ok && Read("/etc/resolv.conf") == before;
  if (gExpectAside)
    ok = ok && log.Contains(" W - ") &&
         log.Contains("set aside as<" + HostDns::BackupPath() + ".old>");
  if (!ok) fprintf(stderr, "%s", log.Text().c_str());
  return ok;
}

const char* const kLeftOvers =
    "ls -d /etc/resolv.conf.Vantorel* /run/QuorvaneConnect*.journal 2>/dev/null | grep .";

// A tunnel of `ip netns exec` (or of a container whose runtime binds a file
// of its own over resolv.conf) ends with a kill or a reboot, then its file
// is kept, removed or made anew by a rename. Its leftovers keep no tunnel
// out: a file still there gets its bytes back where it is found (through a
// link in /etc/netns too, whose target `ip netns exec` binds), the backup
// of one found nowhere is set aside; tunnels of the host and of another
// namespace come up and end with every file byte for byte (after a reboot
// the other namespace's tunnel comes first). The host's file, after its
// tunnel's kill or a reboot, is put back by a namespace's tunnel under its
// own mount. A container's file bound from outside /etc/netns is found
// nowhere: after its tunnel's second kill the user's bytes are still in
// ".old".
TEST(HostLock, LeftoversOfAFileThatIsGoneNeverLockTunnelsOut) {
  QV_SANDBOX_RUN(kOneLan, [] {
    HostJournal::SetPath("");
    gLayout = Layout::NETNS_EXEC;
    qvtest::ScratchDir dir;
    const std::string hostBytes = "nameserver 192.0.2.1\nsearch host.example\n";
    const std::string ownBytes = "nameserver 192.0.2.77\nsearch ns.example\n";
    const std::string newBytes = "nameserver 192.0.2.78\n";
    const std::string otherBytes = "nameserver 192.0.2.99\n";
    const std::string otherFile = "/etc/netns/qv2/resolv.conf";
    const std::string containerFile = dir.Write("container/resolv.conf", "");
    const std::string linkedFile = dir.Write("linked/resolv.conf", "");
    ASSERT_EQ(qvtest::Shell("mkdir -p /etc/netns/qv /etc/netns/qv2"), 0);
    enum class Then { KEPT, REMOVED, RENAMED };
    // LINKED: ip netns exec with /etc/netns/qv/resolv.conf a link.
    enum class Whose { NETNS, LINKED, CONTAINER, HOST };
    const struct {
      const char* name;
      Whose whose;
      bool reboot;  // else a kill only
      Then then;
      // After the host's tunnel: its tunnel again, killed, then the host's.
      bool twice = false;
    } cases[] = {
        {"ip netns exec killed, its file kept", Whose::NETNS, false, Then::KEPT},
        {"ip netns exec killed, its file removed", Whose::NETNS, false, Then::REMOVED},
        {"ip netns exec killed, its file rewritten by rename", Whose::NETNS, false, Then::RENAMED},
        {"a reboot with ip netns exec up, its file kept", Whose::NETNS, true, Then::KEPT},
        {"a reboot with ip netns exec up, its file removed", Whose::NETNS, true, Then::REMOVED},
        {"a reboot with ip netns exec up, its file rewritten by rename", Whose::NETNS, true,
         Then::RENAMED},
        {"a reboot with a container's tunnel up, its file made anew", Whose::CONTAINER, true,
         Then::RENAMED},
        {"the host's tunnel killed", Whose::HOST, false, Then::KEPT},
        {"a reboot with the host's tunnel up", Whose::HOST, true, Then::KEPT},
        {"ip netns exec with its file a link, killed twice", Whose::LINKED, false, Then::KEPT,
         true},
        {"a container's tunnel killed twice, its file bound from outside /etc/netns",
         Whose::CONTAINER, false, Then::KEPT, true},
    };
    const std::string aside = HostDns::BackupPath() + ".old";
    for (const auto& c : cases) {
      const bool host = c.whose == Whose::HOST;
      const std::string own = host                          ? "/etc/resolv.conf"
                              : c.whose == Whose::CONTAINER ? containerFile
                              : c.whose == Whose::LINKED    ? linkedFile
                                                            : kNetnsFile;
      // What `ip netns exec` or the container's runtime binds.
      const std::string bound = c.whose == Whose::LINKED ? kNetnsFile : own;
      // Its file is found nowhere from the host: the user's bytes go aside.
      const bool foundNowhere = c.whose == Whose::CONTAINER && !c.reboot;
      ASSERT_EQ(hostfiles::AtomicWrite("/etc/resolv.conf", hostBytes, 0644), 0);
      ASSERT_EQ(hostfiles::AtomicWrite(own, ownBytes, 0640), 0);
      ASSERT_EQ(hostfiles::AtomicWrite(otherFile, otherBytes, 0644), 0);
      if (c.whose == Whose::LINKED) {
        unlink(kNetnsFile);
        ASSERT_EQ(symlink(linkedFile.c_str(), kNetnsFile), 0);
      }
      gBoundFile = bound.c_str();
      ASSERT_EQ(OnSide(host ? Side::HOST : Side::OTHER, SetUpOnSide), 0) << c.name;
      if (c.reboot) {
        ASSERT_EQ(qvtest::Shell("rm -f /run/QuorvaneConnect*"), 0);
      }
      if (c.then == Then::REMOVED) {
        ASSERT_EQ(unlink(own.c_str()), 0);
      } else if (c.then == Then::RENAMED) {
        ASSERT_EQ(hostfiles::AtomicWrite(own, newBytes, 0644), 0);
      }
      const bool gone = c.then != Then::KEPT;
      // After a reboot the container's next tunnel is the first, with its file made anew.
      if (c.whose == Whose::CONTAINER && c.reboot) {
        gExpectAside = true;
        EXPECT_EQ(OnSide(Side::OTHER, TunnelOnSide), 0) << c.name << ", the container's tunnel";
      }
      gExpectAside = (gone && c.whose == Whose::NETNS) || foundNowhere;
      for (Side side : c.reboot || host ? std::vector{Side::OTHER, Side::HOST}
                                        : std::vector{Side::HOST, Side::OTHER}) {
        gBoundFile = otherFile.c_str();
        EXPECT_EQ(OnSide(side, TunnelOnSide), 0)
            << c.name << (side == Side::HOST ? ", the host's tunnel" : ", another namespace's");
        gExpectAside = false;
        if (side == Side::HOST && c.whose == Whose::LINKED) {
          EXPECT_EQ(Read(own), ownBytes) << c.name << ": after the host's tunnel";
        } else if (side == Side::HOST && foundNowhere) {
          EXPECT_EQ(Read(aside), ownBytes) << c.name << ": after the host's tunnel";
        }
      }
      if (c.twice) {
        gBoundFile = bound.c_str();
        ASSERT_EQ(OnSide(Side::OTHER, SetUpOnSide), 0) << c.name << ", its second tunnel";
        EXPECT_EQ(OnSide(Side::HOST, TunnelOnSide), 0) << c.name << ", the host's second tunnel";
      }
      if (!host) {
        EXPECT_EQ(Read("/etc/resolv.conf"), hostBytes) << c.name;
      }
      EXPECT_EQ(Read(otherFile), otherBytes) << c.name;
      if (c.then == Then::REMOVED) {
        EXPECT_NE(access(own.c_str(), F_OK), 0) << c.name;
      } else if (foundNowhere) {
        // Left generated, with a W line naming ".old" (checked above).
        EXPECT_EQ(Read(own).rfind("# Vantorel VPN Connection Generated", 0), 0u) << c.name;
      } else {
        EXPECT_EQ(Read(own), c.then == Then::KEPT ? ownBytes : newBytes) << c.name;
        struct stat st {};
        EXPECT_EQ(stat(own.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.then == Then::KEPT ? 0640u : 0644u) << c.name;
      }
      if (c.whose == Whose::LINKED) {
        char target[512] = {};
        EXPECT_GT(readlink(kNetnsFile, target, sizeof(target) - 1), 0) << c.name;
        EXPECT_EQ(target, linkedFile) << c.name;
        unlink(kNetnsFile);
      }
      EXPECT_EQ(Read(aside), gone || foundNowhere ? ownBytes : "") << c.name;
      unlink(aside.c_str());
      std::string found;
      EXPECT_NE(qvtest::Shell(kLeftOvers, &found), 0) << c.name << ": left behind\n" << found;
    }
    gBoundFile = kNetnsFile;
  });
}

// What the E line of a refused resolv.conf set-up must name.
std::vector<std::string> gNamed;
bool RefusalNamesOnSide() {
  if (!Enter(gSide)) return false;
  qvtest::LogCapture log;
  HostDns dns;
  if (dns.DoResolvConf({"10.3.3.3"}, {}, true)) return false;
  const std::string text = log.Text();
  const size_t at = text.find(" E - hostdns.cpp:DoResolvConf - DNS set-up refused");
  const std::string line = at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at);
  for (const auto& n : gNamed) {
    if (line.find(n) == std::string::npos) {
      fprintf(stderr, "E line without <%s>:\n%s", n.c_str(), text.c_str());
      return false;
    }
  }
  return true;
}

// Where a resolv.conf set-up is still refused, the E line names every file
// that holds the state, the other file by path, and what clears it: a live
// holder elsewhere, the host's file covered in a namespace, a probe that
// cannot tell (a loop in /etc/netns). Then it is cleared as said.
// (The host's file is out of the namespace's reach only without a copy of
// /etc's mount.)
TEST(HostLock, ARefusalNamesTheFilesThatHoldTheStateAndWhatClearsIt) {
  QV_SANDBOX_RUN(kOneLan, [] {
    HostJournal::SetPath("");
    gLayout = Layout::NETNS_EXEC;
    gBoundFile = kNetnsFile;
    const std::string hostBytes = "nameserver 192.0.2.1\nsearch host.example\n";
    const std::string netnsBytes = "nameserver 192.0.2.77\nsearch ns.example\n";
    ASSERT_EQ(qvtest::Shell("mkdir -p /etc/netns/qv"), 0);
    const std::vector<std::string> state = {"backup<" + HostDns::BackupPath() + ">",
                                            "journal<" + HostJournal::ResolverPath() + ">",
                                            "lock<" + HostDns::BackupPath() + ".lock>"};
    enum class Case { LIVE, COVERED, CANNOT_TELL };
    const struct {
      const char* name;
      Case what;
      Side refused;
      std::vector<std::string> named;
    } cases[] = {
        {"a live holder in the namespace", Case::LIVE, Side::HOST,
         {std::string("resolv.conf<") + kNetnsFile + ">",
          "cleared when that instance's tunnel ends"}},
        {"the host's file, covered in the namespace, no copy of /etc's mount", Case::COVERED,
         Side::OTHER,
         {"resolv.conf</etc/resolv.conf outside this mount namespace>",
          "cleared by a start of the service in the host's mount namespace"}},
        {"a loop in /etc/netns", Case::CANNOT_TELL, Side::HOST,
         {"cannot tell where>", "cleared by the next start or set-up once that is mended"}},
    };
    for (const auto& c : cases) {
      ASSERT_EQ(hostfiles::AtomicWrite("/etc/resolv.conf", hostBytes, 0644), 0);
      ASSERT_EQ(hostfiles::AtomicWrite(kNetnsFile, netnsBytes, 0644), 0);
      gNoMountCopy = c.what == Case::COVERED;
      std::unique_ptr<Holder> live;
      if (c.what == Case::LIVE) {
        gSide = Side::OTHER;
        live = std::make_unique<Holder>(SetUpOnSide);
        ASSERT_TRUE(live->done) << c.name;
      } else {
        ASSERT_EQ(OnSide(c.what == Case::COVERED ? Side::HOST : Side::OTHER, SetUpOnSide), 0);
      }
      if (c.what == Case::CANNOT_TELL) {
        ASSERT_EQ(unlink(kNetnsFile), 0);
        ASSERT_EQ(symlink("/etc/netns/loop", "/etc/netns/loop"), 0);
      }
      gNamed = state;
      gNamed.insert(gNamed.end(), c.named.begin(), c.named.end());
      EXPECT_EQ(OnSide(c.refused, RefusalNamesOnSide), 0) << c.name;
      // What clears it.
      if (live) {
        EXPECT_EQ(live->End(), 0);
      }
      unlink("/etc/netns/loop");
      EXPECT_EQ(OnSide(Side::HOST, StartOnSide), 0) << c.name;
      EXPECT_EQ(Read("/etc/resolv.conf"), hostBytes) << c.name;
      if (c.what == Case::CANNOT_TELL) {
        EXPECT_EQ(Read(HostDns::BackupPath() + ".old"), netnsBytes) << c.name;
        unlink((HostDns::BackupPath() + ".old").c_str());
      } else {
        EXPECT_EQ(Read(kNetnsFile), netnsBytes) << c.name;
      }
      std::string found;
      EXPECT_NE(qvtest::Shell(kLeftOvers, &found), 0) << c.name << ": left behind\n" << found;
    }
    gNoMountCopy = false;
  });
}

}  // namespace
