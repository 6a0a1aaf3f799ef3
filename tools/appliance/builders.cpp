/*
 * Serializes protocol message bodies into a BodyWriter: version, tunnel id and shutdown bodies,
 * the capability exchange reply, the ESP configuration with its key, the client configuration in
 * two layouts chosen by v11, and the alert bodies. Multi-byte values built here are laid out most
 * significant byte first. ConfigBody relies on Attributes to collect the attribute list and on
 * WriteAttribute to emit each entry. The alert builders use TextArea for every text, caption and
 * parameter.
 */
#include "tools/appliance/builders.h"

#include <algorithm>
#include <string>

namespace appliance {
namespace {
uint8_t B(bool v) { return v ? 1 : 0; }

// A text area as the alert readers take it: the text, its zero byte, padded to 4.
void TextArea(BodyWriter* w, std::string_view text) {
  const uint32_t padded = TextPadding(static_cast<uint32_t>(text.size()));
  // The zeros fill the gap between the text's length and the value TextPadding returns for it.
  w->Text(text).Zeros(padded - text.size());
}

std::vector<AttrSpec> Attributes(const ConfigSpec& c) {
  std::vector<AttrSpec> all;
  // The MTU is stored as two big-endian bytes; 1400 becomes {0x05, 0x78}.
  if (c.sslMtu) all.push_back({kAttrSslMtu, OPT_BINARY, {static_cast<uint8_t>(*c.sslMtu >> 8), static_cast<uint8_t>(*c.sslMtu)}});
  if (!c.ext.empty()) {
    std::string text;
    for (const std::string& l : c.ext) {
      // The lines are joined with '\n' between them, never after the last, so {"a", "b"} becomes
      // "a\nb".
      if (!text.empty()) text += '\n';
      text += l;
    }
    all.push_back({kAttrExtensions, OPT_STRING, std::vector<uint8_t>(text.begin(), text.end())});
  }
  // Attributes from the spec itself go last, after the MTU and extensions attributes built above.
  all.insert(all.end(), c.attrs.begin(), c.attrs.end());
  return all;
}

void WriteAttribute(BodyWriter* w, const AttrSpec& a) {
  // Types up to OPT_BINARY32, except OPT_UNUSED, use the regular Option encoding.
  if (a.type <= OPT_BINARY32 && a.type != OPT_UNUSED) {
    w->Option(a.code, a.type, a.value);
  } else {
    // A data type no reader knows: the 16-bit form's head, so that readers
    // see the type and stop.
    w->U16(a.code).U8(a.type).U8(0).U16(static_cast<uint16_t>(a.value.size())).U16(BinaryPadding(static_cast<uint32_t>(a.value.size())));
    w->Bytes(a.value).Zeros(BinaryPadding(static_cast<uint32_t>(a.value.size())) - a.value.size());
  }
}
}  // namespace

BodyWriter VersionBody(uint16_t major, uint16_t minor, uint32_t tunnelId) {
  BodyWriter w;
  w.U16(major).U16(minor).U32(tunnelId);
  return w;
}

BodyWriter TunnelIdBody(uint32_t tunnelId) {
  BodyWriter w;
  w.U32(tunnelId);
  return w;
}

BodyWriter ShutdownBody(uint32_t reason, std::string_view text) {
  BodyWriter w;
  w.U32(reason).CountedText(text);
  return w;
}

BodyWriter CapexReply(const Scenario& s, uint8_t addrMode) {
  BodyWriter opts;
  // The count must match the number of Option calls. It is 3, or 4 when an LZ4 threshold is set,
  // and it is written ahead of the options.
  uint16_t count = 0;
  const uint8_t mode[] = {addrMode};
  opts.Option(CAP_ADDR_MODE, OPT_BINARY, mode);
  ++count;
  const uint8_t esp[] = {B(s.grantEsp)};
  opts.Option(CAP_ESP_TUNNEL, OPT_BINARY, esp);
  ++count;
  if (s.lz4Threshold) {
    const uint32_t t = *s.lz4Threshold;
    const uint8_t th[] = {static_cast<uint8_t>(t >> 24), static_cast<uint8_t>(t >> 16), static_cast<uint8_t>(t >> 8),
                          static_cast<uint8_t>(t)};
    opts.Option(CAP_LZ4_COMPRESSION, OPT_BINARY, th);
    ++count;
  }
  const uint16_t flags = static_cast<uint16_t>((s.grantEsp ? kEspFlagEsp : 0) | (s.grantGcm ? kEspFlagGcm : 0) |
                                               (s.grantSuspend ? kEspFlagSuspendGrant : 0));
  const uint8_t f[] = {static_cast<uint8_t>(flags >> 8), static_cast<uint8_t>(flags)};
  opts.Option(CAP_ESP_FLAGS, OPT_BINARY, f);
  ++count;
  BodyWriter w;
  // Layout: option count, a zero 16-bit field, then the encoded options.
  w.U16(count).U16(0).Bytes(opts.Data());
  return w;
}

size_t EspKeyLength(uint8_t cipher, uint8_t hmac) {
  static const size_t kIcv[] = {0, 16, 20, 32, 48, 64};  // MD5, SHA1, SHA256, SHA384, SHA512
  switch (cipher) {
    // Twice the cipher key plus twice the HMAC key. Cipher 2 with hmac 3 gives 2*32 + 2*32 = 128.
    // An hmac outside 1..5 yields 0.
    case 1: return hmac >= 1 && hmac <= 5 ? 2 * 16 + 2 * kIcv[hmac] : 0;
    case 2: return hmac >= 1 && hmac <= 5 ? 2 * 32 + 2 * kIcv[hmac] : 0;
    // Ciphers 3 and 4 ignore hmac and have fixed lengths of 40 and 72.
    case 3: return 2 * 16 + 2 * 4;
    case 4: return 2 * 32 + 2 * 4;
    default: return 0;
  }
}

BodyWriter EspConfigBody(const EspSpec& e, const std::vector<uint8_t>& key) {
  BodyWriter w;
  w.U32(e.spiIn).U32(e.spiOut).U16(e.port).U8(e.mode).U8(e.cipher).U8(e.hmac).U8(e.noProbe).U16(0);
  // The key length and a zero 16-bit field precede the key bytes.
  w.U16(static_cast<uint16_t>(key.size())).U16(0).Bytes(key);
  return w;
}

BodyWriter ConfigBody(const ConfigSpec& c, bool v11) {
  auto v4 = [](const std::vector<AddrSpec>& l) {
    std::vector<AddrSpec> out;
    std::copy_if(l.begin(), l.end(), std::back_inserter(out), [](const AddrSpec& a) { return !a.v6; });
    return out;
  };
  // In the v11 layout, IPv6 entries are dropped from every list, so the counts written below cover
  // IPv4 addresses only.
  const std::vector<AddrSpec> dns = v11 ? v4(c.dns) : c.dns;
  const std::vector<AddrSpec> wins = v11 ? v4(c.wins) : c.wins;
  const std::vector<AddrSpec> exc = v11 ? v4(c.excludes) : c.excludes;
  const std::vector<AttrSpec> attrs = Attributes(c);
  BodyWriter w;
  w.U16(c.configWord).U8(c.mode).U8(static_cast<uint8_t>(dns.size())).U8(static_cast<uint8_t>(wins.size()));
  w.U8(static_cast<uint8_t>(exc.size())).U8(static_cast<uint8_t>(c.suffixes.size()));
  w.U8(v11 ? c.prefix : 0).U16(static_cast<uint16_t>(c.rules.size()));
  if (v11)
    w.U16(static_cast<uint16_t>(attrs.size()));
  else
    w.U8(static_cast<uint8_t>(std::min<size_t>(attrs.size(), 255))).U8(0);
  w.U32(c.idle).Bytes(std::span(c.vip4.bytes).first(4));
  if (!v11) w.Bytes(c.vip6.bytes);
  for (const std::vector<AddrSpec>* list : {&dns, &wins, &exc}) {
    for (const AddrSpec& a : *list) {
      if (v11) {
        w.Bytes(std::span(a.bytes).first(4));
      } else {
        // Each address is written as a family byte, three zero bytes, then all of its address
        // bytes.
        w.U8(a.v6 ? 10 : 2).Zeros(3).Bytes(a.bytes);
      }
    }
  }
  for (const std::string& s : c.suffixes) w.CountedText(s);
  for (const std::string& r : c.rules) w.CountedText(r);
  size_t n = 0;
  // n only advances in the older layout, so there at most the first 255 attributes are written,
  // matching the clamped count.
  for (const AttrSpec& a : attrs)
    if (v11 || n++ < 255) WriteAttribute(&w, a);
  return w;
}

BodyWriter AlertBody(const Action& a) {
  BodyWriter w;
  switch (a.kind) {
    case ActionKind::kAlertLog:
      w.U8(0).U8(0).U16(static_cast<uint16_t>(a.num[0])).U16(static_cast<uint16_t>(a.num[1]));
      w.U8(static_cast<uint8_t>(a.num[2])).U8(0);
      w.U16(static_cast<uint16_t>(a.text.size())).U16(TextPadding(static_cast<uint32_t>(a.text.size())));
      TextArea(&w, a.text);
      break;
    case ActionKind::kAlertMsgBox: {
      // The caption's area starts 4 bytes after the text area (16 + L).
      const uint16_t area = static_cast<uint16_t>(TextPadding(static_cast<uint32_t>(a.text.size())));
      w.U8(1).U8(0).U16(static_cast<uint16_t>(a.num[0])).U8(static_cast<uint8_t>(a.num[1]));
      w.U8(static_cast<uint8_t>(a.num[2])).U8(0).U8(0).U16(static_cast<uint16_t>(a.text.size())).U16(area);
      TextArea(&w, a.text);
      w.U16(static_cast<uint16_t>(a.caption.size())).U16(TextPadding(static_cast<uint32_t>(a.caption.size())));
      TextArea(&w, a.caption);
      break;
    }
    case ActionKind::kAlertAccess:
      // The parameter count is the header's last byte. Each parameter then gets a length, a padded
      // length and a text area.
      w.U8(2).U8(0).U16(0).U8(static_cast<uint8_t>(a.num[0])).U8(0).U8(0).U8(static_cast<uint8_t>(a.params.size()));
      for (const std::string& p : a.params) {
        w.U16(static_cast<uint16_t>(p.size())).U16(TextPadding(static_cast<uint32_t>(p.size())));
        TextArea(&w, p);
      }
      break;
    case ActionKind::kAlertKind:
      // The kind's body is one byte followed by 15 zero bytes, 16 bytes in all.
      w.U8(static_cast<uint8_t>(a.num[0])).Zeros(15);
      break;
    default:
      // Any other action kind yields an empty body.
      break;
  }
  return w;
}

}  // namespace appliance
