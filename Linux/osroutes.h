// Route messages of rtnetlink, shared by the route list, the interface list
// and the fuzz target. Internal to Linux/.
#pragma once

#include <cstdint>
#include <string>

#include "Linux/osimpl.h"
#include "common/spanreader.h"

// What one RTM_NEWROUTE message says. The interface is its index (the caller
// turns it into a name); prefsrc is the preferred source address (RTA_PREFSRC).
struct RouteMsgInfo {
  RouteEntry route;
  uint32_t oif = 0;
  bool hasPrefSrc = false;
  sockaddr_storage prefSrc{};
};

// Parses the body of an RTM_NEWROUTE message (struct rtmsg + attributes).
// False when the fixed header is short or the family is neither AF_INET nor
// AF_INET6. Address attributes of the wrong size are ignored.
bool ParseRouteMsg(SpanReader body, RouteMsgInfo* out);

// Asks the kernel which route it would use toward dest (RTM_GETROUTE with
// RTA_DST). False when it has none or cannot be asked.
bool GetRouteTo(const sockaddr* dest, RouteMsgInfo* out);

// The interface name of an index, "" when none (cached per call site).
std::string IndexToName(uint32_t index);
