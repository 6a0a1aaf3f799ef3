#!/usr/bin/python3
"""Starts one proxy of the proxy tests on a free loopback port and reports it.

  proxy_peer.py tinyproxy  [--user U --password P]   HTTP CONNECT proxy (Basic auth when given)
  proxy_peer.py microsocks [--user U --password P]   SOCKS5 proxy (user/password auth when given)

When the proxy accepts connections, one JSON line {"event": "listening",
"kind", "port", "pid"} goes to standard output. The launcher then waits; on
SIGTERM or SIGINT, when standard input closes, or after --lifetime seconds it
ends the proxy (bounded wait, then SIGKILL) and removes its temporary files.
Exits 77 when the proxy program is not installed.
"""

import argparse
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_listening(port, proc, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def command(kind, port, work, user, password):
    if kind == "tinyproxy":
        with open(os.path.join(HERE, "proxy", "tinyproxy.conf.in")) as f:
            conf = f.read()
        auth = "BasicAuth %s %s" % (user, password) if user else ""
        conf = conf.replace("@PORT@", str(port)).replace("@DIR@", work).replace("@AUTH@", auth)
        path = os.path.join(work, "tinyproxy.conf")
        with open(path, "w") as f:
            f.write(conf)
        return ["tinyproxy", "-d", "-c", path]
    argv = ["microsocks", "-i", "127.0.0.1", "-p", str(port)]
    if user:
        argv += ["-u", user, "-P", password]
    return argv


def main(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("kind", choices=("tinyproxy", "microsocks"))
    ap.add_argument("--user", default="")
    ap.add_argument("--password", default="")
    ap.add_argument("--lifetime", type=float, default=600.0)
    args = ap.parse_args(argv)
    if shutil.which(args.kind) is None:
        print("no %s installed" % args.kind, file=sys.stderr)
        return 77
    work = tempfile.mkdtemp(prefix="qvproxy.")
    proc = None
    stop = {"now": False}

    def on_signal(*_):
        stop["now"] = True

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    try:
        for _ in range(5):  # another process may take the port between the probe and the start
            port = free_port()
            proc = subprocess.Popen(command(args.kind, port, work, args.user, args.password),
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            if wait_listening(port, proc, 5.0):
                break
            proc.kill()
            proc.wait(timeout=5)
            proc = None
        if proc is None:
            print("%s did not start" % args.kind, file=sys.stderr)
            return 1
        print(json.dumps({"event": "listening", "kind": args.kind, "port": port, "pid": proc.pid}),
              flush=True)
        end = time.monotonic() + args.lifetime
        while not stop["now"] and time.monotonic() < end and proc.poll() is None:
            try:
                ready, _, _ = select.select([sys.stdin], [], [], 0.2)
            except (OSError, ValueError):
                ready = []
            if ready and not os.read(sys.stdin.fileno(), 4096):
                break
        return 0
    finally:
        if proc is not None and proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(timeout=3)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(timeout=3)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
