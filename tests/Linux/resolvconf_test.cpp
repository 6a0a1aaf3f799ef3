// The resolver texts: what is kept of an old resolv.conf, the generated file,
// the drop-in, and the check of appliance texts.
#include "Linux/resolvconf.h"

#include <gtest/gtest.h>

namespace {
using resolvconf::BuildDropIn;
using resolvconf::BuildResolvConf;
using resolvconf::KeptLines;
using resolvconf::ParseOldResolvConf;

const std::string kBackup = "/etc/resolv.conf.Vantorel";
const std::string kHead = std::string(resolvconf::kHeader) + kBackup + "\n";
const char* kOld = "domain home.lan\nsearch home.lan\nnameserver 192.168.1.1\noptions ndots:2\n";

TEST(ResolvConfParse, KeepsLastSearchTextAndNameserverLines) {
  struct Case {
    const char* old;
    const char* search;
    std::vector<std::string> servers;
  } cases[] = {
      {kOld, " home.lan", {"nameserver 192.168.1.1"}},
      {"search a.lan\nsearch\tb.lan c.lan\n", "\tb.lan c.lan", {}},  // later wins; tab kept
      {"searchx.lan\nsearch\n", "", {}},                           // no blank at position 6
      {"# c\nnameserver 1.1.1.1\nsortlist 10.0.0.0\nnameserver ::1\n", "",
       {"nameserver 1.1.1.1", "nameserver ::1"}},
      // A last line without a line feed is read like any other.
      {"nameserver 9.9.9.9\nsearch tail.lan", " tail.lan", {"nameserver 9.9.9.9"}},
      {"nameserver 9.9.9.9", "", {"nameserver 9.9.9.9"}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    KeptLines kept = ParseOldResolvConf(c.old);
    EXPECT_EQ(kept.search, c.search) << c.old;
    EXPECT_EQ(kept.nameservers, c.servers) << c.old;
  }
}

TEST(ResolvConfBuild, SplitAndRedirectAll) {
  const std::vector<std::string> servers = {"10.1.1.1", "10.1.1.2", "10.1.1.3"};
  const std::vector<std::string> suffixes = {"corp.example", "lab.example"};
  KeptLines kept = ParseOldResolvConf(kOld);
  int skipped = -1;
  EXPECT_EQ(BuildResolvConf(kBackup, servers, suffixes, false, kept, &skipped),
            kHead +
                "search corp.example lab.example   home.lan\n"
                "nameserver 10.1.1.1\nnameserver 10.1.1.2\nnameserver 192.168.1.1\n");
  EXPECT_EQ(skipped, 1);
  EXPECT_EQ(BuildResolvConf(kBackup, servers, suffixes, true, kept, &skipped),
            kHead +
                "search corp.example lab.example \n"
                "nameserver 10.1.1.1\nnameserver 10.1.1.2\nnameserver 10.1.1.3\n");
  EXPECT_EQ(skipped, 0);
  // No VPN suffixes: no search line, the old one is not carried over.
  EXPECT_EQ(BuildResolvConf(kBackup, {"10.1.1.1"}, {}, false, kept),
            kHead + "nameserver 10.1.1.1\nnameserver 192.168.1.1\n");
}

TEST(ResolvConfBuild, GeneratedFileIsRecognised) {
  std::string ours = BuildResolvConf(kBackup, {"10.1.1.1"}, {}, true, {});
  EXPECT_TRUE(resolvconf::IsGenerated(ours));
  EXPECT_TRUE(resolvconf::IsGenerated("  " + ours));  // anywhere in the first line
  EXPECT_FALSE(resolvconf::IsGenerated(std::string(resolvconf::kHeader) + kBackup));  // no line feed
  EXPECT_FALSE(resolvconf::IsGenerated("nameserver 1.1.1.1\n" + ours));
  EXPECT_FALSE(resolvconf::IsGenerated(""));
}

TEST(ResolvConfBuild, DropIn) {
  EXPECT_EQ(BuildDropIn({"10.1.1.1", "fd00::53"}, {}), "[Resolve]\nDNS=10.1.1.1 fd00::53 \n");
  EXPECT_EQ(BuildDropIn({"10.1.1.1"}, {"corp.example", "lab.example"}),
            "[Resolve]\nDNS=10.1.1.1 \nDomains=corp.example lab.example \n");
}

TEST(ResolverText, OnlyNamesAndAddresses) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"corp.example", true},
      {"corp.example.", true},
      {"a-b_c.x9", true},
      {"10.1.1.1", true},
      {"fd00::53", true},
      {std::string(63, 'a') + ".example", true},
      {std::string(64, 'a') + ".example", false},  // label too long
      {std::string(254, 'a'), false},
      {"", false},
      {".", false},
      {"a..b", false},
      {".a", false},
      {"corp.example\nnameserver 6.6.6.6", false},  // would inject a directive
      {"corp example", false},
      {"corp\texample", false},
      {"corp#x", false},
      {"corp;x", false},
      {"corp\x7f", false},
      {"corp\0x"s, false},
      {"::\0\nnameserver 6.6.6.6"s, false},  // an address up to a NUL
      {"c\xc3\xa9.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(resolvconf::IsSafeResolverText(c.text), c.ok) << c.text;
}
}  // namespace
