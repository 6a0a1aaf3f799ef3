"""The ESP data channel end to end: the real service against the appliance
simulator's own ESP peer in the namespaces of tools/tunnel-sandbox.sh.
Skipped (77) outside that layout."""

import os
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
import whole_tunnel as wt  # noqa: E402


class EspTunnel(wt.TunnelTestCase):

    def up(self, esp_lines):
        sim = wt.Simulator(self.service.certs, wt.SPLIT + ["grant esp", "grant gcm"] + esp_lines + ["expect-shutdown"])
        self.addCleanup(sim.close)
        t = wt.Tunnel(self.service, timeout=40)
        self.addCleanup(t.close)
        try:
            t.start()
        except Exception as exc:
            self.fail("tunnel did not come up: %s\n%s\n%s" % (exc, "\n".join(sim.lines()), t.log()[-3000:]))
        return sim, t

    def finish(self, sim, t):
        t.peer.disconnect()
        self.assertEqual(t.peer.wait_exit(20), 0)
        sim.finish(30)
        self.assertEqual(sim.violations(), [], "\n".join(sim.lines()))
        return sim.event("esp-stats ") or ""

    def test_all_traffic_over_esp(self):
        sim, t = self.up(["esp-config mode=2 cipher=3", "esp-peer on"])
        # The simulator may print its line a moment after the client is up.
        self.assertTrue(sim.wait(r"^established .*esp=1", 10), "\n".join(sim.lines()))
        ok, out = wt.ping(wt.RESOURCE4)
        self.assertTrue(ok, out)
        ok, bps, out = wt.tcp_transfer(wt.RESOURCE4, seconds=1)
        self.assertTrue(ok and bps > 0, out[-2000:])
        stats = self.finish(sim, t)
        m = re.search(r"in=(\d+) out=(\d+)", stats)
        self.assertTrue(m and int(m.group(1)) > 0 and int(m.group(2)) > 0, stats + "\n" + "\n".join(sim.lines()))

    def test_mtu_probe_falls_back_to_1452(self):
        # A path that carries 1400 bytes of probe but not the full ESP MTU.
        sim, t = self.up(["esp-config mode=1 cipher=1 hmac=2", "esp-peer echo-max 1400"])
        # The simulator may print its line a moment after the client is up.
        self.assertTrue(sim.wait(r"^established .*esp=1", 10), "\n".join(sim.lines()))
        self.assertIn("MtuProbe-L state[EspRun]", t.log())
        ok, out = wt.ping(wt.RESOURCE4)
        self.assertTrue(ok, out)
        self.finish(sim, t)


if __name__ == "__main__":
    if not wt.in_layout():
        print("SKIP: needs tools/tunnel-sandbox.sh", file=sys.stderr)
        sys.exit(77)
    unittest.main()
