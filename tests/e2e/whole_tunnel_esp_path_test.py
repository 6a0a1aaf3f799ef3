"""The ESP data channel on the paths real clients meet, end to end (the real
service against the simulator's ESP peer in the namespaces of
tools/tunnel-sandbox.sh): LAN links narrower than 1500 bytes, an IPv6
appliance behind a router whose far link is narrower (Packet Too Big),
forged ICMP and ICMPv6 errors of each kind during transfers, and the
integrity and order of inner packets over ESP (EspPaths); a LAN router that
answers every ESP datagram of the client with an ICMP error (EspRefusals).
Skipped (77) outside that layout.

With "--udp-sink ADDR PORT COUNT" it is instead the resource host's UDP
receiver: it prints "got SEQ OK" for every datagram (OK 1 when its bytes are
the ones datagram SEQ was sent with) until COUNT arrived or 5 s pass quiet,
then "done"."""

import errno
import hashlib
import os
import random
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, HERE)
import whole_tunnel as wt  # noqa: E402
import whole_tunnel_esp_test as esp  # noqa: E402

ALL_OVER_ESP = ["esp-config mode=2 cipher=3", "esp-peer on"]
APPLIANCE6 = "2001:db8:18::2"
SINK_PORT = 5601
UDP_SINK_PORT = 5602
DATA_SINK = os.path.join(HERE, "whole_tunnel_data_test.py")


def udp_datagram(seq):
    """Datagram seq: its number, then 1..1400 bytes that depend on it."""
    size = 1 + (seq * 389) % 1400
    body = random.Random(seq).randbytes(size)
    return struct.pack("!I", seq) + body


def udp_sink(address, port, count):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        s.bind((address, port))
        s.settimeout(5)
        print("listening", flush=True)
        got = 0
        while got < count:
            try:
                d, _ = s.recvfrom(2000)
            except socket.timeout:
                break
            seq = struct.unpack("!I", d[:4])[0] if len(d) >= 4 else -1
            print("got %d %d" % (seq, 1 if seq >= 0 and d == udp_datagram(seq) else 0), flush=True)
            got += 1
        print("done", flush=True)
    return 0


# Forged ICMP errors from the LAN router, quoting the client's ESP flow:
# FORGE FAMILY CLIENT APPLIANCE SPORT DPORT TYPE CODE RATE SECONDS [MTUS] sends
# one a quarter into SECONDS when RATE is 1, else RATE a second for SECONDS;
# MTUS (comma-separated) go in turn into the field after the checksum (a
# Packet Too Big's MTU).
FORGE = r"""
import socket, struct, sys, time
def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF
family, client, appliance = int(sys.argv[1]), sys.argv[2], sys.argv[3]
sport, dport, kind, code, rate = (int(a) for a in sys.argv[4:9])
seconds = float(sys.argv[9])
mtus = [int(m) for m in sys.argv[10].split(",")] if len(sys.argv) > 10 else [0]
udp = struct.pack("!HHHH", sport, dport, 8 + 64, 0)
if family == 4:
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + 8 + 64, 1, 0x4000, 64, 17, 0,
                     socket.inet_aton(client), socket.inet_aton(appliance))
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    icmp = struct.pack("!BBHI", kind, code, 0, 0) + ip + udp
    icmp = icmp[:2] + struct.pack("!H", checksum(icmp)) + icmp[4:]
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    messages = [icmp]
else:
    ip = struct.pack("!IHBB16s16s", 6 << 28, 8 + 64, 17, 64, socket.inet_pton(socket.AF_INET6, client),
                     socket.inet_pton(socket.AF_INET6, appliance))
    # The kernel fills in the checksum.
    messages = [struct.pack("!BBHI", kind, code, 0, mtu) + ip + udp for mtu in mtus]
    s = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
sent = 0
if rate <= 1:
    time.sleep(seconds / 4)
    s.sendto(messages[0], (client, 0))
    sent = 1
else:
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        due = rate * min(seconds, time.monotonic() - start)
        while sent < due:
            s.sendto(messages[sent % len(messages)], (client, 0))
            sent += 1
        time.sleep(0.005)
print("sent %d" % sent, flush=True)
"""

# (name, ICMP type, code, the errno the client's socket reports or None when
# it is news of the path MTU) per family of the ESP flow. The Packet Too Big
# comes last: the kernel fragments to 1280 bytes after it.
FORGED = {
    4: [("port unreachable", 3, 3, errno.ECONNREFUSED), ("net unreachable", 3, 0, errno.ENETUNREACH),
        ("host unreachable", 3, 1, errno.EHOSTUNREACH), ("source route failed", 3, 5, errno.EOPNOTSUPP),
        ("time exceeded", 11, 0, errno.EHOSTUNREACH), ("parameter problem", 12, 0, errno.EPROTO)],
    6: [("port unreachable", 1, 4, errno.ECONNREFUSED), ("administratively prohibited", 1, 1, errno.EACCES),
        ("parameter problem", 4, 0, errno.EPROTO), ("packet too big", 2, 0, None)],
}
# A Packet Too Big's MTUs in turn (the kernel takes those below 1280 for 1280);
# a single one carries the first.
TOO_BIG_MTUS = "1280,68,0,1279,65535"
FORGE_RATE = 3000  # a second, through a whole transfer
# These kinds also as a flood that the socket reports about once a call: it
# costs no more than its share. IPv4's unreachables and time exceeded reach
# the socket only through its error queue.
FLOOD_RATE = 100000
FLOODED = {4: ("port unreachable", "net unreachable", "host unreachable", "time exceeded"),
           6: ("port unreachable",)}
FORGE_SECONDS = 2
# A client port no socket has: errors quoting it cost the kernel, not the tunnel.
UNUSED_PORT = 9
# A single forged error meets the client mid-batch now and then: the kernel
# hands it to a later message of a sendmmsg, which drops it. Another single
# one, a moment later, until the client took one.
SINGLE_TRIES = 3
# A row slower than half its reference is measured again, as a pair, this
# many times in all: a busy machine slows either run of a pair at random.
SPEED_TRIES = 3


def esp_story(log):
    """The client log's lines about the ESP socket's errors and the doubt, for a failure's message."""
    keys = ("ESP switched off", "ESP path", "peer error[", "Using Error", "rslt[", "Skipping-Error", "esp[")
    lines = [l for l in log.splitlines() if any(k in l for k in keys)]
    return "\n".join(lines[:20] + (["..."] if len(lines) > 40 else []) + lines[max(20, len(lines) - 20):])


def peer_ns():
    return ["nsenter", "-t", os.environ["QV_PEER_PID"], "-n"]


class PathCase(esp.EspCase):
    """The helpers of the path tests (no tests of its own)."""

    def use_ipv6_appliance(self):
        """The appliance's name resolves to its IPv6 address for this test."""
        with open("/etc/hosts") as f:
            hosts = f.read()

        def write_hosts(text):
            with open("/etc/hosts", "w") as f:
                f.write(text)
        self.addCleanup(write_hosts, hosts)
        write_hosts(hosts.replace("198.18.0.2 vpn.test", APPLIANCE6 + " vpn.test"))


class EspPaths(PathCase):

    def set_mtu(self, prefix, link, mtu):
        """The link's MTU in the namespace of prefix, back to 1500 at the test's end."""
        rc, out = wt.run(prefix + ["ip", "link", "set", link, "mtu", str(mtu)])
        self.assertEqual(rc, 0, out)
        self.addCleanup(wt.run, prefix + ["ip", "link", "set", link, "mtu", "1500"])

    def esp_port(self, t, local):
        """The service's ESP socket's local port."""
        rc, out = wt.run(["ss", "-Huanp"])
        ports = [m.group(1) for line in out.splitlines() if "pid=%d," % t.pid() in line
                 for m in [re.search(r"\s\[?%s\]?:(\d+)\s" % re.escape(local), line)] if m]
        self.assertEqual(len(ports), 1, out)
        return int(ports[0])

    def esp_receive_buffer(self, t):
        """The receive buffer of the service's one UDP socket (the ESP socket), in bytes."""
        rc, out = wt.run(["ss", "-Huamnp"])
        m = re.search(r"pid=%d,[^\n]*\n\s*skmem:\(r\d+,rb(\d+)," % t.pid(), out)
        self.assertIsNotNone(m, out)
        return int(m.group(1))

    def full_pings(self, count):
        """Pings of the tun device's full MTU, don't-fragment set: how many came back."""
        [dev] = wt.tun_links()
        with open("/sys/class/net/%s/mtu" % dev) as f:
            mtu = int(f.read())
        rc, out = wt.run(["ping", "-n", "-c", str(count), "-i", "0.3", "-W", "2", "-w", "15", "-M", "do",
                          "-s", str(mtu - 28), wt.RESOURCE4], timeout=25)
        m = re.search(r"(\d+) received", out)
        return (int(m.group(1)) if m else 0), out

    def test_narrow_lan_links_carry_a_transfer_over_esp(self):
        # The client's LAN at 1420 bytes (an uplink over another tunnel): the
        # ESP datagrams of a full-size packet no longer fit a segment, the
        # kernel refuses segmented sends and fragments plain ones.
        for link, prefix in (("lan0", []), ("lan1", []), ("lan0p", peer_ns()), ("lan1p", peer_ns())):
            self.set_mtu(prefix, link, 1420)
        sim, t = self.up(ALL_OVER_ESP)
        ok, bps, out = wt.tcp_transfer(wt.RESOURCE4, seconds=2)
        self.assertTrue(ok and bps > 0, out[-2000:] + t.log()[-3000:])
        self.assertTrue(wt.ping(wt.RESOURCE4)[0])
        self.assertNotIn("resume", "\n".join(sim.lines()))
        [c] = self.finish(sim, t)
        self.assertGreater(c["esp_in"], 1000, "the transfer did not go over ESP: %s" % c)
        self.assertLess(c["data"], c["esp_in"] // 50, "the bulk went over TLS: %s" % c)

    def test_ipv6_packet_too_big_leaves_esp_on(self):
        # An IPv6 appliance; once the tunnel is up the router's link towards
        # it narrows: its Packet Too Big must not end ESP, and full-size
        # packets keep going over ESP (fragmented by the client's kernel).
        self.use_ipv6_appliance()
        sim, t = self.up(ALL_OVER_ESP, extra=("--listen", APPLIANCE6))
        self.assertIn(APPLIANCE6, "\n".join(sim.lines()) + t.log())
        received, out = self.full_pings(3)
        self.assertEqual(received, 3, out)
        self.set_mtu(peer_ns(), "wan0p", 1400)
        self.set_mtu(wt.ns("appl"), "wan0", 1400)
        # The first may be lost with the Packet Too Big; the rest come back.
        received, out = self.full_pings(6)
        self.assertGreaterEqual(received, 4, out + t.log()[-3000:])
        log = t.log()
        self.assertNotIn("Esp Suspended", log)
        self.assertNotIn("Message too long", log)
        [c] = self.finish(sim, t)
        self.assertGreaterEqual(c["esp_in"], 9, c)
        self.assertLess(c["data"], 3, "the pings went over TLS: %s" % c)

    def forged_errors_during_transfers(self, family):
        # Anyone on the LAN can send the client's connected ESP socket ICMP
        # errors that quote its flow, one or thousands a second: ESP stays on
        # (each error only puts the path in doubt, proven by the answer to
        # the doubt's probe), the tunnel is never resumed, and a transfer
        # keeps more than half the speed of one without them (of one beside
        # the same flood quoting a flow of no socket, for a flood: the
        # forger and the kernel's share of it are not the client's cost).
        if family == 6:
            self.use_ipv6_appliance()
        # Level I: at level D every datagram's lines would rotate the log
        # within a transfer.
        # The simulator waits for the end of all the rows.
        sim, t = self.up(ALL_OVER_ESP, extra=("--listen", APPLIANCE6) if family == 6 else (), debug=False,
                         timeout=240)
        up = time.monotonic()
        client, appliance = ("192.0.2.2", wt.APPLIANCE) if family == 4 else ("2001:db8:1::2", APPLIANCE6)
        port = self.esp_port(t, client)
        # While running, the client sends echo requests only to prove a doubt.
        probes = lambda: sum(1 for l in sim.lines() if l.startswith("esp-echo "))

        def forge(kind, code, rate, seconds, quoted_port=port):
            forger = wt.Process(peer_ns() + [wt.PYTHON, "-c", FORGE, str(family), client, appliance,
                                             str(quoted_port), "4500", str(kind), str(code), str(rate),
                                             str(seconds), TOO_BIG_MTUS],
                                "forge")
            self.addCleanup(forger.close)
            return forger

        def transfer():
            ok, bps, out = wt.tcp_transfer(wt.RESOURCE4, seconds=FORGE_SECONDS)
            self.assertTrue(ok and bps > 0, out[-2000:] + "\n" + esp_story(t.log()))
            return bps
        def flood_baseline(kind, code):
            """A transfer beside a flood that quotes a flow no socket has."""
            forger = forge(kind, code, FLOOD_RATE, FORGE_SECONDS, quoted_port=UNUSED_PORT)
            bps = transfer()
            self.assertTrue(forger.wait_line(r"^sent \d+", 10), forger.text())
            print("IPv%d beside a flood of no socket's: %.0f Mbit/s" % (family, bps / 1e6), file=sys.stderr)
            return bps
        baseline = transfer()
        flooded = None  # the baseline of the flood rows, measured with the first
        for name, kind, code, reported in FORGED[family]:
            for rate in (1, FORGE_RATE) + ((FLOOD_RATE,) if name in FLOODED[family] else ()):
                with self.subTest(family=family, error=name, rate=rate):
                    before, probed = len(t.log()), probes()
                    # The tunnel's line of the ESP socket's errors: this one, as the peer's.
                    taken = lambda: reported is not None and re.search(
                        r"rslt\[0x[0-9a-f]+ - %#x\] peer" % reported, t.log()[before:])

                    def forged_transfer():
                        """A transfer under this row's errors: (bit/s, singles sent)."""
                        if rate != 1:
                            forger = forge(kind, code, rate, FORGE_SECONDS)
                            bps = transfer()
                            self.assertTrue(forger.wait_line(r"^sent \d+", 10), forger.text())
                            return bps, 0
                        result = []

                        def measure():
                            try:
                                result.append(transfer())
                            except AssertionError as failure:
                                result.append(failure)
                        run = threading.Thread(target=measure)
                        run.start()
                        try:
                            time.sleep(FORGE_SECONDS / 4)
                            for singles in range(1, SINGLE_TRIES + 1):
                                forger = forge(kind, code, 1, 0)
                                self.assertTrue(forger.wait_line(r"^sent 1$", 10), forger.text())
                                if wt.wait_until(taken, 0.3) or reported is None:
                                    break
                        finally:
                            run.join(FORGE_SECONDS + 30)
                        self.assertTrue(result, "the transfer did not end")
                        if isinstance(result[0], AssertionError):
                            raise result[0]
                        return result[0], singles

                    if rate == FLOOD_RATE and flooded is None:
                        flooded = flood_baseline(kind, code)
                    bps, singles = forged_transfer()
                    if reported is not None:
                        # It reached the tunnel, and the doubt it opened probed
                        # the path: the appliance saw and answered the probe.
                        self.assertTrue(wt.wait_until(taken, 2),
                                        "the forged error never reached the tunnel\n" + esp_story(t.log()[before:]))
                        self.assertTrue(wt.wait_until(lambda: probes() > probed, 3),
                                        "no probe of the doubt\n" + "\n".join(sim.lines()[-20:]))
                        self.assertNotIn("answered=0", "\n".join(l for l in sim.lines() if l.startswith("esp-echo ")))
                    against = flooded if rate == FLOOD_RATE else baseline
                    for attempt in range(SPEED_TRIES):
                        print("IPv%d %s x%d: %.0f of %.0f Mbit/s%s" % (family, name, rate, bps / 1e6,
                                                                       against / 1e6,
                                                                       " (%d sent)" % singles if singles > 1 else ""),
                              file=sys.stderr)
                        if bps > against / 2 or attempt == SPEED_TRIES - 1:
                            break
                        # The machine's other load may have changed meanwhile:
                        # the pair again, the run to compare with first.
                        if rate == FLOOD_RATE:
                            against = flooded = flood_baseline(kind, code)
                        else:
                            against = baseline = transfer()
                            print("IPv%d again without forged errors: %.0f Mbit/s" % (family, baseline / 1e6),
                                  file=sys.stderr)
                        bps, singles = forged_transfer()
                    log = t.log()[before:]
                    self.assertNotIn("ESP switched off", log)
                    self.assertNotIn("Esp Suspended", log)
                    self.assertNotIn("resume", "\n".join(sim.lines()), esp_story(log))
                    self.assertGreater(bps, against / 2, "%.0f against %.0f bit/s without errors of its flow"
                                       % (bps, against))
                    # The doubt is proven (its probe answered) before the next
                    # case opens its own: an open doubt probes every second.
                    self.assertTrue(self.quiet(probes, 2, 10), "\n".join(sim.lines()[-20:]) + esp_story(t.log()))
        self.assertTrue(wt.ping(wt.RESOURCE4)[0])
        log = t.log()
        self.assertIn("ESP path doubt over proven<1>", log)
        # A forger opens a doubt a second: one of them a minute is told.
        told = log.count("ESP path in doubt")
        self.assertGreaterEqual(told, 1)
        self.assertLessEqual(told, 1 + int((time.monotonic() - up) // 60), esp_story(log))
        [c] = self.finish(sim, t)
        self.assertLess(c["data"], c["esp_in"] // 50, "the traffic went over TLS: %s" % c)

    @staticmethod
    def quiet(count, seconds, timeout):
        """True once count() has not changed for `seconds` (waits at most timeout)."""
        deadline = time.monotonic() + timeout
        last, since = count(), time.monotonic()
        while time.monotonic() < deadline:
            time.sleep(0.1)
            now = count()
            if now != last:
                last, since = now, time.monotonic()
            elif time.monotonic() - since >= seconds:
                return True
        return False

    def test_forged_ipv4_errors_leave_esp_on_and_fast(self):
        self.forged_errors_during_transfers(4)

    def test_forged_ipv6_errors_leave_esp_on_and_fast(self):
        self.forged_errors_during_transfers(6)

    def test_inner_packets_arrive_whole_and_in_order(self):
        sim, t = self.up(ALL_OVER_ESP)
        # Room for a download burst between two reads (the default is 208 KiB).
        self.assertGreaterEqual(self.esp_receive_buffer(t), 4 << 20)
        [dev] = wt.tun_links()
        with open("/sys/class/net/%s/mtu" % dev) as f:
            mtu = int(f.read())
        # Pings of varied sizes, the largest fragmented before the tunnel:
        # ping checks every byte of each answer.
        for size in (0, 1, 56, 555, mtu - 29, mtu - 28, mtu - 27, 3000, 8000):
            rc, out = wt.run(["ping", "-n", "-c", "2", "-i", "0.2", "-W", "3", "-w", "10", "-M", "dont",
                              "-s", str(size), wt.RESOURCE4], timeout=20)
            self.assertEqual(rc, 0, "size %d: %s" % (size, out))
            self.assertNotIn("wrong data", out)
        # A TCP transfer checked end to end.
        data = random.Random(33).randbytes(8 << 20)
        sink = wt.Process(wt.ns("res") + [wt.PYTHON, DATA_SINK, "--sink", wt.RESOURCE4, str(SINK_PORT)], "sink")
        self.addCleanup(sink.close)
        self.assertTrue(sink.wait_line(r"^listening", 10), sink.text())
        back = []
        with socket.create_connection((wt.RESOURCE4, SINK_PORT), timeout=30) as s:
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
            while True:
                b = s.recv(1 << 16)
                if not b:
                    break
                back.append(b)
        m = sink.wait_line(r"^got (\d+) ([0-9a-f]{64})$", 10)
        self.assertIsNotNone(m, sink.text())
        want = hashlib.sha256(data).hexdigest()
        self.assertEqual((int(m.group(1)), m.group(2)), (len(data), want))
        self.assertEqual(hashlib.sha256(b"".join(back)).hexdigest(), want)
        # Datagrams of varied sizes: each intact, in the order sent.
        count = 4000
        usink = wt.Process(wt.ns("res") + [wt.PYTHON, os.path.abspath(__file__), "--udp-sink", wt.RESOURCE4,
                                           str(UDP_SINK_PORT), str(count)], "udp-sink")
        self.addCleanup(usink.close)
        self.assertTrue(usink.wait_line(r"^listening", 10), usink.text())
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.connect((wt.RESOURCE4, UDP_SINK_PORT))
            for seq in range(count):
                s.send(udp_datagram(seq))
                if seq % 50 == 49:
                    time.sleep(0.002)
        self.assertTrue(usink.wait_line(r"^done", 20), usink.text()[-2000:])
        got = [tuple(map(int, m)) for m in re.findall(r"^got (-?\d+) (\d)$", usink.text(), re.M)]
        self.assertEqual([g for g in got if g[1] != 1], [], "datagrams changed on the way")
        seqs = [g[0] for g in got]
        self.assertEqual(seqs, sorted(set(seqs)), "datagrams reordered or duplicated")
        self.assertGreater(len(seqs), count * 9 // 10, "most datagrams must arrive")
        [c] = self.finish(sim, t)
        self.assertGreater(c["esp_in"], count, c)
        self.assertLess(c["data"], c["esp_in"] // 50, "the bulk went over TLS: %s" % c)


class EspRefusals(PathCase):
    """A router that answers the client's ESP with ICMP errors: ctest runs
    these apart from EspPaths (each takes a doubt's whole window)."""

    def router_refuses_the_clients_esp(self, family, refused, answer="prohibit"):
        # The LAN router answers every ESP datagram of the client with an
        # ICMP error while the appliance's still arrive (the resource host
        # pings the client's virtual address): "prohibit" (administratively
        # prohibited), "net" (a rule's unreachable: net unreachable) or
        # "host" (an unreachable route of the rule's table: host
        # unreachable). Only a round trip proves the doubted path, so ESP
        # ends at the doubt's window, the tunnel is resumed over TLS and the
        # pings pass again.
        if family == 6:
            self.use_ipv6_appliance()
        sim, t = self.up(ALL_OVER_ESP, connections=3, end="serve 60000", debug=False,
                         extra=("--listen", APPLIANCE6) if family == 6 else ())
        self.assertTrue(wt.ping(wt.RESOURCE4)[0])
        inbound = wt.Process(wt.ns("res") + ["ping", "-n", "-q", "-i", "0.2", "-w", "60", "-I", wt.RESOURCE4,
                                             wt.VIP4], "inbound")
        self.addCleanup(inbound.close)
        ip = ["ip"] + (["-6"] if family == 6 else [])
        action = {"prohibit": ["prohibit"], "net": ["unreachable"], "host": ["lookup", "4500"]}[answer]
        if answer == "host":
            route = ip + ["route", "add", "unreachable", "default", "table", "4500"]
            rc, out = wt.run(peer_ns() + route)
            self.assertEqual(rc, 0, out)
            self.addCleanup(wt.run, peer_ns() + [a if a != "add" else "del" for a in route])
        rule = ip + ["rule", "add", "iif", "lan0p", "ipproto", "udp", "dport", "4500"] + action
        rc, out = wt.run(peer_ns() + rule)
        self.assertEqual(rc, 0, out)
        self.addCleanup(wt.run, peer_ns() + [a if a != "add" else "del" for a in rule])
        start = time.monotonic()
        # The client's own traffic meanwhile, each datagram of it refused.
        outbound = wt.Process(["ping", "-n", "-q", "-i", "0.5", "-w", "60", wt.RESOURCE4], "outbound")
        self.addCleanup(outbound.close)
        resumed = sim.wait(r"resume-ack", 20 + 15)
        if not resumed:
            outbound.proc.send_signal(signal.SIGINT)  # ping's summary
            try:
                outbound.proc.wait(5)
            except subprocess.TimeoutExpired:
                pass
        self.assertTrue(resumed, "no resumption in %d s; the client's pings: %s\n%s\n%s" % (
            20 + 15, outbound.text().strip().splitlines()[-2:], "\n".join(sim.lines()[-30:]), esp_story(t.log())))
        self.assertLess(time.monotonic() - start, 20 + 15)
        log = t.log()
        self.assertRegex(log, r"ESP switched off err\[%d - %s\] cause\[doubt not proven in 20 s\]"
                         % (refused, re.escape(os.strerror(refused))), esp_story(log))
        self.assertTrue(wt.wait_until(lambda: wt.ping(wt.RESOURCE4, count=1, timeout=3)[0], 20),
                        "\n".join(sim.lines()[-30:]) + esp_story(t.log()))
        self.assertTrue(wt.ping(wt.RESOURCE4)[0])
        inbound.stop()
        outbound.stop()
        c = self.finish(sim, t)
        self.assertGreater(c[-1]["data"], 3, "nothing went over TLS after the resumption: %s" % c)

    def test_ipv4_router_refusing_esp_ends_it_within_the_doubt(self):
        self.router_refuses_the_clients_esp(4, errno.EHOSTUNREACH)

    def test_ipv4_router_answering_host_unreachable_ends_esp_within_the_doubt(self):
        # Not fatal to the kernel: heard only through the socket's error queue.
        self.router_refuses_the_clients_esp(4, errno.EHOSTUNREACH, "host")

    def test_ipv4_router_answering_net_unreachable_ends_esp_within_the_doubt(self):
        self.router_refuses_the_clients_esp(4, errno.ENETUNREACH, "net")

    def test_ipv6_router_refusing_esp_ends_it_within_the_doubt(self):
        self.router_refuses_the_clients_esp(6, errno.EACCES)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--udp-sink"]:
        sys.exit(udp_sink(sys.argv[2], int(sys.argv[3]), int(sys.argv[4])))
    sys.exit(wt.test_main(tools=("ping", "iperf3", "nsenter", "ss")))
