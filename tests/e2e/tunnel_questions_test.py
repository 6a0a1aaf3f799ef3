#!/usr/bin/python3
"""What the user does while the tunnel's connection waits for the user's
answer, end to end: ReStartTunnel, TunnelOff or Disconnect while a question
of the tunnel thread waits (the client certificate the appliance asks for
after the handshake, its signature, the appliance's chain and name, the
proxy's credentials, the client certificate asked for while ESP probes),
at the connection's start and in a resumption; and ReStartTunnel followed
at once by Disconnect. The question is never answered. Checked: what the
user sees afterwards (the restarted tunnel reports CONNECTED itself and
carries pings over its tun device; or a clean notice or TunnelOff answer at
once), what the appliance saw, and the host as it was.

Must run inside tools/tunnel-sandbox.sh (as root); exits 77 (skipped) with
the reason without it, the built service or simulator, or the tools.
"""

import base64
import json
import os
import shutil
import subprocess
import sys
import time

SOURCE = os.environ.get("QV_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tools"))

import ipcwire  # noqa: E402
import ui_peer  # noqa: E402
import whole_tunnel as wt  # noqa: E402
from ipcwire import IpcType  # noqa: E402

CONNECTED = 5
QUESTIONS = (IpcType.CertAccept, IpcType.Authentication, IpcType.ClientCert, IpcType.SignData)
ESP = ["grant esp", "grant gcm", "esp-config mode=2 cipher=3", "esp-peer on"]
PROXY_USER = ("qvuser", "qv-pass")

# The questions: what is held, the simulator's lines (n: the connection that
# asks), and the appliance's certificate (a stem of make_test_certs.sh).
QUESTION_KINDS = {
    "client certificate": (IpcType.ClientCert, ["cert-request {n}"], "server"),
    "signature": (IpcType.SignData, ["cert-request {n}"], "server"),
    "chain": (IpcType.CertAccept, [], "selfsigned"),
    "name": (IpcType.CertAccept, [], "wrongname"),
    "proxy credentials": (IpcType.Authentication, [], "server"),
    "client certificate while ESP probes": (IpcType.ClientCert, ESP + ["cert-request {n} after-probes 1"],
                                            "server"),
}

# (question, in a resumption, action). Chains and names are asked once per
# process (the answer is pinned), proxy credentials kept: only the
# certificate asked after the handshake comes again in a resumption.
CASES = [
    ("client certificate", True, "restart"),
    ("client certificate", True, "disconnect"),
    ("client certificate", True, "tunnel-off"),
    ("client certificate", True, "restart-then-disconnect"),
    ("signature", True, "restart"),
    ("signature", True, "disconnect"),
    ("client certificate", False, "restart"),
    ("signature", False, "restart"),
    ("signature", False, "disconnect"),
    ("chain", False, "restart"),
    ("chain", False, "disconnect"),
    ("chain", False, "tunnel-off"),
    ("name", False, "restart"),
    ("name", False, "disconnect"),
    ("proxy credentials", False, "restart"),
    ("proxy credentials", False, "disconnect"),
    ("client certificate while ESP probes", False, "restart"),
    ("client certificate while ESP probes", False, "disconnect"),
]


class TunnelQuestions(wt.TunnelTestCase):

    def proxy(self):
        """tinyproxy with Basic authentication on loopback: its port."""
        if shutil.which("tinyproxy") is None:
            self.skipTest("no tinyproxy")
        proc = subprocess.Popen([wt.PYTHON, os.path.join(SOURCE, "tools", "proxy_peer.py"), "tinyproxy",
                                 "--user", PROXY_USER[0], "--password", PROXY_USER[1], "--lifetime", "120"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        # The peer lives while its standard input stays open.
        self.addCleanup(lambda: (proc.stdin.close(), proc.wait(10), proc.stdout.close()))
        line = proc.stdout.readline()
        if not line:
            self.skipTest("tinyproxy could not start")
        return json.loads(line)["port"]

    def fail_with(self, what, sim, t):
        self.fail("%s\n%s\n%s" % (what, "\n".join(sim.lines()), t.log()[-4000:]))

    def until(self, sim, t, wanted, timeout=45.0, answer=True):
        """Messages up to the first of a type in wanted (a TunnelStatus only
        with status 5), answering the questions on the way."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                self.fail_with("none of %r" % (wanted,), sim, t)
            try:
                m = t.peer.recv(left)
            except ui_peer.PeerTimeout:
                continue
            if m.type in wanted and (m.type != IpcType.TunnelStatus or m.byte(1) == CONNECTED):
                return m
            if m.type == IpcType.Disconnect:
                self.fail_with("session ended: %r" % ui_peer.error_record(ui_peer.nested_error(m)), sim, t)
            if m.type == IpcType.Error:
                self.fail_with("error: %r" % ui_peer.error_record(m), sim, t)
            if answer and m.type in QUESTIONS:
                t.peer.answer(m)

    def assert_clean(self, notice):
        self.assert_clean_error(ui_peer.nested_error(notice))

    def assert_clean_error(self, error):
        err = ui_peer.error_record(error)
        self.assertFalse(err["eCode"] or err["exCode"] or err["sCode"], err)

    def run_case(self, question, resumption, action):
        held, lines, cert = QUESTION_KINDS[question]
        before = wt.host_state()
        # In a resumption the first connection is lost soon; connection 2 is
        # the reachability probe, 3 the resumption, and the restart's
        # connection after it only serves.
        asking = 3 if resumption else 1
        steps = wt.SPLIT + [l.format(n=asking) for l in lines]
        if resumption:
            steps += ["actions-on 1", "serve 500", "close"]
        connections = asking + (1 if action == "restart" else 0)
        extra = ("--cert", os.path.join(self.service.certs, cert + ".pem"),
                 "--key", os.path.join(self.service.certs, cert + ".key")) if cert != "server" else ()
        sim = self.simulator(steps, connections=connections, timeout=60, extra=extra)
        t = self.tunnel()
        p = t.peer
        p.client_chain = ui_peer.pem_chain_der([os.path.join(self.service.certs, f)
                                                for f in ("client.pem", "clientca.pem")])
        p.signer = ui_peer.key_signer(os.path.join(self.service.certs, "client.key"))
        server = "%s:%d" % (wt.APPLIANCE_NAME, wt.APPLIANCE_PORT)
        if question == "proxy credentials":
            p.proxy_credentials = PROXY_USER
            p.connect(server, proxy_settings={"mode": 2, "https_host": "127.0.0.1", "https_port": self.proxy()})
        else:
            t.connect()
        if resumption:
            t.start(connect=False)
        else:
            # As a user interface that had a tunnel before: it names the last
            # virtual address, which lets a ReStartTunnel through before the
            # StartTunnel answer.
            p.send_msg(IpcType.StartTunnel, {"server": server, "tp_ver_neg": 1, "last_vip_count": 1,
                                             "last_vips": [wt.VIP4],
                                             "session_token": p.encrypt(base64.b64encode(wt.TOKEN).decode())})
        # Every question is answered but the one held, which never is.
        self.until(sim, t, (held,))
        accepted = len([l for l in sim.lines() if l.startswith("accept ")])
        start = time.monotonic()
        if action == "restart":
            p.send_msg(IpcType.ReStartTunnel)
            self.until(sim, t, (IpcType.TunnelStatus,))
            # Reported up only with its device, routes and DNS in place.
            links = wt.tun_links()
            self.assertTrue(links, "CONNECTED without a tun device")
            self.assertEqual(wt.route_dev(wt.RESOURCE4), links[0])
            with open(wt.RESOLV, "rb") as f:
                self.assertIn(b"nameserver " + wt.DNS4.encode(), f.read())
            ok, out = wt.ping(wt.RESOURCE4, 3)
            self.assertTrue(ok, "ping after the restart:\n%s\n%s" % (out, t.log()[-3000:]))
            self.assert_clean_error(p.disconnect())
        elif action == "tunnel-off":
            p.send_msg(IpcType.TunnelOff)
            self.until(sim, t, (IpcType.TunnelOff,), timeout=15, answer=False)
            self.assertLess(time.monotonic() - start, 6, t.log()[-3000:])
            self.assertEqual(wt.tun_links(), [])
            self.assert_clean_error(p.disconnect())
        else:
            bye = ipcwire.build(IpcType.Disconnect, ipcwire.TO_SERVICE, {}, version=ipcwire.VERSION_REQUEST)
            again = ipcwire.build(IpcType.ReStartTunnel, ipcwire.TO_SERVICE, {}, version=ipcwire.VERSION_REQUEST)
            p.send_raw((again if action == "restart-then-disconnect" else b"") + bye)
            notice = p.expect(IpcType.Disconnect, timeout=20, answer_questions=False, allow_other=True)
            self.assertLess(time.monotonic() - start, 6, t.log()[-3000:])
            self.assert_clean(notice)
        self.assertEqual(p.wait_exit(20), 0)
        if action != "restart":
            # No connection to the appliance after the user's stop.
            self.assertEqual(len([l for l in sim.lines() if l.startswith("accept ")]), accepted,
                             "\n".join(sim.lines()))
        self.assertEqual(sim.violations(), [], "\n".join(sim.lines()))
        wt.wait_until(lambda: not wt.state_diff(before, wt.host_state()), 10)
        self.assertEqual(wt.state_diff(before, wt.host_state()), "", "host not restored")


def _method(question, resumption, action):
    return lambda self: self.run_case(question, resumption, action)


for _q, _r, _a in CASES:
    _name = "test_%s_during_the_%s_%s" % (_a, _q, "in_a_resumption" if _r else "at_the_start")
    setattr(TunnelQuestions, _name.replace(" ", "_").replace("-", "_"), _method(_q, _r, _a))


def main():
    return wt.test_main(tools=("ping",), modules=("cryptography",))


if __name__ == "__main__":
    sys.exit(main())
