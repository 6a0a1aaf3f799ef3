// Compressed tunnel packets from arbitrary bytes: Decompress never writes past
// the capacity it is given and answers a length within it; and any input
// compressed by CompressPacket decompresses to exactly itself.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/flowtable.h"
#include "common/log.h"
#include "common/vqcompress.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

constexpr uint32_t kCapacity = 1517;
constexpr uint8_t kGuard = 0xEE;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (Logger::Instance().SetLogLevel(LOG_E), true);
  (void)quiet;
  static Compressor compressor;
  static FlowTable flows(256, 1);
  static bool enabled = compressor.InitZEngine(Compressor::kLz4Compression, 1, 0);
  Check(enabled);

  std::vector<uint8_t> out(kCapacity + 64, kGuard);
  uint32_t length = kCapacity;
  if (compressor.Decompress({data, size}, out.data(), &length)) {
    Check(length > 0 && length <= kCapacity);
  } else {
    Check(length == kCapacity);
  }
  for (size_t i = kCapacity; i < out.size(); ++i) Check(out[i] == kGuard);

  if (size > kCapacity) return 0;
  std::vector<uint8_t> packed(1626);
  uint32_t packedLength = static_cast<uint32_t>(packed.size());
  if (compressor.CompressPacket({data, size}, packed.data(), &packedLength, &flows)) {
    Check(packedLength < size);
    std::vector<uint8_t> back(kCapacity);
    uint32_t backLength = kCapacity;
    Check(compressor.Decompress({packed.data(), packedLength}, back.data(), &backLength));
    Check(backLength == size && std::memcmp(back.data(), data, size) == 0);
  }
  flows.PurgeFlows();
  return 0;
}
