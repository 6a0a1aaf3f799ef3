// The program's own getifaddrs/freeifaddrs over an rtnetlink address dump.
//
// The executable exports both under their standard names (ENABLE_EXPORTS), so
// every caller in the process, libcurl included, gets this implementation.
// The list holds one entry per IPv4/IPv6 address of every interface that is
// up, in the kernel's order: name, flags (zero-extended SIOCGIFFLAGS value),
// address, netmask from the prefix length, and the broadcast address or, on a
// point-to-point interface, the peer address. Each address is a separately
// allocated 128-byte sockaddr_storage; ifa_data is always null. The caller
// owns the list and releases it with freeifaddrs. Safe to call from several
// threads at once (each call has its own netlink socket).
#pragma once

#include <ifaddrs.h>
#include <net/if.h>

#include <cstdint>
#include <string>

#include "common/spanreader.h"

// What one RTM_NEWADDR message says, before the host is asked about its
// interface. Addresses are present only when their attribute had exactly the
// family's size (4 or 16 bytes).
struct IfAddrMsgInfo {
  uint8_t family = 0;
  uint8_t prefixLen = 0;
  uint32_t index = 0;
  bool hasAddress = false;
  bool hasLocal = false;
  bool hasBroadcast = false;
  uint8_t address[16] = {};
  uint8_t local[16] = {};
  uint8_t broadcast[16] = {};
  std::string label;
};

// Parses the body of an RTM_NEWADDR message (struct ifaddrmsg + attributes).
// False when the fixed header is short.
bool ParseIfAddrMsg(SpanReader body, IfAddrMsgInfo* out);

// One list entry for a parsed message on an interface with this name and
// these flags; nullptr when it cannot be allocated or the family is neither
// AF_INET nor AF_INET6. Released with freeifaddrs.
struct ifaddrs* BuildIfAddrsEntry(const IfAddrMsgInfo& info, const char* name, unsigned int flags);
