/*
 * Resolves a host and port to one socket address, with a process-wide cache keyed by the
 * lower-cased host name. Resolve first tries the cached address, checked by a short connect
 * (QuickReach) on a fresh socket. When that fails or there is no entry, getaddrinfo is asked and
 * its IP answers are probed in order. The first one that answers, or one after which no IP answer
 * follows, is kept and stored in the cache. QuickReach and WaitConnected carry out the probe with
 * a non-blocking connect bounded by the monotonic clock.
 */
#include "common/vqdns.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/log.h"
#include "common/socket.h"
#include "common/uniquefd.h"

namespace {

std::string AddrText(const SockAddrBuf& a) {
  std::string text;
  SockAddrToText(a.Sa(), a.len, &text, true);
  return text;
}

void SetPort(SockAddrBuf* a, uint16_t port) {
  if (a->Family() == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&a->addr)->sin_port = htons(port);
  } else if (a->Family() == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&a->addr)->sin6_port = htons(port);
  }
}

// Addresses that answer without a probe: unspecified, loopback, link-local.
bool NeedsNoProbe(const SockAddrBuf& a) {
  if (a.Family() == AF_INET) {
    const uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(&a.addr)->sin_addr.s_addr);
    return ip == 0 || (ip >> 24) == 127 || (ip >> 16) == 0xa9fe;
  }
  if (a.Family() == AF_INET6) {
    const in6_addr& ip = reinterpret_cast<const sockaddr_in6*>(&a.addr)->sin6_addr;
    return IN6_IS_ADDR_UNSPECIFIED(&ip) || IN6_IS_ADDR_LOOPBACK(&ip) ||
           (ip.s6_addr[0] == 0xfe && (ip.s6_addr[1] & 0xc0) == 0x80);
  }
  return false;
}

int ProtocolFor(int sockType) { return sockType == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP; }

bool IsIp(int family) { return family == AF_INET || family == AF_INET6; }

int64_t MonotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// Frees the getaddrinfo answers on every path.
struct AddrInfoList {
  addrinfo* head = nullptr;
  ~AddrInfoList() {
    if (head != nullptr) freeaddrinfo(head);
  }
};

// Waits for a connect in progress; true only when the connect itself
// succeeded: a refused or unreachable connect also reports POLLOUT, so
// SO_ERROR decides. Bounded by the monotonic clock; EINTR goes on with the
// time that is left.
bool WaitConnected(int fd, int timeoutMs, int* err) {
  // Example: timeoutMs 500 at 3250 ms gives a deadline of 3750; each poll waits only for what is
  // left.
  const int64_t deadline = MonotonicMs() + timeoutMs;
  for (;;) {
    const int64_t left = deadline - MonotonicMs();
    if (left <= 0) {
      *err = ETIMEDOUT;
      return false;
    }
    pollfd p = {fd, POLLIN | POLLPRI | POLLOUT | POLLRDBAND | POLLWRBAND, 0};
    const int n = poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = errno;
      VQLOG(LOG_D, "poll error<%s>", strerror(*err));
      return false;
    }
    if (n == 0) continue;  // the loop's own clock decides the time-out
    int soError = 0;
    socklen_t len = sizeof(soError);
    // When getsockopt itself fails, its errno stands in as the connect error.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
    if (soError != 0) {
      *err = soError;
      return false;
    }
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
      // An error or hang-up report without a recorded error is no answer either.
      *err = ECONNRESET;
      return false;
    }
    return true;
  }
}

}  // namespace

DnsCache& DnsCache::Instance() {
  static DnsCache cache;
  return cache;
}

DnsCache::~DnsCache() {
  // Process exit: no log line, the log may already be gone.
  map_.clear();
}

bool DnsCache::Lookup(const std::string& key, SockAddrBuf* out) {
  VQLock hold(&lock_);
  auto it = map_.find(key);
  if (it == map_.end()) return false;
  *out = it->second;
  return true;
}

void DnsCache::Store(const std::string& key, const SockAddrBuf& addr) {
  VQLock hold(&lock_);
  map_[key] = addr;
}

size_t DnsCache::Size() {
  VQLock hold(&lock_);
  return map_.size();
}

void DnsCache::Clear() {
  VQLock hold(&lock_);
  VQLOG(LOG_D, "size<%d>", static_cast<int>(map_.size()));
  map_.clear();
}

void ClearCache(DnsCache* cache) {
  if (cache != nullptr) cache->Clear();
}

uint32_t GetCurrentTimeMs() {
  timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) {
    VQLOG(LOG_W, "gettimeofday failed<%s>", strerror(errno));
    return 0;
  }
  // Milliseconds of the wall clock cut to 32 bits. QuickReach only subtracts two readings, and
  // unsigned subtraction stays right across the wrap.
  return static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000);
}

const char* ResolveErrorText(int32_t code) {
  // Resolve returns EINVAL for its own failures and getaddrinfo codes otherwise; this picks the
  // matching text.
  return code == EINVAL ? strerror(EINVAL) : gai_strerror(code);
}

bool QuickReach(int fd, const SockAddrBuf& addr, int timeoutMs) {
  const uint32_t start = GetCurrentTimeMs();
  bool reach = false;
  int err = 0;
  if (NeedsNoProbe(addr)) {
    reach = true;
  } else {
    // The descriptor is left non-blocking (and connected after success); Resolve's probe
    // descriptors are closed right after the probe.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
      err = errno;
      if (flags < 0) {
        VQLOG(LOG_D, "fcntl-g error<%s>", strerror(err));
      } else {
        VQLOG(LOG_D, "fcntl-s error<%s>", strerror(err));
      }
    } else if (connect(fd, addr.Sa(), addr.len) == 0) {
      reach = true;
    } else if (errno == EINPROGRESS || errno == EINTR) {
      reach = WaitConnected(fd, timeoutMs, &err);
    } else {
      err = errno;
      VQLOG(LOG_D, "connect error<%s>", strerror(err));
    }
  }
  VQLOG(LOG_D, "QR reach<%u> host<%s>-<%d> sock<%d> tm<%d><%d><%s>", reach ? 1u : 0u,
        AddrText(addr).c_str(), addr.Family(), fd, timeoutMs,
        static_cast<int>(GetCurrentTimeMs() - start), strerror(err));
  return reach;
}

int32_t Resolve(DnsCache* cache, const char* host, int32_t port, SockAddrBuf* out, int sockType,
                bool probe, bool useCache) {
  // Port 0 is allowed (fresh answers are then not probed); the return is 0, EINVAL or a
  // getaddrinfo code.
  if (host == nullptr || out == nullptr || port < 0 || port > 65535) return EINVAL;
  std::string key(host);
  for (char& c : key) {
    // Only ASCII letters are folded, so "Host" and "host" share one cache entry.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const int protocol = ProtocolFor(sockType);

  SockAddrBuf chosen;
  bool found = false;
  if (useCache && cache != nullptr && cache->Lookup(key, &chosen)) {
    // The copy gets the asked port; the entry itself is never written.
    SetPort(&chosen, static_cast<uint16_t>(port));
    // A failed probe, or a socket that cannot be made, falls through to a fresh lookup, whose
    // answer replaces the entry.
    UniqueFd probeFd(socket(chosen.Family(), sockType | SOCK_CLOEXEC, protocol));
    if (probeFd.IsValid()) {
      if (QuickReach(probeFd.Get(), chosen, kQuickReachMs)) {
        VQLOG(LOG_D, "Using dns-cache[%s - %s]", host, AddrText(chosen).c_str());
        found = true;
      } else {
        VQLOG(LOG_D, "!dns-cache[%s - %s]", host, AddrText(chosen).c_str());
      }
    }
  }

  if (!found) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = sockType;
    const std::string service = std::to_string(port);
    AddrInfoList answers;
    const int rc = getaddrinfo(key.c_str(), service.c_str(), &hints, &answers.head);
    if (rc != 0) {
      VQLOG(LOG_W, "getaddrinfo error<%s>", gai_strerror(rc));
      return rc;
    }
    for (addrinfo* ai = answers.head; ai != nullptr; ai = ai->ai_next) {
      // Answers that are not IPv4/IPv6, or that are longer than sockaddr_storage, are passed over
      // before the copy into the candidate.
      if (!IsIp(ai->ai_family) || ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
      UniqueFd fd(socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
      if (!fd.IsValid()) {
        VQLOG(LOG_D, "sock fm<%d> ty<%d> pr<%d> error<%s>", ai->ai_family, ai->ai_socktype,
              ai->ai_protocol, strerror(errno));
        continue;
      }
      SockAddrBuf candidate;
      std::memcpy(&candidate.addr, ai->ai_addr, ai->ai_addrlen);
      candidate.len = ai->ai_addrlen;
      // Port 0 cannot be connected to, so it is never probed. The probe runs even on the last
      // answer, but its result matters only when another IP answer follows. With answers IPv6 then
      // IPv4, an unreachable IPv6 is skipped and the IPv4 is kept whether it answers or not.
      if (probe && port != 0 && !QuickReach(fd.Get(), candidate, kQuickReachMs) &&
          ai->ai_next != nullptr && IsIp(ai->ai_next->ai_family)) {
        VQLOG(LOG_D, "Skipping[%s] fm<%d> st<%d> pl<%d>", AddrText(candidate).c_str(),
              ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        continue;
      }
      chosen = candidate;
      found = true;
      break;
    }
    // Reached when no IP answer got a socket.
    if (!found) return EINVAL;
    if (cache != nullptr) {
      // The stored entry carries this request's port; a later cache hit has its port rewritten by
      // SetPort.
      cache->Store(key, chosen);
      VQLOG(LOG_D, "dns-fresh<%s> len<%d> ms<%d>", host, static_cast<int>(chosen.len),
            static_cast<int>(cache->Size()));
    }
  }

  // The caller sets out->len to its buffer's capacity; a shorter buffer fails and out is left
  // untouched.
  if (out->len < chosen.len) {
    VQLOG(LOG_D, "Buff2Small[%d < %d]", static_cast<int>(out->len), static_cast<int>(chosen.len));
    return EINVAL;
  }
  std::memcpy(&out->addr, &chosen.addr, chosen.len);
  out->len = chosen.len;
  VQLOG(LOG_D, "host<%s:%d> resolved<%s><%d>", host, port, AddrText(chosen).c_str(),
        static_cast<int>(chosen.len));
  return 0;
}
