/*
 * Tests the ESP channel against FakeEspHost: the MTU arithmetic, a start's NAT and echo probing,
 * the send path (whole packets, IPv4 fragments, ICMP and ICMPv6 too-big answers, LZ4), the receive
 * path, control messages, keep-alives and rate-limited logging. Each test calls Prepare before
 * StartChannel. The fake peer answers probes inside the write, so Start finishes synchronously and
 * the results can be checked right after it. Tests that check timing create a ManualClock, which
 * moves only when Advance is called.
 */
#include "tunnel/esp.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <algorithm>
#include <cstring>

#include "common/flowtable.h"
#include "common/vqcompress.h"
#include "esp_support.h"

namespace {

// One CalcEspMtu case: the suite, the family of the remote address, the MTU passed in and the
// expected ESP MTU.
struct MtuCase {
  uint32_t calg, halg;
  bool ipv6;
  uint16_t inMtu;
  uint16_t espMtu;  // expected; 1492 = unchanged
};

class EspMtuTest : public testing::TestWithParam<MtuCase> {};

// The crypto is initialised and only the remote family set before CalcEspMtu; the local address
// and the rest of the remote address stay zero.
TEST_P(EspMtuTest, CalcEspMtu) {
  const MtuCase& c = GetParam();
  FakeEspHost host;
  host.Prepare(c.calg, c.halg, c.ipv6);
  ASSERT_TRUE(host.esp->GetCrypto().Init(host.tunnelConfig.espConfig));
  SockAddrBuf remote;
  remote.addr.ss_family = c.ipv6 ? AF_INET6 : AF_INET;
  host.esp->SetEspAddress({}, 0, remote, 4500);
  host.esp->CalcEspMtu(c.inMtu);
  EXPECT_EQ(host.esp->GetEspMtu(), c.espMtu);
}

// Inputs of 1199 and 1501 leave 1492, while 1200 and 1500 give results, so only inputs from 1200
// to 1500 are taken. Suite 1,2 gives 1404 over IPv4 and 1388 over IPv6 from the same 1492.
INSTANTIATE_TEST_SUITE_P(
    Table, EspMtuTest,
    testing::Values(MtuCase{1, 2, false, 1492, 1404}, MtuCase{1, 3, false, 1492, 1404},
                    MtuCase{3, 0, false, 1492, 1420}, MtuCase{1, 2, true, 1492, 1388},
                    MtuCase{3, 0, false, 1199, 1492}, MtuCase{3, 0, false, 1501, 1492},
                    MtuCase{3, 0, false, 1200, 1132}, MtuCase{3, 0, false, 1500, 1436},
                    MtuCase{2, 5, false, 1452, 1324}, MtuCase{4, 0, true, 1452, 1356}));

// StartGcm clears the start's probes from espWrites so that each test sees only its own datagrams.
class EspChannelTest : public testing::Test {
 protected:
  void StartGcm() {
    host_.Prepare(3, 0);
    ASSERT_TRUE(host_.StartChannel());
    ASSERT_EQ(host_.esp->GetState(), EspState::EspRun);
    host_.espWrites.clear();
  }
  FakeEspHost host_;
};

// With no transport, Start fails before any write, tells the owner false once and leaves the state
// EspIdle rather than EspClosed.
TEST_F(EspChannelTest, StartWithoutTransportStaysIdle) {
  host_.Prepare(3, 0);
  host_.hasTransport = false;
  EXPECT_FALSE(host_.StartChannel());
  EXPECT_EQ(host_.esp->GetState(), EspState::EspIdle);
  EXPECT_EQ(host_.owner.enabled, std::vector<bool>{false});
  EXPECT_TRUE(host_.espWrites.empty());
}

TEST_F(EspChannelTest, StartRunsBothProbesAndTakesTheMode) {
  host_.Prepare(3, 0);
  host_.tunnelConfig.espConfig.mode = 1;
  EXPECT_TRUE(host_.StartChannel());
  EXPECT_EQ(host_.esp->GetState(), EspState::EspRun);
  EXPECT_EQ(host_.esp->GetMode(), 1u);
  EXPECT_EQ(host_.esp->GetEspMtu(), 1420);
  EXPECT_EQ(host_.owner.enabled, std::vector<bool>{true});
  // Protocol 1.2: the 48-byte probe with families and ports.
  auto nat = host_.Controls(Esp::CTRL_NAT12);
  ASSERT_EQ(nat.size(), 1u);
  ASSERT_EQ(nat[0].payload.size(), 48u);
  EXPECT_EQ(nat[0].payload[3], 48);
  EXPECT_EQ(nat[0].payload[4], 2);
  EXPECT_EQ(nat[0].payload[8], 127);
  EXPECT_EQ(nat[0].payload[24], 2);
  EXPECT_EQ((nat[0].payload[44] << 8) | nat[0].payload[45], 40000);
  EXPECT_EQ((nat[0].payload[46] << 8) | nat[0].payload[47], 4500);
  auto echo = host_.Controls(Esp::CTRL_ECHO_REQ);
  ASSERT_EQ(echo.size(), 1u);
  ASSERT_EQ(echo[0].payload.size(), 1420u);
  EXPECT_EQ(echo[0].payload[1420 - 1], 0xEE);
}

// One start scenario: the protocol version, the family, whether to send the NAT probe, how the
// peer answers, and the expected probe counts, outcome and MTU.
struct ProbeCase {
  const char* name;
  uint32_t version;
  bool ipv6;
  bool doKPrb;
  bool answerNat;
  uint32_t answerEchoAt;  // 0 any, else only that length
  bool runs;
  size_t natProbes, echoProbes;
  uint16_t espMtu;  // after the start
};

class EspProbeTest : public testing::TestWithParam<ProbeCase> {};

// A start that fails must end EspClosed with the crypto reset; a start that succeeds ends EspRun.
TEST_P(EspProbeTest, Probes) {
  const ProbeCase& c = GetParam();
  FakeEspHost host;
  host.Prepare(3, 0, c.ipv6);
  host.owner.version = c.version;
  host.tunnelConfig.espConfig.doKPrb = c.doKPrb;
  host.answerNat = c.answerNat;
  host.answerEchoAt = c.answerEchoAt;
  EXPECT_EQ(host.StartChannel(), c.runs);
  EXPECT_EQ(host.Controls(Esp::CTRL_NAT11).size() + host.Controls(Esp::CTRL_NAT12).size(),
            c.natProbes);
  EXPECT_EQ(host.Controls(Esp::CTRL_ECHO_REQ).size(), c.echoProbes);
  EXPECT_EQ(host.esp->GetEspMtu(), c.espMtu);
  EXPECT_EQ(host.esp->GetState(), c.runs ? EspState::EspRun : EspState::EspClosed);
  // A start that did not run leaves the crypto reset, ready for another start.
  EXPECT_EQ(host.esp->GetCrypto().IsInited(), c.runs);
}

// nat_unanswered sends 6 NAT probes, then gives up without an echo probe. no_echo's 10 echo
// requests are the 6 at the first size plus all 4 fall-back sizes, none of them answered.
INSTANTIATE_TEST_SUITE_P(
    Table, EspProbeTest,
    testing::Values(
        ProbeCase{"v12", kProtoVersion12, false, true, true, 0, true, 1, 1, 1420},
        ProbeCase{"v11_ipv4", kProtoVersion11, false, true, true, 0, true, 1, 1, 1420},
        // 1.1 over IPv6 probes too, with the 16-byte form.
        ProbeCase{"v11_ipv6", kProtoVersion11, true, true, true, 0, true, 1, 1, 1404},
        ProbeCase{"v12_ipv6", kProtoVersion12, true, true, true, 0, true, 1, 1, 1404},
        ProbeCase{"no_key_probe", kProtoVersion12, false, false, true, 0, true, 0, 1, 1420},
        ProbeCase{"nat_unanswered", kProtoVersion12, false, true, false, 0, false, 6, 0, 1492},
        // Only the 1452 fall-back's size comes back: 6 tries, then 1 of 4.
        ProbeCase{"fallback", kProtoVersion12, false, true, true, 1388, true, 1, 7, 1388},
        ProbeCase{"no_echo", kProtoVersion12, false, true, true, 9999, false, 1, 10, 1492}),
    [](const testing::TestParamInfo<ProbeCase>& i) { return i.param.name; });

// 0x9C40 is 40000 and 0x1194 is 4500, both big-endian.
TEST(EspNatProbeTest, Version11OverIpv6SendsPortsWithZeroAddresses) {
  FakeEspHost host;
  host.Prepare(3, 0, true);
  host.owner.version = kProtoVersion11;
  ASSERT_TRUE(host.StartChannel());
  auto probes = host.Controls(Esp::CTRL_NAT11);
  ASSERT_EQ(probes.size(), 1u);
  // type 0, length 16, no IPv4 addresses to give, ports 40000 and 4500.
  const EspBytes expected = {0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0x9C, 0x40, 0x11, 0x94};
  EXPECT_EQ(probes[0].payload, expected);
}

// The state changes during the first write, the NAT probe, so the start stops before any echo
// request and tells the owner false.
TEST_F(EspChannelTest, StartGivesUpWhenTheProtocolLeftItsStep) {
  host_.Prepare(3, 0);
  host_.onWrite = [&](const PeerDatagram&) { host_.owner.state = ProtoState::CLOSED; };
  EXPECT_FALSE(host_.StartChannel());
  EXPECT_EQ(host_.esp->GetState(), EspState::EspClosed);
  EXPECT_EQ(host_.owner.enabled, std::vector<bool>{false});
  EXPECT_TRUE(host_.Controls(Esp::CTRL_ECHO_REQ).empty());
}

// The transport disappears during the first write, and the failed start resets the crypto.
TEST_F(EspChannelTest, StartGivesUpWhenTheTransportWentAway) {
  host_.Prepare(3, 0);
  host_.onWrite = [&](const PeerDatagram&) { host_.hasTransport = false; };
  EXPECT_FALSE(host_.StartChannel());
  EXPECT_FALSE(host_.esp->GetCrypto().IsInited());
}

// A failed start does not block the next one: after a new Prepare the start succeeds, and the
// owner sees false, then true.
TEST_F(EspChannelTest, FailedStartCanStartAgain) {
  host_.Prepare(3, 0);
  host_.answerNat = false;
  EXPECT_FALSE(host_.StartChannel());
  host_.answerNat = true;
  host_.Prepare(3, 0);
  EXPECT_TRUE(host_.StartChannel());
  EXPECT_EQ(host_.owner.enabled, (std::vector<bool>{false, true}));
}

// A 5-byte key fails before anything is written and leaves EspClosed, unlike a missing transport,
// which leaves EspIdle.
TEST_F(EspChannelTest, BadKeyDoesNotStart) {
  host_.Prepare(1, 2);
  host_.tunnelConfig.espConfig.key.Assign("short", 5);
  EXPECT_FALSE(host_.StartChannel());
  EXPECT_TRUE(host_.espWrites.empty());
  EXPECT_EQ(host_.esp->GetState(), EspState::EspClosed);
}

// Stop puts the MTU back to 1492 and the mode to 0. After it, a one-byte keep-alive is still
// accepted by Receive, while SendPacket refuses.
TEST_F(EspChannelTest, StopTwiceChangesOnlyTheModeTheSecondTime) {
  StartGcm();
  host_.esp->Stop();
  EXPECT_EQ(host_.esp->GetState(), EspState::EspClosed);
  EXPECT_EQ(host_.esp->GetEspMtu(), 1492);
  EXPECT_EQ(host_.esp->GetMode(), 0u);
  EXPECT_FALSE(host_.esp->GetCrypto().IsInited());
  host_.esp->Stop();
  EXPECT_EQ(host_.esp->GetState(), EspState::EspClosed);
  // Closed: datagrams are ignored, packets refused.
  EspBytes ka = {0xFF};
  EXPECT_TRUE(host_.esp->Receive(ka));
  EXPECT_FALSE(host_.esp->SendPacket(Ipv4Packet(100)));
}

TEST_F(EspChannelTest, PacketsOnlyWhileRunning) {
  host_.Prepare(3, 0);
  EXPECT_FALSE(host_.esp->SendPacket(Ipv4Packet(100)));
  EXPECT_FALSE(host_.esp->SendPacket6(Ipv6Packet(60)));
  EXPECT_TRUE(host_.espWrites.empty());
}

// 1420 bytes equals the ESP MTU, so the packet leaves as one datagram with next header 4.
TEST_F(EspChannelTest, Ipv4AtTheMtuGoesWhole) {
  StartGcm();
  const EspBytes packet = Ipv4Packet(1420);
  ASSERT_TRUE(host_.esp->SendPacket(packet));
  ASSERT_EQ(host_.espWrites.size(), 1u);
  EXPECT_TRUE(host_.espWrites[0].opened);
  EXPECT_EQ(host_.espWrites[0].nextHeader, 4);
  EXPECT_EQ(host_.espWrites[0].payload, packet);
}

// The 3000-byte packet has a 32-byte header, so 2968 bytes of data are split into three fragments
// of at most 1420 bytes each. The first fragment keeps all options; the later ones keep only the
// 4-byte copied option, giving a 24-byte header. The second pass starts from an existing MF flag
// and offset 10.
TEST_F(EspChannelTest, Ipv4OneByteOverIsFragmented) {
  StartGcm();
  // Options: a copied one (type 0x82 security-like, 4 bytes) and a
  // non-copied one (record route 7, 8 bytes); 32-byte header.
  const EspBytes options = {0x82, 4, 0xAA, 0xBB, 7, 8, 4, 0, 0, 0, 0, 0};
  for (uint16_t ownFlags : {uint16_t{0}, uint16_t{0x2000 | 10}}) {
    SCOPED_TRACE(ownFlags);
    host_.espWrites.clear();
    const EspBytes packet = Ipv4Packet(3000, ownFlags, options);
    ASSERT_TRUE(host_.esp->SendPacket(packet));
    ASSERT_EQ(host_.espWrites.size(), 3u);
    // Offsets continue from the packet's own offset: 10 units of 8 bytes means the data starts at
    // byte 80.
    uint32_t offset = (ownFlags & 0x1FFF) * 8, carried = 0;
    for (size_t i = 0; i < host_.espWrites.size(); ++i) {
      SCOPED_TRACE(i);
      const EspBytes& f = host_.espWrites[i].payload;
      ASSERT_TRUE(host_.espWrites[i].opened);
      ASSERT_LE(f.size(), 1420u);
      const uint32_t hl = (f[0] & 0x0F) * 4u;
      EXPECT_EQ(hl, i == 0 ? 32u : 24u);
      if (i > 0) {
        // Only the copied option.
        EXPECT_TRUE(std::equal(f.begin() + 20, f.begin() + 24, options.begin()));
      }
      EXPECT_EQ((f[2] << 8 | f[3]), static_cast<int>(f.size()));
      EXPECT_EQ(InternetChecksum(f.data(), hl), 0);
      const uint16_t fo = static_cast<uint16_t>(f[6] << 8 | f[7]);
      const bool last = i + 1 == host_.espWrites.size();
      EXPECT_EQ((fo & 0x1FFF) * 8u, offset);
      // MF is set on every fragment but the last, and on the last one only if the original packet
      // had it.
      EXPECT_EQ((fo & 0x2000) != 0, !last || (ownFlags & 0x2000) != 0);
      EXPECT_EQ(fo & 0x4000, 0);
      const uint32_t piece = static_cast<uint32_t>(f.size()) - hl;
      if (!last) {
        EXPECT_EQ(piece % 8, 0u);
      }
      EXPECT_TRUE(std::equal(f.begin() + hl, f.end(), packet.begin() + 32 + carried));
      offset += piece;
      carried += piece;
    }
    EXPECT_EQ(carried, 3000u - 32u);
  }
}

// DF is set and 1421 exceeds 1420, so nothing goes to ESP. The 76-byte reply on the tun has a
// 20-byte IPv4 header with the addresses swapped, then ICMP type 3, code 4 at byte 20, then the
// refused packet's start from byte 28.
TEST_F(EspChannelTest, Ipv4WithDontFragmentIsAnsweredOnTheTun) {
  StartGcm();
  host_.tunnelConfig.tunnelMtu = 1400;
  const EspBytes packet = Ipv4Packet(1421, 0x4000);
  ASSERT_TRUE(host_.esp->SendPacket(packet));
  EXPECT_TRUE(host_.espWrites.empty());
  ASSERT_EQ(host_.tunWrites.size(), 1u);
  const EspBytes& m = host_.tunWrites[0];
  const uint32_t quote = 20 + 8;
  ASSERT_EQ(m.size(), quote + 48);
  EXPECT_EQ((m[2] << 8 | m[3]), static_cast<int>(m.size()));
  EXPECT_EQ(m[9], 1);
  EXPECT_EQ(InternetChecksum(m.data(), 20), 0);
  EXPECT_TRUE(std::equal(m.begin() + 12, m.begin() + 16, packet.begin() + 16));
  EXPECT_TRUE(std::equal(m.begin() + 16, m.begin() + 20, packet.begin() + 12));
  EXPECT_EQ(m[20], 3);
  EXPECT_EQ(m[21], 4);
  EXPECT_EQ(InternetChecksum(m.data() + 20, m.size() - 20), 0);
  // min(tunnel MTU, ESP MTU).
  EXPECT_EQ((m[26] << 8 | m[27]), 1400);
  EXPECT_TRUE(std::equal(m.begin() + 28, m.begin() + 28 + quote, packet.begin()));
  host_.tunWrites.clear();
  host_.tunnelConfig.tunnelMtu = 1492;
  ASSERT_TRUE(host_.esp->SendPacket(packet));
  // With the tunnel MTU above the ESP MTU, the reported MTU is the ESP MTU, 1420.
  EXPECT_EQ((host_.tunWrites[0][26] << 8 | host_.tunWrites[0][27]), 1420);
}

// 1381 bytes of payload make 1421 bytes in all, one more than the ESP MTU, even though the header
// claims 100.
TEST_F(EspChannelTest, Ipv6BytesOverTheMtuAreTooBigWhateverTheHeaderClaims) {
  // A header that claims less than the bytes handed over: what would leave
  // decides, so no datagram above the ESP MTU is sent.
  StartGcm();
  EspBytes packet = Ipv6Packet(1420 - 40 + 1);
  packet[4] = 0;
  packet[5] = 100;
  ASSERT_TRUE(host_.esp->SendPacket6(packet));
  EXPECT_TRUE(host_.espWrites.empty());
  EXPECT_EQ(host_.tunWrites.size(), 1u);
}

// 40 + 1380 = 1420 fits; one byte more is refused with a 96-byte ICMPv6 reply (40 + 56). Its
// source is the original destination, the type 2 is at byte 40, and the MTU field holds 1420. The
// checksum includes the pseudo-header: both addresses, length 56 and next header 58.
TEST_F(EspChannelTest, Ipv6OverTheMtuIsAnsweredWithPacketTooBig) {
  StartGcm();
  ASSERT_TRUE(host_.esp->SendPacket6(Ipv6Packet(1420 - 40)));
  EXPECT_EQ(host_.espWrites.size(), 1u);
  EXPECT_EQ(host_.espWrites[0].nextHeader, 41);
  const EspBytes packet = Ipv6Packet(1420 - 40 + 1);
  ASSERT_TRUE(host_.esp->SendPacket6(packet));
  EXPECT_EQ(host_.espWrites.size(), 1u);
  ASSERT_EQ(host_.tunWrites.size(), 1u);
  const EspBytes& m = host_.tunWrites[0];
  ASSERT_EQ(m.size(), 96u);
  EXPECT_EQ(m[6], 58);
  EXPECT_EQ((m[4] << 8 | m[5]), 56);
  EXPECT_TRUE(std::equal(m.begin() + 8, m.begin() + 24, packet.begin() + 24));
  EXPECT_EQ(m[40], 2);
  EXPECT_EQ((m[44] << 24 | m[45] << 16 | m[46] << 8 | m[47]), 1420);
  uint32_t pseudo = 0;
  for (size_t i = 8; i < 40; i += 2) pseudo += static_cast<uint32_t>(m[i] << 8 | m[i + 1]);
  pseudo += 56 + 58;
  EXPECT_EQ(InternetChecksum(m.data() + 40, 56, pseudo), 0);
}

// All four next headers reach the owner with 4 bytes of room in front. Only 132 and 169, the
// values the LZ4 test sees the sender use, are flagged compressed.
TEST_F(EspChannelTest, InboundPacketsReachTheDataPathWithRoom) {
  StartGcm();
  const EspBytes packet = Ipv4Packet(84);
  for (uint8_t nh : {uint8_t{4}, uint8_t{41}, uint8_t{132}, uint8_t{169}}) {
    EspBytes d = host_.PeerSeal(packet, nh);
    EXPECT_TRUE(host_.esp->Receive(d));
  }
  ASSERT_EQ(host_.owner.inPackets.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(host_.owner.inPackets[i].size(), packet.size() + 4);
    EXPECT_TRUE(std::equal(packet.begin(), packet.end(), host_.owner.inPackets[i].begin() + 4));
    EXPECT_EQ(host_.owner.inCompressed[i], i >= 2);
  }
}

// Receive returns true for all three. Only the datagram with the altered last byte reaches the ICV
// check, and none reaches the owner.
TEST_F(EspChannelTest, DatagramsThatFailAreDroppedNotFatal) {
  StartGcm();
  EspBytes bad = host_.PeerSeal(Ipv4Packet(60), 4);
  bad[bad.size() - 1] ^= 1;
  EspBytes other = {0x01};
  EspBytes shortOne = {1, 2, 3};
  for (EspBytes* d : {&bad, &other, &shortOne}) EXPECT_TRUE(host_.esp->Receive(*d));
  EXPECT_TRUE(host_.owner.inPackets.empty());
  EXPECT_EQ(host_.esp->GetCrypto().GetDropCount(ESP_DROP_ICV), 1u);
}

struct ControlCase {
  const char* name;
  EspBytes message;
  // Echo answered with this length (0: no answer).
  size_t echoLength;
};

class EspControlTest : public testing::TestWithParam<ControlCase> {};

// An echo request (type 2) with the declared length in bytes 2-3, big-endian, and filler 0x5A.
EspBytes Echo(uint16_t declared, size_t actual) {
  EspBytes m(actual, 0x5A);
  m[0] = 2;
  m[1] = 0;
  m[2] = static_cast<uint8_t>(declared >> 8);
  m[3] = static_cast<uint8_t>(declared);
  return m;
}

// A message of the given type whose declared length is in byte 3 only.
EspBytes Short(uint8_t type, uint8_t declared, size_t size) {
  EspBytes m(size, 0);
  m[0] = type;
  m[3] = declared;
  return m;
}

// The answer is as long as the smaller of the declared and actual lengths, within what one
// datagram can carry, and its length field is rewritten to match. A declared length below the
// 4-byte header gets no answer.
TEST_P(EspControlTest, EchoRequestsAndShortMessages) {
  FakeEspHost host;
  host.Prepare(3, 0);
  ASSERT_TRUE(host.StartChannel());
  host.espWrites.clear();
  EspBytes d = host.PeerSeal(GetParam().message, Esp::kNextControl);
  EXPECT_TRUE(host.esp->Receive(d));
  auto answers = host.Controls(Esp::CTRL_ECHO_RSP);
  if (GetParam().echoLength == 0) {
    EXPECT_TRUE(answers.empty());
  } else {
    ASSERT_EQ(answers.size(), 1u);
    const EspBytes& a = answers[0].payload;
    ASSERT_EQ(a.size(), GetParam().echoLength);
    EXPECT_EQ((a[2] << 8 | a[3]), static_cast<int>(a.size()));
    EXPECT_TRUE(std::equal(a.begin() + 4, a.end(), GetParam().message.begin() + 4));
  }
  EXPECT_EQ(host.esp->GetState(), EspState::EspRun);
  EXPECT_TRUE(host.owner.mtuUpdates.empty());
}

// A NAT11 or NAT12 message one byte shorter than declared, or a 7-byte MTU message, is ignored: no
// answer, no MTU update, and the channel keeps running.
INSTANTIATE_TEST_SUITE_P(
    Table, EspControlTest,
    testing::Values(ControlCase{"echo", Echo(100, 100), 100},
                    ControlCase{"echo_declares_more", Echo(1000, 100), 100},
                    ControlCase{"echo_declares_less", Echo(20, 100), 20},
                    // Above the ESP MTU (1420) but within the buffer: whole.
                    ControlCase{"echo_over_esp_mtu", Echo(1500, 1500), 1500},
                    // Past the buffer (1626 with GCM's 16-byte offset and tag):
                    // the longest payload a datagram can carry.
                    ControlCase{"echo_over_buffer", Echo(1600, 1600), 1582},
                    ControlCase{"echo_declares_below_header", Echo(2, 100), 0},
                    ControlCase{"header_only_short", EspBytes{2, 0}, 0},
                    ControlCase{"nat11_short", Short(0, 16, 15), 0},
                    ControlCase{"nat12_short", Short(5, 48, 47), 0},
                    ControlCase{"mtu_short", EspBytes{4, 0, 0, 8, 0, 0, 5}, 0},
                    ControlCase{"discard", EspBytes{1, 0, 0, 4}, 0},
                    ControlCase{"unknown", EspBytes{9, 0, 0, 4}, 0}),
    [](const testing::TestParamInfo<ControlCase>& i) { return i.param.name; });

// Type 4, length 8, then the value as 32 bits, big-endian.
EspBytes MtuMsg(uint32_t value) {
  return {4, 0, 0, 8, static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

// 0x10000 + 1300 passes as its low 16 bits, 1300. Values of 1199, 1501 and 0 are dropped. While
// the channel runs, the ESP MTU itself stays 1420.
TEST_F(EspChannelTest, MtuMessages) {
  StartGcm();
  for (uint32_t value : {1400u, 0x10000u + 1300u, 1199u, 1501u, 0u}) {
    EspBytes d = host_.PeerSeal(MtuMsg(value), Esp::kNextControl);
    EXPECT_TRUE(host_.esp->Receive(d));
  }
  // Running: handed to the owner, only when in range (low 16 bits).
  EXPECT_EQ(host_.owner.mtuUpdates, (std::vector<uint16_t>{1400, 1300}));
  EXPECT_EQ(host_.esp->GetEspMtu(), 1420);
}

// 1600 is out of range and ignored, so the 1300 sent before it decides the result.
TEST(EspMtuMessageTest, BeforeRunningTheChannelAdjustsItself) {
  for (uint32_t version : {kProtoVersion11, kProtoVersion12}) {
    SCOPED_TRACE(version);
    FakeEspHost host;
    host.Prepare(3, 0);
    host.owner.version = version;
    // Crypto only, the channel still EspIdle.
    ASSERT_TRUE(host.esp->GetCrypto().Init(host.tunnelConfig.espConfig));
    for (uint32_t value : {1300u, 1600u}) {
      EspBytes d = host.PeerSeal(MtuMsg(value), Esp::kNextControl);
      EXPECT_TRUE(host.esp->Receive(d));
    }
    // 1.1: an in-MTU (1300 over IPv4 with GCM gives 1228); 1.2: the MTU itself.
    EXPECT_EQ(host.esp->GetEspMtu(), version == kProtoVersion11 ? 1228 : 1300);
    EXPECT_TRUE(host.owner.mtuUpdates.empty());
  }
}

// The response fails to send, is counted as one send failure, and the channel stays in EspRun.
TEST_F(EspChannelTest, EchoAnswerThatCannotBeSentIsDroppedNotFatal) {
  StartGcm();
  host_.writeOk = false;
  EspBytes d = host_.PeerSeal(Echo(64, 64), Esp::kNextControl);
  EXPECT_TRUE(host_.esp->Receive(d));
  EXPECT_EQ(host_.esp->GetSendFailures(), 1u);
  EXPECT_EQ(host_.esp->GetState(), EspState::EspRun);
}

// Each echo request gets a 100-byte response that claims the request's full size, so the echo
// probing never succeeds and the start fails.
TEST_F(EspChannelTest, EchoResponseMustCarryTheWholeProbe) {
  // A response that claims espMtu bytes but carries fewer does not prove the path.
  FakeEspHost host;
  host.Prepare(3, 0);
  host.answerEcho = false;
  host.onWrite = [&](const PeerDatagram& d) {
    if (d.payload.empty() || d.payload[0] != Esp::CTRL_ECHO_REQ) return;
    EspBytes shortAnswer(100, 0xEE);
    shortAnswer[0] = 3;
    shortAnswer[1] = 0;
    shortAnswer[2] = static_cast<uint8_t>(d.payload.size() >> 8);
    shortAnswer[3] = static_cast<uint8_t>(d.payload.size());
    EspBytes sealed = host.PeerSeal(shortAnswer, Esp::kNextControl);
    host.esp->Receive(sealed);
  };
  EXPECT_FALSE(host.StartChannel());
}

// With writeAsGiven, the batch is written one datagram at a time through WriteEsp. The first
// write's onWrite asks for a probe, and exactly one probe, identical to the first, must follow
// without any send failure.
TEST_F(EspChannelTest, PathProbeIsTheMtuProbeAndLeavesAfterTheWriteItWasAskedIn) {
  // The doubt's probe is what the start sends, an echo request of espMtu
  // bytes of 0xEE: an appliance takes any echo request for the MTU probe.
  StartGcm();
  const auto probes = [&] {
    std::vector<EspBytes> out;
    for (const PeerDatagram& d : host_.Controls(Esp::CTRL_ECHO_REQ)) out.push_back(d.payload);
    return out;
  };
  host_.espWrites.clear();
  ASSERT_TRUE(host_.esp->ProbePath());
  ASSERT_EQ(probes().size(), 1u);
  const EspBytes probe = probes()[0];
  ASSERT_EQ(probe.size(), host_.esp->GetEspMtu());
  EXPECT_EQ((probe[2] << 8 | probe[3]), static_cast<int>(probe.size()));
  EXPECT_TRUE(std::all_of(probe.begin() + 4, probe.end(), [](uint8_t b) { return b == 0xEE; }));
  // Asked for while a batch is being written (a send took the peer's error):
  // it follows the batch instead of being dropped with it.
  host_.writeAsGiven = true;
  host_.espWrites.clear();
  bool asked = false;
  host_.onWrite = [&](const PeerDatagram&) {
    if (!asked) asked = host_.esp->ProbePath();
  };
  host_.esp->Cork();
  ASSERT_TRUE(host_.esp->SendPacket(Ipv4Packet(100)));
  host_.esp->Uncork();
  EXPECT_TRUE(asked);
  EXPECT_EQ(probes(), std::vector<EspBytes>{probe});
  EXPECT_EQ(host_.esp->GetSendFailures(), 0u);
}

// The rows run in order against one channel. Each must authenticate, but only the last, an answer
// of exactly ESP MTU bytes, raises the path-answer count from 0 to 1.
TEST_F(EspChannelTest, OnlyAWholeAnswerToAPathProbeIsARoundTrip) {
  // The appliance's own datagrams show only that its half of the path works:
  // its packets, its echo requests, an answer cut short or of another length
  // prove nothing; the whole answer to our probe does.
  StartGcm();
  const uint16_t mtu = host_.esp->GetEspMtu();
  const auto answer = [](uint16_t declared, size_t actual) {
    EspBytes m = Echo(declared, actual);
    m[0] = Esp::CTRL_ECHO_RSP;
    return m;
  };
  const struct {
    const char* name;
    EspBytes payload;
    uint8_t nextHeader;
    uint64_t answers;
  } rows[] = {
      {"a packet", Ipv4Packet(200), Esp::kNextIPv4, 0},
      {"its echo request", Echo(mtu, mtu), Esp::kNextControl, 0},
      {"a cut answer", answer(mtu, 100), Esp::kNextControl, 0},
      {"another length", answer(mtu - 4, mtu - 4), Esp::kNextControl, 0},
      {"the whole answer", answer(mtu, mtu), Esp::kNextControl, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const uint64_t authenticated = host_.esp->GetAuthenticated();
    EspBytes d = host_.PeerSeal(row.payload, row.nextHeader);
    EXPECT_TRUE(host_.esp->Receive(d));
    EXPECT_EQ(host_.esp->GetAuthenticated(), authenticated + 1);
    EXPECT_EQ(host_.esp->GetPathAnswers(), row.answers);
    EXPECT_EQ(host_.esp->GetState(), EspState::EspRun);
  }
}

// The first failure is logged at once with 1. The next 24 in the same second are only counted, and
// the failure after the clock moves logs those 24 plus itself as 25.
TEST_F(EspChannelTest, DatagramsThatFailDecapAreToldOnceASecondWithTheirCount) {
  ManualClock clock;
  StartGcm();
  EspBytes bad = host_.PeerSeal(Ipv4Packet(60), 4);
  bad[bad.size() - 1] ^= 1;
  testing::internal::CaptureStdout();
  for (int i = 0; i < 25; ++i) {
    EspBytes d = bad;
    EXPECT_TRUE(host_.esp->Receive(d));
  }
  clock.Advance(1);
  EspBytes d = bad;
  EXPECT_TRUE(host_.esp->Receive(d));
  const std::string log = testing::internal::GetCapturedStdout();
  std::vector<std::string> told;
  for (size_t at = log.find("Decap failed"); at != std::string::npos; at = log.find("Decap failed", at + 1))
    told.push_back(log.substr(at, log.find('\n', at) - at));
  EXPECT_EQ(told, (std::vector<std::string>{"Decap failed discarding<1>", "Decap failed discarding<25>"}))
      << log;
}

// The clock is created before the start, so the probes are sent at its starting time.
TEST_F(EspChannelTest, KeepAliveAfterTwentySecondsOfSilence) {
  ManualClock clock;
  StartGcm();  // the probes were the last sends, at second 0
  clock.Advance(19);
  host_.esp->Tick();
  EXPECT_TRUE(host_.espWrites.empty());
  clock.Advance(1);
  host_.esp->Tick();
  ASSERT_EQ(host_.espWrites.size(), 1u);
  EXPECT_EQ(host_.espWrites[0].raw, EspBytes{0xFF});
  // A failed keep-alive is not a send: the next tick tries again.
  host_.espWrites.clear();
  clock.Advance(20);
  host_.writeOk = false;
  host_.esp->Tick();
  host_.writeOk = true;
  clock.Advance(1);
  host_.esp->Tick();
  EXPECT_EQ(host_.espWrites.size(), 1u);
  // A packet counts as a send.
  host_.espWrites.clear();
  // Fifteen seconds after the packet, the tick sends nothing, so the one recorded write is the
  // packet itself.
  clock.Advance(15);
  ASSERT_TRUE(host_.esp->SendPacket(Ipv4Packet(60)));
  clock.Advance(15);
  host_.esp->Tick();
  EXPECT_EQ(host_.espWrites.size(), 1u);
}

// The compressor and flow table are set before the start. The 1000-byte packets with counting
// bytes compress. The noise comes from a linear congruential sequence, does not get smaller, and
// is sent unchanged with next header 4.
TEST_F(EspChannelTest, LzFourOnTheSendPathMarksTheNextHeader) {
  Compressor compressor;
  ASSERT_TRUE(compressor.InitZEngine(Compressor::kLz4Compression, 1, 0));
  FlowTable flows(64, 9);
  host_.owner.compressor = &compressor;
  host_.owner.flows = &flows;
  StartGcm();
  EspBytes noise = Ipv4Packet(600);
  uint32_t x = 7;
  for (size_t i = 20; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
  noise[21] = 1;  // a flow of its own
  struct Case {
    const char* name;
    EspBytes packet;
    bool ipv6;
    uint8_t nextHeader;
  } const cases[] = {
      {"ipv4 compressed", Ipv4Packet(1000), false, 132},
      {"ipv6 compressed", Ipv6Packet(1000), true, 169},
      {"ipv4 that does not shrink", noise, false, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_.espWrites.clear();
    ASSERT_TRUE(c.ipv6 ? host_.esp->SendPacket6(c.packet) : host_.esp->SendPacket(c.packet));
    ASSERT_EQ(host_.espWrites.size(), 1u);
    const PeerDatagram& d = host_.espWrites[0];
    ASSERT_TRUE(d.opened);
    EXPECT_EQ(d.nextHeader, c.nextHeader);
    // A next header below kNextCompressed means the payload was sent uncompressed.
    if (c.nextHeader < Esp::kNextCompressed) {
      EXPECT_EQ(d.payload, c.packet);
      continue;
    }
    EXPECT_LT(d.payload.size(), c.packet.size());
    // Decompression is bounded to 1517 bytes, and its output must equal the original packet
    // exactly.
    EspBytes back(1517);
    const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(d.payload.data()),
                                      reinterpret_cast<char*>(back.data()),
                                      static_cast<int>(d.payload.size()), 1517);
    ASSERT_EQ(n, static_cast<int>(c.packet.size()));
    back.resize(n);
    EXPECT_EQ(back, c.packet);
  }
}

// For each suite, a packet as large as the ESP MTU leaves as one datagram that fits kBufferSize.
// With 28 bytes of IPv4 and UDP headers added, it also fits the 1492-byte path.
TEST_F(EspChannelTest, EveryCipherCarriesPackets) {
  const std::pair<uint32_t, uint32_t> suites[] = {{1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5},
                                                  {2, 1}, {2, 3}, {2, 5}, {3, 0}, {4, 0}};
  for (auto [calg, halg] : suites) {
    SCOPED_TRACE(calg * 10 + halg);
    FakeEspHost host;
    host.Prepare(calg, halg);
    ASSERT_TRUE(host.StartChannel());
    const EspBytes packet = Ipv4Packet(host.esp->GetEspMtu());
    host.espWrites.clear();
    ASSERT_TRUE(host.esp->SendPacket(packet));
    ASSERT_EQ(host.espWrites.size(), 1u);
    EXPECT_LE(host.espWrites[0].raw.size(), Esp::kBufferSize);
    EXPECT_LE(host.espWrites[0].raw.size() + 28, 1492u);
    EXPECT_EQ(host.espWrites[0].payload, packet);
  }
}

}  // namespace
