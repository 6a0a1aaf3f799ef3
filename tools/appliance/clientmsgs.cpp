/*
 * Reads and checks the bodies of the client's control messages. Each Parse function runs a
 * SpanReader over the body and fills its out struct in field order. It reports every departure
 * from the expected layout through Report::Violation and still carries on. It answers false only
 * when a field does not fit, and fields read before that point stay in out. ClientText and
 * ReadCapOption are the shared helpers: one reads a counted text, the other one option record, and
 * each also checks the padding. CheckLength compares the size of the whole message, not of the
 * body.
 */
#include "tools/appliance/clientmsgs.h"

#include <algorithm>

#include "tools/appliance/builders.h"

namespace appliance {
namespace {

// std::all_of answers true on an empty span, so an empty padding area or an empty tail always
// passes.
bool AllZero(std::span<const uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0; });
}

// A counted text as the client writes it: padded length the smallest
// multiple of 4 above the length, zero padding.
bool ClientText(SpanReader* r, const char* what, std::string* out, Report* report) {
  // A copy of the reader from before the text, because ReadCountedText moves r past the padding
  // and the padding bytes must be read again here.
  SpanReader t = *r;
  std::string_view text;
  uint16_t padded = 0;
  // Only a text that does not fit makes this helper answer false; a wrong padded length, nonzero
  // padding or an inner zero byte is reported and the text is still returned.
  if (!ReadCountedText(r, &text, &padded)) {
    report->Violation("%s: counted text does not fit", what);
    return false;
  }
  if (padded != TextPadding(static_cast<uint32_t>(text.size())))
    report->Violation("%s: padded length %u for a text of %zu bytes", what, padded, text.size());
  std::span<const uint8_t> area;
  // Skips the four bytes in front of the text, so that area covers the text plus its padding.
  t.Skip(4);
  t.ReadSpan(padded, &area);
  // subspan(text.size()) is the padding alone: a 5-byte text in an 8-byte area leaves 3 bytes that
  // must be zero.
  if (!AllZero(area.subspan(text.size()))) report->Violation("%s: padding not zero", what);
  // The text is kept as it stands, zero byte included.
  if (text.find('\0') != std::string_view::npos) report->Violation("%s: zero byte inside the text", what);
  *out = std::string(text);
  return true;
}

// One option record of the capability request, with the code, data type and
// data length the request layout fixes.
bool ReadCapOption(SpanReader* r, uint16_t code, uint8_t type, size_t length, OptionRecord* o, Report* report) {
  // A record that does not fit or has a bad data type ends the request.
  if (!ReadOption(r, o)) {
    report->Violation("CAPEX: option %u does not fit or has a bad data type", code);
    return false;
  }
  // A wrong code or type is reported, but the record is still used, so the parse goes on with its
  // data.
  if (o->code != code || o->type != type)
    report->Violation("CAPEX: option code %u type %u where %u type %u belongs", o->code, o->type, code, type);
  // The length argument matters only for binary options: these need an exact data length and
  // binary padding, while text options have only their padding checked.
  if (type == OPT_BINARY) {
    if (o->data.size() != length) report->Violation("CAPEX: option %u of %zu bytes, not %zu", code, o->data.size(), length);
    if (o->padded != BinaryPadding(static_cast<uint32_t>(o->data.size())))
      report->Violation("CAPEX: option %u padded to %u", code, o->padded);
  } else if (o->padded != TextPadding(static_cast<uint32_t>(o->data.size()))) {
    report->Violation("CAPEX: text option %u of %zu bytes padded to %u", code, o->data.size(), o->padded);
  }
  return true;
}

}  // namespace

// m.whole is the whole message, so length counts more than the body.
bool CheckLength(const Message& m, size_t length, Report* report) {
  if (m.whole.size() == length) return true;
  report->Violation("%s of %zu bytes, not %zu", TypeName(m.type), m.whole.size(), length);
  return false;
}

// The body is an 8-byte fixed head (major, minor, tunnel id) followed by one client text.
bool ParseVersion(const Message& m, VersionMsg* out, Report* report) {
  SpanReader r(m.body);
  if (!(r.ReadU16BE(&out->major) && r.ReadU16BE(&out->minor) && r.ReadU32BE(&out->tunnelId))) {
    report->Violation("VERSION of %zu bytes", m.whole.size());
    return false;
  }
  if (!ClientText(&r, "VERSION locale", &out->locale, report)) return false;
  if (!r.Empty()) report->Violation("VERSION: %zu bytes after the locale", r.Remaining());
  return true;
}

bool ParseTeam(const Message& m, TeamMsg* out, Report* report) {
  SpanReader r(m.body);
  uint16_t a = 0, b = 0;
  // A whole length other than 24 fails before anything is read.
  if (!CheckLength(m, 24, report) || !(r.ReadU16BE(&a) && r.ReadU16BE(&b) && r.ReadStruct(&out->token)))
    return false;
  // Wrong length fields are reported but not fatal; the token is already stored.
  if (a != 16 || b != 16) report->Violation("TEAM: length fields %u %u, not 16 16", a, b);
  return true;
}

// The nine options must come in this fixed order: address mode, launch mode, OS name, OS version,
// ESP, old compression, LZ4, ESP flags, client version. This is not the order of their codes. Any
// option that does not fit ends the parse.
bool ParseCapex(const Message& m, CapexMsg* out, Report* report) {
  SpanReader r(m.body);
  uint16_t count = 0, zero = 0;
  if (!(r.ReadU16BE(&count) && r.ReadU16BE(&zero))) {
    report->Violation("CAPEX of %zu bytes", m.whole.size());
    return false;
  }
  if (count != 9 || zero != 0) report->Violation("CAPEX: option count %u and %u, not 9 and 0", count, zero);
  OptionRecord o;
  uint32_t v = 0;
  // The two lambdas share o and v. Each numeric read overwrites v, so every value is copied out
  // before the next option is read.
  auto number = [&](uint16_t code, size_t length) {
    return ReadCapOption(&r, code, OPT_BINARY, length, &o, report) && OptionNumber(o, &v);
  };
  auto text = [&](uint16_t code, std::string* s) {
    if (!ReadCapOption(&r, code, OPT_STRING, 0, &o, report)) return false;
    s->assign(reinterpret_cast<const char*>(o.data.data()), o.data.size());
    return true;
  };
  if (!number(CAP_ADDR_MODE, 1)) return false;
  out->addrMode = static_cast<uint8_t>(v);
  if (!number(CAP_LAUNCH_MODE, 1)) return false;
  out->launchMode = static_cast<uint8_t>(v);
  if (!text(CAP_OS_NAME, &out->osName) || !text(CAP_OS_VERSION, &out->osVersion)) return false;
  if (!number(CAP_ESP_TUNNEL, 1)) return false;
  out->esp = static_cast<uint8_t>(v);
  if (!number(CAP_OLD_COMPRESSION, 1)) return false;
  out->oldCompression = static_cast<uint8_t>(v);
  if (!number(CAP_LZ4_COMPRESSION, 1)) return false;
  out->lz4 = static_cast<uint8_t>(v);
  if (!number(CAP_ESP_FLAGS, 2)) return false;
  out->espFlags = static_cast<uint16_t>(v);
  if (!text(CAP_CLIENT_VERSION, &out->clientVersion)) return false;
  if (!r.Empty()) report->Violation("CAPEX: %zu bytes after the ninth option", r.Remaining());
  // The fixed part is 104 bytes, and the three texts add their padded lengths. If each text pads
  // to 8, the message is expected to be 104 + 24 = 128 bytes.
  const size_t expected = 104 + TextPadding(static_cast<uint32_t>(out->osName.size())) +
                          TextPadding(static_cast<uint32_t>(out->osVersion.size())) +
                          TextPadding(static_cast<uint32_t>(out->clientVersion.size()));
  if (m.whole.size() != expected) report->Violation("CAPEX of %zu bytes, not %zu", m.whole.size(), expected);
  if (out->esp > 1 || out->lz4 > 1 || out->oldCompression != 0)
    report->Violation("CAPEX: ESP %u, LZ4 %u, old compression %u", out->esp, out->lz4, out->oldCompression);
  // Allowed bits total 7 (1|2|4), so the grant bit 8 is reported when the client sends it; flags
  // 0x0009 are a violation.
  if (out->espFlags & ~(kEspFlagEsp | kEspFlagGcm | kEspFlagSuspendAsk))
    report->Violation("CAPEX: ESP flags 0x%04x carry unknown bits", out->espFlags);
  // ESP off must come with zero flags, and ESP on needs bit 1: esp=1 with flags 0x0002 is
  // reported.
  if ((out->esp == 0) != (out->espFlags == 0) || (out->esp && !(out->espFlags & kEspFlagEsp)))
    report->Violation("CAPEX: ESP wish %u with ESP flags 0x%04x", out->esp, out->espFlags);
  return true;
}

bool ParseClientVersion(const Message& m, ClientVersionMsg* out, Report* report) {
  SpanReader r(m.body);
  // Apart from CheckLength, a short read fails without a message of its own.
  return CheckLength(m, 12, report) && r.ReadU16BE(&out->first) && r.ReadU16BE(&out->second) &&
         r.ReadU32BE(&out->third);
}

// The fixed head is the same in both forms, except that only 1.2 adds a 16-byte IPv6 address after
// lastVip.
bool ParseAddrInfo(const Message& m, bool v11, AddrInfoMsg* out, Report* report) {
  SpanReader r(m.body);
  uint8_t n = 0, b5 = 0;
  uint16_t w6 = 0;
  std::array<uint8_t, 16> guid{};
  std::array<uint8_t, 16> vip6{};
  if (!(r.ReadU8(&n) && r.ReadU8(&b5) && r.ReadU16BE(&w6) && r.ReadStruct(&guid) && r.ReadU32BE(&out->lastVip)) ||
      (!v11 && !r.ReadStruct(&vip6))) {
    report->Violation("CLIENT_ADDR_INFO of %zu bytes", m.whole.size());
    return false;
  }
  out->entries = n;
  // 1.2: byte 5 options, 6-7 zero; 1.1: byte 5 the last address type, 6-7 options.
  out->options = v11 ? w6 : b5;
  if (!v11 && w6 != 0) report->Violation("CLIENT_ADDR_INFO: bytes 6-7 not zero");
  // More than one option is reported, yet the loop below still reads that many.
  if (out->options > 1) report->Violation("CLIENT_ADDR_INFO: %u options", out->options);
  if (!ClientText(&r, "CLIENT_ADDR_INFO machine name", &out->machine, report)) return false;
  for (unsigned e = 0; e < out->entries; ++e) {
    std::array<uint8_t, 12> head{};
    // The head is 8 bytes in 1.2 and 12 bytes in 1.1. It is copied into a 12-byte array, so in 1.2
    // bytes 8 to 11 stay zero.
    const size_t headSize = v11 ? 12 : 8;
    std::span<const uint8_t> h;
    if (!r.ReadSpan(headSize, &h)) {
      report->Violation("CLIENT_ADDR_INFO: entry %u of %u cut short", e, out->entries);
      return false;
    }
    std::copy(h.begin(), h.end(), head.begin());
    // 1.2: seven counts then a zero byte; 1.1: a zero byte, six counts, prefix, address.
    unsigned count = 0;
    // The counts are summed into the number of address records: heads 1,0,2,0,0,0,0 in 1.2 give 3
    // records.
    for (size_t i = v11 ? 1 : 0; i < 7; ++i) count += head[i];
    if ((v11 && head[0] != 0) || (!v11 && head[7] != 0)) report->Violation("CLIENT_ADDR_INFO: entry %u head not zero where it must be", e);
    for (unsigned a = 0; a < count; ++a) {
      std::span<const uint8_t> addr;
      // An address record is 4 bytes in 1.1 and 20 bytes in 1.2.
      if (!r.ReadSpan(v11 ? 4 : 20, &addr)) {
        report->Violation("CLIENT_ADDR_INFO: entry %u address %u of %u cut short", e, a, count);
        return false;
      }
      // A 1.2 record is one family byte, three zero bytes, then the address. For family 2, bytes 4
      // to 7 are the address and bytes 8 to 19 must be zero.
      if (!v11) {
        SpanReader ar(addr);
        uint8_t family = 0;
        ar.ReadU8(&family);
        // Any family other than 2 is taken as 16 bytes wide, so for family 10 the tail subspan(20)
        // is empty and passes.
        const size_t used = family == 2 ? 4 : 16;
        if (family != 2 && family != 10) report->Violation("CLIENT_ADDR_INFO: address family %u", family);
        if (!AllZero(addr.subspan(1, 3)) || !AllZero(addr.subspan(4 + used)))
          report->Violation("CLIENT_ADDR_INFO: address entry not zero beside its address");
      }
    }
    out->addresses += count;
  }
  for (unsigned i = 0; i < out->options; ++i) {
    OptionRecord o;
    if (!ReadOption(&r, &o)) {
      report->Violation("CLIENT_ADDR_INFO: option %u does not fit", i);
      return false;
    }
    // amid is set for every option read, even one with the wrong code or type.
    if (o.code != 1 || o.type != OPT_BINARY) report->Violation("CLIENT_ADDR_INFO: option code %u type %u", o.code, o.type);
    out->amid = true;
  }
  if (!r.Empty()) report->Violation("CLIENT_ADDR_INFO: %zu bytes after its content", r.Remaining());
  return true;
}

// The body is a 4-byte reason and then one client text, with nothing after it.
bool ParseShutdown(const Message& m, ShutdownMsg* out, Report* report) {
  SpanReader r(m.body);
  if (!r.ReadU32BE(&out->reason)) {
    report->Violation("SHUTDOWN of %zu bytes", m.whole.size());
    return false;
  }
  if (!ClientText(&r, "SHUTDOWN text", &out->text, report)) return false;
  if (!r.Empty()) report->Violation("SHUTDOWN: %zu bytes after the text", r.Remaining());
  return true;
}

}  // namespace appliance
