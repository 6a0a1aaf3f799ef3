// VpnInterface: the tun device, its addresses, flags and MTU, and the order
// of the set-up and take-down. Routes: vpninterface_routes.cpp; DNS:
// vpninterface_dns.cpp.
#include "Linux/vpninterface.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "Linux/hostchange.h"
#include "common/log.h"
#include "common/uniquefd.h"
#include "tunnel/tunnelconfig.h"
#include "tunnel/tunnelhost.h"

namespace {
// The kernel's in6_ifreq (linux/ipv6.h clashes with netinet/in.h).
struct In6IfReq {
  // Member order and types must not change, because the kernel reads this struct by layout when
  // SIOCSIFADDR is issued on an AF_INET6 socket.
  in6_addr addr;
  uint32_t prefixLen;
  int ifIndex;
};

// Failing reads this on every set-up and never resets it, so one SetFailAt call makes each later
// set-up fail at that step until NONE is set again.
std::atomic<VpnInterface::Step> gFailAt{VpnInterface::Step::NONE};
std::mutex gTunPathLock;
std::string gTunPath = "/dev/net/tun";

std::string TunPath() {
  std::lock_guard<std::mutex> guard(gTunPathLock);
  return gTunPath;
}

bool IsZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i]) return false;
  }
  return true;
}

bool HasV4(const TunnelConfig& tc) {
  return tc.vip4.addr.ss_family == AF_INET &&
         reinterpret_cast<const sockaddr_in&>(tc.vip4.addr).sin_addr.s_addr != 0;
}

bool HasV6(const TunnelConfig& tc) {
  return tc.vip6.addr.ss_family == AF_INET6 &&
         !IsZero(reinterpret_cast<const sockaddr_in6&>(tc.vip6.addr).sin6_addr.s6_addr, 16);
}

// The whole request is zeroed first and at most IFNAMSIZ-1 bytes are copied, so the name always
// ends in a NUL; a longer name is cut short.
void FillName(ifreq* ifr, const std::string& name) {
  memset(ifr, 0, sizeof(*ifr));
  memcpy(ifr->ifr_name, name.data(), std::min(name.size(), sizeof(ifr->ifr_name) - 1));
}
}  // namespace

void VpnInterface::SetFailAt(Step step) { gFailAt.store(step); }

void VpnInterface::SetTunPath(const std::string& path) {
  std::lock_guard<std::mutex> guard(gTunPathLock);
  gTunPath = path.empty() ? "/dev/net/tun" : path;
}

// An injected failure makes no system call, so the callers log errno, or EIO when errno is 0.
bool VpnInterface::Failing(Step step) const {
  if (gFailAt.load() != step) return false;
  VQLOG(LOG_W, "injected failure at step<%d>", static_cast<int>(step));
  return true;
}

VpnInterface::~VpnInterface() {
  if (fd_ >= 0) close(fd_);
}

int VpnInterface::OpenVpnIff() {
  const std::string path = TunPath();
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    VQLOG(LOG_W, "Open %s failed<%s>", path.c_str(), strerror(errno));
    return -1;
  }
  ifreq ifr{};
  // IFF_NO_PI gives bare IP packets with no packet-information header. The empty ifr_name lets the
  // kernel pick the name, which is read back below.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    VQLOG(LOG_W, "TUNSETIFF error<%s>", strerror(errno));
    close(fd);
    return -1;
  }
  name_.assign(ifr.ifr_name, strnlen(ifr.ifr_name, sizeof(ifr.ifr_name)));
  VQLOG(LOG_D, "Opend iFF[%s] fD[%d]", name_.c_str(), fd);
  return fd;
}

// Steps 2 to 9 of the set-up on the open device; false on the first failure
// that ends it (logged).
bool VpnInterface::ConfigureDevice(int fd) {
  (void)fd;
  // The device descriptor is not used here. Interface ioctls go through ordinary datagram sockets
  // of the address family, and whichever socket is still open after the address steps also sets
  // the flags and the MTU.
  TunnelConfig& tc = host_->GetTunnelConfig();
  const bool v4 = HasV4(tc), v6 = HasV6(tc);
  char text[INET6_ADDRSTRLEN] = {};
  bool v6Set = false;
  bool v6Tried = false;
  int lastErr = 0;
  UniqueFd sock;
  // An IPv6 failure does not end the set-up. It leaves v6Set false and lastErr set, and the IPv4
  // branch below decides the outcome.
  if (v6) {
    const in6_addr& a6 = reinterpret_cast<const sockaddr_in6&>(tc.vip6.addr).sin6_addr;
    inet_ntop(AF_INET6, &a6, text, sizeof(text));
    sock.Reset(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock.IsValid()) {
      VQLOG(LOG_W, "sock6 error<%s>", strerror(errno));
    } else {
      v6Tried = true;
      ifreq ifr;
      FillName(&ifr, name_);
      if (ioctl(sock.Get(), SIOCGIFINDEX, &ifr) != 0) {
        lastErr = errno;
        VQLOG(LOG_W, "ioctl-idx failed<%s>", strerror(lastErr));
      } else {
        In6IfReq req{};
        req.addr = a6;
        req.prefixLen = 128;
        req.ifIndex = ifr.ifr_ifindex;
        if (Failing(Step::ADDRESS) || ioctl(sock.Get(), SIOCSIFADDR, &req) != 0) {
          // An injected failure may leave errno at 0; EIO is logged in that case.
          lastErr = errno ? errno : EIO;
          VQLOG(LOG_W, "ioctl-sa failed<%s>", strerror(lastErr));
        } else {
          v6Set = true;
        }
      }
    }
  }
  if (v4) {
    sock.Reset();
    const in_addr a4 = reinterpret_cast<const sockaddr_in&>(tc.vip4.addr).sin_addr;
    inet_ntop(AF_INET, &a4, text, sizeof(text));
    sock.Reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock.IsValid()) {
      VQLOG(LOG_W, "sock4 error<%s>", strerror(errno));
      return false;
    }
    // The 1.1 configuration carries the prefix in one byte, stored as sent.
    uint32_t prefix = tc.vip4Prefix;
    // For example, a sent prefix of 40 is logged and used as 32.
    if (prefix > 32) {
      VQLOG(LOG_W, "prefix<%u> above 32, using 32", prefix);
      prefix = 32;
    }
    ifreq ifr;
    FillName(&ifr, name_);
    sockaddr_storage ss{};
    OSUtil::MakeSockAddr(AF_INET, &a4, &ss);
    // Only the sockaddr_in part is copied. The netmask below is tried only after the address was
    // set.
    memcpy(&ifr.ifr_addr, &ss, sizeof(sockaddr_in));
    bool ok = true;
    if (ioctl(sock.Get(), SIOCSIFADDR, &ifr) != 0) {
      lastErr = errno;
      VQLOG(LOG_W, "ioctl-sa failed<%s>", strerror(lastErr));
      ok = false;
    } else {
      OSUtil::MakeNetMask(AF_INET, prefix, &ss);
      memcpy(&ifr.ifr_netmask, &ss, sizeof(sockaddr_in));
      if (ioctl(sock.Get(), SIOCSIFNETMASK, &ifr) != 0) {
        lastErr = errno;
        VQLOG(LOG_W, "ioctl-snm failed<%s>", strerror(lastErr));
        ok = false;
      }
    }
    // A failed IPv4 address or netmask is tolerated when the IPv6 address was set.
    if (!ok && !v6Set) return false;
  } else if (!v6Tried) {
    return false;
  } else if (!v6Set) {
    VQLOG(LOG_W, "ioctl-sa<%s> error<%s>", text, strerror(lastErr));
    return false;
  }
  VQLOG(LOG_D, "Iff[%s] Addr[%s]", name_.c_str(), text);

  ifreq ifr;
  FillName(&ifr, name_);
  if (ioctl(sock.Get(), SIOCGIFFLAGS, &ifr) != 0) {
    VQLOG(LOG_W, "ioctl-gf error<%s>", strerror(errno));
    return false;
  }
  // Read-modify-write keeps the flags the kernel already set. IFF_NOARP is set because a tun
  // device has no link-layer addresses.
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING | IFF_NOARP);
  if (Failing(Step::FLAGS) || ioctl(sock.Get(), SIOCSIFFLAGS, &ifr) != 0) {
    VQLOG(LOG_W, "ioctl-sf error<%s>", strerror(errno ? errno : EIO));
    return false;
  }
  VQLOG(LOG_D, "Iff[%s] UP", name_.c_str());
  FillName(&ifr, name_);
  ifr.ifr_mtu = tc.tunnelMtu;
  if (Failing(Step::MTU) || ioctl(sock.Get(), SIOCSIFMTU, &ifr) != 0) {
    VQLOG(LOG_W, "ioctl-mtu error<%s>", strerror(errno ? errno : EIO));
    return false;
  }
  VQLOG(LOG_D, "Iff[%s] Mtu[%u]", name_.c_str(), tc.tunnelMtu);
  // if_nametoindex answers 0 when the name is unknown, which ends the set-up.
  index_ = if_nametoindex(name_.c_str());
  if (index_ == 0) {
    VQLOG(LOG_W, "0-idx error<%s>", strerror(errno));
    return false;
  }
  return true;
}

// Undoes a failed set-up in the same order as IffDown: DNS, then LAN routes, then the device. The
// owner's lock is released last, so it is still held while the journal entries of the routes are
// removed.
void VpnInterface::Rollback(int fd) {
  UndoOSIffConfig();
  CleanRoutes();
  if (fd >= 0) close(fd);
  OSUtil::Instance().ForgetRoutesOf(name_);
  index_ = 0;
  HostJournal::Instance().ReleaseOwnership();
}

bool VpnInterface::IffConfig() {
  if (fd_ >= 0) {
    VQLOG(LOG_W, "Iff[%s]<%d> still up, taking it down first", name_.c_str(), fd_);
    IffDown();
  }
  // Marker files are the user's: read before the raise.
  plan_ = MakeDnsPlan();
  RaisedBracket raised;
  // A failed raise is only logged. The steps then run as they are and fail on their own if they
  // lack the privileges.
  if (!raised.Ok()) VQLOG(LOG_W, "raise failed<%s>", strerror(errno));
  // This is checked before the device exists, so a refusal has nothing to undo.
  if (!TakeHostOwnership()) {
    VQLOG(LOG_E, "tunnel interface refused: another instance's tunnel owns the host's routes and DNS");
    return false;
  }
  int fd = OpenVpnIff();
  if (fd < 0) {
    HostJournal::Instance().ReleaseOwnership();
    return false;
  }
  // Cleared so that a log after an injected failure shows EIO instead of an errno left by earlier
  // calls.
  errno = 0;
  if (!ConfigureDevice(fd)) {
    Rollback(fd);
    return false;
  }
  VQLOG(LOG_I, "Iff[%s]-<%d> idx<%d> configured", name_.c_str(), fd, static_cast<int>(index_));
  // FlashRoutes runs before the ROUTES check, so an injected failure here rolls back routes that
  // really were installed.
  if (!FlashRoutes() || Failing(Step::ROUTES)) {
    Rollback(fd);
    return false;
  }
  if (!DoOSIffConfig() || Failing(Step::DNS)) {
    Rollback(fd);
    return false;
  }
  // fd_ is set only on full success. After any failure it stays -1, so IffDown does nothing.
  fd_ = fd;
  return true;
}

void VpnInterface::IffDown() {
  VQLOG(LOG_D, "Configuring[%s]<%d> Down", name_.c_str(), fd_);
  // Without a kept device nothing else runs: no DNS undo, no route clean-up and no ownership
  // release.
  if (fd_ < 0) return;
  RaisedBracket raised;
  TunnelConfig& tc = host_->GetTunnelConfig();
  UniqueFd sock(socket(HasV4(tc) ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // A failure to get a socket or the flags is only logged; the restore steps below run anyway.
  if (!sock.IsValid()) {
    VQLOG(LOG_W, "open-s error<%s>", strerror(errno));
  } else {
    ifreq ifr;
    FillName(&ifr, name_);
    if (ioctl(sock.Get(), SIOCGIFFLAGS, &ifr) != 0) {
      VQLOG(LOG_W, "ioctl error<%s>", strerror(errno));
    } else {
      ifr.ifr_flags = static_cast<short>(ifr.ifr_flags & ~(IFF_UP | IFF_RUNNING));
      if (ioctl(sock.Get(), SIOCSIFFLAGS, &ifr) == 0) VQLOG(LOG_D, "Iff[%s] Down", name_.c_str());
    }
  }
  UndoOSIffConfig();
  CleanRoutes();
  // Closing the descriptor removes the non-persistent tun interface, and with it its addresses and
  // the tunnel routes.
  close(fd_);
  fd_ = -1;
  OSUtil::Instance().ForgetRoutesOf(name_);
  index_ = 0;
  HostJournal::Instance().ReleaseOwnership();
}

// Returns 0 in every case; a failed ioctl is only logged.
int VpnInterface::UpdateMtu() {
  VQLOG(LOG_D, "mtu[%s - %d]", name_.c_str(), fd_);
  if (fd_ < 0) return 0;
  RaisedBracket raised;
  TunnelConfig& tc = host_->GetTunnelConfig();
  UniqueFd sock(socket(HasV4(tc) ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.IsValid()) {
    VQLOG(LOG_W, "open-s error<%s>", strerror(errno));
    return 0;
  }
  ifreq ifr;
  FillName(&ifr, name_);
  ifr.ifr_mtu = tc.tunnelMtu;
  if (ioctl(sock.Get(), SIOCSIFMTU, &ifr) != 0)
    VQLOG(LOG_W, "ioctl-mtu[%u] error<%s>", tc.tunnelMtu, strerror(errno));
  else
    VQLOG(LOG_D, "Iff[%s] Mtu[%u]", name_.c_str(), tc.tunnelMtu);
  return 0;
}
