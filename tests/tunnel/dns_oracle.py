"""Independent DNS side of the DNS-interception tests, built on dnspython.

build: reads a JSON object {case: message description} and prints "case hex" lines,
       one DNS message per case.
check: reads a JSON list of {label, hex, v6, expect} IP packets, verifies the
       IP and UDP lengths and checksums, parses the DNS payload with dnspython
       and compares the expected fields; prints one line per failure and exits
       1 when there was any.
"""
import ipaddress
import json
import struct
import sys

import dns.edns
import dns.flags
import dns.message
import dns.name
import dns.opcode
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.rrset


def rdata(rtype, text):
    t = dns.rdatatype.from_text(rtype) if not rtype.isdigit() else int(rtype)
    return dns.rdata.from_text(dns.rdataclass.IN, t, text)


def add(section, records):
    for name, rtype, text in records:
        section.append(dns.rrset.from_rdata(dns.name.from_text(name), 300, rdata(rtype, text)))


def build(desc):
    questions = desc.get("questions", [[desc.get("qname", "example.com"), desc.get("qtype", "A")]])
    msg = dns.message.Message(id=desc.get("id", 0x1234))
    msg.flags = dns.flags.RD
    if desc.get("qr"):
        msg.flags |= dns.flags.QR | dns.flags.RA
    msg.set_opcode(dns.opcode.from_text(desc.get("opcode", "QUERY")))
    msg.set_rcode(desc.get("rcode", 0))
    for qname, qtype in questions:
        t = int(qtype) if qtype.isdigit() else dns.rdatatype.from_text(qtype)
        msg.question.append(dns.rrset.RRset(dns.name.from_text(qname), dns.rdataclass.IN, t))
    add(msg.answer, desc.get("answers", []))
    add(msg.additional, desc.get("additional", []))
    if desc.get("edns"):
        msg.use_edns(0, payload=1232)
    return msg.to_wire()


def fold(total):
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return total


def sum16(data):
    if len(data) % 2:
        data += b"\0"
    return sum(struct.unpack("!%dH" % (len(data) // 2), data))


def check_one(case):
    errors = []
    p = bytes.fromhex(case["hex"])
    e = case.get("expect", {})
    if case.get("v6"):
        plen, nh = struct.unpack("!HB", p[4:7])
        if nh != 17 or 40 + plen != len(p):
            errors.append("ipv6 header next=%d len=%d size=%d" % (nh, plen, len(p)))
        src, dst, udp = p[8:24], p[24:40], p[40:]
        pseudo = src + dst + struct.pack("!IxxxB", len(udp), 17)
    else:
        ihl = (p[0] & 15) * 4
        if fold(sum16(p[:ihl])) != 0xFFFF:
            errors.append("ipv4 header checksum")
        if struct.unpack("!H", p[2:4])[0] != len(p) or p[9] != 17:
            errors.append("ipv4 total length or protocol")
        src, dst, udp = p[12:16], p[16:20], p[ihl:]
        pseudo = src + dst + struct.pack("!xBH", 17, len(udp))
    ulen = struct.unpack("!H", udp[4:6])[0]
    if ulen != len(udp):
        errors.append("udp length %d for %d bytes" % (ulen, len(udp)))
    if struct.unpack("!H", udp[6:8])[0] == 0 or fold(sum16(pseudo + udp)) != 0xFFFF:
        errors.append("udp checksum")
    sport, dport = struct.unpack("!HH", udp[:4])
    got = {
        "src": str(ipaddress.ip_address(src)), "dst": str(ipaddress.ip_address(dst)),
        "sport": sport, "dport": dport,
    }
    try:
        m = dns.message.from_wire(udp[8:])
    except Exception as ex:  # dnspython names many exception types
        return errors + ["dnspython: %r" % ex]
    got.update({
        "id": m.id, "rcode": m.rcode(), "qr": bool(m.flags & dns.flags.QR),
        "ra": bool(m.flags & dns.flags.RA), "ad": bool(m.flags & dns.flags.AD),
        "ancount": sum(len(r) for r in m.answer), "nscount": len(m.authority),
        "edns": m.edns >= 0,
        "question": [[q.name.to_text(), dns.rdatatype.to_text(q.rdtype)] for q in m.question],
        "answers": [[r.name.to_text(), dns.rdatatype.to_text(r.rdtype), r.ttl, d.to_text()]
                    for r in m.answer for d in r],
        "additional": [[r.name.to_text(), dns.rdatatype.to_text(r.rdtype)] for r in m.additional],
    })
    for key, want in e.items():
        if got.get(key) != want:
            errors.append("%s: got %r want %r" % (key, got.get(key), want))
    return errors


def main():
    data = json.load(sys.stdin)
    if sys.argv[1] == "build":
        for name, desc in data.items():
            print(name, build(desc).hex())
        return 0
    failed = 0
    for case in data:
        for err in check_one(case):
            print("%s: %s" % (case["label"], err))
            failed = 1
    return failed


if __name__ == "__main__":
    sys.exit(main())
