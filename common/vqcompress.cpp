/*
 * Decides per flow whether tunnel packets are LZ4-compressed, and keeps the counters of both
 * directions. InitZEngine turns the engine on or off. CompressPacket then takes the packet's flow
 * from the flow table, updates that flow's on/off state from each result and releases the flow
 * again. The LZ4 state is reset and used under the compressor's mutex for each packet.
 */
#include "common/vqcompress.h"

#include <lz4.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "common/flowtable.h"
#include "common/log.h"
#include "common/vqclock.h"

namespace {

// A flow that is off is tried once every interval packets. After three trials at one interval the
// interval doubles, and the doubling stops once it reaches 512.
constexpr uint32_t kMaxInterval = 512;
constexpr uint32_t kTrialsPerInterval = 3;
constexpr uint32_t kBadToOff = 4;
constexpr uint32_t kGoodToOn = 2;

const char* OptionName(uint16_t type) {
  switch (type) {
    case Compressor::kOldCompression: return "OLD_COMPRESSION";
    case Compressor::kLz4Compression: return "LZ4_COMPRESSION";
    default: return "UNKNOWN";
  }
}

// A packet that did not shrink (or failed to compress) counts against the flow.
void NoGain(FlowCompState* state) {
  // Four packets without gain in a row turn an on flow off; good is cleared, so two new gains in a
  // row are needed to turn the flow on again.
  state->good = 0;
  if (state->on && ++state->bad >= kBadToOff) state->on = 0;
}

}  // namespace

Compressor::Compressor() { LZ4_initStream(&lz4State_, sizeof(lz4State_)); }

Compressor::~Compressor() {
  if (enabled_ && Logger::IsOn(LOG_D))
    Logger::Instance().Write(
        LOG_D,
        "%s:%s - \tCompressor Details:\n\nCompressedPackets\t:%llu\nCompressedPostBytes\t:%llu\n"
        "CompressedPreBytes\t:%llu\nUnCompressedPackets\t:%llu\nDecompressedPackets\t:%llu\n"
        "DecompressedPostBytes\t:%llu\nDecompressedPreBytes\t:%llu",
        __FILE_NAME__, "~Compressor", static_cast<unsigned long long>(CompressedPackets),
        static_cast<unsigned long long>(CompressedPostBytes),
        static_cast<unsigned long long>(CompressedPreBytes),
        static_cast<unsigned long long>(UnCompressedPackets),
        static_cast<unsigned long long>(DecompressedPackets),
        static_cast<unsigned long long>(DecompressedPostBytes),
        static_cast<unsigned long long>(DecompressedPreBytes));
}

bool Compressor::InitZEngine(uint16_t type, uint32_t strategy, uint32_t threshold) {
  VQLOG(LOG_D, "Ztype<%u>[%s] strat<%d> threshold<%d>", type, OptionName(type),
        static_cast<int>(strategy), static_cast<int>(threshold));
  if (type == kOldCompression) {
    enabled_ = 0;
    VQLOG(LOG_D, "Using LZO = %u Compression", 0u);
  } else if (type == kLz4Compression) {
    enabled_ = 1;
    VQLOG(LOG_D, "Using LZ4 = %u Compression", 1u);
  } else {
    VQLOG(LOG_D, "Unsupported compression Type<%u>", type);
  }
  strategy_ = strategy;
  threshold_ = threshold;
  return enabled_ != 0;
}

bool Compressor::CompressPacket(std::span<const uint8_t> packet, uint8_t* out,
                                uint32_t* outLength, FlowTable* flows) {
  if (!enabled_) return false;
  // Counted before the checks and taken back only on success, so it counts every packet of an
  // enabled engine that went out uncompressed, below-threshold ones included.
  ++UnCompressedPackets;
  if (packet.size() < threshold_ || packet.size() > INT_MAX) return false;
  Flow* flow = flows->GetFlow(packet);
  if (flow == nullptr) {
    const int error = errno;
    // A full table would otherwise log every packet: one line a second.
    const int64_t second = VQClock::MonotonicNs() / 1000000000LL;
    // errno is saved before the clock read. The exchange stores the current second and logs only
    // when a different second was stored before, so at most one line is written per second.
    if (Logger::IsOn(LOG_I) && lastFlowErrorLog_.exchange(second) != second)
      VQLOG(LOG_I, "GetFlow error<%s>", strerror(error));
    return false;
  }
  FlowCompState* state = &flow->comp;
  bool tryIt = true;
  if (!state->on) {
    // After one gain while off, the next packet is tried at once to confirm it.
    if (state->good != 0) {
      state->skipped = 0;
    } else if (++state->skipped < state->interval) {
      tryIt = false;
    } else {
      state->skipped = 0;
      if (state->interval < kMaxInterval && ++state->trials >= kTrialsPerInterval) {
        state->trials = 0;
        state->interval *= 2;
      }
    }
  }
  bool compressed = false;
  if (tryIt) {
    // LZ4 takes int sizes, so a larger capacity is clamped; the packet size was already checked
    // against INT_MAX.
    const int capacity = *outLength > INT_MAX ? INT_MAX : static_cast<int>(*outLength);
    int result;
    {
      VQLock lock(&mutex_);
      // LZ4_compress_default's own call on our state: the same block byte
      // for byte. A fast reset with the streaming call would skip clearing
      // the table, but leaves stale entries that change the matches found
      // (about 3% larger blocks) and the decision on some packets.
      result = LZ4_compress_fast_extState(&lz4State_, reinterpret_cast<const char*>(packet.data()),
                                          reinterpret_cast<char*>(out),
                                          static_cast<int>(packet.size()), capacity, 1);
    }
    if (result <= 0) {
      VQLOG(LOG_D, "!Compress cl[%d - %u]", result, static_cast<uint32_t>(packet.size()));
      NoGain(state);
    } else if (static_cast<size_t>(result) < packet.size()) {
      state->bad = 0;
      if (!state->on && ++state->good >= kGoodToOn) {
        // Turning on restarts the back-off at interval 4 with no trials, for the next time the
        // flow turns off.
        state->interval = 4;
        state->trials = 0;
        state->on = 1;
      }
      ++CompressedPackets;
      --UnCompressedPackets;
      CompressedPreBytes += packet.size();
      CompressedPostBytes += static_cast<uint32_t>(result);
      *outLength = static_cast<uint32_t>(result);
      compressed = true;
    } else {
      NoGain(state);
    }
  }
  // The flow is released on every path once GetFlow has succeeded, including when the packet was
  // skipped.
  flows->ReleaseFlow(flow);
  return compressed;
}

void Compressor::LogDecompressFailure(size_t inputLength, int result) {
  VQLOG(LOG_D, "!Decompress cl[%d - %u]", static_cast<int>(inputLength),
        static_cast<unsigned>(result));
}
