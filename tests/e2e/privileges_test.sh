#!/usr/bin/env bash
# Set-user-id root copies run as a user no process has:
#  1. the probe: the bracket raises only the thread that holds it; a thread
#     started inside a bracket and every other thread stay the user's;
#  2. the program: it refuses to run from a directory others may write, and
#     runs without a core limit from a proper installation.
set -u
probe=$1
program=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/unused_uid.sh"
[ "$(id -u)" = 0 ] || { echo "SKIP: needs root to install a set-user-id copy"; exit 77; }
command -v setpriv >/dev/null || { echo "SKIP: setpriv is missing"; exit 77; }
user=$(unused_uid) || { echo "SKIP: no unused uid"; exit 77; }
dir=$(mktemp -d /var/tmp/qvpriv.XXXXXX)
started=()
cleanup() {
  local pid
  for pid in "${started[@]}"; do kill -9 "$pid" 2>/dev/null; done
  rm -rf "$dir"
}
trap cleanup EXIT
chmod 755 "$dir"
if findmnt -no OPTIONS --target "$dir" | grep -qw nosuid; then
  echo "SKIP: $dir is mounted nosuid"; exit 77
fi
fail() { echo "FAIL: $*"; exit 1; }
as_user=(setpriv --reuid="$user" --regid="$user" --clear-groups)

# 1. The per-thread bracket.
install -o root -m 4755 "$probe" "$dir/priv_probe"
install -d -o "$user" -m 755 "$dir/work"
out=$(cd / && timeout 20 "${as_user[@]}" "$dir/priv_probe" "$dir/work")
rc=$?
echo "$out"
[ $rc = 0 ] || fail "probe exited $rc"
expect() { grep -qx "$1" <<<"$out" || fail "expected $1"; }
expect "outside=$user"
expect "inside=0"
expect "started_in_bracket=$user"
expect "other_inside=0"
expect "main_while_other_holds=$user"
expect "file_owner=$user"
expect "after=$user"

# 2. The program's set-user-id start.
install -d -o "$user" -m 755 "$dir/home"
install -d -m 1777 "$dir/open"
install -o root -m 4755 "$program" "$dir/open/QuorvaneConnect"
out=$(cd / && timeout 20 "${as_user[@]}" "$dir/open/QuorvaneConnect" -p 9 --app-dir "$dir/home" 2>&1)
rc=$?
[ $rc = 22 ] || fail "a copy in a directory anyone may write started (exit $rc): $out"
grep -q "refused" <<<"$out" || fail "no reason given: $out"

install -o root -m 4755 "$program" "$dir/QuorvaneConnect"
# The user interface's end, the user's own (the service refuses any other):
# accepts the service's connection and holds it until its input closes (at
# most 15 s).
install -d -o "$user" -m 755 "$dir/ui"
ready=$dir/ui/ready
exec {ui_in}> >(exec "${as_user[@]}" /usr/bin/python3 -c '
import socket, sys, select
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(1)
open(sys.argv[1] + ".tmp", "w").write(str(s.getsockname()[1])); __import__("os").rename(sys.argv[1] + ".tmp", sys.argv[1])
if select.select([s], [], [], 15)[0]:
    c, _ = s.accept(); select.select([sys.stdin], [], [], 15); c.close()
' "$ready")
for _ in $(seq 50); do [ -s "$ready" ] && break; sleep 0.1; done
[ -s "$ready" ] || fail "the user-interface end did not start"
port=$(cat "$ready")
ulimit -c unlimited 2>/dev/null || ulimit -S -c unlimited
(cd / && exec "${as_user[@]}" "$dir/QuorvaneConnect" -p "$port" --app-dir "$dir/home") >"$dir/run.out" 2>&1 {ui_in}>&- &
pid=$!
started+=("$pid")
log=$dir/home/QuorvaneConnect/library/logs/QuorvaneConnect.log
for _ in $(seq 100); do grep -q "QuorvaneConnect(12.50.01108)" "$log" 2>/dev/null && break; sleep 0.1; done
grep -q "QuorvaneConnect(12.50.01108)" "$log" 2>/dev/null || fail "the installed copy did not start: $(cat "$dir/run.out")"
core=$(awk '/^Max core file size/ {print $5, $6}' "/proc/$pid/limits")
[ "$core" = "0 0" ] || fail "core limit of the set-user-id service is '$core', want '0 0'"
exec {ui_in}>&-
for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pid" 2>/dev/null && fail "the service did not end when the user interface left"
wait "$pid"
echo "service exit status $?"
echo PASS
