#!/usr/bin/python3
"""An appliance that stops reading, end to end (tools/tunnel-sandbox.sh
namespaces, the real service against the appliance simulator): right after
the tunnel is up the simulator neither reads nor answers, while the host
keeps sending packets into the tunnel; for most of that it also sends echo
requests as fast as the service takes them, each asking for an answer that
cannot leave.

Checked: the service's memory stays within a few MiB of where it started
over 20 s of that load, its peak within what the bounds allow (packets past
the bound of the TLS send queue are dropped, not queued; past the bound of
the whole queue the appliance is no longer read, so its requests stop too);
its log at level D stays small (dropped packets and requests are told with
counts, not a line each); and the tunnel is declared lost by the 60 s stale
rule within 90 s (packets only queued behind the stalled peer are not
traffic, and neither are the requests read from it meanwhile).

Must run inside tools/tunnel-sandbox.sh (as root); exits 77 (skipped) with
the reason without it, the built service or simulator, or the tools.
"""

import os
import re
import socket
import sys
import time

SOURCE = os.environ.get("QV_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tools"))

import whole_tunnel as wt  # noqa: E402

LOAD_SECONDS = 20
RATE_PPS = 2000  # 1200-byte datagrams: about 2.4 MB/s, 48 MB over the load
MAX_GROWTH_KB = 6 * 1024
# The queue's buffer doubles as it passes its 4 MiB bound, and the bytes are
# copied while the old block is still held: for a moment it may hold twice
# the bound. Measured from the kernel's high-water mark, not from samples,
# which catch that moment only now and then.
MAX_PEAK_GROWTH_KB = 10 * 1024
STALE_WITHIN = 90
# Tens of thousands of packets dropped and hundreds of thousands of requests
# read: a line each would be tens of MB.
MAX_LOG_BYTES = 2 * 1024 * 1024
# The echo flood: after the tunnel is up and measured, for most of the load.
# It lasts that long whatever it meets (a loaded machine's service may take
# seconds to reach its bound), and ends before the load does.
FLOOD_AFTER_MS = 1500
FLOOD_MS = 15000


def busiest_lines(log, count=5):
    """The log's most frequent sources ("file:function"), with their counts."""
    sources = {}
    for m in re.finditer(r" [A-Z] - ([\w.]+:\w+) - ", log):
        sources[m.group(1)] = sources.get(m.group(1), 0) + 1
    return ", ".join("%s %d" % kv for kv in sorted(sources.items(), key=lambda kv: -kv[1])[:count])


def load(address, seconds):
    """UDP datagrams to address (discard port) at RATE_PPS for `seconds`."""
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
        peak_from = base if wt.reset_peak_rss(pid) else wt.peak_rss(pid)
        sent = load(wt.RESOURCE4, LOAD_SECONDS)
        growth = wt.process_counts(pid)[2] - base
        peak = wt.peak_rss(pid) - peak_from
        self.assertLess(growth, MAX_GROWTH_KB, "VmRSS grew by %d kB (from %d kB) while %d packets went "
                        "to a stalled appliance" % (growth, base, sent))
        self.assertLess(peak, MAX_PEAK_GROWTH_KB, "VmHWM grew by %d kB (from %d kB) while %d packets went "
                        "to a stalled appliance" % (peak, peak_from, sent))
        flood = sim.wait(r"^echo-flood .*", max(1.0, (FLOOD_AFTER_MS + FLOOD_MS) / 1000 + 5 -
                                                 (time.monotonic() - start)))
        self.assertIsNotNone(flood, "the simulator did not flood:\n" + "\n".join(sim.lines()))
        log = t.log()
        for text, why in (("DATA dropped", "no packet was dropped at the bound"),
                          ("appliance reads held", "the appliance was read on past the bound")):
            if text not in log:
                self.fail("%s (%s); the log's end:\n%s" % (why, flood.group(0), log[-3000:]))
        self.assertIn("blocked=1", flood.group(0), "the service took every echo request")
        self.assertLess(len(log), MAX_LOG_BYTES, "the log grew to %d bytes; busiest: %s" %
                        (len(log), busiest_lines(log)))
        lost = wt.wait_until(lambda: "Tunnel Connection Stale" in t.log(),
                             max(0.0, STALE_WITHIN - (time.monotonic() - start)), step=0.5)
        self.assertTrue(lost, "not declared lost within %d s:\n%s" % (STALE_WITHIN, t.log()[-3000:]))
        t.end()


if __name__ == "__main__":
    sys.exit(wt.test_main())
