#!/usr/bin/python3
"""The host's resolv.conf with the real service, as a user's machine lives
with it: a reboot with a tunnel up (the journal in /run is gone, the backup
in /etc stays), `ip netns exec` with a resolv.conf of its own (a file of its
own behind the same path, /etc and /run shared; also over the target of
resolv.conf's link to the resolver's stub), and a service with a /run
of its own beside the host's (tools/private-run.sh: one resolv.conf, two
journals). After a kill -9 of one side, the other side's start puts each
file's own bytes back into it; every file ends byte for byte as it was, and
no reboot keeps a later tunnel out. The leftovers of a namespace's file that
was kept, removed or rewritten by rename (after a kill or a reboot), and of
a container's bind-mounted file made anew after a reboot, keep no tunnel of
the host or of another namespace out. A namespace's file alive where the
/etc/netns scan sees no regular file (the target of a link there, or a
container's file bound from outside /etc/netns) keeps the user's bytes
through two kills: in the file, or set aside once. A reboot with a
systemd-resolved drop-in tunnel up leaves no drop-in of ours behind.

Must run inside tools/tunnel-sandbox.sh (as root); exits 77 (skipped) with
the reason without it, the built service or simulator, or the tools.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import types

SOURCE = os.environ.get("QV_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tools"))

import whole_tunnel as wt  # noqa: E402

HEADER = b"# Vantorel VPN Connection Generated"
NETNS = "qvres"
NETNS_FILE = "/etc/netns/%s/resolv.conf" % NETNS
OTHER_NETNS = "qvres2"
OTHER_NETNS_FILE = "/etc/netns/%s/resolv.conf" % OTHER_NETNS
ASIDE = wt.BACKUP + ".old"
FILES_LOCK = wt.BACKUP + ".lock"
DROPIN_BACKUP = wt.DROPIN + ".Vantorel"


def read(path):
    with open(path, "rb") as f:
        return f.read()


def routes(family):
    """The main table's routes of the client namespace, one text each."""
    return set(l.strip() for l in wt.run(["ip", family, "route", "show"])[1].splitlines() if l.strip())


class Resolver(wt.TunnelTestCase):

    def setUp(self):
        self.host_bytes = read(wt.RESOLV)
        self.routes = {family: routes(family) for family in ("-4", "-6")}
        self.addCleanup(self.clean_up)
        # One program directory for every start.
        self.app = tempfile.mkdtemp(prefix="qv-wt-app-")
        self.addCleanup(shutil.rmtree, self.app, True)

    def clean_up(self):
        """Each test begins as the sandbox did, whatever the one before left."""
        wt.write_by_rename(wt.RESOLV, self.host_bytes)
        for path in (wt.BACKUP, ASIDE, FILES_LOCK, wt.DROPIN, DROPIN_BACKUP):
            if os.path.lexists(path):
                os.unlink(path)
        self.reboot()

    def side(self, name, prefix):
        """The service started through prefix (a command and its arguments
        that execs the service in the same process, as the peer wants)."""
        if not prefix:
            return self.service
        exe = os.path.join(self.service.bindir, name, "QuorvaneConnect")
        os.makedirs(os.path.dirname(exe), exist_ok=True)
        with open(exe, "w") as f:
            f.write("#!/bin/sh\nexec %s %s \"$@\"\n" % (" ".join(prefix), self.service.exe))
        os.chmod(exe, 0o755)
        return types.SimpleNamespace(exe=exe)

    def up_on(self, side, steps=None, sddns=False):
        """A tunnel of side, up; (simulator, tunnel)."""
        sim = self.simulator(steps or wt.SPLIT, timeout=30)
        t = wt.Tunnel(side, app_dir=self.app, timeout=40, sddns=sddns)
        self.addCleanup(t.close)
        try:
            t.start()
        except Exception as exc:
            text = "tunnel did not come up: %s\n%s\n%s" % (exc, "\n".join(sim.lines()), t.log()[-3000:])
            # The next subtest needs the port and the tun device.
            t.close()
            sim.close()
            self.fail(text)
        return sim, t

    def kill(self, sim, t):
        os.kill(t.pid(), signal.SIGKILL)
        t.peer.wait_exit(10)
        sim.close()

    def start_only(self, side):
        """A start that sets up no tunnel (no port): its recovery alone."""
        p = subprocess.run([side.exe, "--app-dir", self.app, "-d"], stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
        self.assertEqual(p.returncode, 22, p.stdout.decode("utf-8", "replace"))

    def reboot(self):
        """What a reboot does to our files and routes: /run is emptied, /etc
        is kept, the routes a killed tunnel left via the LAN are gone."""
        for name in os.listdir("/run"):
            if name.startswith("QuorvaneConnect"):
                os.unlink(os.path.join("/run", name))
        for family, before in self.routes.items():
            for route in routes(family) - before:
                wt.run(["ip", family, "route", "del"] + route.split())
            self.assertEqual(routes(family), before)

    def assert_nothing_left(self, what):
        left = [p for p in (wt.BACKUP, FILES_LOCK) if os.path.lexists(p)]
        left += [n for n in os.listdir("/run") if n.startswith("QuorvaneConnect") and n.endswith(".journal")]
        self.assertEqual(left, [], what)

    # --------------------------------------------------------------- reboots

    def test_reboot_with_resolv_conf_written_at_boot_keeps_no_tunnel_out(self):
        sim, t = self.up_on(self.service)
        self.kill(sim, t)
        self.reboot()
        boot = b"# written at boot\nnameserver 192.0.2.53\n"
        wt.write_by_rename(wt.RESOLV, boot)
        # Two tunnels in a row come up and end with the boot's file back.
        for n in range(2):
            sim, t = self.up_on(self.service, wt.SPLIT + ["expect-shutdown"])
            self.assertTrue(read(wt.RESOLV).startswith(HEADER))
            t.peer.disconnect()
            self.assertEqual(t.peer.wait_exit(20), 0)
            self.assertEqual(read(wt.RESOLV), boot, "tunnel %d" % n)
            if n == 0:
                self.assertRegex(t.log(), r" W - .*set aside as<%s>" % ASIDE)
            sim.close()
        # The backup that no journal explained is kept under its other name.
        self.assertEqual(read(ASIDE), self.host_bytes)
        os.unlink(ASIDE)
        self.assert_nothing_left("after the reboot's tunnels")

    def test_reboot_with_the_generated_file_left_is_undone_by_the_next_start(self):
        sim, t = self.up_on(self.service)
        self.kill(sim, t)
        self.reboot()
        self.assertTrue(read(wt.RESOLV).startswith(HEADER))
        self.start_only(self.service)
        self.assertEqual(read(wt.RESOLV), self.host_bytes)
        self.assert_nothing_left("after the start")

    def test_reboot_with_a_drop_in_tunnel_up_leaves_no_drop_in_of_ours(self):
        self.assertTrue(os.path.isdir(wt.DROPIN_DIR), wt.DROPIN_DIR)
        sim, t = self.up_on(self.service, sddns=True)
        ours = read(wt.DROPIN)
        self.kill(sim, t)
        self.reboot()
        # The next tunnel's start tells ours from the user's, and its end
        # leaves none.
        sim, t = self.up_on(self.service, wt.SPLIT + ["expect-shutdown"], sddns=True)
        self.assertFalse(os.path.lexists(DROPIN_BACKUP), "ours was saved as the user's")
        self.assertIn(" W - hostdns.cpp:SettleDropIn - drop-in<%s> not journalled" % wt.DROPIN,
                      t.log(), "no W line")
        self.assertEqual(read(wt.DROPIN), ours)
        t.peer.disconnect()
        self.assertEqual(t.peer.wait_exit(20), 0)
        sim.close()
        self.assertFalse(os.path.lexists(wt.DROPIN), "the drop-in is left")
        self.assertEqual(read(wt.RESOLV), self.host_bytes)
        self.assert_nothing_left("after the drop-in's reboot")

    # ------------------------------------------------- one file per side

    def netns_with_its_own_file(self, name=NETNS, own=b"nameserver 192.0.2.77\nsearch ns.example\n"):
        """ip netns exec name in this network namespace, with a resolv.conf
        of its own; its bytes."""
        path = "/etc/netns/%s/resolv.conf" % name
        self.assertEqual(wt.run(["ip", "netns", "attach", name, str(os.getpid())])[0], 0)
        self.addCleanup(wt.run, ["ip", "netns", "delete", name])
        os.makedirs(os.path.dirname(path), exist_ok=True)
        self.addCleanup(shutil.rmtree, os.path.dirname(os.path.dirname(path)), True)
        with open(path, "wb") as f:
            f.write(own)
        return own

    def tunnel_comes_and_goes(self, side, path, what, aside=False):
        """A tunnel of side comes up with the generated file at path and ends
        with path's bytes back; with aside, its log names the backup set aside."""
        before = read(path)
        sim, t = self.up_on(side, wt.SPLIT + ["expect-shutdown"])
        try:
            self.assertTrue(read(path).startswith(HEADER), what)
            t.peer.disconnect()
            self.assertEqual(t.peer.wait_exit(20), 0, what)
        finally:
            t.close()
            sim.close()
        self.assertEqual(read(path), before, what)
        if aside:
            self.assertRegex(t.log(), r" W - .*set aside as<%s>" % ASIDE, what)

    def test_ip_netns_exec_and_the_host_settle_only_their_own_file(self):
        ns_bytes = self.netns_with_its_own_file()
        host = self.service
        netns = self.side("netns", ["ip", "netns", "exec", NETNS])
        files = {id(host): (wt.RESOLV, self.host_bytes), id(netns): (NETNS_FILE, ns_bytes)}
        for killed, starter, what in ((netns, host, "netns killed, host started"),
                                      (host, netns, "host killed, netns started")):
            with self.subTest(what):
                killed_file, killed_bytes = files[id(killed)]
                starter_file, starter_bytes = files[id(starter)]
                sim, t = self.up_on(killed)
                generated = read(killed_file)
                self.assertTrue(generated.startswith(HEADER), what)
                self.kill(sim, t)
                self.start_only(starter)
                self.assertEqual(read(starter_file), starter_bytes, what)
                # The host finds the namespace's file in /etc/netns; the
                # namespace reaches the host's under the mount that covers it.
                self.assertEqual(read(killed_file), killed_bytes, what)
                self.assertFalse(os.path.lexists(wt.BACKUP), what)
                self.assertNotEqual(read(killed_file), generated, what)
                # Its own next start finds nothing left.
                self.start_only(killed)
                self.assertEqual(read(killed_file), killed_bytes, what)
                self.assertEqual(read(starter_file), starter_bytes, what)
                self.assert_nothing_left(what)

    def test_a_link_to_the_stub_stays_while_a_namespace_writes_the_file_bound_over_its_target(self):
        # resolv.conf a link to the resolver's stub: `ip netns exec` binds the
        # namespace's file over the link's target, and /etc is shared.
        ns_bytes = self.netns_with_its_own_file()
        stub = "/run/systemd/resolve/stub-resolv.conf"
        os.makedirs(os.path.dirname(stub), exist_ok=True)
        self.addCleanup(os.unlink, stub)
        with open(stub, "wb") as f:
            f.write(b"nameserver 127.0.0.53\noptions edns0 trust-ad\n")
        os.unlink(wt.RESOLV)
        os.symlink("../run/systemd/resolve/stub-resolv.conf", wt.RESOLV)

        def host():
            return os.readlink(wt.RESOLV) if os.path.islink(wt.RESOLV) else None, read(wt.RESOLV)

        before = host()
        netns = self.side("netns", ["ip", "netns", "exec", NETNS])
        for ending in ("disconnect", "kill, then the host's and the namespace's starts"):
            with self.subTest(ending):
                sim, t = self.up_on(netns, wt.SPLIT + ["expect-shutdown"] if ending == "disconnect" else None)
                self.assertEqual(host(), before, "%s: while the namespace's tunnel is up" % ending)
                self.assertTrue(read(NETNS_FILE).startswith(HEADER), ending)
                if ending == "disconnect":
                    t.peer.disconnect()
                    self.assertEqual(t.peer.wait_exit(20), 0)
                    sim.close()
                else:
                    self.kill(sim, t)
                    self.start_only(self.service)
                    self.assertEqual(host(), before, "%s: after the host's start" % ending)
                    self.start_only(netns)
                self.assertEqual(read(NETNS_FILE), ns_bytes, ending)
                self.assertEqual(host(), before, ending)
                self.assert_nothing_left(ending)

    def test_leftovers_of_a_namespaces_file_kept_removed_or_renamed_keep_no_tunnel_out(self):
        ns_bytes = self.netns_with_its_own_file()
        other_bytes = self.netns_with_its_own_file(OTHER_NETNS, b"nameserver 192.0.2.99\n")
        netns = self.side("netns", ["ip", "netns", "exec", NETNS])
        other = self.side("netns2", ["ip", "netns", "exec", OTHER_NETNS])
        renamed = b"# rewritten\nnameserver 192.0.2.78\n"
        for ended in ("kill", "reboot"):
            for then in ("kept", "removed", "renamed"):
                what = "%s, its file %s" % (ended, then)
                with self.subTest(what):
                    self.clean_up()
                    with open(NETNS_FILE, "wb") as f:
                        f.write(ns_bytes)
                    sim, t = self.up_on(netns)
                    self.assertTrue(read(NETNS_FILE).startswith(HEADER), what)
                    self.kill(sim, t)
                    if ended == "reboot":
                        self.reboot()
                    if then == "removed":
                        os.unlink(NETNS_FILE)
                    elif then == "renamed":
                        wt.write_by_rename(NETNS_FILE, renamed)
                    gone = then != "kept"
                    # After a reboot another namespace's tunnel comes first.
                    order = [(self.service, wt.RESOLV, "the host's"), (other, OTHER_NETNS_FILE, "another's")]
                    if ended == "reboot":
                        order.reverse()
                    for n, (side, path, whose) in enumerate(order):
                        self.tunnel_comes_and_goes(side, path, "%s: %s tunnel" % (what, whose), gone and n == 0)
                    self.assertEqual(read(wt.RESOLV), self.host_bytes, what)
                    self.assertEqual(read(OTHER_NETNS_FILE), other_bytes, what)
                    if then == "removed":
                        self.assertFalse(os.path.lexists(NETNS_FILE), what)
                    else:
                        self.assertEqual(read(NETNS_FILE), renamed if gone else ns_bytes, what)
                    if gone:
                        self.assertEqual(read(ASIDE), ns_bytes, what)
                        os.unlink(ASIDE)
                    self.assertFalse(os.path.lexists(ASIDE), what)
                    self.assert_nothing_left(what)

    def container(self, own):
        """The service in a mount namespace of its own that shares /etc, with
        own bound over resolv.conf, as a container's runtime starts it."""
        exe = os.path.join(self.service.bindir, "container", "QuorvaneConnect")
        os.makedirs(os.path.dirname(exe), exist_ok=True)
        with open(exe, "w") as f:
            f.write("#!/bin/sh\nexec unshare -m --propagation slave sh -c "
                    "'mount --bind %s %s && exec \"$0\" \"$@\"' %s \"$@\"\n" % (own, wt.RESOLV, self.service.exe))
        os.chmod(exe, 0o755)
        return types.SimpleNamespace(exe=exe)

    def test_a_containers_file_made_anew_after_a_reboot_keeps_no_tunnel_out(self):
        # A container's runtime binds a file of its own over resolv.conf and
        # makes it anew (a new inode) at each start; its /etc persists.
        own = os.path.join(self.app, "container-resolv.conf")
        with open(own, "wb") as f:
            f.write(b"nameserver 192.0.2.66\n")
        container = self.container(own)
        ns_bytes = self.netns_with_its_own_file()
        netns = self.side("netns", ["ip", "netns", "exec", NETNS])
        sim, t = self.up_on(container)
        self.assertTrue(read(own).startswith(HEADER))
        self.kill(sim, t)
        self.reboot()
        anew = b"# made at the container's start\nnameserver 192.0.2.67\n"
        wt.write_by_rename(own, anew)
        self.tunnel_comes_and_goes(container, own, "the container's tunnel", aside=True)
        self.assertEqual(read(ASIDE), b"nameserver 192.0.2.66\n")
        os.unlink(ASIDE)
        self.tunnel_comes_and_goes(self.service, wt.RESOLV, "the host's tunnel")
        self.tunnel_comes_and_goes(netns, NETNS_FILE, "a namespace's tunnel")
        self.assertEqual(read(own), anew)
        self.assertEqual(read(wt.RESOLV), self.host_bytes)
        self.assertEqual(read(NETNS_FILE), ns_bytes)
        self.assertFalse(os.path.lexists(ASIDE))
        self.assert_nothing_left("after the container's reboot")

    def test_a_namespaces_file_outside_the_netns_scan_keeps_the_users_bytes_through_two_kills(self):
        # Its tunnel killed, the host's tunnel, its tunnel killed again, the
        # host's tunnel. `ip netns exec` binds the target of a link in
        # /etc/netns: the host finds it and puts the bytes back each time. A
        # container's file bound from outside /etc/netns is found nowhere:
        # the user's bytes are set aside once and stay there; the file is
        # left generated, its second tunnel saves it as the backup, and the
        # set-aside after the second kill removes that backup, never putting
        # it over the user's bytes.
        user = b"nameserver 192.0.2.77\nsearch ns.example\n"
        for layout in ("link", "container"):
            with self.subTest(layout):
                self.clean_up()
                own = os.path.join(self.app, "%s-resolv.conf" % layout)
                with open(own, "wb") as f:
                    f.write(user)
                os.chmod(own, 0o640)
                if layout == "link":
                    self.netns_with_its_own_file()
                    os.unlink(NETNS_FILE)
                    os.symlink(own, NETNS_FILE)
                    side = self.side("netns", ["ip", "netns", "exec", NETNS])
                else:
                    side = self.container(own)
                for kill in (1, 2):
                    what = "%s, kill %d" % (layout, kill)
                    sim, t = self.up_on(side)
                    self.assertTrue(read(own).startswith(HEADER), what)
                    self.kill(sim, t)
                    last_log = t.log()
                    self.tunnel_comes_and_goes(self.service, wt.RESOLV, "%s: the host's tunnel" % what,
                                               aside=layout == "container" and kill == 1)
                    if layout == "link":
                        self.assertEqual(read(own), user, "%s: after the host's tunnel" % what)
                        self.assertEqual(os.stat(own).st_mode & 0o7777, 0o640, what)
                        self.assertEqual(os.readlink(NETNS_FILE), own, what)
                    else:
                        self.assertTrue(read(own).startswith(HEADER), what)
                        self.assertEqual(read(ASIDE), user, "%s: after the host's tunnel" % what)
                kept = [path for path in (own, ASIDE) if os.path.lexists(path) and read(path) == user]
                self.assertEqual(kept, [own] if layout == "link" else [ASIDE], layout)
                if layout == "container":
                    said = r" W - .*resolv.conf<%s> carries the generated header: saved as the backup " \
                           r"all the same; the user's may be in <%s>" % (re.escape(wt.RESOLV), re.escape(ASIDE))
                    self.assertTrue(re.search(said, last_log), "its second tunnel's W line")
                self.assertEqual(read(wt.RESOLV), self.host_bytes, layout)
                if os.path.lexists(ASIDE):
                    os.unlink(ASIDE)
                self.assert_nothing_left(layout)
                self.assertEqual([n for n in os.listdir("/etc") if n.startswith("resolv.conf.Vantorel")], [], layout)

    def test_a_run_of_its_own_never_shares_the_hosts_resolv_conf(self):
        host = self.service
        own_run = self.side("own-run", [os.path.join(SOURCE, "tools", "private-run.sh")])
        # Both alive: the second is refused and says why; the first keeps its file.
        sim, first = self.up_on(host)
        generated = read(wt.RESOLV)
        # A simulator serves one tunnel at a time: the second has its own.
        other = self.simulator(wt.SPLIT, timeout=30, port=8443, tun=None)
        second = wt.Tunnel(own_run, app_dir=self.app, timeout=40)
        self.addCleanup(second.close)
        with self.assertRaises(wt.ui_peer.PeerError) as refused:
            second.start(server="%s:8443" % wt.APPLIANCE_NAME)
        self.assertIsNotNone(second.error, "the refusal came as no Error message: %s\n%s\n%s" % (
            refused.exception, "\n".join(other.lines()), second.log()[-3000:]))
        self.assertEqual(second.error["eCode"], 6)
        self.assertRegex(second.log(), r" E - .*(held by another instance|another instance owns)")
        self.assertEqual(read(wt.RESOLV), generated)
        self.assertTrue(wt.ping(wt.RESOURCE4, 1)[0], "the first tunnel broke")
        # Either side killed, the other's start puts the one file back.
        self.kill(sim, first)
        self.start_only(own_run)
        self.assertEqual(read(wt.RESOLV), self.host_bytes, "host killed, own /run started")
        # What the host's journal still lists is settled by its own next start.
        self.start_only(host)
        self.assertEqual(read(wt.RESOLV), self.host_bytes, "host killed, own /run started")
        self.assert_nothing_left("host killed, own /run started")
        sim, t = self.up_on(own_run)
        self.assertTrue(read(wt.RESOLV).startswith(HEADER))
        self.kill(sim, t)
        self.start_only(host)
        self.assertEqual(read(wt.RESOLV), self.host_bytes, "own /run killed, host started")
        self.assert_nothing_left("own /run killed, host started")


def main():
    return wt.test_main(tools=("ping",))


if __name__ == "__main__":
    sys.exit(main())
