#!/usr/bin/env bash
# TCP throughput through the tunnel's ESP data channel, side by side with
# OpenVPN over UDP, userspace WireGuard and a no-crypto tun-to-UDP relay, in
# one run.
#
#   bench/esp_tunnel_bench.sh [BUILD_DIR] [SECONDS]
#
# In the namespaces of tools/tunnel-sandbox.sh: iperf3 from the client
# namespace to the resource host (10.10.0.10) through
#   1. our service's tunnel with all traffic over ESP (AES-128-GCM) to the
#      appliance simulator's ESP peer; the simulator's counters must show that
#      ESP, not the TLS channel, carried the data;
#   2. OpenVPN 2.6 over UDP (AES-128-GCM, data channel in userspace, keys from
#      tools/make_test_certs.sh, its server in the appliance namespace);
#   3. the reference relay (relay.c, one read and one write per packet, no
#      crypto), one in the client and one in the appliance namespace over the
#      same link, tun MTU 1400;
#   4. wireguard-go (tun, UDP and ChaCha20-Poly1305 in userspace), one in the
#      client and one in the appliance namespace over the same link, MTU 1420.
#      It is Debian's package, version 0.0.20220316, which sends and receives
#      one datagram per system call (no batched or segmented UDP, which later
#      wireguard-go releases have): the ratio compares with that version.
# Prints each rate with iperf3's retransmits, the CPU seconds per GB moved and
# the share of a core of both sides, UDP receive-buffer drops and tun drops of
# both namespaces, our service's busiest threads, and the ratios
# ours/relay (goal >= 0.8), ours/wireguard-go (goal >= 1.0) and
# ours/openvpn-udp.
#
# The relay's source is $QV_RELAY_C (default ../shared/bench/relay.c beside the
# checkout); it is built with gcc -O2 into a temporary directory. CI runs it
# with SECONDS=1 only to see it run. Installs Debian's openvpn, iperf3,
# wireguard-go and wireguard-tools when they are missing. Exits 77 without root, namespaces, /dev/net/tun or the
# relay's source.
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd) || { echo "no build directory" >&2; exit 2; }
seconds=${2:-10}
relay_c=${QV_RELAY_C:-$top/../shared/bench/relay.c}
[ -r "$relay_c" ] || { echo "SKIP: needs the relay source $relay_c (set QV_RELAY_C)" >&2; exit 77; }
command -v gcc >/dev/null 2>&1 || { echo "gcc is needed to build the relay" >&2; exit 2; }
for p in iperf3:iperf3 openvpn:openvpn wireguard-go:wireguard-go wg:wireguard-tools; do
  if ! command -v "${p%%:*}" >/dev/null 2>&1; then
    echo "installing ${p#*:}"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${p#*:}" >/dev/null || exit 1
  fi
done
export QV_BINARY_DIR="$build" QV_BENCH_SECONDS="$seconds" QV_TOOLS="$top/tools" QV_RELAY_C="$relay_c"
exec "$top/tools/tunnel-sandbox.sh" --timeout $((seconds * 6 + 300)) -- /usr/bin/python3 -c "$(cat <<'EOF'
import json, os, re, shutil, subprocess, sys, tempfile, time
sys.path.insert(0, os.environ["QV_TOOLS"])
import whole_tunnel as wt

SECONDS = int(os.environ["QV_BENCH_SECONDS"])
TICK = os.sysconf("SC_CLK_TCK")
CLIENT = []  # the client namespace is our own: no prefix
RELAY_PORT = "4600"
RELAY_CLIENT, RELAY_APPLIANCE = "10.202.0.2", "10.202.0.1"
RELAY_MTU = "1400"
WG_PORT = "51820"
WG_CLIENT, WG_APPLIANCE = "10.203.0.2", "10.203.0.1"
WG_MTU = "1420"


def cpu_split(pid, task=None):
    """(user, system) CPU seconds of a process (or one of its threads) so far."""
    path = "/proc/%d/stat" % pid if task is None else "/proc/%d/task/%d/stat" % (pid, task)
    with open(path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) / TICK, int(fields[12]) / TICK


def threads(pid):
    """{thread id: (name, CPU seconds)} of a process."""
    out = {}
    for t in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, t)) as f:
                name = f.read().strip()
            out[int(t)] = (name, sum(cpu_split(pid, int(t))))
        except OSError:
            pass  # the thread ended meanwhile
    return out


def udp_errors(prefix):
    """(receive-buffer drops, send-buffer drops) of a namespace's UDP so far."""
    text = wt.run(prefix + ["cat", "/proc/net/snmp"])[1]
    rows = [l.split()[1:] for l in text.splitlines() if l.startswith("Udp:")]
    if len(rows) < 2:
        return (0, 0)
    values = dict(zip(rows[0], rows[1]))
    return (int(values.get("RcvbufErrors", 0)), int(values.get("SndbufErrors", 0)))


def link_state(prefix, dev):
    """(packets the device dropped so far, transmit + receive; its MTU); (0, 0)
    without the device."""
    rc, out = wt.run(prefix + ["ip", "-s", "-j", "link", "show", "dev", dev])
    if rc != 0 or not dev:
        return (0, 0)
    try:
        link = json.loads(out)[0]
        stats = link["stats64"]
        return (int(stats["tx"]["dropped"]) + int(stats["rx"]["dropped"]), int(link.get("mtu", 0)))
    except (ValueError, KeyError, IndexError):
        return (0, 0)


def iperf(address):
    """(bits per second received, bytes sent over the whole run including the
    omitted first second, retransmits); the server may still be ending the
    previous run and reset a control connection: tried again, five times at
    most."""
    for attempt in range(5):
        rc, out = wt.run(["iperf3", "-c", address, "-t", str(SECONDS), "-J", "-O", "1",
                          "--connect-timeout", "5000"], timeout=SECONDS + 60)
        if rc == 0 or "control message" not in out:
            break
        time.sleep(2)
    if rc != 0:
        raise RuntimeError("iperf3 failed: " + out[-1500:])
    data = json.loads(out)
    end = data["end"]
    # The CPU figures cover the whole run, so the bytes do as well.
    moved = sum(i["sum"]["bytes"] for i in data["intervals"])
    return end["sum_received"]["bits_per_second"], moved, end["sum_sent"].get("retransmits", 0)


class Counters:
    """What a measurement compares before and after the transfer, of its client
    and its server side."""

    def __init__(self, pids, devs, with_threads):
        prefixes = (CLIENT, wt.ns("appl"))
        self.cpu = [cpu_split(p) for p in pids]
        self.threads = threads(pids[0]) if with_threads else {}
        self.udp = [udp_errors(p) for p in prefixes]
        self.links = [link_state(p, d) for p, d in zip(prefixes, devs)]
        self.time = time.monotonic()


def measure(name, pids, devs, show_threads=False):
    """iperf3 through a tunnel whose (client, server) processes are pids and
    whose (client, server) devices are devs; prints and answers the figures."""
    before = Counters(pids, devs, show_threads)
    bps, moved, retransmits = iperf(wt.RESOURCE4)
    after = Counters(pids, devs, show_threads)
    wall, gb = after.time - before.time, moved / 1e9
    r = {"mbps": bps / 1e6}
    cpu_text = []
    for i, side in enumerate(("client", "server")):
        user = after.cpu[i][0] - before.cpu[i][0]
        total = user + after.cpu[i][1] - before.cpu[i][1]
        r[side] = total / gb
        cpu_text.append("%s %.2f CPU s/GB (%.0f%% of a core, %.0f%% of it user)" % (
            side, r[side], 100 * total / wall, 100 * user / total if total else 0))
    print("%-12s %8.1f Mbit/s  retransmits %d  %s" % (name, r["mbps"], retransmits, "  ".join(cpu_text)),
          flush=True)
    drops = lambda what, k: [a[k] - b[k] for a, b in zip(getattr(after, what), getattr(before, what))]
    print("%-12s UDP receive-buffer drops client %d server %d, send-buffer drops client %d server %d; "
          "tun drops client %d server %d; tun MTU client %d server %d" % tuple(
              [""] + drops("udp", 0) + drops("udp", 1) + drops("links", 0) + [l[1] for l in after.links]),
          flush=True)
    if show_threads:
        busy = sorted(((after.threads[t][1] - before.threads[t][1], after.threads[t][0], t)
                       for t in after.threads if t in before.threads), reverse=True)
        print("%-12s client threads (name/id, share of a core): %s" % ("", ", ".join(
            "%s/%d %.0f%%" % (n, t, 100 * s / wall) for s, n, t in busy[:4] if s > 0.02 * wall) or "-"),
            flush=True)
    r["moved"] = moved
    return r


def route_through(expected):
    """The client namespace's device towards the resource host, which must be
    one of expected: a measurement that bypassed the tunnel would mean nothing."""
    dev = wt.route_dev(wt.RESOURCE4)
    if dev not in expected:
        raise RuntimeError("%s is routed through %s, not %s:\n%s" % (
            wt.RESOURCE4, dev, " or ".join(expected), wt.run(["ip", "route"])[1]))
    return dev


def counter(line, name):
    m = re.search(r"\b%s=(\d+)" % name, line or "")
    return int(m.group(1)) if m else 0


def ours(service):
    sim = wt.Simulator(service.certs, wt.SPLIT + ["grant esp", "grant gcm", "esp-config mode=2 cipher=3",
                                                  "esp-peer on", "expect-shutdown"], timeout=SECONDS + 120)
    t = wt.Tunnel(service, timeout=40, debug=False)
    try:
        t.start()
        if not sim.wait(r"^established .*esp=1", 10):
            raise RuntimeError("ESP was not set up:\n" + "\n".join(sim.lines()))
        dev = route_through(wt.tun_links())
        # A first exchange, so that the transfer does not wait for the path checks.
        wt.ping(wt.RESOURCE4, 2)
        r = measure("ours-esp", (t.pid(), sim.process.proc.pid), (dev, "qvsim0"), show_threads=True)
        t.peer.disconnect()
        t.peer.wait_exit(20)
        sim.finish(30)
        stats, fwd = sim.event("esp-stats "), sim.event("forwarded ")
        tls = counter(sim.event("connection-end "), "data")
        esp_in, esp_out = counter(stats, "in"), counter(stats, "out")
        print("%-12s ESP datagrams client->appliance %d, appliance->client %d; over TLS %d DATA messages; "
              "simulator dropped %d" % ("", esp_in, esp_out, tls, counter(fwd, "dropped")), flush=True)
        # Every packet of the transfer carries at most one MTU of it.
        r["over_esp"] = esp_in >= r["moved"] / 1500 and esp_out > 0 and tls < esp_in / 100
        if not r["over_esp"]:
            print("ours-esp: ESP did NOT carry the data\n" + "\n".join(sim.lines()), flush=True)
        return r
    finally:
        t.end()
        sim.close()


def openvpn(service):
    vpn = wt.OpenVpn(service.certs, "udp")
    try:
        print("openvpn-udp  %s" % vpn.cipher, flush=True)
        return measure("openvpn-udp", (vpn.client.proc.pid, vpn.server.proc.pid),
                       (route_through([vpn.tun(vpn.client)]), vpn.tun(vpn.server)))
    finally:
        vpn.close()


def wait_link(prefix, dev, timeout=5.0):
    return wt.wait_until(lambda: wt.run(prefix + ["ip", "link", "show", "dev", dev])[0] == 0, timeout)


def relay():
    appl = wt.ns("appl")
    work = tempfile.mkdtemp(prefix="qv-relay-")
    try:
        exe = os.path.join(work, "relay")
        wt.run(["gcc", "-O2", "-o", exe, os.environ["QV_RELAY_C"]], timeout=60, check=True)
        client = wt.Process([exe, "qvrelay0", "192.0.2.2", RELAY_PORT, wt.APPLIANCE, RELAY_PORT], "relay-client")
        server = wt.Process(appl + [exe, "qvrelay1", wt.APPLIANCE, RELAY_PORT, "192.0.2.2", RELAY_PORT],
                            "relay-server")
        try:
            for prefix, dev, proc in ((CLIENT, "qvrelay0", client), (appl, "qvrelay1", server)):
                if not wait_link(prefix, dev):
                    raise RuntimeError("relay %s did not start: %s" % (dev, proc.text()))
            # The resource host answers through the appliance (its default
            # route), which reaches the relay's client address over its tun.
            for cmd in (["ip", "link", "set", "qvrelay0", "mtu", RELAY_MTU, "up"],
                        ["ip", "addr", "add", RELAY_CLIENT, "peer", RELAY_APPLIANCE, "dev", "qvrelay0"],
                        ["ip", "route", "add", "10.10.0.0/24", "dev", "qvrelay0", "src", RELAY_CLIENT],
                        appl + ["ip", "link", "set", "qvrelay1", "mtu", RELAY_MTU, "up"],
                        appl + ["ip", "addr", "add", RELAY_APPLIANCE, "peer", RELAY_CLIENT, "dev", "qvrelay1"]):
                wt.run(cmd, check=True)
            return measure("relay", (client.proc.pid, server.proc.pid), (route_through(["qvrelay0"]), "qvrelay1"))
        finally:
            # The relay's devices, and the routes over them, vanish with it.
            client.close()
            server.close()
    finally:
        shutil.rmtree(work, True)


def wg_key(work, name):
    """(path of a new private key file, its public key)."""
    private = subprocess.run(["wg", "genkey"], capture_output=True, text=True, check=True).stdout
    path = os.path.join(work, name)
    with open(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
        f.write(private)
    public = subprocess.run(["wg", "pubkey"], input=private, capture_output=True, text=True, check=True).stdout
    return path, public.strip()


def wireguard():
    appl = wt.ns("appl")
    work = tempfile.mkdtemp(prefix="qv-wg-")
    # wireguard-go refuses to run on Linux without this (the kernel's module
    # is what it recommends there).
    os.environ["WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD"] = "1"
    try:
        client_key, client_pub = wg_key(work, "client.key")
        server_key, server_pub = wg_key(work, "server.key")
        client = wt.Process(["wireguard-go", "-f", "qvwg0"], "wg-client")
        server = wt.Process(appl + ["wireguard-go", "-f", "qvwg1"], "wg-server")
        try:
            for prefix, dev, proc in ((CLIENT, "qvwg0", client), (appl, "qvwg1", server)):
                if not wait_link(prefix, dev):
                    raise RuntimeError("wireguard-go %s did not start: %s" % (dev, proc.text()))
            # The same routes as the relay's: the resource host answers through
            # the appliance, which reaches the client's tunnel address over qvwg1.
            for cmd in (["wg", "set", "qvwg0", "private-key", client_key, "peer", server_pub,
                         "endpoint", "%s:%s" % (wt.APPLIANCE, WG_PORT),
                         "allowed-ips", "%s/32,10.10.0.0/24" % WG_APPLIANCE],
                        ["ip", "link", "set", "qvwg0", "mtu", WG_MTU, "up"],
                        ["ip", "addr", "add", WG_CLIENT, "peer", WG_APPLIANCE, "dev", "qvwg0"],
                        ["ip", "route", "add", "10.10.0.0/24", "dev", "qvwg0", "src", WG_CLIENT],
                        appl + ["wg", "set", "qvwg1", "private-key", server_key, "listen-port", WG_PORT,
                                "peer", client_pub, "allowed-ips", "%s/32" % WG_CLIENT],
                        appl + ["ip", "link", "set", "qvwg1", "mtu", WG_MTU, "up"],
                        appl + ["ip", "addr", "add", WG_APPLIANCE, "peer", WG_CLIENT, "dev", "qvwg1"]):
                wt.run(cmd, check=True)
            return measure("wireguard-go", (client.proc.pid, server.proc.pid),
                           (route_through(["qvwg0"]), "qvwg1"))
        finally:
            # The devices, and the routes over them, vanish with the processes.
            client.close()
            server.close()
    finally:
        shutil.rmtree(work, True)


service = wt.ServiceCopy()
resources = wt.Resources()
try:
    print("iperf3 TCP, %d s each, client namespace -> resource host %s" % (SECONDS, wt.RESOURCE4), flush=True)
    a = ours(service)
    b = openvpn(service)
    c = relay()
    d = wireguard()
    print("ratio ours/relay: %.2f (goal >= 0.8)" % (a["mbps"] / c["mbps"]))
    print("ratio ours/wireguard-go: %.2f (goal >= 1.0)" % (a["mbps"] / d["mbps"]))
    print("ratio ours/openvpn-udp: %.2f" % (a["mbps"] / b["mbps"]))
    print("CPU s/GB: service %.2f, simulator %.2f; openvpn client %.2f, server %.2f; relay client %.2f, "
          "server %.2f; wireguard-go client %.2f, server %.2f" % (
              a["client"], a["server"], b["client"], b["server"], c["client"], c["server"],
              d["client"], d["server"]))
    status = 0 if a["over_esp"] else 1
finally:
    resources.close()
    service.close()
sys.exit(status)
EOF
)"
