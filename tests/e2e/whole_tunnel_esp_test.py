"""The ESP data channel end to end: the real service against the appliance
simulator's own ESP peer in the namespaces of tools/tunnel-sandbox.sh.
Skipped (77) outside that layout."""

import os
import re
import shutil
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
import whole_tunnel as wt  # noqa: E402

GCM = ["grant esp", "grant gcm"]


def counters(sim):
    """What each of the simulator's connections carried: a list of
    {"data": DATA messages from the client over TLS, "esp_in": ESP data
    datagrams from the client, "esp_out": datagrams sent to it}."""
    found = []
    for line in sim.lines():
        m = re.match(r"^connection-end .*data=(\d+)", line)
        if m:
            found.append({"data": int(m.group(1)), "esp_in": 0, "esp_out": 0})
        m = re.match(r"^esp-stats in=(\d+) out=(\d+)", line)
        if m and found:
            found[-1].update(esp_in=int(m.group(1)), esp_out=int(m.group(2)))
    return found


class EspCase(wt.TunnelTestCase):
    """The helpers of the ESP tests (no tests of its own: other scripts
    build on it)."""

    def up(self, lines, steps=None, connections=1, esp=1, end="expect-shutdown", extra=(), debug=True,
           timeout=60):
        """A tunnel whose ESP channel came up (esp=1) or was given up (esp=0);
        extra: more arguments of the simulator; debug: the service logs at
        level D (else I); timeout: the simulator's bound on each wait (its
        end step's too), in seconds."""
        sim, t = super().up((steps or wt.SPLIT) + GCM + lines + [end],
                            {"connections": connections, "extra": extra, "timeout": timeout}, debug=debug)
        # The simulator may print its line a moment after the client is up.
        self.assertTrue(sim.wait(r"^established .*esp=%d" % esp, 10), "\n".join(sim.lines()))
        return sim, t

    def finish(self, sim, t, record=None):
        """Disconnects; what each connection carried. record: what the
        notice's nested Error must hold."""
        notice = t.peer.disconnect()
        if record is not None:
            self.assertEqual(wt.ui_peer.error_record(notice), record)
        self.assertEqual(t.peer.wait_exit(20), 0)
        sim.finish(30)
        self.assertEqual(sim.violations(), [], "\n".join(sim.lines()))
        return counters(sim)

    def transfers(self, tcp=True, udp=True):
        if tcp:
            ok, bps, out = wt.tcp_transfer(wt.RESOURCE4, seconds=1)
            self.assertTrue(ok and bps > 0, out[-3000:])
        if udp:
            ok, arrived, sent, out = wt.udp_transfer(wt.RESOURCE4, seconds=1)
            # A loaded machine may lose some; most must arrive.
            self.assertTrue(ok and sent > 0 and arrived * 2 > sent, out[-3000:])
            return arrived
        return 0


class EspTunnel(EspCase):

    def test_all_traffic_over_esp(self):
        sim, t = self.up(["esp-config mode=2 cipher=3", "esp-peer on"])
        self.assertIsNotNone(sim.event("esp-nat-probe type=5"), "\n".join(sim.lines()))
        ok, out = wt.ping(wt.RESOURCE4)
        self.assertTrue(ok, out)
        arrived = self.transfers()
        # The user's stop ends the tunnel's record, with no error.
        [c] = self.finish(sim, t, {"type": 4, "eCode": 0, "exCode": 0, "sCode": 0, "message": ""})
        self.assertGreaterEqual(c["esp_in"], arrived, c)
        self.assertGreater(c["esp_out"], 0, c)
        self.assertLess(c["data"], c["esp_in"] // 50, "the bulk went over TLS: %s" % c)

    def test_udp_only_mode_sends_tcp_over_tls(self):
        sim, t = self.up(["esp-config mode=1 cipher=3", "esp-peer on"])
        arrived = self.transfers()
        # The user's stop ends the tunnel's record, with no error.
        [c] = self.finish(sim, t, {"type": 4, "eCode": 0, "exCode": 0, "sCode": 0, "message": ""})
        self.assertGreaterEqual(c["esp_in"], arrived, c)
        self.assertGreater(c["data"], 100, "the TCP transfer did not go over TLS: %s" % c)

    def test_nat_probe_of_each_protocol_version(self):
        # Protocol 1.1 probes with the short form (type 0), 1.2 with the long one (type 5).
        for version, probe in (("1.1", 0), ("1.2", 5)):
            with self.subTest(version=version):
                steps = ["version " + version] + wt.SPLIT[1:]
                sim, t = self.up(["esp-config mode=2 cipher=3", "esp-peer on"], steps=steps)
                self.assertIsNotNone(sim.event("esp-nat-probe type=%d" % probe), "\n".join(sim.lines()))
                self.assertTrue(wt.ping(wt.RESOURCE4)[0])
                [c] = self.finish(sim, t)
                self.assertGreater(c["esp_in"], 0, c)

    def test_unanswered_nat_probe_leaves_the_tunnel_on_tls(self):
        sim, t = self.up(["esp-config mode=2 cipher=3", "esp-peer no-nat"], esp=0)
        ok, out = wt.ping(wt.RESOURCE4)
        self.assertTrue(ok, out)
        [c] = self.finish(sim, t)
        self.assertEqual(c["esp_in"], 0, c)
        self.assertGreater(c["data"], 0, c)

    def test_mtu_probe_falls_back_to_1452(self):
        # A path that carries 1400 bytes of probe but not the full ESP MTU.
        sim, t = self.up(["esp-config mode=1 cipher=1 hmac=2", "esp-peer echo-max 1400"])
        self.assertIn("MtuProbe-L state[EspRun]", t.log())
        ok, out = wt.ping(wt.RESOURCE4)
        self.assertTrue(ok, out)
        self.finish(sim, t)

    def test_tunnel_mtu_follows_the_esp_mode(self):
        # The appliance's TLS MTU is below the ESP channel's: with all traffic
        # over ESP the tun device takes the ESP MTU, in the UDP-only mode the
        # smaller of the two.
        for mode in (2, 1):
            with self.subTest(mode=mode):
                sim, t = self.up(["esp-config mode=%d cipher=3" % mode, "esp-peer on"],
                                 steps=wt.SPLIT + ["ssl-mtu 1300"])
                m = re.search(r"Using EspMtu\[(\d+) - (\d+) - 1300\]", t.log())
                self.assertIsNotNone(m, t.log()[-3000:])
                esp_mtu = int(m.group(2))
                self.assertGreater(esp_mtu, 1300)
                [dev] = wt.tun_links()
                with open("/sys/class/net/%s/mtu" % dev) as f:
                    self.assertEqual(int(f.read()), esp_mtu if mode == 2 else 1300)
                self.assertTrue(wt.ping(wt.RESOURCE4)[0])
                self.finish(sim, t)

    def test_suspended_esp_carries_packets_over_tls_until_resumed(self):
        # The appliance suspends ESP, waits for three DATA messages over TLS,
        # then resumes it.
        sim, t = self.up(["esp-config mode=2 cipher=3", "esp-peer on", "esp suspend", "wait-data 3",
                          "esp resume"])
        self.assertTrue(sim.wait(r"^esp-suspend-sent", 10), "\n".join(sim.lines()))
        ok, out = wt.ping(wt.RESOURCE4, count=4)
        self.assertTrue(ok, out)
        self.assertTrue(sim.wait(r"^esp-resume-sent", 10), "\n".join(sim.lines()) + t.log()[-3000:])
        self.transfers(udp=False)
        [c] = self.finish(sim, t)
        self.assertGreater(c["esp_in"], 100, "the transfer after ESP_RESUME did not take ESP: %s" % c)
        self.assertLess(c["data"], c["esp_in"] // 10, c)

    def test_esp_lost_mid_transfer_falls_back_to_tls(self):
        # In the middle of a transfer the host stops routing the ESP port
        # (a policy rule: every datagram's send fails). The tunnel gives ESP
        # up, is resumed over TLS alone (after the reachability probe's own
        # connection) and the transfer finishes.
        sim, t = self.up(["esp-config mode=2 cipher=3", "esp-peer on"], connections=3, end="serve 60000")
        rule = ["ipproto", "udp", "dport", "4500", "prohibit"]
        result = []
        transfer = threading.Thread(target=lambda: result.append(wt.tcp_transfer(wt.RESOURCE4, seconds=4)))
        transfer.start()
        try:
            time.sleep(1)
            wt.run(["ip", "rule", "add"] + rule, check=True)
            self.addCleanup(wt.run, ["ip", "rule", "del"] + rule)
        finally:
            transfer.join(60)
        self.assertTrue(result, "iperf3 did not end")
        ok, bps, out = result[0]
        self.assertTrue(ok and bps > 0, out[-2000:] + "\n".join(sim.lines()) + t.log()[-3000:])
        self.assertIn("resume-ack", "\n".join(sim.lines()))
        # Its own send refused: ESP ended at once, and the log says why.
        self.assertRegex(t.log(), r"ESP switched off err\[13 - Permission denied\] cause\[a send refused on this host\]")
        ok, out = wt.ping(wt.RESOURCE4)
        self.assertTrue(ok, out)
        c = self.finish(sim, t)
        self.assertGreater(c[0]["esp_in"], 100, c)
        self.assertGreater(c[-1]["data"], 10, "nothing went over TLS after the resumption: %s" % c)

    def test_one_refused_send_only_puts_the_path_in_doubt(self):
        # The sends of one batch refused and the next one not (strace makes
        # three calls in a row fail with EACCES, as a forged refusal that the
        # socket cannot tell from a local rule's leaves them): a local rule
        # refuses every send (the test above), so this one only puts the
        # path in doubt, and ESP carries on.
        if shutil.which("strace") is None:
            self.skipTest("needs strace")
        sim, t = self.up(["esp-config mode=2 cipher=3", "esp-peer on"])
        self.assertTrue(wt.ping(wt.RESOURCE4)[0])
        tracer = wt.Process(["strace", "-qq", "-f", "-o", "/dev/null", "-p", str(t.pid()), "-e", "trace=sendmmsg",
                             "-e", "inject=sendmmsg:error=EACCES:when=2..4"], "strace")
        self.addCleanup(tracer.stop)

        def traced():
            with open("/proc/%d/status" % t.pid()) as f:
                return re.search(r"^TracerPid:\s+[1-9]", f.read(), re.M) is not None
        self.assertTrue(wt.wait_until(traced, 10), tracer.text())
        time.sleep(0.5)  # strace attaches the threads one by one
        doubted = lambda: "ESP path in doubt err[Permission denied]" in t.log()
        for _ in range(20):
            if doubted() or "ESP switched off" in t.log():
                break
            wt.ping(wt.RESOURCE4, count=1, timeout=2)
        tracer.stop()
        ended = [l for l in t.log().splitlines() if "ESP switched off" in l]
        self.assertEqual(ended, [])
        self.assertTrue(doubted(), t.log()[-3000:])
        ok, out = wt.ping(wt.RESOURCE4)
        self.assertTrue(ok, out)
        self.assertNotIn("resume", "\n".join(sim.lines()))
        [c] = self.finish(sim, t)
        self.assertGreater(c["esp_in"], 2, c)
        self.assertLess(c["data"], 3, "the pings went over TLS: %s" % c)

    def test_empty_datagrams_leave_the_tunnel_and_esp_as_they_were(self):
        # An empty UDP datagram to the client's ESP port, once from another
        # port of the appliance's host and once from the appliance's own ESP
        # address: neither is the end of anything.
        sim, t = self.up(["esp-config mode=2 cipher=3", "esp-peer on"])
        self.assertTrue(wt.ping(wt.RESOURCE4)[0])
        # The service's one UDP socket on the client's address is its ESP socket.
        rc, out = wt.run(["ss", "-Huanp"])
        ports = [m.group(1) for line in out.splitlines() if "pid=%d," % t.pid() in line
                 for m in [re.search(r"\s192\.0\.2\.2:(\d+)\s", line)] if m]
        self.assertEqual(rc, 0, out)
        self.assertEqual(len(ports), 1, out)
        send = ("import socket, sys; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
                "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); "
                "s.bind((sys.argv[1], int(sys.argv[2]))); s.sendto(b'', (sys.argv[3], int(sys.argv[4])))")
        for source_port in ("0", "4500"):
            rc, out = wt.run(wt.ns("appl") + [wt.PYTHON, "-c", send, wt.APPLIANCE, source_port,
                                               "192.0.2.2", ports[0]])
            self.assertEqual(rc, 0, out)
        ok, out = wt.ping(wt.RESOURCE4)
        self.assertTrue(ok, out + t.log()[-3000:])
        arrived = self.transfers(tcp=False)
        self.assertNotIn("Zero return", t.log())
        [c] = self.finish(sim, t)
        self.assertGreaterEqual(c["esp_in"], arrived, c)

    def test_closed_esp_port_resumes_over_tls_without_esp(self):
        # The appliance's ESP port goes away during pings: the host's port
        # unreachables put the path in doubt, no probe is answered within the
        # doubt's 20 s, ESP ends, the tunnel is resumed over TLS
        # alone and the pings are answered again.
        sim, t = self.up(["esp-config mode=2 cipher=3", "esp-peer close-after 3"], connections=3,
                         end="serve 60000")
        wt.ping(wt.RESOURCE4, count=6)
        self.assertTrue(sim.wait(r"^esp-closed", 10), "\n".join(sim.lines()))
        closed = time.monotonic()
        self.assertTrue(sim.wait(r"resume-ack", 60), "\n".join(sim.lines()) + t.log()[-3000:])
        # Within the window (20 s, and the resumption's own seconds), and for
        # that reason.
        self.assertLess(time.monotonic() - closed, 20 + 15)
        self.assertRegex(t.log(), r"ESP switched off err\[111 - Connection refused\] cause\[doubt not proven in 20 s\]")
        self.assertTrue(wt.wait_until(lambda: wt.ping(wt.RESOURCE4, count=1, timeout=3)[0], 30),
                        "\n".join(sim.lines()) + t.log()[-3000:])
        c = self.finish(sim, t)
        self.assertGreater(c[0]["esp_in"], 0, c)
        # The peer counts over the whole run: nothing came over ESP after the port closed.
        self.assertEqual(c[-1]["esp_in"], c[0]["esp_in"], "ESP came back after the resumption: %s" % c)
        self.assertGreater(c[-1]["data"], 0, "nothing went over TLS after the resumption: %s" % c)


if __name__ == "__main__":
    sys.exit(wt.test_main(tools=("ping", "iperf3")))
