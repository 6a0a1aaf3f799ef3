// ESP datagrams from arbitrary bytes. Byte 0 picks the suite and the mode:
//   raw:    the rest is a datagram for Decap; it must fail or answer a payload
//           end inside the datagram with a next header the channel speaks.
//   sealed: the rest is a payload sealed by one EspCrypto and opened by its
//           mirror; unchanged it must open to the same bytes, and with any one
//           byte changed (position and value from the input) it must fail.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/espcrypto.h"
#include "common/log.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

struct Suite {
  uint32_t calg, halg, keyLength, macLength;
};
constexpr Suite kSuites[] = {{1, 1, 16, 16}, {1, 2, 16, 20}, {1, 3, 16, 32}, {1, 4, 16, 48},
                             {1, 5, 16, 64}, {2, 2, 32, 20}, {2, 5, 32, 64}, {3, 0, 16, 4},
                             {4, 0, 32, 4}};

// One side's config, and the mirror that the other side would hold.
void MakeConfigs(const Suite& s, EspConfig* a, EspConfig* b) {
  const uint32_t kl = s.keyLength, ml = s.macLength;
  std::vector<uint8_t> key(2 * kl + 2 * ml);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 11 + 3);
  std::vector<uint8_t> mirror(key.size());
  std::memcpy(mirror.data(), key.data() + kl, kl);
  std::memcpy(mirror.data() + kl, key.data(), kl);
  std::memcpy(mirror.data() + 2 * kl, key.data() + 2 * kl + ml, ml);
  std::memcpy(mirror.data() + 2 * kl + ml, key.data() + 2 * kl, ml);
  for (EspConfig* c : {a, b}) {
    c->calg = s.calg;
    c->halg = s.halg;
  }
  a->rcvSpi = b->sndSpi = 0x01020304;
  a->sndSpi = b->rcvSpi = 0x0a0b0c0d;
  a->key.Assign(key.data(), key.size());
  b->key.Assign(mirror.data(), mirror.size());
}

bool KnownNextHeader(uint8_t nh) { return EspCrypto::IsKnownNextHeader(nh); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (Logger::Instance().SetLogLevel(LOG_E), true);
  (void)quiet;
  if (size < 1) return 0;
  const Suite& suite = kSuites[(data[0] & 0x7f) % std::size(kSuites)];
  const bool sealed = (data[0] & 0x80) != 0;
  EspConfig configA, configB;
  MakeConfigs(suite, &configA, &configB);
  EspCrypto a, b;
  Check(a.Init(configA) && b.Init(configB));

  if (!sealed) {
    std::vector<uint8_t> datagram(data + 1, data + size);
    uint8_t nh = 0xAA;
    uint32_t end = a.Decap(datagram, &nh);
    if (end == 0) {
      Check(nh == 0);
    } else {
      Check(end >= a.PayloadOffset() && end + a.GetIcvLen() + 2 <= datagram.size());
      Check(KnownNextHeader(nh));
    }
    return 0;
  }

  if (size < 4) return 0;
  const uint16_t position = static_cast<uint16_t>(data[1] | (data[2] << 8));
  const uint8_t flip = data[3];
  const uint8_t* payload = data + 4;
  const size_t n = size - 4 > 1500 ? 1500 : size - 4;
  std::vector<uint8_t> buffer(1626);
  std::memcpy(buffer.data() + a.PayloadOffset(), payload, n);
  uint32_t length = a.Encap(buffer, static_cast<uint32_t>(n), 4);
  Check(length == a.DatagramLength(static_cast<uint32_t>(n)));
  buffer.resize(length);
  if (flip != 0) buffer[position % length] ^= flip;
  uint8_t nh = 0;
  uint32_t end = b.Decap(buffer, &nh);
  if (flip != 0) {
    Check(end == 0);
  } else {
    Check(end == b.PayloadOffset() + n && nh == 4);
    Check(std::memcmp(buffer.data() + b.PayloadOffset(), payload, n) == 0);
  }
  return 0;
}
