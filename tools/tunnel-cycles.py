#!/usr/bin/python3
"""Connect/disconnect cycles of the real service against the appliance simulator.

    tools/tunnel-sandbox.sh -- /usr/bin/python3 tools/tunnel-cycles.py [--cycles 100]

One service process runs every cycle: StartTunnel, one ping through the
tunnel, TunnelOff. After each cycle the host state of the client namespace
(routes, links, resolv.conf, the drop-in directory) must equal the state
before the first one, and the service must hold as many descriptors and
threads as after the first cycle; its resident memory may not grow by more
than --rss-slack kB between the first tenth of the run and its end. Prints one
line per cycle and a summary; exits 0 when all held, 1 otherwise, 77 (skipped,
with the reason) outside the sandbox or without the built programs. The
--binary-dir option (or $QV_BINARY_DIR) names the build directory.
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import whole_tunnel as wt  # noqa: E402
from ipcwire import IpcType  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[1])
    ap.add_argument("--cycles", type=int, default=100)
    ap.add_argument("--rss-slack", type=int, default=1536, help="allowed VmRSS growth in kB")
    ap.add_argument("--binary-dir")
    args = ap.parse_args()
    if args.binary_dir:
        os.environ["QV_BINARY_DIR"] = os.path.abspath(args.binary_dir)
    if not wt.in_layout():
        print("SKIP: run inside tools/tunnel-sandbox.sh (root, namespaces, /dev/net/tun)", file=sys.stderr)
        return 77
    for path in (os.path.join(wt.binary_dir(), "QuorvaneConnect"),
                 os.path.join(wt.binary_dir(), "tools", "appliance", "qv_appliance")):
        if not os.access(path, os.X_OK):
            print("SKIP: needs %s" % path, file=sys.stderr)
            return 77

    service = wt.ServiceCopy()
    resources = sim = tunnel = None
    failures = []
    try:
        resources = wt.Resources()
        before = wt.host_state()
        sim = wt.Simulator(service.certs, wt.SPLIT, connections=args.cycles, timeout=120)
        tunnel = wt.Tunnel(service, timeout=40)
        tunnel.connect()
        pid = tunnel.pid()
        first = wt.process_counts(pid)
        print("service pid %d before the first tunnel: fds=%d threads=%d rss=%d kB" % ((pid,) + first), flush=True)
        baseline = None
        rss_mark = None
        mark_at = max(1, args.cycles // 10)
        started = time.monotonic()
        for n in range(1, args.cycles + 1):
            t0 = time.monotonic()
            tunnel.start(connect=False)
            ok, out = wt.ping(wt.RESOURCE4, 1, timeout=5)
            if not ok:
                failures.append("cycle %d: ping failed: %s" % (n, out.strip().splitlines()[-1:]))
            if tunnel.peer.tunnel_off(timeout=30).type != IpcType.TunnelOff:
                failures.append("cycle %d: no TunnelOff answer" % n)
            # The tunnel thread's last undo may land just after the answer.
            wt.wait_until(lambda: not wt.state_diff(before, wt.host_state()), 10)
            diff = wt.state_diff(before, wt.host_state())
            if diff:
                failures.append("cycle %d: host not restored:\n%s" % (n, diff))
            counts = wt.wait_until(lambda: (lambda c: c if baseline is None or c[:2] == baseline[:2] else None)(
                wt.process_counts(pid)), 5) or wt.process_counts(pid)
            if baseline is None:
                baseline = counts
            elif counts[:2] != baseline[:2]:
                failures.append("cycle %d: fds/threads %d/%d, after cycle 1 %d/%d" % (
                    n, counts[0], counts[1], baseline[0], baseline[1]))
            if n == mark_at:
                rss_mark = counts[2]
            print("cycle %d: %.2f s ping=%s fds=%d threads=%d rss=%d kB%s" % (
                n, time.monotonic() - t0, "ok" if ok else "FAILED", counts[0], counts[1], counts[2],
                "" if not diff else " HOST-DIFF"), flush=True)
            if len(failures) > 5:
                break
        end = wt.process_counts(pid)
        growth = end[2] - (rss_mark or end[2])
        if growth > args.rss_slack:
            failures.append("VmRSS grew by %d kB from cycle %d to the end (slack %d kB)" % (
                growth, mark_at, args.rss_slack))
        tunnel.peer.disconnect()
        tunnel.peer.wait_exit(20)
        diff = wt.state_diff(before, wt.host_state())
        if diff:
            failures.append("after Disconnect: host not restored:\n%s" % diff)
        sim.finish(30)
        failures += sim.violations()
        print("summary: %d cycles in %.1f s, rss growth %d kB, failures %d" % (
            args.cycles, time.monotonic() - started, growth, len(failures)))
    except Exception as exc:  # report what broke, with the service's last words
        failures.append("%s: %s" % (type(exc).__name__, exc))
        if tunnel:
            print(tunnel.log()[-4000:], file=sys.stderr)
    finally:
        for x in (tunnel, sim, resources, service):
            if x:
                x.close()
    for f in failures:
        print("FAIL " + f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
