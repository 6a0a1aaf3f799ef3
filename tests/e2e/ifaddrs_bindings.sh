#!/bin/bash
# Every caller in the process must get the program's own getifaddrs and
# freeifaddrs: each given executable defines and exports them, and libcurl's
# references bind to the executable, not to libc.
#   ifaddrs_bindings.sh EXECUTABLE...
set -u
status=0
for exe in "$@"; do
  [ -x "$exe" ] || { echo "FAIL: $exe missing"; status=1; continue; }
  for sym in getifaddrs freeifaddrs; do
    if ! nm -D --defined-only "$exe" | grep -qw "$sym"; then
      echo "FAIL: $exe does not export $sym"
      status=1
    fi
  done
  args=()
  case "$(basename "$exe")" in unit_*) args=(--gtest_list_tests) ;; esac
  # Bind everything at load time and show where each symbol went.
  out=$(LD_BIND_NOW=1 LD_DEBUG=bindings timeout 20 "$exe" "${args[@]}" 2>&1 >/dev/null </dev/null)
  if ! grep -q "libcurl" <<<"$out"; then
    echo "note: $exe does not load libcurl"
    continue
  fi
  for sym in getifaddrs freeifaddrs; do
    line=$(grep "libcurl[^ ]* \[0\] to .*: normal symbol \`$sym'" <<<"$out" | head -1)
    if [ -z "$line" ]; then
      echo "FAIL: no binding of libcurl's $sym seen for $exe"
      status=1
    elif grep -q "to /.*libc\.so" <<<"$line"; then
      echo "FAIL: libcurl's $sym binds to libc: $line"
      status=1
    else
      echo "ok: $line"
    fi
  done
done
exit $status
