// Sockets, transports and the resolver where they need a network of their
// own: each test runs as root in a fresh network namespace with a private
// /etc (support/sandbox.h). A silent interface carries routes to documentation
// prefixes, so a probe of 203.0.113.0/24 or 2001:db8:dead::/48 is silently
// dropped and nothing leaves the namespace; names come from a test hosts file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "common/socket.h"
#include "common/transport.h"
#include "common/vqdns.h"
#include "common/vqpoller.h"
#include "net_support.h"
#include "support/sandbox.h"

namespace {

using nettest::PumpUntil;
using nettest::RecordingHandler;

int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// The silent routes and the test's names (no DNS: files only).
void SetUpNet(const std::string& hosts) {
  // A veth pair with both ends here and no neighbour resolution: what is
  // routed into sink0 arrives at sink1, is addressed to nobody here, and is
  // dropped without an answer (forwarding is off).
  ASSERT_EQ(qvtest::Shell("ip link add sink0 type veth peer name sink1 && "
                          "ip link set sink0 arp off && ip link set sink0 up && "
                          "ip link set sink1 up && "
                          "ip route add 203.0.113.0/24 dev sink0 && "
                          "ip -6 route add 2001:db8:dead::/48 dev sink0"),
            0);
  std::ofstream("/etc/hosts") << "127.0.0.1 localhost\n" << hosts;
  std::ofstream("/etc/nsswitch.conf") << "hosts: files\n";
}

// A listening TCP socket on addr (the caller closes it); its port.
int32_t Listen(const char* ip, int* fdOut) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &a.sin_addr);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  listen(fd, 8);
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *fdOut = fd;
  return ntohs(a.sin_port);
}

using nettest::Addr;

std::string Ip(const SockAddrBuf& a) {
  std::string t;
  SockAddrToText(a, &t, false);
  return t;
}

TEST(NetSandbox, SilentAddressTimesOut) {
  QV_SANDBOX_RUN({}, [] {
    SetUpNet("");
    VQPoller poller;
    RecordingHandler handler(&poller);
    std::unique_ptr<Transport> t(CreateTransport("203.0.113.200", 443, TRANSPORT_TCP, true));
    ASSERT_TRUE(t);
    t->GetStream()->SetHandler(&handler);
    t->GetStream()->SetNonBlocking(true);
    ASSERT_TRUE(t->Connect(1, nullptr, 0));
    EXPECT_TRUE(t->GetStream()->GetMode() & Stream::kModeConnecting);
    ASSERT_TRUE(PumpUntil(&poller, [&] { return handler.Has(STREAM_TIMEOUT); }, 8000));
    EXPECT_FALSE(handler.Has(STREAM_CONNECTED));
    EXPECT_EQ(t->GetStream()->GetError().sysError, ETIMEDOUT);
  });
}

TEST(NetSandbox, QuickReachDecidesOnTheConnectResult) {
  QV_SANDBOX_RUN({}, [] {
    SetUpNet("");
    int lfd;
    const int32_t open = Listen("192.0.2.2", &lfd);
    struct {
      const char* ip;
      int32_t port;
      int timeoutMs;
      bool reach;
      const char* why;
    } cases[] = {
        {"192.0.2.2", open, 2000, true, "listening"},
        {"192.0.2.2", 1, 2000, false, "refused: POLLOUT arrives, SO_ERROR says no"},
        {"203.0.113.200", 80, 300, false, "silent: the time-out"},
        {"2001:db8:dead::7", 80, 300, false, "silent IPv6"},
    };
    for (const auto& c : cases) {
      const SockAddrBuf a = Addr(c.ip, static_cast<uint16_t>(c.port));
      const int fd = socket(a.Family(), SOCK_STREAM, 0);
      const int64_t start = NowMs();
      EXPECT_EQ(QuickReach(fd, a, c.timeoutMs), c.reach) << c.why;
      const int64_t spent = NowMs() - start;
      EXPECT_LT(spent, c.timeoutMs + 500) << c.why;
      if (!c.reach && c.timeoutMs < 1000) {
        EXPECT_GE(spent, c.timeoutMs - 10) << c.why;  // silent: the whole time-out
      } else {
        EXPECT_LT(spent, 1000) << c.why;  // answered at once, no waiting for the time-out
      }
      close(fd);
    }
    close(lfd);
  });
}

TEST(NetSandbox, ResolveProbesAndFallsBack) {
  QV_SANDBOX_RUN({}, [] {
    SetUpNet(
        "2001:db8:dead::5 dual.test\n"
        "192.0.2.2 dual.test\n"
        "203.0.113.201 only.test\n"
        "192.0.2.2 stale.test\n");
    int lfd;
    const int32_t port = Listen("192.0.2.2", &lfd);

    // The resolver library must put the IPv6 answer first for this test to
    // mean anything.
    addrinfo hints{}, *ai = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    ASSERT_EQ(getaddrinfo("dual.test", "80", &hints, &ai), 0);
    ASSERT_EQ(ai->ai_family, AF_INET6) << "IPv4 sorted first; the fallback is not exercised";
    ASSERT_NE(ai->ai_next, nullptr);
    freeaddrinfo(ai);

    {  // An unreachable IPv6 first answer: the IPv4 answer behind it is taken.
      DnsCache cache;
      SockAddrBuf out;
      const int64_t start = NowMs();
      ASSERT_EQ(Resolve(&cache, "Dual.TEST", port, &out, SOCK_STREAM, true, true), 0);
      EXPECT_EQ(Ip(out), "192.0.2.2");
      EXPECT_GE(NowMs() - start, kQuickReachMs - 50);
      SockAddrBuf entry;
      ASSERT_TRUE(cache.Lookup("dual.test", &entry));  // lower-cased key
      EXPECT_EQ(Ip(entry), "192.0.2.2");
    }
    {  // Without probing, or with port 0, the first answer is taken at once.
      DnsCache cache;
      SockAddrBuf out;
      ASSERT_EQ(Resolve(&cache, "dual.test", port, &out, SOCK_STREAM, false, true), 0);
      EXPECT_EQ(Ip(out), "2001:db8:dead::5");
      DnsCache cache0;
      const int64_t start = NowMs();
      ASSERT_EQ(Resolve(&cache0, "dual.test", 0, &out, SOCK_STREAM, true, true), 0);
      EXPECT_EQ(Ip(out), "2001:db8:dead::5");
      EXPECT_LT(NowMs() - start, 1000);
    }
    {  // The last candidate is taken even when its probe fails.
      DnsCache cache;
      SockAddrBuf out;
      ASSERT_EQ(Resolve(&cache, "only.test", 443, &out, SOCK_STREAM, true, true), 0);
      EXPECT_EQ(Ip(out), "203.0.113.201");
    }
    {  // A cached address that no longer answers is looked up again and replaced.
      DnsCache cache;
      cache.Store("stale.test", Addr("203.0.113.202", 0));
      SockAddrBuf out;
      ASSERT_EQ(Resolve(&cache, "stale.test", port, &out, SOCK_STREAM, true, true), 0);
      EXPECT_EQ(Ip(out), "192.0.2.2");
      SockAddrBuf entry;
      ASSERT_TRUE(cache.Lookup("stale.test", &entry));
      EXPECT_EQ(Ip(entry), "192.0.2.2");
      // And a cached address that answers is reused without a fresh look-up:
      // the hosts file no longer knows the name.
      std::ofstream("/etc/hosts") << "127.0.0.1 localhost\n";
      ASSERT_EQ(Resolve(&cache, "stale.test", port, &out, SOCK_STREAM, true, true), 0);
      EXPECT_EQ(Ip(out), "192.0.2.2");
      EXPECT_NE(Resolve(&cache, "only.test", port, &out, SOCK_STREAM, true, true), 0);
    }
    close(lfd);
  });
}

TEST(NetSandbox, TransportConnectsToTheAddressItResolved) {
  QV_SANDBOX_RUN({}, [] {
    SetUpNet("192.0.2.2 srv.test\n");
    int lfd;
    const int32_t port = Listen("192.0.2.2", &lfd);
    ClearCache(&DnsCache::Instance());
    VQPoller poller;
    RecordingHandler handler(&poller);
    std::unique_ptr<Transport> t(CreateTransport("srv.test", port, TRANSPORT_TCP, true));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->GetStream()->GetFamily(), AF_INET);
    // The name now leads elsewhere (another family, nothing there); the
    // transport still goes to the address it was made for.
    ClearCache(&DnsCache::Instance());
    std::ofstream("/etc/hosts") << "2001:db8:dead::9 srv.test\n";
    t->GetStream()->SetHandler(&handler);
    t->GetStream()->SetNonBlocking(true);
    ASSERT_TRUE(t->Connect(5, nullptr, 0));
    ASSERT_TRUE(PumpUntil(&poller, [&] { return handler.Has(STREAM_CONNECTED); }, 5000));
    EXPECT_EQ(t->GetStream()->GetPeerText(), "192.0.2.2:" + std::to_string(port));

    // A name that does not resolve: an AF_INET transport whose connect fails
    // with the resolver's code and text.
    std::unique_ptr<Transport> bad(CreateTransport("no.such.test", 80, TRANSPORT_TCP, true));
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->GetStream()->GetFamily(), AF_INET);
    EXPECT_FALSE(bad->Connect(1, nullptr, 0));
    const StreamError e = bad->GetStream()->GetError();
    EXPECT_EQ(e.sysError, EAI_NONAME);
    EXPECT_EQ(e.text, gai_strerror(EAI_NONAME));
    close(lfd);
  });
}

uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  if (n & 1) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

TEST(NetSandbox, IcmpDatagramEcho) {
  QV_SANDBOX_RUN({}, [] {
    // Ping sockets are allowed only for the groups in this namespace's range.
    ASSERT_EQ(qvtest::Shell("sysctl -q -w net.ipv4.ping_group_range='1 0'"), 0);
    EXPECT_EQ(CreateTransport("192.0.2.1", 0, TRANSPORT_ICMP, true), nullptr);
    ASSERT_EQ(qvtest::Shell("sysctl -q -w net.ipv4.ping_group_range='0 2147483647'"), 0);

    for (const char* peer : {"127.0.0.1", "192.0.2.1"}) {
      std::unique_ptr<Transport> t(CreateTransport(peer, 0, TRANSPORT_ICMP, true));
      ASSERT_TRUE(t) << peer;
      VQPoller poller;
      RecordingHandler handler(&poller);
      Socket* s = t->GetStream();
      s->SetHandler(&handler);
      s->SetNonBlocking(true);
      ASSERT_TRUE(t->Connect(5, nullptr, 0));
      EXPECT_TRUE(handler.Has(STREAM_CONNECTED));  // at once, no connect(2)
      uint8_t echo[16] = {ICMP_ECHO, 0, 0, 0, 0, 0, 0, 1, 'q', 'v', 'n', 'e', 't', 0, 0, 0};
      const uint16_t sum = Checksum(echo, sizeof(echo));
      echo[2] = sum >> 8;
      echo[3] = sum & 0xff;
      ASSERT_EQ(s->Write(echo, sizeof(echo), 0, 5), static_cast<int64_t>(sizeof(echo))) << peer;
      s->Read(1500, 0, 5);
      ASSERT_TRUE(PumpUntil(&poller, [&] { return handler.received.size() >= 16; }, 5000)) << peer;
      EXPECT_EQ(static_cast<uint8_t>(handler.received[0]), ICMP_ECHOREPLY) << peer;
      EXPECT_EQ(handler.received.substr(8, 5), "qvnet") << peer;
      s->SetHandler(nullptr);
    }
  });
}

}  // namespace
