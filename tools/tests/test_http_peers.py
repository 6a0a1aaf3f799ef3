"""Tests of the HTTP test server (http_test_server.py) in each mode and of the
proxy launcher (proxy_peer.py) with tinyproxy and microsocks when installed."""

import json
import os
import shutil
import socket
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "..")
sys.path.insert(0, TOOLS)

import http_test_server as hts  # noqa: E402


def start(argv):
    proc = subprocess.Popen([sys.executable] + argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    line = proc.stdout.readline()
    if not line:
        proc.wait(timeout=5)
        return proc, None
    return proc, json.loads(line)["port"]


def stop(proc):
    proc.terminate()
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=5)


def fetch(port, timeout=3.0):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(b"GET /x HTTP/1.1\r\nHost: h\r\n\r\n")
    data = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except socket.timeout:
        data += b"<timeout>"
    s.close()
    return data


class HttpServerModes(unittest.TestCase):
    def run_mode(self, mode, *extra):
        proc, port = start([os.path.join(TOOLS, "http_test_server.py"), "--mode", mode, "--size", "100",
                            "--pause", "0", "--conn-timeout", "1.5"] + list(extra))
        self.assertIsNotNone(port)
        try:
            return fetch(port)
        finally:
            stop(proc)

    def test_modes(self):
        body = hts.body_bytes(100)
        cases = [
            ("ok", lambda d: d.startswith(b"HTTP/1.1 200") and d.endswith(body)),
            ("notfound", lambda d: d.startswith(b"HTTP/1.1 404")),
            ("empty", lambda d: b"Content-Length: 0\r\n" in d and d.endswith(b"\r\n\r\n")),
            ("chunked", lambda d: b"Transfer-Encoding: chunked" in d and d.endswith(b"0\r\n\r\n")),
            ("eof", lambda d: d.startswith(b"HTTP/1.0 200") and b"Content-Length" not in d and d.endswith(body)),
            ("hangup", lambda d: b"Content-Length: 100" in d and d.endswith(body[:50])),
            ("silent", lambda d: d in (b"", b"<timeout>")),
        ]
        for mode, check in cases:
            with self.subTest(mode=mode):
                self.assertTrue(check(self.run_mode(mode)), mode)

    def test_body_pattern(self):
        self.assertEqual(hts.body_bytes(20), b"0123456789abcdef0123")
        self.assertEqual(hts.body_bytes(0), b"")


class ProxyLauncher(unittest.TestCase):
    def check(self, kind):
        if shutil.which(kind) is None:
            self.skipTest(kind + " not installed")
        proc, port = start([os.path.join(TOOLS, "proxy_peer.py"), kind, "--user", "u", "--password", "p"])
        self.assertIsNotNone(port)
        try:
            socket.create_connection(("127.0.0.1", port), timeout=2).close()
        finally:
            proc.stdin.close()  # the launcher ends its proxy when its input closes
            proc.wait(timeout=10)
        self.assertEqual(proc.returncode, 0)
        end = time.monotonic() + 5
        refused = False
        while time.monotonic() < end and not refused:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
                time.sleep(0.1)
            except OSError:
                refused = True
        self.assertTrue(refused, "the proxy outlived its launcher")

    def test_tinyproxy(self):
        self.check("tinyproxy")

    def test_microsocks(self):
        self.check("microsocks")


if __name__ == "__main__":
    unittest.main()
