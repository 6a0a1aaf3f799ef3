// The mode set-up: catch-all ranges per mode and flag, the user's mode choice
// and rules, local networks from fake interface lists, the first hop and the
// virtual addresses.
#include <gtest/gtest.h>

#include "tunnel/resource_support.h"

namespace {

// Short names for the two entry kinds; IPResourceLookUp answers with one of them, or 0 when no
// entry matches.
constexpr uint32_t I = RES_INCLUDE, E = RES_EXCLUDE;

// Entries of the IPv4 table whose text starts with prefix, in table order.
std::vector<std::string> DumpWithin(const TunnelConfig& tc, const std::string& prefix) {
  std::vector<std::string> out;
  // Each dumped entry starts with its kind letter and a space, so the prefix is compared from
  // position 2; the match is textual, so "10.4" takes in both 10.40.x and 10.41.x.
  for (const std::string& e : DumpIp(tc))
    if (e.compare(2, prefix.size(), prefix) == 0) out.push_back(e);
  return out;
}

// Holds a configuration with both virtual addresses set and mode inputs that point at its own
// interface list; a test adds interfaces or a first hop and then calls Run.
struct ModeFixture {
  TunnelConfig tc;
  std::vector<std::unique_ptr<IffEntry>> iffs;
  TunnelConfig::ModeInputs in;

  ModeFixture() {
    SetVip4(&tc, "172.16.0.2");
    SetVip6(&tc, "fd00::2");
    // A pointer into iffs, so interfaces pushed after construction but before Run are still seen
    // by the set-up.
    in.interfaces = &iffs;
  }
  // Ip4 gives the address in host order, so it is turned to network order before it goes into
  // sin_addr.
  void FirstHop(const char* v4) {
    auto* s = reinterpret_cast<sockaddr_in*>(&in.firstHop.addr);
    s->sin_family = AF_INET;
    s->sin_addr.s_addr = htonl(Ip4(v4));
  }
  void Run() { tc.DoModeResourceConfig(in); }
};

TEST(ModeSetup, CatchAllPerModeAndFlags) {
  struct Case {
    uint8_t mode;
    bool overridePrimary, redirectAllRule, useProxy, proxyPrimary, vip4, vip6;
    uint32_t v4, v6;  // answer for an address only the catch-all covers
  };
  const Case cases[] = {
      {MODE_SPLIT_TUNNEL, false, false, false, true, true, true, 0, 0},
      {MODE_SPLIT_TUNNEL, true, false, false, true, true, true, E, E},
      {MODE_SPLIT_TUNNEL, true, true, false, true, true, true, 0, 0},
      {MODE_SPLIT_TUNNEL, false, false, true, true, true, true, E, E},   // the proxy stays primary
      {MODE_SPLIT_TUNNEL, false, false, true, false, true, true, 0, 0},
      {MODE_SPLIT_TUNNEL_NON_LOCAL, true, false, false, true, true, false, E, 0},
      {MODE_REDIR_ALL, false, false, false, true, true, true, I, I},
      {MODE_REDIR_ALL, false, true, false, true, true, true, I, I},
      {MODE_REDIR_ALL, false, false, false, true, true, false, I, 0},
      {MODE_REDIR_ALL, false, false, false, true, false, true, 0, I},
      {MODE_REDIR_ALL_NON_LOCAL, true, false, false, true, true, true, I, I},
      {7, false, false, false, true, true, true, I, I},  // unknown modes take the redirect-all branch
  };
  // Every row runs with ipWOExclude off and on, and the answers must be the same for both.
  for (bool woExclude : {false, true}) {
    for (const Case& c : cases) {
      ModeFixture f;
      f.tc.ipWOExclude = woExclude;
      // A default SockAddrBuf removes that family's virtual address, which the rows expect to drop
      // that family's catch-all.
      if (!c.vip4) f.tc.vip4 = SockAddrBuf();
      if (!c.vip6) f.tc.vip6 = SockAddrBuf();
      f.tc.mode = c.mode;
      f.tc.overridePrimary = c.overridePrimary;
      f.tc.redirectAllRule = c.redirectAllRule;
      f.tc.proxyPrimary = c.proxyPrimary;
      f.in.useProxy = c.useProxy;
      // A user include with an exclude nested in it; the checks below show that the catch-all
      // never overrides either of them.
      f.tc.AddIpv4(I, Ip4("10.0.0.0"), Ip4("255.0.0.0"));
      f.tc.AddIpv4(E, Ip4("10.1.0.0"), Ip4("255.255.0.0"));
      f.Run();
      const std::string label = "mode " + std::to_string(c.mode) + " op " + std::to_string(c.overridePrimary) +
                                " ra " + std::to_string(c.redirectAllRule) + " proxy " +
                                std::to_string(c.useProxy) + " woe " + std::to_string(woExclude);
      EXPECT_EQ(f.tc.IPResourceLookUp(Ip4("8.8.8.8"), false), c.v4) << label;
      EXPECT_EQ(f.tc.IPResourceLookUp(Ip6("2001:4860::8888").data(), false), c.v6) << label;
      EXPECT_EQ(f.tc.IPResourceLookUp(Ip4("10.0.0.1"), false), I) << label;
      EXPECT_EQ(f.tc.IPResourceLookUp(Ip4("10.1.0.1"), false), E) << label;
      EXPECT_EQ(f.tc.IPResourceLookUp(Ip4("0.1.2.3"), false), 0u) << label;  // 0.0.0.0/8 never
      // hasProxy follows the useProxy input alone, whatever the mode.
      EXPECT_EQ(f.tc.hasProxy, c.useProxy) << label;
    }
  }
}

TEST(ModeSetup, CatchAllBlocks) {
  ModeFixture f;
  f.tc.mode = MODE_REDIR_ALL;
  f.Run();
  EXPECT_EQ(DumpIp(f.tc), (std::vector<std::string>{"I 128.0.0.0/1", "I 64.0.0.0/2", "I 32.0.0.0/3",
                                                     "I 16.0.0.0/4", "I 8.0.0.0/5", "I 4.0.0.0/6",
                                                     "I 2.0.0.0/7", "I 1.0.0.0/8"}));
  // The two /4 blocks together cover 2000::/3.
  EXPECT_EQ(DumpIp6(f.tc), (std::vector<std::string>{"I 2000::/4", "I 3000::/4"}));
}

TEST(ModeSetup, UserModeChoiceAndRules) {
  struct Case {
    uint8_t mode;
    bool allowed;
    uint32_t ncr;
    uint8_t result;
  };
  // ncrMode 1 moves a mode to its non-local form and 2 moves it back, while 0 leaves it as it is;
  // none of this happens when userPrefAllowed is false.
  const Case cases[] = {
      {MODE_SPLIT_TUNNEL, true, 1, MODE_SPLIT_TUNNEL_NON_LOCAL},
      {MODE_REDIR_ALL, true, 1, MODE_REDIR_ALL_NON_LOCAL},
      {MODE_SPLIT_TUNNEL_NON_LOCAL, true, 2, MODE_SPLIT_TUNNEL},
      {MODE_REDIR_ALL_NON_LOCAL, true, 2, MODE_REDIR_ALL},
      {MODE_SPLIT_TUNNEL, true, 0, MODE_SPLIT_TUNNEL},
      {MODE_SPLIT_TUNNEL, false, 1, MODE_SPLIT_TUNNEL},
      {MODE_REDIR_ALL, false, 1, MODE_REDIR_ALL},
  };
  for (const Case& c : cases) {
    ModeFixture f;
    f.tc.mode = c.mode;
    f.tc.userPrefAllowed = c.allowed;
    f.in.ncrMode = c.ncr;
    // The user rule reaches the table only when user preferences are allowed, as the lookup at the
    // end of the loop checks.
    f.tc.AddUserRule("EXCLUDE_SUBNET=10.9.0.0/16");
    f.Run();
    EXPECT_EQ(f.tc.mode, c.result) << static_cast<int>(c.mode) << " ncr " << c.ncr;
    EXPECT_EQ(f.tc.IPResourceLookUp(Ip4("10.9.1.1"), false) == E, c.allowed) << static_cast<int>(c.mode);
  }
}

TEST(ModeSetup, NonLocalModeKeepsTheNetworkLocalAndCutsTheGateway) {
  ModeFixture f;
  f.tc.mode = MODE_SPLIT_TUNNEL_NON_LOCAL;
  f.tc.AddIpv4(I, Ip4("192.168.1.0"), Ip4("255.255.255.128"));
  f.iffs.push_back(MakeIff("eth0", "192.168.1.10", "255.255.255.0", "192.168.1.1", {"10.50.0.53"},
                           {"corp.example"}));
  f.FirstHop("203.0.113.7");
  f.Run();
  EXPECT_EQ(DumpWithin(f.tc, "192.168.1."),
            (std::vector<std::string>{"E 192.168.1.128/25", "E 192.168.1.64/26", "E 192.168.1.32/27",
                                      "E 192.168.1.16/28", "E 192.168.1.10/32", "E 192.168.1.8/29",
                                      "E 192.168.1.4/30", "E 192.168.1.2/31", "E 192.168.1.0/32"}));
  // In non-local split mode nothing else covers the gateway, so it matches no entry.
  EXPECT_EQ(f.tc.IPResourceLookUp(Ip4("192.168.1.1"), false), 0u);
  // The interface's DNS server is excluded as a single host, and its search suffix is taken over.
  EXPECT_EQ(DumpWithin(f.tc, "10.50."), (std::vector<std::string>{"E 10.50.0.53/32"}));
  EXPECT_EQ(f.tc.searchSuffixes, (std::vector<std::string>{"corp.example"}));
  EXPECT_EQ(DumpWithin(f.tc, "203."), (std::vector<std::string>{"E 203.0.113.7/32"}));
}

TEST(ModeSetup, RedirectAllCarriesTheNetworkApartFromHostAndGateway) {
  for (bool localExclude : {false, true}) {
    ModeFixture f;
    f.tc.mode = MODE_REDIR_ALL;
    // A user exclude of the upper half keeps its kind when the local network is laid out.
    if (localExclude) f.tc.AddIpv4(E, Ip4("192.168.1.128"), Ip4("255.255.255.128"));
    f.iffs.push_back(MakeIff("eth0", "192.168.1.10", "255.255.255.0", "192.168.1.1"));
    f.Run();
    // The /24 is included as blocks around two holes: the host .10 is an exclude, and the gateway
    // .1 is left out (0/32 and 2/31 skip it).
    std::vector<std::string> expect = {"I 192.168.1.64/26", "I 192.168.1.32/27", "I 192.168.1.16/28",
                                       "I 192.168.1.12/30", "I 192.168.1.11/32", "E 192.168.1.10/32",
                                       "I 192.168.1.8/31",  "I 192.168.1.4/30",  "I 192.168.1.2/31",
                                       "I 192.168.1.0/32"};
    expect.insert(expect.begin(), localExclude ? "E 192.168.1.128/25" : "I 192.168.1.128/25");
    EXPECT_EQ(DumpWithin(f.tc, "192.168.1."), expect) << localExclude;
    // No entry of the local network covers the gateway; the catch-all beyond it does.
    EXPECT_EQ(f.tc.IPResourceLookUp(Ip4("192.168.1.1"), false), I);
  }
}

TEST(ModeSetup, LocalNetworkShapes) {
  struct Case {
    const char* name;
    uint8_t mode;
    const char* address;
    const char* mask;
    const char* gateway;
    const char* within;
    std::vector<std::string> expect;
  };
  const Case cases[] = {
      {"no gateway", MODE_REDIR_ALL, "10.20.0.5", "255.255.255.248", nullptr, "10.20.",
       {"I 10.20.0.6/31", "E 10.20.0.5/32", "I 10.20.0.4/32", "I 10.20.0.0/30"}},
      {"host mask, redirect-all", MODE_REDIR_ALL, "10.30.0.7", "255.255.255.255", "10.30.0.1", "10.30.",
       {"E 10.30.0.7/32"}},
      {"host mask, non-local", MODE_SPLIT_TUNNEL_NON_LOCAL, "10.30.0.7", "255.255.255.255", "10.30.0.1",
       "10.30.", {"E 10.30.0.7/32"}},
      // A gateway outside the network pulls nothing between them into the tunnel.
      {"gateway outside the network", MODE_REDIR_ALL, "10.40.0.5", "255.255.255.252", "10.41.0.1", "10.4",
       {"I 10.40.0.6/31", "E 10.40.0.5/32", "I 10.40.0.4/32"}},
      {"split mode, network not covered", MODE_SPLIT_TUNNEL, "10.60.0.5", "255.255.255.0", "10.60.0.1", "10.60.",
       {"E 10.60.0.5/32"}},
  };
  for (const Case& c : cases) {
    ModeFixture f;
    f.tc.mode = c.mode;
    f.iffs.push_back(MakeIff("eth0", c.address, c.mask, c.gateway));
    f.Run();
    EXPECT_EQ(DumpWithin(f.tc, c.within), c.expect) << c.name;
  }
}

TEST(ModeSetup, SplitModeIncludesANetworkThatAnIncludeCovers) {
  ModeFixture f;
  f.tc.mode = MODE_SPLIT_TUNNEL;
  f.tc.AddIpv4(I, Ip4("10.60.0.0"), Ip4("255.255.0.0"));
  f.iffs.push_back(MakeIff("eth0", "10.60.0.5", "255.255.255.252", "10.60.0.6"));
  f.Run();
  // Within the /30 the network's blocks go ahead of the /16: .7 and .4 are included, the host .5
  // is excluded, and the gateway .6 has no block of its own.
  EXPECT_EQ(DumpWithin(f.tc, "10.60."),
            (std::vector<std::string>{"I 10.60.0.7/32", "E 10.60.0.5/32", "I 10.60.0.4/32", "I 10.60.0.0/16"}));
  EXPECT_EQ(f.tc.IPResourceLookUp(Ip4("10.60.0.6"), false), I);  // the /16 beyond the network
}

TEST(ModeSetup, FirstHopAndVirtualAddressesLeaveTheTunnel) {
  ModeFixture f;
  f.tc.mode = MODE_SPLIT_TUNNEL;
  // A user include of the very address the first hop will name.
  f.tc.AddIpv4(I, Ip4("203.0.113.7"), 0xffffffffu);
  f.tc.AddIpv4(I, Ip4("172.16.0.2"), 0xffffffffu);
  f.tc.AddIpv4(I, Ip4("172.16.0.0"), Ip4("255.255.0.0"));
  const Ip6Addr vip6 = Ip6("fd00::2");
  f.tc.AddIp6Resource(I, vip6.data(), 128);
  f.FirstHop("203.0.113.7");
  f.Run();
  // The user's /32 include is replaced by an exclude rather than kept beside it.
  EXPECT_EQ(DumpWithin(f.tc, "203."), (std::vector<std::string>{"E 203.0.113.7/32"}));
  // The /32 include of the virtual address is dropped, not turned into an exclude, and the /16
  // around it stays.
  EXPECT_EQ(DumpWithin(f.tc, "172."), (std::vector<std::string>{"I 172.16.0.0/16"}));
  EXPECT_TRUE(DumpIp6(f.tc).empty());

  ModeFixture g;
  g.tc.mode = MODE_SPLIT_TUNNEL;
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&g.in.firstHop.addr);
  s6->sin6_family = AF_INET6;
  const Ip6Addr hop = Ip6("2001:db8::7");
  memcpy(s6->sin6_addr.s6_addr, hop.data(), 16);
  g.tc.AddIp6Resource(I, hop.data(), 128);
  g.Run();
  // An IPv6 first hop is handled the same way, and its /128 include becomes an exclude.
  EXPECT_EQ(DumpIp6(g.tc), (std::vector<std::string>{"E 2001:db8::7/128"}));
}

TEST(ModeSetup, ProxyAttributeIsReachedThroughTheTunnel) {
  struct Case {
    const char* value;
    bool added;
  };
  // A numeric host, with or without a scheme, is added to the table; a name such as proxy.corp is
  // not looked up, so nothing is added for it.
  const Case cases[] = {{"http://10.77.0.1:3128/", true}, {"10.77.0.1:3128", true}, {"proxy.corp:8080", false}};
  for (const Case& c : cases) {
    ModeFixture f;
    f.tc.mode = MODE_SPLIT_TUNNEL;
    auto attr = std::make_unique<ProtoAttribute>();
    attr->origin = kAttrOriginConfig;
    attr->code = CFG_ATTR_HTTP_PROXY;
    attr->value.Assign(c.value, strlen(c.value));
    f.tc.attributes.push_back(std::move(attr));
    f.Run();
    EXPECT_TRUE(f.tc.hasProxy);
    EXPECT_TRUE(f.tc.overridePrimary);
    EXPECT_EQ(f.tc.ripPacUrl, c.value);
    // Where nothing is added, the answer E comes from the split-mode catch-all, which is an
    // exclude because the proxy set overridePrimary.
    EXPECT_EQ(f.tc.IPResourceLookUp(Ip4("10.77.0.1"), false), c.added ? I : E) << c.value;
  }
}

}  // namespace
