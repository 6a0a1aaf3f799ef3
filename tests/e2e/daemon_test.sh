#!/usr/bin/env bash
# Daemon start: the parent answers 0 within 2 s once the daemon image runs, and
# 1 when the child dies or cannot execute; a failed fork ends the program with 3.
set -u
probe=$1
program=$2
dir=$(mktemp -d /tmp/qvdaemon.XXXXXX)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# 1. A good start: exit 0 in under 2 s, daemon runs without any daemon option.
start=$(date +%s%N)
QV_PROBE_OUT=$dir/cmdline timeout 10 "$probe" -bd --daemon --port 5000 ok
rc=$?
elapsed=$(( ($(date +%s%N) - start) / 1000000 ))
[ $rc = 0 ] || fail "parent exited $rc"
[ $elapsed -lt 2000 ] || fail "parent took ${elapsed} ms"
for _ in $(seq 50); do [ -f "$dir/cmdline" ] && break; sleep 0.1; done
[ -f "$dir/cmdline" ] || fail "the daemon never ran"
args=$(tr '\0' ' ' < "$dir/cmdline")
echo "daemon cmdline: $args"
case " $args " in *" -b"*|*"--daemon"*|*"-bd"*) fail "daemon option passed on: $args";; esac
case " $args " in *" -d "*) ;; *) fail "debug option lost: $args";; esac
case " $args " in *" --port 5000 "*) ;; *) fail "port option lost: $args";; esac

# 2. A child that dies at once, and one whose exec fails: the parent answers 1 quickly.
for mode in child-dies bad-exec; do
  start=$(date +%s%N)
  timeout 10 "$probe" --daemon "$mode"
  rc=$?
  elapsed=$(( ($(date +%s%N) - start) / 1000000 ))
  [ $rc = 1 ] || fail "$mode: parent exited $rc, want 1"
  [ $elapsed -lt 2000 ] || fail "$mode: parent took ${elapsed} ms"
done

# 3. The program itself: --daemon answers 0 and the daemon writes its log.
app=$dir/app
mkdir -p "$app"
timeout 10 "$program" --daemon -d --app-dir "$app"
rc=$?
[ $rc = 0 ] || fail "QuorvaneConnect --daemon exited $rc"
log=$app/QuorvaneConnect/library/logs/QuorvaneConnect.log
for _ in $(seq 50); do [ -s "$log" ] && break; sleep 0.1; done
grep -q "QuorvaneConnect(12.50.01108)" "$log" || fail "the daemon wrote no log"

# 4. A failed fork: exit status 3 (only an unprivileged user is held to RLIMIT_NPROC).
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null && command -v prlimit >/dev/null; then
  # nobody may not be able to reach the build tree: run a copy from here.
  chmod 755 "$dir"
  install -m 755 "$program" "$dir/QuorvaneConnect"
  install -d -o 65534 "$dir/nobody"
  (cd / && timeout 10 prlimit --nproc=0 setpriv --reuid=65534 --regid=65534 --clear-groups \
      "$dir/QuorvaneConnect" --daemon --app-dir "$dir/nobody" >/dev/null)
  rc=$?
  [ $rc = 3 ] || fail "failed fork gave $rc, want 3"
else
  echo "note: failed-fork case skipped (needs root, setpriv and prlimit)"
fi
echo PASS
