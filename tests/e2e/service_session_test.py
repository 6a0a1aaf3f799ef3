#!/usr/bin/python3
"""End-to-end sessions with the real service, the user interface played by
tools/ui_peer.py: Init, Settings, KeyChainOperation, refusals, the ends of a
session, exit statuses and the framing of the link.

Needs the built service ($QV_BINARY_DIR/QuorvaneConnect); exits 77 without it.
"""

import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE = os.environ.get("QV_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tools"))

import ipcwire as w  # noqa: E402
import ui_peer  # noqa: E402
from ipcwire import IpcType  # noqa: E402

EXE = ui_peer.default_exe()


def hdr(mtype, total, version=0x10, ipc_id=0):
    return struct.pack("<BBHI", version, mtype, ipc_id, total)


class ServiceCase(unittest.TestCase):
    def setUp(self):
        if EXE is None:
            self.skipTest("no built QuorvaneConnect in $QV_BINARY_DIR")
        self.app = tempfile.mkdtemp(prefix="qv-e2e-")
        self.addCleanup(shutil.rmtree, self.app, True)

    def peer(self, debug=True, **kw):
        p = ui_peer.UiPeer(EXE, app_dir=self.app, debug=debug, out=None, **kw)
        self.addCleanup(p.close)
        return p

    def log_lines(self):
        path = os.path.join(self.app, "QuorvaneConnect", "library", "logs", "QuorvaneConnect.log")
        with open(path, errors="replace") as f:
            return [l for l in f.read().splitlines() if l.strip()]

    def run_alone(self, args, timeout=40):
        """The service with these arguments and no user interface: its status."""
        cmd = [EXE, "--app-dir", self.app] + args
        return subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=timeout).returncode


class InitAndSettings(ServiceCase):
    def test_init_answer(self):
        keys = []
        for _ in range(2):
            with self.peer() as p:
                p.start()
                ans = p.init()
                self.assertEqual((ans.version, ans.type, ans.ipc_id), (0x11, 1, 0))
                self.assertEqual(ans.text(2), "12.50.01108")
                self.assertEqual(len(ans.bytes(3)), 8)
                self.assertTrue(os.path.isfile(ans.text(4)), ans.text(4))
                self.assertEqual(ans.u64(5), p.child.pid)
                keys.append(ans.bytes(3))
                p.disconnect()
                self.assertEqual(p.wait_exit(10), 0)
        self.assertNotEqual(keys[0], keys[1])
        # The key never reaches the log.
        text = "\n".join(self.log_lines())
        for key in keys[1:]:
            self.assertNotIn(key.hex(), text.lower())

    def test_init_of_another_version_is_not_answered(self):
        with self.peer() as p:
            p.start()
            p.send_msg(IpcType.Init, version=0x20)
            p.expect_nothing(1.5)
            p.init()
            err = p.disconnect()
            # The refused Init's code is still in the record at the end.
            self.assertEqual(ui_peer.error_record(err)["eCode"], 2)
        self.assertTrue(any("IPC Version MisMatch" in l for l in self.log_lines()))

    def test_settings_changes_the_level_at_run_time(self):
        with self.peer(debug=False) as p:
            p.start()
            ans = p.init()
            cap = ans.text(4) + ".cap"
            self.assertFalse(os.path.exists(cap))
            self.assertEqual(p.settings(log_level=2).type, IpcType.Settings)
            self.assertTrue(os.path.isfile(cap))
            p.settings(log_level=7)
            p.disconnect()
            self.assertEqual(p.wait_exit(10), 0)
            out = p.child_output()
        self.assertIn("Switching LogLevel [I]-->[P]", out)
        self.assertIn("Switching LogLevel [P]-->[I]", out)

    def test_keychain_operation(self):
        with self.peer() as p:
            p.start()
            p.init()
            ans = p.keychain(operation=4, data=b"\x01\x02\x03\x04\x05")
            self.assertEqual(ans.byte(4), 0)
            raw = ans.find(3)
            self.assertEqual((raw.value_length, raw.stored_length), (5, 8))


class Refusals(ServiceCase):
    def test_errors_by_state(self):
        with self.peer() as p:
            p.start()
            # Nothing is answered before Init, not even a refusal.
            p.send_msg(IpcType.Connect, {"server": "vpn.example"})
            p.send_raw(hdr(18, 8))
            p.expect_nothing(1.5)
            p.init()
            cases = [
                (hdr(18, 8), 3),
                (hdr(200, 8), 3),
                (w.build(IpcType.StartTunnel, w.TO_SERVICE, {}), 5),
                (w.build(IpcType.SignData, w.TO_SERVICE, {}), 5),
                (w.build(IpcType.Init, w.TO_SERVICE, {}), 5),
                # Connect without a server: refused with 4 (the session is in LOGON after it).
                (w.build(IpcType.Connect, w.TO_SERVICE, {"no_proxy": 1}), 4),
            ]
            for raw, code in cases:
                p.send_raw(raw)
                rec = p.expect_error()
                self.assertEqual(rec["eCode"], code, raw.hex())
                # One Error per request, never two.
                p.expect_nothing(0.3)

    def test_tunnel_requests_are_not_yet_available(self):
        # No state reachable today allows the tunnel requests but TunnelStatus
        # in DISCONNECT; in INIT they are refused.
        with self.peer() as p:
            p.start()
            p.init()
            p.send_msg(IpcType.TunnelOff)
            self.assertEqual(p.expect_error()["eCode"], 5)


class Ends(ServiceCase):
    def test_disconnect(self):
        with self.peer() as p:
            p.start()
            p.init()
            err = p.disconnect(option=1)
            self.assertEqual(err.type, IpcType.Error)
            self.assertEqual(err.version, 0x10)
            self.assertEqual(ui_peer.error_record(err)["type"], 2)
            p.expect_closed(10)
            self.assertEqual(p.wait_exit(10), 0)
        lines = self.log_lines()
        self.assertTrue(any("Disconnect Complete" in l for l in lines))
        self.assertIn("Closing Log", lines[-1])

    def test_disconnect_before_init(self):
        with self.peer() as p:
            p.start()
            p.send_msg(IpcType.Disconnect)
            notice = p.expect(IpcType.Disconnect, 10)
            self.assertEqual(notice.find(2).value_length, 90)
            self.assertEqual(p.wait_exit(10), 0)

    def test_peer_closes_the_link(self):
        with self.peer() as p:
            p.start()
            p.init()
            p.conn.close()
            p.conn = None
            # The user interface leaving is an orderly end. The status is the
            # last poll's result: 0, or ENOENT (2) when that poll found nothing
            # left to watch once the link was gone.
            self.assertIn(p.wait_exit(10), (0, 2))

    def test_sigterm_in_the_loop(self):
        with self.peer() as p:
            p.start()
            p.init()
            time.sleep(0.3)
            p.child.send_signal(signal.SIGTERM)
            # The sending side is shut down at once.
            p.expect_closed(10)
            self.assertEqual(p.wait_exit(10), 4)
        self.assertTrue(any("signal<15> occurred" in l for l in self.log_lines()))


class ExitStatus(ServiceCase):
    def test_bad_ports(self):
        free = socket.socket()
        free.bind(("127.0.0.1", 0))
        unused = free.getsockname()[1]
        free.close()
        for args in ([], ["-p"], ["-p", "12ab"], ["-p", "0"], ["-p", "70000"], ["-p", "-5"],
                     ["--port=99999999999"], ["-p", str(unused)]):
            self.assertEqual(self.run_alone(args), 22, args)


class Framing(ServiceCase):
    def test_split_joined_and_short_writes(self):
        with self.peer() as p:
            p.start()
            p.init()
            s = w.build(IpcType.Settings, w.TO_SERVICE, {"log_level": 1})
            for part in (s[:3], s[3:9], s[9:]):
                p.send_raw(part)
                time.sleep(0.05)
            p.expect(IpcType.Settings)
            k = w.build(IpcType.KeyChainOperation, w.TO_SERVICE, {"operation": 1})
            p.send_raw(s + k + s[:7])
            p.expect(IpcType.Settings)
            p.expect(IpcType.KeyChainOperation)
            p.expect_nothing(0.5)
            p.send_raw(s[7:])
            p.expect(IpcType.Settings)
            # A total length below 8 is no message: the link ends, nothing is answered.
            p.send_raw(hdr(IpcType.Settings, 0) + s)
            p.expect_closed(10, allow_other=False)
            self.assertEqual(p.wait_exit(10), 0)
        self.assertFalse(any("Partial Msg" in l and "actLen<0>" in l for l in self.log_lines()))


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=2).result
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(77 if result.testsRun == len(result.skipped) else 0)
