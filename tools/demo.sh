#!/usr/bin/env bash
# The demonstration: in the namespaces of tools/tunnel-sandbox.sh the
# user-interface peer starts the service, which brings a tunnel up to the
# appliance simulator; a ping, a TCP transfer and a DNS answer go through it
# to the resource host; after Disconnect the host is shown restored.
# Without root (or namespaces, or /dev/net/tun) it says why and shows a
# session of the service over its IPC link instead.
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
program=${1:-$top/build/QuorvaneConnect}
build=$(cd "$(dirname "$program")" && pwd)
QV_BINARY_DIR="$build" "$top/tools/tunnel-sandbox.sh" --timeout 200 -- \
  /usr/bin/python3 "$top/tools/whole_tunnel.py" demo
status=$?
[ $status -ne 77 ] && exit $status

echo "(the tunnel demonstration needs root, namespaces and /dev/net/tun; an IPC session instead)"
app=$(mktemp -d /tmp/qvdemo.XXXXXX)
trap 'rm -rf "$app"' EXIT
/usr/bin/python3 "$top/tools/ui_peer.py" --exe "$program" --app-dir "$app" -d \
  --script init,settings,keychain,disconnect,closed,exit
status=$?
echo "--- $app/QuorvaneConnect/library/logs/QuorvaneConnect.log"
cat "$app/QuorvaneConnect/library/logs/QuorvaneConnect.log"
echo
exit $status
