#!/usr/bin/python3
"""A small DNS server for the resource host behind the appliance simulator.

    resource_dns.py --listen ADDR [--listen ADDR]... [--port 53] [--lifetime SEC]
                    [--record NAME=ADDR]...

Answers A and AAAA questions over UDP from its records (by default
res.corp.test = 10.10.0.10 and fd00:10::10, dns.corp.test = 10.10.0.53),
NXDOMAIN for other names, and prints "listening" once every socket is bound
and one "query NAME TYPE from ADDR" line per question. It ends after
--lifetime seconds (default 600) or on SIGTERM.
"""

import argparse
import ipaddress
import select
import socket
import sys
import time

import dns.flags
import dns.message
import dns.rcode
import dns.rdataclass
import dns.rdatatype
import dns.rrset

DEFAULT_RECORDS = ["res.corp.test=10.10.0.10", "res.corp.test=fd00:10::10", "dns.corp.test=10.10.0.53"]


def parse_records(texts):
    records = {}
    for t in texts:
        name, _, addr = t.partition("=")
        ip = ipaddress.ip_address(addr)
        rtype = dns.rdatatype.A if ip.version == 4 else dns.rdatatype.AAAA
        records.setdefault((name.lower().rstrip(".") + ".", rtype), []).append(str(ip))
    return records


def answer(data, records):
    try:
        query = dns.message.from_wire(data)
    except Exception:  # not a DNS message: no answer
        return None, None
    reply = dns.message.make_response(query)
    reply.flags |= dns.flags.AA
    if not query.question:
        reply.set_rcode(dns.rcode.FORMERR)
        return reply.to_wire(), "-"
    q = query.question[0]
    name = q.name.to_text().lower()
    addrs = records.get((name, q.rdtype))
    if addrs:
        reply.answer.append(dns.rrset.from_text_list(q.name, 60, dns.rdataclass.IN, q.rdtype, addrs))
    elif not any(n == name for n, _ in records):
        reply.set_rcode(dns.rcode.NXDOMAIN)
    return reply.to_wire(), "%s %s" % (name, dns.rdatatype.to_text(q.rdtype))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", action="append", required=True)
    ap.add_argument("--port", type=int, default=53)
    ap.add_argument("--lifetime", type=float, default=600)
    ap.add_argument("--record", action="append")
    args = ap.parse_args()
    records = parse_records(args.record or DEFAULT_RECORDS)
    socks = []
    for addr in args.listen:
        family = socket.AF_INET6 if ":" in addr else socket.AF_INET
        s = socket.socket(family, socket.SOCK_DGRAM)
        s.bind((addr, args.port))
        socks.append(s)
    print("listening", flush=True)
    deadline = time.monotonic() + args.lifetime
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return 0
        ready, _, _ = select.select(socks, [], [], min(left, 1.0))
        for s in ready:
            data, peer = s.recvfrom(4096)
            wire, what = answer(data, records)
            if wire is not None:
                s.sendto(wire, peer)
                print("query %s from %s" % (what, peer[0]), flush=True)


if __name__ == "__main__":
    sys.exit(main())
