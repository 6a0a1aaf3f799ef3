// Local DNS answers of TunnelPktFilter (records, the reply packet with its
// IP and UDP headers) and the in-place SERVFAIL rewrite of an answer.
#include <arpa/inet.h>
#include <resolv.h>

#include <cerrno>
#include <cstring>

#include "common/log.h"
#include "common/spanreader.h"
#include "tunnel/packetfilter.h"
#include "tunnel/packetfilter_wire.h"
#include "tunnel/tunnelhost.h"

using namespace pktwire;

namespace {

// Size of the stack buffer a local answer is built in; SendLocalAnswer refuses any reply whose IP
// and UDP headers plus DNS message would exceed it.
constexpr uint32_t kReplyBuffer = 1500;
// TTL, in seconds, written into every record that MakeDNSRecord builds.
constexpr uint32_t kTtl = 5;
// ORed into DNS header byte 2 of a reply; kRa below is ORed into byte 3.
constexpr uint8_t kQr = 0x80;
constexpr uint8_t kRa = 0x80;
// Of header byte 3, a local answer keeps Z and CD; AD is never claimed.
constexpr uint8_t kKeptFlags3 = 0x50;

// Expands to the four bytes of an IPv4 address, for the four %u of a dotted-quad log format.
#define IPQ4(b) (b)[0], (b)[1], (b)[2], (b)[3]

// Type, class, TTL and RDLENGTH behind an owner name.
void PutFixed(uint8_t* at, uint16_t type, uint16_t rdLength) {
  // Always 10 bytes, which is why each caller puts the RDATA at n + 10.
  PutBE16(at, type);
  PutBE16(at + 2, ns_c_in);
  PutBE32(at + 4, kTtl);
  PutBE16(at + 8, rdLength);
}

// Addresses and ports of the query, whose reply swaps them.
struct QueryEnds {
  // Views into the query packet, valid only while that packet is.
  std::span<const uint8_t> source, destination;
  uint16_t sourcePort = 0, destinationPort = 0;
};

// IPv4 addresses start at byte 12 and IPv6 at byte 8; the ports are the first four bytes of the
// UDP header.
QueryEnds EndsOf(const TunnelPktFilter::Datagram& q) {
  QueryEnds e;
  const std::span<const uint8_t> packet(q.packet, q.ipLength);
  SpanReader ip(packet);
  ip.Skip(q.v6 ? 8 : 12);
  ip.ReadSpan(q.v6 ? 16 : 4, &e.source);
  ip.ReadSpan(q.v6 ? 16 : 4, &e.destination);
  SpanReader udp(packet.subspan(q.udpOffset));
  udp.ReadU16BE(&e.sourcePort);
  udp.ReadU16BE(&e.destinationPort);
  return e;
}

}  // namespace

// Lays out the owner name without compression pointers, the fixed part, then 4 or 16 address
// bytes. For example, "a.b" takes 5 name bytes, so an A record is 5 + 10 + 4 = 19 bytes. Returns 0
// when the name fails to encode or the record does not fit.
uint32_t TunnelPktFilter::MakeDNSRecord(const char* owner, const SockAddrBuf& address,
                                        std::span<uint8_t> out) {
  const bool v6 = address.Family() == AF_INET6;
  const int n = ns_name_compress(owner, out.data(), out.size(), nullptr, nullptr);
  if (Logger::IsOn(LOG_D)) {
    char text[64] = "";
    inet_ntop(v6 ? AF_INET6 : AF_INET,
              v6 ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&address.addr)->sin6_addr)
                 : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&address.addr)->sin_addr),
              text, sizeof(text));
    VQLOG(LOG_D, "nm[%s --> %s] bl[%u] rv[%d]", owner, text, static_cast<uint32_t>(out.size()), n);
  }
  const uint32_t rdLength = v6 ? 16 : 4;
  // n <= 0 is a failed ns_name_compress, whose errno is logged; a record that does not fit reports
  // ENOSPC.
  if (n <= 0 || static_cast<size_t>(n) + 10 + rdLength > out.size()) {
    VQLOG(LOG_D, "nc[%s - %d] failed[%s]", owner, n, strerror(n <= 0 ? errno : ENOSPC));
    return 0;
  }
  PutFixed(out.data() + n, v6 ? ns_t_aaaa : ns_t_a, static_cast<uint16_t>(rdLength));
  const void* bytes = v6 ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&address.addr)->sin6_addr)
                         : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&address.addr)->sin_addr);
  std::memcpy(out.data() + n + 10, bytes, rdLength);
  return static_cast<uint32_t>(n) + 10 + rdLength;
}

uint32_t TunnelPktFilter::MakeDNSRecord(const char* owner, const char* target,
                                        std::span<uint8_t> out) {
  const int n = ns_name_compress(owner, out.data(), out.size(), nullptr, nullptr);
  VQLOG(LOG_D, "nm[%s --> %s] bl[%u] rv[%d]", owner, target, static_cast<uint32_t>(out.size()), n);
  // ">=" keeps at least one byte free behind the fixed part for the target name.
  if (n <= 0 || static_cast<size_t>(n) + 10 >= out.size()) {
    VQLOG(LOG_D, "nc2[%s - %d] failed[%s]", owner, n, strerror(n <= 0 ? errno : ENOSPC));
    return 0;
  }
  const std::span<uint8_t> room = out.subspan(n + 10);
  const int t = ns_name_compress(target, room.data(), room.size(), nullptr, nullptr);
  if (t <= 0) {
    VQLOG(LOG_D, "nc[%s - %d] failed[%s]", target, t, strerror(errno));
    return 0;
  }
  // RDLENGTH is the encoded target's length, known only after the second compress.
  PutFixed(out.data() + n, ns_t_ptr, static_cast<uint16_t>(t));
  return static_cast<uint32_t>(n + 10 + t);
}

// Each byte comes from two letters, (first - 'A') * 16 + (second - 'A'); for example, "EB" gives
// 0x41. The 16th byte is the suffix and the first 15 are the space-padded name. The letters are
// not checked to lie in A..P.
bool TunnelPktFilter::ExtractNBName(const char* encoded, std::string* name, uint8_t* suffix) {
  name->clear();
  *suffix = 0;
  // Fewer than 32 characters returns false with an empty name and suffix 0.
  if (strnlen(encoded, 32) < 32) return false;
  uint8_t bytes[16];
  for (int i = 0; i < 16; ++i)
    bytes[i] = static_cast<uint8_t>((encoded[2 * i] - 'A') * 16 + (encoded[2 * i + 1] - 'A'));
  *suffix = bytes[15];
  size_t length = 15;
  while (length > 0 && bytes[length - 1] == 0x20) --length;
  name->assign(reinterpret_cast<const char*>(bytes), length);
  return true;
}

// Starts from the header's destination at byte 16, then walks the options after byte 20. Type 0
// ends the walk and type 1 is a single byte. For loose (131) or strict (137) source routes, the
// last listed hop replaces the destination, which is the address a UDP pseudo-header uses for such
// a packet.
uint32_t TunnelPktFilter::GetActualDest(std::span<const uint8_t> header) {
  SpanReader fields(header);
  uint32_t destination = 0;
  fields.Skip(16);
  fields.ReadStruct(&destination);
  SpanReader options(header.size() > 20 ? header.subspan(20) : std::span<const uint8_t>());
  uint8_t type = 0;
  while (options.PeekU8(&type) && type != 0) {
    if (type == 1) {
      options.Skip(1);
      continue;
    }
    uint8_t length = 0;
    SpanReader option(options.Rest());
    // A length under 2 or past the header's end stops the walk, keeping the destination found so
    // far.
    if (!(option.Skip(1) && option.ReadU8(&length)) || length < 2 || length > options.Remaining())
      break;
    option = SpanReader(options.Rest().first(length));
    options.Skip(length);
    if (type != 131 && type != 137) continue;
    uint8_t pointer = 0;
    // A pointer below 4, or one past the last route entry, stops the walk.
    if (!(option.Skip(2) && option.ReadU8(&pointer)) || pointer < 4 || pointer + 2 >= length)
      break;
    // Counts the entries from the pointer to the option's end. For example, length 11 and pointer
    // 4 give (11 - 4 + 1) / 4 = 2 hops.
    const int hops = (length - pointer + 1) / 4;
    VQLOG(LOG_D, "maxHops<%d>", hops);
    // Moves from byte 3 to byte pointer - 1, where the entry the pointer names begins.
    option.Skip(pointer - 1 - 3);
    for (int i = 0; i < hops; ++i) {
      std::span<const uint8_t> hop;
      if (!option.ReadSpan(4, &hop)) break;
      VQLOG(LOG_D, "hop<%d><%u.%u.%u.%u>", i, IPQ4(hop.data()));
      std::memcpy(&destination, hop.data(), 4);
    }
  }
  return destination;
}

bool TunnelPktFilter::SendLocalAnswer(const Datagram& query, std::span<const uint8_t> record,
                                      uint16_t ancount, uint8_t rcode) {
  const uint32_t dnsLength = query.DnsLength();
  const uint8_t* dns = query.Dns();
  SpanReader header(dns, dnsLength);
  uint16_t id = 0, flags = 0, qdcount = 0, queryAncount = 0;
  if (!(header.ReadU16BE(&id) && header.ReadU16BE(&flags) && header.ReadU16BE(&qdcount) &&
        header.ReadU16BE(&queryAncount)))
    return false;
  // Returns the bytes taken by the qdcount questions, or a negative value when they run past the
  // message.
  const int questions = ns_skiprr(dns + NS_HFIXEDSZ, dns + dnsLength, ns_s_qd, qdcount);
  if (questions < 0) return false;
  const uint32_t head = NS_HFIXEDSZ + static_cast<uint32_t>(questions);
  // The records after the question (an EDNS OPT, typically) stay behind the
  // answer record; a query that carries answers of its own is cut after the
  // question instead, so that the counts always describe the message.
  const bool keepRest = queryAncount == 0;
  const uint32_t rest = keepRest ? dnsLength - head : 0;
  // Room for a 20-byte IPv4 header without options, or the 40-byte IPv6 header, plus 8 bytes of
  // UDP.
  const uint32_t offset = query.v6 ? 48 : 28;
  const uint32_t total = head + static_cast<uint32_t>(record.size()) + rest;
  // For example, an IPv4 reply with head 29, record 19 and rest 11 gives total 59, and 28 + 59 =
  // 87 fits.
  if (offset + total > kReplyBuffer) {
    VQLOG(LOG_D, "too long[%u - %u]", dnsLength, total);
    return false;
  }
  // Zero-filled, so every header field the senders do not set is 0, the IPv4 checksum field
  // included.
  uint8_t reply[kReplyBuffer] = {};
  uint8_t* message = reply + offset;
  std::memcpy(message, dns, head);
  if (!record.empty()) std::memcpy(message + head, record.data(), record.size());
  if (rest != 0) std::memcpy(message + head + record.size(), dns + head, rest);
  message[2] |= kQr;
  message[3] = static_cast<uint8_t>((message[3] & kKeptFlags3) | kRa | (rcode & 0x0f));
  PutBE16(message + 6, ancount);
  if (!keepRest) {
    // NSCOUNT and ARCOUNT go to 0 because those records were not copied.
    PutBE16(message + 8, 0);
    PutBE16(message + 10, 0);
  }
  // total is the DNS message length; the senders add their headers.
  return query.v6 ? SendUdpReply6(query, reply, total) : SendUdpReply(query, reply, total);
}

bool TunnelPktFilter::SendDnsSFResponse(const Datagram& query, uint8_t rcode) {
  const bool written = SendLocalAnswer(query, {}, 0, rcode);
  VQLOG(LOG_D, "SPF[%s - %u - %u]", written ? "YES" : "NO", query.DnsLength(), rcode);
  return written;
}

bool TunnelPktFilter::SendUdpReply(const Datagram& query, uint8_t* reply, uint32_t dnsLength) {
  const QueryEnds e = EndsOf(query);
  const uint32_t total = dnsLength + 28;
  // Version 4 with a 5-word header, matching the 28-byte offset SendLocalAnswer left.
  reply[0] = 0x45;
  reply[1] = 0x10;
  PutBE16(reply + 2, static_cast<uint16_t>(total));
  reply[8] = 64;
  reply[9] = kUdp;
  std::memcpy(reply + 12, e.destination.data(), 4);
  std::memcpy(reply + 16, e.source.data(), 4);
  PutBE16(reply + 20, e.destinationPort);
  PutBE16(reply + 22, e.sourcePort);
  PutBE16(reply + 24, static_cast<uint16_t>(dnsLength + kUdpHeader));
  // The UDP length is dnsLength + 8, and the source and destination already swapped are the
  // pseudo-header addresses.
  PutBE16(reply + 26, UdpChecksum(reply + 12, reply + 16, false, {reply + 20, dnsLength + 8}));
  // Computed last, over a header whose checksum bytes are still zero from the buffer.
  PutBE16(reply + 10, Ipv4HeaderChecksum({reply, 20}));
  if (Logger::IsOn(LOG_P)) Logger::Instance().CapturePacket(reply, total);
  return host_->WriteTun(reply, total);
}

bool TunnelPktFilter::SendUdpReply6(const Datagram& query, uint8_t* reply, uint32_t dnsLength) {
  const QueryEnds e = EndsOf(query);
  const uint32_t total = dnsLength + 48;
  // Version 6 with traffic class and flow label left zero; byte 6 is the next header and byte 7
  // the hop limit.
  reply[0] = 0x60;
  PutBE16(reply + 4, static_cast<uint16_t>(dnsLength + kUdpHeader));
  reply[6] = kUdp;
  reply[7] = 64;
  std::memcpy(reply + 8, e.destination.data(), 16);
  std::memcpy(reply + 24, e.source.data(), 16);
  PutBE16(reply + 40, e.destinationPort);
  PutBE16(reply + 42, e.sourcePort);
  PutBE16(reply + 44, static_cast<uint16_t>(dnsLength + kUdpHeader));
  PutBE16(reply + 46, UdpChecksum(reply + 8, reply + 24, true, {reply + 40, dnsLength + 8}));
  if (Logger::IsOn(LOG_P)) Logger::Instance().CapturePacket(reply, total);
  return host_->WriteTun(reply, total);
}

void TunnelPktFilter::RewriteRcode(const Datagram& answer, uint8_t rcode) {
  uint8_t* packet = answer.packet;
  const std::span<uint8_t> bytes(packet, answer.ipLength);
  SpanReader udp(bytes.subspan(answer.udpOffset));
  uint16_t udpLength = 0;
  // A UDP length past the packet would checksum bytes that are not there:
  // such an answer goes on as it came.
  if (!(udp.Skip(4) && udp.ReadU16BE(&udpLength)) || udpLength < kUdpHeader + NS_HFIXEDSZ ||
      udpLength > answer.ipLength - answer.udpOffset)
    return;
  uint8_t* dns = answer.Dns();
  // Only the low nibble changes; RA, Z, AD and CD in the high nibble are kept.
  dns[3] = static_cast<uint8_t>((dns[3] & 0xf0) | (rcode & 0x0f));
  // Only the UDP length's bytes are summed, leaving out anything trailing in the IP packet.
  const std::span<const uint8_t> datagram = bytes.subspan(answer.udpOffset, udpLength);
  if (answer.v6) {
    PutBE16(packet + answer.udpOffset + 6, UdpChecksum(packet + 8, packet + 24, true, datagram));
    return;
  }
  const auto header = bytes.first(answer.udpOffset);
  // With a source route, the pseudo-header destination is the route's final hop, not the header's.
  const uint32_t destination = GetActualDest(header);
  PutBE16(packet + answer.udpOffset + 6,
          UdpChecksum(packet + 12, reinterpret_cast<const uint8_t*>(&destination), false, datagram));
  PutBE16(packet + 10, Ipv4HeaderChecksum(header));
}
