// The bodies of the messages the appliance sends, built from the scenario.
// Pure functions; the framing (plain or extended) is the MessageWriter's.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "tools/appliance/scenario.h"
#include "tools/appliance/wire.h"

namespace appliance {

// Capability reply option codes (the request uses the same ones).
enum CapOption : uint16_t {
  CAP_ADDR_MODE = 1, CAP_OS_NAME = 2, CAP_OS_VERSION = 3, CAP_ESP_TUNNEL = 5,
  CAP_OLD_COMPRESSION = 6, CAP_LAUNCH_MODE = 7, CAP_LZ4_COMPRESSION = 8, CAP_ESP_FLAGS = 11,
  CAP_CLIENT_VERSION = 12,
};
inline constexpr uint16_t kEspFlagEsp = 1, kEspFlagGcm = 2, kEspFlagSuspendAsk = 4, kEspFlagSuspendGrant = 8;

// Configuration attribute codes the simulator writes itself.
inline constexpr uint16_t kAttrExtensions = 10, kAttrSslMtu = 11;

BodyWriter VersionBody(uint16_t major, uint16_t minor, uint32_t tunnelId);
BodyWriter TunnelIdBody(uint32_t tunnelId);
BodyWriter ShutdownBody(uint32_t reason, std::string_view text);
BodyWriter CapexReply(const Scenario& s, uint8_t addrMode);
// Key bytes the cipher and HMAC codes call for (0 for unknown codes).
size_t EspKeyLength(uint8_t cipher, uint8_t hmac);
// key: the material sent (its length is the key length field).
BodyWriter EspConfigBody(const EspSpec& e, const std::vector<uint8_t>& key);
// The configuration body in the form of protocol 1.2, or of 1.1 (IPv4 only:
// IPv6 DNS, WINS and exclude entries are left out of that form).
BodyWriter ConfigBody(const ConfigSpec& c, bool v11);
// ALERT bodies of the alert actions; other actions give an empty body.
BodyWriter AlertBody(const Action& a);

}  // namespace appliance
