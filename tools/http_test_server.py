#!/usr/bin/python3
"""A small HTTP(S) server for the tests of the HTTP client and the downloader.

It listens on 127.0.0.1 or ::1 (port 0: the kernel chooses), prints one JSON
line {"event": "listening", "host", "port", "mode"} on standard output when
ready, and answers every request by --mode:

  ok        200 with a body of --size bytes (Content-Length)
  notfound  404 with a short body
  empty     200 with Content-Length 0
  chunked   200, chunked transfer coding, --chunks chunks with a pause between
  eof       200 without Content-Length: the body ends when the server closes
  hangup    200 announcing --size bytes, sends half of them, then closes
  silent    accepts, reads, never answers (also serves as a silent proxy)
  redirect  302 to --location with a short body

The body is the text "0123456789abcdef" repeated and cut to --size bytes,
or the bytes of --body-file.
With --tls CERT KEY the server speaks HTTPS. Each request is reported as a
JSON line {"event": "request", "line", "headers"} in --report (default: none).
Every wait is bounded: connections time out after --conn-timeout seconds and
the server ends after --lifetime seconds.
"""

import argparse
import json
import os
import signal
import socket
import ssl
import sys
import threading
import time

MODES = ("ok", "notfound", "empty", "chunked", "eof", "hangup", "silent", "redirect")
PATTERN = b"0123456789abcdef"
MAX_HEAD = 65536


def body_bytes(size):
    whole, rest = divmod(size, len(PATTERN))
    return PATTERN * whole + PATTERN[:rest]


class Server:
    def __init__(self, args):
        self.args = args
        self.report_lock = threading.Lock()
        self.report = open(args.report, "a", buffering=1) if args.report else None
        if args.body_file:
            with open(args.body_file, "rb") as f:
                self.body = f.read()
        else:
            self.body = body_bytes(args.size)
        self.tls = None
        if args.tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(args.tls[0], args.tls[1])
            self.tls = ctx

    def emit(self, obj):
        if self.report is None:
            return
        with self.report_lock:
            self.report.write(json.dumps(obj) + "\n")

    def read_head(self, conn):
        data = b""
        while b"\r\n\r\n" not in data:
            if len(data) > MAX_HEAD:
                return None
            chunk = conn.recv(4096)
            if not chunk:
                return None
            data += chunk
        head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1")
        lines = head.split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.setdefault(name.strip().lower(), value.strip())
        return lines[0], headers

    def answer(self, conn):
        mode = self.args.mode
        head = self.read_head(conn)
        if head is None:
            return
        line, headers = head
        self.emit({"event": "request", "line": line, "headers": headers})
        if mode == "silent":
            deadline = time.monotonic() + self.args.conn_timeout
            while time.monotonic() < deadline:
                try:
                    if not conn.recv(4096):
                        return
                except socket.timeout:
                    continue
            return
        head_only = line.startswith("HEAD ")
        if mode == "ok":
            self.send(conn, b"200 OK", [("Content-Length", str(len(self.body)))], self.body, head_only)
        elif mode == "notfound":
            text = b"<html>not here</html>"
            self.send(conn, b"404 Not Found", [("Content-Length", str(len(text)))], text, head_only)
        elif mode == "redirect":
            text = b"<html>moved</html>"
            self.send(conn, b"302 Found", [("Location", self.args.location), ("Content-Length", str(len(text)))],
                      text, head_only)
        elif mode == "empty":
            self.send(conn, b"200 OK", [("Content-Length", "0")], b"", head_only)
        elif mode == "eof":
            self.send(conn, b"200 OK", [], self.body, head_only, http10=True)
        elif mode == "hangup":
            half = self.body[: len(self.body) // 2]
            self.send(conn, b"200 OK", [("Content-Length", str(len(self.body)))], half, head_only)
        elif mode == "chunked":
            conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n"
                         b"Date: Tue, 15 Dec 2026 10:11:12 GMT\r\nLocation: http://h:81/x\r\n\r\n")
            count = max(1, self.args.chunks)
            step = max(1, (len(self.body) + count - 1) // count)
            for i in range(0, len(self.body), step):
                piece = self.body[i:i + step]
                conn.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n")
                time.sleep(self.args.pause)
            conn.sendall(b"0\r\n\r\n")

    def send(self, conn, status, headers, body, head_only, http10=False):
        version = b"HTTP/1.0 " if http10 else b"HTTP/1.1 "
        out = version + status + b"\r\n"
        out += b"Date: Tue, 15 Dec 2026 10:11:12 GMT\r\nLocation: http://h:81/x\r\nConnection: close\r\n"
        out += b"X-Twice: first\r\nX-Twice: second\r\n"
        for name, value in headers:
            out += name.encode() + b": " + value.encode() + b"\r\n"
        out += b"\r\n"
        conn.sendall(out)
        if not head_only and body:
            view = memoryview(body)
            for i in range(0, len(body), 1 << 16):
                conn.sendall(view[i:i + (1 << 16)])

    def handle(self, conn):
        try:
            conn.settimeout(self.args.conn_timeout)
            if self.tls is not None:
                conn = self.tls.wrap_socket(conn, server_side=True)
            self.answer(conn)
        except (OSError, ssl.SSLError):
            pass
        finally:
            try:
                if self.tls is not None and isinstance(conn, ssl.SSLSocket):
                    conn = conn.unwrap()
            except (OSError, ssl.SSLError, ValueError):
                pass
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--mode", choices=MODES, default="ok")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--size", type=int, default=1000)
    ap.add_argument("--chunks", type=int, default=4)
    ap.add_argument("--pause", type=float, default=0.05)
    ap.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    ap.add_argument("--body-file")
    ap.add_argument("--location", default="file:///etc/passwd")
    ap.add_argument("--report")
    ap.add_argument("--conn-timeout", type=float, default=30.0)
    ap.add_argument("--lifetime", type=float, default=600.0)
    args = ap.parse_args(argv)
    if args.host not in ("127.0.0.1", "::1"):
        ap.error("--host must be a loopback address")
    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.host, args.port))
    listener.listen(64)
    listener.settimeout(0.5)
    server = Server(args)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    print(json.dumps({"event": "listening", "host": args.host, "port": listener.getsockname()[1],
                      "mode": args.mode}), flush=True)
    end = time.monotonic() + args.lifetime
    while time.monotonic() < end:
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            continue
        except OSError:
            break
        threading.Thread(target=server.handle, args=(conn,), daemon=True).start()
    return 0


if __name__ == "__main__":
    sys.exit(main())
