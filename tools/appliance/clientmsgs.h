// The client's messages as the appliance reads and checks them. Each Parse*
// reads through the bounded reader, reports every departure from the message
// layout as a violation, and answers false when the message is unusable.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "tools/appliance/report.h"
#include "tools/appliance/wire.h"

namespace appliance {

struct VersionMsg {
  uint16_t major = 0, minor = 0;
  uint32_t tunnelId = 0;
  std::string locale;
};
struct TeamMsg {
  std::array<uint8_t, 16> token{};
};
struct CapexMsg {
  uint8_t addrMode = 0, launchMode = 0, esp = 0, oldCompression = 0, lz4 = 0;
  uint16_t espFlags = 0;
  std::string osName, osVersion, clientVersion;
};
struct ClientVersionMsg {
  uint16_t first = 0, second = 0;
  uint32_t third = 0;
};
struct AddrInfoMsg {
  unsigned entries = 0, addresses = 0, options = 0;
  std::string machine;
  uint32_t lastVip = 0;
  bool amid = false;
};
struct ShutdownMsg {
  uint32_t reason = 0;
  std::string text;
};

bool ParseVersion(const Message& m, VersionMsg* out, Report* report);
bool ParseTeam(const Message& m, TeamMsg* out, Report* report);
bool ParseCapex(const Message& m, CapexMsg* out, Report* report);
bool ParseClientVersion(const Message& m, ClientVersionMsg* out, Report* report);
bool ParseAddrInfo(const Message& m, bool v11, AddrInfoMsg* out, Report* report);
bool ParseShutdown(const Message& m, ShutdownMsg* out, Report* report);
// A message that must be exactly `length` bytes long.
bool CheckLength(const Message& m, size_t length, Report* report);

}  // namespace appliance
