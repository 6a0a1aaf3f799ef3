"""Tests of the IPC wire codec, the session cipher and the user-interface peer.

The byte arrays are written out by hand from the message format, so that the
codec is checked against the format and not against itself.
"""

import io
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))

import ipcwire as w  # noqa: E402
import ui_peer  # noqa: E402
from ipcwire import IpcType  # noqa: E402

FAKE = os.path.join(HERE, "fake_service.py")


def h(text):
    return bytes.fromhex(text)


class ElementEncodingTest(unittest.TestCase):
    def test_writing_rules_by_kind(self):
        cases = [
            # kind, id, value, expected bytes
            (w.KIND_TEXT, 5, "abc", "02 05 03000000 04000000 61626300"),
            (w.KIND_TEXT, 1, "", "02 01 00000000 04000000 00000000"),
            (w.KIND_TEXT, 1, "abcd", "02 01 04000000 08000000 61626364 00000000"),
            (w.KIND_TEXT, 1, "abcdefg", "02 01 07000000 08000000 61626364 65666700"),
            (w.KIND_BYTES, 3, b"", "01 03 00000000 04000000 00000000"),
            (w.KIND_BYTES, 3, b"\x01\x02\x03\x04\x05", "01 03 05000000 08000000 01020304 05000000"),
            (w.KIND_BYTES, 3, b"\xff" * 4, "01 03 04000000 04000000 ffffffff"),
            (w.KIND_BYTE, 1, 0xAB, "03 01 01000000 04000000 ab000000"),
            (w.KIND_U64, 2, 1, "04 02 08000000 08000000 0100000000000000"),
            (w.KIND_U64, 2, -1, "04 02 08000000 08000000 ffffffffffffffff"),
            (w.KIND_U64, 2, (1 << 64) - 2, "04 02 08000000 08000000 feffffffffffffff"),
        ]
        for kind, eid, value, expected in cases:
            with self.subTest(kind=kind, value=value):
                self.assertEqual(w.encode_element(kind, eid, value).hex(), h(expected.replace(" ", "")).hex())

    def test_out_of_range_values_are_refused(self):
        for kind, eid, value in [(w.KIND_BYTE, 1, 256), (w.KIND_BYTE, 1, -1), (w.KIND_U64, 1, 1 << 64),
                                 (w.KIND_TEXT, 256, "x"), (9, 1, b"")]:
            with self.subTest(kind=kind, value=value):
                with self.assertRaises(w.WireError):
                    w.encode_element(kind, eid, value)


class MessageLayoutTest(unittest.TestCase):
    def test_error_message_layout(self):
        msg = w.build(IpcType.Error, w.FROM_SERVICE,
                      {"type": 2, "eCode": -1, "exCode": 7, "sCode": 0, "message": ""})
        expected = h(
            "10 02 0000 5a000000"                          # v0x10, type 2, id 0, 90 bytes
            "03 01 01000000 04000000 02000000"             # type 2
            "04 02 08000000 08000000 ffffffffffffffff"     # eCode -1
            "04 03 08000000 08000000 0700000000000000"     # exCode 7
            "04 04 08000000 08000000 0000000000000000"     # sCode 0
            "02 05 00000000 04000000 00000000".replace(" ", ""))  # empty text
        self.assertEqual(msg, expected)
        four = w.build(IpcType.Error, w.FROM_SERVICE,
                       {"type": 4, "eCode": 110, "exCode": 0, "sCode": 0, "message": "abcd"})
        self.assertEqual(len(four), 94)
        self.assertEqual(struct.unpack_from("<I", four, 4)[0], 94)
        m = w.Message(four)
        self.assertEqual((m.byte(1), m.s64(2), m.text(5)), (4, 110, "abcd"))

    def test_init_answer_layout(self):
        key = h("0102030405060708")
        msg = w.build(IpcType.Init, w.FROM_SERVICE,
                      {"version": "12.50.01108", "session_key": key, "log_path": "", "pid": 4242})
        self.assertEqual(len(msg), 80)
        self.assertEqual(msg[:8], h("11 01 0000 50000000".replace(" ", "")))
        self.assertEqual(msg[8:30], h("02 02 0b000000 0c000000".replace(" ", "")) + b"12.50.01108\0")
        self.assertEqual(msg[30:48], h("04 03 08000000 08000000".replace(" ", "")) + key)
        self.assertEqual(msg[48:62], h("02 04 00000000 04000000 00000000".replace(" ", "")))
        self.assertEqual(msg[62:80], h("04 05 08000000 08000000 9210000000000000".replace(" ", "")))

    def test_bare_answers_and_versions(self):
        for t in (IpcType.Settings, IpcType.TunnelOff, IpcType.Connect):
            with self.subTest(t=t):
                self.assertEqual(w.build(t, w.FROM_SERVICE), bytes([0x11, t, 0, 0, 8, 0, 0, 0]))
        self.assertEqual(w.build(IpcType.CertAccept, w.FROM_SERVICE, ipc_id=0x1234)[:4], h("10043412"))
        self.assertEqual(w.Message(w.build(IpcType.Alert, w.FROM_SERVICE)).version, 0x10)

    def test_keychain_answer_layout(self):
        msg = w.build(IpcType.KeyChainOperation, w.FROM_SERVICE,
                      {"operation": 1, "data": b"\x01\x02\x03\x04\x05", "result": 0})
        self.assertEqual(len(msg), 46 + 8)
        e = w.Message(msg).find(3)
        self.assertEqual((e.value_length, e.stored_length), (5, 8))

    def test_disconnect_notice_with_nested_error(self):
        err = w.build(IpcType.Error, w.FROM_SERVICE, {"type": 4, "eCode": 110, "exCode": 0, "sCode": 0,
                                                      "message": ""})
        notice = w.build(IpcType.Disconnect, w.FROM_SERVICE, {"error": err})
        self.assertEqual(len(notice), 110)   # 8 + 10 + 92 (90 rounded up)
        self.assertEqual(notice[8:18], h("01 02 5a000000 5c000000".replace(" ", "")))
        inner = ui_peer.nested_error(w.Message(notice))
        self.assertEqual((inner.byte(1), inner.s64(2)), (4, 110))
        text = "\n".join(w.describe(w.Message(notice), w.FROM_SERVICE))
        self.assertIn("nested message", text)
        self.assertIn("eCode u64: 110", text)

    def test_alert_with_nested_details(self):
        # Unknown alert type: the details are an empty list and the message is 68 bytes.
        empty = w.build(IpcType.Alert, w.FROM_SERVICE,
                        {"alert_type": 7, "header_byte": 0, "alert_id": 256, "details": b""})
        self.assertEqual(len(empty), 68)
        details = (w.encode_element(w.KIND_U64, 0, 3) + w.encode_element(w.KIND_BYTE, 1, 2)
                   + w.encode_element(w.KIND_BYTE, 2, 0) + w.encode_element(w.KIND_TEXT, 3, "hi"))
        msg = w.Message(w.build(IpcType.Alert, w.FROM_SERVICE,
                                {"alert_type": 0, "header_byte": 0, "alert_id": 256, "details": details}))
        self.assertEqual(msg.u64(2), 256)
        self.assertEqual([(e.id, e.kind) for e in msg.children(3)],
                         [(0, w.KIND_U64), (1, w.KIND_BYTE), (2, w.KIND_BYTE), (3, w.KIND_TEXT)])
        text = "\n".join(w.describe(msg, w.FROM_SERVICE))
        self.assertIn("[3] details: list of %d bytes" % len(details), text)
        self.assertIn("    [3] d3 text: 'hi'", text)

    def test_unknown_names_are_refused(self):
        with self.assertRaises(w.WireError):
            w.build(IpcType.Init, w.TO_SERVICE, {"loglevel": 1})


class WalkTest(unittest.TestCase):
    # Two elements with id 1 (text "abc") and id 2 (byte 9).
    BODY = h("0201030000000400000061626300" "0302010000000400000009000000")

    def test_find_by_id(self):
        self.assertEqual(w.find_element(self.BODY, 1).text, "abc")
        self.assertEqual(w.find_element(self.BODY, 2).byte, 9)
        self.assertIsNone(w.find_element(self.BODY, 3))

    def test_fewer_than_ten_bytes_hold_no_element(self):
        self.assertIsNone(w.find_element(h("030101000000040000"), 1))   # 9 bytes
        self.assertEqual(w.walk(b""), [])

    def test_stored_length_past_the_end_stops_the_walk(self):
        # id 1 claims stored length 8 with 4 bytes left; the id 2 after it is never reached.
        body = w.raw_element(w.KIND_BYTE, 1, 1, 8, b"\x05\0\0\0")[:14] + w.encode_element(w.KIND_BYTE, 2, 9)
        self.assertIsNone(w.find_element(body[:14], 1))
        # When the bad element is first, nothing behind it is found either.
        bad_first = w.raw_element(w.KIND_BYTE, 1, 1, 100, b"")[:10] + w.encode_element(w.KIND_BYTE, 2, 9)
        self.assertIsNone(w.find_element(bad_first, 2))

    def test_value_length_that_does_not_fit_is_skipped(self):
        body = (w.raw_element(w.KIND_TEXT, 5, 1000, 4, b"bad\0")
                + w.encode_element(w.KIND_TEXT, 5, "good"))
        e = w.find_element(body, 5)
        self.assertEqual(e.text, "good")
        self.assertFalse(w.walk_all(body)[0].fits)

    def test_first_of_two_same_ids_wins(self):
        body = w.encode_element(w.KIND_BYTE, 1, 1) + w.encode_element(w.KIND_BYTE, 1, 2)
        self.assertEqual(w.find_element(body, 1).byte, 1)

    def test_text_is_taken_by_value_length_not_zero_byte(self):
        body = w.raw_element(w.KIND_TEXT, 1, 3, 4, b"a\0c\0")
        self.assertEqual(w.find_element(body, 1).value, b"a\0c")

    def test_header_only_message_has_no_elements(self):
        m = w.Message(h("1001000008000000"))
        self.assertEqual(m.elements(), [])
        self.assertIsNone(m.find(1))

    def test_elements_beyond_total_length_are_not_seen(self):
        data = w.encode_message(IpcType.Init, w.encode_element(w.KIND_BYTE, 1, 1))
        m = w.Message(data[:8] + b"" + data[8:])
        self.assertEqual(m.byte(1), 1)
        short = bytearray(data)
        struct.pack_into("<I", short, 4, 8 + 13)    # one byte short of the element
        self.assertIsNone(w.Message(bytes(short)).find(1))

    def test_nested_lists_two_levels(self):
        msg = w.build(IpcType.Authentication, w.FROM_SERVICE, {
            "dialog_type": 0, "title": "T", "field_count": 2,
            "fields": [{"flags": 0x4000, "name": "msg", "shown": 0},
                       {"flags": 0x10001, "name": "user", "value": "bob", "shown": 1}]})
        m = w.Message(msg)
        entries = m.children(10)
        self.assertEqual([e.id for e in entries], [0, 0])
        second = entries[1].children()
        self.assertEqual({e.id: e for e in second}[3].text, "bob")
        self.assertEqual(entries[1].find(1).u64, 0x10001)
        # An empty field list is an empty block: value length 0, stored length 4.
        empty = w.Message(w.build(IpcType.Authentication, w.FROM_SERVICE, {"field_count": 0, "fields": []}))
        e = empty.find(10)
        self.assertEqual((e.value_length, e.stored_length), (0, 4))

    def test_truncation_sweep(self):
        # Cutting a body anywhere yields exactly the elements that end inside the cut.
        parts = [w.encode_element(w.KIND_TEXT, 1, "hello"), w.encode_element(w.KIND_U64, 2, 3),
                 w.encode_element(w.KIND_BYTES, 3, b"\x01" * 5), w.encode_element(w.KIND_BYTE, 4, 1)]
        body = b"".join(parts)
        ends = []
        pos = 0
        for p in parts:
            pos += len(p)
            ends.append(pos)
        for cut in range(len(body) + 1):
            with self.subTest(cut=cut):
                got = [e.id for e in w.walk(body[:cut])]
                self.assertEqual(got, [i + 1 for i, end in enumerate(ends) if end <= cut])

    def test_describe_marks_skipped_elements(self):
        body = w.raw_element(w.KIND_TEXT, 5, 99, 4, b"bad\0")
        m = w.Message(w.encode_message(IpcType.Error, body))
        self.assertIn("does not fit", "\n".join(w.describe(m, w.FROM_SERVICE)))

    def test_secrets_are_not_printed(self):
        key = b"\x11" * 8
        m = w.Message(w.build(IpcType.Init, w.FROM_SERVICE, {"session_key": key}))
        self.assertNotIn("1111", "\n".join(w.describe(m, w.FROM_SERVICE)))
        self.assertIn("1111", "\n".join(w.describe(m, w.FROM_SERVICE, show_secrets=True)))


class FramerTest(unittest.TestCase):
    A = h("1001000008000000")
    B = w.encode_message(IpcType.Settings, w.encode_element(w.KIND_BYTE, 1, 1))

    def test_two_messages_in_one_read_and_a_partial_header(self):
        f = w.Framer()
        msgs = f.feed(self.A + self.B + self.A[:7])
        self.assertEqual([m.type for m in msgs], [IpcType.Init, IpcType.Settings])
        self.assertEqual(f.pending, 7)
        self.assertEqual(len(f.feed(self.A[7:])), 1)

    def test_message_split_over_three_reads(self):
        f = w.Framer()
        self.assertEqual(f.feed(self.B[:3]), [])
        self.assertEqual(f.feed(self.B[3:12]), [])
        msgs = f.feed(self.B[12:])
        self.assertEqual(len(msgs), 1)
        self.assertEqual(msgs[0].byte(1), 1)

    def test_total_length_below_header_is_refused(self):
        for total in (0, 7):
            with self.subTest(total=total):
                with self.assertRaises(w.FramingError):
                    w.Framer().feed(w.encode_header(IpcType.Error, total))

    def test_oversized_claim_is_refused(self):
        with self.assertRaises(w.FramingError):
            w.Framer(max_length=1024).feed(w.encode_header(IpcType.Error, 1025))


class SessionCipherTest(unittest.TestCase):
    KEY = b"abcdefgh"     # printable, so that the openssl command line can take it
    SALT = h("0102030405060708")

    def openssl(self, *args, data=b""):
        if shutil.which("openssl") is None:
            self.skipTest("no openssl command")
        return subprocess.run(["openssl", *args], input=data, capture_output=True, check=True,
                              timeout=20).stdout

    def test_key_derivation_matches_openssl(self):
        out = self.openssl("enc", "-aes-128-cbc", "-md", "sha1", "-pass", "pass:abcdefgh",
                           "-S", self.SALT.hex(), "-P").decode()
        fields = {k.strip(): v.strip()[:32] for k, v in
                  (line.split("=", 1) for line in out.splitlines() if "=" in line)}
        key, iv = w.evp_bytes_to_key(self.KEY, self.SALT)
        self.assertEqual(key.hex().upper(), fields["key"].strip().upper())
        self.assertEqual(iv.hex().upper(), fields["iv"].strip().upper())

    def test_cipher_text_matches_openssl(self):
        key, iv = w.evp_bytes_to_key(self.KEY, self.SALT)
        for plain in (b"t", b"0123456789abcdef", b"session-token-of-some-length"):
            with self.subTest(n=len(plain)):
                ref = self.openssl("enc", "-aes-128-cbc", "-K", key.hex(), "-iv", iv.hex(), "-A", "-a",
                                   data=plain).strip().decode()
                ours = w.SessionCipher(self.KEY, self.SALT).encrypt(plain)
                self.assertEqual(ours, ref)
                self.assertNotIn("\n", ours)
                self.assertEqual(len(w.base64.b64decode(ours)), 16 * (len(plain) // 16 + 1))

    def test_round_trip_and_wrong_key(self):
        c = w.SessionCipher(self.KEY, self.SALT)
        text = c.encrypt("p@ssw0rd")
        self.assertEqual(c.decrypt(text), b"p@ssw0rd")
        other = w.SessionCipher(b"ABCDEFGH", self.SALT)
        try:
            self.assertNotEqual(other.decrypt(text), b"p@ssw0rd")
        except w.CipherError:
            pass

    def test_bad_cipher_texts(self):
        c = w.SessionCipher(self.KEY, self.SALT)
        for bad in ("", "not base64!", "QUJD", w.base64.b64encode(b"\0" * 17).decode()):
            with self.subTest(bad=bad):
                with self.assertRaises(w.CipherError):
                    c.decrypt(bad)

    def test_salt_setting(self):
        self.assertEqual(len(w.read_salt_header()), 8)
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "h.h")
            for body, good in [("kSessionCipherSalt[8] = {0x01, 2, 0x03, 4, 5, 6, 7, 0xff};", True),
                               ("kSessionCipherSalt[8] = {1, 2, 3};", False), ("nothing", False)]:
                with self.subTest(body=body):
                    with open(path, "w") as f:
                        f.write("inline constexpr uint8_t " + body)
                    if good:
                        self.assertEqual(w.read_salt_header(path), h("01020304050607ff"))
                    else:
                        with self.assertRaises(ValueError):
                            w.read_salt_header(path)
        old = os.environ.get("QV_SESSION_SALT")
        try:
            os.environ["QV_SESSION_SALT"] = self.SALT.hex()
            self.assertEqual(w.session_salt(), self.SALT)
            os.environ["QV_SESSION_SALT"] = "0102"
            with self.assertRaises(ValueError):
                w.session_salt()
        finally:
            if old is None:
                os.environ.pop("QV_SESSION_SALT", None)
            else:
                os.environ["QV_SESSION_SALT"] = old


class PeerSessionTest(unittest.TestCase):
    """UiPeer against the stand-in service of fake_service.py."""

    def peer(self, mode="normal", **kw):
        env = dict(os.environ, FAKE_MODE=mode)
        env.pop("QV_SESSION_SALT", None)
        kw.setdefault("timeout", 5.0)
        kw.setdefault("connect_timeout", 10.0)
        p = ui_peer.UiPeer(FAKE, app_dir=self.tmp, debug=True, env=env, out=io.StringIO(), **kw)
        self.addCleanup(p.close)
        return p

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qv-peer-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_full_session(self):
        p = self.peer()
        p.start()
        self.assertEqual(p.command()[1:], ["-p", str(p.port), "--app-dir", self.tmp, "-d"])
        ans = p.init(log_level=1)
        self.assertEqual(len(p.session_key), 8)
        self.assertEqual(ans.text(4), "/tmp/QuorvaneConnect.log")
        self.assertEqual(p.settings(log_level=3).total_length, 8)
        p.keychain()
        st = p.start_tunnel("vpn.example.test", token="tok-123", timeout=5)
        self.assertEqual(st.text(33), "tok-123")
        err = p.disconnect()
        self.assertEqual(err.s64(2), 0)
        p.expect_closed(5)
        self.assertEqual(p.wait_exit(5), 0)
        trace = p.out.getvalue()
        self.assertIn("-> Init v0x11", trace)
        self.assertIn("<- Disconnect v0x11", trace)
        self.assertIn("session_token text: <24 bytes, not shown>", trace)

    def test_question_is_answered_with_its_ipc_id(self):
        p = self.peer("question")
        p.cert_answer = 2
        p.start()
        p.init()
        p.settings()
        sent = [m for d, m in p.history if d == "->" and m.type == IpcType.CertAccept]
        asked = [m for d, m in p.history if d == "<-" and m.type == IpcType.CertAccept]
        self.assertEqual(len(sent), 1)
        self.assertEqual(sent[0].ipc_id, asked[0].ipc_id)
        event = [m for d, m in p.history if d == "<-" and m.type == IpcType.SystemEvent]
        self.assertEqual(event[0].byte(2), 2)

    def test_host_events_are_skipped_where_an_answer_is_read(self):
        # The fake announces its host event between the question's reply and
        # the Settings answer.
        p = self.peer("question")
        p.start()
        p.init()
        p.send_msg(IpcType.Settings)
        p.answer(p.recv(5))
        self.assertEqual(p.recv(5, skip=ui_peer.HOST_EVENTS).type, IpcType.Settings)
        event = [m for d, m in p.history if d == "<-" and m.type == IpcType.SystemEvent]
        self.assertEqual(len(event), 1)

    def test_child_that_ends_before_connecting_fails_fast(self):
        p = self.peer("exit")
        t0 = time.monotonic()
        with self.assertRaises(ui_peer.PeerClosed) as cm:
            p.start()
        self.assertLess(time.monotonic() - t0, 5)
        self.assertIn("status 22", str(cm.exception))
        self.assertIn("IPC connect, Failed", str(cm.exception))

    def test_waits_are_bounded(self):
        p = self.peer("silent", timeout=0.5)
        p.start()
        t0 = time.monotonic()
        with self.assertRaises(ui_peer.PeerTimeout):
            p.init()
        self.assertLess(time.monotonic() - t0, 3)
        with self.assertRaises(ui_peer.PeerTimeout):
            p.wait_exit(0.3)

    def test_no_connection_times_out(self):
        p = ui_peer.UiPeer(None, out=None)
        self.addCleanup(p.close)
        p.listen()
        with self.assertRaises(ui_peer.PeerTimeout):
            p.accept(timeout=0.3)

    def test_unexpected_message_and_bad_header(self):
        p = self.peer()
        p.start()
        p.init()
        p.send(w.encode_message(18))
        with self.assertRaises(ui_peer.UnexpectedMessage) as cm:
            p.settings()
        self.assertIn("eCode 3", str(cm.exception))
        p.expect(IpcType.Settings)      # the answer still comes after the Error
        p.send(w.encode_message(18))
        self.assertEqual(p.expect_error()["eCode"], 3)
        q = self.peer("badheader")
        q.start()
        with self.assertRaises(ui_peer.PeerError) as cm:
            q.init()
            q.recv(2)
        self.assertIn("total length 0", str(cm.exception))

    def test_service_reaches_peer_over_ipv6_loopback(self):
        import socket
        try:
            s = socket.socket(socket.AF_INET6)
            s.bind(("::1", 0))
            s.close()
        except OSError:
            self.skipTest("no IPv6 loopback")
        p = self.peer()
        p.env["FAKE_HOST"] = "::1"
        p.start()
        p.init()

    def test_command_line(self):
        env = dict(os.environ, FAKE_MODE="normal")
        r = subprocess.run([sys.executable, os.path.join(HERE, "..", "ui_peer.py"), "--exe", FAKE,
                            "--app-dir", self.tmp, "-d", "--script",
                            "init=1,settings,keychain,disconnect,closed,exit", "--expect-status", "0"],
                           capture_output=True, text=True, timeout=60, env=env)
        self.assertEqual(r.returncode, 0, r.stderr + r.stdout)
        self.assertIn("[2] version text: '12.50.01108'", r.stdout)
        r = subprocess.run([sys.executable, os.path.join(HERE, "..", "ui_peer.py"), "--exe", FAKE,
                            "--script", "init,bogus"], capture_output=True, text=True, timeout=60, env=env)
        self.assertEqual(r.returncode, 1)
        self.assertIn("unknown step", r.stderr)


if __name__ == "__main__":
    unittest.main()
