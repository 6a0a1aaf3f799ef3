// The simulator's data plane on any DATA body from the client, plain or
// flagged as an LZ4 block: never reads outside the buffers, and a body is
// taken as a packet only when it is exactly one IP packet by its own length.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tools/appliance/dataplane.h"

using namespace appliance;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0] & kFlagCompressed;
  std::vector<uint8_t> whole = {static_cast<uint8_t>(0x10 | flags), MT_DATA, 0, 0};
  whole.insert(whole.end(), data + 1, data + size);
  Message m;
  m.flags = flags;
  m.type = MT_DATA;
  m.whole = whole;
  m.body = std::span<const uint8_t>(whole).subspan(kHeaderSize);
  Report report;
  TunDevice closed;  // nothing is delivered; every body is judged
  DataPlane plane(&closed, nullptr, report);
  plane.SetCompression(true, std::nullopt);
  plane.FromClient(m);
  const std::optional<size_t> declared = DeclaredIpLength(m.body);
  if (declared && *declared > m.body.size() && !flags && report.Violations() == 0) abort();
  if (plane.Counters().toTun != 0) abort();
  return 0;
}
