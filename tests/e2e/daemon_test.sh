#!/usr/bin/env bash
# Daemon start: the parent answers 0 within 2 s once the daemon image runs, and
# 1 when the child dies or cannot execute; a failed fork ends the program with 3.
set -u
probe=$1
program=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/unused_uid.sh"
dir=$(mktemp -d /tmp/qvdaemon.XXXXXX)
# Processes of this test: their command line names a directory under $dir.
# Read with builtins only: a process or two per entry of /proc made one scan
# take seconds on a busy machine.
ours() {
  local p args
  for p in /proc/[0-9]*; do
    { mapfile -d '' -t args <"$p/cmdline"; } 2>/dev/null || continue
    [[ " ${args[*]} " == *"$dir/"* ]] && echo "${p#/proc/}"
  done
}
# Runs the command every 50 ms until it succeeds, for about $1 seconds at
# most; its last status.
wait_until() {
  local limit=$1 i
  shift
  for (( i = 0; i < limit * 20; i++ )); do
    "$@" && return 0
    sleep 0.05
  done
  "$@"
}
# Kills until none is left, as a daemon may be starting another meanwhile.
kill_ours() {
  local pid
  for pid in $(ours); do kill -9 "$pid" 2>/dev/null; done
  [ -z "$(ours)" ]
}
cleanup() {
  wait_until 5 kill_ours || echo "note: processes left: $(ours)"
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

# 1. A good start: exit 0 in under 2 s, daemon runs without any daemon option.
start=$(date +%s%N)
QV_PROBE_OUT=$dir/cmdline timeout 10 "$probe" -bd --daemon --port 5000 ok
rc=$?
elapsed=$(( ($(date +%s%N) - start) / 1000000 ))
[ $rc = 0 ] || fail "parent exited $rc"
[ $elapsed -lt 2000 ] || fail "parent took ${elapsed} ms"
wait_until 5 test -f "$dir/cmdline" || fail "the daemon never ran"
args=$(tr '\0' ' ' < "$dir/cmdline")
echo "daemon cmdline: $args"
case " $args " in *" -b"*|*"--daemon"*|*"-bd"*) fail "daemon option passed on: $args";; esac
case " $args " in *" -d "*) ;; *) fail "debug option lost: $args";; esac
case " $args " in *" --port=5000 "*) ;; *) fail "port option lost: $args";; esac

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
wait_until 5 test -s "$log"
grep -q "QuorvaneConnect(12.50.01108)" "$log" || fail "the daemon wrote no log"

# 4. Spellings where b belongs to the port's text, and a real daemon: one
#    daemon or a start-up failure, never a chain of daemons starting daemons.
free=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
check_spelling() {  # want-status, arguments...
  local want=$1 app="$dir/chain$RANDOM" rc out
  shift
  mkdir -p "$app"
  # A lone daemon for a port nobody listens on ends at once; a chain goes on.
  out=$(timeout 10 /usr/bin/python3 "$here/wait_descendants.py" 4 \
        "$program" "$@" --app-dir "$app" 2>&1 >/dev/null)
  rc=$?
  [ $rc = 120 ] && fail "$*: daemons $(tail -n 1 <<<"$out")"
  [ $rc = "$want" ] || fail "$*: exit $rc, want $want"
}
check_spelling 22 -pb
check_spelling 22 -p -b
check_spelling 22 -p4b
check_spelling 0 "--port=$free" -b

# 5. and 6. need root, setpriv and a user no process has.
user=$(unused_uid 2>/dev/null)
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null && command -v prlimit >/dev/null && [ -n "$user" ]; then
  # These copies must be reachable by that user: run them from here.
  chmod 755 "$dir"
  # 5. A failed fork: exit status 3. RLIMIT_NPROC counts the processes of the
  #    uid, so the uid must have none anywhere on the machine.
  install -m 755 "$program" "$dir/QuorvaneConnect"
  install -d -o "$user" "$dir/user"
  (cd / && timeout 10 prlimit --nproc=0 setpriv --reuid="$user" --regid="$user" --clear-groups \
      "$dir/QuorvaneConnect" --daemon --app-dir "$dir/user" >/dev/null)
  rc=$?
  [ $rc = 3 ] || fail "failed fork gave $rc, want 3"

  # 6. A set-user-id daemon opens the console with the user's rights only:
  #    the user may not write to it, so the daemon's output goes to /dev/null.
  if findmnt -no OPTIONS --target "$dir" | grep -qw nosuid; then
    echo "note: console case skipped ($dir is mounted nosuid)"
  else
    install -o root -m 4755 "$probe" "$dir/daemon_probe"
    (cd / && QV_PROBE_OUT=$dir/user/cmdline timeout 10 setpriv --reuid="$user" --regid="$user" \
        --clear-groups "$dir/daemon_probe" --daemon ok)
    rc=$?
    [ $rc = 0 ] || fail "set-user-id probe: parent exited $rc"
    wait_until 5 test -f "$dir/user/cmdline"
    out=$(cat "$dir/user/cmdline.stdout" 2>/dev/null)
    [ "$out" = /dev/null ] || fail "the set-user-id daemon's output goes to '$out', want /dev/null"
  fi
else
  echo "note: failed-fork and console cases skipped (need root, setpriv, prlimit and an unused uid)"
fi
echo PASS
