#!/usr/bin/python3
"""End-to-end questions to the user through the real service: CertAccept for
a self-signed and a misnamed appliance certificate (answers 0, 1, 2 and the
next process after 2; answers under a wrong id, late, or behind a disconnect),
a question of the tunnel thread and one of the main thread answered together,
a post-handshake client-certificate request met with Disconnect or SIGTERM,
ClientCert with signing by the user interface's key (RSA on TLS 1.2 and 1.3,
P-256), and proxy credentials through tinyproxy.

The user interface is tools/ui_peer.py, the appliance's TLS side
tools/tls_test_server.py, the proxy tinyproxy started by tools/proxy_peer.py.
Everything listens on loopback. Exits 77 (skipped) without the built service,
the openssl command or python3-cryptography.
"""

import base64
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

import dosi_peer  # noqa: E402
import service_copy  # noqa: E402
import tls_test_server  # noqa: E402
import ui_peer  # noqa: E402
import ipcwire  # noqa: E402
from ipcwire import IpcType  # noqa: E402

EXE = ui_peer.default_exe()
PROXY_PEER = os.path.join(SOURCE, "tools", "proxy_peer.py")


class QuestionCase(service_copy.ServiceCopyCase):
    prefix = "qv-q-"

    @classmethod
    def setUpClass(cls):
        if EXE is None:
            raise unittest.SkipTest("no built QuorvaneConnect in $QV_BINARY_DIR")
        if shutil.which("openssl") is None:
            raise unittest.SkipTest("no openssl command for the test certificates")
        try:
            import cryptography  # noqa: F401
        except ImportError:
            raise unittest.SkipTest("no python3-cryptography for the signer")
        super().setUpClass()

    def server(self, mode, **kw):
        kw.setdefault("echo", False)
        s = tls_test_server.TlsTestServer(mode=mode, certs=self.certs, **kw)
        s.start()
        self.addCleanup(s.stop)
        return s

    def peer(self, cert_answer=0):
        p = self.service_peer(15.0, cert_answer)
        p.questions = []
        for t, handler in list(p.question_handlers.items()):
            def record(q, handler=handler):
                p.questions.append(q)
                return handler(q)
            p.question_handlers[t] = record
        return p

    def start(self, p, port, **connect):
        if "proxy_settings" not in connect:
            connect.setdefault("no_proxy", 1)
        p.connect("127.0.0.1:%d" % port, **connect)
        p.send_msg(IpcType.StartTunnel, {"session_token": p.encrypt("tok"), "alpn": 1})

    def until(self, p, wanted, timeout=40.0):
        """Answers questions until a message of type wanted; returns it."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            self.assertGreater(left, 0, "no %s" % wanted)
            m = p.recv(left)
            if m.type == wanted:
                return m
            if m.type in (IpcType.CertAccept, IpcType.ClientCert, IpcType.SignData,
                          IpcType.Authentication):
                p.answer(m)

    def drive(self, p, srv, timeout=40.0):
        """Answers the service's questions until the server reports a handshake
        (its report) or the service ends the session (None, the notice)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            # Application data from the client: it accepted the server too.
            if srv.wait_for("data", timeout=0.05) is not None:
                return srv.wait_for("handshake", timeout=1), None
            failed = srv.wait_for("handshake", timeout=0, ok=False)
            if failed is not None:
                return failed, None
            try:
                m = p.recv(0.2)
            except ui_peer.PeerTimeout:
                continue
            if m.type == IpcType.Disconnect:
                return None, m
            if m.type in (IpcType.CertAccept, IpcType.ClientCert, IpcType.SignData,
                          IpcType.Authentication):
                p.answer(m)
        self.fail("neither a handshake nor the end of the session")

    def assert_up(self, p, srv, timeout=40.0):
        report, notice = self.drive(p, srv, timeout)
        self.assertIsNotNone(report, notice and ui_peer.nested_error(notice))
        self.assertTrue(report["ok"], report)

    def assert_failed(self, p, srv, timeout=40.0):
        """The start failed with the error reaching the user."""
        report, notice = self.drive(p, srv, timeout)
        if notice is None:
            self.assertFalse(report["ok"] and report.get("client_cert"), report)
            notice = self.until(p, IpcType.Disconnect, timeout)
        err = ui_peer.error_record(ui_peer.nested_error(notice))
        self.assertTrue(err["eCode"] or err["exCode"] or err["sCode"], err)

    def codes(self, p):
        return [q.u64(1) for q in p.questions if q.type == IpcType.CertAccept]

    def pub_certs(self):
        found = []
        for root, _, files in os.walk(self.app):
            if os.path.basename(root) == "PUB_CERT":
                found += files
        return found

    def handshake_ok(self, srv, timeout=20):
        return srv.wait_for("handshake", timeout=timeout, ok=True) is not None

    def end(self, p):
        p.disconnect()
        p.close()

    def question(self, p):
        m = p.expect(IpcType.CertAccept, timeout=20, answer_questions=False, allow_other=True)
        self.assertEqual(m.u64(1), 18)
        return m

    def answer_bytes(self, q, answer, ipc_id=None):
        return ipcwire.build(IpcType.CertAccept, ipcwire.TO_SERVICE, {"answer": answer},
                             version=ipcwire.VERSION_REQUEST,
                             ipc_id=q.ipc_id if ipc_id is None else ipc_id)


class CertAccept(QuestionCase):
    def test_selfsigned_answers(self):
        for answer, ok in ((0, False), (1, True)):
            with self.subTest(answer=answer):
                srv = self.server("selfsigned")
                p = self.peer(answer)
                self.start(p, srv.port)
                if ok:
                    self.assert_up(p, srv)
                    self.end(p)
                else:
                    self.assert_failed(p, srv)
                    p.close()
                self.assertEqual(self.codes(p), [18])
                self.assertEqual(self.pub_certs(), [])

    def test_permanent_then_next_process_does_not_ask(self):
        srv = self.server("selfsigned")
        p = self.peer(2)
        self.start(p, srv.port)
        self.assert_up(p, srv)
        self.assertEqual(self.codes(p), [18])
        self.assertEqual(len(self.pub_certs()), 1)
        self.end(p)
        self.assertEqual(p.wait_exit(15), 0)

        srv2 = self.server("selfsigned")
        q = self.peer(0)
        self.start(q, srv2.port)
        self.assert_up(q, srv2)
        self.assertEqual(self.codes(q), [])
        self.end(q)

    def test_wrong_name_asks_with_50(self):
        srv = self.server("wrongname")
        p = self.peer(1)
        self.start(p, srv.port)
        self.assert_up(p, srv)
        self.assertEqual(self.codes(p), [50])
        self.end(p)

    def test_peer_closing_during_the_question(self):
        srv = self.server("selfsigned")
        p = self.peer()
        self.start(p, srv.port)
        m = p.expect(IpcType.CertAccept, timeout=20, answer_questions=False, allow_other=True)
        self.assertEqual(m.u64(1), 18)
        p.close()  # the link drops while the tunnel thread waits
        self.assertIsNotNone(srv.wait_for("handshake", timeout=20, ok=False))

    def test_answer_under_another_id_is_no_match(self):
        # An acceptance under an id the service never asked with, then the
        # real question's refusal, in one write: only the refusal counts.
        srv = self.server("selfsigned")
        p = self.peer()
        self.start(p, srv.port)
        q = self.question(p)
        stray = q.ipc_id ^ 0x5A5A or 1
        p.send_raw(self.answer_bytes(q, 1, stray) + self.answer_bytes(q, 0))
        self.assert_failed(p, srv)
        self.assertIsNone(srv.wait_for("data", timeout=0))
        self.assertEqual(p.wait_exit(15), 0)

    def test_late_answer_after_the_server_left(self):
        # The appliance gives up on the handshake while the user decides; the
        # acceptance that comes afterwards ends the start with an error.
        srv = self.server("selfsigned", conn_timeout=2.0)
        p = self.peer()
        self.start(p, srv.port)
        q = self.question(p)
        self.assertIsNotNone(srv.wait_for("closed", timeout=10))
        p.reply(q, {"answer": 1})
        notice = self.until(p, IpcType.Disconnect)
        err = ui_peer.error_record(ui_peer.nested_error(notice))
        self.assertTrue(err["eCode"] or err["exCode"] or err["sCode"], err)
        self.assertEqual(p.wait_exit(15), 0)

    def test_late_answer_after_the_user_disconnected(self):
        # The disconnect ends the session while the tunnel thread waits; the
        # answer comes in the same write, or after the session's notice when
        # nothing waits for it any more. Either way the service ends cleanly
        # and no certificate is kept.
        for together in (True, False):
            with self.subTest(together=together):
                srv = self.server("selfsigned")
                p = self.peer()
                self.start(p, srv.port)
                q = self.question(p)
                bye = ipcwire.build(IpcType.Disconnect, ipcwire.TO_SERVICE, {},
                                    version=ipcwire.VERSION_REQUEST)
                if together:
                    p.send_raw(bye + self.answer_bytes(q, 2))
                    p.expect(IpcType.Disconnect, timeout=20, answer_questions=False, allow_other=True)
                else:
                    p.send_raw(bye)
                    p.expect(IpcType.Disconnect, timeout=20, answer_questions=False, allow_other=True)
                    try:
                        p.send_raw(self.answer_bytes(q, 2))
                    except ui_peer.PeerClosed:
                        pass  # the service may already have closed the link
                self.assertEqual(p.wait_exit(15), 0)
                self.assertIsNone(srv.wait_for("data", timeout=0))
                self.assertEqual(self.pub_certs(), [])
                p.close()


class ClientCert(QuestionCase):
    def run_client(self, key, leaf, max_version=None, signer=True):
        srv = self.server("clientcert", max_version=max_version)
        p = self.peer()
        p.client_chain = ui_peer.pem_chain_der([os.path.join(self.certs, leaf),
                                               os.path.join(self.certs, "clientca.pem")])
        if signer:
            p.signer = ui_peer.key_signer(os.path.join(self.certs, key))
        self.start(p, srv.port)
        return srv, p

    def test_signing_by_the_user_interface(self):
        for key, leaf, version in (("client-rsa.key", "client-rsa.pem", "1.2"),
                                   ("client-rsa.key", "client-rsa.pem", "1.3"),
                                   ("client.key", "client.pem", None)):
            with self.subTest(key=key, version=version):
                srv, p = self.run_client(key, leaf, version)
                self.assert_up(p, srv)
                self.assertIsNotNone(srv.wait_for("handshake", ok=True)["client_cert"])
                types = [q.type for q in p.questions]
                self.assertIn(IpcType.ClientCert, types)
                self.assertIn(IpcType.SignData, types)
                self.end(p)

    def test_refusal_and_signing_failure_reach_the_user(self):
        for chain, signer in ((False, False), (True, False)):
            with self.subTest(chain=chain, signer=signer):
                srv, p = self.run_client("client.key", "client.pem", signer=signer)
                if not chain:
                    p.client_chain = None
                self.assert_failed(p, srv)
                p.close()


class PostHandshakeRequest(QuestionCase):
    def test_disconnect_or_sigterm_instead_of_the_answer(self):
        # The appliance asks for the client certificate right after a TLS 1.3
        # handshake, while the user still decides on its name: the request is
        # then waiting when the tunnel's first read runs inside its locked
        # dispatch. The user ends the session instead of choosing; the stop
        # needs the tunnel's lock, which the question must not hold.
        for how in ("disconnect", "sigterm"):
            with self.subTest(how=how):
                srv = self.server("wrongname", post_handshake_cert=True)
                p = self.peer()
                self.start(p, srv.port)
                name = p.expect(IpcType.CertAccept, timeout=20, answer_questions=False, allow_other=True)
                self.assertIsNotNone(srv.wait_for("cert_request", timeout=20))
                p.reply(name, {"answer": 1})
                p.expect(IpcType.ClientCert, timeout=20, answer_questions=False, allow_other=True)
                start = time.monotonic()
                if how == "disconnect":
                    p.send_raw(ipcwire.build(IpcType.Disconnect, ipcwire.TO_SERVICE, {},
                                             version=ipcwire.VERSION_REQUEST))
                    p.expect(IpcType.Disconnect, timeout=15, answer_questions=False, allow_other=True)
                    self.assertLess(time.monotonic() - start, 6)
                    self.assertEqual(p.wait_exit(15), 0)
                else:
                    os.kill(p.service_pid or p.child.pid, signal.SIGTERM)
                    p.expect_closed(15)
                    self.assertEqual(p.wait_exit(15), 4)
                self.assertLess(time.monotonic() - start, 10)
                self.assertIsNotNone(srv.wait_for("closed", timeout=10))
                p.close()


class TwoThreads(QuestionCase):
    def test_both_questions_answered_in_one_write_in_reverse_order(self):
        # The tunnel thread waits on CertAccept for the appliance; a DoSi
        # certificate rule then makes the main thread ask ClientCert. Both
        # answers go in one write, the later question's first.
        from cryptography import x509
        srv = self.server("selfsigned")
        p = self.peer()
        self.start(p, srv.port)
        accept = self.question(p)
        with open(os.path.join(self.certs, "clientca.pem"), "rb") as f:
            ca = x509.load_pem_x509_certificate(f.read())
        issuer = base64.b64encode(ca.subject.public_bytes()).decode()
        p.send_raw(dosi_peer.request(["c1=CERTIFICATE,1,FALSE,,%s" % issuer]))
        choose = p.expect(IpcType.ClientCert, timeout=20, answer_questions=False, allow_other=True)
        self.assertNotEqual(choose.ipc_id, accept.ipc_id)
        chain = ui_peer.pem_chain_der([os.path.join(self.certs, "client.pem"),
                                       os.path.join(self.certs, "clientca.pem")])
        p.send_raw(ipcwire.build(IpcType.ClientCert, ipcwire.TO_SERVICE,
                                 {"result": 1, "cert_count": len(chain), "chain": chain},
                                 version=ipcwire.VERSION_REQUEST, ipc_id=choose.ipc_id) +
                   self.answer_bytes(accept, 1))
        rules = dosi_peer.answer(p.expect(IpcType.DoSi, timeout=20, answer_questions=False,
                                          allow_other=True).raw)["rules"]
        self.assertEqual([r["result"] for r in rules], [1])
        self.assertEqual(rules[0]["subs"][:1], [base64.b64encode(chain[0]).decode()])
        self.assert_up(p, srv)
        self.assertEqual(self.codes(p), [])  # nothing asked again
        self.end(p)


class ProxyCredentials(QuestionCase):
    def proxy(self):
        if shutil.which("tinyproxy") is None:
            self.skipTest("no tinyproxy")
        proc = subprocess.Popen([sys.executable, PROXY_PEER, "tinyproxy", "--user", "qvuser",
                                 "--password", "qv-pass", "--lifetime", "120"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)
        # The peer lives while its standard input stays open.
        self.addCleanup(lambda: (proc.stdin.close(), proc.wait(10), proc.stdout.close()))
        line = proc.stdout.readline()
        if not line:
            self.skipTest("tinyproxy could not start")
        info = json.loads(line)
        return info["port"]

    def test_credentials_reach_the_proxy_and_cancel_ends_the_start(self):
        port = self.proxy()
        for creds, ok in ((("qvuser", "qv-pass"), True), (None, False)):
            with self.subTest(ok=ok):
                srv = self.server("good")
                p = self.peer()
                p.proxy_credentials = creds
                self.start(p, srv.port,
                           proxy_settings={"mode": 2, "https_host": "127.0.0.1", "https_port": port})
                if ok:
                    self.assert_up(p, srv)
                    self.end(p)
                else:
                    self.assert_failed(p, srv, 60)
                    p.close()
                self.assertIn(IpcType.Authentication, [q.type for q in p.questions])


if __name__ == "__main__":
    unittest.main(verbosity=2)
