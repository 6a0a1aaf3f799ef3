// The first steps of a privileged start: which variables survive, which
// executables count as the installation's own, and dumps turned off. Steps
// that change the process run in a forked child.
#include "common/securestart.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/log.h"
#include "support/unused_uid.h"

// The process's environment array, walked to check every entry left after ReduceEnvironment.
extern char** environ;

namespace {

// Runs body in a child; its exit status (0 when body returned true).
int InChild(bool (*body)()) {
  // The child ends with _exit, so the test framework's exit handlers and stdio buffers in the
  // copied process are not run twice.
  const pid_t pid = fork();
  if (pid == 0) _exit(body() ? 0 : 1);
  int status = -1;
  // A failed fork, a waitpid mismatch or a child killed by a signal all return -1. For example, a
  // child killed for exceeding the file size limit yields -1, not 1.
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The table expects a kept entry to need both a name and an '='. LC_ must be followed by more
// characters, and prefixes like LANGX or TERMINFO are not enough.
TEST(SecureStart, OnlyLocaleAndTerminalVariablesAreKept) {
  struct Case {
    const char* entry;
    bool kept;
  } cases[] = {
      {"LANG=de_DE.UTF-8", true},     {"LANGUAGE=de:en", true},   {"LC_ALL=C", true},
      {"LC_MESSAGES=fr_FR", true},    {"TERM=xterm", true},       {"SSLKEYLOGFILE=/tmp/k", false},
      {"LD_PRELOAD=/tmp/x.so", false}, {"OPENSSL_CONF=/tmp/c", false}, {"HOME=/tmp", false},
      {"LC_=x", false},               {"LCX=1", false},           {"LANGX=1", false},
      {"TERMINFO=/tmp/t", false},     {"TERM", false},            {"=TERM", false},
  };
  for (const Case& c : cases) EXPECT_EQ(SecureStart::IsKeptVariable(c.entry), c.kept) << c.entry;
}

TEST(SecureStart, ReducedEnvironmentHoldsOnlyKeptVariables) {
  // Run in a child so that the reduced environment does not leak into the test process. The check
  // covers both what was removed and that the kept values are unchanged.
  EXPECT_EQ(InChild([] {
              setenv("SSLKEYLOGFILE", "/tmp/keys", 1);
              setenv("LD_LIBRARY_PATH", "/tmp", 1);
              setenv("LC_TIME", "en_GB.UTF-8", 1);
              setenv("TERM", "dumb", 1);
              SecureStart::ReduceEnvironment();
              for (char** e = environ; *e; ++e)
                if (!SecureStart::IsKeptVariable(*e)) return false;
              const char* time = getenv("LC_TIME");
              const char* term = getenv("TERM");
              return getenv("SSLKEYLOGFILE") == nullptr && time && !strcmp(time, "en_GB.UTF-8") && term &&
                     !strcmp(term, "dumb");
            }),
            0);
}

TEST(SecureStart, DumpsAreDenied) {
  EXPECT_EQ(InChild([] {
              // Both the dumpable flag and both core limits must read zero afterwards.
              if (!SecureStart::DenyDumps()) return false;
              struct rlimit core;
              return prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 && getrlimit(RLIMIT_CORE, &core) == 0 &&
                     core.rlim_cur == 0 && core.rlim_max == 0;
            }),
            0);
}

// Whether the effective capabilities hold CAP_SYS_RESOURCE (bit 24).
bool HasSysResource() {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == nullptr) return false;
  char line[256];
  unsigned long long caps = 0;
  while (fgets(line, sizeof(line), f) != nullptr) {
    // The scan stops at the CapEff line; if none is found, caps stays 0 and the answer is false.
    if (sscanf(line, "CapEff: %llx", &caps) == 1) break;
  }
  fclose(f);
  return (caps >> 24) & 1;
}

// Drops CAP_SYS_RESOURCE from the calling process's effective and permitted
// sets, as a root without it (a container) has them.
bool DropSysResource() {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  // The version 3 header reads two 32-bit words. CAP_SYS_RESOURCE 24 lands in word 24 / 32 = 0 at
  // bit 24 % 32 = 24.
  if (syscall(SYS_capget, &header, data) != 0) return false;
  data[CAP_SYS_RESOURCE / 32].effective &= ~(1u << (CAP_SYS_RESOURCE % 32));
  data[CAP_SYS_RESOURCE / 32].permitted &= ~(1u << (CAP_SYS_RESOURCE % 32));
  // Success needs capset to succeed and the bit to read as cleared afterwards.
  return syscall(SYS_capset, &header, data) == 0 && !HasSysResource();
}

struct FileSizeCase {
  rlim_t soft, hard;
  bool dropCapability;
};
// A global because InChild takes a plain function pointer, which a capturing lambda cannot be; the
// forked child sees the value set just before the fork.
const FileSizeCase* gFileSizeCase = nullptr;

// The soft limit rises to the hard one, the hard one stays as the caller set
// it, with or without CAP_SYS_RESOURCE; and a write past the limit fails
// instead of killing the process, the start's own log lines included. The
// child's standard output is a file already past every limit of the table
// (as when the whole program's output goes to a file).
TEST(SecureStart, FileSizeLimitOfTheCallerIsLifted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  // With the capability dropped, a hard limit can only be lowered, so each case sets the hard
  // limit first in the child and then expects Apply to leave it unchanged.
  const FileSizeCase cases[] = {{4096, RLIM_INFINITY, false}, {4096, 4096, false},
                                {0, RLIM_INFINITY, false},    {4096, RLIM_INFINITY, true},
                                {4096, 4096, true},           {0, 0, true}};
  char out[] = "/tmp/qvfsizeXXXXXX";
  const int fd = mkstemp(out);
  ASSERT_GE(fd, 0);
  // Unlinked at once: the file lives only through fd and the copies dup2 makes of it.
  unlink(out);
  // 8192 bytes is beyond every limit in the table (4096 and 0), so any further write to it passes
  // the limit.
  const std::string filler(8192, 'x');
  ASSERT_EQ(write(fd, filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
  for (const auto& c : cases) {
    gFileSizeCase = &c;
    // Flushed before the swap so earlier buffered output neither lands in the file nor is copied
    // into the child.
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    ASSERT_EQ(dup2(fd, STDOUT_FILENO), STDOUT_FILENO);
    const int status = InChild([] {
      const FileSizeCase& k = *gFileSizeCase;
      if (k.dropCapability && !DropSysResource()) return false;
      const struct rlimit small = {k.soft, k.hard};
      if (setrlimit(RLIMIT_FSIZE, &small) != 0) return false;
      // Apply lifts it for root on every start, privileged or not.
      if (!SecureStart::Apply()) return false;
      struct rlimit now;
      // The soft limit must equal the hard one afterwards. For example, {4096, RLIM_INFINITY} ends
      // as infinity/infinity, and {0, 0} stays 0/0.
      if (getrlimit(RLIMIT_FSIZE, &now) != 0 || now.rlim_cur != k.hard || now.rlim_max != k.hard)
        return false;
      // Without the lift, this log line and the write below would end the child by signal, and
      // InChild would report -1.
      VQLOG(LOG_W, "a line past the limit");
      const ssize_t n = write(STDOUT_FILENO, "y", 1);
      // An unlimited file accepts the byte. Any finite hard limit is below the file's 8192 bytes,
      // so the write must fail with EFBIG.
      return k.hard == RLIM_INFINITY ? n == 1 : (n < 0 && errno == EFBIG);
    });
    // The test's own output is restored before EXPECT_EQ writes to it.
    dup2(saved, STDOUT_FILENO);
    close(saved);
    EXPECT_EQ(status, 0) << c.soft << "/" << c.hard << (c.dropCapability ? " without" : " with")
                         << " CAP_SYS_RESOURCE";
  }
  close(fd);
}

TEST(SecureStart, ExecutableMustBeRootsInARootDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make root-owned files and hand some to another uid";
  const uid_t other = qvtest::UnusedUid();
  if (other == static_cast<uid_t>(-1)) GTEST_SKIP() << "no unused uid found";
  char tmpl[] = "/tmp/qvexeXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string top = tmpl;
  struct Case {
    const char* name;
    mode_t dirMode;
    bool dirOther;
    mode_t fileMode;
    bool fileOther;
    bool trusted;
  } cases[] = {
      {"installed", 0755, false, 04755, false, true},
      {"private-dir", 0700, false, 04750, false, true},
      {"dir-world-writable", 0777, false, 04755, false, false},
      {"dir-sticky-like-tmp", 01777, false, 04755, false, false},
      {"dir-group-writable", 0775, false, 04755, false, false},
      {"dir-of-another-user", 0755, true, 04755, false, false},
      {"file-of-another-user", 0755, false, 04755, true, false},
      {"file-group-writable", 0755, false, 04775, false, false},
  };
  for (const Case& c : cases) {
    const std::string dir = top + "/" + c.name;
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string file = dir + "/QuorvaneConnect";
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    // Owner is set before mode because Linux clears the set-user-ID bit on chown even for root,
    // which would undo 04755.
    ASSERT_EQ(chown(file.c_str(), c.fileOther ? other : 0, 0), 0);
    ASSERT_EQ(chmod(file.c_str(), c.fileMode), 0);
    // The same order holds for the directory: chown first, then the mode it must end with.
    ASSERT_EQ(chown(dir.c_str(), c.dirOther ? other : 0, 0), 0);
    ASSERT_EQ(chmod(dir.c_str(), c.dirMode), 0);
    std::string why;
    EXPECT_EQ(SecureStart::IsTrustedExecutable(file, &why), c.trusted) << c.name << ": " << why;
    if (!c.trusted) {
      // Every rejection must come with a reason in why.
      EXPECT_FALSE(why.empty()) << c.name;
    }
  }
  std::string why;
  const std::string link = top + "/installed/link";
  // The link points at the trusted file from the installed case, yet the link itself must still be
  // refused.
  ASSERT_EQ(symlink((top + "/installed/QuorvaneConnect").c_str(), link.c_str()), 0);
  EXPECT_FALSE(SecureStart::IsTrustedExecutable(link, &why)) << "a link is not the file";
  EXPECT_FALSE(SecureStart::IsTrustedExecutable("relative/QuorvaneConnect", &why));
  EXPECT_FALSE(SecureStart::IsTrustedExecutable(top + "/missing/QuorvaneConnect", &why));
  // Cleanup is done with rm -rf because the cases leave nested directories owned by other users.
  std::system(("rm -rf " + top).c_str());
}

TEST(SecureStart, AnOrdinaryStartChangesNothing) {
  // Skipped when the test program itself runs privileged, since Apply would then take the
  // privileged path.
  if (SecureStart::IsPrivilegedStart()) GTEST_SKIP() << "the test program itself runs privileged";
  EXPECT_EQ(InChild([] {
              setenv("SSLKEYLOGFILE", "/tmp/keys", 1);
              // On an ordinary start, Apply must leave the variable in place and the process
              // dumpable.
              return SecureStart::Apply() && getenv("SSLKEYLOGFILE") != nullptr &&
                     prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 1;
            }),
            0);
}

}  // namespace
