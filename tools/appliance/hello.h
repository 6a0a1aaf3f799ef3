// The appliance's look at a client's first TLS record: is the ClientHello
// marked for the tunnel protocol (ALPN "RIVIV", or the private compression
// method 0xEC), and the record with that method removed, as the TLS stack
// must see it so that both ends hash the same transcript.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace appliance {

inline constexpr uint8_t kCompressionMark = 0xEC;
inline constexpr char kAlpnId[] = "RIVIV";
inline constexpr size_t kMaxRecordBody = 16384 + 2048;

struct HelloInfo {
  std::vector<uint8_t> compression;   // methods as they came
  int markIndex = -1;                 // index of 0xEC in them, -1 when absent
  std::vector<std::string> alpn;      // offered protocols, in order
  std::string sni;
};

// Reads one whole handshake record holding one whole ClientHello. False (with
// why) when it is anything else. *unmarked gets the record with every 0xEC
// method removed and the record and handshake lengths shrunk to match.
bool InspectClientHello(std::span<const uint8_t> record, HelloInfo* info,
                        std::vector<uint8_t>* unmarked, std::string* why);

}  // namespace appliance
