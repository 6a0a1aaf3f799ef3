#!/usr/bin/python3
"""End-to-end tunnel sessions of the real service: Connect, StartTunnel,
TunnelStatus, TunnelOff, Disconnect and SIGTERM, with the user interface
played by tools/ui_peer.py and the appliance's TLS side by
tools/tls_test_server.py (directly, and through tinyproxy and microsocks
started by tools/proxy_peer.py).

The service runs from a copy in a temporary directory whose cert.pem is the
test root CA, so that the test server's chain verifies. Everything listens on
loopback. Exits 77 (skipped) without the built service or the openssl command.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

SOURCE = os.environ.get("QV_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tools"))

import ipcwire as w  # noqa: E402
import service_copy  # noqa: E402
import tls_test_server  # noqa: E402
import ui_peer  # noqa: E402
from ipcwire import IpcType  # noqa: E402

EXE = ui_peer.default_exe()
PROXY_PEER = os.path.join(SOURCE, "tools", "proxy_peer.py")
ECONNREFUSED = 111

# StartTunnel status codes of the TunnelStatus notice.
STATUS_CONNECTING = 1
# A session token as the protocol sends it: 16 bytes, Base64.
TOKEN16 = "AAECAwQFBgcICQoLDA0ODw=="


class TunnelCase(service_copy.ServiceCopyCase):
    prefix = "qv-tun-"

    @classmethod
    def setUpClass(cls):
        if EXE is None:
            raise unittest.SkipTest("no built QuorvaneConnect in $QV_BINARY_DIR")
        if shutil.which("openssl") is None:
            raise unittest.SkipTest("no openssl command for the test certificates")
        super().setUpClass()

    def server(self, mode="good", **kw):
        # No echo: the client's own VERSION sent back would move the protocol
        # on, racing the test's TunnelOff.
        kw.setdefault("echo", False)
        s = tls_test_server.TlsTestServer(mode=mode, certs=self.certs, **kw)
        s.start()
        self.addCleanup(s.stop)
        return s

    def peer(self):
        return self.service_peer(15.0)

    def log_text(self):
        path = os.path.join(self.app, "QuorvaneConnect", "library", "logs", "QuorvaneConnect.log")
        with open(path, errors="replace") as f:
            return f.read()

    def statuses(self, p, until_type, timeout=40.0):
        """Status codes of the TunnelStatus notices until a message of until_type."""
        seen = []
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            self.assertGreater(left, 0, "no %s; statuses %s" % (until_type, seen))
            m = p.recv(left)
            if m.type == IpcType.TunnelStatus:
                seen.append(m.byte(1))
            elif m.type == until_type:
                return seen, m
            elif m.type == IpcType.CertAccept:
                p.answer(m)

    def wait_log(self, text, timeout=15.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.log_text():
                return True
            time.sleep(0.1)
        return False

    def assert_thread_ended(self):
        log = self.log_text()
        self.assertEqual(log.count("Starting TunThrd"), log.count("Ending TunThrd"), "thread left running")


class ConnectRequest(TunnelCase):
    def test_connect_answer_then_logon(self):
        p = self.peer()
        ans = p.connect("127.0.0.1:9", no_proxy=1)
        self.assertEqual(ans.raw, bytes([0x11, 3, 0, 0, 8, 0, 0, 0]))
        # LOGON: TunnelOff is allowed there and answered.
        self.assertEqual(p.tunnel_off().raw, bytes([0x11, 15, 0, 0, 8, 0, 0, 0]))

    def test_connect_without_server_then_start_tunnel_refused(self):
        p = self.peer()
        p.send_msg(IpcType.Connect, {"no_proxy": 1})
        self.assertEqual(p.expect_error()["eCode"], 4)
        p.send_msg(IpcType.StartTunnel, {"launch_mode": 1})
        self.assertEqual(p.expect_error()["eCode"], 4)
        self.assertNotIn("Starting TunThrd", self.log_text())

    def test_user_agent_and_server_url_in_log(self):
        p = self.peer()
        p.connect("https://someone:secret@127.0.0.1:9/x", no_proxy=1, ua_suffix="a\r\nX-Bad: 1" + "z" * 300)
        log = self.log_text()
        self.assertNotIn("secret", log)
        line = [l for l in log.splitlines() if "VPNServer[" in l][0]
        ua = line.split("UA[", 1)[1].split("] ESP[", 1)[0]
        self.assertEqual(len(ua), 255)
        self.assertTrue(ua.startswith("Vantorel RXM - aX-Bad: 1zz"), ua)


class StartTunnel(TunnelCase):
    def start(self, p, server, **values):
        p.send_msg(IpcType.StartTunnel, dict({"session_token": p.encrypt("tok-123456")}, **values))

    def test_marking_by_request_and_status_order(self):
        for alpn, want_alpn, want_mark in ((1, ["RIVIV"], False), (0, None, True)):
            with self.subTest(alpn=alpn):
                srv = self.server()
                p = self.peer()
                p.connect("127.0.0.1:%d" % srv.port, no_proxy=1)
                self.start(p, srv, alpn=alpn)
                hello = srv.wait_for("client_hello", timeout=20)
                self.assertIsNotNone(hello, "no ClientHello reached the server")
                self.assertEqual(hello["alpn"], want_alpn)
                self.assertEqual(hello["marked"], want_mark)
                self.assertIsNotNone(srv.wait_for("handshake", timeout=20, ok=True))
                m = p.recv(10, skip=ui_peer.HOST_EVENTS)
                self.assertEqual((m.type, m.byte(1)), (IpcType.TunnelStatus, STATUS_CONNECTING))
                self.assertEqual(p.tunnel_off(timeout=20).type, IpcType.TunnelOff)
                self.assertTrue(self.wait_log("Ending TunThrd"))
                self.assert_thread_ended()
                self.assertNotIn("tok-123456", self.log_text())
                p.disconnect()
                p.close()

    def test_port_file_replaces_appliance_port(self):
        srv = self.server()
        home = os.path.join(self.app, "QuorvaneConnect")
        os.makedirs(home, exist_ok=True)
        p = self.peer()
        with open(os.path.join(home, "qrc.vlm"), "w") as f:
            f.write("%d\n" % srv.port)
        p.connect("127.0.0.1:9", no_proxy=1)
        self.start(p, srv)
        self.assertIsNotNone(srv.wait_for("accept", timeout=20), "the port file was not used")
        p.disconnect()

    def assert_failure_ends_session(self, port, want_ecode=None, timeout=60.0):
        p = self.peer()
        p.connect("127.0.0.1:%d" % port, no_proxy=1)
        self.start(p, None)
        seen, notice = self.statuses(p, IpcType.Disconnect, timeout)
        self.assertEqual(seen[:1], [STATUS_CONNECTING])
        err = ui_peer.error_record(ui_peer.nested_error(notice))
        self.assertEqual(err["type"], 4)
        if want_ecode is not None:
            self.assertEqual(err["eCode"], want_ecode)
        else:
            self.assertTrue(err["eCode"] or err["exCode"] or err["sCode"], err)
        self.assertEqual(p.wait_exit(15), 0)
        self.assert_thread_ended()

    def test_refused_connection(self):
        srv = self.server()
        port = srv.port
        srv.stop()
        self.assert_failure_ends_session(port, ECONNREFUSED)

    def test_server_that_closes(self):
        self.assert_failure_ends_session(self.server(mode="close").port)

    def test_server_that_never_answers(self):
        # Ends with the handshake's time-out (30 s).
        self.assert_failure_ends_session(self.server(mode="silent").port, timeout=90.0)


class StoppingTheThread(TunnelCase):
    def running(self, srv):
        p = self.peer()
        p.connect("127.0.0.1:%d" % srv.port, no_proxy=1)
        p.send_msg(IpcType.StartTunnel, {"session_token": p.encrypt("tok"), "alpn": 1})
        self.assertIsNotNone(srv.wait_for("handshake", timeout=20, ok=True))
        return p

    def test_disconnect_ends_thread(self):
        srv = self.server()
        p = self.running(srv)
        err = p.disconnect()
        self.assertEqual(err.type, IpcType.Error)
        self.assertEqual(p.wait_exit(15), 0)
        self.assert_thread_ended()
        self.assertIn("Ending TunThrd", self.log_text())

    def test_sigterm_ends_thread(self):
        srv = self.server()
        p = self.running(srv)
        os.kill(p.service_pid or p.child.pid, signal.SIGTERM)
        p.expect_closed(timeout=20)
        p.wait_exit(15)
        self.assert_thread_ended()
        self.assertIn("Ending TunThrd", self.log_text())

    def test_tunnel_off_while_starting(self):
        # The server never answers the handshake: TunnelOff stops the start.
        srv = self.server(mode="silent")
        p = self.peer()
        p.connect("127.0.0.1:%d" % srv.port, no_proxy=1)
        p.send_msg(IpcType.StartTunnel, {"session_token": p.encrypt("tok")})
        self.assertIsNotNone(srv.wait_for("accept", timeout=20))
        start = time.monotonic()
        self.assertEqual(p.tunnel_off(timeout=30).type, IpcType.TunnelOff)
        self.assertLess(time.monotonic() - start, 25)
        self.assert_thread_ended()
        p.expect_nothing(1.0)
        p.disconnect()


class ThroughProxies(TunnelCase):
    def proxy(self, kind):
        if shutil.which(kind) is None:
            self.skipTest("%s is not installed" % kind)
        proc = subprocess.Popen([sys.executable, PROXY_PEER, kind], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (proc.stdin.close(), proc.wait(15), proc.stdout.close()))
        line = proc.stdout.readline()
        if proc.poll() == 77:
            self.skipTest("%s could not start" % kind)
        info = json.loads(line)
        self.assertEqual(info["event"], "listening")
        return info["port"]

    def test_start_and_stop_through_proxy(self):
        for kind, key_host, key_port in (("tinyproxy", "https_host", "https_port"),
                                         ("microsocks", "socks_host", "socks_port")):
            with self.subTest(kind=kind):
                port = self.proxy(kind)
                srv = self.server()
                p = self.peer()
                p.connect("127.0.0.1:%d" % srv.port,
                          proxy_settings={"mode": 2, key_host: "127.0.0.1", key_port: port})
                p.send_msg(IpcType.StartTunnel, {"session_token": p.encrypt("tok"), "alpn": 1})
                self.assertIsNotNone(srv.wait_for("handshake", timeout=20, ok=True))
                # The client logs its proxy use after its side of the handshake.
                self.assertTrue(self.wait_log("usingProxy<1>"), "no proxy use in the log")
                self.assertEqual(p.tunnel_off(timeout=20).type, IpcType.TunnelOff)
                self.assert_thread_ended()
                p.disconnect()
                p.close()

    def test_refused_through_proxy(self):
        port = self.proxy("microsocks")
        srv = self.server()
        dead = srv.port
        srv.stop()
        p = self.peer()
        p.connect("127.0.0.1:%d" % dead, proxy_settings={"mode": 2, "socks_host": "127.0.0.1",
                                                         "socks_port": port})
        p.send_msg(IpcType.StartTunnel, {"session_token": p.encrypt("tok")})
        seen, notice = self.statuses(p, IpcType.Disconnect, 60)
        err = ui_peer.error_record(ui_peer.nested_error(notice))
        self.assertTrue(err["eCode"] or err["exCode"] or err["sCode"], err)
        self.assertEqual(p.wait_exit(15), 0)
        self.assert_thread_ended()


class AgainstTheSimulator(TunnelCase):
    """StartTunnel through the real service reaches the protocol's steps with
    the appliance simulator; the protocol itself is tested with it elsewhere."""

    def simulator(self, *steps):
        exe = os.path.join(os.environ.get("QV_BINARY_DIR", ""), "tools", "appliance", "qv_appliance")
        if not os.access(exe, os.X_OK):
            self.skipTest("no built qv_appliance")
        cmd = [exe, "--cert", os.path.join(self.certs, "server-chain.pem"),
               "--key", os.path.join(self.certs, "server.key"), "--timeout", "30"]
        for st in steps:
            cmd += ["--step", st]
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(lambda: (proc.poll() is None and proc.kill(), proc.wait(10), proc.stdout.close()))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            line = proc.stdout.readline()
            if line.startswith("listening "):
                return proc, int(line.split()[1])
            if not line and proc.poll() is not None:
                break
        self.fail("the simulator did not start")

    def test_start_reaches_connected_and_disconnect_shuts_down(self):
        # The configuration brings up a tun interface with routes and DNS:
        # only inside the namespace sandbox (its own CTest entry).
        if not os.environ.get("QV_SANDBOX"):
            self.skipTest("sets up a tun interface: runs inside tools/netns-sandbox.sh only")
        proc, port = self.simulator("version 1.2", "vip4 10.1.2.3", "prefix 24",
                                    "expect-shutdown")
        p = self.peer()
        p.connect("127.0.0.1:%d" % port, no_proxy=1)
        p.send_msg(IpcType.StartTunnel, {"session_token": p.encrypt(TOKEN16), "alpn": 1,
                                         "tp_ver_neg": 1})
        seen, answer = self.statuses(p, IpcType.StartTunnel, 40)
        self.assertEqual(seen[:2], [STATUS_CONNECTING, 2])
        self.assertTrue(self.wait_log("[TUNNELCONFIG -> CONNECTED]"))
        p.disconnect()
        self.assertEqual(p.wait_exit(15), 0)
        self.assert_thread_ended()
        out, _ = proc.communicate(timeout=30)
        self.assertIn("shutdown-from-client", out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
