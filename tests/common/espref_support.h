// An ESP peer for tests, written straight from RFC 4303 and the channel's
// wire rules with raw OpenSSL calls: it shares nothing with EspCrypto but the
// EspConfig record, so that the two can check each other.
//
// Key material layout (as the appliance sends it, from the client's side):
//   CBC: client-out key, client-in key, client-out HMAC key, client-in HMAC key
//   GCM: client-out key, client-in key, client-out salt(4), client-in salt(4)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/espconfig.h"

struct EspRefSuite {
  uint32_t calg;
  uint32_t halg;  // 0 for GCM
  const char* name;
};

// Every suite the channel speaks: AES-128/256-CBC with each HMAC, AES-128/256-GCM.
const std::vector<EspRefSuite>& AllEspSuites();

// A config with deterministic key bytes (seeded by seed) for the suite.
void MakeEspConfig(const EspRefSuite& suite, uint8_t seed, EspConfig* config);

// One direction of the peer: which keys it seals or opens with.
struct EspRefSide {
  bool gcm = false;
  uint32_t keyLength = 0;
  std::string digest;           // CBC: HMAC digest name
  std::vector<uint8_t> key;     // cipher key
  std::vector<uint8_t> macKey;  // CBC
  std::vector<uint8_t> salt;    // GCM, 4 bytes
  uint32_t spi = 0;             // as on the wire (network order in memory)
  uint32_t IcvLength() const;
  uint32_t IvLength() const { return gcm ? 8 : 16; }
};

// The peer's sending side (opened by the client's inbound keys) and its
// receiving side (the client's outbound keys).
EspRefSide PeerSender(const EspRefSuite& suite, const EspConfig& config);
EspRefSide PeerReceiver(const EspRefSuite& suite, const EspConfig& config);

// payload + padding 1..p + p + next header, p the smallest for 16-byte blocks.
std::vector<uint8_t> EspRefPlaintext(const std::vector<uint8_t>& payload, uint8_t nextHeader);

// Seals an already padded plaintext (see EspRefPlaintext) under the 64-bit
// sequence number with the given IV (ivLength bytes). Empty on an OpenSSL failure.
std::vector<uint8_t> EspRefSeal(const EspRefSide& side, uint64_t sequence,
                                const std::vector<uint8_t>& iv,
                                const std::vector<uint8_t>& plaintext);

// Opens a datagram whose high sequence bits are high; false on a bad ICV or
// padding. payload and nextHeader are set on success.
bool EspRefOpen(const EspRefSide& side, const std::vector<uint8_t>& datagram, uint32_t high,
                std::vector<uint8_t>* payload, uint8_t* nextHeader);
