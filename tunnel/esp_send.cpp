// The send side of the ESP channel: datagrams, IPv4 fragments, and the
// ICMP and ICMPv6 "too big" answers written back to the tun device.
#include <cstring>

#include "common/log.h"
#include "common/spanreader.h"
#include "common/vqclock.h"
#include "common/vqcompress.h"
#include "tunnel/esp.h"
#include "tunnel/tunnelconfig.h"
#include "tunnel/tunnelhost.h"

namespace {

constexpr uint32_t kIpv4Header = 20;
constexpr uint32_t kIpv6Header = 40;
constexpr uint32_t kIcmpHeader = 8;
constexpr uint32_t kQuotedPayload = 8;
constexpr uint32_t kIcmp4Trailer = 20;  // zero bytes after the quote
// Flag bits and the 13-bit offset field of the IPv4 flags/fragment-offset word at bytes 6 and 7.
constexpr uint16_t kFlagDF = 0x4000;
constexpr uint16_t kFlagMF = 0x2000;
constexpr uint16_t kOffsetMask = 0x1FFF;
constexpr uint8_t kOptionEnd = 0;
constexpr uint8_t kOptionNop = 1;
// An option type with this bit set must be repeated in every fragment.
constexpr uint8_t kOptionCopied = 0x80;

void PutU16BE(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void PutU32BE(uint8_t* p, uint32_t v) {
  PutU16BE(p, static_cast<uint16_t>(v >> 16));
  PutU16BE(p + 2, static_cast<uint16_t>(v));
}

// Adds the data to sum as big-endian 16-bit words; an odd last byte is the high half of a word, so
// {0x12, 0x34, 0x56} adds 0x1234 + 0x5600.
uint32_t SumWords(const uint8_t* p, uint32_t n, uint32_t sum) {
  for (uint32_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
  return sum;
}

// Folds carries back into the low 16 bits, then inverts: 0x1FFFE folds to 0xFFFF and answers 0.
uint16_t FoldChecksum(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Internet checksum of n bytes; callers zero the checksum field before summing.
uint16_t Checksum(const uint8_t* p, uint32_t n) { return FoldChecksum(SumWords(p, n, 0)); }

// The options a later fragment carries: those with the copy flag, padded
// with end-of-options to a multiple of 4. Answers their length.
uint32_t CopiedOptions(std::span<const uint8_t> options, uint8_t* out) {
  // Each copied option takes exactly the bytes it used in the input, and padding stops at the
  // input's own multiple of 4, so out never needs more than the 40 bytes of a full option area.
  SpanReader r(options);
  uint32_t length = 0;
  uint8_t type = 0;
  while (r.ReadU8(&type) && type != kOptionEnd) {
    // A no-operation byte has no length field and is dropped from the copy.
    if (type == kOptionNop) continue;
    uint8_t size = 0;
    std::span<const uint8_t> body;
    // A malformed option ends the list: what follows it cannot be trusted.
    if (!r.ReadU8(&size) || size < 2 || !r.ReadSpan(size - 2u, &body)) break;
    // Example: an option of type 0x83 and size 7 is copied and one of type 0x07 skipped; the seven
    // copied bytes then get one end byte, giving 8.
    if ((type & kOptionCopied) == 0) continue;
    out[length] = type;
    out[length + 1] = size;
    std::memcpy(out + length + 2, body.data(), body.size());
    length += size;
  }
  while (length % 4 != 0) out[length++] = kOptionEnd;
  return length;
}

}  // namespace

// Example: tunnel MTU 1400 and ESP MTU 1438 advertise 1400.
uint16_t Esp::AdvertisedMtu() {
  // The sender must fit both the tunnel and this channel.
  const uint16_t tunnelMtu = host_->GetTunnelConfig().tunnelMtu;
  return tunnelMtu < espMtu_ ? tunnelMtu : espMtu_;
}

bool Esp::Send(const uint8_t* payload, uint32_t length, uint8_t nextHeader) {
  // The payload is copied to the crypto's offset in a batch slot and Encap seals it there,
  // answering the datagram length or 0 when sealing fails.
  const uint32_t offset = crypto_.PayloadOffset();
  uint32_t datagram = 0;
  bool rv = false;
  uint8_t* slot = nullptr;
  // Missing crypto, a datagram too long for a buffer, or no free slot counts the datagram as
  // unsent and answers false.
  if (crypto_.IsInited() && crypto_.DatagramLength(length) <= kBufferSize &&
      (slot = NextSlot()) != nullptr) {
    std::memcpy(slot + offset, payload, length);
    datagram = crypto_.Encap(std::span<uint8_t>(slot, kBufferSize), length, nextHeader);
    if (datagram != 0) {
      out_.Commit(datagram);
      // Probes and control answers outside a running channel wait for nobody.
      rv = corked_ && state_ == EspState::EspRun ? true : Flush();
    } else {
      CountUnsent(1);
    }
  } else {
    CountUnsent(1);
  }
  VQLOG(LOG_D, "Sent[%#x- %u - %u - %u]", static_cast<unsigned>(nextHeader), length, datagram,
        rv ? 1u : 0u);
  return rv;
}

uint8_t* Esp::NextSlot() {
  // During Flush's own write the nested Flush returns at once, so a full batch stays full.
  if (out_.IsFull()) Flush();
  return out_.Next();
}

bool Esp::Flush() {
  // A datagram sent from inside the write (a host that answers at once)
  // joins the batch being written.
  if (flushing_ || out_.Count() == 0) return true;
  // Set before the write so that a send from inside it queues instead of starting a second write.
  flushing_ = true;
  // The transport is looked up by the host on every write: it may have gone
  // during a nested poll pass.
  const uint32_t sent = host_->WriteEspBatch(out_);
  const uint32_t held = out_.Count();
  flushing_ = false;
  // Datagrams the socket did not take are dropped here, not retried.
  out_.Clear();
  // Only a datagram that left holds the keep-alive off.
  if (sent > 0) lastSend_ = NowSec();
  if (sent < held) {
    VQLOG(LOG_D, "dropped<%u> of<%u>", held - sent, held);
    CountUnsent(held - sent);
  }
  // A probe asked for while flushing_ was set goes out now that the write is over.
  if (probeDue_) {
    probeDue_ = false;
    ProbePath();
  }
  return sent >= held;
}

void Esp::CountUnsent(uint64_t datagrams) {
  sendFailures_ += datagrams;
  uint64_t count = 0;
  if (unsentLog_.Count(&count, datagrams))
    VQLOG(LOG_W, "ESP datagrams not sent<%llu>", static_cast<unsigned long long>(count));
}

void Esp::Cork() {
  // Outside EspRun nothing is held: each send flushes at once.
  if (state_ == EspState::EspRun) corked_ = true;
}

void Esp::Uncork() {
  // Clearing corked_ first makes later sends leave at once; this flush writes what was gathered.
  corked_ = false;
  Flush();
}

bool Esp::SendIpPacket(std::span<const uint8_t> packet, bool ipv6) {
  // Compression needs both a compressor and a flow table; the next header gains bit 128, so
  // compressed IPv4 is 132 and IPv6 is 169.
  Compressor* compressor = owner_->IsCmpEnabled() ? owner_->GetEspCompressor() : nullptr;
  FlowTable* flows = owner_->GetEspFlowTable();
  if (compressor != nullptr && flows != nullptr) {
    uint32_t compressed = sizeof(cmpBuf_);
    if (compressor->CompressPacket(packet, cmpBuf_, &compressed, flows) &&
        compressed <= sizeof(cmpBuf_))
      return Send(cmpBuf_, compressed,
                  static_cast<uint8_t>((ipv6 ? kNextIPv6 : kNextIPv4) | kNextCompressed));
  }
  // Also the fallback when compression fails or its output would overrun cmpBuf_.
  return Send(packet.data(), static_cast<uint32_t>(packet.size()), ipv6 ? kNextIPv6 : kNextIPv4);
}

bool Esp::SendPacket(std::span<const uint8_t> packet) {
  if (state_ != EspState::EspRun) return false;
  // A longer IPv4 packet is split into fragments, or answered with fragmentation-needed when it
  // carries DF.
  if (packet.size() > espMtu_) return SendFragment(packet);
  return SendIpPacket(packet, false);
}

bool Esp::SendPacket6(std::span<const uint8_t> packet) {
  // IPv6 is never fragmented here: with ESP MTU 1400, payload length 1380 gives 1420 and is
  // answered with ICMPv6 too big.
  if (state_ != EspState::EspRun) return false;
  SpanReader r(packet);
  uint16_t payloadLength = 0;
  if (!r.Skip(4) || !r.ReadU16BE(&payloadLength) || packet.size() < kIpv6Header) return false;
  // The bytes sent must fit as well as the length the header claims.
  if (payloadLength + kIpv6Header > espMtu_ || packet.size() > espMtu_) return SendTooBig6(packet);
  return SendIpPacket(packet, true);
}

bool Esp::SendFragment(std::span<const uint8_t> packet) {
  SpanReader r(packet);
  uint8_t versionIhl = 0;
  uint16_t flagsOffset = 0;
  // Byte 0 holds version and header length in 32-bit words; five more bytes on sits the
  // flags/offset word.
  if (!r.ReadU8(&versionIhl) || !r.Skip(5) || !r.ReadU16BE(&flagsOffset)) return false;
  const uint32_t hl = (versionIhl & 0x0F) * 4u;
  if (hl < kIpv4Header || hl > packet.size()) return false;
  if (flagsOffset & kFlagDF) return SendFragNeeded4(packet);

  const uint32_t total = static_cast<uint32_t>(packet.size());
  const uint32_t payload = total - hl;
  // Offsets count 8-byte units, so every piece but the last is a multiple of 8: ESP MTU 1400 and a
  // 20-byte header give 1376; later headers are no longer than the first, so they fit too.
  const uint32_t pieceSize = (espMtu_ - hl) & ~7u;
  // A packet that is itself a fragment keeps its place: its offset is added to every piece's, and
  // its MF flag stays on the last piece.
  const uint32_t firstOffset = (flagsOffset & kOffsetMask) * 8u;
  const bool ownMF = (flagsOffset & kFlagMF) != 0;
  VQLOG(LOG_D,
        "\ntLen\t: %u\t\t\t\t\t\nhLen\t: %u\t\t\t\t\t\nplSize: %u\t\t\t\t\t\nrem\t: "
        "%u\t\t\t\t\t\noffset: %u\t\t\t\t\t\nMF\t: %u",
        total, hl, pieceSize, payload, firstOffset, ownMF ? 1u : 0u);
  // A zero piece would never advance the loop below.
  if (pieceSize == 0) return false;

  // The first fragment carries every option; the later ones only those with
  // the copy flag (RFC 791).
  uint8_t laterHeader[60];
  std::memcpy(laterHeader, packet.first(kIpv4Header).data(), kIpv4Header);
  const uint32_t laterHl =
      kIpv4Header + CopiedOptions(packet.subspan(kIpv4Header, hl - kIpv4Header),
                                  laterHeader + kIpv4Header);
  // Version 4 with the new header length in words, e.g. 24 bytes gives 0x46.
  laterHeader[0] = static_cast<uint8_t>(0x40 | (laterHl / 4));

  uint32_t sent = 0;
  // Example: 2980 payload bytes in pieces of 1376 leave as 1376, 1376 and 228, at offsets 0, 172
  // and 344 units.
  for (int index = 0; sent < payload; ++index) {
    const bool first = sent == 0;
    const uint32_t headerLength = first ? hl : laterHl;
    const uint32_t piece = payload - sent < pieceSize ? payload - sent : pieceSize;
    uint8_t* f = fragBuf_;
    std::memcpy(f, first ? packet.data() : laterHeader, headerLength);
    std::memcpy(f + headerLength, packet.subspan(hl + sent, piece).data(), piece);
    const bool more = ownMF || sent + piece < payload;
    const uint16_t offset8 = static_cast<uint16_t>(((firstOffset + sent) / 8) & kOffsetMask);
    PutU16BE(f + 2, static_cast<uint16_t>(headerLength + piece));
    // Only MF and the offset are written, so DF (clear here) and the reserved bit end up clear.
    PutU16BE(f + 6, static_cast<uint16_t>(offset8 | (more ? kFlagMF : 0)));
    PutU16BE(f + 10, 0);
    PutU16BE(f + 10, Checksum(f, headerLength));
    // fragBuf_ can be reused for the next piece because Send copies each piece into a batch slot;
    // a failure stops the rest, while earlier pieces stay sent or queued.
    if (!SendIpPacket(std::span<const uint8_t>(f, headerLength + piece), false)) {
      VQLOG(LOG_W, "Send Fragment[%d] Failed<%u>", index, piece);
      return false;
    }
    sent += piece;
  }
  return true;
}

bool Esp::SendFragNeeded4(std::span<const uint8_t> packet) {
  // Its only caller, SendFragment, has checked that the header is at least 20 bytes and within the
  // packet, so the address reads below stay inside it.
  const uint32_t hl = (packet[0] & 0x0F) * 4u;
  const uint32_t payload = static_cast<uint32_t>(packet.size()) - hl;
  const uint32_t quote = hl + (payload < kQuotedPayload ? payload : kQuotedPayload);
  // Example: a 20-byte header with 8 or more payload bytes quotes 28 bytes, giving 20 + 8 + 28 +
  // 20 = 76.
  const uint32_t length = kIpv4Header + kIcmpHeader + quote + kIcmp4Trailer;
  const uint16_t mtu = AdvertisedMtu();
  uint8_t* m = fragBuf_;
  std::memset(m, 0, length);
  m[0] = 0x45;
  PutU16BE(m + 2, static_cast<uint16_t>(length));
  m[8] = 64;  // TTL
  m[9] = 1;   // ICMP
  std::memcpy(m + 12, packet.subspan(16, 4).data(), 4);  // source: the packet's destination
  std::memcpy(m + 16, packet.subspan(12, 4).data(), 4);
  PutU16BE(m + 10, Checksum(m, kIpv4Header));
  uint8_t* icmp = m + kIpv4Header;
  icmp[0] = 3;  // destination unreachable
  icmp[1] = 4;  // fragmentation needed
  // Bytes 6 and 7 of the ICMP header carry the next-hop MTU; bytes 4 and 5 stay zero.
  PutU16BE(icmp + 6, mtu);
  std::memcpy(icmp + kIcmpHeader, packet.first(quote).data(), quote);
  // Covers the ICMP header, the quote and the trailing zero bytes.
  PutU16BE(icmp + 2, Checksum(icmp, length - kIpv4Header));
  if (Logger::IsOn(LOG_P)) Logger::Instance().CapturePacket(m, length);
  // The answer goes back to the local sender through the tun device, not over ESP.
  const bool rv = host_->WriteTun(m, length);
  VQLOG(LOG_D, "DF ipLen<%u> tLen<%u - %u> mtu<%u> rv<%u>", static_cast<uint32_t>(packet.size()),
        length, payload, mtu, rv ? 1u : 0u);
  return rv;
}

bool Esp::SendTooBig6(std::span<const uint8_t> packet) {
  SpanReader r(packet);
  uint16_t payloadLength = 0;
  // SendPacket6 has already checked the 40-byte header, so these reads succeed.
  r.Skip(4);
  r.ReadU16BE(&payloadLength);
  const uint32_t present = static_cast<uint32_t>(packet.size()) - kIpv6Header;
  uint32_t quoted = payloadLength < kQuotedPayload ? payloadLength : kQuotedPayload;
  // At most 8 payload bytes and never more than are present: payload length 1460 with 1460 bytes
  // present quotes 8, making icmpLength 56 and length 96.
  if (quoted > present) quoted = present;
  const uint32_t quote = kIpv6Header + quoted;
  const uint32_t icmpLength = kIcmpHeader + quote;
  const uint32_t length = kIpv6Header + icmpLength;
  const uint16_t mtu = AdvertisedMtu();
  uint8_t* m = fragBuf_;
  std::memset(m, 0, length);
  m[0] = 0x60;
  PutU16BE(m + 4, static_cast<uint16_t>(icmpLength));
  m[6] = 58;  // ICMPv6
  m[7] = 64;  // hop limit
  std::memcpy(m + 8, packet.subspan(24, 16).data(), 16);  // source: the packet's destination
  std::memcpy(m + 24, packet.subspan(8, 16).data(), 16);
  uint8_t* icmp = m + kIpv6Header;
  icmp[0] = 2;  // packet too big
  // The MTU fills the 32-bit field at bytes 4 to 7.
  PutU32BE(icmp + 4, mtu);
  std::memcpy(icmp + kIcmpHeader, packet.first(quote).data(), quote);
  // RFC 4443 pseudo-header: addresses, upper-layer length, next header.
  uint32_t sum = SumWords(m + 8, 32, 0);
  // The pseudo-header's 32-bit length and next header add only these two values, since their other
  // bytes are zero.
  sum += icmpLength;
  sum += 58;
  PutU16BE(icmp + 2, FoldChecksum(SumWords(icmp, icmpLength, sum)));
  if (Logger::IsOn(LOG_P)) Logger::Instance().CapturePacket(m, length);
  const bool rv = host_->WriteTun(m, length);
  VQLOG(LOG_D, "DF ipLen<%u> tLen<%u - %u> mtu<%u> rv<%u>", payloadLength + kIpv6Header, length,
        static_cast<uint32_t>(payloadLength), mtu, rv ? 1u : 0u);
  return rv;
}
