#!/usr/bin/python3
"""A small TLS server for tests of the client's TLS channel.

It listens on 127.0.0.1 or ::1 (port 0: the kernel chooses), reports in JSON
lines what every connection did, and behaves by --mode:

  good        chain of a trusted test CA for "vpn.test" (and 127.0.0.1, ::1)
  selfsigned  a self-signed certificate for "vpn.test"
  unknownca   "vpn.test" signed by a CA the client does not know
  wrongname   trusted chain for "wrong.example"
  clientcert  as good, and requires a client certificate of the client CA
  close       accepts and closes at once
  silent      accepts, reads and never answers

Tunnel-protocol marking: the server reads the first record itself and records
the ClientHello (SNI, ALPN list, compression methods). With --mark strip (the
default) a private compression method 0xEC is removed, the record and
handshake lengths shrink by one, and the restored ClientHello goes to the TLS
stack through a memory BIO, so that both ends hash the same transcript. With
--mark stock the bytes go to the TLS stack as they came, as a server that knows
nothing of the mark would see them.

With --post-handshake-cert (TLS 1.3 only) the server asks for a client
certificate of the client CA right after the handshake, as a post-handshake
CertificateRequest (the client's empty answer is taken), instead of in it.

After the handshake the server echoes application data until the client closes
(with echo off, or --no-echo, it reads and reports it without answering).
Certificates come from make_test_certs.sh (see --certs).

Reports (one JSON object per line, on stdout or --report FILE):
  {"event": "listening", "host", "port", "mode", "mark", "certs"}
  {"event": "accept", "conn", "peer"}
  {"event": "client_hello", "conn", "sni", "alpn", "compression", "marked", "mark_index",
   "stripped", "versions", "record_length"}
  {"event": "handshake", "conn", "ok", "version", "cipher", "alpn", "client_cert", "error"}
  {"event": "cert_request", "conn"}          (the post-handshake request left)
  {"event": "data", "conn", "bytes"}
  {"event": "closed", "conn", "reason"}
"""

import argparse
import json
import os
import select
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

MARK = 0xEC
MAX_RECORD = 16384 + 2048
MODES = ("good", "selfsigned", "unknownca", "wrongname", "clientcert", "close", "silent")

HERE = os.path.dirname(os.path.abspath(__file__))


class Reader:
    """Bounded big-endian reader over bytes: every read answers None when the
    bytes are not there and then leaves the position unchanged."""

    def __init__(self, data, pos=0, end=None):
        self.data = data
        self.pos = pos
        self.end = len(data) if end is None else min(end, len(data))

    @property
    def remaining(self):
        return self.end - self.pos

    def take(self, n):
        if n < 0 or n > self.remaining:
            return None
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def uint(self, size):
        b = self.take(size)
        return None if b is None else int.from_bytes(b, "big")

    def sub(self, n):
        """A reader over the next n bytes, which this one skips; None when short."""
        if n < 0 or n > self.remaining:
            return None
        r = Reader(self.data, self.pos, self.pos + n)
        self.pos += n
        return r


def parse_client_hello(record):
    """What one handshake record with a whole ClientHello carries, or None.

    Answers a dict: record_length, handshake_length, compression (list),
    compression_offset (offset of the count byte in the record), sni, alpn,
    versions. Extensions that do not parse are left out of the answer.
    """
    r = Reader(record)
    ctype, _, rlen = r.uint(1), r.take(2), r.uint(2)
    if ctype != 22 or rlen is None or rlen != r.remaining:
        return None
    hs_type, hs_len = r.uint(1), r.uint(3)
    if hs_type != 1 or hs_len is None or hs_len != r.remaining:
        return None
    if r.uint(2) is None or r.take(32) is None:
        return None
    sid_len = r.uint(1)
    if sid_len is None or r.take(sid_len) is None:
        return None
    cs_len = r.uint(2)
    if cs_len is None or r.take(cs_len) is None:
        return None
    comp_offset = r.pos
    n = r.uint(1)
    methods = r.take(n) if n is not None else None
    if methods is None:
        return None
    info = {"record_length": rlen, "handshake_length": hs_len, "compression": list(methods),
            "compression_offset": comp_offset, "sni": None, "alpn": None, "versions": None}
    if r.remaining == 0:
        return info
    ext_len = r.uint(2)
    exts = r.sub(ext_len) if ext_len is not None else None
    while exts is not None and exts.remaining >= 4:
        etype, elen = exts.uint(2), exts.uint(2)
        body = exts.sub(elen)
        if body is None:
            break
        if etype == 0:
            lst = body.sub(body.uint(2) or 0)
            while lst is not None and lst.remaining >= 3:
                kind, name = lst.uint(1), lst.take(lst.uint(2) or 0)
                if kind == 0 and name is not None:
                    info["sni"] = name.decode("ascii", errors="replace")
                    break
        elif etype == 16:
            lst = body.sub(body.uint(2) or 0)
            protos = []
            while lst is not None and lst.remaining >= 1:
                p = lst.take(lst.uint(1))
                if p is None:
                    break
                protos.append(p.decode("ascii", errors="replace"))
            info["alpn"] = protos
        elif etype == 43:
            lst = body.sub(body.uint(1) or 0)
            vers = []
            while lst is not None and lst.remaining >= 2:
                vers.append("%#06x" % lst.uint(2))
            info["versions"] = vers
    return info


def strip_mark(record, info):
    """The record with the first 0xEC compression method removed and the
    record length, handshake length and method count one smaller; the index
    the mark had, or -1 (record unchanged) when there is none."""
    methods = info["compression"]
    if MARK not in methods or len(methods) < 2:
        return record, -1
    idx = methods.index(MARK)
    c = info["compression_offset"]
    out = bytearray(record)
    del out[c + 1 + idx]
    out[c] = len(methods) - 1
    out[3:5] = (info["record_length"] - 1).to_bytes(2, "big")
    out[6:9] = (info["handshake_length"] - 1).to_bytes(3, "big")
    return bytes(out), idx


def insert_mark(record):
    """The record as the client marks it: 0xEC before the last compression
    method, the lengths one larger. None when the record is no ClientHello."""
    info = parse_client_hello(record)
    if info is None or not info["compression"]:
        return None
    c = info["compression_offset"]
    n = len(info["compression"])
    out = bytearray(record)
    out.insert(c + n, MARK)
    out[c] = n + 1
    out[3:5] = (info["record_length"] + 1).to_bytes(2, "big")
    out[6:9] = (info["handshake_length"] + 1).to_bytes(3, "big")
    return bytes(out)


def make_certs(directory):
    """Runs make_test_certs.sh into directory; False when openssl is missing."""
    r = subprocess.run(["/bin/sh", os.path.join(HERE, "make_test_certs.sh"), directory],
                       capture_output=True, timeout=120)
    if r.returncode == 77:
        return False
    if r.returncode != 0:
        raise RuntimeError("make_test_certs.sh failed: %s" % r.stderr.decode(errors="replace"))
    return True


_VERSIONS = {"1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}


def server_context(mode, certs, alpn=("RIVIV",), min_version=None, max_version=None,
                   post_handshake_cert=False):
    files = {
        "good": ("server-chain.pem", "server.key"),
        "clientcert": ("server-chain.pem", "server.key"),
        "selfsigned": ("selfsigned.pem", "selfsigned.key"),
        "unknownca": ("unknownca.pem", "unknownca.key"),
        "wrongname": ("wrongname.pem", "wrongname.key"),
    }
    cert, key = files[mode]
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(certs, cert), os.path.join(certs, key))
    if mode == "clientcert":
        ctx.verify_mode = ssl.CERT_REQUIRED
        ctx.load_verify_locations(os.path.join(certs, "clientca.pem"))
    if post_handshake_cert:
        # Set before the verify mode: the request then waits for
        # verify_client_post_handshake instead of joining the handshake.
        ctx.post_handshake_auth = True
        ctx.verify_mode = ssl.CERT_OPTIONAL
        ctx.load_verify_locations(os.path.join(certs, "clientca.pem"))
        ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    if alpn:
        ctx.set_alpn_protocols(list(alpn))
    if min_version:
        ctx.minimum_version = _VERSIONS[min_version]
    if max_version:
        ctx.maximum_version = _VERSIONS[max_version]
    return ctx


class _Closed(Exception):
    pass


class TlsTestServer:
    """The server as an object: start() binds and serves on a thread of its
    own; reports holds every report; stop() ends it. Connections are served
    on threads of their own, each bounded by conn_timeout seconds."""

    def __init__(self, mode="good", certs=None, host="127.0.0.1", port=0, mark="strip",
                 alpn=("RIVIV",), min_version=None, max_version=None, conn_timeout=30.0,
                 max_conns=64, out=None, echo=True, post_handshake_cert=False):
        if mode not in MODES:
            raise ValueError("unknown mode %r" % mode)
        if mark not in ("strip", "stock"):
            raise ValueError("unknown mark handling %r" % mark)
        self.mode = mode
        self.mark = mark
        self.host = host
        self.want_port = port
        self.conn_timeout = conn_timeout
        self.max_conns = max_conns
        self.out = out
        self.echo = echo
        self.reports = []
        self.port = None
        self._tmp = None
        if certs is None:
            self._tmp = tempfile.TemporaryDirectory(prefix="qv-certs-")
            certs = self._tmp.name
            if not make_certs(certs):
                raise RuntimeError("no openssl command to make the test certificates")
        self.certs = certs
        self.ctx = None if mode in ("close", "silent") else \
            server_context(mode, certs, alpn, min_version, max_version, post_handshake_cert)
        self.post_handshake_cert = post_handshake_cert
        self._lock = threading.Lock()
        self._cond = threading.Condition(self._lock)
        self._stop = threading.Event()
        self._sock = None
        self._thread = None
        self._conns = 0

    def report(self, **fields):
        with self._cond:
            self.reports.append(fields)
            self._cond.notify_all()
            if self.out is not None:
                self.out.write(json.dumps(fields) + "\n")
                self.out.flush()

    def wait_for(self, event, timeout=10.0, **match):
        """The first report of that event (and matching fields) within timeout, or None."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for r in self.reports:
                    if r.get("event") == event and all(r.get(k) == v for k, v in match.items()):
                        return r
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._cond.wait(left)

    def start(self):
        family = socket.AF_INET6 if ":" in self.host else socket.AF_INET
        s = socket.socket(family, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((self.host, self.want_port))
        s.listen(16)
        self._sock = s
        self.port = s.getsockname()[1]
        self.report(event="listening", host=self.host, port=self.port, mode=self.mode, mark=self.mark,
                    certs=self.certs)
        self._thread = threading.Thread(target=self._serve, name="tls-test-server", daemon=True)
        self._thread.start()
        return self.port

    def stop(self):
        self._stop.set()
        if self._thread is not None:
            self._thread.join(timeout=5)
        if self._sock is not None:
            self._sock.close()
            self._sock = None
        if self._tmp is not None:
            self._tmp.cleanup()
            self._tmp = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def _serve(self):
        while not self._stop.is_set():
            ready, _, _ = select.select([self._sock], [], [], 0.2)
            if not ready:
                continue
            try:
                conn, peer = self._sock.accept()
            except OSError:
                continue
            with self._lock:
                self._conns += 1
                n = self._conns
            if n > self.max_conns:
                conn.close()
                continue
            threading.Thread(target=self._connection, args=(conn, peer, n), daemon=True).start()

    # ------------------------------------------------------------ one connection

    def _recv(self, conn, deadline, n=65536):
        while True:
            if self._stop.is_set():
                raise _Closed("server stopping")
            left = min(deadline - time.monotonic(), 0.2)
            if deadline - time.monotonic() <= 0:
                raise _Closed("time-out")
            ready, _, _ = select.select([conn], [], [], max(left, 0))
            if ready:
                try:
                    data = conn.recv(n)
                except OSError as exc:
                    raise _Closed("receive failed: %s" % exc) from None
                if not data:
                    raise _Closed("end of stream")
                return data

    def _read_first_record(self, conn, deadline):
        buf = b""
        while len(buf) < 5:
            buf += self._recv(conn, deadline, 5 - len(buf))
        need = 5 + int.from_bytes(buf[3:5], "big")
        if need > 5 + MAX_RECORD:
            return buf, False
        while len(buf) < need:
            buf += self._recv(conn, deadline, need - len(buf))
        return buf, True

    def _connection(self, conn, peer, n):
        self.report(event="accept", conn=n, peer="%s:%s" % (peer[0], peer[1]))
        deadline = time.monotonic() + self.conn_timeout
        reason = "done"
        try:
            conn.setblocking(False)
            if self.mode == "close":
                reason = "closed at once"
                return
            if self.mode == "silent":
                while True:
                    self._recv(conn, deadline)
            self._tls(conn, n, deadline)
        except _Closed as exc:
            reason = str(exc)
        finally:
            try:
                conn.close()
            except OSError:
                pass
            self.report(event="closed", conn=n, reason=reason)

    def _flush(self, conn, out, deadline):
        data = out.read()
        view = memoryview(data)
        while view:
            if time.monotonic() > deadline:
                raise _Closed("time-out while sending")
            _, ready, _ = select.select([], [conn], [], 0.2)
            if ready:
                try:
                    view = view[conn.send(view):]
                except BlockingIOError:
                    continue
                except OSError as exc:
                    raise _Closed("send failed: %s" % exc) from None

    def _tls(self, conn, n, deadline):
        record, whole = self._read_first_record(conn, deadline)
        info = parse_client_hello(record) if whole else None
        if info is None:
            self.report(event="client_hello", conn=n, parsed=False, record_length=len(record) - 5)
        else:
            mark_index = info["compression"].index(MARK) if MARK in info["compression"] else -1
            stripped = False
            if self.mark == "strip" and mark_index >= 0:
                record, _ = strip_mark(record, info)
                stripped = True
            self.report(event="client_hello", conn=n, parsed=True, sni=info["sni"], alpn=info["alpn"],
                        compression=info["compression"], marked=mark_index >= 0, mark_index=mark_index,
                        stripped=stripped, versions=info["versions"], record_length=info["record_length"])
        inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = self.ctx.wrap_bio(inc, out, server_side=True)
        inc.write(record)
        while True:
            try:
                tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self._flush(conn, out, deadline)
                try:
                    inc.write(self._recv(conn, deadline))
                except _Closed as exc:
                    self.report(event="handshake", conn=n, ok=False, error=str(exc))
                    raise
            except (ssl.SSLError, OSError) as exc:
                try:
                    self._flush(conn, out, deadline)   # the alert
                except _Closed:
                    pass
                self.report(event="handshake", conn=n, ok=False, error=str(exc))
                raise _Closed("handshake failed") from None
        self._flush(conn, out, deadline)
        cert = tls.getpeercert()
        subject = None
        if cert:
            subject = "/".join("%s=%s" % kv for rdn in cert.get("subject", ()) for kv in rdn)
        self.report(event="handshake", conn=n, ok=True, version=tls.version(), cipher=tls.cipher()[0],
                    alpn=tls.selected_alpn_protocol(), client_cert=subject, error=None)
        if self.post_handshake_cert:
            try:
                tls.verify_client_post_handshake()
                tls.do_handshake()   # sends the request now
            except (ssl.SSLError, OSError) as exc:
                raise _Closed("post-handshake request failed: %s" % exc) from None
            self._flush(conn, out, deadline)
            self.report(event="cert_request", conn=n)
        self._echo(conn, tls, inc, out, n, deadline)

    def _echo(self, conn, tls, inc, out, n, deadline):
        while True:
            try:
                data = tls.read(65536)
            except ssl.SSLWantReadError:
                self._flush(conn, out, deadline)
                try:
                    inc.write(self._recv(conn, deadline))
                except _Closed:
                    raise _Closed("end of stream without close_notify") from None
                continue
            except ssl.SSLZeroReturnError:
                try:
                    tls.unwrap()
                except (ssl.SSLError, OSError):
                    pass
                self._flush(conn, out, deadline)
                raise _Closed("close_notify") from None
            except (ssl.SSLError, OSError) as exc:
                raise _Closed("TLS error: %s" % exc) from None
            if not data:
                raise _Closed("end of stream")
            self.report(event="data", conn=n, bytes=len(data))
            if self.echo:
                tls.write(data)
            self._flush(conn, out, deadline)


def main(argv=None):
    ap = argparse.ArgumentParser(description="TLS server for the client's tests.")
    ap.add_argument("--mode", choices=MODES, default="good")
    ap.add_argument("--host", default="127.0.0.1", help="127.0.0.1 or ::1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--certs", help="directory from make_test_certs.sh (default: made now, removed at exit)")
    ap.add_argument("--mark", choices=("strip", "stock"), default="strip")
    ap.add_argument("--alpn", action="append", help="ALPN protocol to select (default RIVIV)")
    ap.add_argument("--no-alpn", action="store_true")
    ap.add_argument("--no-echo", action="store_true", help="read application data without echoing it")
    ap.add_argument("--min-version", choices=sorted(_VERSIONS))
    ap.add_argument("--max-version", choices=sorted(_VERSIONS))
    ap.add_argument("--post-handshake-cert", action="store_true",
                    help="ask for a client certificate after the handshake (TLS 1.3)")
    ap.add_argument("--conn-timeout", type=float, default=30.0)
    ap.add_argument("--lifetime", type=float, default=600.0, help="the server ends after this many seconds")
    ap.add_argument("--report", help="file for the JSON reports (default: standard output)")
    opts = ap.parse_args(argv)
    if opts.host not in ("127.0.0.1", "::1", "localhost"):
        ap.error("--host must be a loopback address")
    out = open(opts.report, "a", buffering=1) if opts.report else sys.stdout
    alpn = () if opts.no_alpn else tuple(opts.alpn or ("RIVIV",))
    try:
        server = TlsTestServer(opts.mode, opts.certs, opts.host, opts.port, opts.mark, alpn,
                               opts.min_version, opts.max_version, opts.conn_timeout, out=out,
                               echo=not opts.no_echo, post_handshake_cert=opts.post_handshake_cert)
    except (RuntimeError, OSError, ssl.SSLError) as exc:
        print("tls_test_server: %s" % exc, file=sys.stderr)
        return 77 if "openssl" in str(exc) else 1
    server.start()
    # A test that ends us with SIGTERM still gets the made certificates removed.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        time.sleep(max(0.0, min(opts.lifetime, 86400)))
    except KeyboardInterrupt:
        pass
    finally:
        server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
