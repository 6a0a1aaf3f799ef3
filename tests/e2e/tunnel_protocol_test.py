#!/usr/bin/python3
"""End-to-end tunnel protocol: the real service, the user interface played by
tools/ui_peer.py and the appliance by tools/appliance (qv_appliance). Versions
1.1 and 1.2 with and without ESP granted (answered with NACK) reach
ESTABLISHED; the StartTunnel answer carries what the appliance sent; SHUTDOWN
from either side ends the session with its reason; every ALERT kind reaches
the user interface as an Alert message.

Runs as root inside the namespace sandbox (tools/netns-sandbox.sh), all
traffic on the sandbox's loopback. Exits 77 (skipped) without the built
service or simulator, the openssl command, or the sandbox.
"""

import base64
import os
import re
import shutil
import subprocess
import sys
import unittest

SOURCE = os.environ.get("QV_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BINARY = os.environ.get("QV_BINARY_DIR", "")
sys.path.insert(0, os.path.join(SOURCE, "tools"))

import ipcwire as w  # noqa: E402
import service_copy  # noqa: E402
import ui_peer  # noqa: E402
from ipcwire import IpcType  # noqa: E402

EXE = ui_peer.default_exe()
SIM = os.path.join(BINARY, "tools", "appliance", "qv_appliance")
TOKEN = bytes(range(16))
WAIT = 30.0


class Appliance:
    """qv_appliance with one scenario; its event lines are collected."""

    def __init__(self, certs, steps):
        args = [SIM, "--cert", os.path.join(certs, "server-chain.pem"), "--key",
                os.path.join(certs, "server.key"), "--timeout", "25", "--step", "token " + TOKEN.hex()]
        for s in steps:
            args += ["--step", s]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.port = None
        while self.port is None:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("qv_appliance ended: %s" % self.proc.stderr.read())
            m = re.match(r"listening (\d+)", line)
            if m:
                self.port = int(m.group(1))

    def finish(self):
        out, _ = self.proc.communicate(timeout=40)
        self.lines += out.splitlines()
        return self.proc.returncode

    def event(self, name):
        for line in self.lines:
            if line.startswith(name):
                return line
        return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(5)


def texts(element):
    return [e.text for e in element.children()] if element is not None else []


class TunnelProtocol(service_copy.ServiceCopyCase):
    prefix = "qv-tp-"

    def appliance(self, *steps):
        a = Appliance(self.certs, steps)
        self.addCleanup(a.stop)
        return a

    def start_tunnel(self, appliance, tp_ver_neg=1, **connect):
        """A session whose Connect was answered and StartTunnel sent; the peer.
        connect: further Connect values."""
        p = self.service_peer(WAIT, cert_answer=1)
        server = "127.0.0.1:%d" % appliance.port
        p.connect(server, no_proxy=1, **connect)
        p.send_msg(IpcType.StartTunnel, {"server": server, "session_token": p.encrypt(
            base64.b64encode(TOKEN).decode()), "tp_ver_neg": tp_ver_neg})
        return p

    def started(self, appliance, tp_ver_neg=1, no_esp=0):
        """A session whose StartTunnel was answered; (peer, answer)."""
        p = self.start_tunnel(appliance, tp_ver_neg, no_esp=no_esp)
        return p, self.until(p, IpcType.StartTunnel)

    def until(self, p, mtype, collect=None):
        """Messages up to one of mtype (answering questions); others go to collect."""
        while True:
            m = p.recv(WAIT)
            if m.type == mtype:
                return m
            if m.type == IpcType.Disconnect:
                self.fail("session ended: %s" % ui_peer.nested_error(m).text(5, ""))
            if m.type in (IpcType.CertAccept, IpcType.Authentication, IpcType.ClientCert):
                p.answer(m)
            elif collect is not None:
                collect.append(m)

    def ended(self, p):
        """The nested Error of the Disconnect notice that ends the session."""
        while True:
            m = p.recv(WAIT)
            if m.type == IpcType.Disconnect:
                return ui_peer.nested_error(m)

    def assert_reason(self, err, want):
        """The Disconnect notice's exCode is the SHUTDOWN reason."""
        got = err.u64(3)
        self.assertEqual(got, want)

    def test_versions_and_esp_nack_reach_established(self):
        for version, grant in (("1.2", False), ("1.1", False), ("1.2", True), ("1.1", True)):
            with self.subTest(version=version, esp=grant):
                steps = ["version " + version, "expect-shutdown"]
                if grant:
                    steps[1:1] = ["grant esp gcm suspend", "expect-esp nack"]
                a = self.appliance(*steps)
                p, ans = self.started(a, tp_ver_neg=1 if version == "1.2" else 0)
                self.assertEqual(ans.byte(16), 0)  # ESP not in use
                self.assertEqual(texts(ans.find(43)), ["", "", ""])
                p.disconnect()
                self.assertEqual(a.finish(), 0, "\n".join(a.lines))
                self.assertIn("established version=" + version, "\n".join(a.lines))
                if grant:
                    self.assertIsNotNone(a.event("esp-answer nack"))
                p.close()

    def test_start_tunnel_answer_carries_the_configuration(self):
        a = self.appliance("version 1.2", "tunnel-id 4660", "mode 1", "configword 0x1234", "idle 600",
                           "vip4 10.1.2.3", "vip6 fd00::5", "dns 10.0.0.53", "dns 10.0.0.54",
                           "suffix corp.test", "suffix lab.test", "ssl-mtu 1400",
                           "ext VELM_HELP_URL=https://help.test", "ext VELM_DISABLE_DDNS=0",
                           "attr 2 string proxy.test:3128", "attr 3 string /usr/bin/true",
                           "attr 4 string --a $(x)", "attr 5 string /tmp", "attr 6 string NATpool",
                           "expect-shutdown")
        p, ans = self.started(a)
        self.assertEqual(ans.u64(18), 4660)
        self.assertEqual(ans.byte(20), 2)
        self.assertEqual(texts(ans.find(21)), ["10.1.2.3", "fd00::5"])
        self.assertEqual(ans.byte(23), 0x34)
        self.assertEqual(ans.byte(35), 1)
        self.assertEqual(ans.u64(25), 1400)
        self.assertEqual(ans.byte(26), 2)
        self.assertEqual(texts(ans.find(27)), ["10.0.0.53", "10.0.0.54"])
        self.assertEqual(texts(ans.find(29)), ["corp.test", "lab.test"])
        self.assertEqual(ans.u64(32), 600)
        self.assertEqual(ans.text(33), "NATpool")
        self.assertEqual(ans.byte(34), 1)
        self.assertEqual(ans.byte(36), 0)  # NAT pool: no DNS updates
        self.assertEqual(ans.byte(17), 1)
        self.assertEqual(ans.text(37), "proxy.test:3128")
        # Passed on unchanged, never expanded.
        self.assertEqual((ans.text(38), ans.text(39), ans.text(40)), ("/usr/bin/true", "--a $(x)", "/tmp"))
        self.assertEqual(ans.u64(44), 2)
        self.assertEqual(sorted(texts(ans.find(45))),
                         ["VELM_DISABLE_DDNS=0", "VELM_HELP_URL=https://help.test"])
        self.assertEqual(ans.text(46), "127.0.0.1")
        cipher = texts(ans.find(42))
        self.assertEqual(len(cipher), 9)
        p.disconnect()
        a.finish()
        tls = a.event("tls ")
        self.assertIsNotNone(tls)
        m = re.search(r"version=(\S+) cipher=(\S+)", tls)
        self.assertEqual((cipher[0], cipher[1]), (m.group(2), m.group(1)))

    def test_shutdown_from_the_appliance_ends_with_its_reason(self):
        for reason, text, want in ((3, "old client", 3), (4, "bad", 4), (9, "system", 9), (12, "", 12),
                                   (0, "maintenance", 9)):
            with self.subTest(reason=reason):
                a = self.appliance("version 1.2", "shutdown %d %s" % (reason, text))
                p, _ = self.started(a)
                err = self.ended(p)
                self.assertEqual(a.finish(), 0, "\n".join(a.lines))
                self.assertIsNotNone(a.event("shutdown-ack"))
                p.close()
                self.assert_reason(err, want)
                self.assertEqual(err.text(5, ""), text)

    def test_shutdown_from_the_client_carries_its_reason(self):
        # 3: a version the client cannot speak; 4: an accepted type without a
        # handler (STREAM_DATA) after ESTABLISHED.
        a = self.appliance("version 1.3")
        p = self.start_tunnel(a)
        self.assert_reason(self.ended(p), 3)
        a.finish()
        self.assertRegex(a.event("shutdown-from-client") or "", r"reason=3\b")
        p.close()

        a = self.appliance("version 1.2", "send 1027000800000000", "expect-shutdown 4")
        p, _ = self.started(a)
        err = self.ended(p)
        self.assertEqual(a.finish(), 0, "\n".join(a.lines))
        self.assertRegex(a.event("shutdown-from-client") or "", r"reason=4\b")
        self.assert_reason(err, 4)

    def test_each_alert_kind_reaches_the_user_interface(self):
        a = self.appliance("version 1.2", "fragment 16", "alert log 1 7 3 disk almost full",
                           "alert msgbox 5 2 1 Notice|the session ends at noon",
                           "alert access 4 one two", "alert kind 9", "expect-shutdown")
        p, _ = self.started(a)
        alerts = []
        while len(alerts) < 4:
            m = p.recv(WAIT)
            if m.type == IpcType.Alert:
                alerts.append(m)
        self.assertEqual([m.byte(0) for m in alerts], [0, 1, 2, 9])
        p.disconnect()
        self.assertEqual(a.finish(), 0, "\n".join(a.lines))


def main():
    missing = [what for what, ok in (("the built service", EXE is not None),
                                     ("qv_appliance", os.access(SIM, os.X_OK)),
                                     ("the openssl command", shutil.which("openssl") is not None)) if not ok]
    if missing:
        print("SKIP: needs " + ", ".join(missing), file=sys.stderr)
        return 77
    result = unittest.main(exit=False).result
    for test, reason in result.skipped:
        print("SKIPPED %s: %s" % (test, reason), file=sys.stderr)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
