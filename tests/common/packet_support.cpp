/*
 * Builds synthetic IPv4 or IPv6 packets: a header, a 4-byte port word, then a payload of repeating
 * text or xorshift noise. Every multi-byte field is written big-endian through Put16 and Put32.
 */
#include "packet_support.h"

namespace {

void Put16(std::vector<uint8_t>* p, size_t at, uint16_t v) {
  (*p)[at] = static_cast<uint8_t>(v >> 8);
  (*p)[at + 1] = static_cast<uint8_t>(v);
}

void Put32(std::vector<uint8_t>* p, size_t at, uint32_t v) {
  Put16(p, at, static_cast<uint16_t>(v >> 16));
  Put16(p, at + 2, static_cast<uint16_t>(v));
}

}  // namespace

std::vector<uint8_t> MakePacket(const PacketShape& shape) {
  // IPv4 uses ihl words, e.g. ihl 6 gives 24 bytes with NOP bytes at 20..23; IPv6 is a fixed 40.
  const size_t header = shape.version == 4 ? shape.ihl * 4u : 40;
  std::vector<uint8_t> p(header + 4 + shape.payload, 0);
  if (shape.version == 4) {
    p[0] = static_cast<uint8_t>(0x40 | shape.ihl);
    Put16(&p, 2, static_cast<uint16_t>(p.size()));
    Put16(&p, 6, shape.fragment);
    p[8] = 64;
    p[9] = shape.protocol;
    Put32(&p, 12, shape.source);
    Put32(&p, 16, shape.destination);
    for (size_t i = 20; i < header; ++i) p[i] = 0x01;  // NOP options
  } else {
    p[0] = 0x60;
    Put16(&p, 4, static_cast<uint16_t>(p.size() - 40));
    p[6] = shape.protocol;
    p[7] = 64;
    p[8] = 0xfd;
    p[24] = 0xfd;
    Put32(&p, 20, shape.source);
    Put32(&p, 36, shape.destination);
  }
  Put16(&p, header, shape.sourcePort);
  Put16(&p, header + 2, shape.destinationPort);
  // Seed 0 gives x = 1 rather than 0, a state xorshift would never leave.
  uint32_t x = shape.randomSeed * 2654435761u + 1;
  const char* text = "GET /index.html HTTP/1.1\r\nHost: intranet.example\r\n";
  for (size_t i = 0; i < shape.payload; ++i) {
    if (shape.compressible) {
      // The text is exactly 50 characters, so i % 50 cycles through it without its terminator.
      p[header + 4 + i] = static_cast<uint8_t>(text[i % 50]);
    } else {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      p[header + 4 + i] = static_cast<uint8_t>(x);
    }
  }
  return p;
}
