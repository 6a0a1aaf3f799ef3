/*
 * Helpers for HTTP client tests. CurlScope initializes curl if needed and installs the proxy
 * singleton as the transport's traversal, and its destructor resets that global state. PeerProcess
 * starts a local server and learns its port from the first line the server prints. The rest are
 * small helpers for expected bodies, scripted proxy credentials and files.
 */
#include "http_support.h"

#include "common/vqcurl.h"
#include "common/vqproxy.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace httptest {

namespace {

int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Waits (bounded) for the child to end; true when it did.
bool WaitEnded(pid_t pid, int timeoutMs, int* status) {
  // Polls every 10 ms until the deadline; ECHILD counts as ended because the child has already
  // been reaped.
  const int64_t end = NowMs() + timeoutMs;
  do {
    const pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    usleep(10000);
  } while (NowMs() < end);
  return false;
}

}  // namespace

CurlScope::CurlScope() {
  // owned_ is set only when curl was not ready before, so the destructor uninitializes only what
  // this scope initialized.
  owned_ = !VQCurl::IsReady();
  ok_ = VQCurl::IsReady() || VQCurl::Initialize();
  savedProxy_ = Transport::GetProxyTraversal();
  Transport::SetProxyTraversal(&VQProxy::Instance());
}

CurlScope::~CurlScope() {
  VQProxy& proxy = VQProxy::Instance();
  // Resets the proxy singleton's use flag, settings, handler, credentials and timeout, then
  // restores the traversal saved at construction.
  proxy.SetUseProxy(false);
  proxy.SetProxySettings(nullptr);
  proxy.SetHandler(nullptr);
  proxy.ClearCredentials();
  proxy.SetHandshakeTimeout(VQProxy::kDefaultHandshakeTimeoutSec);
  Transport::SetProxyTraversal(savedProxy_);
  if (owned_) VQCurl::UnInitialize();
}

std::string SourcePath(const std::string& relative) { return std::string(QV_SOURCE_DIR) + "/" + relative; }

bool HaveProgram(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/usr/local/bin/"}) {
    if (access((std::string(dir) + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

bool PeerProcess::Start(const std::vector<std::string>& argv, int timeoutMs) {
  // Ends any child left from an earlier Start.
  Stop();
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the new descriptors, so only stdin and stdout reach the child.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a full path; the child inherits this
  // process's environment.
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes the child's ends, so closing stdinFd_ gives the child end of input, and the
  // child's exit ends the reads here.
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    return false;
  }
  pid_ = pid;
  stdinFd_ = in[1];
  stdoutFd_ = out[0];
  std::string line;
  const int64_t end = NowMs() + timeoutMs;
  // Reads until a newline, the deadline or end of output; a poll timeout or interruption loops
  // back to the deadline check.
  while (line.find('\n') == std::string::npos) {
    const int64_t left = end - NowMs();
    if (left <= 0) break;
    struct pollfd p = {stdoutFd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[512];
    const ssize_t n = read(stdoutFd_, buf, sizeof(buf));
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  const size_t at = line.find("\"port\": ");
  if (at == std::string::npos) {
    int status = 0;
    // With no port line, waits up to 2 s to record an exit code; clearing pid_ keeps Stop from
    // signalling a process that has been reaped.
    if (WaitEnded(pid_, 2000, &status) && WIFEXITED(status)) {
      exitCode_ = WEXITSTATUS(status);
      pid_ = -1;
    }
    Stop();
    return false;
  }
  // Skips the 8 characters of the matched key; strtol stops at the first non-digit.
  port_ = static_cast<int32_t>(strtol(line.c_str() + at + 8, nullptr, 10));
  return port_ > 0;
}

void PeerProcess::Stop() {
  // stdin is closed first, then the child gets SIGTERM and 5 s to exit before SIGKILL.
  if (stdinFd_ >= 0) close(stdinFd_);
  stdinFd_ = -1;
  if (pid_ > 0) {
    int status = 0;
    kill(pid_, SIGTERM);
    if (!WaitEnded(pid_, 5000, &status)) {
      kill(pid_, SIGKILL);
      WaitEnded(pid_, 5000, &status);
    }
  }
  pid_ = -1;
  if (stdoutFd_ >= 0) close(stdoutFd_);
  stdoutFd_ = -1;
}

bool StartHttpServer(PeerProcess* peer, const std::string& mode, const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {"/usr/bin/python3", SourcePath("tools/http_test_server.py"), "--mode", mode,
                                   "--conn-timeout", "20", "--lifetime", "300"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return peer->Start(argv);
}

std::string ExpectedBody(size_t size) {
  static const std::string kPattern = "0123456789abcdef";
  std::string out;
  out.reserve(size);
  while (out.size() < size) out += kPattern;
  out.resize(size);
  return out;
}

uint32_t ScriptedProxyHandler::GetProxyCredential(ProxyInfo* info) {
  // The realm is recorded on every call, even one that cancels; answers are used in order, and an
  // empty or missing answer cancels.
  realmsShown.push_back(info->realm);
  const size_t index = asked++;
  if (index >= answers.size() || answers[index].empty()) return PROXY_CREDENTIAL_CANCELLED;
  info->credentials = answers[index];
  return PROXY_CREDENTIAL_GIVEN;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool FileExists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symlink counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

bool WriteStale(const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "stale";
  // False when the file could not be opened or written.
  return static_cast<bool>(out);
}

}  // namespace httptest
