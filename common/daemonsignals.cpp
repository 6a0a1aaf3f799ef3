#include "common/daemonsignals.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/log.h"

namespace {
volatile sig_atomic_t g_parentSignal = 0;
volatile sig_atomic_t g_childSignal = 0;

void Catch(int signum, void (*handler)(int)) {
  struct sigaction sa = {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sigaction(signum, &sa, nullptr);
}
}  // namespace

namespace DaemonSignals {
void SigChildAction(int signum) {
  if (signum == SIGCHLD || signum == SIGUSR1 || signum == SIGALRM) g_parentSignal = signum;
}

void SigNoAction(int signum) { g_childSignal = signum; }

void CatchInParent() {
  Catch(SIGCHLD, SigChildAction);
  Catch(SIGUSR1, SigChildAction);
  Catch(SIGALRM, SigChildAction);
}

void DetachChild() {
  Catch(SIGCHLD, SIG_DFL);
  Catch(SIGTERM, SIG_DFL);
  for (int signum : {SIGTSTP, SIGHUP, SIGTTOU, SIGTTIN, SIGUSR1}) Catch(signum, SigNoAction);
}

int WaitForChild(int ready_fd, const sigset_t* unblocked) {
  struct pollfd pfd = {ready_fd, POLLIN, 0};
  bool reached_exec = false;
  for (;;) {
    // ppoll swaps in the unblocked mask atomically, as sigsuspend does, so a
    // signal that came before the wait is taken here and never missed.
    int n = ppoll(&pfd, 1, nullptr, unblocked);
    if (g_parentSignal && !(g_parentSignal == SIGCHLD && reached_exec)) {
      int signum = g_parentSignal;
      VQLOG(LOG_D, "sigNum<%d> occurred", signum);
      return signum == SIGUSR1 ? 0 : 1;
    }
    if (n < 0 && errno != EINTR) return 1;
    if (n <= 0) continue;
    char buf[1 + sizeof(int)];
    ssize_t got = read(ready_fd, buf, reached_exec ? sizeof(int) : 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // The end closed: by the exec when the child got that far, else by its death.
      VQLOG(LOG_D, "%s", reached_exec ? "daemon running" : "daemon child ended");
      return reached_exec ? 0 : 1;
    }
    if (!reached_exec && buf[0] == kReachedExec) {
      reached_exec = true;
      continue;
    }
    int error = 0;
    if (got == sizeof(int)) memcpy(&error, buf, sizeof(int));
    VQLOG(LOG_D, "daemon exec error<%s>", strerror(error));
    return 1;
  }
}

void LogNoted() {
  if (g_childSignal) VQLOG(LOG_D, "sigNum<%d> occurred", static_cast<int>(g_childSignal));
}
}  // namespace DaemonSignals
