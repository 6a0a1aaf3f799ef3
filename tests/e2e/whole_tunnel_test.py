#!/usr/bin/python3
"""The whole tunnel end to end: the real service (driven by tools/ui_peer.py)
brings a tunnel up to the appliance simulator, whose tun device forwards to
the resource host behind it (tools/tunnel-sandbox.sh gives the namespaces).

Checked: ping, a TCP transfer (iperf3) and DNS through the tunnel, IPv4 and
IPv6; split tunnel (only the resources on the tun device, the rest on the LAN)
and redirect-all (everything but the LAN and the appliance's own address);
both DNS back-ends (resolv.conf, and the systemd-resolved drop-in when the
marker "qrc.sddns" asks for it); and the host state (routes, links,
resolv.conf byte for byte with mode and link-ness, the drop-in directory)
identical before and after Disconnect, TunnelOff, a lost tunnel, a set-up
that fails part way, SIGTERM and SIGHUP, and after a kill -9 once the service
has started again and its next tunnel has ended; a second start while a
tunnel is up (no port, a closed port) changes nothing of it; a bind-mounted
resolv.conf is written and restored in place, and a write to it that fails
puts its bytes back at once.

Must run inside tools/tunnel-sandbox.sh (as root); exits 77 (skipped) with
the reason without it, the built service or simulator, or the tools.
"""

import os
import shutil
import signal
import subprocess
import sys
import types

SOURCE = os.environ.get("QV_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tools"))

import whole_tunnel as wt  # noqa: E402
from ipcwire import IpcType  # noqa: E402

HEADER = b"# Vantorel VPN Connection Generated"
# The Disconnect notice's record after the user's stop of a tunnel.
STOPPED = {"type": 4, "eCode": 0, "exCode": 0, "sCode": 0, "message": ""}


class WholeTunnel(wt.TunnelTestCase):

    def setUp(self):
        self.before = wt.host_state()

    def up(self, steps, sim_kw=None, **kw):
        sim, t = super().up(steps, sim_kw, **kw)
        self.assertTrue(wt.tun_links(), "no tun device after StartTunnel")
        return sim, t

    def assert_restored(self, what, timeout=10.0):
        # The last undo may land just after the answer: wait (bounded) for it.
        wt.wait_until(lambda: not wt.state_diff(self.before, wt.host_state()), timeout)
        diff = wt.state_diff(self.before, wt.host_state())
        self.assertEqual(diff, "", "host not restored after %s" % what)

    def assert_no_violations(self, sim):
        sim.finish(30)
        self.assertEqual(sim.violations(), [], "\n".join(sim.lines()))

    def assert_traffic(self, v6=True, tcp=True):
        for address in [wt.RESOURCE4] + ([wt.RESOURCE6] if v6 else []):
            ok, out = wt.ping(address)
            self.assertTrue(ok, "ping %s:\n%s" % (address, out))
        if tcp:
            for address in [wt.RESOURCE4] + ([wt.RESOURCE6] if v6 else []):
                ok, bps, out = wt.tcp_transfer(address, seconds=1)
                self.assertTrue(ok and bps > 0, "iperf3 to %s:\n%s" % (address, out[-2000:]))

    def end(self, t, record=None):
        """Disconnects; record: what the notice's nested Error must hold."""
        notice = t.peer.disconnect()
        if record is not None:
            self.assertEqual(wt.ui_peer.error_record(notice), record)
        self.assertEqual(t.peer.wait_exit(20), 0)

    # ------------------------------------------------------------ the modes

    def test_split_tunnel_carries_only_the_resources(self):
        sim, t = self.up(wt.SPLIT + ["expect-shutdown"])
        tun = wt.tun_links()[0]
        self.assertEqual(wt.route_dev(wt.RESOURCE4), tun)
        self.assertEqual(wt.route_dev(wt.RESOURCE6), tun)
        self.assertEqual(wt.route_dev(wt.INTERNET4), "lan0")
        self.assert_traffic()
        # The rest stays on the LAN and still works.
        self.assertTrue(wt.ping(wt.INTERNET4, 1)[0])
        # DNS through the written resolv.conf: the suffix completes the short name.
        with open(wt.RESOLV, "rb") as f:
            resolv = f.read()
        self.assertTrue(resolv.startswith(HEADER), resolv)
        self.assertIn(b"nameserver " + wt.DNS4.encode(), resolv)
        for name in (wt.RESOURCE_NAME, "res"):
            addrs, err = wt.dns_query(name)
            self.assertEqual(addrs, [wt.RESOURCE4], "%s: %s" % (name, err))
        addrs, err = wt.dns_query(wt.RESOURCE_NAME, rdtype="AAAA")
        self.assertEqual(addrs, [wt.RESOURCE6], err)
        # The user's stop ends the tunnel's record, with no error.
        self.end(t, STOPPED)
        self.assert_restored("Disconnect")
        self.assert_no_violations(sim)
        forwarded = sim.event("forwarded ")
        self.assertRegex(forwarded or "", r"to-tun=[1-9]")
        self.assertRegex(forwarded or "", r"from-tun=[1-9]")

    def test_redirect_all_keeps_the_lan_and_the_appliance_outside(self):
        sim, t = self.up(wt.REDIRECT_ALL)
        tun = wt.tun_links()[0]
        self.assertEqual(wt.route_dev(wt.INTERNET4), tun)
        self.assertEqual(wt.route_dev(wt.RESOURCE4), tun)
        self.assertEqual(wt.route_dev(wt.APPLIANCE), "lan0")
        self.assertEqual(wt.route_dev(wt.LAN_GATEWAY4), "lan0")
        self.assert_traffic(tcp=False)
        # The "internet" address now answers through the appliance.
        ok, out = wt.ping(wt.INTERNET4, 2)
        self.assertTrue(ok, out)
        # TunnelOff ends the tunnel but not the session.
        self.assertEqual(t.peer.tunnel_off(timeout=30).type, IpcType.TunnelOff)
        self.assert_restored("TunnelOff")
        self.end(t)
        self.assert_restored("Disconnect after TunnelOff")
        sim.finish(30)
        self.assertEqual(sim.violations(), [], "\n".join(sim.lines()))

    def test_drop_in_back_end_when_the_marker_asks(self):
        sim, t = self.up(wt.SPLIT + ["expect-shutdown"], sddns=True)
        self.assertTrue(os.path.exists(wt.DROPIN), os.listdir(wt.DROPIN_DIR))
        with open(wt.DROPIN) as f:
            dropin = f.read()
        self.assertIn("[Resolve]", dropin)
        self.assertRegex(dropin, r"(?m)^DNS=.*\b%s\b" % wt.DNS4)
        self.assertRegex(dropin, r"(?m)^Domains=.*\b%s\b" % wt.SUFFIX)
        # resolv.conf stays the user's; the tunnel's DNS server answers through the tunnel.
        self.assertEqual(wt.host_state()["resolv"], self.before["resolv"])
        addrs, err = wt.dns_query(wt.RESOURCE_NAME, server=wt.DNS4)
        self.assertEqual(addrs, [wt.RESOURCE4], err)
        addrs, err = wt.dns_query(wt.RESOURCE_NAME, server=wt.DNS6, rdtype="AAAA")
        self.assertEqual(addrs, [wt.RESOURCE6], err)
        self.assert_traffic(v6=False, tcp=False)
        self.end(t)
        self.assert_restored("Disconnect (drop-in)")
        self.assert_no_violations(sim)

    # ----------------------------------------------------- every end path

    def test_lost_tunnel_restores_the_host(self):
        sim, t = self.up(wt.SPLIT + ["serve 1500", "close"])
        self.assertTrue(wt.ping(wt.RESOURCE4, 1)[0])
        # The simulator drops the connection and takes no other: the session ends.
        self.wait_session_end(t)
        self.assert_restored("a lost tunnel")
        self.assertIsNotNone(sim.event("closing step=established"))

    def test_sigterm_and_sighup_restore_the_host(self):
        # SIGHUP comes when the terminal it was started from closes.
        for signo in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=signo.name):
                sim, t = self.up(wt.SPLIT)
                self.assertTrue(wt.ping(wt.RESOURCE4, 1)[0])
                os.kill(t.pid(), signo)
                t.peer.wait_exit(20)
                self.assert_restored(signo.name)
                sim.close()

    def test_set_up_failing_part_way_restores_the_host(self):
        # A read-only /etc: the tun device and the routes are set up, then
        # writing resolv.conf fails.
        self.assertEqual(wt.run(["mount", "-o", "remount,ro", "/etc"])[0], 0)
        self.addCleanup(wt.run, ["mount", "-o", "remount,rw", "/etc"])
        sim = self.simulator(wt.SPLIT)
        t = self.tunnel()
        with self.assertRaises(wt.ui_peer.PeerError):
            t.start()
        self.assertIsNotNone(t.error, "the failure came as no Error message")
        self.assertEqual(t.error["eCode"], 6)
        self.assertIn("configured", t.log())
        self.assert_restored("a set-up that failed part way")
        # It failed on the host, after the appliance had sent its configuration.
        self.assertIsNotNone(sim.event("config-sent"), "\n".join(sim.lines()))

    def test_start_after_kill_restores_resolv_conf_and_routes(self):
        sim, t = self.up(wt.SPLIT, sim_kw={"timeout": 30})
        with open(wt.RESOLV, "rb") as f:
            self.assertTrue(f.read().startswith(HEADER))
        os.kill(t.pid(), signal.SIGKILL)
        t.peer.wait_exit(10)
        sim.close()
        # The next start puts the user's resolv.conf back at once.
        again = self.tunnel(app_dir=t.app)
        self.assertEqual(wt.host_state()["resolv"], self.before["resolv"])
        self.assertFalse(os.path.exists(wt.BACKUP))
        # And once its own tunnel has ended, no route of ours is left.
        sim2 = self.simulator(wt.SPLIT + ["expect-shutdown"])
        again.start()
        self.end(again)
        self.assert_restored("a kill -9, a new start and its tunnel's end")
        self.assert_no_violations(sim2)


    # ------------------------------------------- one owner, shared files

    def start_without_ui(self, app, args):
        """A start of the service that ends at once (no port, or a port
        nobody listens on): its exit status and output."""
        p = subprocess.run([self.service.exe, "--app-dir", app, "-d"] + args, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
        return p.returncode, p.stdout.decode("utf-8", "replace")

    def test_a_second_start_never_touches_a_live_tunnel(self):
        sim, t = self.up(wt.REDIRECT_ALL, sim_kw={"timeout": 60})
        up, run_files = wt.host_state(), run_state()
        for what, args in (("no port", []), ("a closed port", ["-p", str(wt.free_port())])):
            code, out = self.start_without_ui(t.app, args)
            self.assertEqual(code, 22, out)
            self.assertEqual(wt.state_diff(up, wt.host_state()), "", what)
            self.assertEqual(run_state(), run_files, what)
            ok, ping = wt.ping(wt.RESOURCE4, 1)
            self.assertTrue(ok, "%s: the live tunnel broke\n%s" % (what, ping))
        # Once its owner is dead, the next start (even one that ends at once) recovers.
        os.kill(t.pid(), signal.SIGKILL)
        t.peer.wait_exit(10)
        sim.close()
        code, out = self.start_without_ui(t.app, [])
        self.assertEqual(code, 22, out)
        self.assert_restored("a kill -9 and a start without a port")

    def bind_mount_resolv(self):
        """resolv.conf made a mount point of a copy of itself, as containers have
        it (it cannot be renamed over); its bytes and a look-up of the mount."""
        with open(wt.RESOLV, "rb") as f:
            original = f.read()
        source = os.path.join(self.service.bindir, "resolv.mounted")
        with open(source, "wb") as f:
            f.write(original)
        self.assertEqual(wt.run(["mount", "--bind", source, wt.RESOLV])[0], 0)
        self.addCleanup(wt.run, ["umount", wt.RESOLV])
        mounted = lambda: wt.run(["findmnt", "-n", "-o", "TARGET", wt.RESOLV])[1].strip()
        self.assertEqual(mounted(), wt.RESOLV)
        return original, mounted

    def test_bind_mounted_resolv_conf_is_written_in_place(self):
        original, mounted = self.bind_mount_resolv()
        sim, t = self.up(wt.SPLIT + ["expect-shutdown"])
        with open(wt.RESOLV, "rb") as f:
            written = f.read()
        self.assertTrue(written.startswith(HEADER), written)
        self.assertIn(("nameserver %s\n" % wt.DNS4).encode(), written)
        self.assert_traffic(v6=False, tcp=False)
        self.end(t)
        with open(wt.RESOLV, "rb") as f:
            self.assertEqual(f.read(), original)
        self.assertEqual(mounted(), wt.RESOLV)
        self.assertFalse(os.path.exists(wt.BACKUP))
        self.assert_no_violations(sim)

    def test_bind_mounted_resolv_conf_failing_write_puts_the_bytes_back(self):
        # A full disk right after the truncation (strace fails the service's
        # first write to the file): the set-up fails, the user's bytes are back at once.
        if shutil.which("strace") is None:
            self.skipTest("needs strace")
        original, mounted = self.bind_mount_resolv()
        wrapper = os.path.join(self.service.bindir, "traced", "QuorvaneConnect")
        os.makedirs(os.path.dirname(wrapper), exist_ok=True)
        # strace attaches to the wrapper, which then becomes the service
        # (the peer wants the process it started to be the service).
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\n"
                    "strace -f -qq -o /dev/null -P %s -e trace=write -e inject=write:error=ENOSPC:when=1 -p $$ &\n"
                    "for i in $(seq 200); do\n"
                    "  [ \"$(awk '/^TracerPid/ {print $2}' /proc/$$/status)\" != 0 ] && break; sleep 0.05\n"
                    "done\n"
                    "exec %s \"$@\"\n" % (wt.RESOLV, self.service.exe))
        os.chmod(wrapper, 0o755)
        self.simulator(wt.SPLIT)
        t = wt.Tunnel(types.SimpleNamespace(exe=wrapper), timeout=40)
        self.addCleanup(t.close)
        with self.assertRaises(wt.ui_peer.PeerError):
            t.start()
        self.assertIsNotNone(t.error, "the failure came as no Error message")
        self.assertEqual(t.error["eCode"], 6)
        self.assertIn("write-in-place error<No space left on device>", t.log())
        with open(wt.RESOLV, "rb") as f:
            self.assertEqual(f.read(), original)
        self.assertEqual(mounted(), wt.RESOLV)
        self.assertFalse(os.path.exists(wt.BACKUP))
        self.assertEqual([n for n in os.listdir("/run") if n.endswith(".journal")], [])


def run_state():
    """The service's files in /run (journal and owner lock) with their bytes."""
    out = []
    for name in sorted(os.listdir("/run")):
        if name.startswith("QuorvaneConnect"):
            with open(os.path.join("/run", name), "rb") as f:
                out.append((name, f.read()))
    return out


def main():
    return wt.test_main(tools=("ping", "iperf3"), modules=("dns.resolver",))


if __name__ == "__main__":
    sys.exit(main())
