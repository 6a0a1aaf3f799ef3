#!/usr/bin/python3
"""An appliance that stops reading, end to end (tools/tunnel-sandbox.sh
namespaces, the real service against the appliance simulator): right after
the tunnel is up the simulator neither reads nor answers, while the host
keeps sending packets into the tunnel; for a few seconds of that it also
sends echo requests as fast as the service takes them, each asking for an
answer that cannot leave.

Checked: the service's memory stays within a few MiB of where it started
over 20 s of that load (packets past the bound of the TLS send queue are
dropped, not queued; past the bound of the whole queue the appliance is no
longer read, so its requests stop too), and the tunnel is declared lost by
the 60 s stale rule within 90 s (packets only queued behind the stalled peer
are not traffic, and neither are the requests read from it meanwhile).

Must run inside tools/tunnel-sandbox.sh (as root); exits 77 (skipped) with
the reason without it, the built service or simulator, or the tools.
"""

import os
import socket
import sys
import time

SOURCE = os.environ.get("QV_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tools"))

import whole_tunnel as wt  # noqa: E402

LOAD_SECONDS = 20
RATE_PPS = 2000  # 1200-byte datagrams: about 2.4 MB/s, 48 MB over the load
MAX_GROWTH_KB = 6 * 1024
STALE_WITHIN = 90
# The echo flood: after the tunnel is up and measured, for a part of the load.
FLOOD_AFTER_MS = 1500
FLOOD_MS = 6000


def load(address, seconds, sample):
    """UDP datagrams to address (discard port) at RATE_PPS for `seconds`,
    calling sample() every tenth of a second."""
    payload = bytes(1200)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.setblocking(False)
        start = time.monotonic()
        sent = 0
        while time.monotonic() - start < seconds:
            due = int((time.monotonic() - start) * RATE_PPS)
            while sent < due:
                try:
                    s.sendto(payload, (address, 9))
                except OSError:  # a full device queue is the kernel's to drop
                    pass
                sent += 1
            sample()
            time.sleep(0.1)
    return sent


class StalledAppliance(wt.TunnelTestCase):

    def test_memory_stays_bounded_and_the_stale_rule_ends_the_tunnel(self):
        stall_ms = (STALE_WITHIN + 20) * 1000
        steps = ["stall %d" % FLOOD_AFTER_MS, "flood-echo %d" % FLOOD_MS,
                 "stall %d" % (stall_ms - FLOOD_AFTER_MS - FLOOD_MS)]
        sim, t = self.up(wt.SPLIT + steps, sim_kw={"timeout": STALE_WITHIN + 30})
        start = time.monotonic()
        pid = t.pid()
        base = wt.process_counts(pid)[2]
        peak = [base]
        sent = load(wt.RESOURCE4, LOAD_SECONDS, lambda: peak.append(wt.process_counts(pid)[2]))
        growth = max(peak) - base
        self.assertLess(growth, MAX_GROWTH_KB, "VmRSS grew by %d kB (from %d kB) while %d packets went "
                        "to a stalled appliance" % (growth, base, sent))
        log = t.log()
        self.assertIn("DATA dropped", log, "no packet was dropped at the bound")
        self.assertIn("appliance reads held", log, "the appliance was read on past the bound")
        flood = sim.event("echo-flood")
        self.assertIsNotNone(flood, "the simulator did not flood:\n" + "\n".join(sim.lines()))
        self.assertIn("blocked=1", flood, "the service took every echo request")
        lost = wt.wait_until(lambda: "Tunnel Connection Stale" in t.log(),
                             max(0.0, STALE_WITHIN - (time.monotonic() - start)), step=0.5)
        self.assertTrue(lost, "not declared lost within %d s:\n%s" % (STALE_WITHIN, t.log()[-3000:]))
        t.end()


if __name__ == "__main__":
    sys.exit(wt.test_main())
