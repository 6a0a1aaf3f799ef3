// What the appliance simulator does on each connection: the knobs of the
// handshake, the configuration it sends, and the actions it takes once the
// tunnel is up. Read from scenario lines (one directive a line, '#' starts a
// comment); tools/appliance/README.md lists the directives.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace appliance {

struct AddrSpec {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first 4, network order
};

struct AttrSpec {
  uint16_t code = 0;
  uint8_t type = 0;  // OptType
  std::vector<uint8_t> value;
};

// The configuration message body the simulator builds.
struct ConfigSpec {
  uint16_t configWord = 0;
  uint8_t mode = 1;
  uint32_t idle = 0;
  AddrSpec vip4{false, {10, 200, 0, 5}};
  bool hasVip4 = true;
  uint8_t prefix = 24;  // sent in the 1.1 form only
  AddrSpec vip6{true, {}};  // all zero: no IPv6 address
  std::vector<AddrSpec> dns, wins, excludes;
  std::vector<std::string> suffixes, rules;
  std::vector<AttrSpec> attrs;     // in order, after ssl-mtu and the extensions
  std::vector<std::string> ext;    // lines of the extension attribute text
  std::optional<uint16_t> sslMtu;
};

struct EspSpec {
  uint32_t spiIn = 0x1001, spiOut = 0x2002;  // as the appliance names them: rcvSpi, sndSpi
  uint16_t port = 4500;
  uint8_t mode = 1, cipher = 3, hmac = 3, noProbe = 0;
  std::optional<uint16_t> keyLength;  // sends a key of this length instead of the right one
};

enum class Step { kVersion, kTeam, kCapex, kClientVersion, kEspConfig, kAddrInfo, kCount };
const char* StepName(Step s);

enum class ActionKind {
  kAlertLog, kAlertMsgBox, kAlertAccess, kAlertKind, kShutdown, kExpectShutdown,
  kEchoData, kWaitData, kServe, kStall, kFloodEcho, kClose, kSend, kFlow, kEsp,
};

struct Action {
  ActionKind kind;
  std::array<uint32_t, 4> num{};   // numeric fields in directive order
  std::string text;                // trailing text (alert text, SHUTDOWN text)
  std::string caption;             // msgbox
  std::vector<std::string> params; // access alert parameters
  std::vector<uint8_t> raw;        // send
  bool hasReason = false;          // expect-shutdown with a reason
};

enum class AtWhat { kNone, kStall, kClose };

struct Scenario {
  uint16_t major = 1, minor = 2;
  uint32_t tunnelId = 0x00c0ffee;
  std::optional<std::array<uint8_t, 16>> token;
  bool grantEsp = false, grantGcm = false, grantSuspend = false;
  std::optional<uint32_t> lz4Threshold;
  std::optional<uint8_t> addrMode;   // default: echo the client's
  std::optional<bool> expectEspAck;  // default: either answer
  EspSpec esp;
  ConfigSpec config;
  size_t fragment = 0;
  // The connection (counted as --connections counts them) that is asked for
  // a client certificate after its TLS 1.3 handshake; 0: none. Right after
  // the handshake, unless one of the two below puts it later: once the ESP
  // peer has received this many probes of that connection, or this many
  // milliseconds after the handshake (0: not so).
  uint32_t certRequestConnection = 0;
  uint32_t certRequestAfterProbes = 0;
  uint32_t certRequestAfterMs = 0;
  // The connection whose actions run (the others only serve); 0: every one.
  uint32_t actionsConnection = 0;
  // The connection whose ClientHello is answered only after holdHelloMs
  // milliseconds, or once the file holdHelloUntil exists (a handshake that
  // takes its time); 0: none.
  uint32_t holdHelloConnection = 0;
  uint32_t holdHelloMs = 0;
  std::string holdHelloUntil;
  std::array<AtWhat, static_cast<size_t>(Step::kCount)> at{};
  bool echoData = false;
  // Packets from the tun device of at least this many bytes go to the client
  // LZ4-compressed (when LZ4 was agreed); unset: never.
  std::optional<uint32_t> compressFrom;
  // Lines for the optional peers (first word "esp-peer..." or "resume..."),
  // as written; each peer parses its own.
  std::vector<std::string> hookLines;
  std::vector<Action> actions;
};

// Applies one scenario line; false with *error set on a bad directive.
bool ParseScenarioLine(const std::string& line, Scenario* s, std::string* error);
// Applies every line of a file; the error names the line number.
bool LoadScenarioFile(const std::string& path, Scenario* s, std::string* error);

}  // namespace appliance
