#!/bin/bash
# The namespace sandbox in which every host-changing test runs.
#
#   netns-sandbox.sh [--one-lan] [--tun] [--timeout SEC] -- COMMAND [ARGS...]
#       Runs COMMAND as root in a fresh network namespace and a private mount
#       namespace, set up as below, and exits with its status (77 = skipped,
#       with the reason on stderr, when root, namespaces, tools or /dev/net/tun
#       are missing).
#   netns-sandbox.sh --setup-here [--one-lan] [--tun]
#       Sets up the namespaces the caller has already entered (the C++ face in
#       tests/support/sandbox.cpp unshares itself first), prints
#       "QV_PEER_PID=<pid>" and leaves the peer holder running; the caller ends
#       it (it is in the caller's process group).
#
# Inside:
#   lo up; lan0 192.0.2.2/24 2001:db8:1::2/64 <-> peer lan0p 192.0.2.1/24 2001:db8:1::1/64
#   lan1 198.51.100.2/24 2001:db8:2::2/64 <-> peer lan1p 198.51.100.1/24 2001:db8:2::1/64
#   default via 192.0.2.1 dev lan0; default via 2001:db8:1::1 dev lan0
#   the peer ("LAN" side, its own network namespace) also owns 203.0.113.1/24 on lo
#   /etc is a writable tmpfs copy (resolv.conf a regular file: nameserver 192.0.2.1)
#   /run is an empty tmpfs of its own
#   /proc and /sys are mounted anew, so they show this namespace
# The environment of COMMAND holds QV_SANDBOX=1 and QV_PEER_PID (run a command
# on the peer side with: nsenter -t "$QV_PEER_PID" -n COMMAND).
# Nothing here touches the host's own interfaces, routes or files: every change
# is made inside namespaces that vanish with their last process.
set -u

skip() { echo "SKIP: $*" >&2; exit 77; }

MODE=outer
LANS=2
TUN=0
TIMEOUT=240
while [ $# -gt 0 ]; do
  case "$1" in
    --setup-here) MODE=here; shift ;;
    --inner) MODE=inner; shift ;;
    --one-lan) LANS=1; shift ;;
    --tun) TUN=1; shift ;;
    --timeout) TIMEOUT="$2"; shift 2 ;;
    --) shift; break ;;
    *) echo "usage: $0 [--one-lan] [--tun] [--timeout SEC] -- COMMAND..." >&2; exit 2 ;;
  esac
done

check_host() {
  [ "$(id -u)" = 0 ] || skip "needs root (CAP_NET_ADMIN, CAP_SYS_ADMIN)"
  for t in ip unshare nsenter mount cp timeout; do
    command -v "$t" >/dev/null 2>&1 || skip "needs the tool '$t'"
  done
  if [ "$TUN" = 1 ]; then
    [ -c /dev/net/tun ] || skip "needs /dev/net/tun"
    ( exec 8<>/dev/net/tun ) 2>/dev/null || skip "cannot open /dev/net/tun"
  fi
}

# Waits (bounded) until pid $1 sits in another network namespace than ours.
wait_other_netns() {
  local i
  for i in $(seq 1 100); do
    if [ -e "/proc/$1/ns/net" ] && [ "$(readlink "/proc/$1/ns/net")" != "$(readlink /proc/self/ns/net)" ]; then
      return 0
    fi
    sleep 0.05
  done
  return 1
}

setup_here() {
  # Mounts must not leak back to the host.
  mount --make-rprivate / || { echo "mount --make-rprivate failed" >&2; return 1; }

  # Writable /etc copy on a tmpfs of this mount namespace only.
  exec 9</etc || return 1
  mount -t tmpfs -o mode=0755 qv-etc /etc || { echo "tmpfs on /etc failed" >&2; return 1; }
  cp -a "/proc/$$/fd/9/." /etc/ || { echo "copy of /etc failed" >&2; return 1; }
  exec 9<&-
  # A symbolic link would lead writes out to the host's /run.
  rm -f /etc/resolv.conf /etc/resolv.conf.* 2>/dev/null
  printf 'nameserver 192.0.2.1\n' >/etc/resolv.conf
  mkdir -p /etc/systemd/resolved.conf.d
  # /run too: the service keeps its journal of host changes there, and a test's
  # must never reach the host's.
  mount -t tmpfs -o mode=0755 qv-run /run || { echo "tmpfs on /run failed" >&2; return 1; }
  mount -t proc proc /proc 2>/dev/null || true
  mount -t sysfs sysfs /sys || { echo "sysfs mount failed" >&2; return 1; }

  ip link set lo up || return 1
  # The peer's namespace: held by a sleeping process of our process group.
  unshare --net -- sleep 100000 </dev/null >/dev/null 2>&1 &
  PEER=$!
  wait_other_netns "$PEER" || { echo "peer namespace did not appear" >&2; return 1; }
  P="nsenter -t $PEER -n"
  $P ip link set lo up || return 1
  $P ip addr add 203.0.113.1/24 dev lo || return 1

  local i
  for i in $(seq 0 $((LANS - 1))); do
    local v4net v6net
    if [ "$i" = 0 ]; then v4net=192.0.2; else v4net=198.51.100; fi
    v6net="2001:db8:$((i + 1))"
    ip link add "lan$i" type veth peer name "lan${i}p" netns "$PEER" || return 1
    # No duplicate address detection: addresses are usable at once.
    sysctl -qw "net.ipv6.conf.lan$i.accept_dad=0" 2>/dev/null
    $P sysctl -qw "net.ipv6.conf.lan${i}p.accept_dad=0" 2>/dev/null
    ip addr add "$v4net.2/24" brd + dev "lan$i" || return 1
    ip addr add "$v6net::2/64" dev "lan$i" nodad || return 1
    ip link set "lan$i" up || return 1
    $P ip addr add "$v4net.1/24" brd + dev "lan${i}p" || return 1
    $P ip addr add "$v6net::1/64" dev "lan${i}p" nodad || return 1
    $P ip link set "lan${i}p" up || return 1
  done
  ip route add default via 192.0.2.1 dev lan0 || return 1
  ip -6 route add default via 2001:db8:1::1 dev lan0 || return 1
  $P ip route add default via 192.0.2.2 2>/dev/null
  # The link-local addresses come with the links; wait (bounded) for carrier.
  for i in $(seq 1 100); do
    [ "$(cat /sys/class/net/lan0/operstate 2>/dev/null)" = up ] && break
    sleep 0.05
  done
  echo "QV_PEER_PID=$PEER"
  return 0
}

case "$MODE" in
  here)
    check_host
    setup_here || exit 1
    exit 0
    ;;
  inner)
    setup_here >/dev/null || { echo "sandbox set-up failed" >&2; exit 1; }
    trap 'kill -KILL "$PEER" 2>/dev/null' EXIT
    export QV_SANDBOX=1 QV_PEER_PID="$PEER"
    timeout --kill-after=5 "$TIMEOUT" "$@"
    exit $?
    ;;
  outer)
    [ $# -gt 0 ] || { echo "no command" >&2; exit 2; }
    check_host
    unshare --net --mount true 2>/dev/null || skip "cannot make network and mount namespaces"
    args=(--inner)
    [ "$LANS" = 1 ] && args+=(--one-lan)
    [ "$TUN" = 1 ] && args+=(--tun)
    exec unshare --net --mount --propagation private -- "$0" "${args[@]}" --timeout "$TIMEOUT" -- "$@"
    ;;
esac
