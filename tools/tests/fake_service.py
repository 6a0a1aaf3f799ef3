#!/usr/bin/python3
"""A stand-in for the service, for the peer's own tests: connects back to the
port given with -p and answers Init, Settings, KeyChainOperation, StartTunnel
and Disconnect. FAKE_MODE selects a misbehaviour:

  normal    answers as described
  exit      ends with status 22 without connecting
  silent    connects and never answers
  question  asks a CertAccept question before answering Settings, and reports
            the answer in a SystemEvent
  badheader sends a header with total length 0 after Init
"""

import argparse
import os
import random
import select
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import ipcwire as w  # noqa: E402
from ipcwire import IpcType, FROM_SERVICE  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-p", "--port", type=int, required=True)
    ap.add_argument("--app-dir")
    ap.add_argument("-d", action="store_true")
    opts = ap.parse_args()
    mode = os.environ.get("FAKE_MODE", "normal")
    if mode == "exit":
        print("IPC connect, Failed")
        return 22
    sock = socket.create_connection((os.environ.get("FAKE_HOST", "127.0.0.1"), opts.port), timeout=10)
    sock.settimeout(10)
    framer = w.Framer()
    key = os.urandom(8)
    deadline = time.monotonic() + 60

    def send(data):
        sock.sendall(data)

    def next_message():
        while True:
            pending = getattr(next_message, "queue", [])
            if pending:
                return pending.pop(0)
            if time.monotonic() > deadline:
                return None
            r, _, _ = select.select([sock], [], [], 1.0)
            if not r:
                continue
            data = sock.recv(65536)
            if not data:
                return None
            next_message.queue = pending + framer.feed(data)

    state = "UNKNOWN"
    while True:
        msg = next_message()
        if msg is None:
            return 2
        if mode == "silent":
            continue
        if msg.type == IpcType.Init and state == "UNKNOWN":
            if msg.version >> 4 != 1:
                continue
            state = "INIT"
            send(w.build(IpcType.Init, FROM_SERVICE, {
                "version": "12.50.01108", "session_key": key,
                "log_path": "/tmp/QuorvaneConnect.log", "pid": os.getpid()}))
            if mode == "badheader":
                send(w.encode_header(IpcType.Error, 0))
        elif state == "UNKNOWN":
            continue
        elif msg.type > w.MAX_TYPE:
            send(w.build(IpcType.Error, FROM_SERVICE, {"type": 2, "eCode": 3, "exCode": 0, "sCode": 0,
                                                       "message": ""}))
        elif msg.type == IpcType.Settings:
            if mode == "question":
                qid = random.randint(1, 0xFFFF)
                send(w.build(IpcType.CertAccept, FROM_SERVICE, {"verify_code": 18, "subject_cn": "vpn.test"},
                             ipc_id=qid))
                while True:
                    reply = next_message()
                    if reply is None:
                        return 3
                    if reply.ipc_id == qid:
                        break
                send(w.build(IpcType.SystemEvent, FROM_SERVICE, {"event_class": 9,
                                                                 "value": reply.byte(17, 0)}))
            send(w.build(IpcType.Settings, FROM_SERVICE))
        elif msg.type == IpcType.KeyChainOperation:
            send(w.build(IpcType.KeyChainOperation, FROM_SERVICE, {
                "operation": msg.byte(1, 0), "data": msg.bytes(3, b""), "result": 0}))
        elif msg.type == IpcType.StartTunnel:
            token = w.SessionCipher(key).decrypt(msg.text(2, "")).decode()
            send(w.build(IpcType.StartTunnel, FROM_SERVICE, {"tunnel_id": 7, "address_pool": token}))
        elif msg.type == IpcType.Disconnect:
            err = w.build(IpcType.Error, FROM_SERVICE, {"type": 2, "eCode": 0, "exCode": 0, "sCode": 0,
                                                        "message": ""})
            send(w.build(IpcType.Disconnect, FROM_SERVICE, {"error": err}))
            time.sleep(0.2)
            sock.close()
            return 0


if __name__ == "__main__":
    sys.exit(main())
