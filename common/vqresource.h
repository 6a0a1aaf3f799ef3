// The records of the tunnel's resource model: IPv4 and IPv6 ranges and
// host-name or domain resources, each an include or an exclude, with the
// address conversions and the seeded hashes that the tables and the lookup
// caches use. The tables that own these records are members of TunnelConfig;
// everything here is used on the tunnel thread.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/log.h"

// The mode set-up reads the local interfaces of the client's configuration.
class ClientConfig;
struct IffEntry;

enum ResourceKind : uint32_t {
  RES_NONE = 0,     // never stored; the answer of a lookup that finds nothing
  RES_INCLUDE = 1,  // traffic goes into the tunnel
  RES_EXCLUDE = 2,  // traffic stays on the local network
};

// One IPv4 range [start, start | ~mask] (host byte order). The tables hold only
// aligned blocks (contiguous masks): a caller's non-contiguous mask is split
// into blocks before anything is stored.
struct IpResource {
  uint32_t kind = RES_NONE;
  uint32_t start = 0;
  uint32_t mask = 0;
  uint64_t order = 0;  // position in table order; larger = later

  uint32_t End() const { return start | ~mask; }
  void Log(const char* tag) const {
    const uint32_t e = End();
    VQLOG(LOG_D, "%s type<%u> ip[%u.%u.%u.%u/%u.%u.%u.%u] end[%u.%u.%u.%u]", tag, kind, start >> 24,
          (start >> 16) & 255, (start >> 8) & 255, start & 255, mask >> 24, (mask >> 16) & 255,
          (mask >> 8) & 255, mask & 255, e >> 24, (e >> 16) & 255, (e >> 8) & 255, e & 255);
  }
};

using Ip6Addr = std::array<uint8_t, 16>;

// One IPv6 prefix. The address is stored masked to its prefix, so the record's
// low bound is the address and its high bound has every bit after the prefix set.
struct Ip6Resource {
  uint32_t kind = RES_NONE;
  Ip6Addr address{};
  uint8_t prefix = 0;  // 0..128
  std::string text;    // inet_ntop of the stored address
  uint64_t order = 0;

  Ip6Addr High() const;
  void Log(const char* tag) const {
    VQLOG(LOG_D, "%s type<%u> ip[%s/%u]", tag, kind, text.c_str(), prefix);
  }
  void SetType(uint32_t newKind) {
    VQLOG(LOG_D, "[%u --> %u]-[%s/%u]", kind, newKind, text.c_str(), prefix);
    kind = newKind;
  }
};

// address masked to prefix (values above 128 count as 128).
Ip6Addr MaskIp6(const Ip6Addr& address, unsigned prefix);
// address with every bit after prefix set.
Ip6Addr HighIp6(const Ip6Addr& address, unsigned prefix);
inline Ip6Addr Ip6Resource::High() const { return HighIp6(address, prefix); }
inline Ip6Addr ToIp6Addr(const uint8_t* bytes) {
  Ip6Addr a;
  std::memcpy(a.data(), bytes, a.size());
  return a;
}

// One host-name (domain 0) or domain (domain 1) resource. A name holding "*"
// or "?" is a wildcard name: it matches, label by label and without regard to
// case, names of exactly its own label count; "?" stands for one character and
// "*" for one or more, never for a ".".
struct HostResource {
  static constexpr size_t kMaxName = 253;
  static constexpr size_t kMaxLabel = 63;

  uint32_t kind = RES_NONE;
  uint8_t domain = 0;
  std::string name;
  uint8_t labelCount = 0;
  uint32_t signature = 0;  // weight of the literal labels; orders the lookup lists
  bool wildcard = false;
  uint32_t position = 0;   // index in its label-count list once sorted

  // Computes the label count, the signature and the wildcard flag. False (and
  // a W log) for a name that cannot be a DNS name: over 253 characters or a
  // label over 63; such a record must not be stored.
  bool InitResource();
  // The kind when host matches this record, else 0. Domains match the name
  // itself and every name below it; host names match equal names (case and a
  // final "." aside).
  uint32_t Match(std::string_view host) const;
  void Log(const char* tag) const {
    VQLOG(LOG_D, "%s type<%u> domain<%u> wildCard<%u> res<%s> lcount<%u> idx<%u>", tag, kind,
          domain, wildcard ? 1u : 0u, name.c_str(), labelCount, signature);
  }
};

// The host order of the label-count lists: larger signature first; for equal
// signatures an exclude before an include. A strict weak ordering.
inline bool HostResourceLess(const HostResource* a, const HostResource* b) {
  if (a->signature != b->signature) return a->signature > b->signature;
  return a->kind != RES_INCLUDE && b->kind == RES_INCLUDE;
}

// 0.0.0.0, 127.0.0.0/8 and 169.254.0.0/16 (host order): never resources.
inline bool IsLocalIp4(uint32_t a) { return a == 0 || (a >> 24) == 127 || (a >> 16) == 0xA9FE; }
// ::, ::1 and fe80::/10: never resources.
inline bool IsLocalIp6(const Ip6Addr& a) {
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return true;
  for (size_t i = 0; i < 15; ++i)
    if (a[i] != 0) return false;
  return a[15] <= 1;
}
// inet_ntop text; empty when it fails.
inline std::string Ip6Text(const Ip6Addr& a) {
  char buf[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, a.data(), buf, sizeof buf) == nullptr) return std::string();
  return buf;
}
// ASCII lower case, as the resolver library compares names.
inline std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Address text with port text to a socket address: a text without "." is IPv6,
// any other IPv4 (inet_pton); the port is strtoul of the port text (null = 0),
// stored in network order. False, with the family and port untouched, when the
// text is no address. The rest of *sa is not cleared.
bool StrToSockAddr(sockaddr_storage* sa, const char* addr, const char* port);

// SipHash-2-4 of bytes under a 128-bit key: the lookup caches and indexes are
// keyed by it so that names and addresses chosen from outside cannot force
// collisions.
uint64_t SeededHash(const uint64_t key[2], const void* data, size_t length);

// A per-table random key (getrandom; a clock-mixed fallback).
struct HashSeed {
  uint64_t key[2];
  HashSeed();
};

struct SeededU64Hash {
  const HashSeed* seed = nullptr;
  size_t operator()(uint64_t v) const { return SeededHash(seed->key, &v, sizeof v); }
};
template <size_t N>
struct SeededBytesHash {
  const HashSeed* seed = nullptr;
  size_t operator()(const std::array<uint8_t, N>& a) const {
    return SeededHash(seed->key, a.data(), a.size());
  }
};
struct SeededNameHash {
  using is_transparent = void;
  const HashSeed* seed = nullptr;
  size_t operator()(std::string_view s) const { return SeededHash(seed->key, s.data(), s.size()); }
};
