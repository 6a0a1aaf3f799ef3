/*
 * Implements getifaddrs and freeifaddrs on top of an rtnetlink RTM_GETADDR dump. getifaddrs opens
 * a route socket and asks for a dump. For each RTM_NEWADDR message it runs ParseIfAddrMsg on the
 * header and attributes, turns the interface index into a name, and reads the interface flags with
 * SIOCGIFFLAGS over a datagram socket that is opened on first use. BuildIfAddrsEntry then makes a
 * node that is appended at the list tail. Every node and field comes from calloc or strdup, so
 * freeifaddrs releases a full list or a half-built node with free alone. A failure within one
 * message drops only that address; a failed open, send or receive returns -1 with errno set.
 */
#include "Linux/vqifaddrs.h"

#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Linux/netlinkutil.h"
#include "Linux/osimpl.h"
#include "common/log.h"

namespace {
// Returns zeroed calloc'd storage filled by OSUtil::MakeSockAddr from a raw 4- or 16-byte address,
// or nullptr when calloc fails; calloc matches the free calls in freeifaddrs.
sockaddr* NewSockAddr(uint8_t family, const uint8_t* raw) {
  auto* ss = static_cast<sockaddr_storage*>(calloc(1, sizeof(sockaddr_storage)));
  if (ss) OSUtil::MakeSockAddr(family, raw, ss);
  return reinterpret_cast<sockaddr*>(ss);
}

// Like NewSockAddr, but the storage holds the mask that OSUtil::MakeNetMask builds from the prefix
// length.
sockaddr* NewNetMask(uint8_t family, uint8_t prefix) {
  auto* ss = static_cast<sockaddr_storage*>(calloc(1, sizeof(sockaddr_storage)));
  if (ss) OSUtil::MakeNetMask(family, prefix, ss);
  return reinterpret_cast<sockaddr*>(ss);
}

// Asks for the flags of one interface; false when they cannot be read.
bool GetIffFlags(int sock, const char* name, unsigned int* flags) {
  ifreq ifr{};
  // ifr is zeroed and at most IFNAMSIZ-1 bytes are copied, so ifr_name always ends in a NUL, even
  // for an over-long name.
  memcpy(ifr.ifr_name, name, strnlen(name, IFNAMSIZ - 1));
  if (ioctl(sock, SIOCGIFFLAGS, &ifr) != 0) return false;
  // ifr_flags is a short: widen without carrying its sign into the high bits.
  *flags = static_cast<uint16_t>(ifr.ifr_flags);
  return true;
}

// Closes the descriptor when the call ends, whichever way.
struct ScopedFd {
  // Stays -1 until a message first needs flags; copying is deleted so only one object ever closes
  // the descriptor.
  int fd = -1;
  ScopedFd() = default;
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() {
    if (fd >= 0) close(fd);
  }
};
}  // namespace

// Only a short fixed ifaddrmsg header makes this fail; unknown, wrongly sized or other-family
// attributes are skipped and the call still returns true.
bool ParseIfAddrMsg(SpanReader body, IfAddrMsgInfo* out) {
  ifaddrmsg hdr;
  if (!body.ReadStruct(&hdr)) return false;
  out->family = hdr.ifa_family;
  out->prefixLen = hdr.ifa_prefixlen;
  out->index = hdr.ifa_index;
  // want is the address size for the family; for any other family it is 0, so no address attribute
  // is copied.
  size_t want = hdr.ifa_family == AF_INET ? 4 : hdr.ifa_family == AF_INET6 ? 16 : 0;
  uint16_t type = 0;
  SpanReader payload(nullptr, 0);
  while (netlink::ReadAttr(&body, &type, &payload)) {
    uint8_t* dst = nullptr;
    bool* has = nullptr;
    switch (type) {
      case IFA_ADDRESS: dst = out->address; has = &out->hasAddress; break;
      case IFA_LOCAL: dst = out->local; has = &out->hasLocal; break;
      case IFA_BROADCAST: dst = out->broadcast; has = &out->hasBroadcast; break;
      case IFA_LABEL: {
        std::string_view text;
        payload.ReadText(payload.Remaining(), &text);
        size_t nul = text.find('\0');
        // The label ends at its first NUL and is capped at IFNAMSIZ bytes; with no NUL, find gives
        // npos and only the cap applies, so "eth0:1\0" yields "eth0:1".
        out->label.assign(text.substr(0, std::min(nul, static_cast<size_t>(IFNAMSIZ))));
        break;
      }
      default: break;
    }
    if (dst && want != 0) {
      SpanReader copy = payload;
      std::span<const uint8_t> bytes;
      // Only a payload of exactly want bytes is taken, so a 4-byte IFA_ADDRESS in an AF_INET6
      // message is ignored; a repeated attribute of the right size overwrites the earlier one.
      if (copy.Remaining() == want && copy.ReadSpan(want, &bytes)) {
        memcpy(dst, bytes.data(), want);
        *has = true;
      }
    }
  }
  return true;
}

struct ifaddrs* BuildIfAddrsEntry(const IfAddrMsgInfo& info, const char* name, unsigned int flags) {
  if (info.family != AF_INET && info.family != AF_INET6) return nullptr;
  auto* ifa = static_cast<ifaddrs*>(calloc(1, sizeof(ifaddrs)));
  if (!ifa) return nullptr;
  ifa->ifa_name = strdup(name);
  ifa->ifa_flags = flags;
  // ok collects each allocation's success; once it is false, the && chains below skip the
  // remaining allocations.
  bool ok = ifa->ifa_name != nullptr;
  const bool p2p = (flags & IFF_POINTOPOINT) != 0;
  // IFA_LOCAL is our end and IFA_ADDRESS the peer when both are there and
  // differ; an IPv6 address without a peer comes as IFA_ADDRESS alone, also on
  // a point-to-point link, and is still our own address.
  const uint8_t* own = info.hasLocal ? info.local : info.hasAddress ? info.address : nullptr;
  const size_t alen = info.family == AF_INET ? 4 : 16;
  // On a point-to-point link a peer is recorded only when both ends are known and differ,
  // otherwise ifa_dstaddr stays null; elsewhere the broadcast address is used only if the
  // interface also has IFF_BROADCAST.
  if (p2p) {
    if (info.hasLocal && info.hasAddress && memcmp(info.local, info.address, alen) != 0)
      ok = ok && (ifa->ifa_dstaddr = NewSockAddr(info.family, info.address));
  } else if (info.hasBroadcast && (flags & IFF_BROADCAST)) {
    ok = ok && (ifa->ifa_broadaddr = NewSockAddr(info.family, info.broadcast));
  }
  // With neither IFA_LOCAL nor IFA_ADDRESS the entry is still returned, with null ifa_addr and
  // ifa_netmask.
  if (own) {
    ok = ok && (ifa->ifa_addr = NewSockAddr(info.family, own)) &&
         (ifa->ifa_netmask = NewNetMask(info.family, info.prefixLen));
  }
  // A half-built node can be freed here because calloc left every unset pointer null and free
  // ignores null.
  if (!ok) {
    freeifaddrs(ifa);
    return nullptr;
  }
  return ifa;
}

extern "C" int getifaddrs(struct ifaddrs** ifap) __THROW {
  if (ifap == nullptr) {
    errno = EINVAL;
    return -1;
  }
  *ifap = nullptr;
  netlink::Socket nl;
  int rc = nl.Open(NETLINK_ROUTE);
  if (rc < 0) {
    VQLOG(LOG_W, "NL-Sock-Create Error<%s>", strerror(-rc));
    errno = -rc;
    return -1;
  }
  ifaddrmsg ifa{};
  ifa.ifa_family = AF_UNSPEC;
  // AF_UNSPEC asks the kernel for the addresses of every family.
  rc = nl.SendDump(RTM_GETADDR, &ifa, sizeof(ifa));
  if (rc < 0) {
    VQLOG(LOG_W, "NL-Send Error<%s>", strerror(-rc));
    errno = -rc;
    return -1;
  }

  ifaddrs* head = nullptr;
  ifaddrs** tail = &head;
  ScopedFd flagSock;
  int count = 0;
  // count numbers every message, of any type, only for the log line; each early return drops just
  // this message's address.
  auto onMessage = [&](const netlink::Message& msg) {
    int index = count++;
    if (msg.type != RTM_NEWADDR) return;
    IfAddrMsgInfo info;
    if (!ParseIfAddrMsg(msg.body, &info)) return;
    char name[IF_NAMESIZE] = {};
    if (if_indextoname(info.index, name) == nullptr) return;
    // The socket is tried as AF_INET, then AF_INET6; if both fail this message is dropped and the
    // next message tries again.
    if (flagSock.fd < 0) {
      flagSock.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (flagSock.fd < 0) flagSock.fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (flagSock.fd < 0) {
        VQLOG(LOG_W, "dgram-sock-create error<%s>", strerror(errno));
        return;
      }
    }
    unsigned int flags = 0;
    if (!GetIffFlags(flagSock.fd, name, &flags)) {
      VQLOG(LOG_W, "ifflags error<%s>", strerror(errno));
      return;
    }
    if (!(flags & IFF_UP)) {
      VQLOG(LOG_D, "skipping down-iff<%s>", name);
      return;
    }
    if (!info.label.empty()) VQLOG(LOG_D, "Iff[%d]<%s> LBL<%s>", index, name, info.label.c_str());
    ifaddrs* entry = BuildIfAddrsEntry(info, name, flags);
    if (!entry) return;
    *tail = entry;
    tail = &entry->ifa_next;
  };
  bool recvError = false;
  rc = nl.Receive(onMessage, &recvError);
  if (rc < 0) {
    // recvError only picks the log line; either way the partial list is freed and errno takes -rc.
    if (recvError) {
      VQLOG(LOG_W, "NL-Recv Error<%s>", strerror(-rc));
    } else {
      VQLOG(LOG_W, "NLMSG_ERROR [%d]", rc);
    }
    freeifaddrs(head);
    errno = -rc;
    return -1;
  }
  VQLOG(LOG_D, "NLMSG_DONE");
  *ifap = head;
  return 0;
}

extern "C" void freeifaddrs(struct ifaddrs* ifa) __THROW {
  while (ifa) {
    // ifa_next is read before the node is freed.
    ifaddrs* next = ifa->ifa_next;
    free(ifa->ifa_name);
    free(ifa->ifa_addr);
    free(ifa->ifa_netmask);
    free(ifa->ifa_broadaddr);  // same field as ifa_dstaddr
    free(ifa->ifa_data);
    free(ifa);
    ifa = next;
  }
}
