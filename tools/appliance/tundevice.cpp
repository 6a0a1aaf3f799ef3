/*
 * Attaches to an existing tun interface through /dev/net/tun and moves single IP packets through
 * its non-blocking descriptor.
 */
#include "tools/appliance/tundevice.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

namespace appliance {

bool TunDevice::Open(const std::string& name, std::string* why) {
  // The name needs room for the terminating zero, which the zeroed ifreq supplies: with IFNAMSIZ
  // 16, 15 characters fit.
  if (name.empty() || name.size() >= IFNAMSIZ) {
    *why = "bad tun device name '" + name + "'";
    return false;
  }
  UniqueFd fd(open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fd.IsValid()) {
    *why = std::string("open /dev/net/tun: ") + std::strerror(errno);
    return false;
  }
  ifreq ifr{};
  // IFF_NO_PI drops the packet-information prefix, so each read and write is a bare IP packet.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (ioctl(fd.Get(), TUNSETIFF, &ifr) != 0) {
    *why = "TUNSETIFF " + name + ": " + std::strerror(errno);
    return false;
  }
  // fd_ is replaced only on success; a failed Open leaves the earlier descriptor in place.
  fd_ = std::move(fd);
  return true;
}

int TunDevice::Read(std::span<uint8_t> into) {
  for (;;) {
    const ssize_t n = ::read(fd_.Get(), into.data(), into.size());
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    // EAGAIN becomes 0, so a caller can drain packets until Read returns 0.
    return errno == EAGAIN ? 0 : -errno;
  }
}

bool TunDevice::Write(std::span<const uint8_t> packet) {
  for (;;) {
    const ssize_t n = ::write(fd_.Get(), packet.data(), packet.size());
    // A short write counts as failure, because a packet must go out whole.
    if (n >= 0) return static_cast<size_t>(n) == packet.size();
    if (errno != EINTR) return false;
  }
}

}  // namespace appliance
