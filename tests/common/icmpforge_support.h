// Forged ICMP and ICMPv6 errors, as anyone on the path can send them to a
// connected UDP socket: the quote names the socket's flow (local -> peer).
// Sending needs CAP_NET_RAW (run inside a sandbox's network namespace).
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include "common/vqdns.h"

namespace icmptest {

struct ForgedKind {
  const char* name;
  int family;      // of the quoted flow: AF_INET or AF_INET6
  uint8_t type;
  uint8_t code;
  // What the connected socket reports with its error queue on (as
  // DatagramSocket::Create makes it); 0 for news of the path MTU.
  int error;
  uint16_t mtu = 1280;  // of a Packet Too Big or a Fragmentation Needed
};

inline constexpr ForgedKind kPortUnreachable4{"PortUnreachable4", AF_INET, 3, 3, ECONNREFUSED};
// Not fatal to the kernel: pending only on a socket with IP_RECVERR.
inline constexpr ForgedKind kNetUnreachable4{"NetUnreachable4", AF_INET, 3, 0, ENETUNREACH};
inline constexpr ForgedKind kHostUnreachable4{"HostUnreachable4", AF_INET, 3, 1, EHOSTUNREACH};
inline constexpr ForgedKind kSourceRouteFailed4{"SourceRouteFailed4", AF_INET, 3, 5, EOPNOTSUPP};
inline constexpr ForgedKind kTimeExceeded4{"TimeExceeded4", AF_INET, 11, 0, EHOSTUNREACH};
// IPv4's administratively prohibited reads as a route's refusal, not EACCES.
inline constexpr ForgedKind kAdminProhibited4{"AdminProhibited4", AF_INET, 3, 13, EHOSTUNREACH};
inline constexpr ForgedKind kParameterProblem4{"ParameterProblem4", AF_INET, 12, 0, EPROTO};
inline constexpr ForgedKind kProtocolUnreachable4{"ProtocolUnreachable4", AF_INET, 3, 2, ENOPROTOOPT};
// News of the path on a socket that discovers it (EMSGSIZE, its MTU
// learnt); a socket that fragments hears nothing of it.
inline constexpr ForgedKind kFragmentationNeeded4{"FragmentationNeeded4", AF_INET, 3, 4, 0};
inline constexpr ForgedKind kPortUnreachable6{"PortUnreachable6", AF_INET6, 1, 4, ECONNREFUSED};
inline constexpr ForgedKind kAdminProhibited6{"AdminProhibited6", AF_INET6, 1, 1, EACCES};
inline constexpr ForgedKind kParameterProblem6{"ParameterProblem6", AF_INET6, 4, 0, EPROTO};
// News of the path, no error (the kernel takes an MTU below 1280 for 1280).
inline constexpr ForgedKind kPacketTooBig6{"PacketTooBig6", AF_INET6, 2, 0, 0};

// Sends `count` forged errors of `kind` about the flow local -> peer to
// local's address from a raw socket; true when every one was sent.
bool Forge(const ForgedKind& kind, const SockAddrBuf& local, const SockAddrBuf& peer,
           int count = 1);

// Waits (at most timeoutMs) until the socket has an error pending (POLLERR).
bool WaitPending(int fd, int timeoutMs);

}  // namespace icmptest
