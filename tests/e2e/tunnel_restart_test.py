#!/usr/bin/python3
"""ReStartTunnel at the moments where what the tunnel reported before it is
read only after it, end to end: while a resumption's reachability probe
succeeds (the service's main thread is held in its poll meanwhile, so that
the probe's report and the restart arrive in one pass), and after a
TunnelOff (the restarted tunnel thread's first report). The restart comes
with other requests behind it in one write. Checked: one logon of the
restart, no protocol fault at the appliance, CONNECTED only with the tun
device, the resource's route through it and the tunnel's DNS, and pings.

And the user's stop against a restart: TunnelOff or Disconnect with
ReStartTunnel in one write and a few milliseconds apart. The stop is answered
within 2 s; a restart read while it stops is refused (eCode 5) and leaves no
tun device and no connection behind; one read after it is a tunnel of its
own.

And no host event for the tunnel's own doing: its TunnelOff puts the user's
resolv.conf back and a restart forgets the last connection's path toward
the appliance; with the host unchanged, the user interface is told of no
SystemEvent (which it answers with a restart). A real move of the host while
the restart's handshake is held (lan0 down, the default route through lan1)
is told, and the user interface's restart comes up over lan1.

Host events may be announced between a request and its answer: where an
answer is read, they are passed over (and looked at on their own).

Must run inside tools/tunnel-sandbox.sh (as root); exits 77 (skipped) with
the reason without it, the built service or simulator, or the tools.
"""

import ctypes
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
NOT_ALLOWED = 5
SYS_POLL = 7
# Requests that keep the main thread busy around the restart (about 5 us
# each), each answered by an 8-byte Settings answer: before it, long enough
# for a held handshake to end and its report to be written (some 20 ms);
# behind it, for the tunnel thread to take the restart's close.
AHEAD = 40000
BEHIND = 200


def request(mtype, values=None):
    return ipcwire.build(mtype, ipcwire.TO_SERVICE, values or {}, version=ipcwire.VERSION_REQUEST)


RESTART = request(IpcType.ReStartTunnel)
TUNNEL_OFF = request(IpcType.TunnelOff)
DISCONNECT = request(IpcType.Disconnect)
SETTINGS = request(IpcType.Settings)


class MainThreadHeld:
    """The service's main thread stopped by ptrace while it waits in its poll;
    its other threads run on. release() lets it go on."""

    PTRACE_SEIZE, PTRACE_INTERRUPT, PTRACE_DETACH, WALL = 0x4206, 0x4207, 17, 0x40000000

    def __init__(self, pid, timeout=5.0):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
        self.libc.ptrace.restype = ctypes.c_long
        self.pid = None
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.libc.ptrace(self.PTRACE_SEIZE, pid, None, None) != 0:
                raise OSError(ctypes.get_errno(), "ptrace seize of %d" % pid)
            self.libc.ptrace(self.PTRACE_INTERRUPT, pid, None, None)
            os.waitpid(pid, self.WALL)
            with open("/proc/%d/task/%d/syscall" % (pid, pid)) as f:
                in_poll = f.read().split()[0] == str(SYS_POLL)
            if in_poll:
                self.pid = pid
                return
            # Elsewhere it may hold a lock the tunnel thread needs.
            self.libc.ptrace(self.PTRACE_DETACH, pid, None, None)
            time.sleep(0.002)
        raise RuntimeError("the main thread never sat in its poll")

    def release(self):
        if self.pid is not None:
            self.libc.ptrace(self.PTRACE_DETACH, self.pid, None, None)
            self.pid = None


def count(sim, prefix):
    return len([l for l in sim.lines() if l.startswith(prefix)])


def route_lines_sorted(state):
    """host_state() but for the order of its route lines: a link brought back
    up lists its routes after the other link's."""
    return {k: "\n".join(sorted(v.splitlines())) if k in ("routes", "routes6") else v
            for k, v in state.items()}


# The move of the host: off lan0, out through lan1 (its router is the same
# peer, so the appliance stays reachable).
MOVE = [["ip", "link", "set", "lan0", "down"],
        ["ip", "route", "replace", "default", "via", "198.51.100.1", "dev", "lan1"]]
MOVE_BACK = [["ip", "link", "set", "lan0", "up"],
             ["ip", "-6", "addr", "replace", "2001:db8:1::2/64", "dev", "lan0", "nodad"],
             ["ip", "route", "replace", "default", "via", "192.0.2.1", "dev", "lan0"],
             ["ip", "-6", "route", "replace", "default", "via", "2001:db8:1::1", "dev", "lan0"]]


class TunnelRestart(wt.TunnelTestCase):

    def fail_with(self, what, sim, t, tail=4000):
        self.fail("%s\n%s\n%s" % (what, "\n".join(sim.lines()), t.log()[-tail:]))

    def next_message(self, sim, t, deadline, what):
        """The next message but a host event."""
        left = deadline - time.monotonic()
        if left <= 0:
            self.fail_with("no %s in time" % what, sim, t)
        try:
            return t.peer.recv(left, skip=ui_peer.HOST_EVENTS)
        except ui_peer.PeerTimeout:
            self.fail_with("no %s in time" % what, sim, t)

    def assert_no_host_event(self, t):
        """The host never changes here: a SystemEvent is the service's own
        doing taken for the host's."""
        events = [(m.byte(1), m.byte(2)) for d, m in t.peer.history
                  if d == "<-" and m.type == IpcType.SystemEvent]
        self.assertEqual(events, [], "SystemEvent (class, value) with the host unchanged\n" + t.log()[-3000:])

    def until_connected(self, sim, t, timeout=30.0):
        """Messages up to an unasked TunnelStatus 5; fails on an Error or the
        session's end. The other TunnelStatus codes, in order."""
        deadline = time.monotonic() + timeout
        codes = []
        while True:
            m = self.next_message(sim, t, deadline, "CONNECTED")
            if m.type == IpcType.TunnelStatus:
                if m.byte(1) == CONNECTED:
                    return codes
                codes.append(m.byte(1))
            elif m.type == IpcType.Disconnect:
                self.fail_with("session ended: %r" % ui_peer.error_record(ui_peer.nested_error(m)), sim, t)
            elif m.type == IpcType.Error:
                self.fail_with("error: %r" % ui_peer.error_record(m), sim, t)
            elif m.type in (IpcType.CertAccept, IpcType.Authentication, IpcType.ClientCert):
                t.peer.answer(m)

    def assert_up(self, sim, t, logons):
        """CONNECTED with the tunnel's device, route and DNS; pings; the
        appliance saw logons logons and no fault."""
        links = wt.tun_links()
        self.assertTrue(links, "CONNECTED without a tun device\n" + t.log()[-3000:])
        self.assertEqual(wt.route_dev(wt.RESOURCE4), links[0])
        with open(wt.RESOLV, "rb") as f:
            self.assertIn(b"nameserver " + wt.DNS4.encode(), f.read())
        ok, out = wt.ping(wt.RESOURCE4, 3)
        self.assertTrue(ok, "ping after the restart:\n%s\n%s" % (out, t.log()[-3000:]))
        self.assertEqual(count(sim, "token ok"), logons, "\n".join(sim.lines()))
        self.assertEqual(count(sim, "resume-req"), 0, "\n".join(sim.lines()))
        self.assertEqual(sim.violations(), [], "\n".join(sim.lines()))

    def end_clean(self, t, before):
        self.assert_no_host_event(t)
        err = ui_peer.error_record(t.peer.disconnect())
        self.assertFalse(err["eCode"] or err["exCode"] or err["sCode"], err)
        self.assertEqual(t.peer.wait_exit(20), 0)
        wt.wait_until(lambda: not wt.state_diff(before, wt.host_state()), 10)
        self.assertEqual(wt.state_diff(before, wt.host_state()), "", "host not restored")

    # ------------------------------------------------ reports read after a restart

    def test_restart_while_a_resumption_probe_succeeds_logs_on_anew(self):
        before = wt.host_state()
        go = os.path.join(self.service.certs, "probe-go")
        # 1 serves and is lost, 2 is the probe (its handshake held until the
        # test says so), 3 the restart's logon.
        sim = self.simulator(wt.SPLIT + ["actions-on 1", "serve 1500", "close",
                                         "hold-hello 2 20000 until " + go], connections=3, timeout=60)
        t = self.tunnel()
        t.start()
        self.assertTrue(sim.wait(r"^hello-held", 20), "no probe\n" + "\n".join(sim.lines()))
        # The main thread is held in its poll while the requests arrive, so
        # that it takes them in one pass: the probe's success is written
        # while it works through the ones before the restart, and read after
        # the restart's close.
        try:
            held = MainThreadHeld(t.pid())
        except OSError as exc:
            self.skipTest("the service's main thread cannot be held: %s" % exc)
        try:
            t.peer.send_raw(SETTINGS * AHEAD + RESTART + SETTINGS * BEHIND)
        finally:
            held.release()
        open(go, "w").close()
        codes = self.until_connected(sim, t)
        log = t.log()
        self.assertLess(log.index("-> REACH_SUCCESS]"), log.index("HandleIPCReStartTunnel"),
                        "the probe's success came after the restart: nothing was tried")
        if 4 in codes:
            self.fail_with("the restart resumed the ended connection: statuses %r" % codes, sim, t)
        self.assert_up(sim, t, logons=2)
        self.end_clean(t, before)

    def test_restart_after_tunnel_off_logs_on_once(self):
        before = wt.host_state()
        sim = self.simulator(wt.SPLIT, connections=2, timeout=60)
        t = self.tunnel()
        t.start()
        t.peer.send_raw(TUNNEL_OFF)
        t.until(IpcType.TunnelOff, timeout=10)
        self.assertEqual(wt.tun_links(), [])
        t.peer.send_raw(RESTART + SETTINGS * BEHIND)
        self.until_connected(sim, t)
        self.assert_up(sim, t, logons=2)
        time.sleep(0.5)
        self.assertEqual(count(sim, "client-hello"), 2, "\n".join(sim.lines()))
        self.end_clean(t, before)

    def test_tunnel_off_and_a_held_restart_tell_of_no_host_event(self):
        self.held_restart(move=False)

    def test_a_move_during_a_held_restart_is_told_and_the_restart_comes_up_over_it(self):
        self.held_restart(move=True)

    def held_restart(self, move):
        """Past the TunnelOff's own restore of resolv.conf (the monitor looks
        within a second), the restart's connection held in its handshake for
        longer than the monitor's six-second path check. Without a move: no
        host event. With one made while it is held: the path change is told
        (SystemEvent class 1), and the user interface's ReStartTunnel comes up
        over lan1."""
        before = wt.host_state()
        go = os.path.join(self.service.certs, "hello-go")
        if os.path.exists(go):
            os.unlink(go)
        hold = "hold-hello 2 30000 until " + go if move else "hold-hello 2 7500"
        sim = self.simulator(wt.SPLIT + [hold], connections=3 if move else 2, timeout=60)
        t = self.tunnel()
        t.start()
        t.peer.send_raw(TUNNEL_OFF)
        t.until(IpcType.TunnelOff, timeout=10)
        t.peer.expect_nothing(2.5)
        self.assert_no_host_event(t)
        t.peer.send_raw(RESTART)
        self.assertTrue(sim.wait(r"^hello-held", 20), "no held restart\n" + "\n".join(sim.lines()))
        if move:
            self.addCleanup(self.moved_back, before)
            for cmd in MOVE:
                wt.run(cmd, check=True)
            moved = wt.host_state()
            self.until_path_change_told(sim, t, 15)
            # The held connection is the restart's to end; its hello answered
            # now, the appliance is free for the next.
            open(go, "w").close()
            t.peer.send_raw(RESTART)
        self.until_connected(sim, t)
        t.peer.expect_nothing(1.5)
        self.assert_up(sim, t, logons=2)
        if not move:
            self.end_clean(t, before)
            return
        accepted = sim.event("accept connection=3")
        self.assertTrue(accepted and "peer=198.51.100.2" in accepted, "\n".join(sim.lines()))
        self.assertEqual(wt.route_dev(wt.APPLIANCE), "lan1")
        err = ui_peer.error_record(t.peer.disconnect())
        self.assertFalse(err["eCode"] or err["exCode"] or err["sCode"], err)
        self.assertEqual(t.peer.wait_exit(20), 0)
        wt.wait_until(lambda: not wt.state_diff(moved, wt.host_state()), 10)
        self.assertEqual(wt.state_diff(moved, wt.host_state()), "", "host not restored")

    def until_path_change_told(self, sim, t, timeout):
        """Waits for SystemEvent class 1 with the path bit; fails on the
        session's end or an Error first."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                m = t.peer.recv(max(deadline - time.monotonic(), 0.0))
            except ui_peer.PeerTimeout:
                self.fail_with("the move was not told", sim, t)
            if m.type == IpcType.SystemEvent and m.byte(1) == 1 and m.byte(2) & 1:
                return
            if m.type == IpcType.Disconnect:
                self.fail_with("session ended: %r" % ui_peer.error_record(ui_peer.nested_error(m)), sim, t)
            if m.type == IpcType.Error:
                self.fail_with("error: %r" % ui_peer.error_record(m), sim, t)

    def moved_back(self, before):
        for cmd in MOVE_BACK:
            wt.run(cmd, check=True)
        wt.wait_until(lambda: route_lines_sorted(before) == route_lines_sorted(wt.host_state()), 10)
        self.assertEqual(wt.state_diff(route_lines_sorted(before), route_lines_sorted(wt.host_state())), "",
                         "the sandbox's links not put back")

    def test_restart_then_disconnect_after_tunnel_off_opens_nothing_after_the_stop(self):
        before = wt.host_state()
        sim = self.simulator(wt.SPLIT, connections=3, timeout=60)
        t = self.tunnel()
        t.start()
        t.peer.send_raw(TUNNEL_OFF)
        t.until(IpcType.TunnelOff, timeout=10)
        hellos = count(sim, "client-hello")
        start = time.monotonic()
        t.peer.send_raw(RESTART + DISCONNECT)
        notice = t.peer.expect(IpcType.Disconnect, timeout=10, answer_questions=False, allow_other=True)
        if time.monotonic() - start >= 2:
            self.fail_with("the notice after %.1f s" % (time.monotonic() - start), sim, t)
        accepted = count(sim, "accept ")
        err = ui_peer.error_record(ui_peer.nested_error(notice))
        self.assertFalse(err["eCode"] or err["exCode"] or err["sCode"], err)
        self.assertEqual(t.peer.wait_exit(20), 0)
        time.sleep(0.5)
        self.assertEqual(count(sim, "accept "), accepted, "a connection after the notice\n" + "\n".join(sim.lines()))
        # At most the restart's own connection, begun before the stop.
        self.assertLessEqual(count(sim, "client-hello"), hellos + 1, "\n".join(sim.lines()))
        self.assertEqual(count(sim, "token ok"), 1, "\n".join(sim.lines()))
        self.assertEqual(sim.violations(), [], "\n".join(sim.lines()))
        self.assert_no_host_event(t)
        wt.wait_until(lambda: not wt.state_diff(before, wt.host_state()), 10)
        self.assertEqual(wt.state_diff(before, wt.host_state()), "", "host not restored")

    # ------------------------------------------------------ the stop against a restart

    def stop_and_restart(self, stop, apart):
        """stop (TunnelOff or Disconnect) and ReStartTunnel in one write
        (apart None) or apart seconds after it."""
        before = wt.host_state()
        sim = self.simulator(wt.SPLIT, connections=2, timeout=60)
        t = self.tunnel()
        t.start()
        accepted = count(sim, "accept ")
        start = time.monotonic()
        if apart is None:
            t.peer.send_raw(stop + RESTART)
        else:
            t.peer.send_raw(stop)
            time.sleep(apart)
            try:
                t.peer.send_raw(RESTART)
            except ui_peer.PeerClosed:
                pass  # the session had ended already
        ends = IpcType.TunnelOff if stop == TUNNEL_OFF else IpcType.Disconnect
        refused = False
        deadline = time.monotonic() + 10
        while True:
            m = self.next_message(sim, t, deadline, ends.name)
            if m.type == ends:
                break
            if m.type == IpcType.Error:
                self.assertEqual(ui_peer.error_record(m)["eCode"], NOT_ALLOWED, ui_peer.error_record(m))
                refused = True
        self.assertLess(time.monotonic() - start, 2, "the stop took its whole bound\n" + t.log()[-3000:])
        if ends == IpcType.Disconnect:
            err = ui_peer.error_record(ui_peer.nested_error(m))
            self.assertFalse(err["eCode"] or err["exCode"] or err["sCode"], err)
            try:
                while True:
                    m = t.peer.recv(20)
                    self.assertNotEqual(m.type, IpcType.TunnelStatus, "a tunnel after the Disconnect")
            except ui_peer.PeerClosed:
                pass
            self.assertEqual(t.peer.wait_exit(20), 0)
            time.sleep(0.5)
            self.assertEqual(count(sim, "accept "), accepted, "a connection after the Disconnect\n"
                             + "\n".join(sim.lines()))
        else:
            if apart is None:
                self.assertEqual(wt.tun_links(), [], "a tun device after TunnelOff")
            if not refused:
                # Read after the stop: refused all the same when it came
                # during the stop's last steps, else a restart of its own.
                m = self.next_message(sim, t, time.monotonic() + 2, "answer to the restart")
                if m.type == IpcType.Error:
                    self.assertEqual(ui_peer.error_record(m)["eCode"], NOT_ALLOWED, ui_peer.error_record(m))
                    refused = True
                else:
                    self.assertEqual(m.type, IpcType.TunnelStatus, m.name)
                    if m.byte(1) != CONNECTED:
                        self.until_connected(sim, t)
                    self.assert_up(sim, t, logons=2)
            if refused:
                time.sleep(1.0)
                self.assertEqual(wt.tun_links(), [], "a tun device after the refused restart")
                self.assertEqual(count(sim, "accept "), accepted, "\n".join(sim.lines()))
            self.assertEqual(sim.violations(), [], "\n".join(sim.lines()))
            self.end_clean(t, before)
            return
        self.assert_no_host_event(t)
        self.assertEqual(sim.violations(), [], "\n".join(sim.lines()))
        wt.wait_until(lambda: not wt.state_diff(before, wt.host_state()), 10)
        self.assertEqual(wt.state_diff(before, wt.host_state()), "", "host not restored")

    def test_tunnel_off_and_restart_in_one_write(self):
        self.stop_and_restart(TUNNEL_OFF, None)

    def test_tunnel_off_and_restart_a_few_milliseconds_apart(self):
        self.stop_and_restart(TUNNEL_OFF, 0.005)

    def test_disconnect_and_restart_in_one_write(self):
        self.stop_and_restart(DISCONNECT, None)

    def test_disconnect_and_restart_a_few_milliseconds_apart(self):
        self.stop_and_restart(DISCONNECT, 0.005)


def main():
    return wt.test_main(tools=("ping",))


if __name__ == "__main__":
    sys.exit(main())
