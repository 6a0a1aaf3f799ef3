// The configuration record: the values of a new object, the reset between
// connections (nothing of one configuration reaches the next), the PAC files
// it removes and the user's rules.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/apputil.h"
#include "tunnel/tunnelconfig.h"
#include "tunnel/tunnelconfig_support.h"

using namespace cfgtest;

namespace {

// Every field as a new object has it.
void ExpectFresh(const TunnelConfig& c, const char* when) {
  // Every failure below is labelled with `when`, so one helper called at several points shows
  // which call a mismatch came from.
  SCOPED_TRACE(when);
  EXPECT_EQ(c.tunnelId, 0u);
  EXPECT_FALSE(c.HasVip4());
  EXPECT_FALSE(c.HasVip6());
  EXPECT_EQ(c.vip4.Family(), 0);
  EXPECT_EQ(c.vip6.Family(), 0);
  EXPECT_EQ(c.vip4Prefix, 0u);
  EXPECT_EQ(c.configWord, 0);
  EXPECT_EQ(c.mode, 0);
  EXPECT_EQ(c.modeReceived, 0);
  // A new object's tunnel MTU is 1492, not zero, so a reset has to restore it after Fill sets
  // 1400.
  EXPECT_EQ(c.tunnelMtu, 1492);
  EXPECT_EQ(c.sslMtu, 0);
  EXPECT_EQ(c.idleTimeout, 0u);
  EXPECT_EQ(c.cmpThreshold, 0u);
  // OR-ing the five numeric ESP fields checks all of them at once: any non-zero field leaves a
  // non-zero result.
  EXPECT_EQ(c.espConfig.rcvSpi | c.espConfig.sndSpi | c.espConfig.mode | c.espConfig.calg | c.espConfig.halg, 0u);
  EXPECT_EQ(c.espConfig.port, 0);
  EXPECT_EQ(c.espConfig.key.Length(), 0u);
  EXPECT_FALSE(c.espConfig.doEsp || c.espConfig.doKPrb);
  EXPECT_FALSE(c.lz4Enabled || c.gcmEnabled || c.canSuspendEsp);
  EXPECT_TRUE(c.dnsServers.empty() && c.winsServers.empty() && c.dnsSuffixes.empty());
  EXPECT_TRUE(c.attributes.empty());
  EXPECT_TRUE(c.addressPool.empty());
  EXPECT_FALSE(c.natPool || c.userPrefAllowed || c.ddnsDisabled || c.overridePrimary);
  // routeDnsHosts, servFailOthers, proxyPrimary and dynamicExclusions start true, and Fill's
  // extension lines turn three of them off, so a reset must set them back, not just clear
  // everything.
  EXPECT_TRUE(c.routeDnsHosts);
  EXPECT_TRUE(c.servFailOthers);
  EXPECT_FALSE(c.splitDns || c.noProxyJs);
  EXPECT_TRUE(c.proxyPrimary);
  EXPECT_FALSE(c.excludeRulesSeen);
  EXPECT_TRUE(c.dynamicExclusions);
  EXPECT_FALSE(c.redirectAllRule || c.hasProxy || c.ripPacUsed);
  EXPECT_TRUE(c.pacUrl.empty() && c.pacJs.empty() && c.ripPacUrl.empty());
  EXPECT_TRUE(c.searchSuffixes.empty());
  EXPECT_TRUE(c.extAttributes.empty());
  EXPECT_TRUE(c.userRules.empty());
  EXPECT_FALSE(c.ipWOExclude);
  EXPECT_TRUE(c.ipResources.empty() && c.ip6Resources.empty() && c.hostResources.empty());
}

// A configuration with every field away from its first value, the way a
// connection leaves it.
void Fill(TunnelConfig& c) {
  c.SetTunnelID(77);
  c.SetCmpTH(100);
  c.SetLz4Enabled(true);
  c.SetGcmEnabled(true);
  c.SetCanSuspendEsp(true);
  // Every ESP field is moved off its first value, so each check in ExpectFresh has something to
  // catch.
  c.espConfig.rcvSpi = c.espConfig.sndSpi = 5;
  c.espConfig.port = 4500;
  c.espConfig.mode = c.espConfig.calg = c.espConfig.halg = 2;
  // A 16-byte key gives the reset test a filled buffer to look at once the reset has run.
  ASSERT_TRUE(c.espConfig.key.Assign("0123456789abcdef", 16));
  c.espConfig.doEsp = c.espConfig.doKPrb = true;
  c.AddUserRule("HOSTNAME=user.example");
  c.GetBuffer(Record(8, 0, "\x01"));
  // The body holds three counted rule texts and attribute records, one of them an extensions
  // record whose lines switch off the default-true flags; the asserts at the end check what each
  // one reached.
  const Bytes body = Cat({
      {0x00, 0x01, 0x03, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x05, 0x00},
      {0x00, 0x00, 0x00, 0x3c},
      {10, 1, 2, 3},
      {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2},
      {2, 0, 0, 0, 10, 0, 0, 53, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      CountedText("EXCLUDE_SUBNET=10.2.0.0/16"),
      CountedText("RANGE=1.0.0.0,255.255.255.255"),
      CountedText("SUBNET=2001:db8::/32"),
      Record(CFG_ATTR_ADDRESS_POOL, 1, "NAT1"),
      Record(CFG_ATTR_NCR_PREF, 0, "\x01"),
      Record(CFG_ATTR_DISABLE_DDNS, 0, "\x01"),
      Record(CFG_ATTR_SSL_MTU, 0, std::string_view("\x05\x00", 2)),
      Record(CFG_ATTR_EXTENSIONS, 1,
             "VELM_OVERRIDE_PRIMARY=1\nVELM_DONOT_ROUTE_DNS=1\nVELM_ENABLE_SPLIT_DNS=1\nVELM_RIP_NO_PJS=1\n"
             "VELM_NO_PROXY_PRIMARY=1\nVELM_DISABLE_DYNAMIC_EXCLUSIONS=1\nVELM_NO_ROUTE_EXCLUDES=1"),
  });
  // Everything checked below depends on this parse being accepted.
  ASSERT_TRUE(c.SetTunnelConfig(body));
  // The MTU and the PAC and proxy fields are set directly, because this body does not fill them.
  c.SetTunnelMtu(1400);
  c.hasProxy = c.ripPacUsed = true;
  c.pacUrl = "file:///x";
  c.pacJs = "function FindProxyForURL(){}";
  c.ripPacUrl = "https://ra/pac";
  c.searchSuffixes = {"lan"};
  // What the fill reached, so that the reset has something to undo.
  ASSERT_TRUE(c.overridePrimary && !c.routeDnsHosts && c.splitDns && c.noProxyJs && !c.proxyPrimary);
  ASSERT_TRUE(c.excludeRulesSeen && !c.dynamicExclusions && c.redirectAllRule && c.ipWOExclude);
  // The SSL MTU record holds the bytes 05 00, which read big-endian give 5 * 256 = 1280.
  ASSERT_TRUE(c.natPool && c.userPrefAllowed && c.ddnsDisabled && c.sslMtu == 1280);
  ASSERT_FALSE(c.ipResources.empty() || c.ip6Resources.empty() || c.extAttributes.empty());
}

// A reset is checked on a new object, on a reset object, after a full connection and twice in a
// row, and a second Fill afterwards shows the next configuration starts empty.
TEST(TunnelConfigRecord, ResetGivesBackANewObject) {
  TunnelConfig c;
  ExpectFresh(c, "new");
  c.ResetTunnelConfig();
  ExpectFresh(c, "reset of a new object");
  Fill(c);
  // The key's storage address is taken before the reset so the same memory can be checked
  // afterwards.
  const uint8_t* keyBytes = c.espConfig.key.Data();
  c.ResetTunnelConfig();
  ExpectFresh(c, "reset after a connection");
  // The key's memory stays, wiped.
  EXPECT_EQ(c.espConfig.key.Data(), keyBytes);
  // The loop runs to Capacity rather than Length, because Length is 0 after the reset and would
  // check no bytes at all.
  for (uint32_t i = 0; i < c.espConfig.key.Capacity(); ++i) EXPECT_EQ(keyBytes[i], 0) << i;
  c.ResetTunnelConfig();
  ExpectFresh(c, "second reset");
  // The next configuration starts from nothing.
  Fill(c);
  EXPECT_EQ(c.userRules.size(), 1u);
  // One DNS server after the refill shows the first fill's list was dropped; without that the same
  // body would leave two.
  EXPECT_EQ(c.dnsServers.size(), 1u);
}

// AddUserRule keeps the first copy of each exact text in arrival order: five calls with two
// repeats leave three rules.
TEST(TunnelConfigRecord, UserRulesAreKeptOnceInOrder) {
  TunnelConfig c;
  for (const char* rule : {"SUBNET=10.0.0.0/8", "DOMAIN=corp", "SUBNET=10.0.0.0/8", "DOMAIN=corp", "HOSTNAME=a"})
    c.AddUserRule(rule);
  EXPECT_EQ(c.userRules, (std::vector<std::string>{"SUBNET=10.0.0.0/8", "DOMAIN=corp", "HOSTNAME=a"}));
  // Stored, not parsed: the mode set-up parses them.
  EXPECT_TRUE(c.ipResources.empty());
}

// Parsing the same 1.1 body twice would give 510 entries per list; the second parse must stop at
// the cap instead.
TEST(TunnelConfigRecord, ListsStopAtWhatTheAnswerCanCount) {
  // A 1.1 body with 255 DNS servers and 255 WINS servers is kept whole; the
  // lists then refuse to grow, whatever adds to them next.
  Bytes body = Cat({{0, 0, 1, 255, 255, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0}, {10, 1, 2, 3}});
  for (int i = 0; i < 2 * 255; ++i) Put(&body, {10, 2, uint8_t(i >> 8), uint8_t(i)});
  TunnelConfig c;
  ASSERT_TRUE(c.SetTunnelConfig_v1(body));
  EXPECT_EQ(c.dnsServers.size(), 255u);
  EXPECT_EQ(c.winsServers.size(), 255u);
  ASSERT_TRUE(c.SetTunnelConfig_v1(body));
  EXPECT_EQ(c.dnsServers.size(), TunnelConfig::kMaxListEntries);
  EXPECT_EQ(c.winsServers.size(), TunnelConfig::kMaxListEntries);
}

// The fixture points AppUtil's appDir at a new temporary directory, so the reset deletes PAC files
// only in a tree the test owns; TearDown restores the saved directory and removes the tree.
class PacFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp creates the directory and writes its name over the XXXXXX in tmpl, which then holds
    // the path.
    char tmpl[] = "/tmp/qv-pac-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    saved_ = AppUtil::Instance().appDir;
    AppUtil::Instance().appDir = root_;
    // The expected proxy directory sits under the program's name, with a fixed name used when
    // progName is empty.
    proxyDir_ = root_ + "/" + (AppUtil::Instance().progName.empty() ? "QuorvaneConnect" : AppUtil::Instance().progName) +
                "/library/proxy";
  }
  void TearDown() override {
    AppUtil::Instance().appDir = saved_;
    std::filesystem::remove_all(root_);
  }
  std::string root_, saved_, proxyDir_;
};

// The reset removes .Local.pac, .RIP.pac and the third PAC name, while another file in the same
// directory and a file outside it both stay.
TEST_F(PacFilesTest, ResetDeletesTheThreePacFilesOnly) {
  TunnelConfig c;
  c.ResetTunnelConfig();  // makes the directory when it is missing
  ASSERT_TRUE(std::filesystem::is_directory(proxyDir_));
  const std::string outside = root_ + "/keep.pac";
  std::ofstream(outside) << "x";
  for (const char* name : {".Local.pac", ".RIP.pac", "other.pac"}) std::ofstream(proxyDir_ + "/" + name) << "x";
  // A link in place of a PAC file goes, its target stays.
  std::filesystem::create_symlink(outside, proxyDir_ + "/.VantorelConnect.pac");
  c.ResetTunnelConfig();
  for (const char* name : {".Local.pac", ".RIP.pac", ".VantorelConnect.pac"})
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(proxyDir_ + "/" + name))) << name;
  EXPECT_TRUE(std::filesystem::exists(proxyDir_ + "/other.pac"));
  EXPECT_TRUE(std::filesystem::exists(outside));
  // Files already gone are no error.
  c.ResetTunnelConfig();
}

}  // namespace
