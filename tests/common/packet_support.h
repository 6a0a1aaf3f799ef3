// Hand-made IP packets for the flow table and compressor tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/vqclock.h"

struct PacketShape {
  int version = 4;
  uint8_t protocol = 6;
  uint8_t ihl = 5;          // IPv4 header length in 32-bit words
  uint16_t fragment = 0;    // IPv4 flags + offset field
  uint32_t source = 0x0a000001;       // IPv4 addresses; IPv6 uses them in the last word
  uint32_t destination = 0x0a000002;
  uint16_t sourcePort = 1234;   // for ICMP: the type in the high byte of the port
  uint16_t destinationPort = 80;
  size_t payload = 32;          // bytes behind the ports
  bool compressible = true;     // payload of repeating text, else pseudo-random
  uint32_t randomSeed = 1;
};

// A packet of that shape; the IPv4 total length matches the buffer.
std::vector<uint8_t> MakePacket(const PacketShape& shape);

// Wall seconds fixed; monotonic seconds set by the test.
class MonotonicFake : public VQClockSource {
 public:
  explicit MonotonicFake(int64_t seconds) : seconds_(seconds) { VQClock::SetSource(this); }
  ~MonotonicFake() override { VQClock::SetSource(nullptr); }
  int64_t WallSeconds() override { return 42; }
  int64_t MonotonicNs() override { return seconds_ * 1000000000LL; }
  void Set(int64_t seconds) { seconds_ = seconds; }

 private:
  int64_t seconds_;
};
