/*
 * Parses a client's first TLS record and requires one handshake record holding exactly one
 * ClientHello. It reports the compression methods, where 0xEC sits among them, the offered ALPN
 * names and the SNI host name. It then copies the record with every 0xEC method dropped and both
 * length fields lowered to match.
 */
#include "tools/appliance/hello.h"

#include <algorithm>

#include "common/spanreader.h"

namespace appliance {
namespace {
constexpr uint8_t kHandshake = 22;
constexpr uint8_t kClientHelloType = 1;
constexpr uint16_t kExtServerName = 0;
constexpr uint16_t kExtAlpn = 16;

bool Fail(std::string* why, const char* text) {
  *why = text;
  return false;
}

// Stops at the first extension whose header or body runs past the end. Both handled extensions
// start with a 16-bit list length, and one without it is skipped. SNI takes only the first entry,
// and only when it is a host name (kind 0).
void ReadExtensions(SpanReader exts, HelloInfo* info) {
  uint16_t type = 0, length = 0;
  SpanReader body(std::span<const uint8_t>{});
  while (exts.ReadU16BE(&type) && exts.ReadU16BE(&length) && exts.ReadReader(length, &body)) {
    uint16_t listLength = 0;
    SpanReader list(std::span<const uint8_t>{});
    if (!(body.ReadU16BE(&listLength) && body.ReadReader(listLength, &list))) continue;
    if (type == kExtAlpn) {
      uint8_t n = 0;
      std::string_view p;
      while (list.ReadU8(&n) && list.ReadText(n, &p)) info->alpn.emplace_back(p);
    } else if (type == kExtServerName) {
      uint8_t kind = 0;
      uint16_t n = 0;
      std::string_view name;
      if (list.ReadU8(&kind) && list.ReadU16BE(&n) && list.ReadText(n, &name) && kind == 0) info->sni = name;
    }
  }
}
}  // namespace

bool InspectClientHello(std::span<const uint8_t> record, HelloInfo* info,
                        std::vector<uint8_t>* unmarked, std::string* why) {
  *info = HelloInfo{};
  SpanReader r(record);
  uint8_t type = 0, hsType = 0;
  uint16_t version = 0, recordLength = 0;
  // Record header: content type, version, 16-bit body length; the body must end exactly at the
  // span's end.
  if (!(r.ReadU8(&type) && r.ReadU16BE(&version) && r.ReadU16BE(&recordLength)) || type != kHandshake)
    return Fail(why, "not a handshake record");
  SpanReader rec(std::span<const uint8_t>{});
  if (!r.ReadReader(recordLength, &rec) || !r.Empty()) return Fail(why, "record length does not match");
  uint8_t h[3];
  // The 24-bit handshake length must cover the rest of the record, so the hello is whole and
  // alone.
  if (!(rec.ReadU8(&hsType) && rec.ReadStruct(&h)) || hsType != kClientHelloType)
    return Fail(why, "not a ClientHello");
  const uint32_t hsLength = (uint32_t{h[0]} << 16) | (uint32_t{h[1]} << 8) | h[2];
  if (hsLength != rec.Remaining()) return Fail(why, "ClientHello not alone in its record");
  uint8_t sessionIdLength = 0, methodCount = 0;
  uint16_t cipherLength = 0;
  std::span<const uint8_t> methods;
  // Skips the client version and 32-byte random, then the session ID and cipher suites by their
  // own lengths.
  if (!(rec.Skip(2 + 32) && rec.ReadU8(&sessionIdLength) && rec.Skip(sessionIdLength) &&
        rec.ReadU16BE(&cipherLength) && rec.Skip(cipherLength)))
    return Fail(why, "ClientHello cut short before its compression methods");
  // Example: an empty session ID and one cipher suite put the count at 4+2+32+1+2+2 = 43 in the
  // body, 48 in the record.
  const size_t countOffset = 5 + rec.Position();  // offset of the method count in the record
  if (!(rec.ReadU8(&methodCount) && rec.ReadSpan(methodCount, &methods)) || methodCount == 0)
    return Fail(why, "bad compression methods");
  info->compression.assign(methods.begin(), methods.end());
  auto mark = std::find(methods.begin(), methods.end(), kCompressionMark);
  if (mark != methods.end()) info->markIndex = static_cast<int>(mark - methods.begin());
  // Extensions are optional, and a malformed block leaves alpn and sni empty instead of failing.
  if (!rec.Empty()) {
    uint16_t extLength = 0;
    SpanReader exts(std::span<const uint8_t>{});
    if (rec.ReadU16BE(&extLength) && rec.ReadReader(extLength, &exts)) ReadExtensions(exts, info);
  }

  // The unmarked record: header and hello up to the methods, the methods
  // without 0xEC, then the rest unchanged.
  const size_t removed = static_cast<size_t>(std::count(methods.begin(), methods.end(), kCompressionMark));
  SpanReader copy(record);
  std::span<const uint8_t> head, tail;
  copy.ReadSpan(countOffset, &head);
  copy.Skip(1 + methodCount);
  tail = copy.Rest();
  unmarked->clear();
  unmarked->insert(unmarked->end(), head.begin(), head.end());
  unmarked->push_back(static_cast<uint8_t>(methodCount - removed));
  for (uint8_t m : methods)
    if (m != kCompressionMark) unmarked->push_back(m);
  unmarked->insert(unmarked->end(), tail.begin(), tail.end());
  // Bytes 3-4 of the copy hold the record length and bytes 6-8 the handshake length; dropping the
  // one 0xEC from {0xEC, 0} shrinks both by 1.
  const size_t newRecord = recordLength - removed;
  const size_t newHs = hsLength - removed;
  (*unmarked)[3] = static_cast<uint8_t>(newRecord >> 8);
  (*unmarked)[4] = static_cast<uint8_t>(newRecord);
  (*unmarked)[6] = static_cast<uint8_t>(newHs >> 16);
  (*unmarked)[7] = static_cast<uint8_t>(newHs >> 8);
  (*unmarked)[8] = static_cast<uint8_t>(newHs);
  return true;
}

}  // namespace appliance
