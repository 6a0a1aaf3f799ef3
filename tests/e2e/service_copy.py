"""The service as the tunnel end-to-end tests run it: a copy of the built
QuorvaneConnect in a temporary directory whose cert.pem is the test root CA
(so that the chains of tools/tls_test_server.py's certificates verify), and a
fresh application directory for each test.

ServiceCopyCase makes the certificates and the copy once per class and
removes them with it; prefix names the temporary directories. Subclasses
check for the built service and the openssl command before calling its
setUpClass (or in main). Imported as a module so that unittest does not
collect the base class.
"""

import os
import shutil
import tempfile
import unittest

import tls_test_server
import ui_peer


class ServiceCopyCase(unittest.TestCase):
    prefix = "qv-"
    certs = bindir = None

    @classmethod
    def setUpClass(cls):
        cls.certs = tempfile.mkdtemp(prefix=cls.prefix + "certs-")
        if not tls_test_server.make_certs(cls.certs):
            raise unittest.SkipTest("test certificates could not be made")
        # The service trusts the test CA as its installation's cert.pem.
        cls.bindir = tempfile.mkdtemp(prefix=cls.prefix + "bin-")
        shutil.copy2(ui_peer.default_exe(), os.path.join(cls.bindir, "QuorvaneConnect"))
        shutil.copy2(os.path.join(cls.certs, "ca.pem"), os.path.join(cls.bindir, "cert.pem"))

    @classmethod
    def tearDownClass(cls):
        for d in (cls.certs, cls.bindir):
            if d:
                shutil.rmtree(d, True)

    def setUp(self):
        self.app = tempfile.mkdtemp(prefix=self.prefix)
        self.addCleanup(shutil.rmtree, self.app, True)

    def service_peer(self, timeout, cert_answer=0):
        """The copy started by a ui_peer.UiPeer after Init (log level 1); closed
        when the test ends. cert_answer: its answer to CertAccept."""
        p = ui_peer.UiPeer(os.path.join(self.bindir, "QuorvaneConnect"), app_dir=self.app,
                           debug=True, out=None, timeout=timeout)
        self.addCleanup(p.close)
        p.cert_answer = cert_answer
        p.start()
        p.init(log_level=1)
        return p
