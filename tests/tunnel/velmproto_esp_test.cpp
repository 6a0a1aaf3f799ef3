// The tunnel protocol with its ESP channel running against an appliance peer
// in the test: the order of packets when traffic leaves ESP within a pass.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "esp_support.h"
#include "tunnel/velmproto_support.h"

namespace {

Bytes EspConfigMsg() {
  Bytes body = Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88} + U16(4500) +
               Bytes{2, 3, 0, 1, 0, 0} + U16(40) + U16(0) + Bytes(40, 0x5a);
  return Msg(MT_ESP_CONFIG, body);
}

// A protocol 1.2 handshake in which the session starts ESP (all traffic)
// the way the tunnel does; the peer answers the MTU probe at once and
// records every datagram with the DATA messages written before it.
class EspProtoTest : public testing::Test {
 protected:
  void SetUp() override {
    VelmProto& p = *host_.proto;
    p.EstablishTunnel();
    Feed(p, Msg(MT_VERSION_ACK, U32(7)) + Msg(MT_AUTH_ACK));
    Feed(p, CapexReply({OptU16(CAP_ESP_FLAGS, 0x0b)}));
    host_.sessionContinues = false;
    Feed(p, EspConfigMsg());
    ASSERT_EQ(p.GetState(), ProtoState::ESP_CONFIG);
    EspConfig mirror;
    MakeChannelConfig(3, 0, &host_.tunnelConfig.espConfig, &mirror);
    host_.tunnelConfig.espConfig.doKPrb = false;
    peer_.Init(mirror);
    host_.espTransport = true;
    host_.onEsp = [this](const uint8_t* d, uint32_t n) { return Answer(Bytes(d, d + n)); };
    SockAddrBuf local, remote;
    for (auto [a, port] : {std::pair{&local, 40000}, std::pair{&remote, 4500}}) {
      auto* in = reinterpret_cast<sockaddr_in*>(&a->addr);
      in->sin_family = AF_INET;
      in->sin_port = htons(static_cast<uint16_t>(port));
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a->len = sizeof(sockaddr_in);
    }
    p.GetEsp().SetEspAddress(local, 40000, remote, 4500);
    ASSERT_TRUE(p.GetEsp().Start());
    host_.sessionContinues = true;
    p.ContinueProto();
    Feed(p, Msg(MT_CLIENT_CONFIG, ConfigBody12()));
    ASSERT_EQ(p.GetState(), ProtoState::ESTABLISHED);
    Feed(p, Msg(MT_FLOW_ON));
    ASSERT_TRUE(p.espActive.load());
    host_.ClearSent();
    packets_.clear();
  }

  bool Answer(Bytes datagram) {
    uint8_t next = 0;
    const uint32_t end = datagram.size() > 1 ? peer_.Decap(datagram, &next) : 0;
    if (end == 0) return true;
    Bytes payload(datagram.begin() + peer_.PayloadOffset(), datagram.begin() + end);
    if (next != Esp::kNextControl) {
      packets_.emplace_back(DataMessages(), payload);
      return true;
    }
    if (payload.empty() || payload[0] != Esp::CTRL_ECHO_REQ) return true;
    payload[0] = Esp::CTRL_ECHO_RSP;
    Bytes sealed(Esp::kBufferSize + 64);
    std::memcpy(sealed.data() + peer_.PayloadOffset(), payload.data(), payload.size());
    sealed.resize(peer_.Encap(sealed, static_cast<uint32_t>(payload.size()), Esp::kNextControl));
    host_.proto->GetEsp().Receive(sealed);
    return true;
  }

  size_t DataMessages() const {
    size_t n = 0;
    for (const Bytes& m : host_.sslWrites) n += m.size() > 1 && m[1] == MT_DATA;
    return n;
  }

  static Bytes Packet(uint8_t fill) {
    Bytes p(60, fill);
    p[0] = 0x45;
    p[2] = 0;
    p[3] = 60;
    p[6] = p[7] = 0;
    p[9] = 253;  // passes the filter without a transport header
    const uint8_t source[] = {10, 0, 0, 2}, destination[] = {10, 9, 9, 9};
    std::memcpy(&p[12], source, 4);
    std::memcpy(&p[16], destination, 4);
    return p;
  }

  static void SendFromTun(VelmProto& p, const Bytes& packet) {
    StreamBuf in;
    in.Assign(packet.data(), packet.size());
    p.SendPacket(in);
  }

  FakeHost host_;
  EspCrypto peer_;
  // Each data datagram the peer opened, with the DATA messages written before it.
  std::vector<std::pair<size_t, Bytes>> packets_;
};

TEST_F(EspProtoTest, LeavingEspWithinAPassSendsTheGatheredDatagramsFirst) {
  VelmProto& p = *host_.proto;
  p.GetEsp().Cork();  // a poll pass
  SendFromTun(p, Packet(1));
  SendFromTun(p, Packet(2));
  EXPECT_TRUE(packets_.empty());  // gathered for the end of the pass
  Feed(p, Msg(MT_ESP_SUSPEND));   // within the same pass
  SendFromTun(p, Packet(3));
  p.GetEsp().Uncork();
  ASSERT_EQ(packets_.size(), 2u);
  EXPECT_EQ(packets_[0], std::make_pair(size_t{0}, Packet(1)));
  EXPECT_EQ(packets_[1], std::make_pair(size_t{0}, Packet(2)));
  EXPECT_EQ(DataMessages(), 1u);
}

}  // namespace
