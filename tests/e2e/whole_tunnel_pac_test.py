#!/usr/bin/python3
"""The browser proxy files of a whole tunnel: the real service brings a tunnel
up to the appliance simulator, whose configuration names a PAC of the
appliance (attribute 2) served by the resource host behind the tunnel.

Checked: while the tunnel is up the PAC files are in the proxy directory of
the app dir ("library/proxy" of the program home), mode 0644, owned by the
real user; node evaluates the written FindProxyForURL for a resource host, an
outside host and the appliance; the files are gone after Disconnect, after a
lost tunnel (the simulator drops the connection) and after SIGTERM. While
the user's own PAC is downloaded and its server holds the request, a
Disconnect ends the session at once, and a ReStartTunnel brings up a tunnel
that carries pings.

Must run inside tools/tunnel-sandbox.sh (as root); exits 77 (skipped) with
the reason without it, the built service or simulator, node, or the tools.
"""

import base64
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time

SOURCE = os.environ.get("QV_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tools"))

import ui_peer  # noqa: E402
import whole_tunnel as wt  # noqa: E402
from ipcwire import IpcType  # noqa: E402

HARNESS = os.path.join(SOURCE, "tests", "tunnel", "pac", "harness.js")
VPN_PAC = ".VantorelConnect.pac"
RIP_PAC = ".RIP.pac"
PAC_PORT = 8081
REMOTE_PROXY = "PROXY 10.10.0.10:3128"
# The appliance's own PAC: the corporate names through its proxy, the rest direct.
REMOTE_PAC = ("/* { FindProxyForURL */ function FindProxyForURL(url, host) {\n"
              "  if (dnsDomainIs(host, \".%s\")) return \"%s\";\n"
              "  return \"DIRECT\";\n}\n" % (wt.SUFFIX, REMOTE_PROXY))
PAC_URL = "http://%s:%d/vpn.pac" % (wt.RESOURCE4, PAC_PORT)
# A file server for the resource host. Not "python3 -m http.server": that
# looks its own name up in DNS before it listens, and the sandbox has no DNS.
PAC_SERVER = """
import functools, http.server, socketserver, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[3])
socketserver.TCPServer.allow_reuse_address = True
with socketserver.TCPServer((sys.argv[1], int(sys.argv[2])), handler) as server:
    print("listening", flush=True)
    server.serve_forever()
"""


def pac_answers(path, queries, tail=""):
    """{(url, host): answer} of FindProxyForURL in the file at path, with
    tail appended to the script; and node's output."""
    with open(path) as f:
        script = f.read() + tail
    with tempfile.TemporaryDirectory(prefix="qv-pacq-") as d:
        with open(os.path.join(d, "q.txt"), "w") as q:
            q.write("".join("%s %s\n" % (u, h) for u, h in queries))
        with open(os.path.join(d, "s.pac"), "w") as f:
            f.write(script)
        r = subprocess.run(["node", HARNESS, f.name, q.name], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True, timeout=30)
    answers = {}
    for line in r.stdout.splitlines():
        query, _, answer = line.partition("\t")
        url, _, host = query.partition(" ")
        answers[(url, host)] = answer
    return answers, r.stdout


class HoldingPacServer:
    """The user's PAC server on loopback: the first request is held, never
    answered, and the moment the client closes it noted; later requests get
    a 404 at once."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.listener.settimeout(0.1)
        self.port = self.listener.getsockname()[1]
        self.requests = 0
        self.held_closed = None
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        held = None
        while not self.stop.is_set():
            if held is not None:
                held.settimeout(0)
                try:
                    if held.recv(512) == b"":
                        raise ConnectionError
                except BlockingIOError:
                    pass
                except OSError:
                    held.close()
                    held = None
                    self.held_closed = time.monotonic()
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            self.requests += 1
            if held is None and self.requests == 1:
                held = conn
                continue
            conn.settimeout(2)
            try:
                conn.recv(4096)
                conn.sendall(b"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n")
            except OSError:
                pass
            conn.close()

    def close(self):
        self.stop.set()
        self.thread.join(5)
        self.listener.close()


class WholeTunnelPac(wt.TunnelTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.pac_dir = tempfile.mkdtemp(prefix="qv-wt-pacsrv-")
        body = os.path.join(cls.pac_dir, "vpn.pac")
        with open(body, "w") as f:
            f.write(REMOTE_PAC)
        # On the resource host, behind the tunnel (tools/http_test_server.py
        # serves loopback only); ended by tearDownClass.
        cls.pac_server = wt.Process(wt.ns("res") + [wt.PYTHON, "-u", "-c", PAC_SERVER, wt.RESOURCE4, str(PAC_PORT),
                                                    cls.pac_dir], "pacsrv")
        if not cls.pac_server.wait_line(r"^listening", 10):
            raise RuntimeError("PAC server did not start: %s" % cls.pac_server.text())

    @classmethod
    def tearDownClass(cls):
        cls.pac_server.close()
        shutil.rmtree(cls.pac_dir, True)
        super().tearDownClass()

    def proxy_dir(self, t):
        return os.path.join(t.app, "QuorvaneConnect", "library", "proxy")

    def pac_files(self, t):
        d = self.proxy_dir(t)
        return sorted(n for n in os.listdir(d) if n.endswith(".pac")) if os.path.isdir(d) else []

    def assert_written(self, t, names):
        """Waits (bounded) for the proxy step of the tick, then checks each file."""
        wt.wait_until(lambda: set(names) <= set(self.pac_files(t)), 20)
        self.assertTrue(set(names) <= set(self.pac_files(t)),
                        "files %r in %s\n%s" % (self.pac_files(t), self.proxy_dir(t), t.log()[-3000:]))
        for name in names:
            st = os.lstat(os.path.join(self.proxy_dir(t), name))
            self.assertTrue(stat.S_ISREG(st.st_mode), name)
            self.assertEqual(stat.S_IMODE(st.st_mode), 0o644, name)
            self.assertEqual((st.st_uid, st.st_gid), (os.getuid(), os.getgid()), name)
        # Nothing half-written is left beside them.
        self.assertEqual([n for n in os.listdir(self.proxy_dir(t)) if not n.endswith(".pac")], [])

    def assert_answers(self, t, table, tail=""):
        answers, out = pac_answers(os.path.join(self.proxy_dir(t), VPN_PAC), [q for q, _ in table], tail)
        for query, expected in table:
            self.assertEqual(answers.get(query), expected, "%s\n%s" % (query, out))

    def assert_gone(self, t, what):
        wt.wait_until(lambda: not self.pac_files(t), 10)
        self.assertEqual(self.pac_files(t), [], "PAC files left after %s" % what)

    def test_redirect_all_uses_the_appliance_pac_and_disconnect_removes_it(self):
        sim, t = self.up(wt.REDIRECT_ALL + ["attr 2 string " + PAC_URL, "expect-shutdown"])
        self.assert_written(t, [RIP_PAC, VPN_PAC])
        with open(os.path.join(self.proxy_dir(t), RIP_PAC)) as f:
            self.assertEqual(f.read(), REMOTE_PAC)
        self.assert_answers(t, [
            (("http://%s/" % wt.RESOURCE_NAME, wt.RESOURCE_NAME), REMOTE_PROXY),
            (("http://www.public.example/", "www.public.example"), "DIRECT"),
            # The appliance itself never goes through a proxy.
            (("https://%s/" % wt.APPLIANCE_NAME, wt.APPLIANCE_NAME), "DIRECT"),
        ])
        t.peer.disconnect()
        self.assertEqual(t.peer.wait_exit(20), 0)
        self.assert_gone(t, "Disconnect")
        sim.finish(30)
        self.assertEqual(sim.violations(), [], "\n".join(sim.lines()))

    def test_split_tunnel_pac_and_a_lost_tunnel_removes_it(self):
        sim, t = self.up(wt.SPLIT + ["attr 2 string " + PAC_URL, "serve 3000", "close"])
        self.assert_written(t, [VPN_PAC])
        # Without a proxy of its own the rest goes direct as well; a marked
        # pass-through shows which hosts the file gives to the tunnel.
        self.assert_answers(t, [(("http://%s/" % wt.INTERNET4, wt.INTERNET4), "DIRECT")])
        marked = "\nPassThroughFunc = function (url, host) { return \"PASS\"; };\n"
        self.assert_answers(t, [
            (("http://%s/" % wt.RESOURCE4, wt.RESOURCE4), "DIRECT"),
            (("http://%s/" % wt.DNS4, wt.DNS4), "DIRECT"),
            (("http://[%s]/" % wt.RESOURCE6, wt.RESOURCE6), "DIRECT"),
            (("http://%s/" % wt.RESOURCE_NAME, wt.RESOURCE_NAME), "DIRECT"),
            (("http://%s/" % wt.INTERNET4, wt.INTERNET4), "PASS"),  # above 128.0.0.0
            (("http://10.10.1.1/", "10.10.1.1"), "PASS"),
            (("http://[2001:db8::1]/", "2001:db8::1"), "PASS"),
            (("http://www.public.example/", "www.public.example"), "PASS"),
        ], marked)
        self.wait_session_end(t)
        self.assertIsNotNone(sim.event("closing step=established"), "\n".join(sim.lines()))
        self.assert_gone(t, "a lost tunnel")

    def test_the_users_held_pac_download_ends_at_a_disconnect_or_a_restart(self):
        for action in ("disconnect", "restart"):
            with self.subTest(action=action):
                before = wt.host_state()
                pac = HoldingPacServer()
                self.addCleanup(pac.close)
                sim = self.simulator(wt.SPLIT, connections=2 if action == "restart" else 1)
                t = self.tunnel()
                p = t.peer
                server = "%s:%d" % (wt.APPLIANCE_NAME, wt.APPLIANCE_PORT)
                # A proxy the appliance bypasses: the proxy set-up is on and
                # fetches the user's PAC, the tunnel connects directly.
                p.connect(server, proxy_settings={"mode": 1, "bypass": 1, "https_host": "127.0.0.1",
                                                  "https_port": wt.free_port(),
                                                  "pac_url": "http://127.0.0.1:%d/user.pac" % pac.port})
                p.send_msg(IpcType.StartTunnel, {"server": server, "tp_ver_neg": 1, "last_vip_count": 1,
                                                 "last_vips": [wt.VIP4],
                                                 "session_token": p.encrypt(base64.b64encode(wt.TOKEN).decode())})
                self.assertTrue(wt.wait_until(lambda: pac.requests >= 1, 30), t.log()[-3000:])
                start = time.monotonic()
                if action == "disconnect":
                    err = ui_peer.error_record(p.disconnect())
                    self.assertLess(time.monotonic() - start, 2, t.log()[-3000:])
                    self.assertFalse(err["eCode"] or err["exCode"] or err["sCode"], err)
                else:
                    p.send_msg(IpcType.ReStartTunnel)
                    while True:
                        m = t.until(IpcType.TunnelStatus)
                        if m.byte(1) == 5:
                            break
                    links = wt.tun_links()
                    self.assertTrue(links, "CONNECTED without a tun device")
                    ok, out = wt.ping(wt.RESOURCE4, 3)
                    self.assertTrue(ok, "ping after the restart:\n%s\n%s" % (out, t.log()[-3000:]))
                    self.assertEqual(pac.requests, 2)
                    err = ui_peer.error_record(p.disconnect())
                    self.assertFalse(err["eCode"] or err["exCode"] or err["sCode"], err)
                self.assertIsNotNone(wt.wait_until(lambda: pac.held_closed, 5), "the held download went on")
                self.assertLess(pac.held_closed - start, 2)
                self.assertEqual(p.wait_exit(20), 0)
                sim.finish(30)
                self.assertEqual(sim.violations(), [], "\n".join(sim.lines()))
                wt.wait_until(lambda: not wt.state_diff(before, wt.host_state()), 10)
                self.assertEqual(wt.state_diff(before, wt.host_state()), "", "host not restored")

    def test_sigterm_removes_the_files(self):
        _, t = self.up(wt.REDIRECT_ALL + ["attr 2 string " + PAC_URL])
        self.assert_written(t, [RIP_PAC, VPN_PAC])
        os.kill(t.pid(), signal.SIGTERM)
        t.peer.wait_exit(20)
        self.assert_gone(t, "SIGTERM")


def main():
    return wt.test_main(tools=("iperf3", "node"), files=(HARNESS,))  # iperf3: the resource host of TunnelTestCase


if __name__ == "__main__":
    sys.exit(main())
