#!/usr/bin/python3
"""The tunnel's data path end to end (tools/tunnel-sandbox.sh namespaces, the
real service against the appliance simulator and the resource host):

- a name the appliance lists as a resource gets a host route into the tunnel
  once its DNS answer (A and AAAA) has come back through it, and loses it
  with the tunnel;
- in split mode traffic for an address outside the resources goes out the
  LAN, never to the tun device, and a packet for an excluded address never
  reaches the appliance even when a socket forces it onto the tun device: the
  packet filter drops it (counted on the simulator's tun device);
- a known payload reaches the resource host, and comes back, byte for byte
  the same with LZ4 granted (both directions compressed) and without.

Must run inside tools/tunnel-sandbox.sh (as root); exits 77 (skipped) with
the reason without it, the built service or simulator, or the tools.
With "--sink ADDR PORT" it is instead the resource host's receiver: it takes
one connection, reads to EOF, prints "got BYTES SHA256" and sends the bytes back.
"""

import hashlib
import json
import os
import random
import socket
import sys

SOURCE = os.environ.get("QV_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tools"))

import whole_tunnel as wt  # noqa: E402

SINK_PORT = 5601
NON_RESOURCE6 = "2001:db8:18::1"  # the LAN router's side towards the appliance
EXCLUDED4 = "10.10.0.99"  # inside the resource networks, excluded by a rule
EXCLUDED6 = "fd00:10::99"

# Split mode whose only resources are the DNS servers and the resource name:
# the name's addresses are routed once they are learnt from an answer.
# A second DNS server on the resource host answers a name that is no resource
# with an address no rule covers.
OTHER_DNS4 = "10.10.0.54"
OTHER_NAME = "other.test"
OTHER4 = "10.10.0.11"
BY_NAME = ["version 1.2", "mode 1", "vip4 " + wt.VIP4, "vip6 " + wt.VIP6, "dns " + wt.DNS4,
           "suffix " + wt.SUFFIX, "rule HOSTNAME=" + wt.DNS4, "rule HOSTNAME=" + wt.DNS6,
           "rule HOSTNAME=" + OTHER_DNS4, "rule HOSTNAME=" + wt.RESOURCE_NAME]


def payload():
    """256 KiB that LZ4 shrinks (repeated text) with incompressible stretches."""
    rng = random.Random(17)
    parts = []
    for i in range(64):
        parts.append((b"resource line %05d of a compressible payload\n" % i) * 70)
        if i % 4 == 0:
            parts.append(bytes(rng.getrandbits(8) for _ in range(1024)))
    data = b"".join(parts)
    return data[:256 * 1024]


def sink(address, port):
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as srv:
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        srv.bind((address, port))
        srv.listen(1)
        srv.settimeout(30)
        print("listening", flush=True)
        conn, _ = srv.accept()
        with conn:
            conn.settimeout(30)
            chunks = []
            while True:
                b = conn.recv(65536)
                if not b:
                    break
                chunks.append(b)
            data = b"".join(chunks)
            print("got %d %s" % (len(data), hashlib.sha256(data).hexdigest()), flush=True)
            conn.sendall(data)
    return 0


def link_stats(name, prefix=()):
    """(rx_packets, tx_packets) of a link, in the namespace of prefix."""
    rc, out = wt.run(list(prefix) + ["ip", "-s", "-j", "link", "show", "dev", name])
    if rc != 0:
        raise RuntimeError(out)
    s = json.loads(out)[0]["stats64"]
    return s["rx"]["packets"], s["tx"]["packets"]


def appliance_received():
    """Packets the simulator has written to its tun device (what came from the client)."""
    return link_stats("qvsim0", wt.ns("appl"))[0]


def host_routes(tun, v6=False):
    return wt.run(["ip"] + (["-6"] if v6 else []) + ["route", "show", "dev", tun])[1]


def udp_on_device(device, address, count=3):
    """Datagrams to address (discard port) through device whatever the routes say."""
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    with socket.socket(family, socket.SOCK_DGRAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, device.encode())
        for _ in range(count):
            try:
                s.sendto(b"must not enter the tunnel", (address, 9))
            except OSError:
                pass


class WholeTunnelData(wt.TunnelTestCase):

    def setUp(self):
        self.before = wt.host_state()

    def up(self, steps, **kw):
        sim, t = super().up(steps, **kw)
        links = wt.tun_links()
        self.assertTrue(links, "no tun device after StartTunnel")
        return sim, t, links[0]

    def end(self, sim, t):
        t.peer.disconnect()
        self.assertEqual(t.peer.wait_exit(20), 0)
        wt.wait_until(lambda: not wt.state_diff(self.before, wt.host_state()), 10)
        self.assertEqual(wt.state_diff(self.before, wt.host_state()), "", "host not restored")
        sim.finish(30)
        self.assertEqual(sim.violations(), [], "\n".join(sim.lines()))

    # ------------------------------------------------ routes from answers

    def test_resource_name_gets_host_routes_from_its_answers(self):
        sim, t, tun = self.up(BY_NAME + ["expect-shutdown"])
        # Only the rule's name makes these addresses resources: nothing routes them yet.
        self.assertNotIn(wt.RESOURCE4, host_routes(tun))
        self.assertNotEqual(wt.route_dev(wt.RESOURCE4), tun)
        self.assertNotEqual(wt.route_dev(wt.RESOURCE6), tun)
        for rdtype, address, v6 in (("A", wt.RESOURCE4, False), ("AAAA", wt.RESOURCE6, True)):
            addrs, err = wt.dns_query(wt.RESOURCE_NAME, rdtype=rdtype)
            self.assertEqual(addrs, [address], err)
            routed = wt.wait_until(lambda: address in host_routes(tun, v6).split(), 5)
            self.assertTrue(routed, "no host route for %s after its %s answer:\n%s\n%s" % (
                address, rdtype, host_routes(tun, v6), t.log()[-3000:]))
            self.assertEqual(wt.route_dev(address), tun)
        # The learnt routes carry traffic to the resource.
        for address in (wt.RESOURCE4, wt.RESOURCE6):
            ok, out = wt.ping(address, 2)
            self.assertTrue(ok, "ping %s:\n%s" % (address, out))
        # A second answer for the same name adds no second route.
        self.assertEqual(wt.dns_query(wt.RESOURCE_NAME)[0], [wt.RESOURCE4])
        self.assertEqual(host_routes(tun).split().count(wt.RESOURCE4), 1, host_routes(tun))
        # An answer for a name that is no resource, through the same tunnel, routes nothing.
        self.other_dns()
        addrs, err = wt.dns_query(OTHER_NAME, server=OTHER_DNS4)
        self.assertEqual(addrs, [OTHER4], err)
        self.assertIn("other.test", t.log())
        self.assertNotIn(OTHER4, host_routes(tun).split())
        self.assertNotEqual(wt.route_dev(OTHER4), tun)
        self.end(sim, t)

    def other_dns(self):
        """The second DNS server, on an address of its own at the resource host."""
        res = wt.ns("res")
        wt.run(res + ["ip", "addr", "add", OTHER_DNS4 + "/32", "dev", "lo"], check=True)
        self.addCleanup(wt.run, res + ["ip", "addr", "del", OTHER_DNS4 + "/32", "dev", "lo"])
        server = wt.Process(res + [wt.PYTHON, os.path.join(SOURCE, "tools", "appliance", "resource_dns.py"),
                                   "--listen", OTHER_DNS4, "--lifetime", "60",
                                   "--record", "%s=%s" % (OTHER_NAME, OTHER4)], "dns2")
        self.addCleanup(server.close)
        self.assertTrue(server.wait_line(r"^listening", 10), server.text())

    # --------------------------------------------- the rest stays outside

    def test_split_mode_keeps_non_resources_out_of_the_tunnel(self):
        # The IPv6 table answers with its first covering entry in rule order,
        # so the exclusions come before the networks that hold them.
        rules = [l for l in wt.SPLIT if l.startswith("rule ")]
        steps = [l for l in wt.SPLIT if not l.startswith("rule ")]
        steps += ["rule EXCLUDE_HOSTNAME=" + EXCLUDED4, "rule EXCLUDE_HOSTNAME=" + EXCLUDED6]
        sim, t, tun = self.up(steps + rules + ["expect-shutdown"])
        for address in (wt.INTERNET4, NON_RESOURCE6):
            self.assertEqual(wt.route_dev(address), "lan0", address)
        # Settle: what the tunnel's own set-up sent has arrived.
        self.assertTrue(wt.ping(wt.RESOURCE4, 1)[0])
        start_appl = appliance_received()
        start_tun = link_stats(tun)[1]
        start_lan = link_stats("lan0")[1]
        for address in (wt.INTERNET4, NON_RESOURCE6):
            ok, out = wt.ping(address, 3)
            self.assertTrue(ok, out)
            udp_on_device("lan0", address)
        self.assertGreaterEqual(link_stats("lan0")[1] - start_lan, 12, "the traffic did not go out the LAN")
        self.assertEqual(link_stats(tun)[1] - start_tun, 0, "non-resource traffic went to %s" % tun)
        # Excluded addresses inside the resource networks, even when a socket
        # puts them on the tun device: the filter drops them, no answer comes.
        for address in (EXCLUDED4, EXCLUDED6):
            rc, out = wt.run(["ping", "-n", "-c", "2", "-i", "0.2", "-W", "1", "-w", "2", "-I", tun, address],
                             timeout=10)
            self.assertNotEqual(rc, 0, "%s answered through %s:\n%s" % (address, tun, out))
            udp_on_device(tun, address)
        self.assertGreaterEqual(link_stats(tun)[1] - start_tun, 10, "the probes never reached %s" % tun)
        leaked = appliance_received() - start_appl
        self.assertEqual(leaked, 0, "%d packets for non-resources reached the appliance\n%s" % (
            leaked, t.log()[-3000:]))
        # The same count does see traffic for a resource.
        self.assertTrue(wt.ping(wt.RESOURCE4, 3)[0])
        self.assertGreaterEqual(appliance_received() - start_appl, 3)
        self.end(sim, t)

    # ------------------------------------------------------- compression

    def transfer(self, address):
        """The payload to the resource host's sink and back: (sink line, bytes back)."""
        data = payload()
        recv = wt.Process(wt.ns("res") + [wt.PYTHON, os.path.abspath(__file__), "--sink", address,
                                          str(SINK_PORT)], "sink")
        self.addCleanup(recv.close)
        self.assertTrue(recv.wait_line(r"^listening", 10), recv.text())
        family = socket.AF_INET6 if ":" in address else socket.AF_INET
        back = []
        with socket.socket(family, socket.SOCK_STREAM) as s:
            s.settimeout(20)
            s.connect((address, SINK_PORT))
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
            while True:
                b = s.recv(65536)
                if not b:
                    break
                back.append(b)
        m = recv.wait_line(r"^got (\d+) ([0-9a-f]{64})$", 10)
        self.assertIsNotNone(m, recv.text())
        return (int(m.group(1)), m.group(2)), b"".join(back)

    def test_compression_on_and_off_give_the_same_bytes(self):
        data = payload()
        want = (len(data), hashlib.sha256(data).hexdigest())
        for lz4 in (True, False):
            with self.subTest(lz4=lz4):
                extra = ["grant lz4=64", "compress-out 64"] if lz4 else []
                sim, t, tun = self.up(wt.SPLIT + extra + ["expect-shutdown"])
                for address in (wt.RESOURCE4, wt.RESOURCE6):
                    got, back = self.transfer(address)
                    self.assertEqual(got, want, "bytes at the resource host (%s)" % address)
                    self.assertEqual(hashlib.sha256(back).hexdigest(), want[1], "bytes back (%s)" % address)
                self.end(sim, t)
                counts = dict(kv.split("=", 1) for kv in (sim.event("forwarded ") or "").split()[1:])
                self.assertIn("lz4-in", counts, "\n".join(sim.lines()))
                if lz4:
                    self.assertGreater(int(counts["lz4-in"]), 0, "the client compressed nothing")
                    self.assertGreater(int(counts["lz4-out"]), 0, "the simulator compressed nothing")
                else:
                    self.assertEqual((counts["lz4-in"], counts["lz4-out"]), ("0", "0"))


def main():
    if sys.argv[1:2] == ["--sink"]:
        return sink(sys.argv[2], int(sys.argv[3]))
    return wt.test_main(tools=("ping", "iperf3", "nsenter"), modules=("dns.resolver",))


if __name__ == "__main__":
    sys.exit(main())
