// Byte builders and table readers for the configuration tests: the wire
// pieces of a configuration body (big-endian numbers, counted texts, option
// records) and compact views of the resource tables.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "tunnel/tunnelconfig.h"

namespace cfgtest {

using Bytes = std::vector<uint8_t>;

inline void Put(Bytes* b, std::initializer_list<uint8_t> bytes) { b->insert(b->end(), bytes); }
inline void Put16(Bytes* b, uint32_t v) { Put(b, {uint8_t(v >> 8), uint8_t(v)}); }
inline void Put32(Bytes* b, uint32_t v) { Put(b, {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}); }
inline void PutText(Bytes* b, std::string_view s) { b->insert(b->end(), s.begin(), s.end()); }
inline void Zeros(Bytes* b, size_t n) { b->insert(b->end(), n, 0); }

// A counted text as the appliance writes it: length, padded length (the next
// multiple of 4 above the length), text, NUL padding.
inline Bytes CountedText(std::string_view s) {
  Bytes b;
  const uint32_t padded = (s.size() / 4 + 1) * 4;
  Put16(&b, s.size());
  Put16(&b, padded);
  PutText(&b, s);
  Zeros(&b, padded - s.size());
  return b;
}

// An option record, 16-bit form for types 0 and 1, 32-bit form for 3 and 4.
inline Bytes Record(uint16_t code, uint8_t type, std::string_view data) {
  Bytes b;
  const uint32_t padded = data.empty() ? 4 : (data.size() + 3) / 4 * 4;
  Put16(&b, code);
  Put(&b, {type, 0});
  if (type == 3 || type == 4) {
    Put32(&b, data.size());
    Put32(&b, padded);
  } else {
    Put16(&b, data.size());
    Put16(&b, padded);
  }
  PutText(&b, data);
  Zeros(&b, padded - data.size());
  return b;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// A 1.2 body with a virtual IPv4 address (10.1.2.3, no IPv6), no lists and
// the given attribute records.
inline Bytes V12WithAttributes(const std::vector<Bytes>& records) {
  Bytes b;
  Put16(&b, 0);
  Put(&b, {1, 0, 0, 0, 0, 0});  // mode 1, D W X S, unused
  Put16(&b, 0);                 // R
  Put(&b, {uint8_t(records.size()), 0});
  Put32(&b, 0);
  Put(&b, {10, 1, 2, 3});
  Zeros(&b, 16);
  for (const Bytes& r : records) b.insert(b.end(), r.begin(), r.end());
  return b;
}

struct Ip4Entry {
  uint32_t kind;
  std::string start;
  std::string mask;
  bool operator==(const Ip4Entry&) const = default;
};
struct Ip6Entry {
  uint32_t kind;
  std::string text;
  unsigned prefix;
  bool operator==(const Ip6Entry&) const = default;
};
struct HostEntry {
  uint32_t kind;
  bool domain;
  std::string name;
  bool operator==(const HostEntry&) const = default;
};

inline std::string Ip4Text(uint32_t hostOrder) {
  const uint32_t n = htonl(hostOrder);
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &n, text, sizeof(text));
  return text;
}

inline std::vector<Ip4Entry> Ip4Table(const TunnelConfig& c) {
  std::vector<Ip4Entry> out;
  for (const auto& r : c.ipResources) out.push_back({r->kind, Ip4Text(r->start), Ip4Text(r->mask)});
  return out;
}
inline std::vector<Ip6Entry> Ip6Table(const TunnelConfig& c) {
  std::vector<Ip6Entry> out;
  for (const auto& r : c.ip6Resources) out.push_back({r->kind, r->text, r->prefix});
  return out;
}
inline std::vector<HostEntry> HostTable(const TunnelConfig& c) {
  std::vector<HostEntry> out;
  for (const auto& r : c.hostResources) out.push_back({r->kind, r->domain != 0, r->name});
  return out;
}

inline std::string AddrText(const SockAddrBuf& rec) {
  char text[INET6_ADDRSTRLEN] = "";
  if (rec.Family() == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&rec.addr)->sin_addr, text, sizeof(text));
  else if (rec.Family() == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&rec.addr)->sin6_addr, text, sizeof(text));
  return text;
}
inline std::vector<std::string> AddrTexts(const std::vector<SockAddrBuf>& list) {
  std::vector<std::string> out;
  for (const auto& rec : list) out.push_back(AddrText(rec));
  return out;
}

}  // namespace cfgtest
