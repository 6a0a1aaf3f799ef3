// Name resolution with one process-wide cache and a reachability probe.
//
// Resolve turns a host and a port into a socket address. It keeps the last good
// address of each host (key: the name lower-cased) and reuses it only after
// QuickReach reached it within 2000 ms; otherwise it asks getaddrinfo again and
// can probe each answer, so an unreachable IPv6 or IPv4 answer is skipped for
// the next one. Any thread may call these; getaddrinfo and the probes block the
// caller but never run under the cache's lock.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <unordered_map>

#include "common/vqthread.h"

// A socket address with its length. On input `len` is the room (callers pass
// sizeof(addr)); on output it is the length of the address stored.
struct SockAddrBuf {
  sockaddr_storage addr{};
  uint32_t len = sizeof(sockaddr_storage);

  sockaddr* Sa() { return reinterpret_cast<sockaddr*>(&addr); }
  const sockaddr* Sa() const { return reinterpret_cast<const sockaddr*>(&addr); }
  int Family() const { return addr.ss_family; }
};

// Milliseconds probed before a cached or fresh address counts as unreachable.
inline constexpr int kQuickReachMs = 2000;

// Host name (lower-cased) -> last good address. Every operation holds the
// cache's lock for the map operation only; entries are copied in and out,
// never shared, so a Clear on one thread cannot pull an entry from under
// another thread's probe.
class DnsCache {
 public:
  static DnsCache& Instance();

  DnsCache() = default;
  ~DnsCache();
  DnsCache(const DnsCache&) = delete;
  DnsCache& operator=(const DnsCache&) = delete;

  // A copy of the entry; false when there is none.
  bool Lookup(const std::string& key, SockAddrBuf* out);
  // Replaces any older entry for the key.
  void Store(const std::string& key, const SockAddrBuf& addr);
  size_t Size();
  // Logs "size<%d>" and drops every entry.
  void Clear();

 private:
  VQMutex lock_;
  std::unordered_map<std::string, SockAddrBuf> map_;
};

// 0 with *out holding the address of host:port for the socket type (SOCK_STREAM
// or SOCK_DGRAM); else the getaddrinfo error code (EAI_*, negative) or 22
// (EINVAL: no host, a port outside 0..65535, no usable answer, or out->len too
// small for the address). With probe set (and a port other than 0) a fresh
// answer that QuickReach cannot reach is skipped while another IPv4 or IPv6
// answer follows it.
int32_t Resolve(DnsCache* cache, const char* host, int32_t port, SockAddrBuf* out, int sockType,
                bool probe, bool useCache);

// The text of a Resolve result (gai_strerror for resolver codes).
const char* ResolveErrorText(int32_t code);

// True when a connect to the address from fd succeeds within timeoutMs; the
// outcome of the connect (SO_ERROR) decides, not the mere arrival of an event.
// Loopback, link-local and unspecified addresses count as reachable without a
// probe. fd is an unconnected socket of the address's family that the caller
// owns and closes; it is left non-blocking.
bool QuickReach(int fd, const SockAddrBuf& addr, int timeoutMs);

// Empties the cache (logs its size first).
void ClearCache(DnsCache* cache);

// Wall-clock milliseconds, cut to 32 bits (0 when the clock cannot be read).
uint32_t GetCurrentTimeMs();
