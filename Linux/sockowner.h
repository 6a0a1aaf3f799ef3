// Who owns the TCP listener behind a loopback port, from the kernel's socket
// diagnostics (NETLINK_SOCK_DIAG). The service asks it before it trusts the
// user-interface program it connected to: in a set-user-id process any local
// user could otherwise listen on that port and drive the session.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "common/spanreader.h"

namespace sockowner {

// One socket of a diagnostics reply.
struct DiagSocket {
  uint8_t family = 0;
  uint8_t state = 0;
  uint16_t localPort = 0;  // host order
  uint8_t localAddr[16] = {};
  uint16_t remotePort = 0;  // host order
  uint8_t remoteAddr[16] = {};
  uint32_t uid = 0;
};

// Reads one SOCK_DIAG_BY_FAMILY message body; false when it is too short.
bool ParseDiagMessage(SpanReader body, DiagSocket* out);

// Whether a listener on this local address takes connections made to
// 127.0.0.1: 127.0.0.1 or 0.0.0.0, or in IPv6 :: or ::ffff:127.0.0.1.
bool TakesLoopback4(const DiagSocket& socket);
// 127.0.0.1, also as ::ffff:127.0.0.1.
bool IsLoopback4(uint8_t family, const uint8_t* addr);

// 0 when at least one TCP listener takes connections to 127.0.0.1:port and
// every such listener belongs to uid; EPERM when one belongs to another user;
// ENOENT when there is none; another errno when the kernel could not be asked.
int CheckLoopbackListener(uint16_t port, uid_t uid);

// The owner of the other end of our connection 127.0.0.1:localPort ->
// 127.0.0.1:port: its listener's, or once the listener is gone, that of the
// accepted socket (which the kernel gives its listener's owner). 0 when it is
// uid; EPERM when it is another user; ENOENT when neither can be found.
int CheckLoopbackPeer(uint16_t port, uint16_t localPort, uid_t uid);

}  // namespace sockowner
