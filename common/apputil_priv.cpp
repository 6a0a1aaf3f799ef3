// The effective-user-id bracket, fork and daemon start of AppUtil.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/apputil.h"
#include "common/daemonsignals.h"
#include "common/log.h"

bool AppUtil::DropPrivileges() {
  std::unique_lock<std::mutex> guard(bracketLock_);
  // Another thread's bracket is not ours to end: wait until it is over.
  bracketFree_.wait(guard, [this] { return !bracketHeld_ || pthread_equal(bracketOwner_, pthread_self()); });
  bool ok = true;
  uid_t real = getuid();
  if (real != geteuid()) {
    savedEuid = geteuid();
    if (seteuid(real) != 0) {
      // Going on as root after a failed drop is not an option.
      VQLOG(LOG_E, "seteuid<%u> error<%s>, aborting", static_cast<unsigned>(real), strerror(errno));
      abort();
    }
  }
  if (bracketHeld_) {
    bracketHeld_ = false;
    bracketFree_.notify_all();
  }
  return ok;
}

bool AppUtil::RestorePrivileges() {
  // A process that never had other privileges passes through unchanged.
  if (savedEuid == getuid()) return true;
  std::unique_lock<std::mutex> guard(bracketLock_);
  bracketFree_.wait(guard, [this] { return !bracketHeld_ || pthread_equal(bracketOwner_, pthread_self()); });
  if (geteuid() != savedEuid && seteuid(savedEuid) != 0) {
    VQLOG(LOG_W, "seteuid<%u> error<%s>", static_cast<unsigned>(savedEuid), strerror(errno));
    return false;
  }
  bracketHeld_ = true;
  bracketOwner_ = pthread_self();
  return true;
}

int32_t AppUtil::DoFork(ForkFunc parent, ForkFunc child) {
  pid_t pid = ::fork();
  if (pid < 0) {
    VQLOG(LOG_E, "Fork failed error<%s>", strerror(errno));
    exit(1);
  }
  if (pid > 0) {
    if (parent) parent(pid, GetArgc(), GetArgv());
  } else if (child) {
    child(0, GetArgc(), GetArgv());
  }
  return pid;
}

namespace {
// An argument that selects the long option "daemon": "--da" up to "--daemon"
// (getopt takes any unambiguous prefix; "--d" could also be "--debug").
bool IsLongDaemon(const char* arg) {
  if (strncmp(arg, "--", 2) != 0) return false;
  const char* name = arg + 2;
  size_t len = strcspn(name, "=");
  return len >= 2 && strncmp(name, "daemon", len) == 0 && len <= 6;
}

// Long options whose argument may follow as the next element.
bool TakesSeparateArgument(const char* arg) {
  if (strncmp(arg, "--", 2) != 0 || strchr(arg, '=')) return false;
  const char* name = arg + 2;
  size_t len = strlen(name);
  if (len == 0) return false;
  return (len >= 1 && strncmp(name, "app-dir", len) == 0 && name[0] == 'a') ||
         (strncmp(name, "port", len) == 0 && name[0] == 'p');
}

std::string* KeepString(std::string s) {
  // The rewritten groups must outlive execv; they live until the exec replaces the image.
  static std::vector<std::unique_ptr<std::string>> kept;
  kept.push_back(std::make_unique<std::string>(std::move(s)));
  return kept.back().get();
}
}  // namespace

void AppUtil::GetDaemonArgv(std::vector<char*>* out) const {
  bool options_ended = false;
  for (size_t i = 0; i < args_.size(); ++i) {
    char* arg = args_[i];
    if (!arg) continue;
    if (i == 0 || options_ended) {
      out->push_back(arg);
      continue;
    }
    if (!strcmp(arg, "--")) {
      options_ended = true;
      out->push_back(arg);
      continue;
    }
    if (IsLongDaemon(arg)) continue;
    if (TakesSeparateArgument(arg)) {
      out->push_back(arg);
      if (i + 1 < args_.size() && args_[i + 1]) out->push_back(args_[++i]);
      continue;
    }
    if (arg[0] == '-' && arg[1] != '-' && arg[1] != '\0') {
      // A group of short options: drop every b before the first letter that
      // takes an argument (p); what follows p is its argument.
      std::string group = "-";
      bool has_argument = false;
      for (const char* c = arg + 1; *c; ++c) {
        if (*c == 'p') {
          group += c;
          has_argument = true;
          break;
        }
        if (*c != 'b') group += *c;
      }
      if (group == "-") continue;
      out->push_back(KeepString(group)->data());
      if (has_argument && group.back() == 'p' && i + 1 < args_.size() && args_[i + 1])
        out->push_back(args_[++i]);
      continue;
    }
    out->push_back(arg);
  }
  out->push_back(nullptr);
}

bool AppUtil::Daemonize(ForkFunc parent, ForkFunc child) {
  // Block the three signals before the fork so that none can arrive before the
  // parent waits for it.
  sigset_t wait_set, old_mask;
  sigemptyset(&wait_set);
  sigaddset(&wait_set, SIGCHLD);
  sigaddset(&wait_set, SIGUSR1);
  sigaddset(&wait_set, SIGALRM);
  sigprocmask(SIG_BLOCK, &wait_set, &old_mask);
  DaemonSignals::CatchInParent();

  // The child's end closes on a successful exec; a failed exec writes to it.
  // That way the parent reports success only once the daemon image runs.
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    VQLOG(LOG_E, "Fork error<%s>", strerror(errno));
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    return false;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    VQLOG(LOG_E, "Fork error<%s>", strerror(errno));
    close(ready[0]);
    close(ready[1]);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    return false;
  }
  if (pid > 0) {
    close(ready[1]);
    if (parent) parent(pid, GetArgc(), GetArgv());
    struct itimerval timer = {}, old_timer = {};
    timer.it_value.tv_sec = 2;
    if (setitimer(ITIMER_REAL, &timer, &old_timer) != 0)
      VQLOG(LOG_W, "setitimer error<%s>", strerror(errno));
    else
      VQLOG(LOG_D, "setitimer old-sec<%u>", static_cast<unsigned>(old_timer.it_value.tv_sec));
    int status = DaemonSignals::WaitForChild(ready[0], &old_mask);
    exit(status);
  }

  close(ready[0]);
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  if (child) child(0, GetArgc(), GetArgv());
  VQLOG(LOG_D, "parent-pid<%u>", static_cast<unsigned>(getppid()));
  setsid();
  DaemonSignals::DetachChild();
  RestorePrivileges();
  int console = open("/dev/console", O_RDWR | O_NOCTTY);
  if (console >= 0) {
    dup2(console, STDIN_FILENO);
    dup2(console, STDOUT_FILENO);
    dup2(console, STDERR_FILENO);
    if (console > STDERR_FILENO) close(console);
  }
  DropPrivileges();
  umask(022);
  if (chdir("/") != 0) {
    VQLOG(LOG_W, "chdir failed error<%s>", strerror(errno));
    close(ready[1]);
    return false;
  }
  std::vector<char*> argv;
  GetDaemonArgv(&argv);
  DaemonSignals::LogNoted();
  // Failed writes leave the parent to see the child end instead.
  if (write(ready[1], &DaemonSignals::kReachedExec, 1) < 0) _exit(0);
  execv(progPath.c_str(), argv.data());
  int error = errno;
  if (write(ready[1], &error, sizeof(error)) < 0) _exit(0);
  _exit(0);
}
