// Framing of the messages read from the TLS stream: reads split and merged
// anywhere, extended messages reassembled, bad headers and bad fragments
// ending the connection, and messages the state does not accept dropped.
#include <gtest/gtest.h>

#include "tunnel/velmproto_support.h"

namespace {

Bytes EchoReq(uint32_t ts, uint32_t id) { return Msg(MT_ECHO_REQ, U32(ts) + U32(id)); }

// The 8 body bytes of every ECHO_RSP sent, in order.
std::vector<Bytes> EchoBodies(const FakeHost& host) {
  std::vector<Bytes> out;
  for (const Bytes& m : host.sslWrites)
    if (m.size() == 12 && m[1] == MT_ECHO_RSP) out.emplace_back(m.begin() + 4, m.end());
  return out;
}

Bytes Slice(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

TEST(VelmProtoFraming, EveryTwoWaySplitHandlesEachMessageOnceInOrder) {
  // Two plain messages around an extended one cut into three fragments.
  Bytes extended;
  for (const Bytes& f : Fragments(MT_ECHO_REQ, 9, U32(3) + U32(33), 3)) extended = extended + f;
  const Bytes stream = EchoReq(1, 11) + extended + EchoReq(2, 22);
  const std::vector<Bytes> expected = {U32(1) + U32(11), U32(3) + U32(33), U32(2) + U32(22)};
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    auto host = EstablishedHost();
    ASSERT_TRUE(Feed(*host->proto, Slice(stream, 0, cut))) << "cut " << cut;
    ASSERT_TRUE(Feed(*host->proto, Slice(stream, cut, stream.size()))) << "cut " << cut;
    EXPECT_EQ(EchoBodies(*host), expected) << "cut " << cut;
  }
}

TEST(VelmProtoFraming, ByteByByteReadsGiveTheSameMessages) {
  const Bytes stream = EchoReq(5, 55) + Msg(MT_DISCARD, Bytes(20, 0xee)) + EchoReq(6, 66);
  auto host = EstablishedHost();
  for (uint8_t b : stream) ASSERT_TRUE(Feed(*host->proto, Bytes{b}));
  EXPECT_EQ(EchoBodies(*host), (std::vector<Bytes>{U32(5) + U32(55), U32(6) + U32(66)}));
}

TEST(VelmProtoFraming, TwoWholeMessagesAndThreeBytesWaitForTheRest) {
  const Bytes third = EchoReq(3, 3);
  auto host = EstablishedHost();
  ASSERT_TRUE(Feed(*host->proto, EchoReq(1, 1) + EchoReq(2, 2) + Slice(third, 0, 3)));
  EXPECT_EQ(EchoBodies(*host).size(), 2u);
  ASSERT_TRUE(Feed(*host->proto, Slice(third, 3, third.size())));
  EXPECT_EQ(EchoBodies(*host).size(), 3u);
}

TEST(VelmProtoFraming, ExtendedMessageReachesItsHandlerOnceWithItsTrueLength) {
  // ALERT of kind 0 with a 300-byte body, in fragments of 12 + 100 bytes.
  Bytes body = Bytes{0, 0} + U16(1) + U16(7) + Bytes{3, 0, 0, 0, 0, 0};
  body.resize(300, 'x');
  std::vector<Bytes> frags = Fragments(MT_ALERT, 4242, body, 100);
  ASSERT_EQ(frags.size(), 3u);
  auto host = EstablishedHost();
  ASSERT_TRUE(Feed(*host->proto, frags[0]));
  ASSERT_TRUE(Feed(*host->proto, frags[1]));
  EXPECT_TRUE(host->alerts.empty());
  ASSERT_TRUE(Feed(*host->proto, frags[2]));
  ASSERT_EQ(host->alerts.size(), 1u);
  const Bytes& alert = host->alerts[0];
  EXPECT_EQ(alert.size(), 312u);
  EXPECT_EQ(alert[0] & kTPFlagExtended, kTPFlagExtended);
  EXPECT_EQ(Slice(alert, 12, 312), body);
  // The entry is gone: a further fragment of that id has no start.
  EXPECT_FALSE(Feed(*host->proto, Fragment(MT_ALERT, 0, 4242, 300, Bytes(4, 'x'))));
}

TEST(VelmProtoFraming, BadFragmentsEndTheConnection) {
  struct Case {
    const char* name;
    std::vector<Bytes> reads;  // the last one must fail
  };
  std::vector<Bytes> tooMany;
  for (uint16_t id = 0; id <= VelmProto::kMaxReassembly; ++id)
    tooMany.push_back(Fragment(MT_ALERT, 1, id, 100, Bytes(10, 0)));
  const Case cases[] = {
      {"under 12 bytes", {Bytes{0x11, MT_ALERT, 0, 8, 0, 1, 0, 1}}},
      {"no start", {Fragment(MT_ALERT, 0, 5, 100, Bytes(10, 0))}},
      {"ext size over the cap", {Fragment(MT_ALERT, 1, 5, 0xffffffffu, Bytes(10, 0))}},
      {"first fragment longer than announced", {Fragment(MT_ALERT, 1, 5, 4, Bytes(10, 0))}},
      {"continuation past the announced size",
       {Fragment(MT_ALERT, 1, 5, 12, Bytes(10, 0)), Fragment(MT_ALERT, 0, 5, 12, Bytes(3, 0))}},
      {"too many messages in reassembly", tooMany},
  };
  for (const Case& c : cases) {
    auto host = EstablishedHost();
    for (size_t i = 0; i + 1 < c.reads.size(); ++i)
      ASSERT_TRUE(Feed(*host->proto, c.reads[i])) << c.name;
    // A valid message behind the bad fragment in the same read is not handled.
    EXPECT_FALSE(Feed(*host->proto, c.reads.back() + EchoReq(1, 1))) << c.name;
    EXPECT_TRUE(EchoBodies(*host).empty()) << c.name;
    EXPECT_TRUE(host->alerts.empty()) << c.name;
  }
}

TEST(VelmProtoFraming, BadHeadersAreFatalAndTheirBytesAreNotReadAgain) {
  const Bytes cases[] = {
      {0x10, MT_ECHO_REQ, 0x00, 0x03},  // length below 4
      {0x20, MT_ECHO_REQ, 0x00, 0x0c},  // version 2
      {0x10, 46, 0x00, 0x04},           // type past the list
  };
  for (const Bytes& bad : cases) {
    auto host = EstablishedHost();
    EXPECT_FALSE(Feed(*host->proto, EchoReq(1, 1) + bad + Bytes(8, 0) + EchoReq(2, 2)));
    // The message before the bad header was handled, nothing after it.
    EXPECT_EQ(EchoBodies(*host), (std::vector<Bytes>{U32(1) + U32(1)}));
    // The buffer was discarded: the next read starts clean.
    EXPECT_TRUE(Feed(*host->proto, EchoReq(3, 3)));
    EXPECT_EQ(EchoBodies(*host).size(), 2u);
  }
}

TEST(VelmProtoFraming, MessagesTheStateDoesNotAcceptAreDropped) {
  auto host = EstablishedHost();
  VelmProto& p = *host->proto;
  // VERSION in ESTABLISHED: dropped, connection kept.
  EXPECT_TRUE(Feed(p, VersionMsg(1, 2, 5)));
  EXPECT_TRUE(host->sslWrites.empty());
  EXPECT_EQ(p.GetState(), ProtoState::ESTABLISHED);
  // CLIENT_CONFIG and CAPEX in ESTABLISHED: dropped too.
  EXPECT_TRUE(Feed(p, Msg(MT_CLIENT_CONFIG, ConfigBody12()) + CapexReply({})));
  EXPECT_TRUE(host->sslWrites.empty());
  // In CLOSED even SHUTDOWN and ALERT are dropped.
  p.ShutdownTunnel(false);
  ASSERT_EQ(p.GetState(), ProtoState::CLOSED);
  Bytes alert = Msg(MT_ALERT, Bytes{7, 0} + Bytes(10, 0));
  EXPECT_TRUE(Feed(p, ShutdownMsg(3, "x") + alert));
  EXPECT_TRUE(host->sslWrites.empty());
  EXPECT_TRUE(host->alerts.empty());
}

TEST(VelmProtoFraming, AcceptedTypeWithoutHandlerShutsDownWithInvalidMessage) {
  auto host = EstablishedHost();
  EXPECT_TRUE(Feed(*host->proto, Msg(MT_STREAM_DATA, Bytes(4, 0))));
  EXPECT_EQ(host->proto->GetState(), ProtoState::CLOSING);
  Bytes sd = host->LastSent(MT_SHUTDOWN);
  ASSERT_GE(sd.size(), 8u);
  EXPECT_EQ(Slice(sd, 4, 8), U32(ERROR_INVALID_MESSAGE));
  // CLOSING still takes DATA and waits for SHUTDOWN_ACK.
  EXPECT_TRUE(Feed(*host->proto, Msg(MT_SHUTDOWN_ACK)));
  EXPECT_EQ(host->proto->GetState(), ProtoState::CLOSED);
}

TEST(VelmProtoFraming, BytesArrivingInsideAHandlerWaitForTheMessageInHand) {
  FakeHost host;
  VelmProto& p = *host.proto;
  // While AUTH_ACK is handled, a nested poll pass delivers the CAPEX reply.
  host.onState = [&](ProtoState s) {
    if (s == ProtoState::AUTH) {
      EXPECT_TRUE(Feed(p, CapexReply({OptByte(CAP_ADDR_MODE, 1)})));
    }
  };
  p.EstablishTunnel();
  ASSERT_TRUE(Feed(p, Msg(MT_VERSION_ACK, U32(1)) + Msg(MT_AUTH_ACK)));
  // AUTH_ACK was done (CAPEX request sent) before the deferred reply moved
  // the state on.
  std::vector<uint8_t> types = host.SentTypes();
  ASSERT_GE(types.size(), 4u);
  EXPECT_EQ(types[3], MT_CAPEX);
  EXPECT_EQ(host.states.back(), ProtoState::CLIENT_VERSION_NEG);
}

TEST(VelmProtoFraming, NestedReadsPastTheBoundLeaveTheStreamPaused) {
  FakeHost host;
  VelmProto& p = *host.proto;
  StreamBuf in;  // the TLS stream's read buffer, as the stream hands it over
  Bytes filler;
  while (filler.size() + 2000 < VelmProto::kMaxDeferred) filler = filler + Msg(MT_DISCARD, Bytes(1000, 0));
  const Bytes reply = CapexReply({OptByte(CAP_ADDR_MODE, 1)});
  bool paused = false;
  host.onState = [&](ProtoState s) {
    if (s != ProtoState::AUTH) return;
    // First nested read: kept. Second: past the bound, left in the buffer,
    // which must not be cleared; a third on the same buffer waits behind it.
    in.Assign(filler.data(), filler.size());
    EXPECT_TRUE(p.Receive(in));
    EXPECT_TRUE(in.IsEmpty());
    in.Assign(Msg(MT_DISCARD, Bytes(4000, 0)).data(), 4004);
    EXPECT_TRUE(p.Receive(in));
    paused = !in.IsClearAfterUse() && in.Length() == 4004;
    EXPECT_TRUE(in.Append(reply.data(), reply.size()));
    EXPECT_TRUE(p.Receive(in));
  };
  p.EstablishTunnel();
  const Bytes first = Msg(MT_VERSION_ACK, U32(1)) + Msg(MT_AUTH_ACK);
  in.Assign(first.data(), first.size());
  ASSERT_TRUE(p.Receive(in));
  EXPECT_TRUE(paused);
  // All of it handled in order once AUTH_ACK was done, the stream free again.
  EXPECT_TRUE(in.IsEmpty());
  EXPECT_TRUE(in.IsClearAfterUse());
  EXPECT_EQ(host.states.back(), ProtoState::CLIENT_VERSION_NEG);
}

TEST(VelmProtoFraming, ANewConnectionForgetsTheLastOnesBytes) {
  auto host = EstablishedHost();
  VelmProto& p = *host->proto;
  ASSERT_TRUE(Feed(p, Fragment(MT_ALERT, 1, 3, 40, Bytes(4, 0)) + Slice(EchoReq(1, 1), 0, 6)));
  p.ShutdownTunnel(false);
  host->ClearSent();
  p.EstablishTunnel();
  // The half message of the old connection does not prefix this one's.
  EXPECT_TRUE(Feed(p, Msg(MT_VERSION_ACK, U32(1))));
  EXPECT_EQ(p.GetState(), ProtoState::VERSION_NEG);
  EXPECT_FALSE(Feed(p, Fragment(MT_ALERT, 0, 3, 40, Bytes(4, 0))));
}

}  // namespace
