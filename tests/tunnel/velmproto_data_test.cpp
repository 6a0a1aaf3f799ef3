// The data path of an established tunnel: framing of tun reads into DATA,
// inbound DATA to the tun device, LZ4 both ways, flow control, the
// keep-alive and stale rules on an injected clock, and the ESP MTU report.
#include <gtest/gtest.h>
#include <lz4.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "common/vqclock.h"
#include "tunnel/velmproto_support.h"

namespace {

// Test packets carry protocol 253 (for experiments): the filter passes it
// without a transport header. Outbound ones go from the virtual addresses
// 10.0.0.2 and fd00::2, inbound ones (`in`) to them.
constexpr uint8_t kProtoExperiment = 253;

// An IPv4 packet of `length` bytes whose header claims `claimed` (the real
// length unless given).
Bytes Ipv4(uint16_t length, int claimed = -1, uint8_t fill = 0, bool in = false) {
  Bytes p(length, fill);
  if (length > 0) p[0] = 0x45;
  const uint16_t total = claimed < 0 ? length : static_cast<uint16_t>(claimed);
  if (length > 3) {
    p[2] = static_cast<uint8_t>(total >> 8);
    p[3] = static_cast<uint8_t>(total);
  }
  if (length >= 20) {
    p[6] = p[7] = 0;
    p[9] = kProtoExperiment;
    const Bytes vip{10, 0, 0, 2}, peer{10, 9, 9, 9};
    std::copy(vip.begin(), vip.end(), p.begin() + (in ? 16 : 12));
    std::copy(peer.begin(), peer.end(), p.begin() + (in ? 12 : 16));
  }
  return p;
}

Bytes Ipv4In(uint16_t length) { return Ipv4(length, -1, 0, true); }

// An IPv6 packet with `payload` bytes after the fixed header.
Bytes Ipv6(uint16_t payload, bool in = false) {
  Bytes p(40 + payload, 0);
  p[0] = 0x60;
  p[4] = static_cast<uint8_t>(payload >> 8);
  p[5] = static_cast<uint8_t>(payload);
  p[6] = kProtoExperiment;
  p[in ? 24 : 8] = 0xfd;
  p[in ? 39 : 23] = 2;
  p[in ? 8 : 24] = 0xfd;
  p[in ? 23 : 39] = 9;
  return p;
}

// An established tunnel with the virtual addresses of the test packets.
std::unique_ptr<FakeHost> DataHost() {
  auto host = EstablishedHost();
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_addr.s6_addr[0] = 0xfd;
  sin6.sin6_addr.s6_addr[15] = 2;
  std::memcpy(&host->tunnelConfig.vip6.addr, &sin6, sizeof(sin6));
  host->tunnelConfig.vip6.len = sizeof(sin6);
  return host;
}

Bytes Slice(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

bool FeedTun(VelmProto& proto, const Bytes& bytes) {
  StreamBuf in;
  in.Assign(bytes.data(), bytes.size());
  const bool rv = proto.SendPacket(in);
  EXPECT_TRUE(in.IsEmpty());
  return rv;
}

// The packets carried by the DATA messages written to TLS, in order.
std::vector<Bytes> DataPackets(const FakeHost& host) {
  std::vector<Bytes> out;
  for (const Bytes& m : host.sslWrites)
    if (m.size() >= 4 && m[1] == MT_DATA) out.push_back(Slice(m, 4, m.size()));
  return out;
}

size_t CountSent(const FakeHost& host, uint8_t type) {
  size_t n = 0;
  for (uint8_t t : host.SentTypes()) n += t == type;
  return n;
}

class StepClock : public VQClockSource {
 public:
  StepClock() { VQClock::SetSource(this); }
  ~StepClock() override { VQClock::SetSource(nullptr); }
  int64_t WallSeconds() override { return wall; }
  int64_t MonotonicNs() override { return mono * 1000000000; }
  void Advance(int64_t s) {
    wall += s;
    mono += s;
  }
  int64_t wall = 1700000000;
  int64_t mono = 5010;  // a multiple of 30: second 0 of an ESP echo window
};

TEST(VelmProtoData, TunReadsAreFramedIntoPackets) {
  const Bytes a = Ipv4(60), b = Ipv4(40, -1, 0xbb), v6 = Ipv6(24);
  struct Case {
    const char* name;
    std::vector<Bytes> reads;
    std::vector<Bytes> sent;  // packets in DATA, in order
  };
  const Case cases[] = {
      {"one whole packet", {a}, {a}},
      {"two in one read", {a + b}, {a, b}},
      {"60 bytes and 10 of the next, then its rest",
       {a + Slice(b, 0, 10), Slice(b, 10, b.size())}, {a, b}},
      {"15 bytes alone wait for the rest", {Slice(a, 0, 15), Slice(a, 15, a.size())}, {a}},
      {"19 bytes of an IPv4 header wait", {Slice(a, 0, 19), Slice(a, 19, a.size())}, {a}},
      {"IPv6 whole, and cut after its fixed header", {v6, Slice(v6, 0, 40), Slice(v6, 40, 64)},
       {v6, v6}},
      {"IPv4 length 0 is discarded, the next read goes", {Ipv4(20, 0), b}, {b}},
      {"IPv4 length 19 is discarded", {Ipv4(40, 19), b}, {b}},
      {"IPv4 length beyond any DATA is discarded", {Ipv4(40, 65535), b}, {b}},
      {"IPv4 length 20 is a packet", {Ipv4(20)}, {Ipv4(20)}},
      {"version 5 drops the whole buffer", {a + Bytes{0x50} + Bytes(30, 0) + b, b}, {a, b}},
      {"version 0 is discarded, the next read goes", {Bytes(40, 0), b}, {b}},
  };
  for (const Case& c : cases) {
    auto host = DataHost();
    for (const Bytes& read : c.reads) EXPECT_TRUE(FeedTun(*host->proto, read)) << c.name;
    EXPECT_EQ(DataPackets(*host), c.sent) << c.name;
    for (const Bytes& m : host->sslWrites) EXPECT_EQ(m[0], 0x10) << c.name;
  }
}

TEST(VelmProtoData, FailedSendAnswersFalseAndLaterPacketsStillGo) {
  auto host = DataHost();
  host->writeOk = false;
  EXPECT_FALSE(FeedTun(*host->proto, Ipv4(60)));
  host->writeOk = true;
  EXPECT_TRUE(FeedTun(*host->proto, Ipv4(40)));
  EXPECT_EQ(DataPackets(*host), std::vector<Bytes>{Ipv4(40)});
}

TEST(VelmProtoData, InboundDataReachesTheTunOnlyAsWholeIpPackets) {
  struct Case {
    const char* name;
    Bytes body;
    bool written;
  };
  const Case cases[] = {
      {"empty body", {}, false},
      {"one byte", {0x45}, false},
      {"IPv4 of 19 bytes", Slice(Ipv4In(20), 0, 19), false},
      {"IPv4 of 20 bytes", Ipv4In(20), true},
      {"IPv4 of 1400 bytes", Ipv4In(1400), true},
      {"IPv6 of 39 bytes", Slice(Ipv6(0, true), 0, 39), false},
      {"IPv6 of 40 bytes", Ipv6(0, true), true},
      {"version 7", Bytes{0x70} + Bytes(40, 0), false},
  };
  for (const Case& c : cases) {
    auto host = DataHost();
    Feed(*host->proto, Msg(MT_DATA, c.body));
    ASSERT_EQ(host->tunWrites.size(), c.written ? 1u : 0u) << c.name;
    if (c.written) {
      EXPECT_EQ(host->tunWrites[0], c.body) << c.name;
    }
    EXPECT_EQ(host->proto->GetState(), ProtoState::ESTABLISHED) << c.name;
  }
}

TEST(VelmProtoData, ReassembledDataCarriesItsPacket) {
  Bytes packet = Ipv4In(300);
  for (size_t i = 20; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i);
  auto host = DataHost();
  for (const Bytes& f : Fragments(MT_DATA, 3, packet, 120)) Feed(*host->proto, f);
  EXPECT_EQ(host->tunWrites, std::vector<Bytes>{packet});
}

Bytes Lz4(const Bytes& in) {
  Bytes out(LZ4_compressBound(static_cast<int>(in.size())));
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(in.data()),
                                     reinterpret_cast<char*>(out.data()), static_cast<int>(in.size()),
                                     static_cast<int>(out.size()));
  out.resize(n > 0 ? n : 0);
  return out;
}

Bytes CompressedData(const Bytes& block) {
  Bytes m = Msg(MT_DATA, block);
  m[0] = 0x14;
  return m;
}

TEST(VelmProtoData, CompressedInboundDataIsDecompressedOrDropped) {
  const Bytes packet = Ipv4In(1200);
  const Bytes tooBig = Ipv4In(1518);  // one byte beyond the decompression buffer
  struct Case {
    const char* name;
    Bytes message;
    std::vector<Bytes> written;
  };
  const Case cases[] = {
      {"valid block", CompressedData(Lz4(packet)), {packet}},
      {"garbage block", CompressedData(Bytes{0xff, 0xff, 0xff, 0xff, 0x00}), {}},
      {"block of an oversized packet", CompressedData(Lz4(tooBig)), {}},
      {"empty block", CompressedData({}), {}},
  };
  for (const Case& c : cases) {
    auto host = DataHost();
    host->proto->GetCompressor().InitZEngine(Compressor::kLz4Compression, 1, 0);
    host->proto->cmpEnabled = true;
    Feed(*host->proto, c.message);
    EXPECT_EQ(host->tunWrites, c.written) << c.name;
    EXPECT_EQ(host->proto->GetState(), ProtoState::ESTABLISHED) << c.name;
  }
}

TEST(VelmProtoData, CompressibleOutboundPacketGoesAsLz4Block) {
  auto host = DataHost();
  VelmProto& p = *host->proto;
  p.GetCompressor().InitZEngine(Compressor::kLz4Compression, 1, 0);
  p.cmpEnabled = true;
  const Bytes packet = Ipv4(1400);  // zeros after the header: shrinks well
  ASSERT_TRUE(FeedTun(p, packet));
  ASSERT_EQ(host->sslWrites.size(), 1u);
  const Bytes& m = host->sslWrites[0];
  EXPECT_EQ(m[0], 0x14);
  EXPECT_EQ(m[1], MT_DATA);
  EXPECT_EQ((size_t{m[2]} << 8 | m[3]), m.size());
  EXPECT_LT(m.size(), packet.size());
  Bytes back(1517);
  const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(m.data() + 4),
                                    reinterpret_cast<char*>(back.data()),
                                    static_cast<int>(m.size() - 4), static_cast<int>(back.size()));
  ASSERT_GT(n, 0);
  back.resize(n);
  EXPECT_EQ(back, packet);
  // Without the agreement the same packet goes as it is.
  p.cmpEnabled = false;
  ASSERT_TRUE(FeedTun(p, packet));
  EXPECT_EQ(host->sslWrites.back(), Msg(MT_DATA, packet));
}

TEST(VelmProtoData, FlowOffStopsBothDirectionsUntilFlowOn) {
  auto host = DataHost();
  VelmProto& p = *host->proto;
  const Bytes packet = Ipv4(60), inbound = Ipv4In(60);
  Feed(p, Msg(MT_FLOW_OFF));
  EXPECT_FALSE(p.flowOn.load());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(FeedTun(p, packet));
  Feed(p, Msg(MT_DATA, inbound));
  EXPECT_TRUE(DataPackets(*host).empty());
  EXPECT_TRUE(host->tunWrites.empty());
  Feed(p, Msg(MT_FLOW_ON));
  EXPECT_TRUE(FeedTun(p, packet));
  Feed(p, Msg(MT_DATA, inbound));
  EXPECT_EQ(DataPackets(*host), std::vector<Bytes>{packet});
  EXPECT_EQ(host->tunWrites, std::vector<Bytes>{inbound});
}

TEST(VelmProtoData, NothingPassesOutsideEstablished) {
  FakeHost host;
  host.proto->EstablishTunnel();
  host.ClearSent();
  EXPECT_TRUE(FeedTun(*host.proto, Ipv4(60)));
  EXPECT_TRUE(host.sslWrites.empty());
}

TEST(VelmProtoData, WithEspActiveOnlyUdpLeavesTheTlsPath) {
  auto host = DataHost();
  VelmProto& p = *host->proto;
  p.espActive = true;
  Bytes udp = Ipv4(60);
  udp[9] = 17;
  udp[22] = 0x27, udp[23] = 0x0f;  // port 9999
  udp[25] = 40;                    // UDP length
  // The ESP channel has not started: the packet is its to send, and lost.
  EXPECT_FALSE(FeedTun(p, udp));
  EXPECT_TRUE(DataPackets(*host).empty());
  // Other protocols keep to DATA over TLS unless ESP carries all traffic.
  const Bytes other = Ipv4(60);
  EXPECT_TRUE(FeedTun(p, other));
  EXPECT_EQ(DataPackets(*host), std::vector<Bytes>{other});
  // Suspended ESP: UDP goes as DATA too.
  Feed(p, Msg(MT_ESP_SUSPEND));
  EXPECT_TRUE(FeedTun(p, udp));
  EXPECT_EQ(DataPackets(*host).back(), udp);
}

TEST(VelmProtoData, EspSuspendAndResumeSwitchEspActiveAsReceived) {
  auto host = DataHost();
  VelmProto& p = *host->proto;
  p.espEnabled = true;
  ASSERT_FALSE(p.espActive.load());
  Feed(p, Msg(MT_ESP_RESUME));  // without a suspension before it
  EXPECT_TRUE(p.espActive.load());
  Feed(p, Msg(MT_ESP_SUSPEND));
  EXPECT_FALSE(p.espActive.load());
}

TEST(VelmProtoData, EspResumeIsRefusedWithoutEsp) {
  // ESP never started, or given up by its error path: the appliance's
  // ESP_RESUME must not send packets to a channel without a socket.
  auto host = DataHost();
  VelmProto& p = *host->proto;
  Feed(p, Msg(MT_ESP_RESUME));
  EXPECT_FALSE(p.espActive.load());
  p.SetEspEnabled(true);
  p.SetEspEnabled(false);
  Feed(p, Msg(MT_ESP_RESUME));
  EXPECT_FALSE(p.espActive.load());
}

TEST(VelmProtoData, ClientSuspendsEspOnlyWhenActiveAgreedAndEstablished) {
  struct Case {
    const char* name;
    bool active, agreed, established;
    bool suspends;
  } cases[] = {
      {"active, agreed, established", true, true, true, true},
      {"not active", false, true, true, false},
      {"suspension not agreed", true, false, true, false},
      {"closing", true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = DataHost();
    VelmProto& p = *host->proto;
    p.espActive = c.active;
    p.canSuspendEsp = c.agreed;
    if (!c.established) p.ShutdownTunnel(false);
    host->ClearSent();
    EXPECT_EQ(p.SuspendEsp(), c.suspends);
    EXPECT_EQ(CountSent(*host, MT_ESP_SUSPEND), c.suspends ? 1u : 0u);
    // Suspended, the ESP path is left; refused, nothing changed.
    EXPECT_EQ(p.espActive.load(), c.active && !c.suspends);
  }
}

TEST(VelmProtoData, EspMtuReportChangesTheTunnelMtuOnlyWithEsp) {
  auto host = DataHost();
  VelmProto& p = *host->proto;
  const uint16_t before = p.tunnelMtu.load();
  p.UpdateEspMtu(1300);
  EXPECT_EQ(p.tunnelMtu.load(), before);
  EXPECT_TRUE(host->mtuUpdates.empty());
  p.espEnabled = true;
  p.UpdateEspMtu(1300);
  EXPECT_EQ(p.tunnelMtu.load(), 1300);
  EXPECT_EQ(host->mtuUpdates, std::vector<uint16_t>{1300});
}

// ---- keep-alive and stale rules ----

// Ticks once a second for `seconds`, and answers the seconds after start at
// which an ECHO_REQ was written.
std::vector<int> TickAndListEchoes(FakeHost& host, StepClock& clock, int seconds,
                                   const std::function<void(int)>& at = nullptr) {
  std::vector<int> echoes;
  for (int s = 1; s <= seconds; ++s) {
    clock.Advance(1);
    if (at) at(s);
    const size_t before = CountSent(host, MT_ECHO_REQ);
    host.proto->HandleTick();
    if (CountSent(host, MT_ECHO_REQ) > before) echoes.push_back(s);
  }
  return echoes;
}

std::unique_ptr<FakeHost> EstablishedAt(StepClock&) {
  auto host = DataHost();
  // The first tick of an established tunnel sends its echo at once.
  host->proto->HandleTick();
  EXPECT_EQ(CountSent(*host, MT_ECHO_REQ), 1u);
  host->ClearSent();
  return host;
}

TEST(VelmProtoKeepAlive, SilenceGivesOneEchoThenTheStaleLoss) {
  StepClock clock;
  auto host = EstablishedAt(clock);
  // Second 30 without traffic: an echo; no answer and no bytes for another
  // 30 seconds: the loss is reported instead of a second echo.
  EXPECT_EQ(TickAndListEchoes(*host, clock, 59), std::vector<int>{30});
  EXPECT_EQ(host->disconnects, 0);
  EXPECT_TRUE(host->proto->echoOutstanding.load());
  EXPECT_TRUE(TickAndListEchoes(*host, clock, 1).empty());
  EXPECT_EQ(host->disconnects, 1);
}

TEST(VelmProtoKeepAlive, AnsweredEchoKeepsTheTunnel) {
  StepClock clock;
  auto host = EstablishedAt(clock);
  auto answer = [&](int s) {
    if (s == 40) Feed(*host->proto, Msg(MT_ECHO_RSP, U32(0) + U32(1)));
  };
  // The answer at 40 is traffic: the next echo is due 30 seconds after it,
  // and only 60 seconds of silence after the answer make the loss.
  EXPECT_EQ(TickAndListEchoes(*host, clock, 99, answer), (std::vector<int>{30, 70}));
  EXPECT_EQ(host->disconnects, 0);
  TickAndListEchoes(*host, clock, 1);
  EXPECT_EQ(host->disconnects, 1);
}

TEST(VelmProtoKeepAlive, TrafficHoldsTheEchoBack) {
  StepClock clock;
  auto host = EstablishedAt(clock);
  auto traffic = [&](int s) {
    if (s % 20 == 0) Feed(*host->proto, Msg(MT_DISCARD));
  };
  EXPECT_TRUE(TickAndListEchoes(*host, clock, 100, traffic).empty());
  EXPECT_EQ(host->disconnects, 0);
}

TEST(VelmProtoKeepAlive, TrafficThatOnlyQueuesIsNoActivity) {
  StepClock clock;
  auto host = EstablishedAt(clock);
  // The appliance stopped reading: every packet is taken into the TLS
  // queue, none leaves. The echo and the stale loss come as in silence.
  host->bytesLeave = false;
  auto traffic = [&](int) { EXPECT_TRUE(FeedTun(*host->proto, Ipv4(100))); };
  const std::vector<int> echoes = TickAndListEchoes(*host, clock, 60, traffic);
  ASSERT_FALSE(echoes.empty());
  EXPECT_EQ(echoes.front(), 30);
  EXPECT_EQ(host->disconnects, 1);
}

TEST(VelmProtoKeepAlive, ReadsCountOnlyWhileOurBytesLeave) {
  // The appliance sends an ECHO_REQ every second; its answers either leave
  // or, when it does not read, wait in the TLS queue. Waiting, the reads are
  // no activity from the first queued answer on (second 1): our echo at 31,
  // the loss 60 seconds after that last read.
  struct Case {
    const char* name;
    bool bytesLeave;
    std::vector<int> echoes;
    int lostAt;  // the second of the first loss; 0 for none within 130
  } cases[] = {
      {"answers leave", true, {}, 0},
      {"answers only queue", false, {31}, 61},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StepClock clock;
    auto host = EstablishedAt(clock);
    host->bytesLeave = c.bytesLeave;
    int lostAt = 0;
    auto request = [&](int s) {
      if (lostAt == 0 && host->disconnects > 0) lostAt = s - 1;
      Feed(*host->proto, Msg(MT_ECHO_REQ, U32(0) + U32(static_cast<uint32_t>(s))));
    };
    std::vector<int> echoes = TickAndListEchoes(*host, clock, 130, request);
    // Queued echoes go every tick until the loss; the first is the one due.
    echoes.resize(std::min<size_t>(echoes.size(), 1));
    EXPECT_EQ(echoes, c.echoes);
    EXPECT_EQ(lostAt, c.lostAt);
    EXPECT_EQ(CountSent(*host, MT_ECHO_RSP), 130u);
  }
}

TEST(VelmProtoKeepAlive, FailedEchoIsRetriedAtTheNextTick) {
  StepClock clock;
  auto host = EstablishedAt(clock);
  auto failAt30 = [&](int s) { host->writeOk = s != 30; };
  // A send that failed is no traffic: the echo due at 30 goes at 31.
  EXPECT_EQ(TickAndListEchoes(*host, clock, 40, failAt30), std::vector<int>{31});
  EXPECT_EQ(host->disconnects, 0);
}

TEST(VelmProtoKeepAlive, FailedFirstEchoIsRetried) {
  StepClock clock;
  auto host = DataHost();
  host->writeOk = false;
  host->proto->HandleTick();
  EXPECT_TRUE(host->proto->echoPending.load());
  host->writeOk = true;
  EXPECT_EQ(TickAndListEchoes(*host, clock, 1), std::vector<int>{1});
  EXPECT_FALSE(host->proto->echoPending.load());
}

TEST(VelmProtoKeepAlive, WithEspEchoesInSeconds28And29OfEveryWindow) {
  StepClock clock;
  auto host = EstablishedAt(clock);
  host->proto->espActive = true;
  // Answers keep the stale rule out of the way.
  auto answer = [&](int s) {
    if (s % 30 == 0) Feed(*host->proto, Msg(MT_ECHO_RSP, U32(0) + U32(1)));
  };
  EXPECT_EQ(TickAndListEchoes(*host, clock, 90, answer), (std::vector<int>{28, 29, 58, 59, 88, 89}));
  EXPECT_EQ(host->disconnects, 0);
}

TEST(VelmProtoKeepAlive, WallClockStepsChangeNothing) {
  StepClock clock;
  auto host = EstablishedAt(clock);
  for (int i = 0; i < 20; ++i) {
    clock.wall += (i % 2 == 0) ? 3600 : -7200;
    host->proto->HandleTick();
  }
  EXPECT_EQ(CountSent(*host, MT_ECHO_REQ), 0u);
  EXPECT_EQ(host->disconnects, 0);
}

TEST(VelmProtoKeepAlive, NoEchoOutsideEstablished) {
  StepClock clock;
  auto host = EstablishedAt(clock);
  host->proto->ShutdownTunnel(false);
  host->ClearSent();
  EXPECT_TRUE(TickAndListEchoes(*host, clock, 120).empty());
  EXPECT_EQ(host->disconnects, 0);
}

}  // namespace
