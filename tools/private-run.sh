#!/bin/sh
# private-run.sh COMMAND [ARG...]: runs COMMAND with an empty /run of its own
# (a tmpfs in a private mount namespace) when started as root, so that what a
# service started as root leaves there (its journals and lock files) never
# reaches this machine's /run. Without root the command runs as it is: it
# cannot write /run either. Exits 77 (skipped) as root when no mount
# namespace can be made.
if [ "$(id -u)" != 0 ]; then
  exec "$@"
fi
if ! command -v unshare >/dev/null 2>&1 || ! unshare --mount true 2>/dev/null; then
  echo "SKIP: needs a mount namespace (unshare --mount) for a private /run" >&2
  exit 77
fi
exec unshare --mount --propagation private sh -c \
  'mount -t tmpfs -o mode=0755,size=16m qv-private-run /run && exec "$@"' private-run "$@"
