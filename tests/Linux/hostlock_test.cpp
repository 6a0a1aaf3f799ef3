// The owners' locks: taken by a start only when there is a journal to
// replay, naming their holder to the one refused, private to root, never
// bypassed by a journal change, and one for the resolver files that every
// network namespace sharing /run (and /etc) sees.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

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
  hostfiles::ReadFile(path, &s);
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

}  // namespace
