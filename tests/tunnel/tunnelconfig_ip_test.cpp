// The IP resource tables: merge rules of the adds, the split of covering
// entries, range decomposition, removals, the sort order and IPv6 prefixes.
#include <gtest/gtest.h>

#include "tunnel/resource_support.h"

namespace {

using Dump = std::vector<std::string>;

// One step on the IPv4 table. 'A' add through the routine (a, b = address,
// mask), 'R' AddIpRange (a, b = first, last), 'E' RemoveIpResourceE, 'X'
// RemoveIpResource, 'S' sort.
struct Op {
  char what;
  uint32_t kind;
  const char* a;
  const char* b;
};

struct TableCase {
  const char* name;
  bool woExclude;
  std::vector<Op> ops;
  Dump expect;
};

// Ip4 is called only for ops that read a and b, so an 'S' with null texts never parses them; any
// other letter does nothing.
void RunOps(TunnelConfig* tc, const std::vector<Op>& ops) {
  for (const Op& op : ops) {
    switch (op.what) {
      case 'A': tc->AddIpv4(op.kind, Ip4(op.a), Ip4(op.b)); break;
      case 'R': tc->AddIpRange(op.kind, Ip4(op.a), Ip4(op.b)); break;
      case 'E': tc->RemoveIpResourceE(Ip4(op.a), Ip4(op.b)); break;
      case 'X': tc->RemoveIpResource(Ip4(op.a), Ip4(op.b)); break;
      case 'S': tc->SortResources(); break;
    }
  }
}

constexpr uint32_t I = RES_INCLUDE, E = RES_EXCLUDE;

TEST(IpResourceTable, TablesOfCases) {
  const TableCase cases[] = {
      {"same range twice keeps one", false,
       {{'A', I, "10.0.0.0", "255.0.0.0"}, {'A', I, "10.0.0.0", "255.0.0.0"}}, {"I 10.0.0.0/8"}},
      {"exclude turns include, never back", false,
       {{'A', I, "10.0.0.0", "255.0.0.0"}, {'A', E, "10.0.0.0", "255.0.0.0"}, {'A', I, "10.0.0.0", "255.0.0.0"}},
       {"E 10.0.0.0/8"}},
      {"address is masked", false,
       {{'A', I, "10.1.2.3", "255.255.0.0"}, {'A', I, "10.1.0.0", "255.255.0.0"}}, {"I 10.1.0.0/16"}},
      {"local addresses skipped", false,
       {{'A', I, "0.0.0.0", "0.0.0.0"}, {'A', I, "127.0.0.1", "255.255.255.255"},
        {'A', I, "127.5.0.0", "255.255.0.0"}, {'A', I, "169.254.10.0", "255.255.255.0"},
        {'A', I, "128.0.0.0", "128.0.0.0"}, {'A', I, "1.0.0.0", "255.0.0.0"}},
       {"I 128.0.0.0/1", "I 1.0.0.0/8"}},
      // The interval of a non-contiguous mask, as aligned blocks (never a /31).
      {"non-contiguous mask split", false,
       {{'A', I, "10.0.0.0", "255.255.255.253"}}, {"I 10.0.0.0/31", "I 10.0.0.2/32"}},
      {"exclude inside include splits it", true,
       {{'A', I, "10.0.0.0", "255.0.0.0"}, {'A', E, "10.1.0.0", "255.255.0.0"}},
       {"E 10.1.0.0/16", "I 10.0.0.0/16", "I 10.2.0.0/15", "I 10.4.0.0/14", "I 10.8.0.0/13",
        "I 10.16.0.0/12", "I 10.32.0.0/11", "I 10.64.0.0/10", "I 10.128.0.0/9"}},
      {"exclude at the end of its include", true,
       {{'A', I, "128.0.0.0", "128.0.0.0"}, {'A', E, "224.0.0.0", "224.0.0.0"}},
       {"E 224.0.0.0/3", "I 128.0.0.0/2", "I 192.0.0.0/3"}},
      {"host inside own kind gets an entry, a subnet does not", true,
       {{'A', I, "10.0.0.0", "255.255.0.0"}, {'A', I, "10.0.0.5", "255.255.255.255"},
        {'A', I, "10.0.1.0", "255.255.255.0"}},
       {"I 10.0.0.0/16", "I 10.0.0.5/32"}},
      {"same range with host bits is a duplicate", true,
       {{'A', E, "10.1.0.0", "255.255.0.0"}, {'A', I, "10.1.2.3", "255.255.0.0"}}, {"E 10.1.0.0/16"}},
      {"exclude duplicate turns include", true,
       {{'A', I, "10.1.0.0", "255.255.0.0"}, {'A', E, "10.1.0.0", "255.255.0.0"}}, {"E 10.1.0.0/16"}},
      {"range as aligned blocks", false, {{'R', I, "10.0.0.5", "10.0.0.10"}},
       {"I 10.0.0.5/32", "I 10.0.0.6/31", "I 10.0.0.8/31", "I 10.0.0.10/32"}},
      {"reversed range adds nothing", false, {{'R', I, "10.0.0.10", "10.0.0.5"}}, {}},
      {"whole space as two halves", false, {{'R', I, "0.0.0.0", "255.255.255.255"}}, {"I 128.0.0.0/1"}},
      {"catch-all blocks", false, {{'R', I, "1.0.0.0", "255.255.255.255"}},
       {"I 1.0.0.0/8", "I 2.0.0.0/7", "I 4.0.0.0/6", "I 8.0.0.0/5", "I 16.0.0.0/4", "I 32.0.0.0/3",
        "I 64.0.0.0/2", "I 128.0.0.0/1"}},
      {"remove exact leaves the covering range", false,
       {{'A', I, "10.0.0.0", "255.255.255.0"}, {'A', E, "10.0.0.1", "255.255.255.255"},
        {'E', 0, "10.0.0.1", "255.255.255.255"}},
       {"I 10.0.0.0/24"}},
      {"remove inside", false,
       {{'A', I, "10.0.0.0", "255.255.255.0"}, {'A', I, "10.0.0.128", "255.255.255.128"},
        {'A', E, "10.0.0.1", "255.255.255.255"}, {'A', I, "10.0.0.0", "255.255.0.0"},
        {'X', 0, "10.0.0.0", "255.255.255.0"}},
       {"I 10.0.0.0/16"}},
      {"sort: larger start, then narrower, then include", false,
       {{'A', I, "10.0.0.0", "255.0.0.0"}, {'A', E, "10.0.0.0", "255.255.0.0"},
        {'A', I, "192.168.1.0", "255.255.255.0"}, {'A', I, "10.0.0.0", "255.255.255.0"},
        {'A', E, "10.1.0.0", "255.255.0.0"}, {'S', 0, nullptr, nullptr}},
       {"I 192.168.1.0/24", "E 10.1.0.0/16", "I 10.0.0.0/24", "E 10.0.0.0/16", "I 10.0.0.0/8"}},
  };
  for (const TableCase& c : cases) {
    TunnelConfig tc;
    // woExclude is set before the ops run because it decides whether an exclude splits its
    // covering include.
    tc.ipWOExclude = c.woExclude;
    RunOps(&tc, c.ops);
    EXPECT_EQ(DumpIp(tc), c.expect) << c.name;
  }
}

TEST(IpResourceTable, SortOrderIsStrictWeak) {
  struct Pair {
    uint32_t kindA;
    const char* a;
    unsigned pa;
    uint32_t kindB;
    const char* b;
    unsigned pb;
    bool aFirst, bFirst;
  };
  const Pair pairs[] = {
      {I, "10.0.0.0", 8, E, "10.0.0.0", 8, true, false},    // identical range: include first
      {E, "10.0.0.0", 8, E, "10.0.0.0", 8, false, false},   // equal
      {I, "10.0.0.0", 16, I, "10.0.0.0", 8, true, false},   // same start: the narrower first
      {I, "10.1.0.0", 16, I, "10.0.0.0", 8, true, false},   // larger start first
      {E, "10.0.0.0", 24, I, "10.0.0.0", 8, true, false},
  };
  for (const Pair& p : pairs) {
    IpResource a, b;
    a.kind = p.kindA;
    a.start = Ip4(p.a);
    // Shifting by 32 is undefined, so a prefix of 0 is given the empty mask directly.
    a.mask = p.pa == 0 ? 0 : ~0u << (32 - p.pa);
    b.kind = p.kindB;
    b.start = Ip4(p.b);
    b.mask = p.pb == 0 ? 0 : ~0u << (32 - p.pb);
    // Both directions are checked: for an identical pair both must be false, and no pair may be
    // less in both directions.
    EXPECT_EQ(TunnelConfig::IpResourceLess(a, b), p.aFirst) << p.a << "/" << p.pa;
    EXPECT_EQ(TunnelConfig::IpResourceLess(b, a), p.bFirst) << p.b << "/" << p.pb;
  }
}

TEST(IpResourceTable, NonContiguousExcludeCutsItsIntervalOnly) {
  TunnelConfig tc;
  tc.ipWOExclude = true;
  tc.AddIpv4(I, Ip4("10.0.0.0"), Ip4("255.0.0.0"));
  tc.AddIpv4(E, Ip4("10.0.0.4"), Ip4("255.255.255.249"));  // the interval 10.0.0.0 - 10.0.0.6
  tc.SortResources();
  for (int last = 0; last <= 8; ++last)
    EXPECT_EQ(tc.IPResourceLookUp(Ip4("10.0.0.0") + last, false), last <= 6 ? E : I) << last;
  EXPECT_EQ(tc.IPResourceLookUp(Ip4("10.200.0.1"), false), I);
  // Every entry is an aligned block, with no start bits outside its mask.
  for (const auto& r : tc.ipResources) EXPECT_EQ(r->start & ~r->mask, 0u) << "unaligned entry";
}

TEST(IpResourceTable, NarrowerExcludeWinsOverWiderIncludeOfSameStart) {
  TunnelConfig tc;
  tc.AddIpv4(I, Ip4("10.0.0.0"), Ip4("255.0.0.0"));
  tc.AddIpv4(E, Ip4("10.0.0.0"), Ip4("255.255.0.0"));
  tc.SortResources();
  // After the sort the /16 exclude, narrower at the same start, is met before the /8 include, so
  // it answers for 10.0.1.1.
  EXPECT_EQ(tc.IPResourceLookUp(Ip4("10.0.1.1"), false), E);
  EXPECT_EQ(tc.IPResourceLookUp(Ip4("10.1.0.1"), false), I);
}

struct Ip6Op {
  char what;  // 'A' add, 'R' range (a..b), 'E' remove exact
  uint32_t kind;
  const char* a;
  const char* b;
  unsigned prefix;
};

TEST(Ip6ResourceTable, TablesOfCases) {
  struct Case {
    const char* name;
    std::vector<Ip6Op> ops;
    Dump expect;
  };
  // 2000:: to 3fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff is exactly one /3 block. fe80::1 and febf::1
  // both lie in fe80::/10 and are skipped with :: and ::1, while fec0::1 is kept. 2001:db8::1/64
  // masks to 2001:db8::/64, so the removal drops the /64 and leaves the /48.
  const Case cases[] = {
      {"range as one prefix", {{'R', I, "2000::", "3fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 0}},
       {"I 2000::/3"}},
      {"small range", {{'R', I, "2001:db8::5", "2001:db8::a", 0}},
       {"I 2001:db8::5/128", "I 2001:db8::6/127", "I 2001:db8::8/127", "I 2001:db8::a/128"}},
      {"reversed range adds nothing", {{'R', I, "2001:db8::a", "2001:db8::5", 0}}, {}},
      {"local addresses skipped",
       {{'A', I, "::", nullptr, 0}, {'A', I, "::1", nullptr, 128}, {'A', I, "fe80::1", nullptr, 64},
        {'A', I, "febf::1", nullptr, 64}, {'A', I, "fec0::1", nullptr, 64}},
       {"I fec0::/64"}},
      // Stored masked: host bits neither move the range nor defeat the duplicate test.
      {"address masked, duplicate merged",
       {{'A', I, "2001:db8::1", nullptr, 64}, {'A', E, "2001:db8::5", nullptr, 64},
        {'A', I, "2001:db8::", nullptr, 64}},
       {"E 2001:db8::/64"}},
      {"prefix above 128 counts as 128", {{'A', I, "2001:db8::7", nullptr, 200}}, {"I 2001:db8::7/128"}},
      {"remove exact by masked address",
       {{'A', I, "2001:db8::", nullptr, 64}, {'A', I, "2001:db8::", nullptr, 48},
        {'E', 0, "2001:db8::1", nullptr, 64}},
       {"I 2001:db8::/48"}},
  };
  for (const Case& c : cases) {
    TunnelConfig tc;
    for (const Ip6Op& op : c.ops) {
      // Every case gives op.a; op.b is parsed only for 'R', since 'A' and 'E' pass null.
      const Ip6Addr a = Ip6(op.a);
      if (op.what == 'A') tc.AddIp6Resource(op.kind, a.data(), static_cast<uint8_t>(op.prefix));
      if (op.what == 'R') tc.AddIp6Range(op.kind, a.data(), Ip6(op.b).data());
      if (op.what == 'E') tc.RemoveIp6ResourceE(a.data(), static_cast<uint8_t>(op.prefix));
    }
    EXPECT_EQ(DumpIp6(tc), c.expect) << c.name;
  }
}

TEST(Ip6ResourceTable, LookupTakesFirstInInsertionOrder) {
  // The table is never sorted here, so the first covering entry in insertion order decides: the
  // /48 exclude wins only when it was added before the /32 include.
  for (bool excludeFirst : {false, true}) {
    TunnelConfig tc;
    const Ip6Addr wide = Ip6("2001:db8::"), narrow = Ip6("2001:db8:1::");
    if (excludeFirst) tc.AddIp6Resource(E, narrow.data(), 48);
    tc.AddIp6Resource(I, wide.data(), 32);
    if (!excludeFirst) tc.AddIp6Resource(E, narrow.data(), 48);
    EXPECT_EQ(tc.IPResourceLookUp(Ip6("2001:db8:1::9").data(), false), excludeFirst ? E : I);
    EXPECT_EQ(tc.IPResourceLookUp(Ip6("2001:db8:2::9").data(), false), I);
    // An address no entry covers looks up as 0.
    EXPECT_EQ(tc.IPResourceLookUp(Ip6("2001:db9::1").data(), false), 0u);
  }
}

TEST(AddressText, StrToSockAddr) {
  struct Case {
    const char* text;
    const char* port;
    bool ok;
    int family;
    uint16_t port16;
  };
  const Case cases[] = {
      {"10.1.2.3", "443", true, AF_INET, 443},
      {"2001:db8::1", "80", true, AF_INET6, 80},
      {"::", nullptr, true, AF_INET6, 0},
      {"::ffff:1.2.3.4", "1", false, 0, 0},  // holds a ".": read as IPv4, which refuses it
      {"1.2.3", "1", false, 0, 0},
      {"intranet", "1", false, 0, 0},
      {"", "1", false, 0, 0},
  };
  for (const Case& c : cases) {
    sockaddr_storage sa;
    // Zeroing first means a refused text leaves family 0 and a port of 0, so the failed cases
    // compare against known values.
    memset(&sa, 0, sizeof sa);
    EXPECT_EQ(StrToSockAddr(&sa, c.text, c.port), c.ok) << c.text;
    EXPECT_EQ(sa.ss_family, c.family) << c.text;
    // For a refused text the family is 0 and the sin6_port branch is read, which the memset has
    // left at 0.
    const uint16_t port = c.family == AF_INET ? reinterpret_cast<sockaddr_in&>(sa).sin_port
                                              : reinterpret_cast<sockaddr_in6&>(sa).sin6_port;
    EXPECT_EQ(ntohs(port), c.port16) << c.text;
  }
}

}  // namespace
