// LZ4 compression of single tunnel packets, decided per flow: a flow whose
// packets stop shrinking is no longer compressed and is only tried now and
// then, at a growing interval, until its packets shrink again.
//
// Threads: one thread at a time (the tunnel thread) compresses and
// decompresses; the counters are plain and belong to that thread.
// CompressPacket holds the packet's flow stripe (from the flow table) and,
// inside it, the compressor's own mutex around the LZ4 call only. Decompress
// takes no lock.
#pragma once

#include <lz4.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <span>

#include "common/vqthread.h"

class FlowTable;

class Compressor {
 public:
  // Capability option codes that InitZEngine understands.
  static constexpr uint16_t kOldCompression = 6;
  static constexpr uint16_t kLz4Compression = 8;

  Compressor();
  // Logs the counters at level D when enabled.
  ~Compressor();
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  // Type 8 enables LZ4, type 6 disables it, any other type leaves it as it
  // was; strategy and threshold are stored in every case. Answers enabled.
  bool InitZEngine(uint16_t type, uint32_t strategy, uint32_t threshold);

  // True when the packet is to go compressed: out holds the compressed bytes
  // and *outLength (on entry the capacity of out) their length. False: send
  // the packet as it is and ignore out. Packets below the threshold, without
  // an IP header, or whose flow cannot be had go uncompressed.
  bool CompressPacket(std::span<const uint8_t> packet, uint8_t* out, uint32_t* outLength,
                      FlowTable* flows);

  // Decompresses one packet into out (*outLength: capacity on entry, the
  // packet's length on success). False when disabled, or when input is not a
  // valid LZ4 block that fits out; out is then not to be used.
  // Inline: a packet's decompression is a few tens of nanoseconds, so a call
  // of our own around LZ4's would be a tenth of it.
  bool Decompress(std::span<const uint8_t> input, uint8_t* out, uint32_t* outLength) {
    if (!enabled_ || input.empty() || input.size() > INT_MAX) return false;
    const int capacity = *outLength > INT_MAX ? INT_MAX : static_cast<int>(*outLength);
    const int result = LZ4_decompress_safe(reinterpret_cast<const char*>(input.data()),
                                           reinterpret_cast<char*>(out),
                                           static_cast<int>(input.size()), capacity);
    if (result <= 0) [[unlikely]] {
      LogDecompressFailure(input.size(), result);
      return false;
    }
    ++DecompressedPackets;
    DecompressedPostBytes += static_cast<uint32_t>(result);
    DecompressedPreBytes += input.size();
    *outLength = static_cast<uint32_t>(result);
    return true;
  }

  bool IsEnabled() const { return enabled_ != 0; }
  uint32_t GetThreshold() const { return threshold_; }
  uint32_t GetStrategy() const { return strategy_; }

  uint64_t CompressedPackets = 0;
  uint64_t CompressedPostBytes = 0;
  uint64_t CompressedPreBytes = 0;
  uint64_t UnCompressedPackets = 0;
  uint64_t DecompressedPackets = 0;
  uint64_t DecompressedPostBytes = 0;
  uint64_t DecompressedPreBytes = 0;

 private:
  static void LogDecompressFailure(size_t inputLength, int result);

  uint32_t strategy_ = 0;
  uint32_t threshold_ = 0;
  uint8_t enabled_ = 0;
  std::atomic<int64_t> lastFlowErrorLog_{-1};  // monotonic second of the last such line
  VQMutex mutex_;
  // LZ4's compression state (guarded by mutex_), set up afresh for every
  // packet so that each block is LZ4_compress_default's.
  LZ4_stream_t lz4State_;
};
