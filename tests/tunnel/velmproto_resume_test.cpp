// Resumption of a lost tunnel: the two RESUME_REQ forms byte by byte, the
// appliance's FLOW_DUMP_REQ and RESUME_ACK, the resume decision, and a whole
// resumption after which packets flow again.
#include <gtest/gtest.h>

#include <cerrno>
#include <netinet/in.h>

#include <cstring>

#include "common/vqclock.h"
#include "tunnel/packetfilter.h"
#include "tunnel/velmproto_support.h"

namespace {

// Sets only the family, the four address bytes in the order given, and len; the port and any other
// bytes keep whatever SockAddrBuf's construction left in them.
SockAddrBuf V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  SockAddrBuf s;
  auto* sin = reinterpret_cast<sockaddr_in*>(&s.addr);
  sin->sin_family = AF_INET;
  const uint8_t bytes[4] = {a, b, c, d};
  std::memcpy(&sin->sin_addr, bytes, 4);
  s.len = sizeof(sockaddr_in);
  return s;
}

// Big-endian read with no bounds check, so the caller must keep at + 1 below m.size(); for example
// bytes {0x00, 0xb4} give 180.
uint16_t U16At(const Bytes& m, size_t at) { return static_cast<uint16_t>(m[at] << 8 | m[at + 1]); }

// The option records of a RESUME_REQ, from `at`: (code, data bytes).
std::vector<std::pair<uint16_t, Bytes>> Options(const Bytes& m, size_t at) {
  std::vector<std::pair<uint16_t, Bytes>> out;
  // Each record has an 8-byte header (code at 0..1, length at 4..5, padded length at 6..7)
  // followed by padded data bytes. An OptByte record is 12 bytes, so it yields (code, {v}) and
  // moves on by 12. A record whose padding is shorter than its length, or that runs past the end,
  // ends the walk without an error.
  while (at + 8 <= m.size()) {
    const uint16_t code = U16At(m, at), length = U16At(m, at + 4), padded = U16At(m, at + 6);
    if (padded < length || at + 8 + padded > m.size()) break;
    out.emplace_back(code, Bytes(m.begin() + at + 8, m.begin() + at + 8 + length));
    at += 8 + padded;
  }
  return out;
}

// An established tunnel of the version whose connection was lost; the
// session has decided to resume it.
std::unique_ptr<FakeHost> LostTunnel(uint16_t minor) {
  auto host = EstablishedHost(minor);
  host->tunnelConfig.dnsServers = {V4(10, 0, 0, 53), V4(10, 0, 0, 54)};
  // The session keeps the addresses at CLIENT_CONFIG.
  host->clientConfig.SetLastConfig(host->tunnelConfig);
  // A tunnel lost while established must be resumable; the decision test checks this case on its
  // own.
  EXPECT_TRUE(host->proto->CheckResume());
  // Clearing the writes and states leaves only what ResumeTunnel and later steps produce.
  host->ClearSent();
  host->states.clear();
  return host;
}

TEST(VelmProtoResume, RequestFormsCarryTheOldTunnel) {
  struct Case {
    const char* name;
    uint16_t minor;
    size_t length;
    size_t optionsAt;
  };
  // The options offset is where the server list ends: for 1.2, two 20-byte records from byte 68;
  // for 1.1, two 4-byte addresses from byte 48.
  const Case cases[] = {
      {"1.2, two DNS servers, no AMID", 2, 180, 68 + 40},
      {"1.1, two DNS servers, no AMID", 1, 128, 48 + 8},
  };
  for (const Case& c : cases) {
    auto host = LostTunnel(c.minor);
    ASSERT_TRUE(host->proto->ResumeTunnel()) << c.name;
    // The request is followed at once by a DISCARD message.
    EXPECT_EQ(host->SentTypes(), (std::vector<uint8_t>{MT_RESUME_REQ, MT_DISCARD})) << c.name;
    EXPECT_EQ(host->proto->GetState(), ProtoState::RESUMING) << c.name;
    EXPECT_TRUE(host->proto->resuming.load()) << c.name;
    const Bytes m = host->LastSent(MT_RESUME_REQ);
    ASSERT_EQ(m.size(), c.length) << c.name;
    // The length field counts the whole message, including its 4-byte header.
    EXPECT_EQ(U16At(m, 2), c.length) << c.name;
    EXPECT_EQ(m[5], 2) << c.name;  // DNS servers
    EXPECT_EQ(m[6], 0) << c.name;  // WINS servers
    EXPECT_EQ(m[7], 6) << c.name;  // options
    // Two 16-bit sizes of 16, then the 16 token bytes set in FakeHost, which PassCipher passes
    // through unchanged.
    const size_t tokenAt = c.minor == 2 ? 48 : 28;
    EXPECT_EQ(Bytes(m.begin() + tokenAt, m.begin() + tokenAt + 4), U16(16) + U16(16)) << c.name;
    for (uint8_t i = 0; i < 16; ++i) EXPECT_EQ(m[tokenAt + 4 + i], i) << c.name;
    if (c.minor == 2) {
      EXPECT_EQ(m[4], 0xff);
      EXPECT_EQ(Bytes(m.begin() + 8, m.begin() + 12), U32(0x10002));
      EXPECT_EQ(Bytes(m.begin() + 12, m.begin() + 16), Bytes({10, 0, 0, 2}));  // last vip
      // Server records: family 2, address in bytes 4..7.
      EXPECT_EQ(Bytes(m.begin() + 68, m.begin() + 88),
                Bytes({2, 0, 0, 0, 10, 0, 0, 53}) + Bytes(12, 0));
    } else {
      EXPECT_EQ(Bytes(m.begin() + 8, m.begin() + 12), Bytes({10, 0, 0, 2}));
      EXPECT_EQ(Bytes(m.begin() + 48, m.begin() + 56), Bytes({10, 0, 0, 53, 10, 0, 0, 54}));
    }
    const auto options = Options(m, c.optionsAt);
    ASSERT_EQ(options.size(), 6u) << c.name;
    const std::vector<uint16_t> codes = {CAP_LAUNCH_MODE, CAP_ESP_TUNNEL, CAP_OLD_COMPRESSION,
                                         CAP_LZ4_COMPRESSION, CAP_ESP_FLAGS, 1};
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(options[i].first, codes[i]) << c.name << " " << i;
    // EstablishedHost turns ESP off, so the ESP flags value is zero.
    EXPECT_EQ(options[4].second, U16(0)) << c.name;  // no ESP
    // The code-1 record has length 0 but padded length 4, so its header's padded field sits 6
    // bytes before the end of the message.
    EXPECT_TRUE(options[5].second.empty()) << c.name;
    // The AMID record closes the message with padded length 4.
    EXPECT_EQ(U16At(m, m.size() - 6), 4) << c.name;
  }
}

// The option values follow the tunnelConfig fields changed after the loss. Without ESP the tunnel
// byte and the flags are 0 whatever gcm and suspend say. With ESP, bit 0 is set and gcm and
// suspend add 2 and 4: esp+gcm+suspend gives 7. The LZ4 byte follows lz4 alone.
TEST(VelmProtoResume, AgreedFeaturesNotWishesAreSent) {
  struct Case {
    bool esp, gcm, suspend, lz4;
    uint8_t espTunnel;
    uint16_t espFlags;
  };
  const Case cases[] = {
      {true, true, false, false, 1, 3},
      {true, true, true, true, 1, 7},
      {true, false, false, false, 1, 1},
      {false, true, true, true, 0, 0},
  };
  for (const Case& c : cases) {
    auto host = LostTunnel(2);
    host->tunnelConfig.espConfig.doEsp = c.esp;
    host->tunnelConfig.gcmEnabled = c.gcm;
    host->tunnelConfig.canSuspendEsp = c.suspend;
    host->tunnelConfig.lz4Enabled = c.lz4;
    ASSERT_TRUE(host->proto->ResumeTunnel());
    // 108 is the options offset of a 1.2 request.
    const auto options = Options(host->LastSent(MT_RESUME_REQ), 108);
    ASSERT_EQ(options.size(), 6u);
    EXPECT_EQ(options[1].second, Bytes{c.espTunnel});
    EXPECT_EQ(options[3].second, Bytes{static_cast<uint8_t>(c.lz4)});
    EXPECT_EQ(options[4].second, U16(c.espFlags));
  }
}

// Three refusals: the token cannot be encrypted, the tunnel is still established, or the SSL write
// fails. None of them leaves the protocol in RESUMING.
TEST(VelmProtoResume, NoRequestWithoutTokenOrWhileEstablished) {
  auto host = LostTunnel(2);
  // With fail set, PassCipher::Crypt returns false, so no token is available.
  host->cipher.fail = true;
  EXPECT_FALSE(host->proto->ResumeTunnel());
  EXPECT_TRUE(host->sslWrites.empty());
  EXPECT_NE(host->proto->GetState(), ProtoState::RESUMING);

  auto established = EstablishedHost();
  EXPECT_FALSE(established->proto->ResumeTunnel());
  EXPECT_TRUE(established->sslWrites.empty());

  auto failing = LostTunnel(2);
  failing->writeOk = false;
  EXPECT_FALSE(failing->proto->ResumeTunnel());
  EXPECT_NE(failing->proto->GetState(), ProtoState::RESUMING);
}

TEST(VelmProtoResume, FlowDumpWithoutFlowsIsEightBytes) {
  auto host = LostTunnel(2);
  ASSERT_TRUE(host->proto->ResumeTunnel());
  // The request's 4-byte body is the new tunnel id, and it is stored in tunnelConfig.
  Feed(*host->proto, Msg(MT_FLOW_DUMP_REQ, U32(0x4242)));
  EXPECT_EQ(host->tunnelConfig.tunnelId, 0x4242u);
  // With no flows the reply holds only a zero count: 4 header bytes plus 4 count bytes.
  EXPECT_EQ(host->LastSent(MT_FLOW_DUMP_RSP), Msg(MT_FLOW_DUMP_RSP, U32(0)));
  // A short request is a protocol error.
  Feed(*host->proto, Msg(MT_FLOW_DUMP_REQ, Bytes{1, 2}));
  EXPECT_EQ(host->proto->GetState(), ProtoState::CLOSING);
}

// A TCP packet 10.1.2.3:1234 -> 10.9.9.9:443.
Bytes TcpPacket() {
  // IPv4 header 0x45 means version 4 with a 20-byte header; the total length is 40 and protocol 6
  // is TCP. The ports are 0x04d2 = 1234 and 0x01bb = 443, and byte 32 gives a TCP data offset of 5
  // words.
  Bytes p(40, 0);
  p[0] = 0x45, p[3] = 40, p[9] = 6;
  p[12] = 10, p[13] = 1, p[14] = 2, p[15] = 3;
  p[16] = 10, p[17] = 9, p[18] = 9, p[19] = 9;
  p[20] = 0x04, p[21] = 0xd2, p[22] = 0x01, p[23] = 0xbb;
  p[32] = 0x50;
  return p;
}

TEST(VelmProtoResume, FlowDumpReportsTheOldAddressesFlowsByVersion) {
  const Bytes ports = Bytes{0x04, 0xd2, 0x01, 0xbb};
  struct Case {
    uint16_t minor;
    Bytes record;
  };
  // In a 1.1 record the source address appears with its bytes reversed, the destination appears in
  // order, and the ports and then the protocol byte follow. In a 1.2 record each address is a
  // 20-byte record: family 2, the 4 address bytes, then 12 zeros.
  const Case cases[] = {
      {1, Bytes{3, 2, 1, 10, 9, 9, 9, 10} + ports + Bytes{6, 0, 0, 0}},
      {2, Bytes{2, 0, 0, 0, 10, 1, 2, 3} + Bytes(12, 0) + Bytes{2, 0, 0, 0, 10, 9, 9, 9} +
              Bytes(12, 0) + ports + Bytes{6, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    auto host = LostTunnel(c.minor);
    // Only flows whose source is this address are reported, so the second packet's flow is left
    // out.
    host->tunnelConfig.vip4 = V4(10, 1, 2, 3);
    VelmProto& p = *host->proto;
    const Bytes tcp = TcpPacket();
    Bytes other = tcp;
    other[15] = 4;  // from another address: not reported
    for (const Bytes* packet : {&tcp, static_cast<const Bytes*>(&other)}) {
      // Each packet makes one flow-table entry; releasing the reference leaves the entry in the
      // table.
      Flow* f = p.GetFlowTable().GetFlow(std::span<const uint8_t>(*packet));
      ASSERT_NE(f, nullptr);
      p.GetFlowTable().ReleaseFlow(f);
    }
    ASSERT_TRUE(p.ResumeTunnel());
    Feed(p, Msg(MT_FLOW_DUMP_REQ, U32(1)));
    // Here U32(1) is the flow count, while in the request it was the tunnel id.
    EXPECT_EQ(host->LastSent(MT_FLOW_DUMP_RSP), Msg(MT_FLOW_DUMP_RSP, U32(1) + c.record))
        << "1." << c.minor;
    // The flows are purged once the tunnel is established again.
    Feed(p, Msg(MT_RESUME_ACK));
    // Both flows are gone, including the one that was never reported.
    EXPECT_EQ(p.GetFlowTable().GetFlowCount(), 0u);
  }
}

TEST(VelmProtoResume, AckWithoutFreshEspConfigGoesOnWithoutEsp) {
  auto host = LostTunnel(2);
  VelmProto& p = *host->proto;
  p.espEnabled = true;
  host->tunnelConfig.espConfig.doEsp = true;
  ASSERT_TRUE(p.ResumeTunnel());
  Feed(p, Msg(MT_RESUME_ACK));
  EXPECT_EQ(p.GetState(), ProtoState::ESTABLISHED);
  // An ACK without a fresh ESP configuration clears ESP both in the protocol and in tunnelConfig.
  EXPECT_FALSE(p.espEnabled.load());
  EXPECT_FALSE(host->tunnelConfig.espConfig.doEsp);
  EXPECT_FALSE(p.resuming.load());
  // Once established again, an echo is marked as pending.
  EXPECT_TRUE(p.echoPending.load());
}

TEST(VelmProtoResume, ResumedTunnelCarriesPacketsAgain) {
  auto host = LostTunnel(2);
  VelmProto& p = *host->proto;
  ASSERT_TRUE(p.ResumeTunnel());
  // Outside ESTABLISHED nothing passes.
  Bytes packet(40, 0);
  packet[0] = 0x45, packet[3] = 40, packet[9] = 253;
  packet[12] = 10, packet[15] = 2, packet[16] = 10, packet[17] = 9, packet[18] = 9, packet[19] = 9;
  StreamBuf in;
  in.Assign(packet.data(), packet.size());
  p.SendPacket(in);
  // While RESUMING, SendPacket writes nothing, so the sent list still holds only the request pair.
  EXPECT_EQ(host->SentTypes(), (std::vector<uint8_t>{MT_RESUME_REQ, MT_DISCARD}));
  // Both messages arrive in one buffer, so Receive must split consecutive messages.
  Feed(p, Msg(MT_FLOW_DUMP_REQ, U32(7)) + Msg(MT_RESUME_ACK));
  ASSERT_EQ(p.GetState(), ProtoState::ESTABLISHED);
  in.Assign(packet.data(), packet.size());
  EXPECT_TRUE(p.SendPacket(in));
  // The DATA body is the raw packet, unchanged.
  EXPECT_EQ(host->LastSent(MT_DATA), Msg(MT_DATA, packet));
}

TEST(VelmProtoResume, DecisionFollowsStateAndReason) {
  struct Case {
    const char* name;
    Bytes appliance;  // what arrives before the loss
    bool shutdownFirst;
    bool resumable;
  };
  // Only a loss while established, or a shutdown carrying ERROR_RESUME, is resumable; any other
  // shutdown reason, or a client-side ShutdownTunnel, is not.
  const Case cases[] = {
      {"lost while established", {}, false, true},
      {"appliance asked for resumption", ShutdownMsg(ERROR_RESUME, "again"), false, true},
      {"appliance shut down for another reason", ShutdownMsg(ERROR_TIMEDOUT, ""), false, false},
      {"client was closing", {}, true, false},
  };
  for (const Case& c : cases) {
    auto host = EstablishedHost();
    VelmProto& p = *host->proto;
    if (!c.appliance.empty()) Feed(p, c.appliance);
    if (c.shutdownFirst) p.ShutdownTunnel(true);
    EXPECT_EQ(p.CheckResume(), c.resumable) << c.name;
    // Whatever it decides, CheckResume leaves the protocol CLOSED with no error recorded.
    EXPECT_EQ(p.GetState(), ProtoState::CLOSED) << c.name;
    EXPECT_FALSE(p.GetErrorRecord().HasError()) << c.name;
  }
}

class StepClock : public VQClockSource {
 public:
  // While it exists, VQClock reads time from this object; the destructor removes it.
  StepClock() { VQClock::SetSource(this); }
  ~StepClock() override { VQClock::SetSource(nullptr); }
  int64_t WallSeconds() override { return 1700000000; }
  int64_t MonotonicNs() override { return mono * 1000000000; }
  int64_t mono = 9000;
};

TEST(VelmProtoResume, UnansweredRequestTimesOut) {
  // The clock is installed before the tunnel so the request time comes from it, and as it is
  // declared first it is destroyed after the host.
  StepClock clock;
  auto host = LostTunnel(2);
  VelmProto& p = *host->proto;
  ASSERT_TRUE(p.ResumeTunnel());
  clock.mono += VelmProto::kStepTimeoutSec - 1;
  p.HandleTick();
  // One second short of kStepTimeoutSec the resumption is still waiting; reaching the timeout
  // exactly closes it with ETIMEDOUT.
  EXPECT_EQ(p.GetState(), ProtoState::RESUMING);
  clock.mono += 1;
  p.HandleTick();
  EXPECT_EQ(p.GetState(), ProtoState::CLOSED);
  EXPECT_EQ(p.GetErrorRecord().eCode, ETIMEDOUT);
  // A timed-out resumption is not resumed again.
  EXPECT_FALSE(p.CheckResume());
}

}  // namespace
