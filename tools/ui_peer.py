#!/usr/bin/python3
"""Plays the user-interface program against QuorvaneConnect.

It listens on a loopback port, starts the service with "-p PORT", accepts the
connection the service makes back, and runs a session, printing every message
sent ("->") and received ("<-") decoded by type and element.

As a library (end-to-end tests):

    with UiPeer("build/QuorvaneConnect", app_dir=tmp, debug=True) as peer:
        peer.start()
        ans = peer.init(log_level=1)
        peer.disconnect()
        assert peer.wait_exit(10) == 0

As a command line:

    ui_peer.py --exe build/QuorvaneConnect --app-dir /tmp/x --script init,settings,disconnect

Every wait is bounded; the child is killed when the peer is closed.
"""

import argparse
import collections
import errno
import os
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ipcwire as w  # noqa: E402
from ipcwire import IpcType  # noqa: E402


class PeerError(Exception):
    """A session step failed; the text says what was expected and what came."""


class PeerTimeout(PeerError):
    pass


class PeerClosed(PeerError):
    pass


class UnexpectedMessage(PeerError):
    def __init__(self, text, msg):
        super().__init__(text)
        self.msg = msg


SERVICE_VERSION = "12.50.01108"


def default_exe():
    """The service in the build tree CTest runs us from ($QV_BINARY_DIR), or None."""
    d = os.environ.get("QV_BINARY_DIR")
    if d:
        exe = os.path.join(d, "QuorvaneConnect")
        if os.access(exe, os.X_OK):
            return exe
    return None


# Host events: announced at any time, between a request and its answer too.
HOST_EVENTS = frozenset({IpcType.SystemEvent})
# Notices the service may send at any time; expect() logs and passes over them.
PASSIVE_TYPES = HOST_EVENTS | {IpcType.Alert, IpcType.TunnelStatus}


class UiPeer:
    """One user-interface session with one service process.

    exe: path of the service (None: do not start one; connect it yourself to
    .port after listen()). timeout: default bound of every wait, in seconds.
    out: a text stream for the decoded trace, or None for silence.
    """

    def __init__(self, exe=None, app_dir=None, debug=False, extra_args=(), port=0,
                 timeout=10.0, connect_timeout=30.0, out=sys.stdout, show_secrets=False,
                 salt=None, env=None, child_log=None):
        self.exe = exe
        self.app_dir = app_dir
        self.debug = debug
        self.extra_args = list(extra_args)
        self.want_port = port
        self.timeout = timeout
        self.connect_timeout = connect_timeout
        self.out = out
        self.show_secrets = show_secrets
        self.salt = salt
        self.env = env
        self.child_log_path = child_log
        self.port = None
        self.child = None
        self.conn = None
        self.session_key = None
        self.cipher = None
        self.service_pid = None    # from the Init answer; differs from child.pid for a daemon
        self.log_path = None       # the service's log file, from the Init answer
        self.history = []          # (direction, Message) in order
        self.cert_answer = 0       # CertAccept: 0 reject, 1 accept, 2 accept and remember
        self.proxy_credentials = None   # (user, password) for Authentication questions
        self.client_chain = None   # list of DER certificates for ClientCert questions
        self.signer = None         # callable(cert_der, mode, data) -> signature bytes or None
        self.question_handlers = {
            IpcType.CertAccept: self._answer_cert_accept,
            IpcType.Authentication: self._answer_authentication,
            IpcType.ClientCert: self._answer_client_cert,
            IpcType.SignData: self._answer_sign_data,
        }
        self._listeners = []
        self._framer = w.Framer()
        self._inbox = collections.deque()
        self._eof = False
        self._child_log_file = None
        self._own_log = False

    # ------------------------------------------------------------ life cycle

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def trace(self, text):
        if self.out is not None:
            self.out.write(text + "\n")
            self.out.flush()

    def listen(self):
        """Listens on 127.0.0.1 and, where it exists, ::1 with the same port
        (the service may resolve the local machine to either); answers the port."""
        last = None
        for _ in range(20):
            v4 = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            v4.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                v4.bind(("127.0.0.1", self.want_port))
            except OSError as exc:
                v4.close()
                raise PeerError("cannot listen on 127.0.0.1:%u: %s" % (self.want_port, exc)) from None
            port = v4.getsockname()[1]
            v6 = None
            if socket.has_ipv6:
                v6 = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
                v6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                v6.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                try:
                    v6.bind(("::1", port))
                except OSError as exc:
                    v6.close()
                    v6 = None
                    if exc.errno == errno.EADDRINUSE and self.want_port == 0:
                        v4.close()
                        last = exc
                        continue
            self._listeners = [s for s in (v4, v6) if s is not None]
            for s in self._listeners:
                s.listen(4)
            self.port = port
            self.trace("== listening on port %u%s" % (port, " (127.0.0.1 and ::1)" if v6 else ""))
            return port
        raise PeerError("no port free on both 127.0.0.1 and ::1: %s" % last)

    def command(self):
        cmd = [self.exe, "-p", str(self.port)]
        if self.app_dir is not None:
            cmd += ["--app-dir", self.app_dir]
        if self.debug:
            cmd.append("-d")
        return cmd + self.extra_args

    def spawn(self):
        if self.child_log_path is None:
            fd, self.child_log_path = tempfile.mkstemp(prefix="qv-service-", suffix=".out")
            os.close(fd)
            self._own_log = True
        self._child_log_file = open(self.child_log_path, "wb")
        cmd = self.command()
        self.trace("== starting %s" % " ".join(cmd))
        try:
            self.child = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=self._child_log_file,
                                          stderr=subprocess.STDOUT, env=self.env, close_fds=True)
        except OSError as exc:
            raise PeerError("cannot start %s: %s" % (self.exe, exc)) from None
        return self.child

    def accept(self, timeout=None):
        """Waits for the service's connection; fails early when the child ends first."""
        deadline = time.monotonic() + (self.connect_timeout if timeout is None else timeout)
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise PeerTimeout("the service did not connect to port %u within %.1f s%s" % (
                    self.port, self.connect_timeout if timeout is None else timeout, self.child_tail()))
            if self.child is not None and self.child.poll() is not None:
                raise PeerClosed("the service ended with status %d before it connected%s" % (
                    self.child.returncode, self.child_tail()))
            ready, _, _ = select.select(self._listeners, [], [], min(left, 0.2))
            if ready:
                conn, addr = ready[0].accept()
                conn.setblocking(False)
                self.conn = conn
                self.trace("== service connected from %s" % (addr,))
                for s in self._listeners:
                    s.close()
                self._listeners = []
                return conn

    def start(self, timeout=None):
        """listen, spawn (when an exe was given) and accept."""
        self.listen()
        if self.exe is not None:
            self.spawn()
        return self.accept(timeout)

    def wait_exit(self, timeout=None):
        """The child's exit status, waiting at most timeout seconds."""
        if self.child is None:
            raise PeerError("no service process was started")
        try:
            rc = self.child.wait(timeout=self.timeout if timeout is None else timeout)
        except subprocess.TimeoutExpired:
            raise PeerTimeout("the service did not exit within %.1f s" % (
                self.timeout if timeout is None else timeout)) from None
        self.trace("== service exited with status %d" % rc)
        return rc

    def _is_our_daemon(self, pid):
        # Only a process that runs our program is ours to end (pids are reused).
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                argv0 = f.read().split(b"\0")[0].decode(errors="replace")
        except OSError:
            return False
        return os.path.basename(argv0) == os.path.basename(self.exe or "")

    def kill_child(self):
        if (self.service_pid and self.child is not None and self.service_pid != self.child.pid
                and self._is_our_daemon(self.service_pid)):
            # The daemon form: the process that talks to us is the re-executed child.
            try:
                os.kill(self.service_pid, signal.SIGTERM)
            except OSError:
                pass
            deadline = time.monotonic() + 3
            while time.monotonic() < deadline and self._is_our_daemon(self.service_pid):
                time.sleep(0.05)
            if self._is_our_daemon(self.service_pid):
                try:
                    os.kill(self.service_pid, signal.SIGKILL)
                except OSError:
                    pass
        if self.child is None or self.child.poll() is not None:
            return
        self.child.terminate()
        try:
            self.child.wait(timeout=3)
        except subprocess.TimeoutExpired:
            self.child.kill()
            try:
                self.child.wait(timeout=3)
            except subprocess.TimeoutExpired:
                pass

    def close(self):
        """Closes the link, kills a child that is still running, removes our temp files."""
        if self.conn is not None:
            self.conn.close()
            self.conn = None
        for s in self._listeners:
            s.close()
        self._listeners = []
        self.kill_child()
        if self._child_log_file is not None:
            self._child_log_file.close()
            self._child_log_file = None
        if self._own_log and self.child_log_path and os.environ.get("QV_KEEP_SERVICE_OUTPUT") is None:
            try:
                os.unlink(self.child_log_path)
            except OSError:
                pass
            self._own_log = False

    def service_log(self):
        """The text of the service's log file (named in the Init answer), or ""."""
        if not self.log_path:
            return ""
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", errors="replace")
        except OSError:
            return ""

    def child_output(self):
        if not self.child_log_path:
            return ""
        try:
            with open(self.child_log_path, "rb") as f:
                return f.read().decode("utf-8", errors="replace")
        except OSError:
            return ""

    def child_tail(self, lines=15):
        text = self.child_output().rstrip("\n")
        if not text:
            return ""
        return "\n-- last lines of the service's output:\n" + "\n".join(text.split("\n")[-lines:])

    # ------------------------------------------------------------ raw link

    def _need_conn(self):
        if self.conn is None:
            raise PeerError("not connected to the service")

    def send_raw(self, data, timeout=None):
        """Writes bytes as they are (for malformed-input tests)."""
        self._need_conn()
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        view = memoryview(bytes(data))
        while view:
            left = deadline - time.monotonic()
            if left <= 0:
                raise PeerTimeout("the service did not take %d more bytes" % len(view))
            _, ready, _ = select.select([], [self.conn], [], min(left, 0.2))
            if not ready:
                continue
            try:
                n = self.conn.send(view)
            except BlockingIOError:
                continue
            except OSError as exc:
                raise PeerClosed("send failed: %s%s" % (exc, self.child_tail())) from None
            view = view[n:]

    def send(self, data):
        """Sends one encoded message and prints it decoded."""
        msg = w.Message(data)
        self.history.append(("->", msg))
        for line in w.describe(msg, w.TO_SERVICE, show_secrets=self.show_secrets):
            self.trace("-> " + line)
        self.send_raw(data)
        return msg

    def send_msg(self, mtype, values=None, version=w.VERSION_REQUEST, ipc_id=0):
        return self.send(w.build(mtype, w.TO_SERVICE, values, version=version, ipc_id=ipc_id))

    def _fill(self, deadline):
        """Reads what is there, waiting at most until deadline; False on time-out."""
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        ready, _, _ = select.select([self.conn], [], [], left)
        if not ready:
            return False
        try:
            data = self.conn.recv(65536)
        except BlockingIOError:
            return True
        except OSError as exc:
            if exc.errno in (errno.ECONNRESET, errno.EPIPE):
                data = b""
            else:
                raise PeerClosed("receive failed: %s" % exc) from None
        if not data:
            self._eof = True
            if self._framer.pending:
                self.trace("<- (%u bytes of an incomplete message before the end of the stream)"
                           % self._framer.pending)
            return True
        try:
            msgs = self._framer.feed(data)
        except w.FramingError as exc:
            raise PeerError("the service sent a bad header: %s" % exc) from None
        for msg in msgs:
            self.history.append(("<-", msg))
            for line in w.describe(msg, w.FROM_SERVICE, show_secrets=self.show_secrets):
                self.trace("<- " + line)
            self._inbox.append(msg)
        return True

    def recv(self, timeout=None, skip=()):
        """The next message from the service whose type is not in skip (with
        HOST_EVENTS: the next answer or notice but a host event; what is
        skipped stays in history). PeerTimeout or PeerClosed otherwise."""
        self._need_conn()
        t = self.timeout if timeout is None else timeout
        deadline = time.monotonic() + t
        while True:
            while not self._inbox:
                if self._eof:
                    raise PeerClosed("the service closed the connection%s" % self.child_tail())
                if not self._fill(deadline):
                    raise PeerTimeout("no message from the service within %.1f s" % t)
            msg = self._inbox.popleft()
            if msg.type not in skip:
                return msg

    # ------------------------------------------------------------ session helpers

    def expect(self, mtype, timeout=None, answer_questions=True, allow_other=False):
        """The first message of type mtype within timeout seconds.

        On the way, notices (Alert, SystemEvent, TunnelStatus) are passed over
        and, with answer_questions, the service's questions are answered by
        question_handlers. Any other message raises UnexpectedMessage unless
        allow_other.
        """
        mtype = IpcType(mtype)
        t = self.timeout if timeout is None else timeout
        deadline = time.monotonic() + t
        while True:
            left = deadline - time.monotonic()
            try:
                msg = self.recv(max(left, 0.0))
            except PeerTimeout:
                raise PeerTimeout("no %s from the service within %.1f s" % (mtype.name, t)) from None
            except PeerClosed as exc:
                raise PeerClosed("waiting for %s: %s" % (mtype.name, exc)) from None
            if msg.type == mtype:
                return msg
            if msg.type in PASSIVE_TYPES or allow_other:
                continue
            if answer_questions and msg.type in w.QUESTION_TYPES:
                self.answer(msg)
                continue
            raise UnexpectedMessage("expected %s, got %s%s" % (mtype.name, msg.name, _error_text(msg)), msg)

    def expect_error(self, timeout=None):
        """The next Error message, as a dict of its record's fields."""
        return error_record(self.expect(IpcType.Error, timeout))

    def expect_nothing(self, duration):
        """Fails when a message other than a notice arrives within duration seconds."""
        deadline = time.monotonic() + duration
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            try:
                msg = self.recv(left)
            except PeerTimeout:
                return
            if msg.type not in PASSIVE_TYPES:
                raise UnexpectedMessage("expected no message, got %s%s" % (msg.name, _error_text(msg)), msg)

    def expect_closed(self, timeout=None, allow_other=True):
        """Waits for the end of the stream; other messages are passed over (or fail)."""
        t = self.timeout if timeout is None else timeout
        deadline = time.monotonic() + t
        while True:
            left = deadline - time.monotonic()
            try:
                msg = self.recv(max(left, 0.0))
            except PeerClosed:
                self.trace("== the service closed the connection")
                return
            except PeerTimeout:
                raise PeerTimeout("the service kept the connection open for %.1f s" % t) from None
            if not allow_other and msg.type not in PASSIVE_TYPES:
                raise UnexpectedMessage("expected the end of the stream, got %s" % msg.name, msg)

    def reply(self, question, values=None, mtype=None):
        """Answers a blocking question with its own IpcID."""
        return self.send(w.build(question.type if mtype is None else mtype, w.TO_SERVICE, values,
                                 version=w.VERSION_REQUEST, ipc_id=question.ipc_id))

    def answer(self, question):
        handler = self.question_handlers.get(question.type)
        if handler is None:
            raise UnexpectedMessage("no answer for the question %s" % question.name, question)
        values = handler(question)
        if values is None:
            raise UnexpectedMessage("question %s left unanswered" % question.name, question)
        return self.reply(question, values)

    def _answer_cert_accept(self, q):
        return {"answer": self.cert_answer}

    def _answer_authentication(self, q):
        if self.proxy_credentials is None or self.cipher is None:
            return {"dialog_result": 2}
        user, password = self.proxy_credentials
        fields = []
        for f in q.children(10):
            name = w.find_element(f.value, 2)
            flags = w.find_element(f.value, 1)
            shown = w.find_element(f.value, 5)
            name = name.text if name else ""
            value = ""
            if name.upper() == "IDS_PROXY_AUTH_PROMPT_USERNAME":
                value = user
            elif name.upper() == "IDS_PROXY_AUTH_PROMPT_PASSWORD":
                value = self.cipher.encrypt(password)
            fields.append({"flags": flags.u64 if flags else 0, "name": name, "value": value,
                           "extra": 0, "shown": shown.byte if shown else 0})
        return {"dialog_type": q.u64(1, 0), "title": q.text(2, ""), "realm": q.text(3, ""),
                "buttons": q.u64(4, 0), "dialog_result": 1, "result": 1,
                "field_count": len(fields), "fields": fields}

    def _answer_client_cert(self, q):
        if not self.client_chain:
            return {"result": 2}
        return {"result": 1, "cert_count": len(self.client_chain), "chain": list(self.client_chain)}

    def _answer_sign_data(self, q):
        sig = None
        if self.signer is not None:
            sig = self.signer(q.bytes(1, b""), q.byte(2, 0), q.bytes(3, b""))
        if sig is None:
            return {"result": 2}
        return {"result": 1, "signature": sig}

    # ------------------------------------------------------------ requests

    def init(self, log_level=None, version=w.VERSION_ANSWER, timeout=None, check=True):
        """Init; on the answer keeps the session key and makes the session cipher."""
        values = {} if log_level is None else {"log_level": log_level}
        self.send_msg(IpcType.Init, values, version=version)
        ans = self.expect(IpcType.Init, timeout)
        key = ans.bytes(3)
        if key is None or len(key) != 8:
            raise PeerError("Init answer without an 8-byte session key")
        self.session_key = key
        try:
            self.cipher = w.SessionCipher(key, self.salt)
        except ValueError as exc:
            raise PeerError("session cipher: %s" % exc) from None
        self.service_pid = ans.u64(5)
        self.log_path = ans.text(4)
        if check:
            if ans.version != w.VERSION_ANSWER:
                raise PeerError("Init answer with version %#x" % ans.version)
            if ans.text(2) != SERVICE_VERSION:
                raise PeerError("Init answer with version text %r" % ans.text(2))
            if self.child is not None and "-b" not in self.extra_args and "--daemon" not in self.extra_args \
                    and ans.u64(5) != self.child.pid:
                raise PeerError("Init answer with pid %s, the service is %d" % (ans.u64(5), self.child.pid))
        return ans

    def settings(self, log_level=None, timeout=None):
        self.send_msg(IpcType.Settings, {} if log_level is None else {"log_level": log_level})
        return self.expect(IpcType.Settings, timeout)

    def keychain(self, operation=1, key_name="qv-test", data=b"\x01\x02\x03\x04\x05", timeout=None):
        self.send_msg(IpcType.KeyChainOperation, {"operation": operation, "key_name": key_name, "data": data})
        ans = self.expect(IpcType.KeyChainOperation, timeout)
        if ans.byte(1) != operation or ans.bytes(3) != data:
            raise PeerError("KeyChainOperation answer does not echo the operation and data")
        return ans

    def connect(self, server, timeout=None, **values):
        values["server"] = server
        self.send_msg(IpcType.Connect, values)
        return self.expect(IpcType.Connect, timeout)

    def encrypt(self, text):
        if self.cipher is None:
            raise PeerError("no session key yet (Init first)")
        return self.cipher.encrypt(text)

    def start_tunnel(self, server=None, token=None, timeout=60.0, **values):
        """StartTunnel (token encrypted with the session key); answers questions
        on the way and returns the StartTunnel answer."""
        if server is not None:
            values["server"] = server
        if token is not None:
            values["session_token"] = self.encrypt(token)
        self.send_msg(IpcType.StartTunnel, values)
        return self.expect(IpcType.StartTunnel, timeout)

    def tunnel_status(self, timeout=None):
        self.send_msg(IpcType.TunnelStatus)
        return self.expect(IpcType.TunnelStatus, timeout)

    def tunnel_off(self, timeout=None):
        self.send_msg(IpcType.TunnelOff)
        return self.expect(IpcType.TunnelOff, timeout)

    def disconnect(self, option=None, timeout=20.0):
        """Disconnect; returns the notice's nested Error message."""
        self.send_msg(IpcType.Disconnect, {} if option is None else {"shutdown_option": option})
        notice = self.expect(IpcType.Disconnect, timeout)
        return nested_error(notice)


def nested_error(notice):
    e = notice.find(2)
    if e is None:
        raise PeerError("Disconnect notice without its Error element")
    try:
        err = w.Message(e.value)
    except ValueError as exc:
        raise PeerError("Disconnect notice: %s" % exc) from None
    if err.type != IpcType.Error:
        raise PeerError("Disconnect notice carries %s, not Error" % err.name)
    return err


def error_record(err):
    """The fields of an Error message (absent elements as None)."""
    return {"type": err.byte(1), "eCode": err.s64(2), "exCode": err.s64(3), "sCode": err.s64(4),
            "message": err.text(5)}


def _error_text(msg):
    if msg.type != IpcType.Error:
        return ""
    return " (type %s eCode %s exCode %s sCode %s message %r)" % (
        msg.byte(1), msg.s64(2), msg.s64(3), msg.s64(4), msg.text(5))


# ---------------------------------------------------------------- command line

def key_signer(key_path):
    """A SignData signer for the private key in a PEM file (python3-cryptography),
    signing the way the service's key hooks ask: RSA mode 1 a DigestInfo to be
    PKCS#1 v1.5 padded, RSA mode 3 a block as long as the modulus raised to the
    private exponent as it is, EC mode 1 a digest (DER ECDSA signature)."""
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec, rsa, utils

    with open(key_path, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    ec_hashes = {20: hashes.SHA1(), 28: hashes.SHA224(), 32: hashes.SHA256(), 48: hashes.SHA384(),
                 64: hashes.SHA512()}

    def sign(cert_der, mode, data):
        if isinstance(key, rsa.RSAPrivateKey):
            numbers = key.private_numbers()
            n, d = numbers.public_numbers.n, numbers.d
            size = (n.bit_length() + 7) // 8
            if mode == 1:
                if len(data) > size - 11:
                    return None
                block = b"\x00\x01" + b"\xff" * (size - 3 - len(data)) + b"\x00" + data
            elif mode == 3:
                if len(data) != size:
                    return None
                block = data
            else:
                return None
            m = int.from_bytes(block, "big")
            if m >= n:
                return None
            return pow(m, d, n).to_bytes(size, "big")
        if isinstance(key, ec.EllipticCurvePrivateKey) and mode == 1 and len(data) in ec_hashes:
            return key.sign(data, ec.ECDSA(utils.Prehashed(ec_hashes[len(data)])))
        return None

    return sign


def pem_chain_der(paths):
    """The DER certificates of PEM files, in order (leaf first)."""
    import ssl
    out = []
    for path in paths:
        with open(path) as f:
            text = f.read()
        for block in text.split("-----END CERTIFICATE-----"):
            if "-----BEGIN CERTIFICATE-----" in block:
                out.append(ssl.PEM_cert_to_DER_cert(block.strip() + "\n-----END CERTIFICATE-----\n"))
    return out


def _step_arg(arg, conv, default):
    return default if arg is None else conv(arg)


def run_script(peer, steps, opts):
    """Runs the named steps in order; raises PeerError on the first failure."""
    for step in steps:
        name, _, arg = step.partition("=")
        arg = arg if _ else None
        peer.trace("== step %s" % step)
        if name == "init":
            peer.init(log_level=_step_arg(arg, int, opts.log_level))
        elif name == "settings":
            peer.settings(log_level=_step_arg(arg, int, opts.log_level))
        elif name == "keychain":
            peer.keychain()
        elif name == "connect":
            if not opts.server:
                raise PeerError("connect needs --server")
            peer.connect(opts.server)
        elif name == "starttunnel":
            if not opts.server:
                raise PeerError("starttunnel needs --server")
            extra = {"alpn": 1} if opts.alpn else {}
            peer.start_tunnel(opts.server, opts.token, timeout=opts.tunnel_timeout, **extra)
        elif name == "tunnelstatus":
            peer.tunnel_status()
        elif name == "tunneloff":
            peer.tunnel_off()
        elif name == "restart":
            peer.send_msg(IpcType.ReStartTunnel)
        elif name == "disconnect":
            peer.disconnect(option=_step_arg(arg, int, None))
        elif name == "closed":
            peer.expect_closed(timeout=_step_arg(arg, float, None))
        elif name == "exit":
            rc = peer.wait_exit(timeout=_step_arg(arg, float, None))
            if opts.expect_status is not None and rc != opts.expect_status:
                raise PeerError("exit status %d, expected %d" % (rc, opts.expect_status))
        elif name == "quiet":
            peer.expect_nothing(_step_arg(arg, float, 2.0))
        elif name == "sleep":
            time.sleep(min(_step_arg(arg, float, 1.0), 60.0))
        elif name == "raw":
            if arg is None:
                raise PeerError("raw needs =HEX")
            peer.send_raw(bytes.fromhex(arg))
        elif name == "recv":
            peer.recv(timeout=_step_arg(arg, float, None))
        else:
            raise PeerError("unknown step %r" % name)


STEP_HELP = ("steps (comma-separated, some take =ARG): init[=level] settings[=level] keychain connect "
             "starttunnel tunnelstatus tunneloff restart disconnect[=option] closed[=secs] exit[=secs] "
             "quiet[=secs] sleep=secs raw=HEX recv[=secs]")


def main(argv=None):
    ap = argparse.ArgumentParser(description="Plays the user interface against QuorvaneConnect.",
                                 epilog=STEP_HELP)
    ap.add_argument("--exe", default=default_exe(),
                    help="the service program (default $QV_BINARY_DIR/QuorvaneConnect); "
                         "without one the peer only listens")
    ap.add_argument("--app-dir", help="passed to the service as --app-dir")
    ap.add_argument("-d", "--debug", action="store_true", help="start the service with -d")
    ap.add_argument("--arg", action="append", default=[], help="a further argument for the service")
    ap.add_argument("--port", type=int, default=0, help="port to listen on (0: the kernel chooses)")
    ap.add_argument("--script", default="init,settings,disconnect,closed,exit")
    ap.add_argument("--timeout", type=float, default=10.0, help="bound of each wait, seconds")
    ap.add_argument("--connect-timeout", type=float, default=30.0)
    ap.add_argument("--tunnel-timeout", type=float, default=60.0)
    ap.add_argument("--log-level", type=int, default=None, help="log level wish for init/settings")
    ap.add_argument("--server", help="VPN server for connect/starttunnel")
    ap.add_argument("--token", help="session token for starttunnel (sent encrypted)")
    ap.add_argument("--alpn", action="store_true", help="starttunnel with ALPN supported")
    ap.add_argument("--cert-answer", type=int, default=0, help="answer to CertAccept questions (0, 1, 2)")
    ap.add_argument("--proxy-user", help="user:password for proxy credential questions")
    ap.add_argument("--client-chain", action="append", default=[],
                    help="PEM file of the certificate chain for ClientCert questions (leaf first; repeatable)")
    ap.add_argument("--client-key", help="PEM private key that answers SignData questions")
    ap.add_argument("--salt", help="session-cipher salt, 16 hex digits "
                                   "(default: $QV_SESSION_SALT, else common/vqcrypt.h)")
    ap.add_argument("--expect-status", type=int, default=None, help="the exit step fails on another status")
    ap.add_argument("--show-secrets", action="store_true", help="print session key and token")
    ap.add_argument("--child-log", help="file for the service's standard output and error")
    opts = ap.parse_args(argv)

    salt = None
    if opts.salt:
        salt = bytes.fromhex(opts.salt)
        if len(salt) != 8:
            ap.error("--salt must be 16 hex digits")
    peer = UiPeer(opts.exe, app_dir=opts.app_dir, debug=opts.debug, extra_args=opts.arg, port=opts.port,
                  timeout=opts.timeout, connect_timeout=opts.connect_timeout, show_secrets=opts.show_secrets,
                  salt=salt, child_log=opts.child_log)
    peer.cert_answer = opts.cert_answer
    if opts.proxy_user:
        user, _, password = opts.proxy_user.partition(":")
        peer.proxy_credentials = (user, password)
    if opts.client_chain:
        peer.client_chain = pem_chain_der(opts.client_chain)
    if opts.client_key:
        peer.signer = key_signer(opts.client_key)
    steps = [s for s in opts.script.split(",") if s]
    try:
        with peer:
            peer.start()
            run_script(peer, steps, opts)
    except PeerError as exc:
        print("FAIL: %s" % exc, file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    print("OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
