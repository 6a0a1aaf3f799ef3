#!/usr/bin/python3
"""wait_descendants.py SECONDS COMMAND [ARG...]

Runs COMMAND, waits for it, then waits up to SECONDS more until every process
it started has ended as well. This process is their subreaper: a daemon that
leaves its parent and its session is adopted and reaped here, so a chain of
daemons, each starting the next and ending, is seen for as long as it goes
on, however fast its process ids change (a scan of /proc can miss it).

Exits with COMMAND's status (128 + the signal when a signal ended it), or
with 120 when processes were still running after SECONDS: they are listed on
stderr and killed, with all they start meanwhile.
"""

import ctypes
import os
import signal
import sys

PR_SET_CHILD_SUBREAPER = 36
LEFT_RUNNING = 120


class Late(Exception):
    pass


def on_alarm(signum, frame):
    raise Late()


def children():
    """The processes whose parent is this one now (adopted ones included)."""
    me, pids = os.getpid(), []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                # The parent's id follows the state, after the name in brackets.
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[1]) == me:
            pids.append(int(name))
    return pids


def describe(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return "%d %s" % (pid, f.read().replace(b"\0", b" ").decode(errors="replace").strip())
    except OSError:
        return "%d ?" % pid


def all_ended(seconds):
    """True once no child is left, False when SECONDS pass before that."""
    signal.signal(signal.SIGALRM, on_alarm)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        while True:
            os.waitpid(-1, 0)
    except ChildProcessError:
        return True
    except Late:
        return False
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)


def kill_all():
    # Each death hands that process's own children to us: kill those in turn.
    # A killed process starts nothing more, so this ends.
    while True:
        for pid in children():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        try:
            os.waitpid(-1, 0)
        except ChildProcessError:
            return


def main():
    if len(sys.argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    seconds = float(sys.argv[1])
    command = sys.argv[2:]
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        print("prctl(PR_SET_CHILD_SUBREAPER): %s" % os.strerror(ctypes.get_errno()), file=sys.stderr)
        return 2
    try:
        pid = os.posix_spawnp(command[0], command, os.environ)
    except OSError as e:
        print("%s: %s" % (command[0], e.strerror), file=sys.stderr)
        return 127
    _, status = os.waitpid(pid, 0)
    code = os.waitstatus_to_exitcode(status)
    code = 128 - code if code < 0 else code
    if all_ended(seconds):
        return code
    left = [describe(p) for p in children()]
    print("still running after %g s: %s" % (seconds, "; ".join(left)), file=sys.stderr)
    kill_all()
    return LEFT_RUNNING


if __name__ == "__main__":
    sys.exit(main())
