/*
 * Forges ICMP and ICMPv6 errors about a UDP flow and sends them through a raw socket to the flow's
 * own local address. The kernel matches each message's quoted headers to the connected socket and
 * queues an error on it. Message lays out the 8-byte ICMP header, then a quoted IPv4 (20-byte) or
 * IPv6 (40-byte) header, then an 8-byte UDP header. Forge sends that message count times, and
 * WaitPending polls until the error shows.
 */
#include "icmpforge_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

#include "common/uniquefd.h"

namespace icmptest {
namespace {

// Only the headers are quoted, but the lengths claim more: UDP 8+64=72, IPv4 total 20+8+64=92,
// IPv6 payload 72.
constexpr uint16_t kQuotedPayload = 64;  // bytes the quoted datagram claims beyond its UDP header

// Writes big-endian at a byte offset; the caller keeps at+1 inside the vector.
void PutU16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

// The Internet checksum: big-endian 16-bit words are summed, an odd last byte counts as a high
// half, and carries are folded back in. For example, 0x1ABCD folds to 0xABCE, whose complement
// 0x5431 is returned.
uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// The port of either family, in host order, so PutU16 can write it big-endian.
uint16_t Port(const SockAddrBuf& a) {
  return a.Family() == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(&a.addr)->sin6_port)
                                : ntohs(reinterpret_cast<const sockaddr_in*>(&a.addr)->sin_port);
}

// The ICMP error: its 8-byte header, then the quoted IP header and UDP header
// of a datagram local -> peer.
std::vector<uint8_t> Message(const ForgedKind& kind, const SockAddrBuf& local,
                             const SockAddrBuf& peer) {
  const bool v6 = kind.family == AF_INET6;
  const size_t ipHeader = v6 ? 40 : 20;
  // 36 bytes for IPv4 or 56 for IPv6, all zero, so fields not set below (bytes 4-7 of the ICMP
  // header, the UDP checksum) stay 0.
  std::vector<uint8_t> m(8 + ipHeader + 8, 0);
  m[0] = kind.type;
  m[1] = kind.code;
  if (v6 && kind.type == 2) PutU16(m, 6, kind.mtu);  // Packet Too Big: the MTU
  if (!v6 && kind.type == 3 && kind.code == 4) PutU16(m, 6, kind.mtu);  // the next hop's
  uint8_t* ip = m.data() + 8;
  if (v6) {
    // IPv6 version 6; payload length at offset 4, next header UDP at 6, hop limit 64 at 7, local
    // as source at 8 and peer as destination at 24.
    ip[0] = 0x60;
    PutU16(m, 8 + 4, 8 + kQuotedPayload);
    ip[6] = IPPROTO_UDP;
    ip[7] = 64;
    std::memcpy(ip + 8, &reinterpret_cast<const sockaddr_in6*>(&local.addr)->sin6_addr, 16);
    std::memcpy(ip + 24, &reinterpret_cast<const sockaddr_in6*>(&peer.addr)->sin6_addr, 16);
  } else {
    // IPv4 with a 20-byte header; total length 92, don't-fragment at offset 6, TTL 64, UDP. The
    // header checksum is computed last, while its field is still zero.
    ip[0] = 0x45;
    PutU16(m, 8 + 2, static_cast<uint16_t>(20 + 8 + kQuotedPayload));
    PutU16(m, 8 + 6, 0x4000);
    ip[8] = 64;
    ip[9] = IPPROTO_UDP;
    std::memcpy(ip + 12, &reinterpret_cast<const sockaddr_in*>(&local.addr)->sin_addr, 4);
    std::memcpy(ip + 16, &reinterpret_cast<const sockaddr_in*>(&peer.addr)->sin_addr, 4);
    PutU16(m, 8 + 10, Checksum(ip, 20));
  }
  // The quoted UDP header names local's port as the source and peer's port as the destination, as
  // the socket itself would have sent them.
  const size_t udp = 8 + ipHeader;
  PutU16(m, udp, Port(local));
  PutU16(m, udp + 2, Port(peer));
  PutU16(m, udp + 4, 8 + kQuotedPayload);
  // ICMPv6 raw sockets have the kernel compute the checksum.
  if (!v6) PutU16(m, 2, Checksum(m.data(), m.size()));
  return m;
}

}  // namespace

// Creating the raw socket needs CAP_NET_RAW; without it the call returns false. It stops at the
// first failed or short send; a count of 0 sends nothing and returns true.
bool Forge(const ForgedKind& kind, const SockAddrBuf& local, const SockAddrBuf& peer, int count) {
  const bool v6 = kind.family == AF_INET6;
  const int protocol = v6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP);
  UniqueFd raw(socket(kind.family, SOCK_RAW | SOCK_CLOEXEC, protocol));
  if (raw.Get() < 0) return false;
  const std::vector<uint8_t> m = Message(kind, local, peer);
  // To the socket's own address, its port not part of an ICMP destination.
  SockAddrBuf to = local;
  if (v6)
    reinterpret_cast<sockaddr_in6*>(&to.addr)->sin6_port = 0;
  else
    reinterpret_cast<sockaddr_in*>(&to.addr)->sin_port = 0;
  for (int i = 0; i < count; ++i)
    if (sendto(raw.Get(), m.data(), m.size(), 0, to.Sa(), to.len) != static_cast<ssize_t>(m.size()))
      return false;
  return true;
}

// With no events requested, poll still reports POLLERR; a time-out, or any other ready condition,
// gives false.
bool WaitPending(int fd, int timeoutMs) {
  pollfd p{fd, 0, 0};
  return poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLERR) != 0;
}

}  // namespace icmptest
