// The core of OSUtil: host facts, address conversions, the registry and the
// small helpers. Routes, interfaces and processes live in their own files.
#include "Linux/osimpl.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/ip.h>
#include <strings.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "common/hostpaths.h"
#include "common/log.h"

namespace {
// These references pull the program's own getifaddrs/freeifaddrs
// (vqifaddrs.cpp) into every executable that uses OSUtil, ahead of libc's, so
// the executable defines and exports them for libcurl and every other caller.
[[gnu::used]] int (*const g_ownGetIfAddrs)(struct ifaddrs**) = &getifaddrs;
[[gnu::used]] void (*const g_ownFreeIfAddrs)(struct ifaddrs*) = &freeifaddrs;

// Built before main so that every later user finds it; the Logger it logs to
// is made first (on first use) and so outlives it.
OSUtil& g_osUtil = OSUtil::Instance();

// ECMAScript "^KEY=\"(.*?)\"$" over one line: the value runs from the first
// quote after "=" to the last character, which must be a quote; '.' matches no
// carriage return, so such a line never matches.
bool MatchQuoted(const std::string& line, const char* key, std::string* value) {
  size_t klen = strlen(key);
  if (line.size() < klen + 3 || line.compare(0, klen, key) != 0) return false;
  if (line[klen] != '=' || line[klen + 1] != '"' || line.back() != '"') return false;
  std::string inner = line.substr(klen + 2, line.size() - klen - 3);
  if (inner.find('\r') != std::string::npos) return false;
  *value = inner;
  return true;
}
}  // namespace

OSUtil& OSUtil::Instance() {
  static OSUtil instance;
  return instance;
}

OSUtil::OSUtil() {
  ParseOsRelease(HostPaths::Etc("os-release"));
  struct utsname u;
  if (uname(&u) != 0) {
    VQLOG(LOG_D, "uname error<%s>", strerror(errno));
  } else {
    ApplyUname(u.sysname, u.release, u.nodename, u.machine);
  }
  VQLOG(LOG_D, "osname<%s> version<%s> pltfrm<%s/%u/%u> knlversion<%s> mn<%s>", osName_.c_str(),
        osVersion_.c_str(), platform_.c_str(), x86_64_ ? 1u : 0u, arm64_ ? 1u : 0u,
        kernelVersion_.c_str(), machineName_.c_str());
}

OSUtil::~OSUtil() = default;

void OSUtil::ParseOsRelease(const std::string& path) {
  std::ifstream in(path);
  if (!in.is_open()) return;
  std::string line, value;
  while (std::getline(in, line)) {
    if (MatchQuoted(line, "NAME", &value)) {
      osName_ = value;
    } else if (MatchQuoted(line, "VERSION", &value)) {
      osVersion_ = value;
    }
  }
}

void OSUtil::ApplyUname(const char* sysname, const char* release, const char* nodename,
                        const char* machine) {
  if (osName_.empty()) osName_ = sysname;
  if (osVersion_.empty()) osVersion_ = release;
  platform_ = sysname;
  kernelVersion_ = release;
  machineName_ = nodename;
  x86_64_ = strcasecmp(machine, "x86_64") == 0 || strcasecmp(machine, "amd64") == 0;
  arm64_ = strcasecmp(machine, "arm64") == 0 || strcasecmp(machine, "aarch64") == 0;
}

bool OSUtil::IsOs(const char* name) const {
  if (name == nullptr) return false;
  VQLOG(LOG_D, "osname<%s>", name);
  return strcasecmp(name, "Linux") == 0 || strcasecmp(name, osName_.c_str()) == 0;
}

void OSUtil::RegistryInsert(const void* key, void* object) {
  VQLock guard(&registryLock_);
  registry_[key] = object;
}

void* OSUtil::RegistryLookup(const void* key) const {
  VQLock guard(&registryLock_);
  auto it = registry_.find(key);
  return it == registry_.end() ? nullptr : it->second;
}

void OSUtil::RegistryErase(const void* key) {
  VQLock guard(&registryLock_);
  registry_.erase(key);
}

int OSUtil::SockNoDF(int fd) {
  int value = IP_PMTUDISC_DONT;
  if (setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &value, sizeof(value)) != 0) {
    VQLOG(LOG_W, "setsockopt-hdrincl<%d> error<%s>", fd, strerror(errno));
    return -1;
  }
  // An IPv6 socket has its own switch: with discovery on, one Packet Too
  // Big makes the connected socket's sends fail with EMSGSIZE.
  int family = 0;
  socklen_t length = sizeof(family);
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &length) == 0 && family == AF_INET6) {
    value = IPV6_PMTUDISC_DONT;
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &value, sizeof(value)) != 0) {
      VQLOG(LOG_W, "setsockopt-mtu6<%d> error<%s>", fd, strerror(errno));
      return -1;
    }
  }
  return 0;
}

int OSUtil::SockReceiveBuffer(int fd, int bytes) {
  // Past the host's rmem_max only with the privilege to force it.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes)) != 0 &&
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)) != 0)
    VQLOG(LOG_I, "receive buffer<%d> fd<%d> error<%s>", bytes, fd, strerror(errno));
  int doubled = 0;
  socklen_t length = sizeof(doubled);
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &doubled, &length) != 0) return -errno;
  const int granted = doubled / 2;
  // A set-user-id install without CAP_NET_ADMIN gets net.core.rmem_max: said
  // once, as every socket of the process gets the same.
  static std::atomic<bool> told{false};
  if (granted < bytes && !told.exchange(true))
    VQLOG(LOG_W, "receive buffer<%d> of<%d> asked: net.core.rmem_max limits it", granted, bytes);
  return granted;
}

int OSUtil::SockErrorQueue(int fd) {
  int family = 0;
  socklen_t length = sizeof(family);
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &length) != 0 ||
      (family != AF_INET && family != AF_INET6))
    return 0;
  const bool v6 = family == AF_INET6;
  const int on = 1;
  if (setsockopt(fd, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_RECVERR : IP_RECVERR, &on, sizeof(on)) != 0) {
    VQLOG(LOG_W, "setsockopt-recverr<%d> family<%d> error<%s>", fd, family, strerror(errno));
    return -1;
  }
  return 0;
}

void OSUtil::MakeSockAddr(uint16_t family, const void* raw, sockaddr_storage* out) {
  if (family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(out);
    memset(sin, 0, sizeof(*sin));
    sin->sin_family = AF_INET;
    memcpy(&sin->sin_addr, raw, 4);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(out);
    memset(sin6, 0, sizeof(*sin6));
    sin6->sin6_family = AF_INET6;
    memcpy(&sin6->sin6_addr, raw, 16);
  }
}

void OSUtil::MakeNetMask(uint16_t family, uint32_t prefix, sockaddr_storage* out) {
  uint8_t bytes[16] = {};
  if (family == AF_INET) {
    if (prefix > 32) prefix = 32;
    uint32_t mask = prefix == 0 ? 0 : htonl(0xFFFFFFFFu << (32 - prefix));
    memcpy(bytes, &mask, 4);
  } else {
    if (prefix > 128) prefix = 128;
    memset(bytes, 0xFF, prefix / 8);
    if (prefix % 8 != 0) bytes[prefix / 8] = static_cast<uint8_t>(0xFF << (8 - prefix % 8));
  }
  MakeSockAddr(family, bytes, out);
}

void OSUtil::ConsolePrint(int level, const char* text) {
  static const char* const kLetters[] = {"E", "W", "I", "D", "P"};
  const char* letter = (level >= 0 && level < 5) ? kLetters[level] : "?";
  printf("%s: %s\n", letter, text ? text : "");
  fflush(stdout);
}

uint8_t MaskToPrefix(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  if (mask->sa_family == AF_INET) {
    uint32_t v = ntohl(reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr);
    int n = 0;
    while (n < 32 && (v & (0x80000000u >> n)) != 0) ++n;
    uint32_t expect = n == 0 ? 0 : 0xFFFFFFFFu << (32 - n);
    if (v != expect) {
      VQLOG(LOG_W, "Invalid non-contiguous IPv4 mask: 0x%08X", v);
      return 0;
    }
    return static_cast<uint8_t>(n);
  }
  const uint8_t* b = reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr;
  int i = 0, prefix = 0;
  while (i < 16 && b[i] == 0xFF) {
    prefix += 8;
    ++i;
  }
  if (i < 16) {
    static const uint8_t kPartial[] = {0x00, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE};
    int bits = -1;
    for (int k = 0; k < 8; ++k) {
      if (b[i] == kPartial[k]) bits = k;
    }
    if (bits < 0) {
      VQLOG(LOG_W, "Invalid non-contiguous IPv6 mask byte[%d]: 0x%02X", i, b[i]);
      return 0;
    }
    prefix += bits;
    for (int j = i + 1; j < 16; ++j) {
      if (b[j] != 0) {
        VQLOG(LOG_W, "Invalid IPv6 mask - non-zero byte after prefix: byte[%d]=0x%02X", j, b[j]);
        return 0;
      }
    }
  }
  return static_cast<uint8_t>(prefix);
}

namespace {
// One conversion for both widths; the caller's name goes into the log line.
bool ConvertUL(const char* text, int base, unsigned long* out) {
  errno = 0;
  *out = text ? strtoul(text, nullptr, base) : 0;
  if (errno != 0) {
    *out = 0;
    return false;
  }
  return true;
}
}  // namespace

uint16_t StrToU16(const char* text, int base) {
  unsigned long v;
  if (!ConvertUL(text, base, &v)) {
    VQLOG(LOG_D, "strtoul hr error<%s>", strerror(errno));
    errno = 0;
    return 0;
  }
  return static_cast<uint16_t>(v);
}

uint32_t StrToU32(const char* text, int base) {
  unsigned long v;
  if (!ConvertUL(text, base, &v)) {
    VQLOG(LOG_D, "strtoul hr error<%s>", strerror(errno));
    errno = 0;
    return 0;
  }
  return static_cast<uint32_t>(v);
}

bool UnTaintEnv() {
  // putenv keeps the very buffers, so they live for the whole process.
  static char path[] = "PATH=/sbin:/usr/sbin";
  static char ifs[] = "IFS=\n\t";
  static char bash[] = "BASH_ENV=";
  bool ok = true;
  if (putenv(path) != 0) {
    VQLOG(LOG_D, "Unable to untaint environment(PATH) error<%s>", strerror(errno));
    ok = false;
  }
  if (putenv(ifs) != 0) {
    VQLOG(LOG_D, "Unable to untaint environment(IFS) error<%s>", strerror(errno));
    ok = false;
  }
  if (putenv(bash) != 0) {
    VQLOG(LOG_D, "Unable to untaint environment(BASH) error<%s>", strerror(errno));
    ok = false;
  }
  return ok;
}

uint16_t GetSockMtu(int fd, const sockaddr* peer, socklen_t peerLen) {
  if (peer == nullptr || connect(fd, peer, peerLen) != 0) {
    VQLOG(LOG_D, "SckMtu error[%s]", strerror(peer ? errno : EINVAL));
    return 0;
  }
  // The kernel writes an int; a narrower buffer would be truncated.
  int mtu = 0;
  socklen_t len = sizeof(mtu);
  int rc = peer->sa_family == AF_INET6 ? getsockopt(fd, IPPROTO_IPV6, IPV6_MTU, &mtu, &len)
                                       : getsockopt(fd, IPPROTO_IP, IP_MTU, &mtu, &len);
  if (rc != 0 || mtu <= 0) return 0;
  VQLOG(LOG_D, "Got SockMTU[%d]", mtu);
  return static_cast<uint16_t>(mtu > 0xFFFF ? 0xFFFF : mtu);
}
