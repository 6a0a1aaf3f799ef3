#!/usr/bin/env bash
# A demonstration session: the user-interface peer starts the service on a
# loopback port with a private application directory and runs Init, Settings
# and Disconnect with it, printing every message; then the service's log.
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
program=${1:-$top/build/QuorvaneConnect}
app=$(mktemp -d /tmp/qvdemo.XXXXXX)
trap 'rm -rf "$app"' EXIT
/usr/bin/python3 "$top/tools/ui_peer.py" --exe "$program" --app-dir "$app" -d \
  --script init,settings,keychain,disconnect,closed,exit
status=$?
echo "--- $app/QuorvaneConnect/library/logs/QuorvaneConnect.log"
cat "$app/QuorvaneConnect/library/logs/QuorvaneConnect.log"
echo
exit $status
