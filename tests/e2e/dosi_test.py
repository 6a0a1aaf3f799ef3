#!/usr/bin/python3
"""The DoSi exchange end to end: the real service evaluates a table of rules
sent by the user-interface peer (tools/ui_peer.py, tools/dosi_peer.py) on
fixture files and directories, a process the test starts, this host's OS
facts, a client certificate in a CLNT_CERT store made here, and the stand-in
OESIS libraries installed beside a copy of the service.

As root it runs itself inside the namespace sandbox (tools/netns-sandbox.sh).
Without root the certificate and vendor-library cases are skipped: the store
pass phrase and the libraries must be root's. Exits 77 when everything is
skipped or the service is not built.
"""

import base64
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ.get("QV_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BINARY = os.environ.get("QV_BINARY_DIR", "")
sys.path.insert(0, os.path.join(SOURCE, "tools"))

import dosi_peer  # noqa: E402
import ui_peer  # noqa: E402

EXE = ui_peer.default_exe()
ROOT = os.geteuid() == 0
STORE_PASS = "3f5a0c9e7d1b2a4c6e8f0a1b2c3d4e5f"
FILE, DIRECTORY, REGISTRY, OSVERSION, PROCESS = 1, 2, 3, 4, 5
CERTIFICATE, EQUIPMENTID, OPSWATAV, OPSWATPFW, OPSWATAS, OPSWATANDROID, OPSWATAM4, OPSWATPFW4 = \
    10, 11, 12, 13, 14, 15, 16, 17


def machine_serial():
    for path in ("/sys/class/dmi/id/product_uuid", "/sys/firmware/devicetree/base/serial-number"):
        try:
            with open(path, "rb") as f:
                text = f.read().strip(b" \t\r\n\0")
            if text:
                return text
        except OSError:
            pass
    return None


def make_store(cert_dir):
    """A CA and a client certificate; the PKCS#12 goes into CLNT_CERT."""
    from datetime import datetime, timedelta, timezone
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.hazmat.primitives.serialization import pkcs12
    from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

    now = datetime.now(timezone.utc)

    def cert(subject, issuer, key, sign_key, ca):
        b = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer)
             .public_key(key.public_key()).serial_number(x509.random_serial_number())
             .not_valid_before(now - timedelta(days=1)).not_valid_after(now + timedelta(days=30))
             .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
        if not ca:
            b = b.add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CLIENT_AUTH]), critical=False)
        return b.sign(sign_key, hashes.SHA256())

    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "QV DoSi CA")])
    ca = cert(ca_name, ca_name, ca_key, ca_key, True)
    key = ec.generate_private_key(ec.SECP256R1())
    leaf = cert(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "dosi-user")]), ca_name, key, ca_key, False)
    other = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "QV Other CA")])
    store = os.path.join(cert_dir, "CLNT_CERT")
    os.makedirs(store, mode=0o700)
    blob = pkcs12.serialize_key_and_certificates(
        b"dosi-user", key, leaf, [ca], serialization.BestAvailableEncryption(STORE_PASS.encode()))
    with open(os.path.join(store, "dosi-user.p12"), "wb") as f:
        f.write(blob)
    der = lambda c: base64.b64encode(c.public_bytes(serialization.Encoding.DER)).decode()
    return {
        "issuer": base64.b64encode(ca_name.public_bytes()).decode(),
        "other": base64.b64encode(other.public_bytes()).decode(),
        "leaf": der(leaf), "ca": der(ca), "public": leaf.public_key(), "key": key,
        "leaf_der": leaf.public_bytes(serialization.Encoding.DER),
        "ca_der": ca.public_bytes(serialization.Encoding.DER),
    }


def verifies(public, data, signature_b64):
    from cryptography.exceptions import InvalidSignature
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import ec, utils
    try:
        public.verify(base64.b64decode(signature_b64), data, ec.ECDSA(utils.Prehashed(hashes.SHA256())))
        return True
    except (InvalidSignature, ValueError):
        return False


class DoSi(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if EXE is None:
            raise unittest.SkipTest("no built QuorvaneConnect in $QV_BINARY_DIR")
        cls.work = tempfile.mkdtemp(prefix="qv-dosi-")
        # A private installation: the service, its store pass phrase and the
        # stand-in vendor libraries. Root's must be root's all the way up, which
        # a build tree under /tmp is not, so root installs under /run.
        cls.install = tempfile.mkdtemp(prefix="qv-dosi-install-",
                                       dir="/run" if os.geteuid() == 0 else BINARY)
        os.chmod(cls.install, 0o755)
        cls.exe = os.path.join(cls.install, "QuorvaneConnect")
        shutil.copy2(EXE, cls.exe)
        pass_file = os.path.join(cls.install, "certstore.key")
        with open(pass_file, "w") as f:
            f.write(STORE_PASS + "\n")
        os.chmod(pass_file, 0o600)
        lib = os.path.join(cls.install, "Common", "library", "OPSWAT")
        os.makedirs(lib)
        for d in (os.path.join(cls.install, "Common"), os.path.dirname(lib), lib):
            os.chmod(d, 0o755)
        for variant, stem in (("base", "libOesisProxy"), ("v4", "libOesisProxyV4")):
            src = os.path.join(BINARY, "oesisstandin", variant, stem + ".so")
            if os.path.exists(src):
                shutil.copy(src, os.path.join(lib, stem + ".so"))
                os.chmod(os.path.join(lib, stem + ".so"), 0o755)
        cls.app = os.path.join(cls.work, "app")
        os.makedirs(cls.app)
        cert_dir = os.path.join(cls.app, "QuorvaneConnect", "library", "certificates")
        os.makedirs(cert_dir, mode=0o700)
        cls.store = make_store(cert_dir)
        # Fixtures.
        cls.fx = os.path.join(cls.work, "fx")
        os.makedirs(os.path.join(cls.fx, "sub"))
        with open(os.path.join(cls.fx, "f100"), "wb") as f:
            f.write(b"x" * 100)
        with open(os.path.join(cls.fx, "sub", "Report.TXT"), "wb") as f:
            f.write(b"r")
        os.mkfifo(os.path.join(cls.fx, "fifo"))
        cls.probe_name = "qv-dosi-probe-%d" % os.getpid()
        cls.probe = subprocess.Popen([cls.probe_name, "120"], executable="/bin/sleep")

    @classmethod
    def tearDownClass(cls):
        cls.probe.kill()
        cls.probe.wait(10)
        shutil.rmtree(cls.work, True)
        shutil.rmtree(cls.install, True)

    def interrogate(self, rules, recurring=0, env=None, user=None):
        """Runs the rules; with user (chain, signer) after a Connect, the user
        interface answering the certificate questions with them."""
        e = dict(os.environ)
        e.update(env or {})
        with ui_peer.UiPeer(self.exe, app_dir=self.app, debug=True, out=None, env=e) as p:
            p.start()
            p.init()
            if user is not None:
                p.client_chain, p.signer = user
                p.connect("vpn.example", no_proxy=1)
            ans = dosi_peer.run(p, [r for r, _, _ in rules], recurring)
            p.disconnect()
        self.assertEqual((ans["version"], ans["type"], ans["ipc_id"]), (0x11, 9, 0))
        self.assertEqual(ans["order"], [1, 4, 5, 6, 7, 8, 2, 3])
        self.assertEqual(ans["count"], len(rules))
        self.assertEqual(len(ans["rules"]), len(rules))
        for (text, expected, check), got in zip(rules, ans["rules"]):
            with self.subTest(rule=text[:90]):
                self.assertEqual(got["name"], text.split("=", 1)[0] if "=" in text else "")
                self.assertEqual(got["evaluated"], 1)
                self.assertEqual(got["result"], expected, got)
                self.assertEqual(got["sub_count"], len(got["subs"]))
                if check:
                    check(got)
        return ans

    def test_host_rules(self):
        fx = self.fx
        release = os.uname().release
        major = release.split(".")[0]
        serial = machine_serial()
        expect_serial = base64.b64encode(serial).decode() if serial else None

        def serial_check(got):
            self.assertEqual(got["subs"], [expect_serial] if serial else [])

        def param_check(param):
            return lambda got: self.assertEqual(got["param"], param)

        rules = [
            ("f1=FILE,1,%s/f100" % fx, 1, lambda g: self.assertEqual((g["type"], g["id"]), (FILE, "1"))),
            ("f2=FILE,2,%s/f100,>,100" % fx, 0, None),
            ("f3=FILE,3,%s/f100,>=,100" % fx, 1, None),
            ("f4=FILE,4,%s" % fx, 0, None),
            ("f5=FILE,5,%s/sub/report.*" % fx, 1, None),
            ("f6=FILE,6,%s/sub/(report|x).*" % fx, 0, None),
            ("f7=FILE,7,%s/fifo,,,,,,,00ff" % fx, 0, None),
            ("f8=FILE,8,%s/f100,,,,,,,aed563ecafb4bcc5654c597a421547b2" % fx, 1, None),
            ("d1=DIRECTORY,9,%s/sub" % fx, 1, None),
            ("d2=DIRECTORY,10,%s/f100" % fx, 0, None),
            ("d3=DIRECTORY,11,$HOME", 1, None),
            ("p1=PROCESS,12,%s" % self.probe_name, 1, None),
            ("p2=PROCESS,13,%s" % self.probe_name.upper(), 0, None),
            ("o1=OSVERSION,14,>=,%s.x" % major, 1, None),
            ("o2=OSVERSION,15,<,%s" % major, 0, None),
            ("e1=EQUIPMENTID,16,ignored", 1 if serial else 0, serial_check),
            ("r1=REGISTRY,17,HKLM\\x", 0, lambda g: self.assertEqual(g["type"], REGISTRY)),
            ("a1=OPSWATANDROID,18,x", 0, None),
            ("n1=noSuchType,19", 0, param_check("")),
            ("x1 no equals sign", 0, lambda g: self.assertEqual((g["type"], g["id"]), (0, ""))),
        ]
        ans = self.interrogate(rules, recurring=1)
        self.assertEqual(ans["recurring"], 1)
        self.assertEqual(ans["is_root"], 1 if ROOT else 0)
        self.assertEqual((ans["separator"], ans["separator_stored"]), ("/", 4))
        self.assertEqual(ans["equipment_id"], serial.decode() if serial else "")
        self.assertEqual(ans["device_serial"], ans["equipment_id"])

    def test_certificate_rules(self):
        if not ROOT:
            self.skipTest("the store pass phrase must be root's: needs root")
        s = self.store
        challenge = b"c" * 32

        def chain(extra):
            def check(got):
                self.assertEqual(got["subs"][:2], [s["leaf"], s["ca"]])
                self.assertEqual(len(got["subs"]), 2 + extra)
                if extra:
                    self.assertTrue(verifies(s["public"], challenge, got["subs"][2]))
            return check

        rules = [
            ("c1=CERTIFICATE,1,TRUE,,%s" % s["issuer"], 1, chain(0)),
            ("c2=CERTIFICATE,2,no,x,%s" % s["issuer"], 1, chain(0)),
            # The stored key signs nothing on the appliance's request.
            ("c3=CERTIFICATE,3,TRUE,,%s,%s" % (s["issuer"], challenge.decode()), 1, chain(0)),
            ("c4=CERTIFICATE,4,TRUE,,%s,%s" % (s["issuer"], " " * 64 + "x" * 32), 1, chain(0)),
            ("c5=CERTIFICATE,5,TRUE,,%s" % s["other"], 0, None),
            ("c6=CERTIFICATE,6,TRUE,,not*base64", 0, None),
        ]
        self.interrogate(rules)

    def test_certificate_rules_after_connect(self):
        """After Connect the rule takes the user interface's certificate: the
        chain it sends is reported and its signature is used."""
        from cryptography.hazmat.primitives import hashes
        from cryptography.hazmat.primitives.asymmetric import ec, utils
        s = self.store
        challenge = b"d" * 32
        asked = []

        def signer(cert_der, mode, data):
            asked.append((cert_der, mode, data))
            return s["key"].sign(data, ec.ECDSA(utils.Prehashed(hashes.SHA256())))

        def chain(signed):
            def check(got):
                self.assertEqual(got["subs"][:2], [s["leaf"], s["ca"]])
                self.assertEqual(len(got["subs"]), 3 if signed else 2)
                if signed:
                    self.assertTrue(verifies(s["public"], challenge, got["subs"][2]))
            return check

        rules = [
            ("u1=CERTIFICATE,1,TRUE,,%s" % s["issuer"], 1, chain(False)),
            ("u2=CERTIFICATE,2,TRUE,,%s,%s" % (s["issuer"], challenge.decode()), 1, chain(True)),
            ("u3=CERTIFICATE,3,TRUE,,%s,%s" % (s["issuer"], " " * 64 + "x" * 32), 1, chain(False)),
        ]
        self.interrogate(rules, user=([s["leaf_der"], s["ca_der"]], signer))
        self.assertEqual(asked, [(s["leaf_der"], 1, challenge)])

    def test_session_that_ends_during_a_certificate_question(self):
        rule = "u1=CERTIFICATE,1,TRUE,,%s,%s" % (self.store["issuer"], "e" * 32)
        with ui_peer.UiPeer(self.exe, app_dir=self.app, debug=True, out=None) as p:
            p.start()
            p.init()
            p.connect("vpn.example", no_proxy=1)
            p.send_raw(dosi_peer.request([rule]))
            p.expect(ui_peer.IpcType.ClientCert, answer_questions=False)
            # No DoSi answer for a session that has ended: the notice comes next.
            p.disconnect()
            p.expect_closed(10, allow_other=False)
            self.assertEqual(p.wait_exit(10), 0)

    def test_vendor_rules(self):
        if not ROOT:
            self.skipTest("the vendor libraries load only from root's directories: needs root")
        if not os.path.exists(os.path.join(BINARY, "oesisstandin", "v4", "libOesisProxyV4.so")):
            self.skipTest("stand-in OESIS libraries not built")
        rules = [
            ("v1=OPSWATAV,1,a,b", 1, None),
            ("v2=OPSWATAS,2,a", 0, None),
            ("v3=OPSWATPFW,3,a", 1, None),
            ("v4=OPSWATAM4,4,a", 1, None),
            ("v5=OPSWATPFW4,5,a", 1, None),
        ]
        self.interrogate(rules, env={"QV_OESIS_ANSWERS": "av=1,as=0,pfw=1,check=1,version=2"})
        # The same rules with the V4 library answering "no" through its newer slot.
        rules[3:] = [("v4=OPSWATAM4,4,a", 0, None), ("v5=OPSWATPFW4,5,a", 0, None)]
        self.interrogate(rules, env={"QV_OESIS_ANSWERS": "av=1,as=0,pfw=1,check=0,version=2"})

    def test_vendor_rules_without_libraries(self):
        lib = os.path.join(self.install, "Common", "library", "OPSWAT")
        moved = lib + ".away"
        os.rename(lib, moved)
        try:
            rules = [("v%d=%s,%d,a" % (i, t, i), 0, None)
                     for i, t in enumerate(["OPSWATAV", "OPSWATAS", "OPSWATPFW", "OPSWATAM4", "OPSWATPFW4"])]
            self.interrogate(rules)
        finally:
            os.rename(moved, lib)


def main():
    if ROOT and os.environ.get("QV_SANDBOX") != "1" and EXE is not None:
        sandbox = os.path.join(SOURCE, "tools", "netns-sandbox.sh")
        return subprocess.call([sandbox, "--one-lan", "--", sys.executable, os.path.abspath(__file__)])
    result = unittest.TextTestRunner(verbosity=2).run(unittest.defaultTestLoader.loadTestsFromTestCase(DoSi))
    if not result.wasSuccessful():
        return 1
    if result.testsRun == len(result.skipped):
        return 77
    return 0


if __name__ == "__main__":
    sys.exit(main())
