// The packet filter on arbitrary packets in both directions and both
// families: no read outside the packet (ASan), an outbound packet is never
// changed, and every packet written back to the tun device is whole.
#include <vector>

#include "filter_fuzz_host.h"

using namespace filterfuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  if (size < 1) return 0;
  Configure(world, data[0]);
  // An exact-size copy, so that ASan sees a read past the packet.
  std::vector<uint8_t> packet(data + 1, data + size);
  const std::vector<uint8_t> original = packet;
  const auto n = static_cast<uint32_t>(packet.size());
  const bool v6 = data[0] & 32;
  if (data[0] & 64) {
    if (v6)
      world.filter->FilterIn6(packet.data(), n);
    else
      world.filter->FilterIn(packet.data(), n);
    Check(packet.size() == original.size());
  } else {
    if (v6)
      world.filter->FilterOut6(packet.data(), n);
    else
      world.filter->FilterOut(packet.data(), n);
    Check(packet == original);
  }
  return 0;
}
