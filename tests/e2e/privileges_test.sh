#!/usr/bin/env bash
# A set-user-id-root copy of the probe, run as nobody, must be nobody outside
# the bracket and root inside it.
set -u
probe=$1
[ "$(id -u)" = 0 ] || { echo "SKIP: needs root to install a set-user-id copy"; exit 77; }
command -v setpriv >/dev/null || { echo "SKIP: setpriv is missing"; exit 77; }
dir=$(mktemp -d /var/tmp/qvpriv.XXXXXX)
trap 'rm -rf "$dir"' EXIT
chmod 755 "$dir"
install -o root -m 4755 "$probe" "$dir/priv_probe"
if findmnt -no OPTIONS --target "$dir" | grep -qw nosuid; then
  echo "SKIP: $dir is mounted nosuid"; exit 77
fi
out=$(cd / && timeout 20 setpriv --reuid=65534 --regid=65534 --clear-groups "$dir/priv_probe")
rc=$?
echo "$out"
[ $rc = 0 ] || { echo "FAIL: probe exited $rc"; exit 1; }
expect() { grep -qx "$1" <<<"$out" || { echo "FAIL: expected $1"; exit 1; }; }
expect outside=65534
expect inside=0
expect after=65534
expect serialised=1
echo PASS
