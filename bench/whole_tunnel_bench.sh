#!/usr/bin/env bash
# TCP throughput through the whole tunnel, side by side with OpenVPN, in one run.
#
#   bench/whole_tunnel_bench.sh [BUILD_DIR] [SECONDS]
#
# In the namespaces of tools/tunnel-sandbox.sh: iperf3 from the client
# namespace to the resource host (10.10.0.10), first through our service's
# tunnel over TLS to the appliance simulator, then through OpenVPN 2.6 in TCP
# mode (AES-128-GCM, TLS keys made by tools/make_test_certs.sh, its server in
# the appliance namespace, the same addresses and links). Prints both rates,
# their ratio (goal: ours >= 1.2 x OpenVPN) and the CPU seconds per GB moved of
# each client and each server side (the simulator's among them, to see whether
# it is the bottleneck). CI runs it with SECONDS=1 only to see it run.
# Installs Debian's openvpn when it is missing. Exits 77 without root,
# namespaces or /dev/net/tun.
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd) || { echo "no build directory" >&2; exit 2; }
seconds=${2:-10}
for p in iperf3 openvpn; do
  if ! command -v "$p" >/dev/null 2>&1; then
    echo "installing $p"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$p" >/dev/null || exit 1
  fi
done
export QV_BINARY_DIR="$build" QV_BENCH_SECONDS="$seconds" QV_TOOLS="$top/tools"
exec "$top/tools/tunnel-sandbox.sh" --timeout $((seconds * 4 + 200)) -- /usr/bin/python3 -c "$(cat <<'EOF'
import json, os, sys
sys.path.insert(0, os.environ["QV_TOOLS"])
import whole_tunnel as wt

SECONDS = int(os.environ["QV_BENCH_SECONDS"])
TICK = os.sysconf("SC_CLK_TCK")


def cpu(pid):
    """User + system CPU seconds of a process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def iperf(address):
    rc, out = wt.run(["iperf3", "-c", address, "-t", str(SECONDS), "-J", "-O", "1"], timeout=SECONDS + 60)
    if rc != 0:
        raise RuntimeError("iperf3 failed: " + out[-1500:])
    end = json.loads(out)["end"]["sum_received"]
    return end["bytes"], end["bits_per_second"]


def measure(name, client_pid, server_pid):
    c0, s0 = cpu(client_pid), cpu(server_pid)
    nbytes, bps = iperf(wt.RESOURCE4)
    c1, s1 = cpu(client_pid), cpu(server_pid)
    gb = nbytes / 1e9
    r = {"mbps": bps / 1e6, "client": (c1 - c0) / gb, "server": (s1 - s0) / gb}
    print("%-8s %8.1f Mbit/s  client %.2f CPU s/GB (%.0f%% of a core)  server %.2f CPU s/GB (%.0f%% of a core)" % (
        name, r["mbps"], r["client"], 100 * (c1 - c0) / SECONDS, r["server"], 100 * (s1 - s0) / SECONDS),
        flush=True)
    return r


def ours(service):
    sim = wt.Simulator(service.certs, wt.SPLIT, timeout=SECONDS + 120)
    t = wt.Tunnel(service, timeout=40, debug=False)
    try:
        t.start()
        return measure("ours", t.pid(), sim.process.proc.pid)
    finally:
        t.end()
        sim.close()


def openvpn(service):
    vpn = wt.OpenVpn(service.certs, "tcp")
    try:
        print("openvpn %s" % vpn.cipher, flush=True)
        return measure("openvpn", vpn.client.proc.pid, vpn.server.proc.pid)
    finally:
        vpn.close()


service = wt.ServiceCopy()
resources = wt.Resources()
try:
    print("iperf3 TCP, %d s each, client namespace -> resource host %s" % (SECONDS, wt.RESOURCE4), flush=True)
    a = ours(service)
    b = openvpn(service)
    print("ratio ours/openvpn: %.2f (goal >= 1.2)" % (a["mbps"] / b["mbps"]))
    print("CPU s/GB: service %.2f, simulator %.2f; openvpn client %.2f, server %.2f" % (
        a["client"], a["server"], b["client"], b["server"]))
finally:
    resources.close()
    service.close()
EOF
)"
