// The combined PAC files, built from configurations of the appliance
// simulator: byte-for-byte against golden files, and evaluated by nodejs for
// a table of URLs and hosts. Also the escaping of outside texts, the wrapper
// of a supplied script and the unsigned address arithmetic.
#include "tunnel/pacfile.h"

#include <gtest/gtest.h>

#include "tunnel/pac_support.h"
#include "tunnel/tunnelconfig.h"

namespace {

using pactest::AppDirScope;

// The appliance of every case: resources of every kind, an IPv4 range that
// crosses 128.0.0.0, a DNS suffix also given as a domain rule.
const std::vector<std::string> kSplitScenario = {
    "mode 1",
    "vip6 fd00::5",
    "suffix corp.example",
    "rule SUBNET=10.0.0.0/8",
    "rule EXCLUDE_SUBNET=10.9.0.0/16",
    "rule RANGE=100.0.0.0,200.0.0.0",
    "rule HOSTNAME=intranet",
    "rule HOSTNAME=*.wild.example",
    "rule EXCLUDE_HOSTNAME=mail.corp.example",
    "rule DOMAIN=corp.example",
    "rule EXCLUDE_DOMAIN=ext.corp.example",
    "rule SUBNET=2001:db8::/32",
    "rule EXCLUDE_SUBNET=2001:db8:1::/48",
};

// The user's proxies: one for http, one for https, no FTP or SOCKS.
pac::TransportInfo ManualInfo() {
  pac::TransportInfo info;
  info.manual.bypass = "localhost, *.local, 192.168.0.0/16,lan.example, ";
  info.manual.excludeSimpleHosts = true;
  info.manual.httpHost = "192.0.2.10";
  info.manual.httpPort = 3128;
  info.manual.httpsHost = "192.0.2.10";
  info.manual.httpsPort = 3129;
  info.viaProxy = true;
  info.proxyAddress = "192.0.2.10";
  info.proxyPort = 3129;
  info.serverHost = "vpn.appliance.example";
  return info;
}

// A user's PAC that the text-editing approach would break: the first "{"
// and the first "FindProxyForURL" sit in a comment, a helper has the name
// of one of the template's, and a late line comment has no final newline.
constexpr const char* kUserPac =
    "// FindProxyForURL { decides below\n"
    "function IsIpAddress(h) { return false; }\n"
    "function FindProxyForURL(url, host) {\n"
    "  if (shExpMatch(host, \"*.local.example\")) return \"DIRECT\";\n"
    "  return \"PROXY 192.0.2.77:8080\";\n"
    "}\n"
    "// end";

// The appliance's remote-access PAC, with its first "{" in a comment and a
// global assignment instead of a declaration.
constexpr const char* kRemotePac =
    "/* { the appliance's proxies */\n"
    "FindProxyForURL = function (url, host) {\n"
    "  if (dnsDomainIs(host, \".corp.example\")) return \"PROXY 10.1.2.9:8080\";\n"
    "  return \"DIRECT\";\n"
    "};\n";

// One row of an evaluation table: query is the url and the host joined by one space, the same text
// EvalPac uses as its key, and answer is the exact string FindProxyForURL must return.
struct Query {
  const char* query;  // "url host"
  const char* answer;
};

// app_ is declared before tc_, so the directory swap is in place before tc_ is constructed and is
// undone only after tc_ is destroyed.
class PacGolden : public testing::Test {
 protected:
  // Skipping in SetUp stops the test body from running, since every case of the fixture evaluates
  // its file with nodejs in Check.
  void SetUp() override {
    if (!pactest::HaveNode()) GTEST_SKIP() << "nodejs is not installed";
  }
  // Builds the file for the case and compares it with its golden file, then
  // evaluates it for the queries.
  void Check(const std::string& golden, const std::vector<Query>& queries) {
    // Reads the combined file that the preceding DoPacMagic or DoRAPacMagic call wrote into the
    // proxy directory; an empty read means nothing was written there.
    const std::string path = app_.path(TunnelConfig::kVpnPacFile);
    const std::string text = pactest::ReadFile(path);
    ASSERT_FALSE(text.empty()) << golden;
    // When QV_UPDATE_GOLDEN is set, Golden returns the text it just wrote, so only the evaluation
    // below can fail.
    EXPECT_EQ(text, pactest::Golden(golden, text)) << golden << " differs (QV_UPDATE_GOLDEN=1 rewrites it)";
    std::vector<std::string> asked;
    for (const Query& q : queries) asked.push_back(q.query);
    std::string error;
    const auto answers = pactest::EvalPac(path, asked, &error);
    // A size mismatch means node failed or a query got no answer line; asserting first keeps
    // answers.at from throwing below.
    ASSERT_EQ(answers.size(), queries.size()) << golden << ": " << error;
    for (const Query& q : queries) EXPECT_EQ(answers.at(q.query), q.answer) << golden << " " << q.query;
  }
  // Given with a trailing slash, the same form the GetProxyDir callers pass to DoPacMagic.
  std::string Dir() const { return app_.proxyDir() + "/"; }

  AppDirScope app_;
  TunnelConfig tc_;
};

TEST_F(PacGolden, SplitTunnelDirect) {
  ASSERT_TRUE(pactest::ConfigFromScenario(kSplitScenario, &tc_));
  pac::TransportInfo info;
  // With direct set, the pass-through answer is DIRECT, so every host ends DIRECT whether or not
  // the tunnel's rules include it.
  info.direct = true;
  std::string dir;
  tc_.GetProxyDir(&dir);
  ASSERT_TRUE(tc_.DoPacMagic(info, dir + "/"));
  // rfind from position 0 can only match at the start, so this checks that pacJs begins with the
  // fixed pass-through function, the text FixedPassThrough("DIRECT") gives in
  // PassThroughWithoutAScript.
  EXPECT_EQ(tc_.pacJs.rfind("\nfunction PassThroughFunc(url, host) {\n    return \"DIRECT\";\n}\n\n", 0), 0u);
  Check("split-direct.pac", {
                                {"http://www.public.example/ www.public.example", "DIRECT"},
                                {"http://10.1.2.3/ 10.1.2.3", "DIRECT"},
                            });
}

TEST_F(PacGolden, SplitTunnelManualProxy) {
  ASSERT_TRUE(pactest::ConfigFromScenario(kSplitScenario, &tc_, true));
  std::string dir;
  tc_.GetProxyDir(&dir);
  ASSERT_TRUE(tc_.DoPacMagic(ManualInfo(), dir + "/"));
  // P and S are ManualInfo's http and https proxies. Included resources go DIRECT, while excluded
  // and unmatched hosts take the proxy for their scheme. ftp goes DIRECT since ManualInfo names no
  // FTP proxy.
  const char* P = "PROXY 192.0.2.10:3128";
  const char* S = "PROXY 192.0.2.10:3129";
  Check("split-manual.pac",
        {
            {"http://10.1.2.3/ 10.1.2.3", "DIRECT"},        // include 10/8
            {"http://10.9.0.1/ 10.9.0.1", P},               // excluded: the user's way
            {"http://127.0.0.1/ 127.0.0.1", "DIRECT"},
            {"http://100.0.0.0/ 100.0.0.0", "DIRECT"},      // the range across 128.0.0.0
            {"http://127.255.255.255/ 127.255.255.255", "DIRECT"},
            {"http://128.0.0.0/ 128.0.0.0", "DIRECT"},
            {"http://150.1.1.1/ 150.1.1.1", "DIRECT"},
            {"http://200.0.0.0/ 200.0.0.0", "DIRECT"},
            {"http://200.0.0.1/ 200.0.0.1", P},              // just past its end
            {"http://99.255.255.255/ 99.255.255.255", P},    // just before its start
            {"http://11.1.1.1/ 11.1.1.1", P},                // only the catch-all exclude
            {"https://x/ 2001:db8::5", "DIRECT"},
            {"https://x/ 2001:db8::", "DIRECT"},             // a final "::"
            {"https://x/ 2001:db8:1::5", "DIRECT"},          // table order: the /32 comes first
            {"https://x/ 2001:db9::1", "DIRECT"},            // no ".": a simple name for the user's settings
            {"http://x/ ::1", "DIRECT"},
            {"http://intranet/ intranet", "DIRECT"},
            {"http://a.wild.example/ a.wild.example", "DIRECT"},
            {"http://mail.corp.example/ mail.corp.example", P},
            {"http://www.corp.example/ www.corp.example", "DIRECT"},
            {"http://a.ext.corp.example/ a.ext.corp.example", "DIRECT"},  // the suffix comes first
            {"HTTP://WWW.CORP.EXAMPLE/ WWW.CORP.EXAMPLE", "DIRECT"},
            {"http://localhost/ localhost", "DIRECT"},       // simple names bypass
            {"http://printer.local/ printer.local", "DIRECT"},
            {"http://192.168.4.4/ 192.168.4.4", "DIRECT"},
            {"http://a.lan.example/ a.lan.example", "DIRECT"},
            {"http://www.public.example/ www.public.example", P},
            {"ws://www.public.example/ www.public.example", P},
            {"https://www.public.example/ www.public.example", S},
            {"ftp://www.public.example/ www.public.example", "DIRECT"},
        });
}

TEST_F(PacGolden, SplitTunnelWithTheUsersPac) {
  ASSERT_TRUE(pactest::ConfigFromScenario(kSplitScenario, &tc_, true));
  ASSERT_TRUE(pactest::WriteFile(app_.path(TunnelConfig::kLocalPacFile), kUserPac));
  ASSERT_TRUE(tc_.DoPacMagic(ManualInfo(), Dir()));
  Check("split-localpac.pac", {
                                  {"http://10.1.2.3/ 10.1.2.3", "DIRECT"},
                                  {"http://10.9.0.1/ 10.9.0.1", "PROXY 192.0.2.77:8080"},
                                  {"http://www.public.example/ www.public.example", "PROXY 192.0.2.77:8080"},
                                  {"http://a.local.example/ a.local.example", "DIRECT"},
                              });
}

// Mode 2 replaces mode 1 and no remote PAC file is written, so only the appliance's server host is
// sent to the proxy and other hosts go DIRECT.
TEST_F(PacGolden, RedirectAllThroughAProxyWithoutRemotePac) {
  std::vector<std::string> lines = kSplitScenario;
  lines[0] = "mode 2";
  ASSERT_TRUE(pactest::ConfigFromScenario(lines, &tc_, true));
  ASSERT_TRUE(tc_.DoRAPacMagic(ManualInfo(), Dir()));
  Check("redirect-all.pac", {
                                {"https://vpn.appliance.example/ vpn.appliance.example", "PROXY 192.0.2.10:3129"},
                                {"http://www.public.example/ www.public.example", "DIRECT"},
                            });
}

TEST_F(PacGolden, RedirectAllWithTheAppliancesPac) {
  // Each pass uses its own TunnelConfig because tc_ can only be configured once per test. Both
  // passes share app_, so the remote PAC file is rewritten in the same place.
  for (const char* m : {"mode 0", "mode 2"}) {
    std::vector<std::string> lines = kSplitScenario;
    lines[0] = m;
    TunnelConfig tc;
    ASSERT_TRUE(pactest::ConfigFromScenario(lines, &tc, true));
    ASSERT_TRUE(pactest::WriteFile(app_.path(TunnelConfig::kRipPacFile), kRemotePac));
    pac::TransportInfo info = ManualInfo();
    info.viaProxy = false;  // the appliance is reached directly
    ASSERT_TRUE(tc.DoRAPacMagic(info, Dir()));
    // m[5] is the digit after "mode ", so nonLocal is true only for "mode 0".
    const bool nonLocal = m[5] == '0';
    // Mode 0 sends every IPv4 resource DIRECT first (here the catch-all too,
    // so every name that resolves); mode 2 leaves them to the appliance.
    Check(nonLocal ? "remote-access-mode0.pac" : "remote-access-mode2.pac",
          {
              {"https://vpn.appliance.example/ vpn.appliance.example", "DIRECT"},
              {"http://intranet.corp.example/ intranet.corp.example", nonLocal ? "DIRECT" : "PROXY 10.1.2.9:8080"},
              {"http://x.corp.example/ x.corp.example", "PROXY 10.1.2.9:8080"},
              {"http://unknown.example/ unknown.example", "DIRECT"},
          });
  }
}

// ------------------------------------------------------ outside texts

TEST(PacText, JsEscapeTable) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"corp.example", "corp.example"},
      {"*.wild-1_x.example?", "*.wild-1_x.example?"},
      {"a\"b", "a\\\"b"},
      {"a'b", "a\\'b"},
      {"a\\b", "a\\\\b"},
      {"a\nb\r\t", "a\\x0ab\\x0d\\x09"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x7f\x1b", "\\x7f\\x1b"},
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\u2028b\\u2029"},
      {"\xe2\x80\xaa", "\xe2\x80\xaa"},  // other characters of that block stay
      {"\xe2\x80", "\xe2\x80"},          // a cut sequence stays as it is
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(pac::JsEscape(c.in), c.out) << c.in;
}

TEST(PacText, HostileNamesStayInsideTheirStrings) {
  if (!pactest::HaveNode()) GTEST_SKIP() << "nodejs is not installed";
  AppDirScope app;
  TunnelConfig tc;
  // Each tries to end its string and run code of its own.
  ASSERT_TRUE(pactest::ConfigFromScenario({"mode 1", "suffix x\"),(FindProxyForURL=0),(\"",
                                           "rule HOSTNAME=evil\\\"),alert(1),(\"x",
                                           "rule DOMAIN=a\xe2\x80\xa8" "b.example"},
                                          &tc));
  pac::TransportInfo info = ManualInfo();
  // This entry would throw if run as code, which would show up as an "ERROR: ..." answer instead
  // of the expected proxy.
  info.manual.bypass = "\"+(function(){throw 1})()+\"";
  info.manual.httpHost = "h\"; return \"DIRECT";
  std::string dir;
  tc.GetProxyDir(&dir);
  ASSERT_TRUE(tc.DoPacMagic(info, dir + "/"));
  std::string error;
  const auto answers = pactest::EvalPac(app.path(TunnelConfig::kVpnPacFile),
                                        {"http://www.public.example/ www.public.example", "http://x/ 10.1.1.1"},
                                        &error);
  ASSERT_EQ(answers.size(), 2u) << error;
  // The port is appended after the unchanged host text, showing the quote and the return statement
  // came through as string data.
  EXPECT_EQ(answers.at("http://www.public.example/ www.public.example"), "PROXY h\"; return \"DIRECT:3128");
  EXPECT_EQ(answers.at("http://x/ 10.1.1.1"), "PROXY h\"; return \"DIRECT:3128");
}

// --------------------------------------------------------- scripts

TEST(PacScript, RulesAndRangesAcross128) {
  if (!pactest::HaveNode()) GTEST_SKIP() << "nodejs is not installed";
  AppDirScope app;
  pac::RuleLists lists;
  // The rules are written by hand in the form BuildRuleLists produces. The last rule of each
  // family covers every address with false, so hosts the first rule misses take the pass-through
  // answer.
  lists.ip = "new Rule(\"100.0.0.0-200.0.0.0\", true),\nnew Rule(\"0.0.0.0-255.255.255.255\", false)";
  lists.ip6 = "new Rule(\"2001:db8::/32\", true),\nnew Rule(\"::/0\", false)";
  const std::string path = app.root() + "/t.pac";
  // The pass-through answer "PROXY p:1" marks every host, including malformed dotted forms like
  // 1.2.3 and 1..2.3, that the rules do not send DIRECT.
  ASSERT_TRUE(pactest::WriteFile(path, pac::FixedPassThrough("PROXY p:1") + pac::FillPacTemplate(lists)));
  const struct {
    const char* host;
    const char* answer;
  } cases[] = {
      {"99.255.255.255", "PROXY p:1"}, {"100.0.0.0", "DIRECT"},  {"127.0.0.1", "DIRECT"},
      {"128.0.0.0", "DIRECT"},         {"199.255.1.1", "DIRECT"}, {"200.0.0.0", "DIRECT"},
      {"200.0.0.1", "PROXY p:1"},      {"255.255.255.255", "PROXY p:1"},
      {"1.2.3", "PROXY p:1"},          {"1.2.3.256", "PROXY p:1"}, {"1..2.3", "PROXY p:1"},
      {"2001:db8::5", "DIRECT"},       {"2001:db8::", "DIRECT"},   {"2001:db8:ffff::", "DIRECT"},
      {"2001:db9::1", "PROXY p:1"},    {"::1", "DIRECT"},          {"::2", "PROXY p:1"},
      {"fe80::1", "PROXY p:1"},
  };
  std::vector<std::string> queries;
  for (const auto& c : cases) queries.push_back(std::string("http://x/ ") + c.host);
  std::string error;
  const auto answers = pactest::EvalPac(path, queries, &error);
  // std::size counts the array's rows, so a single missing answer line fails here before at() is
  // reached.
  ASSERT_EQ(answers.size(), std::size(cases)) << error;
  for (const auto& c : cases) EXPECT_EQ(answers.at(std::string("http://x/ ") + c.host), c.answer) << c.host;
}

TEST(PacScript, RuleListsOfTheTables) {
  TunnelConfig tc;
  tc.AddIpv4(RES_INCLUDE, 0x0a000000u, 0xff000000u);
  tc.AddIpv4(RES_EXCLUDE, 0x0a010000u, 0xffff0000u);
  tc.AddHostResource(RES_INCLUDE, false, "intranet");
  // The second argument of AddHostResource picks the list. intranet, with false, lands in the host
  // list, and ext.example, with true, lands in the domain list after the DNS suffix.
  tc.AddHostResource(RES_EXCLUDE, true, "ext.example");
  tc.dnsSuffixes = {"corp.example"};
  const pac::RuleLists l = pac::BuildRuleLists(tc.ipResources, tc.ip6Resources, tc.hostResources, tc.dnsSuffixes);
  EXPECT_EQ(l.ip,
            "new Rule(\"10.0.0.0-10.255.255.255\", true),\n"
            "new Rule(\"10.1.0.0-10.1.255.255\", false)\n");
  // Families without entries come out as empty strings, not as a bare newline.
  EXPECT_EQ(l.ip6, "");
  EXPECT_EQ(l.host, "new Rule(\"intranet\", true)\n");
  EXPECT_EQ(l.domain, "new Rule(\"corp.example\", true),\nnew Rule(\"ext.example\", false)\n");
  EXPECT_EQ(l.url, "");
  // Empty lists leave their brackets empty.
  EXPECT_NE(pac::FillPacTemplate(pac::RuleLists{}).find("var Ip6Rules    = [];"), std::string::npos);
}

// Each script is wrapped and followed by a template with no rules, so every answer comes from the
// wrapped script. A script without FindProxyForURL, like the none and empty cases, gives DIRECT.
TEST(PacScript, WrappedScriptsKeepTheirOwnDecision) {
  if (!pactest::HaveNode()) GTEST_SKIP() << "nodejs is not installed";
  AppDirScope app;
  const struct {
    const char* name;
    std::string script;
    const char* answer;
  } cases[] = {
      {"declaration", kUserPac, "PROXY 192.0.2.77:8080"},
      {"assignment", kRemotePac, "DIRECT"},
      {"var", "var FindProxyForURL = function () { return \"PROXY v:1\"; }", "PROXY v:1"},
      {"none", "var x = 1; // nothing", "DIRECT"},
      {"empty", "", "DIRECT"},
  };
  for (const auto& c : cases) {
    const std::string path = app.root() + "/" + c.name + ".pac";
    const std::string file = pac::WrapScript(c.script) + pac::FillPacTemplate(pac::RuleLists{});
    ASSERT_TRUE(pactest::WriteFile(path, file));
    std::string error;
    const auto answers = pactest::EvalPac(path, {"http://www.public.example/ www.public.example"}, &error);
    ASSERT_EQ(answers.size(), 1u) << c.name << ": " << error;
    // begin() is enough because exactly one query was asked.
    EXPECT_EQ(answers.begin()->second, c.answer) << c.name;
  }
}

TEST(PacScript, RedirectAllScriptForms) {
  pac::RedirectAllInputs in;
  in.serverHost = "vpn.appliance.example";
  // With the second argument false, the fixed script sends only serverHost to viaProxy, when that
  // is set, and everything else DIRECT.
  EXPECT_EQ(pac::RedirectAllScript(in, false, {}),
            "\nfunction FindProxyForURL(url, host) {\n    return \"DIRECT\";\n}\n\n");
  in.viaProxy = "SOCKS 192.0.2.1:1080";
  EXPECT_EQ(pac::RedirectAllScript(in, false, {}),
            "\nfunction FindProxyForURL(url, host) {\n    if (host == \"vpn.appliance.example\") {\n"
            "        return \"SOCKS 192.0.2.1:1080\";\n    }\n\n    return \"DIRECT\";\n}\n\n");
  // A remote script without FindProxyForURL or without "{" is taken as it is.
  for (const char* remote : {"", "function X(u, h) { return \"DIRECT\"; }", "FindProxyForURL = X;"})
    EXPECT_EQ(pac::RedirectAllScript(in, true, remote), remote);
  // One direct network, 0x0a000000 with mask 0xff000000, turns into an isInNet test in dotted
  // form, while kRemotePac still appears unchanged in the result.
  in.directNets = {{0x0a000000u, 0xff000000u}};
  const std::string s = pac::RedirectAllScript(in, true, kRemotePac);
  EXPECT_NE(s.find("if (isInNet(host, \"10.0.0.0\", \"255.0.0.0\")) {"), std::string::npos);
  EXPECT_NE(s.find(kRemotePac), std::string::npos) << "the remote script is kept whole";
}

TEST(PacScript, PassThroughWithoutAScript) {
  EXPECT_EQ(pac::FixedPassThrough("DIRECT"), "\nfunction PassThroughFunc(url, host) {\n    return \"DIRECT\";\n}\n\n");
  // The third argument selects the SOCKS prefix; a port of 0 or an empty host gives an empty
  // string.
  EXPECT_EQ(pac::ProxyValue("192.0.2.1", 1080, true), "SOCKS 192.0.2.1:1080");
  EXPECT_EQ(pac::ProxyValue("192.0.2.1", 0, false), "");
  EXPECT_EQ(pac::ProxyValue("", 80, false), "");
}

}  // namespace
