/*
 * Runs a test body in a forked child inside new network and mount namespaces that a shell script
 * sets up, and runs commands with a time bound. RunInSandbox first checks for root, the tools, the
 * script and optionally /dev/net/tun, then forks; the child unshares, runs the script, reads the
 * peer holder's pid from its output, runs the body and reports through its exit status (0 passed,
 * 77 skipped, 1 failed) and a reason pipe. The parent waits up to the time-out and kills the
 * child's process group. PeerShell and SpawnOnPeer run commands in the peer's network namespace
 * through nsenter.
 */
#include "support/sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef QV_SOURCE_DIR
// Without a build-given source directory, the script path is taken relative to the current
// directory.
#define QV_SOURCE_DIR "."
#endif

namespace qvtest {
namespace {
// The skip status is shared by the script and the sandbox child: either one exiting with 77 turns
// into a skip.
constexpr int kSkipStatus = 77;
bool g_inSandbox = false;
// Set only inside the sandbox child; at -1, PeerShell and SpawnOnPeer return -1 at once.
pid_t g_peerPid = -1;

std::string ScriptPath() { return std::string(QV_SOURCE_DIR) + "/tools/netns-sandbox.sh"; }

bool HaveTool(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return system(cmd.c_str()) == 0;
}

void WriteAll(int fd, const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // On a write error or a zero-byte write, the rest of the text is dropped.
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// _exit skips the stdio flush, so the flushes come first or the body's buffered output would be
// lost.
[[noreturn]] void ChildExit(int reportFd, int status, const std::string& reason) {
  WriteAll(reportFd, reason);
  fflush(stdout);
  fflush(stderr);
  _exit(status);
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// What the body's GTEST_SKIP said, so that the skip outside carries the reason.
std::string SkipMessage() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string text = "skipped inside the sandbox";
  if (info == nullptr) return text;
  const ::testing::TestResult* result = info->result();
  for (int i = 0; i < result->total_part_count(); ++i) {
    const ::testing::TestPartResult& part = result->GetTestPartResult(i);
    if (part.skipped() && part.message() != nullptr && *part.message() != 0)
      return text + ": " + part.message();
  }
  return text;
}
}  // namespace

namespace {
// ownGroup: the command gets a process group of its own, killed on time-out;
// otherwise it stays in ours (the set-up's peer holder must).
int RunBoundedIn(const std::vector<std::string>& argv, int timeoutSec, std::string* out,
                 bool ownGroup) {
  if (argv.empty()) return -1;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    // Both child and parent call setpgid, so the group exists whichever of them runs first.
    if (ownGroup) setpgid(0, 0);
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  if (ownGroup) setpgid(pid, pid);
  // A negative pid makes kill reach the whole group, including anything the command started.
  pid_t target = ownGroup ? -pid : pid;
  // With the parent's write end closed, read reaches end of file once the command and whatever it
  // started have closed theirs.
  close(fds[1]);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
  std::string text;
  bool timedOut = false;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    // A poll time-out goes back round to the deadline check, which ends the loop.
    if (r <= 0) continue;
    ssize_t n = read(fds[0], buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // every writer has gone
    text.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  // Only on time-out; otherwise end of output showed the command is finishing on its own.
  if (timedOut) kill(target, SIGKILL);
  int status = 0;
  // After end of output the child exits promptly; bound the wait all the same.
  for (int i = 0; i < 500; ++i) {
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return -1;
    if (i == 499) {
      kill(target, SIGKILL);
      waitpid(pid, &status, 0);
      timedOut = true;
    }
    usleep(10000);
  }
  if (out) *out = text;
  if (timedOut) return 124;
  // 124 means time-out; a death by signal gives 128 plus the signal, so SIGKILL gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
}  // namespace

int RunBounded(const std::vector<std::string>& argv, int timeoutSec, std::string* out) {
  return RunBoundedIn(argv, timeoutSec, out, true);
}

std::string SandboxUnavailable(const SandboxOptions& options) {
  if (geteuid() != 0) return "needs root (CAP_NET_ADMIN, CAP_SYS_ADMIN) for the namespace sandbox";
  for (const char* tool : {"ip", "unshare", "nsenter", "bash", "cp", "mount"}) {
    if (!HaveTool(tool)) return std::string("needs the tool '") + tool + "'";
  }
  if (access(ScriptPath().c_str(), R_OK) != 0) return "sandbox script missing: " + ScriptPath();
  if (options.needTun) {
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::string("needs /dev/net/tun: ") + strerror(errno);
    close(fd);
  }
  // An empty reason means every check passed.
  return "";
}

SandboxResult RunInSandbox(const std::function<void()>& body, const SandboxOptions& options) {
  SandboxResult result;
  result.reason = SandboxUnavailable(options);
  if (!result.reason.empty()) {
    result.skipped = true;
    return result;
  }
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    result.reason = std::string("pipe: ") + strerror(errno);
    return result;
  }
  // Flushing before fork keeps buffered output from being printed by both processes.
  fflush(stdout);
  fflush(stderr);
  pid_t child = fork();
  if (child < 0) {
    result.reason = std::string("fork: ") + strerror(errno);
    close(report[0]);
    close(report[1]);
    return result;
  }
  if (child == 0) {
    close(report[0]);
    // The child leads its own group so that one kill of the group ends it and everything it
    // started.
    setpgid(0, 0);
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
      ChildExit(report[1], kSkipStatus,
                std::string("cannot make network and mount namespaces: ") + strerror(errno));
    }
    std::vector<std::string> argv = {"bash", ScriptPath(), "--setup-here"};
    if (options.lans == 1) argv.push_back("--one-lan");
    if (options.needTun) argv.push_back("--tun");
    std::string out;
    // In our process group, so the peer holder ends with the sandbox.
    int rc = RunBoundedIn(argv, 30, &out, false);
    size_t at = out.find("QV_PEER_PID=");
    if (rc != 0 || at == std::string::npos) {
      ChildExit(report[1], rc == kSkipStatus ? kSkipStatus : 1,
                "sandbox set-up failed (" + std::to_string(rc) + "): " + Trim(out));
    }
    // The pid is the number that follows the marker; atoi stops at its first non-digit.
    g_peerPid = static_cast<pid_t>(atoi(out.c_str() + at + strlen("QV_PEER_PID=")));
    g_inSandbox = true;
    // Set for the body and for any command it runs.
    setenv("QV_SANDBOX", "1", 1);
    setenv("QV_PEER_PID", std::to_string(g_peerPid).c_str(), 1);
    body();
    // These reflect the body's gtest assertions made in this process.
    bool skipped = ::testing::Test::IsSkipped();
    bool failed = ::testing::Test::HasFailure();
    kill(g_peerPid, SIGKILL);
    // A failure wins over a skip; a skip passes on the body's own skip message.
    ChildExit(report[1], failed ? 1 : skipped ? kSkipStatus : 0,
              failed ? "the test body failed inside the sandbox (see above)"
                     : skipped ? SkipMessage() : "");
  }
  close(report[1]);
  // Set here as well, so the group exists before the kill below, whichever process runs first.
  setpgid(child, child);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSec);
  int status = 0;
  bool done = false;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t w = waitpid(child, &status, WNOHANG);
    if (w == child) {
      done = true;
      break;
    }
    if (w < 0 && errno != EINTR) break;
    usleep(20000);
  }
  // Whatever is left of the sandbox (peer holder, servers) goes with the group.
  kill(-child, SIGKILL);
  // After a time-out the group has just been killed, so this blocking wait reaps the child
  // promptly.
  if (!done) {
    waitpid(child, &status, 0);
    close(report[0]);
    result.reason = "sandbox run exceeded " + std::to_string(options.timeoutSec) + " s";
    return result;
  }
  std::string reason;
  char buf[1024];
  ssize_t n;
  while ((n = read(report[0], buf, sizeof(buf))) > 0) reason.append(buf, static_cast<size_t>(n));
  close(report[0]);
  result.reason = reason;
  if (WIFEXITED(status) && WEXITSTATUS(status) == kSkipStatus) {
    result.skipped = true;
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    result.ok = true;
  } else if (result.reason.empty()) {
    // Reached only when the child left no reason; status is the raw wait status.
    result.reason = "sandbox child ended with status " + std::to_string(status);
  }
  return result;
}

bool InSandbox() { return g_inSandbox; }
pid_t PeerPid() { return g_peerPid; }

int Shell(const std::string& cmd, std::string* out, int timeoutSec) {
  return RunBounded({"/bin/sh", "-c", cmd}, timeoutSec, out);
}

int PeerShell(const std::string& cmd, std::string* out, int timeoutSec) {
  // Only inside the sandbox child is the peer's pid known.
  if (g_peerPid <= 0) return -1;
  return RunBounded({"nsenter", "-t", std::to_string(g_peerPid), "-n", "/bin/sh", "-c", cmd},
                    timeoutSec, out);
}

pid_t SpawnOnPeer(const std::string& cmd) {
  if (g_peerPid <= 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Stays in the sandbox's process group, so it ends with the sandbox.
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    std::string peer = std::to_string(g_peerPid);
    execlp("nsenter", "nsenter", "-t", peer.c_str(), "-n", "/bin/sh", "-c", cmd.c_str(),
           static_cast<char*>(nullptr));
    // 127 when nsenter cannot be run.
    _exit(127);
  }
  return pid;
}

}  // namespace qvtest
