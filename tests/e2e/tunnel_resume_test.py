#!/usr/bin/python3
"""Resumption of a lost tunnel end to end: the appliance simulator drops the
TLS connection of an established tunnel; the service opens a new one with
RESUME_REQ (no new logon: no TEAM), answers FLOW_DUMP_REQ, gets RESUME_ACK,
reports CONNECTED again, and packets flow through the same tun device. The
same over IPv6 to the appliance, after a route change elsewhere that the
host event monitor has looked at: the path to the appliance is unchanged, so
the lost tunnel is resumed, not reconnected. The same after a host event the
user interface left unanswered (resolv.conf rewritten by another program):
the loss on the unchanged path is probed and resumed, not held for a
ReStartTunnel that never comes. And a resumed connection asked for a client
certificate after its handshake, which the user meets with Disconnect.

Must run inside tools/tunnel-sandbox.sh (as root); exits 77 (skipped) with
the reason without it, the built service or simulator, or the tools.
"""

import os
import sys
import time

SOURCE = os.environ.get("QV_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tools"))

import ipcwire  # noqa: E402
import ui_peer  # noqa: E402
import whole_tunnel as wt  # noqa: E402
from ipcwire import IpcType  # noqa: E402

CONNECTED = 5
NETWORK = 1
RC_CHANGED = 2


class TunnelResume(wt.TunnelTestCase):

    def test_dropped_connection_is_resumed_and_carries_packets(self):
        self.drop_and_resume()

    def test_ipv6_appliance_is_resumed_after_a_route_change_elsewhere(self):
        def route_change():
            # While the tunnel serves: a route comes and goes beside the
            # path to the appliance, and the monitor's next look (every 6 s)
            # comes before the loss.
            other = ["2001:db8:77::/64", "via", "2001:db8:2::1", "dev", "lan1"]
            for verb in ("add", "del"):
                status, out = wt.run(["ip", "-6", "route", verb] + other)
                self.assertEqual(status, 0, out)
        t = self.drop_and_resume(server="[%s]:%d" % (wt.APPLIANCE6, wt.APPLIANCE_PORT),
                                 listen=wt.APPLIANCE6, while_up=route_change)
        log = t.log()
        self.assertRegex(log, r"firstHop\[%s\S*\] nc<0>" % wt.APPLIANCE6, "the path was never looked at")
        self.assertIn("Net Disconnect, Resuming", log)
        self.assertNotIn("P-Ip Changed", log)
        self.assertNotIn("Net Changed, Reconnecting", log)

    def test_loss_after_an_unanswered_host_event_is_resumed(self):
        # Another program rewrites resolv.conf while the tunnel is up (as a
        # DHCP client does on a renewal); the user interface leaves the
        # SystemEvent unanswered and the tunnel lives on. Then the appliance
        # drops the connection: the path is unchanged, so the loss is probed
        # (TunnelStatus 1) and resumed (4 as it starts, 4 RESUMING, 5).
        before = wt.host_state()
        with open(wt.RESOLV, "rb") as f:
            users = f.read()
        sim = self.simulator(wt.SPLIT + ["actions-on 1", "serve 8000", "close"], connections=3, timeout=60)
        t = self.tunnel()
        t.start()
        self.addCleanup(wt.write_by_rename, wt.RESOLV, users)
        wt.write_by_rename(wt.RESOLV, b"nameserver 192.0.2.53\n")
        events, codes = [], []
        deadline = time.monotonic() + 40
        while CONNECTED not in codes:
            try:
                m = t.peer.recv(max(deadline - time.monotonic(), 0.0))
            except ui_peer.PeerTimeout:
                self.fail("not resumed: SystemEvents %r, TunnelStatus %r\n%s\n%s"
                          % (events, codes, "\n".join(sim.lines()), t.log()[-4000:]))
            if m.type == IpcType.SystemEvent:
                events.append((m.byte(1), m.byte(2)))
            elif m.type == IpcType.TunnelStatus:
                self.assertTrue(events, "a TunnelStatus before the host event: the loss came first")
                codes.append(m.byte(1))
            elif m.type == IpcType.Disconnect:
                self.fail("session ended: %r" % ui_peer.error_record(ui_peer.nested_error(m)))
            elif m.type in (IpcType.CertAccept, IpcType.Authentication, IpcType.ClientCert):
                t.peer.answer(m)
        self.assertEqual(events, [(NETWORK, RC_CHANGED)])
        self.assertEqual(codes, [1, 4, 4, CONNECTED])
        ok, out = wt.ping(wt.RESOURCE4, 3)
        self.assertTrue(ok, "ping after the resumption:\n%s" % out)
        req = sim.event("resume-req ")
        self.assertTrue(req and "token=good" in req, "\n".join(sim.lines()))
        self.assertEqual(sim.violations(), [], "\n".join(sim.lines()))
        t.peer.disconnect()
        self.assertEqual(t.peer.wait_exit(20), 0)
        # The resolver file is the other program's now; all else as it was.
        before.pop("resolv")

        def left_behind():
            after = wt.host_state()
            after.pop("resolv")
            return wt.state_diff(before, after)
        wt.wait_until(lambda: not left_behind(), 10)
        self.assertEqual(left_behind(), "", "host not restored")

    def drop_and_resume(self, server=None, listen=None, while_up=None):
        """The tunnel to server is dropped by the appliance and resumed; the
        tunnel's service ended and the host restored."""
        before = wt.host_state()
        # Each connection serves and then drops without close_notify. After
        # the loss the service's reachability probe makes a TLS connection
        # of its own; the one after it is the resumption.
        extra = ("--listen", listen) if listen else ()
        sim = wt.Simulator(self.service.certs, wt.SPLIT + ["serve 12000", "close"], connections=3, timeout=60,
                           extra=extra)
        self.addCleanup(sim.close)
        t = wt.Tunnel(self.service, timeout=40)
        self.addCleanup(t.close)
        t.start(server=server)
        links = wt.tun_links()
        self.assertTrue(links, "no tun device after StartTunnel")
        self.assertTrue(wt.ping(wt.RESOURCE4, 1)[0])
        if while_up:
            while_up()
        self.assertTrue(sim.wait(r"^resume-ack", 45), "\n".join(sim.lines()) + t.log()[-3000:])
        # CONNECTED again (asked until it says so, bounded), on the tun
        # device the tunnel had.
        deadline = time.monotonic() + 15
        status = None
        while status != CONNECTED and time.monotonic() < deadline:
            t.peer.send_msg(IpcType.TunnelStatus)
            status = t.until(IpcType.TunnelStatus, timeout=5).byte(1)
            if status != CONNECTED:
                time.sleep(0.3)
        self.assertEqual(status, CONNECTED, t.statuses)
        self.assertEqual(wt.tun_links(), links)
        ok, out = wt.ping(wt.RESOURCE4, 3)
        self.assertTrue(ok, "ping after the resumption:\n%s" % out)
        lines = sim.lines()
        req = sim.event("resume-req ")
        self.assertTrue(req and "token=good" in req, "\n".join(lines))
        self.assertTrue(any("resume-flow-dump" in l for l in lines), "\n".join(lines))
        self.assertEqual(sim.violations(), [], "\n".join(lines))
        t.peer.disconnect()
        self.assertEqual(t.peer.wait_exit(20), 0)
        wt.wait_until(lambda: not wt.state_diff(before, wt.host_state()), 10)
        self.assertEqual(wt.state_diff(before, wt.host_state()), "", "host not restored")
        return t

    def test_disconnect_instead_of_a_client_certificate_ends_the_resumption(self):
        # The resumed connection is asked for a client certificate right
        # after its TLS 1.3 handshake. The user disconnects instead of
        # answering, while the host event monitor keeps taking the tunnel's
        # lock: the notice comes at once, clean (the stop said SHUTDOWN), and
        # the service ends with the host as it was.
        before = wt.host_state()
        sim = wt.Simulator(self.service.certs, wt.SPLIT + ["cert-request 3", "serve 12000", "close"],
                           connections=3, timeout=60)
        self.addCleanup(sim.close)
        t = wt.Tunnel(self.service, timeout=40)
        self.addCleanup(t.close)
        t.start()
        deadline = time.monotonic() + 45
        while True:
            left = deadline - time.monotonic()
            self.assertGreater(left, 0, "no ClientCert question in the resumption")
            m = t.peer.recv(left)
            if m.type == IpcType.ClientCert:
                break
            if m.type == IpcType.Disconnect:
                self.fail("session ended: %r\n%s" % (ui_peer.error_record(ui_peer.nested_error(m)),
                                                       "\n".join(sim.lines())))
            if m.type in (IpcType.CertAccept, IpcType.Authentication):
                t.peer.answer(m)
        self.assertIsNotNone(sim.event("cert-request sent"), "\n".join(sim.lines()))
        start = time.monotonic()
        t.peer.send_raw(ipcwire.build(IpcType.Disconnect, ipcwire.TO_SERVICE, {},
                                      version=ipcwire.VERSION_REQUEST))
        notice = t.peer.expect(IpcType.Disconnect, timeout=20, answer_questions=False, allow_other=True)
        self.assertLess(time.monotonic() - start, 6, t.log()[-3000:])
        err = ui_peer.error_record(ui_peer.nested_error(notice))
        self.assertFalse(err["eCode"] or err["exCode"] or err["sCode"], err)
        self.assertEqual(t.peer.wait_exit(20), 0)
        wt.wait_until(lambda: not wt.state_diff(before, wt.host_state()), 10)
        self.assertEqual(wt.state_diff(before, wt.host_state()), "", "host not restored")


def main():
    return wt.test_main(tools=("ping",))


if __name__ == "__main__":
    sys.exit(main())
