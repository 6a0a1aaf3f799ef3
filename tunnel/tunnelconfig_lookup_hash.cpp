// The seeded hash of the resource tables and lookup caches (SipHash-2-4).
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include "common/vqresource.h"

namespace {

// Each call in this file passes a count between 13 and 32, so neither shift reaches 64.
inline uint64_t Rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void SipRound(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1; v1 = Rotl(v1, 13); v1 ^= v0; v0 = Rotl(v0, 32);
  v2 += v3; v3 = Rotl(v3, 16); v3 ^= v2;
  v0 += v3; v3 = Rotl(v3, 21); v3 ^= v0;
  v2 += v1; v1 = Rotl(v1, 17); v1 ^= v2; v2 = Rotl(v2, 32);
}

}  // namespace

// Each full 8-byte word takes two rounds, the closing block two more and the finalisation four, as
// SipHash-2-4 prescribes. key[0] and key[1] are the two halves of the 128-bit key.
uint64_t SeededHash(const uint64_t key[2], const void* data, size_t length) {
  const auto* in = static_cast<const uint8_t*>(data);
  uint64_t v0 = 0x736f6d6570736575ULL ^ key[0];
  uint64_t v1 = 0x646f72616e646f6dULL ^ key[1];
  uint64_t v2 = 0x6c7967656e657261ULL ^ key[0];
  uint64_t v3 = 0x7465646279746573ULL ^ key[1];
  const size_t whole = length & ~static_cast<size_t>(7);
  for (size_t i = 0; i < whole; i += 8) {
    uint64_t m;
    memcpy(&m, in + i, 8);  // little-endian host
    v3 ^= m;
    SipRound(v0, v1, v2, v3);
    SipRound(v0, v1, v2, v3);
    v0 ^= m;
  }
  // Example: length 13 gives whole = 8, and this block holds 13 in its top byte and bytes 8 to 12
  // in its low five bytes. Only the low 8 bits of the length survive the shift.
  uint64_t b = static_cast<uint64_t>(length) << 56;
  for (size_t i = 0; i < (length & 7); ++i) b |= static_cast<uint64_t>(in[whole + i]) << (8 * i);
  v3 ^= b;
  SipRound(v0, v1, v2, v3);
  SipRound(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) SipRound(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

HashSeed::HashSeed() {
  // Only a full 16-byte fill counts. A short read or an error falls through, and the clock-based
  // key below overwrites whatever was written.
  if (getrandom(key, sizeof key, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof key)) return;
  // No entropy yet (early boot): the clock and the object's place still differ per run.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  key[0] = (static_cast<uint64_t>(ts.tv_sec) << 32) ^ static_cast<uint64_t>(ts.tv_nsec) ^
           reinterpret_cast<uintptr_t>(this);
  // key[1] is derived from key[0] and the process ID, so the two words differ.
  key[1] = Rotl(key[0], 29) ^ static_cast<uint64_t>(getpid()) ^ 0x9E3779B97F4A7C15ULL;
}
