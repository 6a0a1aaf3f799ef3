"""The endpoint-interrogation exchange as the user interface speaks it.

A DoSi request carries the appliance's rules; the service evaluates them and
answers with each rule's outcome. Written from the message format:

    header: version(1) type(1)=9 IpcID(2) total_length(4), little-endian
    element: kind(1) id(1) value_length(4) stored_length(4) value, zero padded
    kinds: 1 bytes or a nested element list, 2 text, 3 byte, 4 u64

Request elements: 1 recurring (byte), 2 number of rules (byte), 3 list of
texts (id 0), one rule each: name "=" type word "," ID ["," parameter].
Answer elements: 1 recurring, 4 service runs as root, 5 home directory,
6 path separator, 7 equipment id, 8 device serial (texts), 2 number of rules,
3 list of rules (id 0), each: 1 type, 2 name, 3 ID, 4 parameter, 5 result,
6 evaluated, 7 number of sub-results, 8 list of sub-result texts (id 0).
"""

import struct

DOSI = 9
HEADER = 8
ELEMENT_HEADER = 10

# Rule type numbers by word.
TYPES = ["UNKNOWN", "FILE", "DIRECTORY", "REGISTRY", "OSVERSION", "PROCESS", "USERDOMAIN",
         "MACHINEDOMAIN", "PFW", "AVIRUS", "CERTIFICATE", "EQUIPMENTID", "OPSWATAV",
         "OPSWATPFW", "OPSWATAS", "OPSWATANDROID", "OPSWATAM4", "OPSWATPFW4"]


def _element(kind, eid, value):
    if kind == 2:
        stored = (len(value) + 4) & ~3
    elif kind == 3:
        stored = 4
    else:
        stored = max(4, (len(value) + 3) & ~3)
    return struct.pack("<BBII", kind, eid, len(value), stored) + value + bytes(stored - len(value))


def request(rules, recurring=0, count=None):
    """A DoSi request; count defaults to the number of rules (None omits nothing)."""
    body = _element(3, 1, bytes([recurring]))
    body += _element(3, 2, bytes([len(rules) if count is None else count]))
    texts = b"".join(_element(2, 0, r.encode() if isinstance(r, str) else r) for r in rules)
    body += _element(1, 3, texts)
    return struct.pack("<BBHI", 0x10, DOSI, 0, HEADER + len(body)) + body


def _walk(buf):
    """{id: [(kind, value, stored_length)]} of the elements that fit, in order."""
    out = []
    pos = 0
    while len(buf) - pos >= ELEMENT_HEADER:
        kind, eid, vlen, slen = struct.unpack_from("<BBII", buf, pos)
        if ELEMENT_HEADER + slen > len(buf) - pos:
            break
        if vlen <= len(buf) - pos - ELEMENT_HEADER:
            out.append((eid, kind, buf[pos + ELEMENT_HEADER:pos + ELEMENT_HEADER + vlen], slen))
        pos += ELEMENT_HEADER + slen
    return out


def _first(elements, eid):
    for e in elements:
        if e[0] == eid:
            return e
    return None


def _byte(elements, eid):
    e = _first(elements, eid)
    return e[2][0] if e and e[2] else None


def _text(elements, eid):
    e = _first(elements, eid)
    return None if e is None else e[2].decode("utf-8", "replace")


def answer(raw):
    """The answer as a dict; raw is the whole message (bytes)."""
    raw = bytes(raw)
    version, mtype, ipc_id, total = struct.unpack_from("<BBHI", raw)
    top = _walk(raw[HEADER:total])
    sep = _first(top, 6)
    out = {
        "version": version, "type": mtype, "ipc_id": ipc_id,
        "recurring": _byte(top, 1), "is_root": _byte(top, 4), "home": _text(top, 5),
        "separator": _text(top, 6), "separator_stored": sep[3] if sep else None,
        "equipment_id": _text(top, 7), "device_serial": _text(top, 8),
        "count": _byte(top, 2), "rules": [],
    }
    order = [e[0] for e in top]
    out["order"] = order
    rules = _first(top, 3)
    for _, _, value, _ in _walk(rules[2]) if rules else []:
        e = _walk(value)
        subs = _first(e, 8)
        out["rules"].append({
            "type": _byte(e, 1), "name": _text(e, 2), "id": _text(e, 3), "param": _text(e, 4),
            "result": _byte(e, 5), "evaluated": _byte(e, 6), "sub_count": _byte(e, 7),
            "subs": [v.decode("utf-8", "replace") for _, _, v, _ in _walk(subs[2])] if subs else [],
        })
    return out


def run(peer, rules, recurring=0, timeout=60.0):
    """Sends the rules through a started ui_peer.UiPeer and answers the parsed reply."""
    peer.send_raw(request(rules, recurring))
    msg = peer.expect(DOSI, timeout=timeout)
    return answer(msg.raw)
