// The signal handling of the daemon start. Handlers only note the signal;
// logging happens outside them.
#pragma once

#include <signal.h>

namespace DaemonSignals {
// The waiting parent's handler for SIGCHLD, SIGUSR1 and SIGALRM.
void SigChildAction(int signum);
// The detaching child's handler: notes the signal and stays installed.
void SigNoAction(int signum);

void CatchInParent();
void DetachChild();
// The byte the child writes on the ready pipe just before its exec; a failed
// exec then writes its errno. The pipe is close-on-exec.
inline constexpr char kReachedExec = 'R';

// Waits (with the three signals unblocked atomically) until the daemon image
// runs (kReachedExec, then the pipe closes: 0), the exec failed (an errno after
// kReachedExec: 1), the child ended before its exec (the pipe closes or
// SIGCHLD: 1) or the timer ran out (SIGALRM: 1). SIGUSR1 also answers 0.
int WaitForChild(int ready_fd, const sigset_t* unblocked);
// Logs, outside any handler, a signal the detaching child noted.
void LogNoted();
}  // namespace DaemonSignals
