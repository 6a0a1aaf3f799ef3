/*
 * Turns routes into a fixed-field RouteKey and indexes a host route dump by text forms of that
 * key. Keys come either from the socket addresses given for route installation (Make) or from
 * dumped entries (FromEntry). ToText and FromText carry a key through one line of seven
 * blank-separated fields. Build fills three string sets from one dump (exact identity, identity
 * without device, place without gateway and device), and Contains and HoldsPlace look a key up by
 * rebuilding the same text.
 */
#include "Linux/routeindex.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <vector>

namespace {
void CopyRaw(const sockaddr* sa, uint8_t family, std::array<uint8_t, 16>* out) {
  // Zero-filling first means a null or other-family address leaves all zeros, which RouteKey reads
  // as no gateway.
  out->fill(0);
  if (sa == nullptr || sa->sa_family != family) return;
  if (family == AF_INET)
    memcpy(out->data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
  else
    memcpy(out->data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
}

std::string AddrText(uint8_t family, const std::array<uint8_t, 16>& raw) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(family, raw.data(), buf, sizeof(buf));
  return buf;
}

bool ParseU32(std::string_view text, uint32_t* out) {
  // More than ten digits cannot fit; accumulating in 64 bits lets the range test below reject
  // 4294967296 without wrapping.
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool ParseAddr(std::string_view text, uint8_t family, std::array<uint8_t, 16>* out) {
  // Copied to a NUL-terminated buffer for inet_pton; a length below INET6_ADDRSTRLEN keeps room
  // for the terminator.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  char buf[INET6_ADDRSTRLEN] = {};
  memcpy(buf, text.data(), text.size());
  out->fill(0);
  return inet_pton(family, buf, out->data()) == 1;
}
}  // namespace

bool RouteKey::Make(const sockaddr* dest, const sockaddr* gateway, const char* dev, uint32_t prefix,
                    RouteKey* out) {
  if (dest == nullptr || (dest->sa_family != AF_INET && dest->sa_family != AF_INET6)) return false;
  RouteKey key;
  key.family = static_cast<uint8_t>(dest->sa_family);
  const uint32_t maxPrefix = key.family == AF_INET ? 32 : 128;
  // A prefix past the family's width is clamped, e.g. 40 on IPv4 becomes 32.
  key.prefix = static_cast<uint8_t>(prefix > maxPrefix ? maxPrefix : prefix);
  CopyRaw(dest, key.family, &key.dest);
  CopyRaw(gateway, key.family, &key.gateway);
  key.dev = dev ? dev : "";
  // The metric is the fixed priority installation asks for, not one read from the host; table
  // keeps its default main table.
  key.metric = key.family == AF_INET ? kMetric4 : kMetric6;
  *out = key;
  return true;
}

RouteKey RouteKey::FromEntry(const RouteEntry& entry) {
  RouteKey key;
  key.family = entry.family;
  key.prefix = entry.prefixLen;
  CopyRaw(reinterpret_cast<const sockaddr*>(&entry.dest), entry.family, &key.dest);
  // A gatewayless entry keeps the zero gateway, matching how Make encodes an on-link route.
  if (!entry.noGateway)
    CopyRaw(reinterpret_cast<const sockaddr*>(&entry.gateway), entry.family, &key.gateway);
  key.dev = entry.ifName;
  key.metric = entry.priority;
  key.table = entry.table;
  return key;
}

std::string RouteKey::ToText() const {
  return std::to_string(family == AF_INET ? 4 : 6) + " " + AddrText(family, dest) + " " +
         std::to_string(prefix) + " " + AddrText(family, gateway) + " " +
         (dev.empty() ? std::string("-") : dev) + " " + std::to_string(metric) + " " +
         std::to_string(table);
}

bool RouteKey::FromText(std::string_view text, RouteKey* out) {
  std::vector<std::string_view> fields;
  // Splitting on single blanks, two blanks in a row yield an empty field, which every field check
  // below rejects; reading at most eight fields and requiring exactly seven refuses extra fields.
  while (!text.empty() && fields.size() < 8) {
    size_t sp = text.find(' ');
    fields.push_back(text.substr(0, sp));
    text = sp == std::string_view::npos ? std::string_view() : text.substr(sp + 1);
  }
  if (fields.size() != 7 || !text.empty()) return false;
  RouteKey key;
  if (fields[0] == "4")
    key.family = AF_INET;
  else if (fields[0] == "6")
    key.family = AF_INET6;
  else
    return false;
  uint32_t prefix = 0;
  if (!ParseAddr(fields[1], key.family, &key.dest) || !ParseU32(fields[2], &prefix) ||
      prefix > (key.family == AF_INET ? 32u : 128u) ||
      !ParseAddr(fields[3], key.family, &key.gateway) || fields[4].empty() ||
      fields[4].size() >= 16 || !ParseU32(fields[5], &key.metric) ||
      !ParseU32(fields[6], &key.table)) {
    return false;
  }
  key.prefix = static_cast<uint8_t>(prefix);
  if (fields[4] != "-") {
    for (char c : fields[4]) {
      // Blanks, control characters, '/' and DEL are refused in a device name.
      if (c <= ' ' || c == '/' || c == 0x7f) return false;
    }
    key.dev.assign(fields[4]);
  }
  *out = key;
  return true;
}

void RouteKey::ToSockAddrs(sockaddr_storage* destOut, sockaddr_storage* gatewayOut) const {
  OSUtil::MakeSockAddr(family, dest.data(), destOut);
  OSUtil::MakeSockAddr(family, gateway.data(), gatewayOut);
}

bool RouteKey::HasGateway() const {
  for (uint8_t b : gateway) {
    if (b) return true;
  }
  return false;
}

std::string RouteIndex::IdText(const RouteKey& key, bool withDev) {
  RouteKey k = key;
  // Without the device, a key made with an empty dev matches a host route on any device.
  if (!withDev) k.dev.clear();
  return k.ToText();
}

std::string RouteIndex::PlaceText(const RouteKey& key) {
  RouteKey k = key;
  k.dev.clear();
  // The place ignores gateway and device, so any route with the same family, destination, prefix,
  // metric and table occupies it.
  k.gateway.fill(0);
  return k.ToText();
}

void RouteIndex::Build(const RouteList& routes) {
  exact_.clear();
  anyDev_.clear();
  places_.clear();
  for (const auto& r : routes) {
    // Null entries and families other than IPv4 and IPv6 are skipped, so they never match any
    // lookup.
    if (!r || (r->family != AF_INET && r->family != AF_INET6)) continue;
    RouteKey key = RouteKey::FromEntry(*r);
    exact_.insert(IdText(key, true));
    anyDev_.insert(IdText(key, false));
    places_.insert(PlaceText(key));
  }
}

bool RouteIndex::Contains(const RouteKey& key) const {
  return key.dev.empty() ? anyDev_.count(IdText(key, false)) != 0
                         : exact_.count(IdText(key, true)) != 0;
}

bool RouteIndex::HoldsPlace(const RouteKey& key) const { return places_.count(PlaceText(key)) != 0; }
