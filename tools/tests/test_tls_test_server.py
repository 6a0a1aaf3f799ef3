"""Tests of tls_test_server.py with openssl s_client and a raw-socket client
whose ClientHello is marked with the private compression method 0xEC."""

import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))

import tls_test_server as tts  # noqa: E402

HAVE_OPENSSL = shutil.which("openssl") is not None


def have_ipv6():
    try:
        s = socket.socket(socket.AF_INET6)
        s.bind(("::1", 0))
        s.close()
        return True
    except OSError:
        return False


def mark_by_offsets(record):
    """The client's rewrite, by the ClientHello offsets: N at 46 + S + K, 0xEC
    before the last method, record length (3-4) and handshake length (6-8) + 1."""
    s = record[43]
    k = int.from_bytes(record[44 + s:46 + s], "big")
    c = 46 + s + k
    n = record[c]
    out = bytearray(record)
    out.insert(c + n, 0xEC)
    out[c] = n + 1
    out[3:5] = (int.from_bytes(record[3:5], "big") + 1).to_bytes(2, "big")
    out[6:9] = (int.from_bytes(record[6:9], "big") + 1).to_bytes(3, "big")
    return bytes(out)


def client_hello(max_version=ssl.TLSVersion.TLSv1_3, alpn=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.maximum_version = max_version
    if alpn:
        ctx.set_alpn_protocols(alpn)
    inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(inc, out, server_hostname="vpn.test")
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return out.read()


@unittest.skipUnless(HAVE_OPENSSL, "no openssl command")
class TlsServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="qv-tls-")
        cls.certs = os.path.join(cls.tmp, "certs")
        if not tts.make_certs(cls.certs):
            raise unittest.SkipTest("no openssl command")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, True)

    def server(self, mode="good", **kw):
        kw.setdefault("conn_timeout", 10.0)
        s = tts.TlsTestServer(mode, self.certs, **kw)
        s.start()
        self.addCleanup(s.stop)
        return s

    def s_client(self, port, *args, host="127.0.0.1", data=b"ping\n", timeout=15):
        target = "[%s]:%d" % (host, port) if ":" in host else "%s:%d" % (host, port)
        cmd = ["openssl", "s_client", "-connect", target, "-servername", "vpn.test",
               "-CAfile", os.path.join(self.certs, "ca.pem"), "-verify_hostname", "vpn.test", *args]
        t0 = time.monotonic()
        r = subprocess.run(cmd, input=data, capture_output=True, timeout=timeout)
        return r, r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace"), time.monotonic() - t0

    def test_good_chain_with_alpn_over_tls12_and_tls13(self):
        for flag, version in (("-tls1_2", "TLSv1.2"), ("-tls1_3", "TLSv1.3")):
            with self.subTest(version=version):
                s = self.server()
                r, text, _ = self.s_client(s.port, flag, "-alpn", "RIVIV")
                self.assertIn("Verify return code: 0 (ok)", text)
                self.assertIn("ALPN protocol: RIVIV", text)
                hello = s.wait_for("client_hello")
                self.assertEqual((hello["sni"], hello["alpn"], hello["compression"], hello["marked"]),
                                 ("vpn.test", ["RIVIV"], [0], False))
                hs = s.wait_for("handshake")
                self.assertEqual((hs["ok"], hs["version"], hs["alpn"]), (True, version, "RIVIV"))
                self.assertIsNotNone(s.wait_for("data", bytes=5))

    def test_certificate_faults_give_their_verification_codes(self):
        cases = [("selfsigned", 18), ("unknownca", 20), ("wrongname", 62)]
        for mode, code in cases:
            with self.subTest(mode=mode):
                s = self.server(mode)
                _, text, _ = self.s_client(s.port)
                self.assertTrue("Verify return code: %d " % code in text or
                                "verify error:num=%d:" % code in text, text)

    def test_client_certificate_required(self):
        s = self.server("clientcert")
        self.s_client(s.port, "-tls1_3")
        hs = s.wait_for("handshake")
        self.assertFalse(hs["ok"])
        s = self.server("clientcert")
        _, text, _ = self.s_client(s.port, "-cert", os.path.join(self.certs, "client.pem"),
                                   "-key", os.path.join(self.certs, "client.key"))
        hs = s.wait_for("handshake")
        self.assertTrue(hs["ok"], hs)
        self.assertIn("qv test user", hs["client_cert"])

    def test_pkcs12_files_open_with_the_store_pass_phrase(self):
        for name in ("client.p12", "client-rsa.p12"):
            with self.subTest(name=name):
                r = subprocess.run(["openssl", "pkcs12", "-in", os.path.join(self.certs, name), "-noout",
                                    "-passin", "pass:0123456789abcdef0123456789abcdef"],
                                   capture_output=True, timeout=20)
                self.assertEqual(r.returncode, 0, r.stderr)
                r = subprocess.run(["openssl", "pkcs12", "-in", os.path.join(self.certs, name), "-noout",
                                    "-passin", "pass:wrong"], capture_output=True, timeout=20)
                self.assertNotEqual(r.returncode, 0)

    def test_close_at_once_fails_the_client_quickly(self):
        s = self.server("close")
        r, _, elapsed = self.s_client(s.port)
        self.assertNotEqual(r.returncode, 0)
        self.assertLess(elapsed, 5)
        self.assertIsNotNone(s.wait_for("closed", reason="closed at once"))

    def test_silent_server_never_answers(self):
        s = self.server("silent")
        with socket.create_connection(("127.0.0.1", s.port), timeout=5) as c:
            c.sendall(client_hello())
            c.settimeout(1.0)
            with self.assertRaises(socket.timeout):
                c.recv(1)
        self.assertIsNotNone(s.wait_for("closed", reason="end of stream"))
        self.assertIsNone(s.wait_for("client_hello", timeout=0.1))

    @unittest.skipUnless(have_ipv6(), "no IPv6 loopback")
    def test_ipv6_loopback(self):
        s = self.server(host="::1")
        _, text, _ = self.s_client(s.port, host="::1")
        self.assertIn("Verify return code: 0 (ok)", text)

    def marked_handshake(self, port, version, mark=True):
        """A raw-socket client: its ClientHello is marked before it leaves.
        Answers (handshake ok, echoed bytes or the error text)."""
        ctx = ssl.create_default_context(cafile=os.path.join(self.certs, "ca.pem"))
        ctx.minimum_version = ctx.maximum_version = version
        inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = ctx.wrap_bio(inc, out, server_hostname="vpn.test")
        deadline = time.monotonic() + 10
        with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
            try:
                tls.do_handshake()
            except ssl.SSLWantReadError:
                pass
            hello = out.read()
            c.sendall(mark_by_offsets(hello) if mark else hello)

            def pump():
                c.sendall(out.read())
                c.settimeout(max(0.1, deadline - time.monotonic()))
                data = c.recv(65536)
                if not data:
                    raise ConnectionError("server closed the connection")
                inc.write(data)
            try:
                while True:
                    try:
                        tls.do_handshake()
                        break
                    except ssl.SSLWantReadError:
                        pump()
                tls.write(b"ping")
                c.sendall(out.read())
                while True:
                    try:
                        return True, tls.read(4)
                    except ssl.SSLWantReadError:
                        pump()
            except (ssl.SSLError, ConnectionError, socket.timeout) as exc:
                return False, str(exc)

    def test_marked_client_hello_is_stripped_and_the_handshake_completes(self):
        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            with self.subTest(version=version.name):
                s = self.server(alpn=())
                ok, echoed = self.marked_handshake(s.port, version)
                self.assertTrue(ok, echoed)
                self.assertEqual(echoed, b"ping")
                hello = s.wait_for("client_hello")
                self.assertEqual((hello["compression"], hello["mark_index"], hello["stripped"], hello["alpn"]),
                                 ([0xEC, 0], 0, True, None))

    def test_stock_server_fails_a_marked_client_quickly(self):
        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            with self.subTest(version=version.name):
                s = self.server(mark="stock")
                t0 = time.monotonic()
                ok, err = self.marked_handshake(s.port, version)
                self.assertFalse(ok)
                self.assertLess(time.monotonic() - t0, 5)
                self.assertFalse(s.wait_for("handshake")["ok"])
                self.assertFalse(s.wait_for("client_hello")["stripped"])

    def test_command_line_reports_its_port(self):
        report = os.path.join(self.tmp, "report.jsonl")
        p = subprocess.Popen([sys.executable, os.path.join(HERE, "..", "tls_test_server.py"),
                              "--certs", self.certs, "--lifetime", "30", "--report", report])
        self.addCleanup(p.kill)
        deadline = time.monotonic() + 10
        first = None
        while first is None and time.monotonic() < deadline:
            if os.path.exists(report):
                with open(report) as f:
                    line = f.readline()
                if line.endswith("\n"):
                    first = json.loads(line)
            time.sleep(0.05)
        self.assertEqual(first["event"], "listening")
        _, text, _ = self.s_client(first["port"], "-alpn", "RIVIV")
        self.assertIn("Verify return code: 0 (ok)", text)
        p.terminate()
        self.assertEqual(p.wait(timeout=10), 0)


class ClientHelloParsingTest(unittest.TestCase):
    def test_hello_fields(self):
        info = tts.parse_client_hello(client_hello(alpn=["RIVIV", "h2"]))
        self.assertEqual((info["sni"], info["alpn"], info["compression"]), ("vpn.test", ["RIVIV", "h2"], [0]))
        self.assertIn("0x0304", info["versions"])

    def test_mark_round_trip_matches_the_offsets(self):
        hello = client_hello(ssl.TLSVersion.TLSv1_2)
        marked = tts.insert_mark(hello)
        self.assertEqual(marked, mark_by_offsets(hello))
        info = tts.parse_client_hello(marked)
        self.assertEqual(info["compression"], [0xEC, 0])
        restored, idx = tts.strip_mark(marked, info)
        self.assertEqual((restored, idx), (hello, 0))
        self.assertEqual(tts.strip_mark(hello, tts.parse_client_hello(hello)), (hello, -1))

    def test_truncated_and_corrupted_hellos_do_not_parse_past_the_end(self):
        hello = client_hello()
        for cut in range(len(hello)):
            with self.subTest(cut=cut):
                self.assertIsNone(tts.parse_client_hello(hello[:cut]))
        for off in range(0, 60):
            bad = bytearray(hello)
            bad[off] ^= 0xFF
            tts.parse_client_hello(bytes(bad))    # any answer, but no exception


if __name__ == "__main__":
    unittest.main()
