// The simulator's own tun device: an existing device (made by the namespace
// layout, e.g. "ip tuntap add dev NAME mode tun") attached by name, without
// packet information, non-blocking. One whole IP packet per read and write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/uniquefd.h"

namespace appliance {

class TunDevice {
 public:
  // False with why when the device cannot be attached.
  bool Open(const std::string& name, std::string* why);
  bool IsOpen() const { return fd_.IsValid(); }
  int Fd() const { return fd_.Get(); }
  // One packet into `into`: its length, 0 when none is waiting, or a negative errno.
  int Read(std::span<uint8_t> into);
  // True when the kernel took the packet.
  bool Write(std::span<const uint8_t> packet);

 private:
  UniqueFd fd_;
};

}  // namespace appliance
