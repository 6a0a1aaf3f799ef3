// resolv.conf written in place (a bind mount, as containers have it) and
// through the rename, with strace injecting the failures where they hurt
// most: a write failing after the truncation, a kill held right after it or
// in the write, a kill at the rename, a kill in the restore, each also with a
// reboot before the start, a failed read or lstat of a resolver file or of
// the files' lock. The user's bytes come back byte for byte, at once or
// through the next start (or the next set-up), and no copy stays behind.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "Linux/hostdns.h"
#include "Linux/hostfiles.h"
#include "Linux/linux_support.h"
#include "Linux/vpninterface.h"
#include "support/sandbox.h"

namespace {
const qvtest::SandboxOptions kOneLan{1, false, 120};
constexpr int kBoundMs = 20000;

constexpr const char* kUndoing = "/run/qv-test-undoing";

bool SetUpResolvConf() {
  HostDns dns;
  return dns.DoResolvConf({"10.1.1.1"}, {"corp.example"}, true);
}

// The set-up, then its undo (after kUndoing is made).
bool SetUpAndUndo() {
  HostDns dns;
  if (!dns.DoResolvConf({"10.1.1.1"}, {"corp.example"}, true)) return false;
  if (hostfiles::AtomicWrite(kUndoing, "", 0600) != 0) return false;
  dns.Undo();
  return true;
}

std::string ReadResolv() {
  std::string s;
  hostfiles::ReadFile("/etc/resolv.conf", &s);
  return s;
}

bool TracerAttached(pid_t pid) {
  std::string status;
  hostfiles::ReadFile("/proc/" + std::to_string(pid) + "/status", &status);
  const size_t at = status.find("TracerPid:");
  return at != std::string::npos && status.compare(at, 12, "TracerPid:\t0") != 0;
}

// Runs body in a forked child traced by strace with args (after before, when
// given, ran untraced). With heldWhen (a shell condition, %PID% the child's
// pid) the child gets SIGKILL as soon as it holds. The child's exit status (0: body succeeded,
// 1: it failed, 2: before failed), -1 when it was killed.
int RunTraced(bool (*body)(), const std::string& args, const std::string& heldWhen,
              bool (*before)() = nullptr) {
  const pid_t child = fork();
  if (child == 0) {
    if (before && !before()) _exit(2);
    raise(SIGSTOP);
    _exit(body() ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, WUNTRACED) != child) return -2;
  const std::string cmd = "exec strace -qq -o /dev/null -p " + std::to_string(child) +
                          " " + args + " 2>/dev/null";
  const pid_t tracer = fork();
  if (tracer == 0) {
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int waited = 0; waited < kBoundMs && !TracerAttached(child); waited += 10) usleep(10000);
  EXPECT_TRUE(TracerAttached(child)) << cmd;
  kill(child, SIGCONT);
  if (!heldWhen.empty()) {
    std::string condition = heldWhen;
    for (size_t at; (at = condition.find("%PID%")) != std::string::npos;)
      condition.replace(at, 5, std::to_string(child));
    bool held = false;
    for (int waited = 0; waited < kBoundMs && !held; waited += 20) {
      held = qvtest::Shell(condition + " >/dev/null 2>&1") == 0;
      if (!held) usleep(20000);
    }
    EXPECT_TRUE(held) << heldWhen;
    kill(child, SIGKILL);
  }
  waitpid(child, &status, 0);
  waitpid(tracer, nullptr, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(HostDnsInjected, UsersBytesSurviveFailedWritesAndKills) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "needs strace";
  QV_SANDBOX_RUN(kOneLan, [] {
    qvtest::ScratchDir dir;
    const std::string original = "nameserver 192.0.2.1\nsearch lan.example\noptions edns0\n";
    const std::string source = dir.Write("resolv.source", original);
    // -P: only the calls on resolv.conf's descriptor (the journal's and the
    // backup's writes go through). -P does not see a rename's target: every
    // rename is held, and the kill comes once the backup is in place and
    // resolv.conf's temporary file exists.
    const std::string onFile = "-P /etc/resolv.conf ";
    const std::string inPlaceKill =
        onFile + "-e trace=ftruncate -e inject=ftruncate:delay_exit=1000000";
    const std::string restoreKill = inPlaceKill + ":when=2";
    // Held in the write of the cut file (x86-64 write is call 1).
    const std::string writeKill = onFile + "-e trace=write -e inject=write:delay_enter=1000000";
    const std::string inTheWrite =
        "test ! -s /etc/resolv.conf && test \"$(cut -d' ' -f1 /proc/%PID%/syscall)\" = 1";
    const char* renameKill = "-e trace=rename -e inject=rename:delay_enter=1000000";
    const struct {
      const char* name;
      bool (*body)();
      bool mounted;
      std::string inject;
      std::string heldWhen;  // "": not killed
      int status;
      bool leftForStart;  // the bytes come back only with the next start or set-up
      bool bySetUp;       // the next tunnel's set-up, not a start, puts them back
      bool reboot = false;  // /run emptied before that
    } cases[] = {
        {"a write failing after the truncation", SetUpResolvConf, true,
         onFile + "-e trace=write -e inject=write:error=ENOSPC:when=1", "", 1, false, false},
        {"every write failing", SetUpResolvConf, true, onFile + "-e trace=write -e inject=write:error=ENOSPC", "", 1,
         true, false},
        {"a kill after the truncation, then a start", SetUpResolvConf, true, inPlaceKill,
         "test ! -s /etc/resolv.conf", -1, true, false},
        {"a kill after the truncation, then a set-up", SetUpResolvConf, true, inPlaceKill,
         "test ! -s /etc/resolv.conf", -1, true, true},
        {"a kill after the restore's truncation, then a start", SetUpAndUndo, true, restoreKill,
         std::string("test -e ") + kUndoing + " && test ! -s /etc/resolv.conf", -1, true, false},
        {"a kill after the truncation, a reboot, then a start", SetUpResolvConf, true, inPlaceKill,
         "test ! -s /etc/resolv.conf", -1, true, false, true},
        {"a kill in the write, a reboot, then a start", SetUpResolvConf, true, writeKill,
         inTheWrite, -1, true, false, true},
        {"a kill in the write, a reboot, then a set-up", SetUpResolvConf, true, writeKill,
         inTheWrite, -1, true, true, true},
        {"a kill after the restore's truncation, a reboot, then a start", SetUpAndUndo, true,
         restoreKill, std::string("test -e ") + kUndoing + " && test ! -s /etc/resolv.conf", -1,
         true, false, true},
        {"a kill at the rename, then a start", SetUpResolvConf, false, renameKill,
         "ls /etc/resolv.conf.qvtmp* && test -e /etc/resolv.conf.Vantorel", -1, true, false},
        // The journal's own temporary file, before any file of /etc changed.
        {"a kill in the journal's first write, then a start", SetUpResolvConf, false, renameKill,
         "ls /run/QuorvaneConnect-resolver.journal.qvtmp*", -1, false, false},
    };
    const std::string leftOvers =
        "ls -d /etc/resolv.conf.Vantorel* /etc/resolv.conf.qvtmp* /run/QuorvaneConnect*.journal "
        "/run/QuorvaneConnect*.qvtmp* 2>/dev/null | grep .";
    for (const auto& c : cases) {
      ASSERT_EQ(hostfiles::WriteInPlace("/etc/resolv.conf", original), 0) << c.name;
      if (c.mounted) {
        ASSERT_EQ(qvtest::Shell("mount --bind " + source + " /etc/resolv.conf"), 0);
      }
      unlink(kUndoing);
      EXPECT_EQ(RunTraced(c.body, c.inject, c.heldWhen), c.status) << c.name;
      if (c.leftForStart) {
        if (c.mounted) {
          EXPECT_NE(ReadResolv(), original) << c.name << ": nothing was cut";
        }
        EXPECT_EQ(qvtest::Shell(leftOvers), 0) << c.name << ": no backup left for the next start";
        if (c.reboot) {
          ASSERT_EQ(qvtest::Shell("rm -f /run/QuorvaneConnect*"), 0);
        }
        if (c.bySetUp) {
          HostDns dns;
          EXPECT_TRUE(dns.DoResolvConf({"10.2.2.2"}, {}, true)) << c.name;
          std::string backup;
          EXPECT_EQ(hostfiles::ReadFile(HostDns::BackupPath(), &backup), 0);
          EXPECT_EQ(backup, original) << c.name << ": the backup was replaced";
          dns.Undo();
        } else {
          VpnInterface::RecoverHostState();
        }
      } else if (c.status < 0) {
        VpnInterface::RecoverHostState();
      }
      EXPECT_EQ(ReadResolv(), original) << c.name;
      std::string found;
      EXPECT_NE(qvtest::Shell(leftOvers, &found), 0) << c.name << ": left behind\n" << found;
      if (c.mounted) {
        std::string target;
        EXPECT_EQ(qvtest::Shell("findmnt -n -o TARGET /etc/resolv.conf", &target), 0) << c.name;
        EXPECT_EQ(qvtest::Shell("umount /etc/resolv.conf"), 0) << c.name;
      }
    }
  });
}

HostDns& Tunnel() {
  static HostDns dns;
  return dns;
}

// An open or read error of resolv.conf tells nothing about whose the file
// is: the undo or the start that meets it settles nothing, and the next
// start puts the user's file back. The rename paths: a plain file, a link,
// a missing file.
TEST(HostDnsInjected, ReadErrorOfTheFileSettlesNothing) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "needs strace";
  QV_SANDBOX_RUN(kOneLan, [] {
    qvtest::ScratchDir dir;
    const std::string original = "nameserver 192.0.2.1\nsearch lan.example\n";
    const std::string target = dir.Write("stub-resolv.conf", original);
    const std::string oneOpenFails =
        "-P /etc/resolv.conf -e trace=openat -e inject=openat:error=ENOSPC:when=1";
    const struct {
      const char* name;
      const char* kind;  // what /etc/resolv.conf is: "file", "link", "missing"
      bool atStart;      // the start's recovery meets the error, not the undo
    } cases[] = {
        {"a plain file, at the undo", "file", false},
        {"a link, at the undo", "link", false},
        {"a missing file, at the undo", "missing", false},
        {"a plain file, at a start", "file", true},
        {"a missing file, at a start", "missing", true},
    };
    auto before = [](const std::string& kind, const std::string& text, const std::string& link) {
      unlink("/etc/resolv.conf");
      if (kind == "file") return hostfiles::AtomicWrite("/etc/resolv.conf", text, 0644) == 0;
      if (kind == "link") return symlink(link.c_str(), "/etc/resolv.conf") == 0;
      return true;
    };
    const std::string leftOvers =
        "ls -d /etc/resolv.conf.Vantorel* /run/QuorvaneConnect*.journal 2>/dev/null | grep .";
    for (const auto& c : cases) {
      ASSERT_TRUE(before(c.kind, original, target)) << c.name;
      if (c.atStart) {
        // A tunnel that ends as a kill ends it, then a start that cannot read the file.
        const pid_t killed = fork();
        if (killed == 0) _exit(SetUpResolvConf() ? 0 : 1);
        int status = -1;
        EXPECT_EQ(waitpid(killed, &status, 0), killed);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
        auto start = [] {
          VpnInterface::RecoverHostState();
          return true;
        };
        EXPECT_EQ(RunTraced(start, oneOpenFails, ""), 0) << c.name;
      } else {
        auto setUp = [] { return Tunnel().DoResolvConf({"10.1.1.1"}, {}, true); };
        auto undo = [] {
          Tunnel().Undo();
          return true;
        };
        EXPECT_EQ(RunTraced(undo, oneOpenFails, "", setUp), 0) << c.name;
      }
      EXPECT_TRUE(HostDns::IsOurResolvConf()) << c.name << ": nothing may be settled yet";
      EXPECT_EQ(qvtest::Shell(leftOvers), 0) << c.name << ": left for the next start";
      VpnInterface::RecoverHostState();
      std::string found;
      EXPECT_NE(qvtest::Shell(leftOvers, &found), 0) << c.name << ": left behind\n" << found;
      if (std::string(c.kind) == "missing") {
        EXPECT_EQ(hostfiles::KindOf("/etc/resolv.conf"), hostfiles::Kind::MISSING) << c.name;
      } else if (std::string(c.kind) == "link") {
        char buf[512] = {};
        EXPECT_GT(readlink("/etc/resolv.conf", buf, sizeof(buf) - 1), 0) << c.name;
        EXPECT_EQ(std::string(buf), target) << c.name;
      } else {
        EXPECT_EQ(ReadResolv(), original) << c.name;
      }
    }
  });
}

bool NoReload() { return true; }

// body in a child of its own, as a run of the service; its exit status.
int InChild(bool (*body)()) {
  const pid_t child = fork();
  if (child == 0) _exit(body() ? 0 : 1);
  int status = -1;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool DropInTunnelLeftUp() {
  HostDns::SetReloadFn(&NoReload);
  static HostDns dns;  // left as a kill leaves it
  return dns.DoSystemDConf({"10.1.1.1"}, {"corp.example"}, false);
}

bool Start() {
  HostDns::SetReloadFn(&NoReload);
  VpnInterface::RecoverHostState();
  return true;
}

bool DropInTunnelAndUndo() {
  HostDns::SetReloadFn(&NoReload);
  HostDns dns;
  if (!dns.DoSystemDConf({"10.2.2.2"}, {}, false)) return false;
  dns.Undo();
  return true;
}

// A reboot with a drop-in tunnel up, then a start that cannot finish: killed
// as it removes our drop-in, unable to read it, or unable to read the files'
// lock that names it. What the dead tunnel named as ours is still named
// after another reboot, and the next start removes it.
TEST(HostDnsInjected, DropInLeftByAStartThatCouldNotSettleItIsStillOurs) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "needs strace";
  QV_SANDBOX_RUN(kOneLan, [] {
    const std::string dropIn = HostDns::DropInPath();
    const std::string onDropIn = "-P " + dropIn + " ";
    const struct {
      const char* name;
      std::string inject;
      int status;
    } cases[] = {
        {"killed as it removes ours",
         onDropIn + "-e trace=unlink,unlinkat -e inject=unlink,unlinkat:signal=KILL", -1},
        {"a read error of the drop-in",
         onDropIn + "-e trace=openat -e inject=openat:error=ENOSPC:when=1", 0},
        {"a read error of the files' lock",
         "-P /etc/resolv.conf.Vantorel.lock -e trace=pread64 -e inject=pread64:error=EIO:when=1",
         0},
    };
    // Our drop-in as the files' lock names it: the digest of its bytes.
    auto named = [] {
      std::string text;
      hostfiles::ReadFile("/etc/resolv.conf.Vantorel.lock", &text);
      const size_t at = (" " + text).find(" dropin ");
      return at == std::string::npos ? "" : text.substr(at, text.find_first_of(" \n", at + 7) - at);
    };
    const std::string reboot = "rm -f /run/QuorvaneConnect*";
    const std::string leftOvers = "ls -d " + dropIn + "* /etc/resolv.conf.Vantorel* " +
                                  "/run/QuorvaneConnect*.journal 2>/dev/null | grep .";
    for (const auto& c : cases) {
      EXPECT_EQ(InChild(DropInTunnelLeftUp), 0) << c.name;
      ASSERT_EQ(qvtest::Shell(reboot), 0);
      const std::string ours = named();
      EXPECT_NE(ours, "") << c.name;
      EXPECT_EQ(RunTraced(Start, c.inject, ""), c.status) << c.name;
      EXPECT_EQ(hostfiles::KindOf(dropIn), hostfiles::Kind::FILE) << c.name << ": nothing yet";
      EXPECT_EQ(named(), ours) << c.name << ": the lock's note was lost";
      ASSERT_EQ(qvtest::Shell(reboot), 0);
      EXPECT_EQ(InChild(Start), 0) << c.name;
      EXPECT_EQ(hostfiles::KindOf(dropIn), hostfiles::Kind::MISSING) << c.name;
      EXPECT_EQ(InChild(DropInTunnelAndUndo), 0) << c.name;
      std::string found;
      EXPECT_NE(qvtest::Shell(leftOvers, &found), 0) << c.name << ": left behind\n" << found;
    }
  });
}

// What a user sees of the resolver files: resolv.conf (a link with its
// target's bytes, a file's bytes, or missing) and the drop-in.
std::string UsersFiles() {
  std::string seen;
  char target[512] = {};
  if (readlink("/etc/resolv.conf", target, sizeof(target) - 1) > 0)
    seen = "link to " + std::string(target) + ": ";
  std::string bytes;
  seen += hostfiles::ReadThroughLinks("/etc/resolv.conf", &bytes) == 0 ? bytes : "missing";
  seen += " | drop-in: ";
  seen += hostfiles::ReadFile(HostDns::DropInPath(), &bytes) == 0 ? bytes : "missing";
  return seen;
}

constexpr const char kEio[] = "error<Input/output error>";

bool ResolvSetUpRefusedSayingWhy() {
  qvtest::LogCapture log;
  HostDns dns;
  return !dns.DoResolvConf({"10.1.1.1"}, {"corp.example"}, true) && log.Contains(kEio);
}
bool DropInSetUpRefusedSayingWhy() {
  HostDns::SetReloadFn(&NoReload);
  qvtest::LogCapture log;
  HostDns dns;
  return !dns.DoSystemDConf({"10.1.1.1"}, {"corp.example"}, false) && log.Contains(kEio);
}
bool DropInSetUpKept() {
  HostDns::SetReloadFn(&NoReload);
  return Tunnel().DoSystemDConf({"10.1.1.1"}, {"corp.example"}, false);
}
bool UndoSayingWhy() {
  qvtest::LogCapture log;
  Tunnel().Undo();
  return log.Contains(kEio);
}
bool StartSayingWhy() {
  qvtest::LogCapture log;
  return Start() && log.Contains(kEio);
}

// One failed lstat (EIO) of a resolver file at each decision that hangs on
// it: a set-up refuses and says why, an undo or a start settles nothing and
// keeps what the next start needs. The user's files end byte for byte as
// they were.
TEST(HostDnsInjected, FailedLstatIsCannotTellAtEveryDecision) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "needs strace";
  QV_SANDBOX_RUN(kOneLan, [] {
    qvtest::ScratchDir dir;
    const std::string original = "nameserver 192.0.2.1\nsearch lan.example\n";
    const std::string users = "[Resolve]\nDNS=192.0.2.53\n";
    const std::string stub = dir.Write("stub-resolv.conf", original);
    const std::string dropIn = HostDns::DropInPath();
    const std::string dropInBackup = dropIn + ".Vantorel";
    enum Before { FILE_ONLY, LINK, USERS_DROP_IN, USERS_DROP_IN_TUNNEL_KILLED };
    const struct {
      const char* name;
      Before before;
      bool (*setUp)();  // untraced, in the traced child; nullptr: none
      bool (*body)();   // true: as the row expects
      std::string path;
      const char* when;  // the failing lstat(s) on path
      bool leftForStart;
    } cases[] = {
        {"resolv.conf, the set-up's look", FILE_ONLY, nullptr, ResolvSetUpRefusedSayingWhy,
         "/etc/resolv.conf", "1", false},
        {"a link, the set-up's copy", LINK, nullptr, ResolvSetUpRefusedSayingWhy,
         "/etc/resolv.conf", "2", false},
        {"the user's drop-in, the set-up's look", USERS_DROP_IN, nullptr,
         DropInSetUpRefusedSayingWhy, dropIn, "1", false},
        {"our drop-in, the undo's look", FILE_ONLY, DropInSetUpKept, UndoSayingWhy, dropIn, "1",
         true},
        {"the drop-in's backup after a kill, a start's look", USERS_DROP_IN_TUNNEL_KILLED, nullptr,
         StartSayingWhy, dropInBackup, "2", true},
        {"the drop-in's backup after a kill, a set-up's two looks", USERS_DROP_IN_TUNNEL_KILLED,
         nullptr, DropInSetUpKept, dropInBackup, "1..2", true},
    };
    const std::string leftOvers = "ls -d /etc/resolv.conf.Vantorel* /etc/resolv.conf.qvtmp* " +
                                  dropIn + ".* /run/QuorvaneConnect*.journal 2>/dev/null | grep .";
    for (const auto& c : cases) {
      unlink("/etc/resolv.conf");
      unlink(dropIn.c_str());
      if (c.before == LINK) {
        ASSERT_EQ(symlink(stub.c_str(), "/etc/resolv.conf"), 0);
      } else {
        ASSERT_EQ(hostfiles::AtomicWrite("/etc/resolv.conf", original, 0644), 0);
      }
      if (c.before == USERS_DROP_IN || c.before == USERS_DROP_IN_TUNNEL_KILLED) {
        ASSERT_EQ(hostfiles::AtomicWrite(dropIn, users, 0644), 0);
      }
      const std::string before = UsersFiles();
      if (c.before == USERS_DROP_IN_TUNNEL_KILLED) {
        EXPECT_EQ(InChild(DropInTunnelLeftUp), 0);
      }
      const std::string inject = "-P " + c.path +
                                 " -e trace=newfstatat -e inject=newfstatat:error=EIO:when=" +
                                 c.when;
      EXPECT_EQ(RunTraced(c.body, inject, "", c.setUp), 0) << c.name;
      std::string found;
      if (c.leftForStart) {
        EXPECT_EQ(qvtest::Shell("ls /run/QuorvaneConnect-resolver.journal"), 0)
            << c.name << ": the entries were dropped";
      } else {
        EXPECT_EQ(UsersFiles(), before) << c.name;
        EXPECT_NE(qvtest::Shell(leftOvers, &found), 0) << c.name << ": left behind\n" << found;
      }
      EXPECT_EQ(InChild(Start), 0) << c.name;
      EXPECT_EQ(UsersFiles(), before) << c.name << ": after the next start";
      EXPECT_NE(qvtest::Shell(leftOvers, &found), 0) << c.name << ": left behind\n" << found;
    }
  });
}

constexpr const char* kNetnsFile = "/etc/netns/qv/resolv.conf";

// A tunnel of `ip netns exec qv` (its file bound over resolv.conf) left as a
// kill leaves it, by a process of its own.
bool NetnsTunnelLeftUp() {
  const pid_t pid = fork();
  if (pid == 0) {
    const bool up = unshare(CLONE_NEWNS) == 0 &&
                    mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) == 0 &&
                    mount(kNetnsFile, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0 &&
                    SetUpResolvConf();
    _exit(up ? 0 : 1);
  }
  int status = -1;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool StartOnly() {
  VpnInterface::RecoverHostState();
  return true;
}

// The host's start puts a dead namespace tunnel's backup into the
// namespace's file in place; killed right after the truncation (then a
// reboot, or not), the next start still puts the namespace's bytes back.
TEST(HostDnsInjected, AKillInTheInPlaceRestoreOfANamespacesFileIsMendedByTheNextStart) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "needs strace";
  QV_SANDBOX_RUN(kOneLan, [] {
    const std::string netnsBytes = "nameserver 192.0.2.77\nsearch ns.example\n";
    const std::string hostBytes = "nameserver 192.0.2.1\n";
    ASSERT_EQ(qvtest::Shell("mkdir -p /etc/netns/qv"), 0);
    const std::string kill = std::string("-P ") + kNetnsFile +
                             " -e trace=ftruncate -e inject=ftruncate:delay_exit=1000000";
    const std::string cut = std::string("test ! -s ") + kNetnsFile;
    const std::string leftOvers =
        "ls -d /etc/resolv.conf.Vantorel* /run/QuorvaneConnect*.journal 2>/dev/null | grep .";
    for (bool reboot : {false, true}) {
      const std::string what = reboot ? "a kill, a reboot, a start" : "a kill, a start";
      ASSERT_EQ(hostfiles::AtomicWrite("/etc/resolv.conf", hostBytes, 0644), 0);
      ASSERT_EQ(hostfiles::AtomicWrite(kNetnsFile, netnsBytes, 0640), 0);
      ASSERT_TRUE(NetnsTunnelLeftUp()) << what;
      if (reboot) {
        ASSERT_EQ(qvtest::Shell("rm -f /run/QuorvaneConnect*"), 0);
      }
      EXPECT_EQ(RunTraced(StartOnly, kill, cut), -1) << what;
      EXPECT_EQ(ReadResolv(), hostBytes) << what;
      if (reboot) {
        ASSERT_EQ(qvtest::Shell("rm -f /run/QuorvaneConnect*"), 0);
      }
      VpnInterface::RecoverHostState();
      std::string bytes;
      EXPECT_EQ(hostfiles::ReadFile(kNetnsFile, &bytes), 0);
      EXPECT_EQ(bytes, netnsBytes) << what;
      EXPECT_EQ(ReadResolv(), hostBytes) << what;
      std::string found;
      EXPECT_NE(qvtest::Shell(leftOvers, &found), 0) << what << ": left behind\n" << found;
    }
  });
}

}  // namespace
