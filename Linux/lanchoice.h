// Which local interface and gateway a route past the tunnel takes: a local
// network that holds the destination ("m-iff"), else the interface of the
// control connection ("vpn-sock-iff"), else the primary interface ("dgw"),
// else none. Pure; any thread.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "Linux/osimpl.h"

struct LanChoice {
  std::string dev;             // empty: no interface named
  sockaddr_storage gateway{};  // of the destination's family; zeros: on-link
  const char* label = "none";
};

// destination: host byte order. ctrl4 / primary may be null.
LanChoice ChooseLan4(const IffList& interfaces, const IffEntry* ctrl4, const IffEntry* primary,
                     uint32_t destination);
// destination: 16 bytes, network order.
LanChoice ChooseLan6(const IffList& interfaces, const IffEntry* ctrl6, const IffEntry* primary,
                     const uint8_t* destination);
