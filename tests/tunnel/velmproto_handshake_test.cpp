// The protocol's steps from VERSION to ESTABLISHED and its close, driven by
// the appliance's messages through a test double of the tunnel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/vqclock.h"
#include "tunnel/velmproto_support.h"

namespace {

// Copies the bytes from index from up to, but not including, index to; from must not be past to,
// and to must not be past b.size().
Bytes Slice(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

// Reads the 32-bit reason of the last SHUTDOWN sent, big-endian, from the four bytes after the
// 4-byte header; for example 00 00 00 04 gives 4. With no SHUTDOWN, or one shorter than 8 bytes,
// it returns 0xffffffff, so any test expecting a real reason fails.
uint32_t ShutdownReason(const FakeHost& host) {
  Bytes m = host.LastSent(MT_SHUTDOWN);
  if (m.size() < 8) return 0xffffffff;
  return uint32_t{m[4]} << 24 | uint32_t{m[5]} << 16 | uint32_t{m[6]} << 8 | m[7];
}

// Time moves only when a test adds to now; both readings come from the same seconds, so a step of
// one second is also exactly 1e9 monotonic nanoseconds.
class StepClock : public VQClockSource {
 public:
  int64_t WallSeconds() override { return now; }
  int64_t MonotonicNs() override { return now * 1000000000; }
  int64_t now = 1700000000;
};

// A host that has come as far as the CAPEX reply (AUTH).
std::unique_ptr<FakeHost> HostInAuth() {
  // VERSION_ACK, carrying tunnel id 7, and AUTH_ACK arrive in one read; clearing the sent list
  // afterwards leaves callers seeing only what is sent from the CAPEX reply on.
  auto host = std::make_unique<FakeHost>();
  host->proto->EstablishTunnel();
  Feed(*host->proto, Msg(MT_VERSION_ACK, U32(7)) + Msg(MT_AUTH_ACK));
  host->ClearSent();
  return host;
}

TEST(VelmProtoHandshake, FreshConnectionWithoutEspReachesEstablished) {
  FakeHost host;
  host.clientConfig.SetEspEnabled(false);
  VelmProto& p = *host.proto;
  ASSERT_TRUE(p.EstablishTunnel());
  // The 4-byte body of VERSION_ACK becomes the tunnel id, checked below as 0x55.
  Feed(p, Msg(MT_VERSION_ACK, U32(0x55)));
  Feed(p, Msg(MT_AUTH_ACK));
  Feed(p, CapexReply({OptByte(CAP_ADDR_MODE, 1)}));
  Feed(p, Msg(MT_CLIENT_CONFIG, ConfigBody12()));
  EXPECT_EQ(p.GetState(), ProtoState::ESTABLISHED);
  EXPECT_EQ(host.tunnelConfig.tunnelId, 0x55u);
  EXPECT_EQ(host.SentTypes(), (std::vector<uint8_t>{MT_VERSION, MT_DISCARD, MT_TEAM, MT_CAPEX,
                                                    MT_CLIENT_ADDR_INFO, MT_CLIENT_CONFIG_ACK}));
  EXPECT_EQ(host.states, (std::vector<ProtoState>{ProtoState::VERSION_NEG, ProtoState::AUTH,
                                                  ProtoState::CAPEX, ProtoState::CLIENT_VERSION_NEG,
                                                  ProtoState::CLIENT_CONFIG, ProtoState::ESTABLISHED}));
  // Reaching ESTABLISHED leaves an echo pending, which the first tick sends.
  EXPECT_TRUE(p.echoPending.load());
}

TEST(VelmProtoHandshake, ApplianceVersion11UsesTheOldFormsThroughout) {
  FakeHost host;
  host.clientConfig.SetEspEnabled(false);
  VelmProto& p = *host.proto;
  p.EstablishTunnel();
  Feed(p, VersionMsg(1, 1, 0x99));
  EXPECT_EQ(p.version.load(), kProtoVersion11);
  // The VERSION_ACK answered to a 1.1 appliance is 8 bytes in all, header included, and its body
  // repeats the 0x99 id the VERSION carried.
  EXPECT_EQ(host.LastSent(MT_VERSION_ACK), (Bytes{0x10, 11, 0, 8, 0, 0, 0, 0x99}));
  Feed(p, Msg(MT_AUTH_ACK));
  Feed(p, CapexReply({}));
  // Under 1.1 the CAPEX reply alone does not advance the state; the client sends CLIENT_VERSION
  // and moves on only when CLIENT_VERSION_ACK comes.
  EXPECT_EQ(p.GetState(), ProtoState::CAPEX);  // waits for CLIENT_VERSION_ACK
  EXPECT_FALSE(host.LastSent(MT_CLIENT_VERSION).empty());
  Feed(p, Msg(MT_CLIENT_VERSION_ACK));
  Bytes info = host.LastSent(MT_CLIENT_ADDR_INFO);
  ASSERT_GE(info.size(), 32u);
  EXPECT_EQ(info[5], host.clientConfig.GetLastVipType());  // the 1.1 layout
  Feed(p, Msg(MT_CLIENT_CONFIG, ConfigBody11()));
  EXPECT_EQ(p.GetState(), ProtoState::ESTABLISHED);
  EXPECT_EQ(host.tunnelConfig.vip4Prefix, 24u);  // read by the 1.1 parser
}

// Each of 1.3, 2.0, 1.0 and 0.2 gets no VERSION_ACK, only a SHUTDOWN; the state stays CLOSING,
// because the SHUTDOWN_ACK never comes here.
TEST(VelmProtoHandshake, UnsupportedVersionsAreRefusedWithReason3) {
  const std::pair<uint16_t, uint16_t> versions[] = {{1, 3}, {2, 0}, {1, 0}, {0, 2}};
  for (auto [major, minor] : versions) {
    FakeHost host;
    host.proto->EstablishTunnel();
    Feed(*host.proto, VersionMsg(major, minor, 1));
    EXPECT_TRUE(host.LastSent(MT_VERSION_ACK).empty()) << major << "." << minor;
    EXPECT_EQ(ShutdownReason(host), uint32_t{ERROR_PROTOCOL_VERSION_MISMATCH});
    EXPECT_EQ(host.proto->GetState(), ProtoState::CLOSING);
  }
}

// Each row gives the options of the CAPEX reply and the four grants expected from them; espActive
// is expected to follow espEnabled in every row.
TEST(VelmProtoHandshake, CapabilityGrantsFollowTheReply) {
  struct Case {
    const char* name;
    std::vector<Bytes> options;
    bool esp, gcm, suspend, cmp;
  };
  const Case cases[] = {
      {"no options", {}, false, false, false, false},
      {"flags 0x0B", {OptU16(CAP_ESP_FLAGS, 0x0b)}, true, true, true, false},
      {"flags 0x07", {OptU16(CAP_ESP_FLAGS, 0x07)}, true, true, false, false},
      {"tunnel 0 then flags 1", {OptByte(CAP_ESP_TUNNEL, 0), OptU16(CAP_ESP_FLAGS, 1)}, true, false, false, false},
      {"tunnel 1", {OptByte(CAP_ESP_TUNNEL, 1)}, true, false, false, false},
      {"lz4 with threshold", {OptU32(CAP_LZ4_COMPRESSION, 200)}, false, false, false, true},
  };
  for (const Case& c : cases) {
    auto host = HostInAuth();
    // As in the ESP handshake, sessionContinues is false while the reply is handled, and the state
    // is expected to rest at CLIENT_VERSION_NEG.
    host->sessionContinues = false;
    Feed(*host->proto, CapexReply(c.options));
    VelmProto& p = *host->proto;
    EXPECT_EQ(p.espEnabled.load(), c.esp) << c.name;
    EXPECT_EQ(p.espActive.load(), c.esp) << c.name;
    EXPECT_EQ(host->tunnelConfig.espConfig.doEsp, c.esp) << c.name;
    EXPECT_EQ(p.gcmEnabled.load(), c.gcm) << c.name;
    EXPECT_EQ(host->tunnelConfig.gcmEnabled, c.gcm) << c.name;
    EXPECT_EQ(p.canSuspendEsp.load(), c.suspend) << c.name;
    EXPECT_EQ(p.cmpEnabled.load(), c.cmp) << c.name;
    EXPECT_EQ(host->tunnelConfig.lz4Enabled, c.cmp) << c.name;
    EXPECT_EQ(p.GetState(), ProtoState::CLIENT_VERSION_NEG) << c.name;
    // Every option is kept with origin 0.
    EXPECT_EQ(host->tunnelConfig.attributes.size(), c.options.size()) << c.name;
  }
  // A second host, left with sessionContinues as set, checks that the LZ4 option's 32-bit value is
  // kept as the compression threshold.
  auto host = HostInAuth();
  Feed(*host->proto, CapexReply({OptU32(CAP_LZ4_COMPRESSION, 200)}));
  EXPECT_EQ(host->tunnelConfig.cmpThreshold, 200u);
}

TEST(VelmProtoHandshake, CapabilityReplyFaultsShutDownWithReason4) {
  // An option record whose first length field claims 8 data bytes while the second, its padded
  // length, is only 4.
  Bytes shortPadded = U16(CAP_ESP_TUNNEL) + Bytes{0, 0} + U16(8) + U16(4) + Bytes(8, 1);
  struct Case {
    const char* name;
    Bytes message;
    const char* text;
  };
  // Each message must end in an invalid-message SHUTDOWN and CLOSING; only the address-mode case
  // also checks the text recorded in the error.
  const Case cases[] = {
      {"address mode differs", CapexReply({OptByte(CAP_ADDR_MODE, 2)}), "CAPEX:Unsupported Address Mode"},
      {"body shorter than its count", Msg(MT_CAPEX, U16(1)), nullptr},
      {"count beyond the options", Msg(MT_CAPEX, U16(3) + U16(0) + OptByte(CAP_ESP_TUNNEL, 1)), nullptr},
      {"padded below the data", Msg(MT_CAPEX, U16(1) + U16(0) + shortPadded), nullptr},
      {"record past the body", Msg(MT_CAPEX, U16(1) + U16(0) + Slice(OptU32(CAP_LZ4_COMPRESSION, 1), 0, 10)), nullptr},
      {"empty number", Msg(MT_CAPEX, U16(1) + U16(0) + U16(CAP_ESP_FLAGS) + Bytes{0, 0} + U16(0) + U16(4) + Bytes(4, 0)), nullptr},
  };
  for (const Case& c : cases) {
    auto host = HostInAuth();
    Feed(*host->proto, c.message);
    EXPECT_EQ(ShutdownReason(*host), uint32_t{ERROR_INVALID_MESSAGE}) << c.name;
    EXPECT_EQ(host->proto->GetState(), ProtoState::CLOSING) << c.name;
    if (c.text) {
      EXPECT_EQ(host->proto->GetErrorRecord().message, c.text) << c.name;
    }
  }
  // An option of a data type that ends the options is no fault.
  auto host = HostInAuth();
  // A record of data type 2; the count of 2 announces it, but the options end there, so the first
  // option, ESP tunnel 1, still takes effect.
  Bytes stop = U16(CAP_ESP_TUNNEL) + Bytes{2, 0} + U16(1) + U16(4) + Bytes(4, 1);
  Feed(*host->proto, Msg(MT_CAPEX, U16(2) + U16(0) + OptByte(CAP_ESP_TUNNEL, 1) + stop));
  EXPECT_TRUE(host->proto->espEnabled.load());
  EXPECT_TRUE(host->LastSent(MT_SHUTDOWN).empty());
}

// The body holds 8 SPI bytes (the first four are the receive SPI), port 4500, mode, cipher,
// digest, flag byte 1, two zero bytes, the announced key length, two zero bytes, and then keyBytes
// bytes of 0x5a, which may be fewer than announced.
Bytes EspConfigMsg(uint8_t mode, uint8_t calg, uint8_t halg, uint16_t keyLength, size_t keyBytes) {
  Bytes body = Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88} + U16(4500) +
               Bytes{mode, calg, halg, 1, 0, 0} + U16(keyLength) + U16(0) + Bytes(keyBytes, 0x5a);
  return Msg(MT_ESP_CONFIG, body);
}

// For each row only doEsp and the kept key differ: port, SPI and the probe flag are read even from
// a configuration that is refused.
TEST(VelmProtoHandshake, EspConfigIsValidatedAndAnsweredWithNack) {
  struct Case {
    const char* name;
    Bytes message;
    bool usable;
    uint32_t keyKept;  // bytes of key material kept
  };
  const Case cases[] = {
      {"GCM-128 with 40 bytes", EspConfigMsg(1, 3, 0, 40, 40), true, 40},
      {"CBC-256 SHA256 with 128 bytes", EspConfigMsg(2, 2, 3, 128, 128), true, 128},
      {"key length beyond the body", EspConfigMsg(1, 3, 0, 40, 20), false, 0},
      {"key too short for the cipher", EspConfigMsg(1, 4, 0, 40, 40), false, 0},
      {"unknown cipher", EspConfigMsg(1, 9, 0, 40, 40), false, 0},
      {"CBC without a digest", EspConfigMsg(1, 1, 0, 32, 32), false, 0},
      {"mode 0", EspConfigMsg(0, 3, 0, 0, 0), false, 0},
  };
  for (const Case& c : cases) {
    auto host = HostInAuth();
    Feed(*host->proto, CapexReply({OptU16(CAP_ESP_FLAGS, 0x0b)}));
    ASSERT_EQ(host->proto->GetState(), ProtoState::CLIENT_VERSION_NEG) << c.name;
    // With ESP granted, the address info is held back until the ESP configuration has been
    // handled.
    EXPECT_TRUE(host->LastSent(MT_CLIENT_ADDR_INFO).empty()) << c.name;  // waits for ESP_CONFIG
    host->sessionContinues = false;
    Feed(*host->proto, c.message);
    // The state reaches ESP_CONFIG whether or not the configuration is usable; usability shows
    // only in doEsp.
    EXPECT_EQ(host->proto->GetState(), ProtoState::ESP_CONFIG) << c.name;
    const EspConfig& esp = host->tunnelConfig.espConfig;
    EXPECT_EQ(esp.doEsp, c.usable) << c.name;
    EXPECT_EQ(esp.port, 4500) << c.name;
    EXPECT_FALSE(esp.doKPrb) << c.name;  // flag byte 1: no NAT probe
    const uint8_t rcv[] = {0x11, 0x22, 0x33, 0x44};
    EXPECT_EQ(std::memcmp(&esp.rcvSpi, rcv, 4), 0) << c.name;  // kept as it came
    EXPECT_EQ(esp.key.Length(), c.keyKept) << c.name;
    if (c.keyKept != 0) {
      EXPECT_EQ(Bytes(esp.key.Data(), esp.key.Data() + esp.key.Length()), Bytes(c.keyKept, 0x5a)) << c.name;
    }
    // The tunnel cannot start ESP in this build: NACK, then the address info.
    host->proto->SetEspEnabled(false);
    host->proto->ContinueProto();
    std::vector<uint8_t> types = host->SentTypes();
    ASSERT_GE(types.size(), 2u) << c.name;
    EXPECT_EQ(types[types.size() - 2], MT_ESP_CONFIG_NACK) << c.name;
    EXPECT_EQ(types.back(), MT_CLIENT_ADDR_INFO) << c.name;
  }
}

// Byte 10 of the 1.2 body holds the attribute count, and the one attribute is appended after the
// body.
Bytes ConfigWithSslMtu(uint16_t mtu) {
  Bytes body = ConfigBody12();
  body[10] = 1;  // one attribute
  return Msg(MT_CLIENT_CONFIG, body + OptU16(11, mtu));
}

// Going by the rows, a configured 1400 wins over the path, while with none the path 1492 gives
// 1440 over IPv4 and 1420 over IPv6, that is 52 and 72 below it. A configured 1100 is passed over
// for the path value, a path of 1000 yields 1492, and a configured 1500 stands above a path of
// 1200.
TEST(VelmProtoHandshake, TunnelMtuFromTheConfigurationOrThePath) {
  struct Case {
    uint16_t sslMtu, pathMtu;
    bool ipv6;
    uint16_t expected;
  };
  const Case cases[] = {
      {1400, 1492, false, 1400}, {0, 1492, false, 1440}, {0, 1492, true, 1420},
      {1100, 1492, false, 1440}, {0, 1000, false, 1492}, {1500, 1200, false, 1500},
  };
  for (const Case& c : cases) {
    auto host = HostInAuth();
    host->clientConfig.SetEspEnabled(false);
    host->pathMtu = c.pathMtu;
    host->sslIPv6 = c.ipv6;
    Feed(*host->proto, CapexReply({}));
    Feed(*host->proto, c.sslMtu ? ConfigWithSslMtu(c.sslMtu) : Msg(MT_CLIENT_CONFIG, ConfigBody12()));
    EXPECT_EQ(host->proto->tunnelMtu.load(), c.expected) << c.sslMtu << "/" << c.pathMtu;
    EXPECT_EQ(host->tunnelConfig.tunnelMtu, c.expected);
    EXPECT_EQ(host->proto->GetState(), ProtoState::ESTABLISHED);
  }
}

TEST(VelmProtoHandshake, MalformedConfigurationIsAProtocolError) {
  auto host = HostInAuth();
  host->clientConfig.SetEspEnabled(false);
  Feed(*host->proto, CapexReply({}));
  // Ten zero bytes are too short for a configuration; the result is an invalid-message SHUTDOWN,
  // and no acknowledgement is sent.
  Feed(*host->proto, Msg(MT_CLIENT_CONFIG, Bytes(10, 0)));
  EXPECT_EQ(ShutdownReason(*host), uint32_t{ERROR_INVALID_MESSAGE});
  EXPECT_TRUE(host->LastSent(MT_CLIENT_CONFIG_ACK).empty());
}

TEST(VelmProtoHandshake, ApplianceShutdownSetsTheErrorAndIsAcknowledged) {
  struct Case {
    Bytes message;
    int32_t exCode;
    const char* text;
  };
  // A reason of 0 becomes ERROR_SYSTEM only when text comes with it, and a body holding just the
  // reason leaves the text empty. A text length of 9 with 4 bytes present, or a body of 2 bytes,
  // is recorded as an invalid message. In every row SHUTDOWN_ACK is still the only reply, and the
  // state ends CLOSED.
  const Case cases[] = {
      {ShutdownMsg(3, "old client"), 3, "old client"},
      {ShutdownMsg(4, ""), 4, ""},
      {ShutdownMsg(9, "system"), 9, "system"},
      {ShutdownMsg(12, ""), 12, ""},
      {ShutdownMsg(0, "oops"), ERROR_SYSTEM, "oops"},
      {ShutdownMsg(0, ""), 0, ""},
      {Msg(MT_SHUTDOWN, U32(13)), 13, ""},
      {Msg(MT_SHUTDOWN, U32(3) + U16(9) + U16(4) + Bytes(4, 'a')), ERROR_INVALID_MESSAGE,
       "SHUTDOWN:Invalid message"},
      {Msg(MT_SHUTDOWN, U16(3)), ERROR_INVALID_MESSAGE, "SHUTDOWN:Invalid message"},
  };
  for (const Case& c : cases) {
    auto host = EstablishedHost();
    Feed(*host->proto, c.message);
    EXPECT_EQ(host->SentTypes(), std::vector<uint8_t>{MT_SHUTDOWN_ACK});
    EXPECT_EQ(host->proto->GetState(), ProtoState::CLOSED);
    EXPECT_EQ(host->proto->GetErrorRecord().exCode, c.exCode) << c.text;
    EXPECT_EQ(host->proto->GetErrorRecord().message, c.text);
  }
}

TEST(VelmProtoHandshake, ClientShutdownSendsOnceAndEndsOnAck) {
  auto host = EstablishedHost();
  VelmProto& p = *host->proto;
  EXPECT_TRUE(p.ShutdownTunnel(true));
  // A second stop while the first is under way returns false and sends nothing.
  EXPECT_FALSE(p.ShutdownTunnel(true));
  EXPECT_EQ(host->SentTypes(), std::vector<uint8_t>{MT_SHUTDOWN});
  // IsClosed already holds while the client waits for SHUTDOWN_ACK, before the state reaches
  // CLOSED.
  EXPECT_TRUE(p.IsClosed());
  Feed(p, Msg(MT_SHUTDOWN_ACK));
  EXPECT_EQ(p.GetState(), ProtoState::CLOSED);
}

TEST(VelmProtoHandshake, UnusableTokenEndsTheStartWithAnError) {
  // Each of these tokens stops the start before TEAM is sent.
  for (const char* token : {"", "AAECAwQFBgcICQoLDA0O", "not base64 at all"}) {
    FakeHost host;
    host.clientConfig.SetSessionToken(token);
    host.proto->EstablishTunnel();
    Feed(*host.proto, Msg(MT_VERSION_ACK, U32(1)));
    EXPECT_TRUE(host.LastSent(MT_TEAM).empty()) << token;
    // The fault is the client's: no SHUTDOWN reason of the appliance's own
    // checks is claimed, the connection just closes with the error.
    EXPECT_TRUE(host.LastSent(MT_SHUTDOWN).empty()) << token;
    EXPECT_EQ(host.proto->GetState(), ProtoState::CLOSED);
    EXPECT_EQ(host.proto->GetErrorRecord().eCode, EINVAL) << token;
    EXPECT_EQ(host.proto->GetErrorRecord().exCode, 0) << token;
    EXPECT_EQ(host.proto->GetErrorRecord().message, "TEAM:Invalid session token");
  }
  // A token that cannot be turned into TEAM because the cipher fails ends the same way, with
  // EINVAL and no SHUTDOWN.
  FakeHost host;
  host.cipher.fail = true;
  host.proto->EstablishTunnel();
  Feed(*host.proto, Msg(MT_VERSION_ACK, U32(1)));
  EXPECT_TRUE(host.LastSent(MT_TEAM).empty());
  EXPECT_TRUE(host.LastSent(MT_SHUTDOWN).empty());
  EXPECT_EQ(host.proto->GetErrorRecord().eCode, EINVAL);
}

TEST(VelmProtoHandshake, StepsAndClosingWithoutAnswerTimeOut) {
  StepClock clock;
  // The clock source is process-wide; EXPECT rather than ASSERT is used below, so the reset to
  // nullptr at the end is always reached.
  VQClock::SetSource(&clock);
  {
    FakeHost host;  // waits for the appliance's VERSION answer
    host.proto->EstablishTunnel();
    // One second short of kStepTimeoutSec the step still waits; the next second reaches the bound
    // and closes it.
    clock.now += VelmProto::kStepTimeoutSec - 1;
    host.proto->HandleTick();
    EXPECT_EQ(host.proto->GetState(), ProtoState::INIT);
    clock.now += 1;
    host.proto->HandleTick();
    EXPECT_EQ(host.proto->GetState(), ProtoState::CLOSED);
    // The time-out is this side's error, never a reason sent to the appliance.
    EXPECT_EQ(host.proto->GetErrorRecord().eCode, ETIMEDOUT);
    EXPECT_EQ(host.proto->GetErrorRecord().exCode, 0);
    EXPECT_TRUE(host.LastSent(MT_SHUTDOWN).empty());
  }
  {
    auto host = EstablishedHost();  // no timer while established
    // Three whole time-out spans pass while ESTABLISHED without any effect.
    clock.now += 3 * VelmProto::kStepTimeoutSec;
    host->proto->HandleTick();
    EXPECT_EQ(host->proto->GetState(), ProtoState::ESTABLISHED);
    host->proto->ShutdownTunnel(true);  // no SHUTDOWN_ACK comes
    // Once the stop is under way, the timer runs again, and one span without SHUTDOWN_ACK closes
    // the connection.
    clock.now += VelmProto::kStepTimeoutSec;
    host->proto->HandleTick();
    EXPECT_EQ(host->proto->GetState(), ProtoState::CLOSED);
    EXPECT_EQ(host->proto->GetErrorRecord().eCode, ETIMEDOUT);
    EXPECT_EQ(host->proto->GetErrorRecord().exCode, 0);
    const std::vector<uint8_t> sent = host->SentTypes();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), MT_SHUTDOWN), 1) << "only the stop's own SHUTDOWN";
  }
  VQClock::SetSource(nullptr);
}

TEST(VelmProtoHandshake, AlertsReachTheTunnelWholeAndMalformedOnesDoNot) {
  // A valid alert of each known kind, plus kind 9, is handed to the tunnel byte for byte, header
  // included, and the connection stays established.
  const Bytes logAlert = Msg(MT_ALERT, Bytes{0, 0} + U16(5) + U16(2) + Bytes{3, 0, 0, 0, 0, 0} + Bytes{'h', 'i', 0, 0});
  const Bytes boxAlert = Msg(MT_ALERT, Bytes{1, 0} + U16(1) + Bytes{2, 3, 0, 0, 0, 0} + U16(4) +
                                           Bytes{'t', 'e', 'x', 't'} + Bytes(4, 0) + Bytes{'c', 'a', 'p', 0});
  const Bytes accessAlert = Msg(MT_ALERT, Bytes{2, 0, 0, 0, 7, 0, 0, 2} + U16(0) + U16(1) + Bytes{'a'} +
                                              U16(0) + U16(2) + Bytes{'b', 'c'});
  const Bytes otherKind = Msg(MT_ALERT, Bytes{9, 0, 0, 0});
  for (const Bytes& alert : {logAlert, boxAlert, accessAlert, otherKind}) {
    auto host = EstablishedHost();
    Feed(*host->proto, alert);
    EXPECT_EQ(host->alerts, std::vector<Bytes>{alert});
    EXPECT_EQ(host->proto->GetState(), ProtoState::ESTABLISHED);
  }
  // Each of these fails its kind's checks: missing fields, a text of 40 bytes claimed with 4
  // present, 3 parameters announced with 1 present, or no body at all.
  const Bytes malformed[] = {
      Msg(MT_ALERT, Bytes{0, 0} + U16(5)),                                   // log without its fields
      Msg(MT_ALERT, Bytes{1, 0} + U16(1) + Bytes{2, 3, 0, 0, 0, 0} + U16(40) + Bytes(4, 'x')),
      Msg(MT_ALERT, Bytes{2, 0, 0, 0, 7, 0, 0, 3} + U16(0) + U16(1) + Bytes{'a'}),  // 3 params, 1 there
      Msg(MT_ALERT),
  };
  for (const Bytes& alert : malformed) {
    auto host = EstablishedHost();
    Feed(*host->proto, alert);
    EXPECT_TRUE(host->alerts.empty());
    EXPECT_EQ(ShutdownReason(*host), uint32_t{ERROR_INVALID_MESSAGE});
  }
}

TEST(VelmProtoHandshake, EchoRequestsAreAnsweredWithTheirOwnBytes) {
  auto host = EstablishedHost();
  Feed(*host->proto, Msg(MT_ECHO_REQ, Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  // The reply is a 12-byte message whose 8 body bytes are the request's own.
  EXPECT_EQ(host->LastSent(MT_ECHO_RSP), (Bytes{0x10, 27, 0, 12, 1, 2, 3, 4, 5, 6, 7, 8}));
  // A body that is not 8 bytes long is an invalid message.
  Feed(*host->proto, Msg(MT_ECHO_REQ, Bytes{1, 2, 3}));
  EXPECT_EQ(ShutdownReason(*host), uint32_t{ERROR_INVALID_MESSAGE});
}

TEST(VelmProtoHandshake, FirstTickAfterEstablishedSendsOneEcho) {
  auto host = EstablishedHost();
  // The second tick sends nothing more while the first echo is still unanswered.
  host->proto->HandleTick();
  host->proto->HandleTick();
  EXPECT_EQ(host->SentTypes(), std::vector<uint8_t>{MT_ECHO_REQ});
}

}  // namespace
