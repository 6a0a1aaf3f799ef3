/*
 * Finds the compression-methods count of a TLS ClientHello and makes a copy of the record with the
 * mark method inserted. FindClientHelloCompressionList checks the record and handshake headers and
 * the lengths, then walks version, random, session id and cipher suites to that count byte,
 * returning -1 on any mismatch. MarkClientHello accepts only records that search passes. It then
 * splices kVelmCompressionMark into the method list and rewrites the record and handshake lengths
 * to match.
 */
#include "common/vqsslmark.h"

#include "common/log.h"
#include "common/spanreader.h"

namespace {
constexpr uint8_t kHandshakeRecord = 22;
constexpr uint8_t kClientHello = 1;
constexpr size_t kRecordHeader = 5;
// 5 + 4 + 2 + 32 = 43, the record offset of the session-id length byte, used only in the log line
// below.
constexpr size_t kSessionIdOffset = 43;  // record header, handshake header, version, random
}  // namespace

int FindClientHelloCompressionList(std::span<const uint8_t> record) {
  const int n = static_cast<int>(record.size());
  SpanReader r(record);
  uint8_t type = 0;
  uint16_t recordLength = 0;
  uint8_t handshakeType = 0;
  uint8_t h[3];
  if (!(r.ReadU8(&type) && r.Skip(2) && r.ReadU16BE(&recordLength))) {
    VQLOG(LOG_W, "off > len<%d>", n);
    return -1;
  }
  // The whole record must be here, and it must hold exactly one ClientHello.
  SpanReader rec(record.first(0));
  // rec starts empty and, on success, ReadReader fills it with exactly recordLength bytes, so
  // later reads cannot run past the record into trailing bytes.
  if (type != kHandshakeRecord || !r.ReadReader(recordLength, &rec) ||
      !(rec.ReadU8(&handshakeType) && rec.ReadStruct(&h)) || handshakeType != kClientHello) {
    VQLOG(LOG_W, "not a ClientHello type<%u> len<%d>", type, n);
    return -1;
  }
  // The handshake length is a 24-bit big-endian value.
  const uint32_t handshakeLength = (uint32_t{h[0]} << 16) | (uint32_t{h[1]} << 8) | h[2];
  // Equality means one handshake message fills the record exactly, with nothing before or after
  // it.
  if (handshakeLength != rec.Remaining()) {
    VQLOG(LOG_W, "hs-len<%u> rec-len<%u>", handshakeLength, static_cast<unsigned>(recordLength));
    return -1;
  }
  uint8_t sessionIdLength = 0;
  if (!(rec.Skip(2 + 32) && rec.ReadU8(&sessionIdLength))) {
    VQLOG(LOG_W, "off > len<%d>", n);
    return -1;
  }
  uint16_t cipherLength = 0;
  if (!(rec.Skip(sessionIdLength) && rec.ReadU16BE(&cipherLength))) {
    VQLOG(LOG_W, "ss-off<%d> > len", static_cast<int>(kSessionIdOffset + 1 + sessionIdLength));
    return -1;
  }
  // Position counts from the handshake header inside the record body, so adding the 5-byte header
  // gives a record offset. With a 32-byte session id, Position is 4 + 2 + 32 + 1 + 32 + 2 = 73,
  // countOffset 78, and with cipherLength 2 the result is 80.
  const size_t countOffset = kRecordHeader + rec.Position();
  const int c = static_cast<int>(countOffset + cipherLength);
  uint8_t count = 0;
  // The count must be 1 to 254 and its methods must lie inside the record.
  if (!(rec.Skip(cipherLength) && rec.ReadU8(&count) && count >= 1 && count < 255 &&
        rec.Skip(count))) {
    VQLOG(LOG_W, "cl-off<%d> > len", c);
    return -1;
  }
  return c;
}

bool MarkClientHello(std::span<const uint8_t> record, std::vector<uint8_t>* out) {
  const int found = FindClientHelloCompressionList(record);
  // Only -1 is returned on failure, so this refuses exactly what the search refused.
  if (found <= 0) return false;
  const size_t c = static_cast<size_t>(found);
  SpanReader r(record);
  uint8_t type = 0;
  uint16_t version = 0;
  uint16_t recordLength = 0;
  uint8_t handshakeType = 0;
  uint8_t h[3];
  if (!(r.ReadU8(&type) && r.ReadU16BE(&version) && r.ReadU16BE(&recordLength) &&
        r.ReadU8(&handshakeType) && r.ReadStruct(&h)) ||
      recordLength == 0xFFFF) {
    return false;
  }
  const uint32_t handshakeLength = ((uint32_t{h[0]} << 16) | (uint32_t{h[1]} << 8) | h[2]) + 1;
  std::span<const uint8_t> head;
  std::span<const uint8_t> countByte;
  std::span<const uint8_t> methods;
  SpanReader all(record);
  // A count of 1 with the method {0} yields the count 2 and the methods {0xEC, 0}: the mark always
  // goes before the last method.
  if (!(all.ReadSpan(c, &head) && all.ReadSpan(1, &countByte) &&
        all.ReadSpan(countByte[0], &methods) && !methods.empty())) {
    return false;
  }
  std::vector<uint8_t> marked;
  marked.reserve(record.size() + 1);
  marked.insert(marked.end(), head.begin(), head.end());
  marked.push_back(static_cast<uint8_t>(countByte[0] + 1));
  marked.insert(marked.end(), methods.begin(), methods.end() - 1);
  marked.push_back(kVelmCompressionMark);
  marked.push_back(methods.back());
  // Rest holds the remaining extensions and any bytes after the record, copied unchanged.
  const std::span<const uint8_t> rest = all.Rest();
  marked.insert(marked.end(), rest.begin(), rest.end());
  const uint16_t grown = static_cast<uint16_t>(recordLength + 1);
  // The length fields are rewritten in the copy at record bytes 3–4 and handshake bytes 6–8.
  marked[3] = static_cast<uint8_t>(grown >> 8);
  marked[4] = static_cast<uint8_t>(grown);
  marked[6] = static_cast<uint8_t>(handshakeLength >> 16);
  marked[7] = static_cast<uint8_t>(handshakeLength >> 8);
  marked[8] = static_cast<uint8_t>(handshakeLength);
  // out is changed only on success, by swap.
  out->swap(marked);
  return true;
}
