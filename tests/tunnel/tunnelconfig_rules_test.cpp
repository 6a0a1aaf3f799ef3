// Resource rule texts of every form, each as include and exclude, IPv4 and
// IPv6, with the families allowed or not, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>

#include "tunnel/tunnelconfig.h"
#include "tunnel/tunnelconfig_support.h"

using namespace cfgtest;

namespace {

constexpr uint32_t I = RES_INCLUDE;
constexpr uint32_t E = RES_EXCLUDE;

struct RuleCase {
  const char* rule;
  bool parsed;
  std::vector<Ip4Entry> ip4;
  std::vector<Ip6Entry> ip6 = {};
  std::vector<HostEntry> hosts = {};
  bool v4 = true;
  bool v6 = true;
};

void Check(const RuleCase& t) {
  TunnelConfig c;
  EXPECT_EQ(c.ParseResource(t.rule, t.v4, t.v6), t.parsed) << t.rule;
  EXPECT_EQ(Ip4Table(c), t.ip4) << t.rule;
  EXPECT_EQ(Ip6Table(c), t.ip6) << t.rule;
  EXPECT_EQ(HostTable(c), t.hosts) << t.rule;
  const bool exclude = std::string_view(t.rule).find("EXCLUDE_") != std::string_view::npos;
  // Only a taken exclude counts; a refused rule leaves no trace.
  EXPECT_EQ(c.excludeRulesSeen, exclude && t.parsed) << t.rule;
}

TEST(TunnelConfigRules, HostAndDomainRules) {
  const RuleCase cases[] = {
      {"HOSTNAME=10.1.2.3", true, {{I, "10.1.2.3", "255.255.255.255"}}},
      {"EXCLUDE_HOSTNAME=10.1.2.3", true, {{E, "10.1.2.3", "255.255.255.255"}}},
      {"HOSTNAME=2001:db8::5", true, {}, {{I, "2001:db8::5", 128}}},
      {"EXCLUDE_HOSTNAME=2001:db8::5", true, {}, {{E, "2001:db8::5", 128}}},
      {"HOSTNAME=intranet", true, {}, {}, {{I, false, "intranet"}}},
      {"EXCLUDE_HOSTNAME=mail.corp.example", true, {}, {}, {{E, false, "mail.corp.example"}}},
      {"HOSTNAME=*.corp.example", true, {}, {}, {{I, false, "*.corp.example"}}},
      {"HOSTNAME=web?.corp.example", true, {}, {}, {{I, false, "web?.corp.example"}}},
      {"DOMAIN=corp.example", true, {}, {}, {{I, true, "corp.example"}}},
      {"EXCLUDE_DOMAIN=ext.corp.example", true, {}, {}, {{E, true, "ext.corp.example"}}},
      {"DOMAIN=*.example", true, {}, {}, {{I, true, "*.example"}}},
      // A key word anywhere in the key selects the form.
      {"MY_HOSTNAME_X=10.1.2.3", true, {{I, "10.1.2.3", "255.255.255.255"}}},
      // An address of a family without a virtual address adds nothing, yet parses.
      {"HOSTNAME=10.1.2.3", true, {}, {}, {}, false, true},
      {"EXCLUDE_HOSTNAME=2001:db8::5", true, {}, {}, {}, true, false},
  };
  for (const RuleCase& t : cases) Check(t);
}

TEST(TunnelConfigRules, SubnetPrefixForm) {
  const RuleCase cases[] = {
      {"SUBNET=10.0.0.0/8", true, {{I, "10.0.0.0", "255.0.0.0"}}},
      {"EXCLUDE_SUBNET=10.0.0.0/8", true, {{E, "10.0.0.0", "255.0.0.0"}}},
      {"SUBNET=10.1.2.3/8", true, {{I, "10.0.0.0", "255.0.0.0"}}},
      {"SUBNET=10.1.2.3/32", true, {{I, "10.1.2.3", "255.255.255.255"}}},
      {"SUBNET=10.0.0.0/ 8x", true, {{I, "10.0.0.0", "255.0.0.0"}}},
      {"SUBNET=2001:db8::/32", true, {}, {{I, "2001:db8::", 32}}},
      {"EXCLUDE_SUBNET=2001:db8:1::/48", true, {}, {{E, "2001:db8:1::", 48}}},
      {"SUBNET=2001:db8::1/128", true, {}, {{I, "2001:db8::1", 128}}},
      {"EXCLUDE_SUBNET=10.0.0.0/8", true, {}, {}, {}, false, true},
      // Prefix lengths the family cannot have, and prefixes that are no number.
      {"SUBNET=10.0.0.0/33", false, {}},
      {"SUBNET=10.0.0.0/4294967304", false, {}},
      {"SUBNET=10.0.0.0/-1", false, {}},
      {"EXCLUDE_SUBNET=10.0.0.0/x", false, {}},
      {"SUBNET=10.0.0.0/", false, {}},
      {"SUBNET=2001:db8::/129", false, {}},
      {"SUBNET=2001:db8::/264", false, {}},
      {"SUBNET=10.0.0/8", false, {}},
      {"SUBNET=10.0.0.0/8/9", false, {}},
  };
  for (const RuleCase& t : cases) Check(t);
}

TEST(TunnelConfigRules, SubnetMaskFormAndRanges) {
  const RuleCase cases[] = {
      {"SUBNET=10.0.0.0,255.0.0.0", true, {{I, "10.0.0.0", "255.0.0.0"}}},
      {"EXCLUDE_SUBNET=10.1.2.3,255.255.0.0", true, {{E, "10.1.0.0", "255.255.0.0"}}},
      {"SUBNET=2001:db8::,ffff:ffff::", true, {}, {{I, "2001:db8::", 32}}},
      {"EXCLUDE_SUBNET=2001:db8::,ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", true, {},
       {{E, "2001:db8::", 127}}},
      {"RANGE=10.0.0.1,10.0.0.6", true,
       {{I, "10.0.0.1", "255.255.255.255"},
        {I, "10.0.0.2", "255.255.255.254"},
        {I, "10.0.0.4", "255.255.255.254"},
        {I, "10.0.0.6", "255.255.255.255"}}},
      {"EXCLUDE_RANGE=10.0.0.0,10.0.0.255", true, {{E, "10.0.0.0", "255.255.255.0"}}},
      {"RANGE=2001:db8::,2001:db8::ff", true, {}, {{I, "2001:db8::", 120}}},
      {"RANGE=10.0.0.0,10.0.0.255", true, {}, {}, {}, false, true},
      // The IPv6 mask form takes contiguous masks only, and never none at all.
      {"SUBNET=2001:db8::,ffff:0:ffff::", false, {}},
      {"SUBNET=2001:db8::,ff7f::", false, {}},
      {"SUBNET=2001:db8::,::", false, {}},
      // Malformed values.
      {"RANGE=10.0.0.0/8", false, {}},
      {"RANGE=10.0.0.1,10.0.0.2,10.0.0.3", false, {}},
      {"RANGE=10.0.0.1,host", false, {}},
      {"RANGE=10.0.0.1,2001:db8::1", false, {}},
      {"EXCLUDE_SUBNET=2001:db8::,255.255.0.0", false, {}},
  };
  for (const RuleCase& t : cases) Check(t);
}

TEST(TunnelConfigRules, NonContiguousIpv4MaskIsNeverItsBitCount) {
  // 255.0.255.0 stands for the interval 10.0.0.0 - 10.255.0.255: however the
  // table keeps it, every entry is an aligned block inside that interval and
  // together they cover it exactly.
  TunnelConfig c;
  ASSERT_TRUE(c.ParseResource("SUBNET=10.0.0.0,255.0.255.0", true, true));
  ASSERT_FALSE(c.ipResources.empty());
  uint64_t covered = 0;
  for (const auto& r : c.ipResources) {
    const uint32_t inv = ~r->mask;
    EXPECT_EQ(inv & (inv + 1), 0u) << Ip4Text(r->mask);
    EXPECT_GE(r->start, 0x0a000000u);
    EXPECT_LE(r->End(), 0x0aff00ffu);
    covered += uint64_t{inv} + 1;
  }
  EXPECT_EQ(covered, uint64_t{0x0aff00ff} - 0x0a000000 + 1);
}

TEST(TunnelConfigRules, RefusedRuleTexts) {
  const RuleCase cases[] = {
      {"HOSTNAME", false, {}},
      {"HOSTNAME=a=b", false, {}},
      {"=10.0.0.1", false, {}},
      {"HOST=foo", false, {}},
      {"hostname=10.1.2.3", false, {}},
      {"EXCLUDE_HOST=10.1.2.3", false, {}},
      {"", false, {}},
  };
  for (const RuleCase& t : cases) Check(t);
}

}  // namespace
