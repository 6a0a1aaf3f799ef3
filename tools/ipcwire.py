"""Wire format of the link between the user-interface program and QuorvaneConnect.

A message is an 8-byte header (version, type, IpcID, total length; all
little-endian) followed by typed, length-prefixed elements:

    kind(1) id(1) value_length(4) stored_length(4) value... zero padding

The next element starts 10 + stored_length bytes after this one. A reader stops
at an element whose 10 + stored_length exceeds what remains, and passes over an
element whose value length does not fit. Kind 1 values may hold a nested element
list walked by the same rules.

This module has no state: encoders answer bytes, decoders answer Message and
Element objects over the bytes they were given. The element tables (SCHEMAS)
only name elements and say which byte blocks are nested lists; the decoder
always shows what the wire carries, named or not.
"""

import base64
import enum
import hashlib
import os
import re
import struct

from cryptography.hazmat.primitives import padding as _padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

HEADER_SIZE = 8
ELEMENT_HEADER_SIZE = 10

# Version bytes: the service writes 0x10 on what it starts, 0x11 on answers.
VERSION_REQUEST = 0x10
VERSION_ANSWER = 0x11

# Bytes, text, byte value, unsigned 64-bit value.
KIND_BYTES = 1
KIND_TEXT = 2
KIND_BYTE = 3
KIND_U64 = 4
KIND_NAMES = {KIND_BYTES: "bytes", KIND_TEXT: "text", KIND_BYTE: "byte", KIND_U64: "u64"}


class IpcType(enum.IntEnum):
    Unknown = 0
    Init = 1
    Error = 2
    Connect = 3
    CertAccept = 4
    Authentication = 5
    Alert = 6
    ClientCert = 7
    SignData = 8
    DoSi = 9
    StartTunnel = 10
    ReStartTunnel = 11
    TunnelStatus = 12
    SystemEvent = 13
    Settings = 14
    TunnelOff = 15
    Disconnect = 16
    KeyChainOperation = 17


MAX_TYPE = 17

# Questions the service asks with a fresh IpcID and waits for; the reply
# carries the same IpcID.
QUESTION_TYPES = frozenset({IpcType.CertAccept, IpcType.Authentication,
                            IpcType.ClientCert, IpcType.SignData})

# Direction of a message, for the element tables.
TO_SERVICE = "ui"
FROM_SERVICE = "svc"


def type_name(t):
    try:
        return IpcType(t).name
    except ValueError:
        return "Type%u" % t


class WireError(Exception):
    """Raised by the encoders for values that cannot be written."""


# ---------------------------------------------------------------- encoding

def stored_length(kind, value_length):
    if kind == KIND_TEXT:
        return (value_length + 4) & ~3
    if kind == KIND_BYTE:
        return 4
    if kind == KIND_U64:
        return 8
    if value_length == 0:
        return 4
    return (value_length + 3) & ~3


def encode_element(kind, eid, value):
    """One element by the writing rules of its kind.

    text: str or bytes (no terminating zero); bytes: bytes-like; byte: int
    0..255; u64: int, a negative number is written as its two's complement.
    """
    if not 0 <= eid <= 255:
        raise WireError("element id %r out of range" % (eid,))
    if kind == KIND_TEXT:
        raw = value.encode("utf-8") if isinstance(value, str) else bytes(value or b"")
    elif kind == KIND_BYTES:
        raw = bytes(value or b"")
    elif kind == KIND_BYTE:
        if not 0 <= int(value) <= 255:
            raise WireError("byte value %r out of range" % (value,))
        raw = bytes([int(value)])
    elif kind == KIND_U64 and isinstance(value, (bytes, bytearray)):
        if len(value) != 8:
            raise WireError("a 64-bit value given as bytes needs 8 of them")
        raw = bytes(value)
    elif kind == KIND_U64:
        v = int(value)
        if not -(1 << 63) <= v < (1 << 64):
            raise WireError("64-bit value %r out of range" % (value,))
        raw = struct.pack("<Q", v & 0xFFFFFFFFFFFFFFFF)
    else:
        raise WireError("unknown kind %r" % (kind,))
    slen = stored_length(kind, len(raw))
    return struct.pack("<BBII", kind, eid, len(raw), slen) + raw + bytes(slen - len(raw))


def raw_element(kind, eid, value_length, stored_len, payload=b""):
    """An element with lengths as given, for malformed-input tests.

    payload is written as is, then zero bytes up to stored_len (never cut).
    """
    return struct.pack("<BBII", kind, eid, value_length, stored_len) + payload + \
        bytes(max(0, stored_len - len(payload)))


def encode_header(mtype, total_length, version=VERSION_REQUEST, ipc_id=0):
    return struct.pack("<BBHI", version, mtype, ipc_id & 0xFFFF, total_length)


def encode_message(mtype, body=b"", version=VERSION_REQUEST, ipc_id=0):
    """A whole message; body is the encoded elements (bytes or a list of them)."""
    if not isinstance(body, (bytes, bytearray)):
        body = b"".join(body)
    return encode_header(mtype, HEADER_SIZE + len(body), version, ipc_id) + bytes(body)


# ---------------------------------------------------------------- decoding

class Element:
    """One element found by the walk; value is exactly value_length bytes."""

    __slots__ = ("kind", "id", "value_length", "stored_length", "offset", "fits", "value")

    def __init__(self, kind, eid, value_length, stored_len, offset, fits, value):
        self.kind = kind
        self.id = eid
        self.value_length = value_length
        self.stored_length = stored_len
        self.offset = offset
        self.fits = fits
        self.value = value

    @property
    def byte(self):
        """The first value byte (how the service reads a byte element)."""
        return self.value[0] if self.value else 0

    @property
    def u64(self):
        return int.from_bytes(self.value[:8].ljust(8, b"\0"), "little")

    @property
    def s64(self):
        v = self.u64
        return v - (1 << 64) if v >> 63 else v

    @property
    def low32(self):
        return self.u64 & 0xFFFFFFFF

    @property
    def s32(self):
        v = self.low32
        return v - (1 << 32) if v >> 31 else v

    @property
    def text(self):
        return self.value.decode("utf-8", errors="replace")

    def children(self):
        """The nested element list in the value (kind 1), walked like a message."""
        return walk(self.value)

    def find(self, eid):
        return find_element(self.value, eid)

    def __repr__(self):
        return "Element(kind=%d, id=%d, vlen=%d, slen=%d, value=%r)" % (
            self.kind, self.id, self.value_length, self.stored_length, self.value)


def walk_all(buf):
    """Every element the walk reaches, including those whose value does not fit.

    Stops when fewer than 10 bytes remain or at an element whose 10 plus stored
    length exceeds what remains. Elements that do not fit have fits False and
    an empty value.
    """
    buf = memoryview(bytes(buf))
    out = []
    pos = 0
    remaining = len(buf)
    while remaining >= ELEMENT_HEADER_SIZE:
        kind, eid, vlen, slen = struct.unpack_from("<BBII", buf, pos)
        if ELEMENT_HEADER_SIZE + slen > remaining:
            break
        room = remaining - ELEMENT_HEADER_SIZE
        fits = vlen <= room and slen <= room
        value = bytes(buf[pos + ELEMENT_HEADER_SIZE:pos + ELEMENT_HEADER_SIZE + vlen]) if fits else b""
        out.append(Element(kind, eid, vlen, slen, pos, fits, value))
        pos += ELEMENT_HEADER_SIZE + slen
        remaining -= ELEMENT_HEADER_SIZE + slen
    return out


def walk(buf):
    """The elements a reader can use (those whose value fits)."""
    return [e for e in walk_all(buf) if e.fits]


def find_element(buf, eid):
    """The first element with that id whose value fits, or None."""
    for e in walk_all(buf):
        if e.id == eid and e.fits:
            return e
    return None


class Message:
    """One framed message: header fields and the element bytes inside its total length."""

    def __init__(self, data):
        data = bytes(data)
        if len(data) < HEADER_SIZE:
            raise ValueError("message shorter than its %d-byte header" % HEADER_SIZE)
        self.version, self.type, self.ipc_id, self.total_length = struct.unpack_from("<BBHI", data)
        self.raw = data
        end = min(len(data), self.total_length) if self.total_length >= HEADER_SIZE else HEADER_SIZE
        self.body = data[HEADER_SIZE:end]

    @property
    def name(self):
        return type_name(self.type)

    def elements(self):
        return walk(self.body)

    def find(self, eid):
        return find_element(self.body, eid)

    def has(self, eid):
        return self.find(eid) is not None

    def _get(self, eid, attr, default):
        e = self.find(eid)
        return default if e is None else getattr(e, attr)

    def byte(self, eid, default=None):
        return self._get(eid, "byte", default)

    def u64(self, eid, default=None):
        return self._get(eid, "u64", default)

    def s64(self, eid, default=None):
        return self._get(eid, "s64", default)

    def low32(self, eid, default=None):
        return self._get(eid, "low32", default)

    def text(self, eid, default=None):
        return self._get(eid, "text", default)

    def bytes(self, eid, default=None):
        return self._get(eid, "value", default)

    def children(self, eid):
        e = self.find(eid)
        return [] if e is None else e.children()

    def __repr__(self):
        return "Message(%s v%#x id=%u len=%u)" % (self.name, self.version, self.ipc_id, self.total_length)


class FramingError(Exception):
    pass


class Framer:
    """Cuts a byte stream into messages by the total length in each header.

    A total length below 8 is not a message; the stream cannot be resynchronised
    after it, so feed raises FramingError. max_length bounds what one message
    may claim, so that a broken peer cannot make us buffer without limit.
    """

    def __init__(self, max_length=64 << 20):
        self._buf = bytearray()
        self.max_length = max_length

    def feed(self, data):
        self._buf += data
        out = []
        while len(self._buf) >= HEADER_SIZE:
            total = struct.unpack_from("<I", self._buf, 4)[0]
            if total < HEADER_SIZE:
                raise FramingError("header with total length %u (below %u)" % (total, HEADER_SIZE))
            if total > self.max_length:
                raise FramingError("header with total length %u (above %u)" % (total, self.max_length))
            if len(self._buf) < total:
                break
            out.append(Message(bytes(self._buf[:total])))
            del self._buf[:total]
        return out

    @property
    def pending(self):
        return len(self._buf)


# ---------------------------------------------------------------- element tables

class Elem:
    """Name of one element, the kind it is written with, and for a kind-1 list
    the table of its entries (nested); message=True when the value is a whole
    message. secret=True keeps the value out of printed output."""

    __slots__ = ("id", "name", "kind", "nested", "message", "secret", "signed")

    def __init__(self, eid, name, kind, nested=None, message=False, secret=False, signed=False):
        self.id = eid
        self.name = name
        self.kind = kind
        self.nested = nested
        self.message = message
        self.secret = secret
        self.signed = signed


def table(*edefs):
    """An ordered element table: id -> Elem; order is the order of writing."""
    return {s.id: s for s in edefs}


B, T, Y, Q = KIND_BYTES, KIND_TEXT, KIND_BYTE, KIND_U64


def text_list():
    return table(Elem(0, "entry", T))


_AUTH = table(
    Elem(1, "dialog_type", Q), Elem(2, "title", T), Elem(3, "realm", T),
    Elem(4, "buttons", Q), Elem(5, "dialog_result", Q), Elem(6, "result", Y),
    Elem(7, "text", T), Elem(8, "community", T), Elem(9, "field_count", Y),
    Elem(10, "fields", B, nested=table(Elem(0, "field", B, nested=table(
        Elem(1, "flags", Q), Elem(2, "name", T), Elem(3, "value", T),
        Elem(4, "extra", Q), Elem(5, "shown", Y))))))

_ERROR = table(
    Elem(1, "type", Y), Elem(2, "eCode", Q, signed=True), Elem(3, "exCode", Q, signed=True),
    Elem(4, "sCode", Q, signed=True), Elem(5, "message", T))

_PROXY_SETTINGS = table(
    Elem(1, "mode", Y), Elem(2, "bypass", Y), Elem(3, "pac_url", T), Elem(4, "pac_script", T),
    Elem(5, "http_host", T), Elem(6, "http_port", Q), Elem(7, "https_host", T), Elem(8, "https_port", Q),
    Elem(9, "ftp_host", T), Elem(10, "ftp_port", Q), Elem(11, "socks_host", T), Elem(12, "socks_port", Q))

# Alert details depend on the alert type; ids overlap with different kinds, and
# the decoder shows the kind the wire carries.
_ALERT_DETAILS = table(
    Elem(0, "d0", Q), Elem(1, "d1", Y), Elem(2, "d2", Y), Elem(3, "d3", T),
    Elem(4, "d4", T, nested=text_list()), Elem(5, "caption", T))

_CERT_NAMES = ["subject_cn", "subject_c", "subject_st", "subject_o", "subject_ou",
               "issuer_cn", "issuer_c", "issuer_st", "issuer_o", "issuer_ou",
               "serial", "fingerprint", "not_before", "not_after"]

_DOSI_RULE = table(
    Elem(1, "type", Y), Elem(2, "name", T), Elem(3, "rule_id", T), Elem(4, "param", T),
    Elem(5, "result", Y), Elem(6, "evaluated", Y), Elem(7, "sub_count", Y),
    Elem(8, "subs", B, nested=text_list()))

_STATUS_COUNTERS = ["pkts_sent", "pkts_sent_compressed", "pkts_recv", "pkts_recv_compressed",
                    "bytes_sent", "bytes_saved_send", "bytes_recv", "bytes_gained_recv", "rtt_ms"]

# SCHEMAS[(type, direction)]: the elements of each message. Extend here.
SCHEMAS = {
    # From the user interface.
    (IpcType.Init, TO_SERVICE): table(Elem(1, "log_level", Y)),
    (IpcType.Settings, TO_SERVICE): table(Elem(1, "log_level", Y)),
    (IpcType.Connect, TO_SERVICE): table(
        Elem(1, "server", T), Elem(2, "ua_suffix", T), Elem(3, "no_esp", Y),
        Elem(4, "no_compression", Y), Elem(5, "no_proxy", Y),
        Elem(6, "proxy_settings", B, nested=_PROXY_SETTINGS)),
    (IpcType.DoSi, TO_SERVICE): table(
        Elem(1, "recurring", Y), Elem(2, "rule_count", Y), Elem(3, "rules", B, nested=text_list())),
    (IpcType.StartTunnel, TO_SERVICE): table(
        Elem(1, "server", T), Elem(2, "session_token", T, secret=True), Elem(3, "launch_mode", Y),
        Elem(4, "ncr_mode", Y), Elem(5, "alpn", Y), Elem(6, "tp_ver_neg", Y),
        Elem(10, "last_vip_type", Y), Elem(11, "last_vip_count", Y),
        Elem(12, "last_vips", B, nested=text_list()), Elem(7, "guid", B),
        Elem(13, "client_addr_info", B), Elem(8, "rule_count", Q),
        Elem(9, "user_rules", B, nested=text_list())),
    (IpcType.ReStartTunnel, TO_SERVICE): table(),
    (IpcType.TunnelStatus, TO_SERVICE): table(),
    (IpcType.TunnelOff, TO_SERVICE): table(),
    (IpcType.Disconnect, TO_SERVICE): table(Elem(1, "shutdown_option", Y)),
    (IpcType.KeyChainOperation, TO_SERVICE): table(
        Elem(1, "operation", Y), Elem(2, "key_name", T), Elem(3, "data", B)),
    # Replies to the service's questions (same IpcID as the question).
    (IpcType.CertAccept, TO_SERVICE): table(Elem(17, "answer", Y)),
    (IpcType.Authentication, TO_SERVICE): _AUTH,
    (IpcType.ClientCert, TO_SERVICE): table(
        Elem(5, "result", Q), Elem(3, "cert_count", Y),
        Elem(4, "chain", B, nested=table(Elem(0, "der", B)))),
    (IpcType.SignData, TO_SERVICE): table(Elem(5, "result", Q), Elem(4, "signature", B)),

    # From the service.
    (IpcType.Init, FROM_SERVICE): table(
        Elem(2, "version", T), Elem(3, "session_key", Q, secret=True),
        Elem(4, "log_path", T), Elem(5, "pid", Q)),
    (IpcType.Error, FROM_SERVICE): _ERROR,
    (IpcType.Connect, FROM_SERVICE): table(),
    (IpcType.CertAccept, FROM_SERVICE): table(
        Elem(1, "verify_code", Q),
        *[Elem(i + 2, n, T) for i, n in enumerate(_CERT_NAMES)],
        Elem(16, "der", B)),
    (IpcType.Authentication, FROM_SERVICE): _AUTH,
    (IpcType.Alert, FROM_SERVICE): table(
        Elem(0, "alert_type", Y), Elem(1, "header_byte", Y), Elem(2, "alert_id", Q),
        Elem(3, "details", B, nested=_ALERT_DETAILS)),
    (IpcType.ClientCert, FROM_SERVICE): table(
        Elem(1, "variant", Y), Elem(2, "ca_info", B, nested=table(
            Elem(1, "count", Y), Elem(2, "entries", B, nested=table(
                Elem(0, "entry", T, nested=table(Elem(1, "common_name", T), Elem(2, "path", B)))))))),
    (IpcType.SignData, FROM_SERVICE): table(
        Elem(1, "cert_der", B), Elem(2, "mode", Y), Elem(3, "data", B)),
    (IpcType.DoSi, FROM_SERVICE): table(
        Elem(1, "recurring", Y), Elem(4, "is_root", Y), Elem(5, "home_dir", T),
        Elem(6, "separator", T), Elem(7, "equipment_id", T), Elem(8, "device_serial", T),
        Elem(2, "rule_count", Y), Elem(3, "rules", B, nested=table(Elem(0, "rule", B, nested=_DOSI_RULE)))),
    (IpcType.StartTunnel, FROM_SERVICE): table(
        Elem(14, "lz4", Y), Elem(15, "lz4_threshold", Q), Elem(16, "esp", Y),
        Elem(17, "has_http_proxy", Y), Elem(18, "tunnel_id", Q), Elem(19, "vip_is_ipv6", Y),
        Elem(20, "vip_count", Y), Elem(21, "vips", B, nested=text_list()),
        Elem(22, "vip_prefix", Y), Elem(23, "config_field", Y), Elem(24, "mode", Y),
        Elem(25, "mtu", Q), Elem(26, "dns_count", Y), Elem(27, "dns", B, nested=text_list()),
        Elem(28, "suffix_count", Y), Elem(29, "suffixes", B, nested=text_list()),
        Elem(30, "include_count", Q), Elem(31, "includes", B, nested=table()),
        Elem(32, "idle_timeout", Q), Elem(33, "address_pool", T), Elem(34, "nat", Y),
        Elem(35, "appliance_mode", Y), Elem(36, "ddns", Y), Elem(37, "http_proxy", T),
        Elem(38, "run_program", T), Elem(39, "run_parameters", T), Elem(40, "run_directory", T),
        Elem(41, "pac_url", T), Elem(13, "client_addr_info", B),
        Elem(42, "tls_cipher", B, nested=table(*[Elem(i + 1, n, T) for i, n in enumerate(
            ["ciphername", "protocol", "Kx", "Au", "Enc", "Mac", "export", "KxBts", "Ec"])])),
        Elem(43, "esp_algs", B, nested=table(Elem(1, "espmode", T), Elem(2, "espciphername", T),
                                              Elem(3, "espmac", T))),
        Elem(44, "ext_count", Q), Elem(45, "ext_attrs", B, nested=text_list()),
        Elem(46, "first_address", T)),
    (IpcType.TunnelStatus, FROM_SERVICE): table(
        Elem(1, "status", Y), *[Elem(i + 2, n, Q) for i, n in enumerate(_STATUS_COUNTERS)],
        Elem(11, "esp", Y)),
    (IpcType.SystemEvent, FROM_SERVICE): table(Elem(1, "event_class", Y), Elem(2, "value", Y)),
    (IpcType.Settings, FROM_SERVICE): table(),
    (IpcType.TunnelOff, FROM_SERVICE): table(),
    (IpcType.Disconnect, FROM_SERVICE): table(Elem(2, "error", B, message=True)),
    (IpcType.KeyChainOperation, FROM_SERVICE): table(
        Elem(1, "operation", Y), Elem(3, "data", B), Elem(4, "result", Y)),
}


def schema_for(mtype, direction):
    return SCHEMAS.get((mtype, direction), {})


def _encode_named(edef, value):
    if edef.kind == KIND_BYTES and edef.message and isinstance(value, Message):
        value = value.raw
    if edef.kind == KIND_BYTES and edef.nested is not None and not isinstance(value, (bytes, bytearray)):
        value = encode_fields(edef.nested, value)
    return encode_element(edef.kind, edef.id, value)


def encode_fields(schema, values):
    """Elements for a table from named values.

    values is a dict name -> value (written in table order), or, for a list of
    entries (a table with the single id 0), a sequence of entry values. Names
    that are not in the table raise WireError.
    """
    if not isinstance(values, dict):
        entry = schema.get(0)
        if entry is None:
            raise WireError("a sequence needs an entry table with id 0")
        return b"".join(_encode_named(entry, v) for v in values)
    by_name = {s.name: s for s in schema.values()}
    unknown = set(values) - set(by_name)
    if unknown:
        raise WireError("unknown element names: %s" % ", ".join(sorted(unknown)))
    return b"".join(_encode_named(s, values[s.name]) for s in schema.values() if s.name in values)


def build(mtype, direction=TO_SERVICE, values=None, version=None, ipc_id=0):
    """A whole message from named values, by the element table of its type."""
    mtype = IpcType(mtype)
    if version is None:
        version = VERSION_ANSWER if direction == FROM_SERVICE and mtype not in QUESTION_TYPES \
            and mtype not in (IpcType.Error, IpcType.Alert, IpcType.SystemEvent) else VERSION_REQUEST
    body = encode_fields(schema_for(mtype, direction), values or {})
    return encode_message(mtype, body, version, ipc_id)


# ---------------------------------------------------------------- printing

def _fmt_value(e, edef, show_secrets):
    if edef is not None and edef.secret and not show_secrets:
        return "<%d bytes, not shown>" % e.value_length
    if e.kind == KIND_BYTE:
        return "%u" % e.byte
    if e.kind == KIND_U64:
        if edef is not None and edef.signed:
            return "%d" % e.s64
        v = e.u64
        return "%u (%#x)" % (v, v) if v > 9 else "%u" % v
    if e.kind == KIND_TEXT:
        return repr(e.text)
    data = e.value
    if len(data) <= 48:
        return "%d bytes %s" % (len(data), data.hex())
    return "%d bytes %s..." % (len(data), data[:48].hex())


def describe_elements(buf, schema, indent, show_secrets, depth=0):
    lines = []
    pad = "  " * indent
    for e in walk_all(buf):
        edef = schema.get(e.id) if schema else None
        name = edef.name if edef is not None else "?"
        kname = KIND_NAMES.get(e.kind, "kind%u" % e.kind)
        if not e.fits:
            lines.append("%s[%u] %s %s vlen=%u slen=%u: value does not fit, skipped" % (
                pad, e.id, name, kname, e.value_length, e.stored_length))
            continue
        if e.kind == KIND_BYTES and edef is not None and edef.message and depth < 8:
            lines.append("%s[%u] %s: nested message" % (pad, e.id, name))
            try:
                inner = Message(e.value)
                lines.extend(describe(inner, FROM_SERVICE, indent + 1, show_secrets, depth + 1))
            except ValueError as exc:
                lines.append("%s  (not a message: %s)" % (pad, exc))
            continue
        if e.kind == KIND_BYTES and edef is not None and edef.nested is not None and depth < 8:
            lines.append("%s[%u] %s: list of %u bytes" % (pad, e.id, name, e.value_length))
            lines.extend(describe_elements(e.value, edef.nested, indent + 1, show_secrets, depth + 1))
            continue
        lines.append("%s[%u] %s %s: %s" % (pad, e.id, name, kname, _fmt_value(e, edef, show_secrets)))
    return lines


def describe(msg, direction, indent=0, show_secrets=False, depth=0):
    """Printable lines for a message: header, then one line per element."""
    pad = "  " * indent
    head = "%s%s v%#04x id=%u len=%u" % (pad, msg.name, msg.version, msg.ipc_id, msg.total_length)
    if msg.total_length != len(msg.raw):
        head += " (have %u bytes)" % len(msg.raw)
    lines = [head]
    lines.extend(describe_elements(msg.body, schema_for(msg.type, direction), indent + 1,
                                   show_secrets, depth))
    return lines


# ---------------------------------------------------------------- session cipher

# The fixed salt shared by the service and the user interface has one home,
# the service's header common/vqcrypt.h; QV_SESSION_SALT (16 hex digits)
# overrides it, for an installation that sets its own.
SALT_HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common", "vqcrypt.h")


def read_salt_header(path=SALT_HEADER):
    """The 8 bytes of kSessionCipherSalt in the header; ValueError when absent."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError as exc:
        raise ValueError("cannot read the session-cipher salt from %s: %s" % (path, exc)) from None
    m = re.search(r"kSessionCipherSalt\s*\[\s*8\s*\]\s*=\s*\{([^}]*)\}", text)
    if m is None:
        raise ValueError("no kSessionCipherSalt[8] in %s" % path)
    try:
        salt = bytes(int(v.strip(), 0) for v in m.group(1).split(",") if v.strip())
    except ValueError:
        raise ValueError("kSessionCipherSalt in %s is not a list of numbers" % path) from None
    if len(salt) != 8:
        raise ValueError("kSessionCipherSalt in %s has %d bytes, not 8" % (path, len(salt)))
    return salt


def session_salt():
    env = os.environ.get("QV_SESSION_SALT")
    if env:
        salt = bytes.fromhex(env)
        if len(salt) != 8:
            raise ValueError("QV_SESSION_SALT must be 8 bytes (16 hex digits)")
        return salt
    return read_salt_header()


def evp_bytes_to_key(material, salt, key_len=16, iv_len=16, digest="sha1", count=1):
    """OpenSSL's EVP_BytesToKey: D_i = H^count(D_{i-1} || material || salt)."""
    out = b""
    prev = b""
    while len(out) < key_len + iv_len:
        d = hashlib.new(digest, prev + material + salt).digest()
        for _ in range(count - 1):
            d = hashlib.new(digest, d).digest()
        out += d
        prev = d
    return out[:key_len], out[key_len:key_len + iv_len]


class CipherError(Exception):
    pass


class SessionCipher:
    """AES-128-CBC with PKCS#7 padding, key and IV from EVP_BytesToKey over the
    8-byte session key (SHA1, the fixed salt, one iteration), cipher text in
    standard Base64 on one line."""

    def __init__(self, session_key, salt=None):
        if len(session_key) != 8:
            raise ValueError("session key must be 8 bytes")
        self._key, self._iv = evp_bytes_to_key(bytes(session_key), salt if salt is not None else session_salt())

    def encrypt(self, plaintext):
        if isinstance(plaintext, str):
            plaintext = plaintext.encode("utf-8")
        padder = _padding.PKCS7(128).padder()
        data = padder.update(plaintext) + padder.finalize()
        enc = Cipher(algorithms.AES(self._key), modes.CBC(self._iv)).encryptor()
        return base64.b64encode(enc.update(data) + enc.finalize()).decode("ascii")

    def decrypt(self, text):
        """Plaintext bytes, or CipherError for bad Base64, length or padding."""
        try:
            data = base64.b64decode(text, validate=True)
        except (ValueError, TypeError) as exc:
            raise CipherError("bad Base64: %s" % exc) from None
        if not data or len(data) % 16:
            raise CipherError("cipher text of %d bytes is not whole blocks" % len(data))
        dec = Cipher(algorithms.AES(self._key), modes.CBC(self._iv)).decryptor()
        padded = dec.update(data) + dec.finalize()
        unpadder = _padding.PKCS7(128).unpadder()
        try:
            return unpadder.update(padded) + unpadder.finalize()
        except ValueError:
            raise CipherError("bad padding (wrong key?)") from None
