#!/bin/bash
# The namespace layout of the whole tunnel, on top of tools/netns-sandbox.sh.
#
#   tunnel-sandbox.sh [--timeout SEC] -- COMMAND [ARGS...]
#       Runs COMMAND as root in the client namespace of a fresh sandbox
#       (netns-sandbox.sh --tun) to which it adds the namespaces below; exits
#       with COMMAND's status (77 = skipped, reason on stderr, when root,
#       namespaces, tools or /dev/net/tun are missing).
#
# Namespaces and addresses:
#   client    (COMMAND runs here) lan0 192.0.2.2/24 2001:db8:1::2/64, lan1, private /etc
#             whose hosts file names the appliance "vpn.test" (the test certificate's name)
#   peer      the LAN router: lan0p 192.0.2.1, lan1p 198.51.100.1, lo 203.0.113.1,
#             wan0p 198.18.0.1/24 2001:db8:18::1/64; forwards; routes the virtual
#             networks 10.200.0.0/24 and fd00:200::/64 back to the appliance
#   appliance wan0 198.18.0.2/24 2001:db8:18::2/64 (default via the peer);
#             tun device qvsim0 (persistent, attached by qv_appliance --tun qvsim0)
#             carrying 10.200.0.0/24 and fd00:200::/64 (the clients' virtual addresses);
#             res0 10.99.0.1/24 fd00:99::1/64 towards the resource host; forwards
#   resource  res0p 10.99.0.2/24 fd00:99::2/64 (default via the appliance);
#             on lo the resources 10.10.0.10 (ping, iperf3), 10.10.0.53 (DNS),
#             fd00:10::10, fd00:10::53
# The environment of COMMAND adds QV_APPL_PID and QV_RES_PID (run a command in
# a namespace with: nsenter -t "$QV_APPL_PID" -n COMMAND). The servers (iperf3,
# DNS) are the caller's to start (tools/whole_tunnel.py does).
# Everything lives in namespaces that vanish with their last process; the
# host's own interfaces, routes and files are never touched.
set -u
here=$(cd "$(dirname "$0")" && pwd)

skip() { echo "SKIP: $*" >&2; exit 77; }

TIMEOUT=280
MODE=outer
while [ $# -gt 0 ]; do
  case "$1" in
    --timeout) TIMEOUT="$2"; shift 2 ;;
    --inner) MODE=inner; shift ;;
    --) shift; break ;;
    *) echo "usage: $0 [--timeout SEC] -- COMMAND..." >&2; exit 2 ;;
  esac
done
[ $# -gt 0 ] || { echo "no command" >&2; exit 2; }

if [ "$MODE" = outer ]; then
  exec "$here/netns-sandbox.sh" --tun --timeout "$TIMEOUT" -- "$0" --inner -- "$@"
fi

# Inside the client namespace of the sandbox (root, QV_PEER_PID set).
[ -n "${QV_PEER_PID:-}" ] || { echo "not inside netns-sandbox.sh" >&2; exit 2; }
P="nsenter -t $QV_PEER_PID -n"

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

holders=()
cleanup() {
  local h
  for h in "${holders[@]}"; do kill -KILL "$h" 2>/dev/null; done
}
trap cleanup EXIT

new_netns() {  # prints the pid of a process holding a fresh network namespace
  unshare --net -- sleep 100000 </dev/null >/dev/null 2>&1 &
  echo $!
}

setup() {
  APPL=$(new_netns); holders+=("$APPL")
  RES=$(new_netns); holders+=("$RES")
  wait_other_netns "$APPL" && wait_other_netns "$RES" || { echo "namespaces did not appear" >&2; return 1; }
  A="nsenter -t $APPL -n"
  R="nsenter -t $RES -n"
  local ns
  for ns in "$A" "$R"; do
    $ns ip link set lo up || return 1
    $ns sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0 2>/dev/null
  done

  # peer <-> appliance
  $P ip link add wan0p type veth peer name wan0 netns "$APPL" || return 1
  $P ip addr add 198.18.0.1/24 dev wan0p || return 1
  $P ip addr add 2001:db8:18::1/64 dev wan0p nodad || return 1
  $P ip link set wan0p up || return 1
  $A ip addr add 198.18.0.2/24 dev wan0 || return 1
  $A ip addr add 2001:db8:18::2/64 dev wan0 nodad || return 1
  $A ip link set wan0 up || return 1
  $A ip route add default via 198.18.0.1 || return 1
  $A ip -6 route add default via 2001:db8:18::1 || return 1
  $P sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1 || return 1
  $P ip route add 10.200.0.0/24 via 198.18.0.2 || return 1
  $P ip -6 route add fd00:200::/64 via 2001:db8:18::2 || return 1

  # the appliance's tun device, attached later by the simulator
  $A ip tuntap add dev qvsim0 mode tun || return 1
  $A ip link set qvsim0 mtu 1500 up || return 1
  $A ip addr add 10.200.0.1/32 dev qvsim0 || return 1
  $A ip route add 10.200.0.0/24 dev qvsim0 || return 1
  $A ip -6 addr add fd00:200::1/128 dev qvsim0 nodad || return 1
  $A ip -6 route add fd00:200::/64 dev qvsim0 || return 1
  $A sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1 || return 1

  # appliance <-> resource host
  $A ip link add res0 type veth peer name res0p netns "$RES" || return 1
  $A ip addr add 10.99.0.1/24 dev res0 || return 1
  $A ip addr add fd00:99::1/64 dev res0 nodad || return 1
  $A ip link set res0 up || return 1
  $R ip addr add 10.99.0.2/24 dev res0p || return 1
  $R ip addr add fd00:99::2/64 dev res0p nodad || return 1
  $R ip link set res0p up || return 1
  $R ip route add default via 10.99.0.1 || return 1
  $R ip -6 route add default via fd00:99::1 || return 1
  local a
  for a in 10.10.0.10/32 10.10.0.53/32; do $R ip addr add "$a" dev lo || return 1; done
  for a in fd00:10::10/128 fd00:10::53/128; do $R ip -6 addr add "$a" dev lo nodad || return 1; done
  $A ip route add 10.10.0.0/24 via 10.99.0.2 || return 1
  # /etc is the sandbox's private copy.
  printf '198.18.0.2 vpn.test\n' >>/etc/hosts || return 1
  $A ip -6 route add fd00:10::/64 via fd00:99::2 || return 1
  return 0
}

command -v nsenter >/dev/null && command -v unshare >/dev/null || skip "needs nsenter and unshare"
setup || { echo "tunnel sandbox set-up failed" >&2; exit 1; }
export QV_APPL_PID="$APPL" QV_RES_PID="$RES"
"$@"
exit $?
