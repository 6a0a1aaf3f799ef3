// The packet fields the filter reads, taken once through the bounded reader,
// and the Internet checksums of the packets it makes or changes.
#pragma once

#include <cstdint>
#include <span>

namespace pktwire {

inline constexpr uint8_t kIcmp = 1;
inline constexpr uint8_t kTcp = 6;
inline constexpr uint8_t kUdp = 17;
inline constexpr uint8_t kIcmp6 = 58;

inline constexpr uint8_t kFin = 0x01;
inline constexpr uint8_t kSyn = 0x02;
inline constexpr uint8_t kRst = 0x04;
inline constexpr uint8_t kAck = 0x10;

inline constexpr uint16_t kDnsPort = 53;
inline constexpr uint16_t kNbnsPort = 137;

inline constexpr uint32_t kUdpHeader = 8;
inline constexpr uint32_t kTcpHeader = 20;
inline constexpr uint32_t kIcmpHeader = 8;
inline constexpr uint32_t kIpv6Header = 40;

// One IP packet as the filter sees it. Addresses are views into the packet.
struct IpView {
  bool v6 = false;
  uint8_t protocol = 0;
  bool fragment = false;       // IPv4: more-fragments set or an offset
  uint32_t headerLength = 0;   // where the transport header starts
  uint32_t ipLength = 0;       // the packet's own length, within the buffer
  const uint8_t* source = nullptr;
  const uint8_t* destination = nullptr;
  // Transport fields; valid when the header was there (see Parse).
  uint8_t tcpFlags = 0;
  uint16_t sourcePort = 0;
  uint16_t destinationPort = 0;
};

enum class ParseResult { kOk, kBadIp, kShortTransport };

// Reads an IPv4 (v6 false) or IPv6 packet of at most `length` bytes. kBadIp:
// another version, IHL below 5, a header or IP length that does not fit.
// kShortTransport: a TCP, UDP, ICMP or ICMPv6 packet (not a fragment) too
// short for its transport header.
ParseResult Parse(std::span<const uint8_t> packet, bool v6, IpView* view);

// The one's-complement sum of bytes (an odd tail padded with 0), not folded.
uint32_t SumBytes(std::span<const uint8_t> bytes, uint32_t sum = 0);
// Folds and complements.
uint16_t Finish(uint32_t sum);
// RFC 791 header checksum over the IPv4 header with its checksum field 0.
uint16_t Ipv4HeaderChecksum(std::span<const uint8_t> header);
// RFC 768 UDP checksum over the pseudo-header and the datagram (its checksum
// field taken as 0); a computed 0 goes out as 0xffff. Addresses in network
// order: 4 bytes each (IPv4) or 16 (IPv6).
uint16_t UdpChecksum(const uint8_t* source, const uint8_t* destination, bool v6,
                     std::span<const uint8_t> datagram);

inline uint32_t ToHost32(const uint8_t* b) {
  return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
         static_cast<uint32_t>(b[2]) << 8 | b[3];
}
inline void PutBE16(uint8_t* b, uint16_t v) {
  b[0] = static_cast<uint8_t>(v >> 8);
  b[1] = static_cast<uint8_t>(v);
}
inline void PutBE32(uint8_t* b, uint32_t v) {
  PutBE16(b, static_cast<uint16_t>(v >> 16));
  PutBE16(b + 2, static_cast<uint16_t>(v));
}

}  // namespace pktwire
