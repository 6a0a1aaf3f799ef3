// The identity of one route as the tunnel installs it, and an index of the
// host's routes by that identity, so that clean-up deletes a route only when
// the host holds exactly ours and an identical route that was there before
// us is recognised and left alone. Pure data; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "Linux/osimpl.h"

struct RouteKey {
  uint8_t family = 0;  // AF_INET or AF_INET6
  std::array<uint8_t, 16> dest{};
  uint8_t prefix = 0;
  std::array<uint8_t, 16> gateway{};  // zeros: on-link
  std::string dev;                    // empty: the kernel chose the device
  uint32_t metric = 0;                // the kernel's priority
  uint32_t table = 254;               // RT_TABLE_MAIN

  // Kernel priorities of the routes OSUtil::DoRoute4 installs: an IPv4 add
  // asks for metric 1 (priority 0), IPv6 for priority 100.
  static constexpr uint32_t kMetric4 = 0;
  static constexpr uint32_t kMetric6 = 100;

  // From a socket address pair as passed to OSUtil::DoRoute4 (gateway may be
  // null, dev null or empty). False for a destination that is neither IPv4
  // nor IPv6.
  static bool Make(const sockaddr* dest, const sockaddr* gateway, const char* dev, uint32_t prefix,
                   RouteKey* out);
  static RouteKey FromEntry(const RouteEntry& entry);

  // One line of text without blanks inside fields: "family dest prefix gw dev metric table"
  // ("-" for no device). FromText refuses anything else.
  std::string ToText() const;
  static bool FromText(std::string_view text, RouteKey* out);

  // The route as socket addresses for OSUtil::DoRoute4.
  void ToSockAddrs(sockaddr_storage* dest, sockaddr_storage* gateway) const;
  bool HasGateway() const;

  bool operator==(const RouteKey&) const = default;
};

class RouteIndex {
 public:
  // Indexes every route of the list (one rtnetlink dump).
  void Build(const RouteList& routes);
  // The host holds this route: same family, destination, prefix, gateway,
  // metric and table, and the same device (any device when key.dev is empty).
  bool Contains(const RouteKey& key) const;
  // The host holds some route at key's place: same family, destination,
  // prefix, metric and table, whatever its gateway and device.
  bool HoldsPlace(const RouteKey& key) const;
  size_t Size() const { return exact_.size(); }

 private:
  static std::string IdText(const RouteKey& key, bool withDev);
  static std::string PlaceText(const RouteKey& key);
  std::unordered_set<std::string> exact_;
  std::unordered_set<std::string> anyDev_;
  std::unordered_set<std::string> places_;
};
