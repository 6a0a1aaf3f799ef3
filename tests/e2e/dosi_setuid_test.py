#!/usr/bin/python3
"""An interrogation run by a set-user-id root installation as a user no process
has (tests/e2e/unused_uid.sh): the rules see only what that user may see, and
the vendor library loads from root's directories only.

Two installations of the service in this test's sandbox (tools/netns-sandbox.sh,
whose /run allows set-user-id programs): in the first every directory is
root's; in the second the vendor library's directory belongs to the user. The
user-interface peer (tools/ui_peer.py) runs as the user too, as the service
accepts only its own user's partner.

Needs root, setpriv and the built service; exits 77 otherwise.
"""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("QV_SOURCE_DIR", os.path.join(HERE, "..", ".."))
BINARY = os.environ.get("QV_BINARY_DIR", "")
EXE = os.path.join(BINARY, "QuorvaneConnect")
STAND_IN = os.path.join(BINARY, "oesisstandin", "base", "libOesisProxy.so")
PEER_TOOLS = ("ui_peer.py", "ipcwire.py", "dosi_peer.py")


def peer_main(tools, exe, app, rules):
    """The user's side: one DoSi with the rules; prints the parsed answer."""
    sys.path.insert(0, tools)
    import dosi_peer
    import ui_peer
    with ui_peer.UiPeer(exe, app_dir=app, debug=True, out=None) as p:
        p.start()
        p.init()
        ans = dosi_peer.run(p, json.loads(rules))
        p.disconnect()
    json.dump(ans, sys.stdout)
    return 0


def unused_uid():
    script = ". '%s'; unused_uid" % os.path.join(HERE, "unused_uid.sh")
    out = subprocess.run(["bash", "-c", script], capture_output=True, text=True, timeout=60)
    return int(out.stdout) if out.returncode == 0 and out.stdout.strip() else None


def mount_btrfs(image, mount_point, subvolume, holds):
    """A btrfs image on a loop device with one subvolume and room for holds
    bytes of files (this sandbox's mount namespace only); the reason when it
    cannot be had, else None."""
    for tool in ("mkfs.btrfs", "btrfs"):
        if shutil.which(tool, path="/usr/sbin:/usr/bin:/sbin:/bin") is None:
            return "needs %s (btrfs-progs)" % tool
    if not os.path.exists("/dev/loop-control"):
        return "needs /dev/loop-control for a loop device"
    os.makedirs(mount_point)
    # Two copies of the metadata and system chunks (mkfs.btrfs's defaults)
    # take about 80 MiB of a 128 MiB image: the files come on top, and the
    # 45 MiB or so left over covers their metadata. Sparse: only what is
    # written costs.
    mib = 128 + -(-holds // (1 << 20))
    script = ("PATH=/usr/sbin:/sbin:$PATH; truncate -s {n}M '{i}' && mkfs.btrfs -q '{i}' && "
              "mount -o loop '{i}' '{m}' && btrfs subvolume create '{m}/{s}' >/dev/null && "
              "chmod 755 '{m}' '{m}/{s}'").format(n=mib, i=image, m=mount_point, s=subvolume)
    out = subprocess.run(["bash", "-c", script], capture_output=True, text=True, timeout=60)
    return None if out.returncode == 0 else "no btrfs here: " + out.stderr.strip()[-300:]


class SetUserIdInterrogation(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.uid = unused_uid()
        if cls.uid is None:
            raise unittest.SkipTest("no unused uid")
        # /run is root's all the way up and the sandbox's own.
        cls.dir = tempfile.mkdtemp(prefix="qv-dosi-suid-", dir="/run")
        os.chmod(cls.dir, 0o755)
        cls.tools = os.path.join(cls.dir, "tools")
        os.makedirs(cls.tools)
        for name in PEER_TOOLS:
            shutil.copy(os.path.join(SOURCE, "tools", name), cls.tools)
        shutil.copy(os.path.abspath(__file__), cls.tools)
        # The peer reads the session-cipher salt from the service's header.
        os.makedirs(os.path.join(cls.dir, "common"))
        shutil.copy(os.path.join(SOURCE, "common", "vqcrypt.h"), os.path.join(cls.dir, "common"))
        for d, _, files in list(os.walk(cls.tools)) + list(os.walk(os.path.join(cls.dir, "common"))):
            os.chmod(d, 0o755)
            for f in files:
                os.chmod(os.path.join(d, f), 0o644)
        cls.app = os.path.join(cls.dir, "home")
        os.makedirs(cls.app)
        os.chown(cls.app, cls.uid, cls.uid)
        # Fixtures: a file anyone may read, one only root may read, and one in
        # a directory only root may enter.
        cls.fx = os.path.join(cls.dir, "fx")
        os.makedirs(os.path.join(cls.fx, "closed"))
        os.chmod(cls.fx, 0o755)
        os.chmod(os.path.join(cls.fx, "closed"), 0o700)
        cls.md5 = {}
        for name, mode in (("public", 0o644), ("secret", 0o600), ("closed/inside", 0o644)):
            path = os.path.join(cls.fx, name)
            data = ("content of %s\n" % name).encode()
            with open(path, "wb") as f:
                f.write(data)
            os.chmod(path, mode)
            cls.md5[name] = hashlib.md5(data).hexdigest()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, True)

    def install(self, name, library_owner):
        """A set-user-id copy of the service with the stand-in vendor library."""
        base = os.path.join(self.dir, name)
        lib = os.path.join(base, "Common", "library", "OPSWAT")
        os.makedirs(lib)
        for d in (base, os.path.dirname(os.path.dirname(lib)), os.path.dirname(lib), lib):
            os.chmod(d, 0o755)
        os.chown(lib, library_owner, library_owner)
        shutil.copy(STAND_IN, os.path.join(lib, "libOesisProxy.so"))
        os.chmod(os.path.join(lib, "libOesisProxy.so"), 0o755)
        exe = os.path.join(base, "QuorvaneConnect")
        shutil.copy(EXE, exe)
        os.chmod(exe, 0o4755)
        return exe

    def interrogate(self, exe, rules):
        cmd = ["setpriv", "--reuid=%d" % self.uid, "--regid=%d" % self.uid, "--clear-groups",
               sys.executable, os.path.join(self.tools, os.path.basename(__file__)), "--peer",
               self.tools, exe, self.app, json.dumps(rules)]
        env = {"PATH": "/usr/bin:/bin", "TMPDIR": self.app}
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=90, cwd="/", env=env)
        log = os.path.join(self.app, "QuorvaneConnect", "library", "logs", "QuorvaneConnect.log")
        self.assertEqual(out.returncode, 0, "peer: %s\nservice log tail: %s" % (
            out.stderr[-3000:], open(log, errors="replace").read()[-3000:] if os.path.exists(log) else "-"))
        ans = json.loads(out.stdout)
        self.assertEqual(ans["is_root"], 0)  # the rules ran with the user's ids
        return [r["result"] for r in ans["rules"]]

    def test_rules_see_what_the_user_may_see(self):
        fx = self.fx
        rules = [
            "f1=FILE,1,%s/public,,,,,,,%s" % (fx, self.md5["public"]),
            "f2=FILE,2,%s/secret" % fx,                                    # stat needs no read right
            "f3=FILE,3,%s/secret,,,,,,,%s" % (fx, self.md5["secret"]),    # but the digest does
            "f4=FILE,4,%s/closed/inside" % fx,
            "d1=DIRECTORY,5,%s/closed" % fx,
            "v1=OPSWATAV,6,x",
        ]
        exe = self.install("rootlib", 0)
        self.assertEqual(self.interrogate(exe, rules), [1, 1, 0, 0, 1, 1])

    def test_vendor_library_on_btrfs(self):
        """Installations in a btrfs image's top volume and in a subvolume: the
        service, raised for the map_files link only, knows each library as stat
        does (the maps line shows the file system's device, not the volume's)."""
        names = ("vol/top", "vol/sub/top")
        holds = len(names) * (os.path.getsize(EXE) + os.path.getsize(STAND_IN))
        why = mount_btrfs(os.path.join(self.dir, "vol.img"), os.path.join(self.dir, "vol"), "sub",
                          holds)
        if why:
            self.skipTest(why)
        try:
            for name in names:
                exe = self.install(name, 0)
                self.assertEqual(self.interrogate(exe, ["v1=OPSWATAV,1,x"]), [1], name)
        finally:
            subprocess.run(["umount", "-l", os.path.join(self.dir, "vol")], timeout=30)

    def test_vendor_library_in_a_user_directory_is_not_loaded(self):
        exe = self.install("userlib", self.uid)
        self.assertEqual(self.interrogate(exe, ["v1=OPSWATAV,1,x", "v2=OPSWATAV,2,y"]), [0, 0])


def main():
    if len(sys.argv) == 6 and sys.argv[1] == "--peer":
        return peer_main(*sys.argv[2:])
    if os.geteuid() != 0:
        print("SKIP: needs root to install a set-user-id copy")
        return 77
    if not os.access(EXE, os.X_OK) or not os.path.exists(STAND_IN):
        print("SKIP: the service or the stand-in vendor library is not built")
        return 77
    if shutil.which("setpriv") is None:
        print("SKIP: setpriv is missing")
        return 77
    if os.environ.get("QV_SANDBOX") != "1":
        sandbox = os.path.join(SOURCE, "tools", "netns-sandbox.sh")
        return subprocess.call([sandbox, "--one-lan", "--", sys.executable, os.path.abspath(__file__)])
    result = unittest.TextTestRunner(verbosity=2).run(
        unittest.defaultTestLoader.loadTestsFromTestCase(SetUserIdInterrogation))
    if not result.wasSuccessful():
        return 1
    return 77 if result.testsRun == len(result.skipped) else 0


if __name__ == "__main__":
    sys.exit(main())
