#!/usr/bin/env bash
# A demonstration run of the service: start it with a private application
# directory and show the log it writes.
set -u
program=${1:-build/QuorvaneConnect}
app=$(mktemp -d /tmp/qvdemo.XXXXXX)
trap 'rm -rf "$app"' EXIT
"$program" -d --app-dir "$app"
echo "exit status: $?"
echo "--- $app/QuorvaneConnect/library/logs/QuorvaneConnect.log"
cat "$app/QuorvaneConnect/library/logs/QuorvaneConnect.log"
echo
