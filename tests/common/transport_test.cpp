/*
 * Checks the transport factory, the paired local transport and the process-wide proxy traversal
 * hook. The creation tests cover what the factory refuses, how the address family follows name
 * resolution, and the ICMP socket shape. The pair tests check the paired names, a connect that
 * completes at once, and records carried between two threads that each poll their own end.
 * ProxyHookTest swaps a counting FakeProxy in as the process-wide traversal for each test and
 * restores the old one afterwards, so the tests can check fallback to direct, cancelled
 * credentials, a proxy that is off, and a traversal that succeeds.
 */
#include "common/transport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "common/vqpoller.h"
#include "net_support.h"

namespace {

using nettest::PumpUntil;
using nettest::RecordingHandler;

TEST(TransportTest, UnknownTypeGivesNone) {
  // A value cast to TransportType that the factory does not handle gives null rather than a
  // transport.
  EXPECT_EQ(CreateTransport("127.0.0.1", 80, static_cast<TransportType>(5), true), nullptr);
  // Without a TLS layer plugged in, a TLS transport cannot be made.
  const TlsStreamFactory saved = Transport::GetTlsStreamFactory();
  // The TLS stream factory is process-wide, so it is saved and put back afterwards; EXPECT_EQ does
  // not return early, so the restore always runs and later tests still get TLS transports.
  Transport::SetTlsStreamFactory(nullptr);
  EXPECT_EQ(CreateTransport("127.0.0.1", 443, TRANSPORT_TLS, true), nullptr);
  Transport::SetTlsStreamFactory(saved);
}

TEST(TransportTest, FamilyFollowsResolution) {
  struct {
    const char* host;
    bool useNames;
    int family;
  } cases[] = {
      {nullptr, true, AF_INET},       // no host: 127.0.0.1, no resolution
      {"::1", true, AF_INET6},        // resolved once, the family follows
      {"::1", false, AF_INET},        // not resolved
  };
  for (const auto& c : cases) {
    // Port 9 is only stored in the transport; nothing connects, so only the socket's family and
    // protocol are read.
    std::unique_ptr<Transport> t(CreateTransport(c.host, 9, TRANSPORT_TCP, c.useNames));
    ASSERT_TRUE(t) << (c.host ? c.host : "(null)");
    EXPECT_EQ(t->GetStream()->GetFamily(), c.family) << (c.host ? c.host : "(null)");
    EXPECT_EQ(t->GetStream()->GetProtocol(), IPPROTO_TCP);
  }
  std::unique_ptr<Transport> icmp(CreateTransport(nullptr, 0, TRANSPORT_ICMP, true));
  if (icmp) {  // ping sockets may be off for this group outside a namespace
    EXPECT_EQ(icmp->GetStream()->GetType(), SOCK_DGRAM);
    EXPECT_EQ(icmp->GetStream()->GetProtocol(), IPPROTO_ICMP);
  }
}

// A name that does not resolve: net_sandbox_test.cpp (no look-ups leave a
// test's own namespace).

TEST(TransportTest, PairNamesAndConnect) {
  // Both slots start as a non-null junk pointer, so usable pointers reach the unique_ptrs only if
  // CreateTransportPair writes both entries.
  Transport* pair[2] = {reinterpret_cast<Transport*>(1), reinterpret_cast<Transport*>(1)};
  ASSERT_TRUE(CreateTransportPair(pair));
  std::unique_ptr<Transport> a(pair[0]), b(pair[1]);
  Socket* sa = a->GetStream();
  Socket* sb = b->GetStream();
  EXPECT_TRUE(sa->IsPaired());
  EXPECT_EQ(a->GetType(), TRANSPORT_UNIX);
  EXPECT_EQ(a->GetHost(), "");
  // rfind at position 0 is a prefix test; the text after the 9-character "VQPAIR_L-" prefix is the
  // number both ends share.
  ASSERT_EQ(sa->GetLocalText().rfind("VQPAIR_L-", 0), 0u);
  const std::string n = sa->GetLocalText().substr(9);
  EXPECT_EQ(sa->GetPeerText(), "VQPAIR_R-" + n);
  EXPECT_EQ(sb->GetLocalText(), sa->GetPeerText());
  EXPECT_EQ(sb->GetPeerText(), sa->GetLocalText());
  // The name is local text, then the descriptor, then the peer text, each in brackets and joined
  // by arrows.
  EXPECT_EQ(sa->GetName(), "[VQPAIR_L-" + n + "]-->[" + std::to_string(sa->GetFD()) + "]-->[VQPAIR_R-" + n + "]");

  VQPoller poller;
  RecordingHandler handler(&poller);
  sa->SetHandler(&handler);
  ASSERT_TRUE(a->Connect(5, nullptr, 0));  // synchronously, no system call
  // The connected event arrives inside Connect itself, before any poll, so exactly one event is
  // recorded.
  ASSERT_EQ(handler.events.size(), 1u);
  EXPECT_EQ(handler.events[0].event, STREAM_CONNECTED);
  EXPECT_EQ(sa->GetLocalText(), "VQPAIR_L-" + n);  // a paired socket has no addresses to read
  sa->SetHandler(nullptr);  // the handler goes before the transports
}

// Records of the thread channel (1-byte call, 32-bit option, 32-bit total
// length, payload) sent from this thread, echoed by a second thread with its
// own poller, and framed again here.
TEST(TransportTest, PairCarriesRecordsBetweenThreads) {
  Transport* pair[2];
  ASSERT_TRUE(CreateTransportPair(pair));
  std::unique_ptr<Transport> mainEnd(pair[0]), tunnelEnd(pair[1]);
  // Lengths run 9 to 58 and repeat every 50 records, so the 300 records make 6 × 1675 = 10050
  // bytes.
  constexpr int kRecords = 300;
  std::atomic<bool> stop{false};
  std::atomic<bool> ready{false};

  std::thread echo([&] {
    VQPoller poller;
    std::string pending;
    Socket* s = tunnelEnd->GetStream();
    RecordingHandler handler(&poller);
    // Only a read that delivered bytes (arg non-zero) is echoed, and it is written back whole from
    // the read buffer.
    handler.onEvent = [&](Stream* st, int32_t ev, uint64_t arg) {
      if (ev != STREAM_READ || arg == 0) return;
      const StreamBuf& buf = st->GetReadBuf();
      st->Write(buf.Data(), buf.Length(), 0, 5);  // echo what came, as it came
    };
    s->SetHandler(&handler);
    s->SetNonBlocking(true);
    s->Read(65536, 0, 0);
    // The main thread waits on this, so the echo end has its handler and a read armed before any
    // record is written.
    ready = true;
    // At most 2000 polls of 20 ms bound the thread to about 40 seconds; stop ends it sooner.
    for (int i = 0; i < 2000 && !stop; ++i) poller.DoPoll(20);
    s->SetHandler(nullptr);
  });
  while (!ready) std::this_thread::yield();

  VQPoller poller;
  RecordingHandler handler(&poller);
  Socket* s = mainEnd->GetStream();
  s->SetHandler(&handler);
  s->SetNonBlocking(true);
  std::string sent;
  for (int i = 0; i < kRecords; ++i) {
    // For example, i = 3 gives 12 bytes: call byte 3, option 3 and total 12 copied in native byte
    // order, then "ddd".
    std::string rec(9 + i % 50, static_cast<char>('a' + i % 26));
    rec[0] = static_cast<char>(i % 11);
    const uint32_t option = i, total = rec.size();
    std::memcpy(&rec[1], &option, 4);
    std::memcpy(&rec[5], &total, 4);
    sent += rec;
    ASSERT_GE(s->Write(rec.data(), rec.size(), 0, 5), 0);
  }
  s->Read(65536, 0, 0);
  const bool done = PumpUntil(&poller, [&] {
    // A read is armed again whenever none is pending, until every byte sent has come back; the
    // wait is bounded at 20 s.
    if (!(s->GetMode() & Stream::kModeReadPending)) s->Read(65536, 0, 0);
    return handler.received.size() >= sent.size();
  }, 20000);
  // The thread is stopped and joined before the assertion, because a failed ASSERT returns and
  // would destroy the transports while the thread still uses its end.
  stop = true;
  echo.join();
  s->SetHandler(nullptr);
  ASSERT_TRUE(done);
  // Frame the echoed bytes record by record.
  size_t at = 0;
  int count = 0;
  // Each step reads the option and total at a record's start and jumps by total; the option must
  // match the record's index, which proves order and record boundaries survived.
  while (at + 9 <= handler.received.size()) {
    uint32_t option, total;
    std::memcpy(&option, &handler.received[at + 1], 4);
    std::memcpy(&total, &handler.received[at + 5], 4);
    ASSERT_EQ(option, static_cast<uint32_t>(count));
    // A total below 9 would stall or misalign the walk, so it fails here first.
    ASSERT_GE(total, 9u);
    at += total;
    ++count;
  }
  EXPECT_EQ(count, kRecords);
  EXPECT_EQ(handler.received, sent);
}

}  // namespace

namespace {

// A proxy layer stand-in: counts its calls and answers as told.
class FakeProxy : public ProxyTraversal {
 public:
  // on answers IsProxyOn, succeed is what Traverse returns, and answer is written into the
  // transport's credentialAnswer during the traversal.
  bool on = true;
  bool succeed = false;
  uint32_t answer = PROXY_CREDENTIAL_NONE;
  int traversals = 0;
  // The descriptor at traversal time, compared later with the one the fallback uses.
  int fdSeen = -1;
  bool IsProxyOn() override { return on; }
  bool Traverse(Transport* t) override {
    ++traversals;
    fdSeen = t->GetStream()->GetFD();
    t->GetProxyInfo().credentialAnswer = answer;
    return succeed;
  }
};

class ProxyHookTest : public testing::Test {
 protected:
  void SetUp() override {
    // Port 0 leaves the choice of port to the system; GetPort gives what the clients connect to.
    server.reset(CreateTransport(nullptr, 0, TRANSPORT_TCP, true));
    ASSERT_TRUE(server && server->Serve(4));
    saved = Transport::GetProxyTraversal();
    // TearDown restores the saved hook, so the fake never outlives its fixture.
    Transport::SetProxyTraversal(&proxy);
  }
  void TearDown() override { Transport::SetProxyTraversal(saved); }
  std::unique_ptr<Transport> Client() {
    std::unique_ptr<Transport> t(CreateTransport("127.0.0.1", server->GetPort(), TRANSPORT_TCP, true));
    t->GetStream()->SetHandler(&handler);
    t->GetStream()->SetNonBlocking(true);
    return t;
  }
  VQPoller poller;
  // Declared after poller because members are built in declaration order and the handler takes the
  // poller's address.
  RecordingHandler handler{&poller};
  FakeProxy proxy;
  ProxyTraversal* saved = nullptr;
  std::unique_ptr<Transport> server;
};

TEST_F(ProxyHookTest, FailedTraversalGoesDirectOnAFreshDescriptorAndNeverAgain) {
  std::unique_ptr<Transport> t = Client();
  const int before = t->GetStream()->GetFD();
  ASSERT_TRUE(t->Connect(5, nullptr, 0));
  EXPECT_EQ(proxy.traversals, 1);
  // The proxy was asked on the original descriptor; the direct attempt then runs on a fresh one.
  EXPECT_EQ(proxy.fdSeen, before);
  EXPECT_TRUE(t->GetProxyInfo().direct);
  EXPECT_FALSE(t->GetProxyInfo().viaProxy);
  EXPECT_TRUE(fcntl(t->GetStream()->GetFD(), F_GETFL) & O_NONBLOCK);  // the fresh descriptor kept the mode
  ASSERT_TRUE(PumpUntil(&poller, [&] { return handler.Has(STREAM_CONNECTED); }, 5000));
  t->GetStream()->Close();
  // A new descriptor and a second Connect: the traversal count stays 1, so after one failed
  // traversal the proxy is not asked again.
  t->GetStream()->SetFD(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
  ASSERT_TRUE(t->Connect(5, nullptr, 0));
  EXPECT_EQ(proxy.traversals, 1);
}

TEST_F(ProxyHookTest, CancelledCredentialsMakeNoDirectAttempt) {
  proxy.answer = PROXY_CREDENTIAL_CANCELLED;
  std::unique_ptr<Transport> t = Client();
  EXPECT_FALSE(t->Connect(5, nullptr, 0));
  // A cancelled credential answer leaves the stream not connecting and reports no connection.
  EXPECT_FALSE(t->GetStream()->GetMode() & Stream::kModeConnecting);
  EXPECT_FALSE(handler.Has(STREAM_CONNECTED));
}

TEST_F(ProxyHookTest, ProxyOffIsNotAsked) {
  proxy.on = false;
  std::unique_ptr<Transport> t = Client();
  ASSERT_TRUE(t->Connect(5, nullptr, 0));
  EXPECT_EQ(proxy.traversals, 0);
  // direct stays false when the proxy is never asked; it is set only by the fallback after a
  // failed traversal.
  EXPECT_FALSE(t->GetProxyInfo().direct);
}

TEST_F(ProxyHookTest, SuccessfulTraversalReportsConnected) {
  // The stand-in "traverses" by connecting straight to the server itself.
  proxy.succeed = true;
  std::unique_ptr<Transport> t = Client();
  Socket* s = t->GetStream();
  s->SetNonBlocking(false);
  SockAddrBuf to;
  ASSERT_EQ(Resolve(nullptr, "127.0.0.1", server->GetPort(), &to, SOCK_STREAM, false, false), 0);
  // The socket is connected blocking before Connect, so when the fake's Traverse returns true the
  // stream already has its peer.
  ASSERT_EQ(connect(s->GetFD(), to.Sa(), to.len), 0);
  ASSERT_TRUE(t->Connect(5, nullptr, 0));
  EXPECT_TRUE(t->GetProxyInfo().viaProxy);
  EXPECT_EQ(t->GetProxyInfo().reachedHost, "127.0.0.1");
  // The IPv4 peer makes the stored proxy peer length that of sockaddr_in.
  EXPECT_EQ(t->GetProxyInfo().proxyPeerLen, sizeof(sockaddr_in));
  EXPECT_TRUE(handler.Has(STREAM_CONNECTED));
  EXPECT_EQ(s->GetPeerText(), "127.0.0.1:" + std::to_string(server->GetPort()));
}

}  // namespace
