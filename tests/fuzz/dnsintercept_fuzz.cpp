// DNS queries and answers from arbitrary bytes, carried in well-formed UDP
// datagrams to or from port 53 over IPv4 or IPv6, through the filter: no read
// outside the message, and an answer is changed in its RCODE and checksums
// only.
#include <vector>

#include "filter_fuzz_host.h"

using namespace filterfuzz;

namespace {

// Builds an IPv4 or IPv6 packet with a UDP header around n DNS bytes; every other byte, checksums
// included, stays zero. answer only swaps the source and destination addresses. For n = 10 over
// IPv4 the packet is 20 + 8 + 10 = 38 bytes.
std::vector<uint8_t> Wrap(const uint8_t* dns, size_t n, bool v6, bool answer) {
  const size_t header = v6 ? 40 : 20;
  std::vector<uint8_t> p(header + 8 + n, 0);
  const uint8_t vip4[4] = {10, 0, 0, 2}, server4[4] = {192, 0, 2, 53};
  const uint8_t vip6[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  const uint8_t server6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53};
  if (v6) {
    p[0] = 0x60;
    // The IPv6 payload length counts only the UDP header and DNS bytes, while the IPv4 total
    // length below counts the whole packet.
    p[4] = static_cast<uint8_t>((8 + n) >> 8);
    p[5] = static_cast<uint8_t>(8 + n);
    p[6] = 17;
    memcpy(&p[8], answer ? server6 : vip6, 16);
    memcpy(&p[24], answer ? vip6 : server6, 16);
  } else {
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[9] = 17;
    memcpy(&p[12], answer ? server4 : vip4, 4);
    memcpy(&p[16], answer ? vip4 : server4, 4);
  }
  uint8_t* udp = &p[header];
  udp[answer ? 1 : 3] = 53;
  udp[answer ? 3 : 1] = 0x35;
  udp[4] = static_cast<uint8_t>((8 + n) >> 8);
  udp[5] = static_cast<uint8_t>(8 + n);
  if (n != 0) memcpy(udp + 8, dns, n);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  // Empty input has no selector byte; the upper bound keeps every length within its 16-bit field,
  // since 20 + 8 + 64999 = 65027.
  if (size < 1 || size > 65000) return 0;
  Configure(world, data[0]);
  world.host.clientConfig.SetUsingProxy(false);
  // Byte 0 configures the world and also picks the family (bit 32) and the direction (bit 64).
  const bool v6 = data[0] & 32;
  const bool answer = data[0] & 64;
  auto packet = Wrap(data + 1, size - 1, v6, answer);
  const auto original = packet;
  const auto n = static_cast<uint32_t>(packet.size());
  if (answer) {
    if (v6)
      world.filter->FilterIn6(packet.data(), n);
    else
      world.filter->FilterIn(packet.data(), n);
    const size_t dns = (v6 ? 40 : 20) + 8;
    for (size_t i = 0; i < packet.size(); ++i) {
      if (packet[i] == original[i]) continue;
      // Allowed changes are the IPv4 header checksum, the UDP checksum just before the DNS
      // message, and the RCODE nibble of DNS byte 3 with its high four bits kept. For IPv4, dns is
      // 28, so bytes 10, 11, 26, 27 and 31 may change.
      const bool checksum = (!v6 && (i == 10 || i == 11)) || i == dns - 2 || i == dns - 1;
      Check(checksum || (i == dns + 3 && (packet[i] & 0xf0) == (original[i] & 0xf0)));
    }
  } else if (v6) {
    world.filter->FilterOut6(packet.data(), n);
  } else {
    world.filter->FilterOut(packet.data(), n);
  }
  return 0;
}
