// The client's EspCrypto against the simulator's own ESP code (EspSealer,
// EspPeer), which shares nothing with it: every cipher and HMAC code both
// ways, and the peer's UDP socket on loopback answering probes and carrying
// packets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

#include "common/espcrypto.h"
#include "common/uniquefd.h"
#include "tools/appliance/builders.h"
#include "tools/appliance/esppeer.h"
#include "tools/appliance/espseal.h"

namespace {

using Bytes = std::vector<uint8_t>;
using appliance::EspSealer;

constexpr uint32_t kSpiIn = 0x1001, kSpiOut = 0x2002;  // as the appliance names them

struct Suite {
  uint8_t cipher, hmac;
};
constexpr Suite kSuites[] = {{1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}, {2, 1}, {2, 2},
                             {2, 3}, {2, 4}, {2, 5}, {3, 0}, {4, 0}};

Bytes Key(const Suite& s) {
  Bytes key(appliance::EspKeyLength(s.cipher, s.hmac));
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 29 + s.cipher);
  return key;
}

// The client's record as it keeps ESP_CONFIG: SPIs in the order they came.
EspConfig ClientConfigFor(const Suite& s, const Bytes& key) {
  EspConfig c;
  c.calg = s.cipher;
  c.halg = s.hmac;
  c.rcvSpi = htonl(kSpiIn);
  c.sndSpi = htonl(kSpiOut);
  c.key.Assign(key.data(), key.size());
  return c;
}

Bytes Payload(size_t n) {
  Bytes p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 7 + n);
  return p;
}

Bytes ClientSeal(EspCrypto* esp, const Bytes& payload, uint8_t nh) {
  Bytes buffer(1700);
  if (!payload.empty())
    std::memcpy(buffer.data() + esp->PayloadOffset(), payload.data(), payload.size());
  buffer.resize(esp->Encap(buffer, static_cast<uint32_t>(payload.size()), nh));
  return buffer;
}

bool ClientOpen(EspCrypto* esp, Bytes d, Bytes* payload, uint8_t* nh) {
  const uint32_t end = esp->Decap(d, nh);
  if (end == 0) return false;
  payload->assign(d.begin() + esp->PayloadOffset(), d.begin() + end);
  return true;
}

class EspInteropTest : public testing::TestWithParam<Suite> {};

TEST_P(EspInteropTest, BothWaysForEverySize) {
  const Suite s = GetParam();
  const Bytes key = Key(s);
  EspCrypto client;
  ASSERT_TRUE(client.Init(ClientConfigFor(s, key)));
  EspSealer peer;
  std::string error;
  ASSERT_TRUE(peer.Init(s.cipher, s.hmac, key, kSpiIn, kSpiOut, &error)) << error;
  EXPECT_EQ(peer.IcvLength(), client.GetIcvLen());
  for (size_t n : {0, 1, 14, 15, 64, 576, 1024, 1400}) {
    SCOPED_TRACE(n);
    const Bytes payload = Payload(n);
    Bytes opened;
    uint8_t nh = 0;
    ASSERT_EQ(peer.Open(ClientSeal(&client, payload, 41), &opened, &nh), EspSealer::OpenResult::kOk);
    EXPECT_EQ(opened, payload);
    EXPECT_EQ(nh, 41);
    const Bytes toClient = peer.Seal(payload, 255);
    ASSERT_FALSE(toClient.empty());
    ASSERT_TRUE(ClientOpen(&client, toClient, &opened, &nh));
    EXPECT_EQ(opened, payload);
    EXPECT_EQ(nh, 255);
  }
}

TEST_P(EspInteropTest, EachSideRefusesTamperingAndReplays) {
  const Suite s = GetParam();
  const Bytes key = Key(s);
  EspCrypto client;
  ASSERT_TRUE(client.Init(ClientConfigFor(s, key)));
  EspSealer peer;
  std::string error;
  ASSERT_TRUE(peer.Init(s.cipher, s.hmac, key, kSpiIn, kSpiOut, &error));
  Bytes opened;
  uint8_t nh = 0;
  const Bytes d = ClientSeal(&client, Payload(100), 4);
  Bytes flipped = d;
  flipped[20] ^= 1;
  EXPECT_EQ(peer.Open(flipped, &opened, &nh), EspSealer::OpenResult::kIcv);
  EXPECT_EQ(peer.Open(d, &opened, &nh), EspSealer::OpenResult::kOk);
  EXPECT_EQ(peer.Open(d, &opened, &nh), EspSealer::OpenResult::kReplay);

  const Bytes fromPeer = peer.Seal(Payload(100), 4);
  Bytes tampered = fromPeer;
  tampered.back() ^= 1;
  EXPECT_FALSE(ClientOpen(&client, tampered, &opened, &nh));
  EXPECT_TRUE(ClientOpen(&client, fromPeer, &opened, &nh));
  EXPECT_FALSE(ClientOpen(&client, fromPeer, &opened, &nh));
  EXPECT_EQ(client.GetDropCount(ESP_DROP_REPLAY), 1u);
}

INSTANTIATE_TEST_SUITE_P(AllCodes, EspInteropTest, testing::ValuesIn(kSuites),
                         [](const testing::TestParamInfo<Suite>& i) {
                           return "c" + std::to_string(i.param.cipher) + "h" +
                                  std::to_string(i.param.hmac);
                         });

// ---- the peer's socket ----

class Sink : public appliance::PacketSink {
 public:
  bool ToResources(std::span<const uint8_t> packet) override {
    packets.emplace_back(packet.begin(), packet.end());
    return true;
  }
  std::vector<Bytes> packets;
};

bool Readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

class EspPeerSocketTest : public testing::Test {
 protected:
  void SetUp() override {
    scenario_.grantEsp = true;
    scenario_.esp.port = 0;  // the kernel picks
    scenario_.esp.cipher = 3;
    scenario_.esp.mode = 1;
    scenario_.hookLines = {"esp-peer echo-max 1300"};
  }
  void Make() {
    appliance::HookContext ctx{scenario_, listen_, report_};
    std::string error;
    peer_ = appliance::MakeEspPeer(ctx, &error);
    ASSERT_NE(peer_, nullptr) << error;
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    ASSERT_EQ(getsockname(peer_->Fd(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    client_.Reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(client_.Get(), 0);
    ASSERT_EQ(connect(client_.Get(), reinterpret_cast<sockaddr*>(&a), len), 0);
    key_ = Key({3, 0});
    peer_->Configured(scenario_.esp, key_, false, true);
    ASSERT_TRUE(esp_.Init(ClientConfigFor({3, 0}, key_)));
  }
  // Sends one datagram, lets the peer read, and answers what came back (empty: nothing).
  Bytes RoundTrip(const Bytes& datagram) {
    EXPECT_EQ(send(client_.Get(), datagram.data(), datagram.size(), 0),
              static_cast<ssize_t>(datagram.size()));
    EXPECT_TRUE(Readable(peer_->Fd(), 2000));
    peer_->OnReadable(sink_);
    if (!Readable(client_.Get(), 200)) return {};
    Bytes answer(2048);
    const ssize_t n = recv(client_.Get(), answer.data(), answer.size(), 0);
    answer.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return answer;
  }
  appliance::Scenario scenario_;
  std::string listen_ = "127.0.0.1";
  appliance::Report report_;
  std::unique_ptr<appliance::EspHook> peer_;
  UniqueFd client_;
  Bytes key_;
  EspCrypto esp_;
  Sink sink_;
};

TEST_F(EspPeerSocketTest, AnswersProbesAndCarriesPackets) {
  Make();
  // NAT probe, 1.2 form: the answer names our port as the peer saw it.
  Bytes nat(48, 0);
  nat[0] = 5;
  nat[3] = 48;
  Bytes opened;
  uint8_t nh = 0;
  ASSERT_TRUE(ClientOpen(&esp_, RoundTrip(ClientSeal(&esp_, nat, 255)), &opened, &nh));
  ASSERT_EQ(opened.size(), 48u);
  sockaddr_in local{};
  socklen_t len = sizeof(local);
  getsockname(client_.Get(), reinterpret_cast<sockaddr*>(&local), &len);
  EXPECT_EQ(opened[4], 2);
  EXPECT_EQ((opened[44] << 8 | opened[45]), ntohs(local.sin_port));
  EXPECT_EQ(opened[8], 127);

  // Echo requests up to echo-max are answered with the same bytes.
  for (size_t size : {1300u, 1301u}) {
    Bytes echo(size, 0xEE);
    echo[0] = 2;
    echo[1] = 0;
    echo[2] = static_cast<uint8_t>(size >> 8);
    echo[3] = static_cast<uint8_t>(size);
    const Bytes answer = RoundTrip(ClientSeal(&esp_, echo, 255));
    if (size == 1300) {
      ASSERT_TRUE(ClientOpen(&esp_, answer, &opened, &nh));
      EXPECT_EQ(opened[0], 3);
      EXPECT_EQ(opened.size(), size);
    } else {
      EXPECT_TRUE(answer.empty());
    }
  }

  // A packet from the client goes to the resources; one for the client
  // (UDP, mode 1) comes back sealed; TCP in mode 1 stays on TLS.
  Bytes udp(60, 0);
  udp[0] = 0x45;
  udp[3] = 60;
  udp[9] = 17;
  EXPECT_TRUE(RoundTrip(ClientSeal(&esp_, udp, 4)).empty());
  ASSERT_EQ(sink_.packets.size(), 1u);
  EXPECT_EQ(sink_.packets[0], udp);
  // Gathered until the data plane's batch is done.
  ASSERT_TRUE(peer_->ToClient(udp));
  EXPECT_FALSE(Readable(client_.Get(), 50));
  peer_->FlushToClient();
  ASSERT_TRUE(Readable(client_.Get(), 2000));
  Bytes d(2048);
  d.resize(static_cast<size_t>(recv(client_.Get(), d.data(), d.size(), 0)));
  ASSERT_TRUE(ClientOpen(&esp_, d, &opened, &nh));
  EXPECT_EQ(opened, udp);
  EXPECT_EQ(nh, 4);
  Bytes tcp = udp;
  tcp[9] = 6;
  EXPECT_FALSE(peer_->ToClient(tcp));
  peer_->Suspend(true);
  EXPECT_FALSE(peer_->ToClient(udp));
}

TEST_F(EspPeerSocketTest, EveryEchoRequestIsTheMtuProbe) {
  // As an appliance takes it: the length of the echo request it answered is
  // the longest packet it expects; a shorter probe than any ESP MTU, and a
  // packet above the probe's length, are the client's faults.
  struct Case {
    const char* name;
    size_t probe;
    size_t packet;
    size_t violations;
  };
  const Case cases[] = {
      {"mtu probe", 1228, 1228, 0}, {"packet above it", 1228, 1229, 1}, {"short probe", 8, 1028, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = report_.Violations();
    Make();
    Bytes echo(c.probe, 0xEE);
    echo[0] = 2;
    echo[2] = static_cast<uint8_t>(c.probe >> 8);
    echo[3] = static_cast<uint8_t>(c.probe);
    EXPECT_FALSE(RoundTrip(ClientSeal(&esp_, echo, 255)).empty());
    Bytes packet(c.packet, 0);
    packet[0] = 0x45;
    packet[2] = static_cast<uint8_t>(c.packet >> 8);
    packet[3] = static_cast<uint8_t>(c.packet);
    packet[9] = 17;
    for (int i = 0; i < 2; ++i) RoundTrip(ClientSeal(&esp_, packet, 4));  // told once
    EXPECT_EQ(report_.Violations() - before, c.violations);
  }
}

TEST_F(EspPeerSocketTest, BadLinesAndNoGrant) {
  std::string error;
  scenario_.hookLines = {"esp-peer sideways"};
  appliance::HookContext ctx{scenario_, listen_, report_};
  EXPECT_EQ(appliance::MakeEspPeer(ctx, &error), nullptr);
  EXPECT_FALSE(error.empty());
  // Without a line, or without the grant, there is no peer and no error.
  for (bool grant : {true, false}) {
    error.clear();
    scenario_.grantEsp = grant;
    scenario_.hookLines = grant ? std::vector<std::string>{} : std::vector<std::string>{"esp-peer on"};
    EXPECT_EQ(appliance::MakeEspPeer(ctx, &error), nullptr);
    EXPECT_TRUE(error.empty());
  }
}

}  // namespace
