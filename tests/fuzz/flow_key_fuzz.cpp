// Flow keys from arbitrary packets: no read outside the packet (ASan); a key
// comes only from a packet with a whole IP header; IPv4 fragments carry ports
// 0; and the flow of a key is found again, then removed, with no stripe left held.
#include <cstdint>
#include <cstdlib>

#include "common/flowtable.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FlowTable table(64, 7);
  std::span<const uint8_t> packet(data, size);
  FlowKey key;
  const bool valid = FlowTable::KeyFromPacket(packet, &key);
  if (!valid) {
    Check(table.GetFlow(packet) == nullptr);
    return 0;
  }
  const int version = data[0] >> 4;
  Check((version == 4 && key.family == AF_INET && size >= 20 && (data[0] & 0x0f) >= 5 &&
         (data[0] & 0x0f) * 4u <= size) ||
        (version == 6 && key.family == AF_INET6 && size >= 40));
  if (version == 4 && ((data[6] & 0x3f) != 0 || data[7] != 0))
    Check(key.sourcePort == 0 && key.destinationPort == 0);
  Flow* flow = table.GetFlow(packet);
  Check(flow != nullptr && flow->key == key);
  table.ReleaseFlow(flow);
  Flow* again = table.GetFlow(key);
  Check(again == flow);
  table.ReleaseFlow(again);
  table.RemoveFlow(packet);
  Check(table.GetFlowCount() == 0);
  return 0;
}
