/*
 * Reads IPv4 and IPv6 headers through the bounded SpanReader into an IpView and computes Internet
 * checksums. Parse validates the IP header first; then, for non-fragments, ParseTransport reads
 * ports and TCP flags from the transport bytes, bounded by the IP length. SumBytes returns an
 * unfolded sum and takes a running one, so a caller can chain pseudo-header, length and datagram
 * parts before Finish folds and complements.
 */
#include "tunnel/packetfilter_wire.h"

#include "common/spanreader.h"

namespace pktwire {

namespace {

// Transport fields behind the IP header; false when they are cut short.
bool ParseTransport(SpanReader transport, IpView* view) {
  uint32_t need = 0;
  switch (view->protocol) {
    case kTcp: need = kTcpHeader; break;
    case kUdp: need = kUdpHeader; break;
    case kIcmp:
      // ICMP inside IPv6 (or ICMPv6 inside IPv4, below) is not held to any transport length.
      if (view->v6) return true;
      need = kIcmpHeader;
      break;
    case kIcmp6:
      if (!view->v6) return true;
      need = kIcmpHeader;
      break;
    // Other protocols pass with their transport fields left 0.
    default: return true;
  }
  if (transport.Remaining() < need) return false;
  if (view->protocol == kTcp || view->protocol == kUdp) {
    transport.ReadU16BE(&view->sourcePort);
    transport.ReadU16BE(&view->destinationPort);
  }
  if (view->protocol == kTcp) {
    uint8_t dataOffset = 0;
    // Skips sequence and acknowledgment numbers to reach byte 12, whose high nibble is the data
    // offset.
    transport.Skip(8);
    transport.ReadU8(&dataOffset);
    transport.ReadU8(&view->tcpFlags);
    // The data offset counts 32-bit words: 0x50 gives 5 * 4 = 20 and passes, while 0x40 gives 16
    // and fails.
    if ((dataOffset >> 4) * 4u < kTcpHeader) return false;
  }
  return true;
}

}  // namespace

ParseResult Parse(std::span<const uint8_t> packet, bool v6, IpView* view) {
  *view = IpView();
  view->v6 = v6;
  SpanReader reader(packet);
  std::span<const uint8_t> source, destination;
  if (!v6) {
    uint8_t versionIhl = 0, protocol = 0;
    uint16_t totalLength = 0, fragment = 0;
    if (!(reader.ReadU8(&versionIhl) && reader.Skip(1) && reader.ReadU16BE(&totalLength) &&
          reader.Skip(2) && reader.ReadU16BE(&fragment) && reader.Skip(1) &&
          reader.ReadU8(&protocol) && reader.Skip(2) && reader.ReadSpan(4, &source) &&
          reader.ReadSpan(4, &destination)))
      return ParseResult::kBadIp;
    // IHL counts 32-bit words: 0x45 gives 20.
    view->headerLength = (versionIhl & 0x0f) * 4u;
    if (versionIhl >> 4 != 4 || view->headerLength < 20 || totalLength < view->headerLength ||
        totalLength > packet.size())
      return ParseResult::kBadIp;
    view->ipLength = totalLength;
    view->protocol = protocol;
    // The 0x3fff mask keeps more-fragments and the 13-bit offset and leaves DF out, so a DF-only
    // packet is no fragment.
    view->fragment = (fragment & 0x3fff) != 0;
  } else {
    uint8_t version = 0, next = 0;
    uint16_t payloadLength = 0;
    if (!(reader.PeekU8(&version) && reader.Skip(4) && reader.ReadU16BE(&payloadLength) &&
          reader.ReadU8(&next) && reader.Skip(1) && reader.ReadSpan(16, &source) &&
          reader.ReadSpan(16, &destination)))
      return ParseResult::kBadIp;
    // The payload length excludes the fixed 40-byte header; extension headers are not walked, so
    // protocol is the first Next Header.
    if (version >> 4 != 6 || kIpv6Header + payloadLength > packet.size()) return ParseResult::kBadIp;
    view->headerLength = kIpv6Header;
    view->ipLength = kIpv6Header + payloadLength;
    view->protocol = next;
  }
  view->source = source.data();
  view->destination = destination.data();
  if (view->fragment) return ParseResult::kOk;
  // Bounded by the IP length, so bytes past it in the buffer are never read as transport.
  const auto transport = packet.subspan(view->headerLength, view->ipLength - view->headerLength);
  return ParseTransport(SpanReader(transport), view) ? ParseResult::kOk
                                                     : ParseResult::kShortTransport;
}

uint32_t SumBytes(std::span<const uint8_t> bytes, uint32_t sum) {
  SpanReader reader(bytes);
  uint16_t word = 0;
  while (reader.ReadU16BE(&word)) sum += word;
  uint8_t tail = 0;
  // An odd last byte counts as the high byte of a zero-padded word.
  if (reader.ReadU8(&tail)) sum += static_cast<uint32_t>(tail) << 8;
  return sum;
}

uint16_t Finish(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

uint16_t Ipv4HeaderChecksum(std::span<const uint8_t> header) {
  // Everything but the checksum field at bytes 10-11.
  return Finish(SumBytes(header.subspan(12), SumBytes(header.first(10))));
}

uint16_t UdpChecksum(const uint8_t* source, const uint8_t* destination, bool v6,
                     std::span<const uint8_t> datagram) {
  const size_t addressLength = v6 ? 16 : 4;
  uint32_t sum = SumBytes({source, addressLength});
  sum = SumBytes({destination, addressLength}, sum);
  const uint32_t length = static_cast<uint32_t>(datagram.size());
  sum += (length >> 16) + (length & 0xffff) + kUdp;
  // The checksum field (bytes 6-7) counts as 0.
  sum = SumBytes(datagram.first(6), sum);
  sum = SumBytes(datagram.subspan(8), sum);
  const uint16_t result = Finish(sum);
  // A transmitted 0 means no checksum, so 0xffff, its one's-complement equal, is sent instead.
  return result == 0 ? 0xffff : result;
}

}  // namespace pktwire
