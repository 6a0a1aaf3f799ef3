// Resolver and cache tests that need no network: numeric hosts and cached
// loopback entries only (loopback is never probed). The probing paths run in
// net_sandbox_test.cpp.
#include "common/vqdns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "net_support.h"
#include <netinet/in.h>
#include <sys/time.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "common/socket.h"

namespace {

SockAddrBuf V4(const char* ip, uint16_t port) { return nettest::Addr(ip, port); }

std::string Text(const SockAddrBuf& a) {
  std::string t;
  SockAddrToText(a, &t, true);
  return t;
}

TEST(ResolveTest, NumericHostIsCachedUnderItsText) {
  DnsCache cache;
  SockAddrBuf out;
  ASSERT_EQ(Resolve(&cache, "127.0.0.1", 8080, &out, SOCK_STREAM, true, true), 0);
  EXPECT_EQ(Text(out), "127.0.0.1:8080");
  EXPECT_EQ(out.len, sizeof(sockaddr_in));
  EXPECT_EQ(cache.Size(), 1u);
  SockAddrBuf entry;
  EXPECT_TRUE(cache.Lookup("127.0.0.1", &entry));
}

TEST(ResolveTest, CachedLoopbackIsReusedWithTheAskedPortAndAnyCase) {
  DnsCache cache;
  // "lo.test" exists nowhere but in the cache: only a cache hit resolves it.
  cache.Store("lo.test", V4("127.0.0.9", 1));
  for (const char* host : {"lo.test", "LO.Test", "LO.TEST"}) {
    SockAddrBuf out;
    ASSERT_EQ(Resolve(&cache, host, 4433, &out, SOCK_STREAM, true, true), 0) << host;
    EXPECT_EQ(Text(out), "127.0.0.9:4433") << host;
  }
  EXPECT_EQ(cache.Size(), 1u);
  // The entry itself was not written: the port was put into the copy.
  SockAddrBuf entry;
  ASSERT_TRUE(cache.Lookup("lo.test", &entry));
  EXPECT_EQ(Text(entry), "127.0.0.9:1");
}

TEST(ResolveTest, RefusedArguments) {
  DnsCache cache;
  SockAddrBuf out;
  EXPECT_EQ(Resolve(&cache, nullptr, 80, &out, SOCK_STREAM, true, true), EINVAL);
  for (int32_t port : {-1, 65536, 70000})
    EXPECT_EQ(Resolve(&cache, "127.0.0.1", port, &out, SOCK_STREAM, true, true), EINVAL) << port;
  EXPECT_EQ(cache.Size(), 0u);
}

TEST(ResolveTest, BufferTooSmallCopiesNothingAndKeepsTheEntry) {
  DnsCache cache;
  SockAddrBuf out;
  std::memset(&out.addr, 0xab, sizeof(out.addr));
  out.len = 16;
  const int32_t rc = Resolve(&cache, "::1", 443, &out, SOCK_STREAM, true, true);
  if (rc != EINVAL && rc != 0) GTEST_SKIP() << "no IPv6 here: " << ResolveErrorText(rc);
  EXPECT_EQ(rc, EINVAL);
  EXPECT_EQ(out.len, 16u);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(&out.addr)[0], 0xab);
  EXPECT_EQ(cache.Size(), 1u);
}

TEST(ResolveTest, ClearEmpties) {
  DnsCache cache;
  cache.Store("a", V4("127.0.0.1", 0));
  cache.Store("b", V4("127.0.0.2", 0));
  ClearCache(&cache);
  EXPECT_EQ(cache.Size(), 0u);
  ClearCache(nullptr);
}

// One thread resolves from the cache while another stores and clears it: the
// resolver works on copies, so this is race-free (run under TSan).
TEST(ResolveTest, CacheSharedBetweenThreads) {
  DnsCache cache;
  std::atomic<bool> stop{false};
  std::thread clearer([&] {
    for (int i = 0; i < 2000 && !stop; ++i) {
      cache.Store("lo.test", V4("127.0.0.1", 0));
      if (i % 3 == 0) cache.Clear();
    }
  });
  int hits = 0;
  for (int i = 0; i < 2000; ++i) {
    SockAddrBuf out;
    if (Resolve(&cache, "127.0.0.1", 80, &out, SOCK_STREAM, false, true) == 0) ++hits;
  }
  stop = true;
  clearer.join();
  EXPECT_EQ(hits, 2000);
}

TEST(ResolveTest, CurrentTimeMs) {
  timeval tv;
  gettimeofday(&tv, nullptr);
  const uint32_t expect = static_cast<uint32_t>(uint64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000);
  EXPECT_LT(GetCurrentTimeMs() - expect, 1000u);
}

TEST(QuickReachTest, LocalRangesNeedNoProbe) {
  // Nothing listens on port 1, yet these count as reachable: no connect is made.
  const char* v4[] = {"0.0.0.0", "127.0.0.1", "127.255.0.3", "169.254.10.1"};
  for (const char* ip : v4) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_TRUE(QuickReach(fd, V4(ip, 1), 100)) << ip;
    close(fd);
  }
  const char* v6[] = {"::", "::1", "fe80::1", "febf::1"};
  for (const char* ip : v6) {
    SockAddrBuf a;
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(1);
    inet_pton(AF_INET6, ip, &in6->sin6_addr);
    a.len = sizeof(sockaddr_in6);
    const int fd = socket(AF_INET6, SOCK_STREAM, 0);
    EXPECT_TRUE(QuickReach(fd, a, 100)) << ip;
    close(fd);
  }
}

}  // namespace
