// The lookups of the packet filter and the DNS interception: address and name
// answers, the caches, reverse names, local search suffixes, and the
// once-only route decisions.
#include <gtest/gtest.h>

#include "tunnel/resource_support.h"

namespace {

constexpr uint32_t I = RES_INCLUDE, E = RES_EXCLUDE;

class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetVip4(&tc, "172.16.0.2");
    SetVip6(&tc, "fd00::2");
    tc.AddIpv4(I, Ip4("10.0.0.0"), Ip4("255.0.0.0"));
    tc.AddIpv4(E, Ip4("10.1.0.0"), Ip4("255.255.0.0"));
    tc.AddIpv4(I, Ip4("1.2.3.0"), Ip4("255.255.255.0"));
    tc.AddHostResource(I, true, "example.com");
    tc.AddHostResource(E, false, "out.example.com");
    tc.AddHostResource(I, false, "*.wild.com");
    tc.AddHostResource(I, true, "*.wilddomain.com");
    tc.AddHostResource(I, false, "intranet");
    tc.SortResources();
  }
  TunnelConfig tc;
};

TEST_F(LookupTest, Addresses) {
  EXPECT_EQ(tc.IPResourceLookUp(Ip4("10.1.2.3"), true), E);
  EXPECT_EQ(tc.IPResourceLookUp(Ip4("10.2.3.4"), true), I);
  EXPECT_EQ(tc.IPResourceLookUp(Ip4("11.0.0.1"), true), 0u);
  // The cache answers until the reset, also after the table changed.
  tc.RemoveIpResourceE(Ip4("10.1.0.0"), Ip4("255.255.0.0"));
  EXPECT_EQ(tc.IPResourceLookUp(Ip4("10.1.2.3"), true), E);
  EXPECT_EQ(tc.IPResourceLookUp(Ip4("10.1.2.3"), false), I);
  // "No resource" is cached too.
  tc.AddIpv4(I, Ip4("11.0.0.0"), Ip4("255.0.0.0"));
  EXPECT_EQ(tc.IPResourceLookUp(Ip4("11.0.0.1"), true), 0u);
  EXPECT_EQ(tc.IPResourceLookUp(Ip4("11.0.0.1"), false), I);
}

TEST_F(LookupTest, CachesAreBounded) {
  for (uint32_t a = 0; a < TunnelConfig::kMaxCacheEntries + 100; ++a) tc.IPResourceLookUp(Ip4("20.0.0.0") + a, true);
  EXPECT_LE(tc.GetIpCacheSize(), TunnelConfig::kMaxCacheEntries);
  for (uint32_t a = 0; a < TunnelConfig::kMaxCacheEntries + 100; ++a)
    tc.HostResourceLookUp("h" + std::to_string(a) + ".example.com", true);
  EXPECT_LE(tc.GetHostCacheSize(), TunnelConfig::kMaxCacheEntries);
}

// All three spellings must hit one cache entry, so the size stays 1 after three cached lookups.
TEST_F(LookupTest, NameCacheIsKeyedWithoutCase) {
  for (const char* n : {"MAIL.example.com", "mail.EXAMPLE.com", "mAiL.eXaMpLe.CoM"})
    EXPECT_EQ(tc.HostResourceLookUp(n, true), I) << n;
  EXPECT_EQ(tc.GetHostCacheSize(), 1u);
}

TEST_F(LookupTest, Names) {
  struct Case {
    uint8_t mode;
    std::string name;
    uint32_t kind;
  };
  const Case cases[] = {
      {MODE_SPLIT_TUNNEL, "mail.example.com", I},
      {MODE_SPLIT_TUNNEL, "a.b.example.com", I},
      {MODE_SPLIT_TUNNEL, "example.com", 0},             // a domain answers only below itself
      {MODE_REDIR_ALL, "example.com", I},                // ... and redirect-all includes the rest
      {MODE_SPLIT_TUNNEL, "out.example.com", E},         // host names before domains
      {MODE_SPLIT_TUNNEL, "OUT.example.com", E},
      {MODE_SPLIT_TUNNEL, "x.out.example.com", I},
      {MODE_SPLIT_TUNNEL, "a.wild.com", I},
      {MODE_SPLIT_TUNNEL, "a.b.wild.com", 0},
      {MODE_SPLIT_TUNNEL, "a.wilddomain.com", 0},        // a wildcard domain never answers
      {MODE_SPLIT_TUNNEL, "b.a.wilddomain.com", 0},
      {MODE_SPLIT_TUNNEL, "intranet", I},
      {MODE_SPLIT_TUNNEL, "intranet.", 0},               // two labels: the host-name list of 2
      {MODE_SPLIT_TUNNEL, "other.org", 0},
      {MODE_REDIR_ALL_NON_LOCAL, "other.org", I},
      {MODE_SPLIT_TUNNEL, "4.3.2.1.in-addr.arpa", I},    // 1.2.3.4
      {MODE_SPLIT_TUNNEL, "4.3.2.1.IN-ADDR.ARPA", I},    // DNS 0x20 spelling of the same name
      {MODE_REDIR_ALL, "4.3.2.11.in-addr.arpa", 0},      // 11.2.3.4: no resource, also redirect-all
      {MODE_REDIR_ALL, "3.2.1.in-addr.arpa", I},         // three numbers: an ordinary name
      {MODE_REDIR_ALL, std::string(254, 'a'), 0},  // no DNS name
  };
  // Every lookup passes false, so an answer cached under one mode cannot leak into a case that
  // uses another mode.
  for (const Case& c : cases) {
    tc.mode = c.mode;
    EXPECT_EQ(tc.HostResourceLookUp(c.name, false), c.kind) << static_cast<int>(c.mode) << " " << c.name;
  }
}

// A name counts as local when its immediate parent is a search suffix. Only the non-local modes
// mark such names excluded.
TEST_F(LookupTest, LocalSearchSuffixes) {
  tc.searchSuffixes = {"corp.example"};
  struct Case {
    uint8_t mode;
    const char* name;
    uint32_t kind;
  };
  const Case cases[] = {
      {MODE_SPLIT_TUNNEL_NON_LOCAL, "pc1.corp.example", E},
      {MODE_SPLIT_TUNNEL_NON_LOCAL, "PC1.Corp.Example.", E},
      {MODE_SPLIT_TUNNEL_NON_LOCAL, "a.pc1.corp.example", 0},  // only the immediate parent
      {MODE_SPLIT_TUNNEL_NON_LOCAL, "corp.example", 0},
      {MODE_REDIR_ALL_NON_LOCAL, "pc1.corp.example", E},
      {MODE_SPLIT_TUNNEL, "pc1.corp.example", 0},              // local modes do not use them
  };
  for (const Case& c : cases) {
    tc.mode = c.mode;
    EXPECT_EQ(tc.HostResourceLookUp(c.name, false), c.kind) << static_cast<int>(c.mode) << " " << c.name;
  }
}

// The C literal is a\.b.corp: the first label contains an escaped dot. It matches without regard
// to case, but not the three-label name a.b.corp.
TEST_F(LookupTest, EscapedNamesCompareAsTheResolverDoes) {
  tc.AddHostResource(I, false, "a\\.b.corp");
  tc.mode = MODE_SPLIT_TUNNEL;
  EXPECT_EQ(tc.HostResourceLookUp("A\\.B.corp", false), I);
  EXPECT_EQ(tc.HostResourceLookUp("a.b.corp", false), 0u);
}

TEST_F(LookupTest, RouteIpOncePerAddress) {
  tc.mode = MODE_SPLIT_TUNNEL;
  EXPECT_TRUE(tc.RouteIp(Ip4("9.9.9.9")));
  EXPECT_FALSE(tc.RouteIp(Ip4("9.9.9.9")));
  EXPECT_FALSE(tc.RouteHost("mail.example.com", Ip4("9.9.9.9")));  // the set is shared
  EXPECT_FALSE(tc.RouteIp(Ip4("10.2.0.1")));                        // a resource covers it

  Ip6Addr a = Ip6("2001:db8::99"), copy = a;
  EXPECT_TRUE(tc.RouteIp(a.data()));
  EXPECT_FALSE(tc.RouteIp(copy.data()));
}

// RouteHost says yes only for an included name whose address no include covers and which is not
// loopback, link-local or unspecified. ExRouteHost says yes only for an excluded name whose
// address an include does cover. Both answer once per address.
TEST_F(LookupTest, RouteHostAndExRouteHost) {
  tc.mode = MODE_SPLIT_TUNNEL;
  EXPECT_FALSE(tc.RouteHost("mail.example.com", Ip4("10.2.0.9")));  // already covered by an include
  for (const char* local : {"127.0.0.1", "169.254.1.1", "0.0.0.0"})
    EXPECT_FALSE(tc.RouteHost("mail.example.com", Ip4(local))) << local;
  EXPECT_FALSE(tc.RouteHost("other.org", Ip4("8.8.8.8")));          // not an included name
  EXPECT_TRUE(tc.RouteHost("mail.example.com", Ip4("8.8.4.4")));
  EXPECT_FALSE(tc.RouteHost("mail.example.com", Ip4("8.8.4.4")));

  EXPECT_TRUE(tc.ExRouteHost("out.example.com", Ip4("10.2.0.9")));  // excluded name inside an include
  EXPECT_FALSE(tc.ExRouteHost("out.example.com", Ip4("10.2.0.9")));
  EXPECT_FALSE(tc.ExRouteHost("out.example.com", Ip4("8.8.8.8")));  // no include covers it
  EXPECT_FALSE(tc.ExRouteHost("mail.example.com", Ip4("10.2.0.10")));

  const Ip6Addr v6 = Ip6("2001:db8::5");
  EXPECT_TRUE(tc.RouteHost("mail.example.com", v6.data()));
  EXPECT_FALSE(tc.RouteHost("mail.example.com", v6.data()));
  EXPECT_FALSE(tc.RouteHost("mail.example.com", Ip6("fe80::5").data()));
}

// none has no virtual address of either family, so neither family is routed. The fixture fails
// once routeDnsHosts is turned off.
TEST_F(LookupTest, RouteHostNeedsVirtualAddressAndDnsRouting) {
  TunnelConfig none;
  none.AddHostResource(I, true, "example.com");
  none.mode = MODE_SPLIT_TUNNEL;
  EXPECT_FALSE(none.RouteHost("mail.example.com", Ip4("8.8.4.4")));
  EXPECT_FALSE(none.RouteHost("mail.example.com", Ip6("2001:db8::5").data()));
  tc.routeDnsHosts = false;
  tc.mode = MODE_SPLIT_TUNNEL;
  EXPECT_FALSE(tc.RouteHost("mail.example.com", Ip4("8.8.4.4")));
}

// A cache keyed on that XOR alone would hand b the include cached for a. The second lookup of a
// must still find its own entry.
TEST_F(LookupTest, Ip6CacheKeysAreWholeAddresses) {
  // The same XOR of the four words, different addresses.
  const Ip6Addr a = Ip6("2001:db8:0:1:0:2::"), b = Ip6("2001:db8:0:2:0:1::");
  tc.AddIp6Resource(I, a.data(), 128);
  EXPECT_EQ(tc.IPResourceLookUp(a.data(), true), I);
  EXPECT_EQ(tc.IPResourceLookUp(b.data(), true), 0u);
  EXPECT_EQ(tc.IPResourceLookUp(a.data(), true), I);
}

// After the reset RouteIp answers true again for 9.9.9.9. The name lookup finds nothing, neither
// in the cache nor in the emptied tables.
TEST_F(LookupTest, ResetEmptiesTablesAndCaches) {
  EXPECT_TRUE(tc.RouteIp(Ip4("9.9.9.9")));
  tc.HostResourceLookUp("mail.example.com", true);
  tc.ResetResourceModel();
  EXPECT_TRUE(tc.ipResources.empty());
  EXPECT_TRUE(tc.hostResources.empty());
  EXPECT_TRUE(tc.hostsByLabels.empty());
  EXPECT_EQ(tc.GetIpCacheSize() + tc.GetHostCacheSize(), 0u);
  EXPECT_TRUE(tc.RouteIp(Ip4("9.9.9.9")));
  tc.mode = MODE_SPLIT_TUNNEL;
  EXPECT_EQ(tc.HostResourceLookUp("mail.example.com", true), 0u);
}

}  // namespace
