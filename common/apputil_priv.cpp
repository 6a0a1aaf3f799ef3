// The effective-user-id bracket, fork and daemon start of AppUtil.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/apputil.h"
#include "common/daemonsignals.h"
#include "common/log.h"

namespace {
// The raw system calls change the calling thread only; glibc's set*id wrappers
// would make every thread of the process follow (and one thread's bracket would
// then let every other thread create files as root).
bool SetThreadEffectiveUid(uid_t uid) {
  return syscall(SYS_setresuid, static_cast<uid_t>(-1), uid, static_cast<uid_t>(-1)) == 0;
}

bool SetThreadEffectiveGid(gid_t gid) {
  return syscall(SYS_setresgid, static_cast<gid_t>(-1), gid, static_cast<gid_t>(-1)) == 0;
}
}  // namespace

bool AppUtil::DropThreadPrivileges() {
  const gid_t realGid = getgid();
  if (getegid() != realGid && !SetThreadEffectiveGid(realGid)) {
    VQLOG(LOG_E, "setresgid<%u> error<%s>, aborting", static_cast<unsigned>(realGid), strerror(errno));
    abort();
  }
  const uid_t real = getuid();
  if (geteuid() != real && !SetThreadEffectiveUid(real)) {
    // Going on as root after a failed drop is not an option.
    VQLOG(LOG_E, "seteuid<%u> error<%s>, aborting", static_cast<unsigned>(real), strerror(errno));
    abort();
  }
  return true;
}

bool AppUtil::DropPrivileges() {
  // Only the start-up drop finds new ids to remember; inside a bracket the
  // thread's effective ids are the saved ones already.
  const uid_t effective = geteuid();
  if (effective != getuid() && effective != savedEuid) savedEuid = effective;
  const gid_t effectiveGid = getegid();
  if (effectiveGid != getgid() && effectiveGid != savedEgid) savedEgid = effectiveGid;
  return DropThreadPrivileges();
}

bool AppUtil::RestorePrivileges() {
  // A process that never had other privileges passes through unchanged.
  if (savedEuid == getuid() && savedEgid == getgid()) return true;
  if (geteuid() != savedEuid && !SetThreadEffectiveUid(savedEuid)) {
    VQLOG(LOG_W, "seteuid<%u> error<%s>", static_cast<unsigned>(savedEuid), strerror(errno));
    return false;
  }
  if (getegid() != savedEgid && !SetThreadEffectiveGid(savedEgid)) {
    VQLOG(LOG_W, "setresgid<%u> error<%s>", static_cast<unsigned>(savedEgid), strerror(errno));
    DropThreadPrivileges();
    return false;
  }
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

void AppUtil::GetDaemonArgv(std::vector<char*>* out) const {
  if (!args_.empty() && args_[0] != nullptr) out->push_back(args_[0]);
  for (const std::string& arg : daemonArgs_) out->push_back(const_cast<char*>(arg.c_str()));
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
  // The console is opened with the real user's rights: a root-opened console
  // would let the user write to it through the log. A user normally may not,
  // and the daemon then speaks to /dev/null.
  int console = open("/dev/console", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (console < 0) console = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (console >= 0) {
    dup2(console, STDIN_FILENO);
    dup2(console, STDOUT_FILENO);
    dup2(console, STDERR_FILENO);
    if (console > STDERR_FILENO) close(console);
  }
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
