// The configuration body of both protocol versions: full bodies written out
// byte by byte, one malformed case per field, truncation at every offset,
// the attribute codes and the extension attributes.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "tunnel/tunnelconfig.h"
#include "tunnel/tunnelconfig_support.h"

using namespace cfgtest;

namespace {

// Feeds hand-built configuration bodies to SetTunnelConfig (version 1.2) and SetTunnelConfig_v1
// (version 1.1), with byte offsets noted beside each piece. It then overwrites single fields or
// truncates to show how parsing ends. A bad entry makes the parse return false and keeps
// everything read before it, while an unsupported attribute data type ends the list and still
// succeeds. Each parsed record goes into c.attributes tagged with its origin: capability records
// from GetBuffer and configuration records from the body. FindAttribute sees only the
// configuration ones. ParseExtensionAttributes is also checked alone on its newline-separated
// NAME=value text.
Bytes T(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes Z(size_t n) { return Bytes(n, 0); }

// Version 1.2, every list and each kind of attribute record present.
const Bytes& GoldenV12() {
  // Address entries take 20 bytes: a 4-byte family word (2 for IPv4, 10 for IPv6) and 16 address
  // bytes. Each string has a 2-byte length and a 2-byte padded length, and the padding leaves room
  // for a NUL. Attribute headers carry code, data type, a reserved byte and 16-bit lengths. Types
  // 3 and 4 widen both lengths to 32 bits, which makes a 12-byte header. Example: the last record
  // is 12 + 47 + 1 = 60 bytes, ending at 264 + 60 = 324.
  static const Bytes body = Cat({
      {0x01, 0x02},              // 0: configuration word 0x0102
      {0x01},                    // 2: mode 1 (split tunnel)
      {0x02, 0x01, 0x02, 0x01},  // 3: DNS 2, WINS 1, excludes 2, suffixes 1
      {0x00},                    // 7: not read
      {0x00, 0x02},              // 8: resource rules 2
      {0x04, 0x00},              // 10: attributes 4, not read
      {0x00, 0x00, 0x0e, 0x10},  // 12: idle time-out 3600
      {10, 1, 2, 3},             // 16: vip4 10.1.2.3
      {0x20, 0x01, 0x0d, 0xb8}, Z(11), {0x02},  // 20: vip6 2001:db8::2
      // 36: DNS[0] IPv4 10.0.0.53
      {2, 0, 0, 0}, {10, 0, 0, 53}, Z(12),
      // 56: DNS[1] IPv6 2001:db8::53
      {10, 0, 0, 0}, {0x20, 0x01, 0x0d, 0xb8}, Z(11), {0x53},
      // 76: WINS[0] 10.0.0.54 (its family byte is not read)
      {0, 0, 0, 0}, {10, 0, 0, 54}, Z(12),
      // 96: ExC[0] IPv4 10.9.9.9
      {2, 0, 0, 0}, {10, 9, 9, 9}, Z(12),
      // 116: ExC[1] IPv6 2001:db8::99
      {10, 0, 0, 0}, {0x20, 0x01, 0x0d, 0xb8}, Z(11), {0x99},
      // 136: suffix "corp.example" (12), padded 16
      {0x00, 0x0c, 0x00, 0x10}, T("corp.example"), Z(4),
      // 156: rule "SUBNET=172.16.0.0/12" (20), padded 24
      {0x00, 0x14, 0x00, 0x18}, T("SUBNET=172.16.0.0/12"), Z(4),
      // 184: rule "EXCLUDE_HOSTNAME=172.16.5.5" (27), padded 28
      {0x00, 0x1b, 0x00, 0x1c}, T("EXCLUDE_HOSTNAME=172.16.5.5"), Z(1),
      // 216: ADDRESS_POOL, STRING, 8 bytes, padded 12
      {0x00, 0x06, 0x01, 0x00, 0x00, 0x08, 0x00, 0x0c}, T("NAT-pool"), Z(4),
      // 236: NCR_PREF, BINARY, 1 byte, padded 4
      {0x00, 0x07, 0x00, 0x00, 0x00, 0x01, 0x00, 0x04}, {0x01}, Z(3),
      // 248: SSL_MTU, BINARY32, 2 bytes (1400), padded 4
      {0x00, 0x0b, 0x04, 0x00, 0, 0, 0, 2, 0, 0, 0, 4}, {0x05, 0x78}, Z(2),
      // 264: EXTENSIONS, STRING32, 47 bytes, padded 48
      {0x00, 0x0a, 0x03, 0x00, 0, 0, 0, 47, 0, 0, 0, 48},
      T("velm_enable_split_dns=1\nVELM_NO_PROXY_PRIMARY=1"), Z(1),
  });
  return body;
}
// This total is the sum of the pieces above. The offsets below mark where the mutation tests
// overwrite length and type fields.
constexpr size_t kV12Size = 324;
constexpr size_t kV12Suffix = 136, kV12Rule0 = 156, kV12Attr0 = 216, kV12Attr1 = 236, kV12Attr2 = 248,
                 kV12Attr3 = 264;

// Version 1.1: bare IPv4 entries, a prefix byte and a 16-bit attribute count.
const Bytes& GoldenV11() {
  // Fixed part of 20 bytes, ending after vip4. Each list entry is a bare 4-byte IPv4 address. The
  // last record ends at 120 + 8 + 1 + 3 = 132.
  static const Bytes body = Cat({
      {0x00, 0x07},              // 0: configuration word 7
      {0x02},                    // 2: mode 2 (redirect all)
      {0x01, 0x01, 0x01, 0x01},  // 3: DNS, WINS, excludes, suffixes: 1 each
      {0x18},                    // 7: vip4 prefix 24
      {0x00, 0x01},              // 8: resource rules 1
      {0x00, 0x02},              // 10: attributes 2
      {0x00, 0x00, 0x00, 0x00},  // 12: no idle time-out
      {10, 1, 2, 3},             // 16: vip4
      {10, 0, 0, 53},            // 20: DNS[0]
      {10, 0, 0, 54},            // 24: WINS[0]
      {10, 9, 9, 9},             // 28: ExC[0]
      // 32: suffix "corp.example"
      {0x00, 0x0c, 0x00, 0x10}, T("corp.example"), Z(4),
      // 52: rule "RANGE=1.0.0.0,255.255.255.255" (29), padded 32
      {0x00, 0x1d, 0x00, 0x20}, T("RANGE=1.0.0.0,255.255.255.255"), Z(3),
      // 88: RUN_PROGRAM, STRING, 20 bytes, padded 24
      {0x00, 0x03, 0x01, 0x00, 0x00, 0x14, 0x00, 0x18}, T("/opt/x --a;$(id) `w`"), Z(4),
      // 120: DISABLE_DDNS, BINARY, 1 byte, padded 4
      {0x00, 0x09, 0x00, 0x00, 0x00, 0x01, 0x00, 0x04}, {0x01}, Z(3),
  });
  return body;
}
constexpr size_t kV11Size = 132;

// Each entry reads "origin:name" in list order, so one comparison checks both the order and the
// source of the records.
std::vector<std::string> Codes(const TunnelConfig& c) {
  std::vector<std::string> out;
  for (const auto& a : c.attributes) out.push_back(std::to_string(a->origin) + ":" + CfgAttrName(a->code));
  return out;
}

std::string Value(const ProtoAttribute* a) {
  if (a == nullptr) return "<none>";
  return std::string(reinterpret_cast<const char*>(a->value.Data()), a->value.Length());
}

// Byte 7 is not read in 1.2, so vip4Prefix stays 32. The DNS and WINS servers become /32 includes
// ahead of the excludes and rules, and SUBNET /12 becomes mask 255.240.0.0. The search suffix
// turns into an included domain. SSL_MTU bytes 0x05 0x78 read big-endian give 1400.
TEST(TunnelConfigMessage, VersionTwelveBodyFillsEveryField) {
  ASSERT_EQ(GoldenV12().size(), kV12Size);
  TunnelConfig c;
  ASSERT_TRUE(c.SetTunnelConfig(GoldenV12()));

  EXPECT_EQ(c.configWord, 0x0102);
  EXPECT_EQ(c.mode, MODE_SPLIT_TUNNEL);
  EXPECT_EQ(c.modeReceived, MODE_SPLIT_TUNNEL);
  EXPECT_EQ(c.vip4Prefix, 32u);
  EXPECT_EQ(c.idleTimeout, 3600u);
  EXPECT_EQ(AddrText(c.vip4), "10.1.2.3");
  EXPECT_EQ(AddrText(c.vip6), "2001:db8::2");
  EXPECT_EQ(AddrTexts(c.dnsServers), (std::vector<std::string>{"10.0.0.53", "2001:db8::53"}));
  EXPECT_EQ(AddrTexts(c.winsServers), (std::vector<std::string>{"10.0.0.54"}));
  EXPECT_EQ(c.dnsSuffixes, (std::vector<std::string>{"corp.example"}));

  // Servers are routed into the tunnel, excludes and rules land in message order.
  EXPECT_EQ(Ip4Table(c), (std::vector<Ip4Entry>{{RES_INCLUDE, "10.0.0.53", "255.255.255.255"},
                                                {RES_INCLUDE, "10.0.0.54", "255.255.255.255"},
                                                {RES_EXCLUDE, "10.9.9.9", "255.255.255.255"},
                                                {RES_INCLUDE, "172.16.0.0", "255.240.0.0"},
                                                {RES_EXCLUDE, "172.16.5.5", "255.255.255.255"}}));
  EXPECT_EQ(Ip6Table(c), (std::vector<Ip6Entry>{{RES_INCLUDE, "2001:db8::53", 128},
                                                {RES_EXCLUDE, "2001:db8::99", 128}}));
  EXPECT_EQ(HostTable(c), (std::vector<HostEntry>{{RES_INCLUDE, true, "corp.example"}}));
  EXPECT_TRUE(c.excludeRulesSeen);
  EXPECT_FALSE(c.redirectAllRule);

  EXPECT_EQ(Codes(c), (std::vector<std::string>{"1:CFG_ATTR_ADDRESS_POOL", "1:CFG_ATTR_NCR_PREF",
                                                "1:CFG_ATTR_SSL_MTU", "1:CFG_ATTR_EXTENSIONS"}));
  EXPECT_EQ(c.addressPool, "NAT-pool");
  EXPECT_TRUE(c.natPool);
  EXPECT_TRUE(c.userPrefAllowed);
  EXPECT_EQ(c.sslMtu, 1400);
  EXPECT_TRUE(c.splitDns);
  EXPECT_FALSE(c.proxyPrimary);
  EXPECT_EQ(c.extAttributes, (std::map<std::string, std::string>{{"VELM_ENABLE_SPLIT_DNS", "1"},
                                                                 {"VELM_NO_PROXY_PRIMARY", "1"}}));
  EXPECT_EQ(Value(c.FindAttribute(CFG_ATTR_SSL_MTU)), std::string("\x05\x78", 2));
}

// Here the prefix comes from byte 7 (0x18 = 24), and no vip6 field exists. The table holds DNS and
// WINS first, then the exclude at index 2.
TEST(TunnelConfigMessage, VersionElevenBodyFillsEveryField) {
  ASSERT_EQ(GoldenV11().size(), kV11Size);
  TunnelConfig c;
  ASSERT_TRUE(c.SetTunnelConfig_v1(GoldenV11()));

  EXPECT_EQ(c.configWord, 7);
  EXPECT_EQ(c.mode, MODE_REDIR_ALL);
  EXPECT_EQ(c.vip4Prefix, 24u);
  EXPECT_EQ(c.idleTimeout, 0u);
  EXPECT_EQ(AddrText(c.vip4), "10.1.2.3");
  EXPECT_FALSE(c.HasVip6());
  EXPECT_EQ(AddrTexts(c.dnsServers), (std::vector<std::string>{"10.0.0.53"}));
  EXPECT_EQ(AddrTexts(c.winsServers), (std::vector<std::string>{"10.0.0.54"}));
  EXPECT_EQ(c.dnsSuffixes, (std::vector<std::string>{"corp.example"}));
  EXPECT_TRUE(c.redirectAllRule);
  EXPECT_FALSE(c.excludeRulesSeen);
  const auto table = Ip4Table(c);
  ASSERT_GE(table.size(), 3u);
  EXPECT_EQ(table[2], (Ip4Entry{RES_EXCLUDE, "10.9.9.9", "255.255.255.255"}));
  // The redirect-all range arrives as its eight aligned blocks.
  EXPECT_EQ(table.size(), 3u + 8u);
  EXPECT_TRUE(c.ddnsDisabled);
  // Kept byte for byte for the user interface; nothing here looks inside.
  EXPECT_EQ(Value(c.FindAttribute(CFG_ATTR_RUN_PROGRAM)), "/opt/x --a;$(id) `w`");
}

// Zeroing bytes 16–19 or 20–35 removes that family's virtual address. Servers and exclude entries
// of that family are then skipped. Without vip4 the IPv4 table stays empty, the SUBNET and
// EXCLUDE_HOSTNAME rules included.
TEST(TunnelConfigMessage, AddressesNeedAVirtualAddressOfTheirFamily) {
  struct Case {
    const char* name;
    bool clearVip4;
    bool clearVip6;
    std::vector<std::string> dns;
    std::vector<std::string> wins;
    size_t ip6Entries;
  } cases[] = {
      {"both present", false, false, {"10.0.0.53", "2001:db8::53"}, {"10.0.0.54"}, 2},
      {"no IPv6: IPv6 server skipped", false, true, {"10.0.0.53"}, {"10.0.0.54"}, 0},
      {"no IPv4: IPv4 server and WINS skipped", true, false, {"2001:db8::53"}, {}, 2},
  };
  for (const Case& t : cases) {
    Bytes body = GoldenV12();
    if (t.clearVip4) std::fill(body.begin() + 16, body.begin() + 20, 0);
    if (t.clearVip6) std::fill(body.begin() + 20, body.begin() + 36, 0);
    TunnelConfig c;
    ASSERT_TRUE(c.SetTunnelConfig(body)) << t.name;
    EXPECT_EQ(AddrTexts(c.dnsServers), t.dns) << t.name;
    EXPECT_EQ(AddrTexts(c.winsServers), t.wins) << t.name;
    EXPECT_EQ(c.ip6Resources.size(), t.ip6Entries) << t.name;
    if (t.clearVip4) {
      EXPECT_TRUE(c.ipResources.empty()) << t.name;
    }
  }
}

// Version 1.1 keeps the DNS, WINS and exclude entries even when vip4 is zero.
TEST(TunnelConfigMessage, VersionElevenTakesEveryAddressWithoutVirtualAddress) {
  Bytes body = GoldenV11();
  std::fill(body.begin() + 16, body.begin() + 20, 0);
  TunnelConfig c;
  ASSERT_TRUE(c.SetTunnelConfig_v1(body));
  EXPECT_EQ(AddrTexts(c.dnsServers), (std::vector<std::string>{"10.0.0.53"}));
  EXPECT_EQ(AddrTexts(c.winsServers), (std::vector<std::string>{"10.0.0.54"}));
  EXPECT_EQ(Ip4Table(c)[2], (Ip4Entry{RES_EXCLUDE, "10.9.9.9", "255.255.255.255"}));
}

// One malformed field at a time in the 1.2 body: the reading stops at the
// entry that does not fit and keeps what came before it.
TEST(TunnelConfigMessage, MalformedFieldStopsAtThatEntry) {
  struct Case {
    const char* name;
    size_t offset;
    Bytes bytes;
    bool complete;
    std::function<void(const TunnelConfig&)> check;
  } cases[] = {
      {"DNS count past the body", 3, {200}, false,
       [](const TunnelConfig& c) { EXPECT_TRUE(c.dnsSuffixes.empty()); }},
      {"suffix without its NUL", kV12Suffix + 2, {0x00, 0x0c}, false,
       [](const TunnelConfig& c) {
         // Padded length 12 equals the text length, so no byte is left for the NUL. The suffix is
         // refused after both DNS entries were stored.
         EXPECT_EQ(c.dnsServers.size(), 2u);
         EXPECT_TRUE(c.dnsSuffixes.empty());
         EXPECT_TRUE(c.hostResources.empty());
       }},
      {"suffix padded past the body", kV12Suffix + 2, {0xff, 0xff}, false,
       [](const TunnelConfig& c) { EXPECT_TRUE(c.dnsSuffixes.empty()); }},
      {"rule with padded length 0", kV12Rule0 + 2, {0x00, 0x00}, false,
       [](const TunnelConfig& c) {
         // The first rule has padded length 0, so neither rule nor any attribute is read.
         // excludeRulesSeen stays false.
         EXPECT_EQ(c.dnsSuffixes.size(), 1u);
         EXPECT_FALSE(c.excludeRulesSeen);
         EXPECT_TRUE(c.attributes.empty());
       }},
      {"attribute padded below its data", kV12Attr0 + 6, {0x00, 0x04}, false,
       [](const TunnelConfig& c) {
         // Padded length 4 below data length 8 refuses ADDRESS_POOL after both rules were taken,
         // so excludeRulesSeen is already set.
         EXPECT_TRUE(c.attributes.empty());
         EXPECT_TRUE(c.addressPool.empty());
         EXPECT_TRUE(c.excludeRulesSeen);
       }},
      {"32-bit data length past the body", kV12Attr3 + 4, {0xff, 0xff, 0xff, 0xf0, 0xff, 0xff, 0xff, 0xf0}, false,
       [](const TunnelConfig& c) {
         // EXTENSIONS claims 0xfffffff0 data bytes. The first three records stay and no extension
         // text is parsed.
         EXPECT_EQ(c.attributes.size(), 3u);
         EXPECT_TRUE(c.extAttributes.empty());
       }},
      {"32-bit padded length past the body", kV12Attr3 + 8, {0x7f, 0xff, 0xff, 0xff}, false,
       [](const TunnelConfig& c) { EXPECT_EQ(c.attributes.size(), 3u); }},
      {"32-bit padded length below its data", kV12Attr2 + 8, {0, 0, 0, 1}, false,
       [](const TunnelConfig& c) { EXPECT_EQ(c.sslMtu, 0); }},
      {"attribute count past the records", 10, {5}, false,
       [](const TunnelConfig& c) { EXPECT_EQ(c.attributes.size(), 4u); }},
      {"data type 2 ends the attributes", kV12Attr2 + 2, {2}, true,
       [](const TunnelConfig& c) {
         // Type 2 in SSL_MTU ends the list with success after two records. Neither the MTU nor the
         // extension flags take effect.
         EXPECT_EQ(c.attributes.size(), 2u);
         EXPECT_EQ(c.sslMtu, 0);
         EXPECT_FALSE(c.splitDns);
       }},
      {"data type above 4 ends the attributes", kV12Attr0 + 2, {7}, true,
       [](const TunnelConfig& c) { EXPECT_TRUE(c.attributes.empty()); }},
      {"data length 0 is passed over", kV12Attr1 + 4, {0x00, 0x00}, true,
       [](const TunnelConfig& c) {
         // NCR_PREF with no data is neither kept nor applied, and reading continues with SSL_MTU.
         EXPECT_EQ(c.attributes.size(), 3u);
         EXPECT_FALSE(c.userPrefAllowed);
         EXPECT_EQ(c.sslMtu, 1400);
       }},
  };
  // Each case edits a fresh copy of the golden body. The fixed part is never touched, so
  // configWord is always read.
  for (const Case& t : cases) {
    Bytes body = GoldenV12();
    std::copy(t.bytes.begin(), t.bytes.end(), body.begin() + t.offset);
    TunnelConfig c;
    EXPECT_EQ(c.SetTunnelConfig(body), t.complete) << t.name;
    EXPECT_EQ(c.configWord, 0x0102) << t.name;
    t.check(c);
  }
}

// Offset 5 is the exclude count (0xff entries). Offset 10 makes the 16-bit attribute count 256, so
// two records are kept before the failure. Offset 54 gives the rule a padded length of 256, past
// the 132-byte body.
TEST(TunnelConfigMessage, MalformedVersionElevenFields) {
  struct Case {
    const char* name;
    size_t offset;
    Bytes bytes;
    size_t attributes;
  } cases[] = {
      {"exclude count past the body", 5, {0xff}, 0},
      {"16-bit attribute count past the records", 10, {0x01, 0x00}, 2},
      {"rule padded past the body", 54, {0x01, 0x00}, 0},
  };
  for (const Case& t : cases) {
    Bytes body = GoldenV11();
    std::copy(t.bytes.begin(), t.bytes.end(), body.begin() + t.offset);
    TunnelConfig c;
    EXPECT_FALSE(c.SetTunnelConfig_v1(body)) << t.name;
    EXPECT_EQ(c.attributes.size(), t.attributes) << t.name;
  }
}

// Every cut of a body is refused and never read past; the fixed part alone
// fills nothing when it is cut itself.
TEST(TunnelConfigMessage, TruncationAtEveryOffset) {
  // fixed is the size of the header up to and including the last virtual address: 36 bytes in 1.2
  // and 20 in 1.1. A cut inside it leaves configWord and vip4 unset.
  for (bool v12 : {true, false}) {
    const Bytes& golden = v12 ? GoldenV12() : GoldenV11();
    const size_t fixed = v12 ? 36 : 20;
    for (size_t n = 0; n < golden.size(); ++n) {
      const Bytes cut(golden.begin(), golden.begin() + n);
      TunnelConfig c;
      const bool ok = v12 ? c.SetTunnelConfig(cut) : c.SetTunnelConfig_v1(cut);
      EXPECT_FALSE(ok) << (v12 ? "1.2" : "1.1") << " cut at " << n;
      if (n < fixed) {
        EXPECT_EQ(c.configWord, 0) << n;
        EXPECT_FALSE(c.HasVip4()) << n;
      }
      EXPECT_LE(c.attributes.size(), v12 ? 4u : 2u) << n;
    }
    // Four extra zero bytes after a complete body are ignored and the parse still succeeds.
    Bytes longer = golden;
    longer.insert(longer.end(), {0, 0, 0, 0});
    TunnelConfig c;
    EXPECT_TRUE(v12 ? c.SetTunnelConfig(longer) : c.SetTunnelConfig_v1(longer)) << "trailing bytes";
  }
}

// Data types as in the golden bodies: 0 binary, 1 string, 3 string32, 4 binary32. Where a type
// does not suit the code, the record is still kept but has no effect. SSL_MTU accepts type 1 and
// reads 0x05 0xdc as 1500, but one byte proposes nothing.
TEST(TunnelConfigMessage, AttributeCodesAndDataTypes) {
  struct Case {
    const char* name;
    Bytes record;
    bool withDns;
    std::function<void(const TunnelConfig&)> check;
  } cases[] = {
      {"NCR_PREF binary 1", Record(CFG_ATTR_NCR_PREF, 0, "\x01"), false,
       [](const TunnelConfig& c) { EXPECT_TRUE(c.userPrefAllowed); }},
      {"NCR_PREF binary 0", Record(CFG_ATTR_NCR_PREF, 0, std::string_view("\x00", 1)), false,
       [](const TunnelConfig& c) { EXPECT_FALSE(c.userPrefAllowed); }},
      {"NCR_PREF as STRING does nothing", Record(CFG_ATTR_NCR_PREF, 1, "\x01"), false,
       [](const TunnelConfig& c) {
         EXPECT_FALSE(c.userPrefAllowed);
         EXPECT_EQ(c.attributes.size(), 1u);
       }},
      {"ADDRESS_POOL NAT", Record(CFG_ATTR_ADDRESS_POOL, 1, "NATpool"), false,
       [](const TunnelConfig& c) {
         EXPECT_EQ(c.addressPool, "NATpool");
         EXPECT_TRUE(c.natPool);
       }},
      {"ADDRESS_POOL lower-case nat", Record(CFG_ATTR_ADDRESS_POOL, 3, "natpool"), false,
       [](const TunnelConfig& c) {
         EXPECT_EQ(c.addressPool, "natpool");
         EXPECT_FALSE(c.natPool);
       }},
      {"ADDRESS_POOL binary does nothing", Record(CFG_ATTR_ADDRESS_POOL, 0, "NAT"), false,
       [](const TunnelConfig& c) { EXPECT_TRUE(c.addressPool.empty()); }},
      {"DISABLE_DDNS binary32 1", Record(CFG_ATTR_DISABLE_DDNS, 4, "\x01"), false,
       [](const TunnelConfig& c) { EXPECT_TRUE(c.ddnsDisabled); }},
      {"SSL_MTU as STRING", Record(CFG_ATTR_SSL_MTU, 1, "\x05\xdc"), false,
       [](const TunnelConfig& c) { EXPECT_EQ(c.sslMtu, 1500); }},
      {"SSL_MTU of one byte proposes nothing", Record(CFG_ATTR_SSL_MTU, 0, "\x05"), false,
       [](const TunnelConfig& c) { EXPECT_EQ(c.sslMtu, 0); }},
      {"TUNNEL_IS_PRIMARY without DNS", Record(CFG_ATTR_TUNNEL_IS_PRIMARY, 0, "\x01"), false,
       [](const TunnelConfig& c) { EXPECT_FALSE(c.overridePrimary); }},
      {"TUNNEL_IS_PRIMARY with DNS", Record(CFG_ATTR_TUNNEL_IS_PRIMARY, 0, "\x01"), true,
       [](const TunnelConfig& c) { EXPECT_TRUE(c.overridePrimary); }},
      {"EXTENSIONS as BINARY does nothing", Record(CFG_ATTR_EXTENSIONS, 0, "VELM_ENABLE_SPLIT_DNS=1"), false,
       [](const TunnelConfig& c) { EXPECT_TRUE(c.extAttributes.empty()); }},
      {"unknown code kept, no effect", Record(99, 1, "whatever"), false,
       [](const TunnelConfig& c) {
         ASSERT_EQ(c.attributes.size(), 1u);
         EXPECT_EQ(c.attributes[0]->code, 99);
         EXPECT_EQ(c.attributes[0]->origin, kAttrOriginConfig);
       }},
      {"RUN_PARAMETERS and its padding", Record(CFG_ATTR_RUN_PARAMETERS, 3, "-x \"$HOME\" | sh"), false,
       [](const TunnelConfig& c) { EXPECT_EQ(Value(c.FindAttribute(CFG_ATTR_RUN_PARAMETERS)), "-x \"$HOME\" | sh"); }},
      {"RUN_DIRECTORY", Record(CFG_ATTR_RUN_DIRECTORY, 1, "../../etc"), false,
       [](const TunnelConfig& c) { EXPECT_EQ(Value(c.FindAttribute(CFG_ATTR_RUN_DIRECTORY)), "../../etc"); }},
  };
  for (const Case& t : cases) {
    Bytes body = V12WithAttributes({t.record});
    // Setting byte 3 to 1 announces one DNS server. Its 20-byte IPv4 entry goes right after the
    // 36-byte fixed part, which TUNNEL_IS_PRIMARY needs before it sets overridePrimary.
    if (t.withDns) {
      body[3] = 1;  // one IPv4 DNS server 10.0.0.53 before the attributes
      Bytes entry = Cat({{2, 0, 0, 0}, {10, 0, 0, 53}, Z(12)});
      body.insert(body.begin() + 36, entry.begin(), entry.end());
    }
    TunnelConfig c;
    ASSERT_TRUE(c.SetTunnelConfig(body)) << t.name;
    t.check(c);
  }
}

// Each line is split at '='. A line with two '=' or none is dropped. The name is upper-cased and
// the value is kept as sent, even when empty. Numbers are read as strtol reads them, so " 3x\r"
// gives 3, which sets ddnsDisabled. The later of two duplicates wins. For VELM_DONOT_ROUTE_DNS
// only the value 1 clears routeDnsHosts.
TEST(TunnelConfigMessage, ExtensionAttributes) {
  struct Case {
    const char* name;
    const char* text;
    std::map<std::string, std::string> kept;
    std::function<void(const TunnelConfig&)> check;
  } cases[] = {
      {"name upper-cased", "velm_enable_split_dns=1", {{"VELM_ENABLE_SPLIT_DNS", "1"}},
       [](const TunnelConfig& c) { EXPECT_TRUE(c.splitDns); }},
      {"two = ignored", "VELM_ENABLE_SPLIT_DNS=1=2\nA", {},
       [](const TunnelConfig& c) { EXPECT_FALSE(c.splitDns); }},
      {"empty lines and value", "\n\nVELM_HELP_URL=\n", {{"VELM_HELP_URL", ""}}, nullptr},
      {"DONOT_ROUTE_DNS 1 clears", "VELM_DONOT_ROUTE_DNS=1", {{"VELM_DONOT_ROUTE_DNS", "1"}},
       [](const TunnelConfig& c) { EXPECT_FALSE(c.routeDnsHosts); }},
      {"DONOT_ROUTE_DNS 2 sets", "VELM_DONOT_ROUTE_DNS=2", {{"VELM_DONOT_ROUTE_DNS", "2"}},
       [](const TunnelConfig& c) { EXPECT_TRUE(c.routeDnsHosts); }},
      {"numbers read as strtol", "VELM_DISABLE_DDNS= 3x\r", {{"VELM_DISABLE_DDNS", " 3x\r"}},
       [](const TunnelConfig& c) { EXPECT_TRUE(c.ddnsDisabled); }},
      {"later duplicate is in force and shown", "VELM_ENABLE_SPLIT_DNS=1\nVELM_ENABLE_SPLIT_DNS=0",
       {{"VELM_ENABLE_SPLIT_DNS", "0"}}, [](const TunnelConfig& c) { EXPECT_FALSE(c.splitDns); }},
      {"flags of the rest", "VELM_RIP_NO_PJS=1\nVELM_NO_PROXY_PRIMARY=1\nVELM_DISABLE_DYNAMIC_EXCLUSIONS=1",
       {{"VELM_RIP_NO_PJS", "1"}, {"VELM_NO_PROXY_PRIMARY", "1"}, {"VELM_DISABLE_DYNAMIC_EXCLUSIONS", "1"}},
       [](const TunnelConfig& c) {
         EXPECT_TRUE(c.noProxyJs);
         EXPECT_FALSE(c.proxyPrimary);
         EXPECT_FALSE(c.dynamicExclusions);
       }},
      {"no route excludes 1 switches the routine", "VELM_NO_ROUTE_EXCLUDES=1", {{"VELM_NO_ROUTE_EXCLUDES", "1"}},
       [](const TunnelConfig& c) { EXPECT_TRUE(c.ipWOExclude); }},
      {"no route excludes 0 keeps it", "VELM_NO_ROUTE_EXCLUDES=0", {{"VELM_NO_ROUTE_EXCLUDES", "0"}},
       [](const TunnelConfig& c) { EXPECT_FALSE(c.ipWOExclude); }},
      {"override primary without DNS", "VELM_OVERRIDE_PRIMARY=1", {{"VELM_OVERRIDE_PRIMARY", "1"}},
       [](const TunnelConfig& c) { EXPECT_FALSE(c.overridePrimary); }},
      {"unknown name kept", "X-Custom=v", {{"X-CUSTOM", "v"}}, nullptr},
  };
  for (const Case& t : cases) {
    TunnelConfig c;
    c.ParseExtensionAttributes(t.text);
    EXPECT_EQ(c.extAttributes, t.kept) << t.name;
    if (t.check) t.check(c);
  }
  // One DNS server, even a default-constructed one, is enough for VELM_OVERRIDE_PRIMARY to take
  // effect.
  TunnelConfig withDns;
  withDns.dnsServers.emplace_back();
  withDns.ParseExtensionAttributes("VELM_OVERRIDE_PRIMARY=1");
  EXPECT_TRUE(withDns.overridePrimary);
}

TEST(TunnelConfigMessage, CapabilityRecords) {
  struct Case {
    const char* name;
    Bytes record;
    bool ok;
    size_t kept;
  } cases[] = {
      {"binary", Record(8, 0, std::string_view("\x00\x00\x05\x00", 4)), true, 1},
      {"string32", Record(2, 3, "Linux"), true, 1},
      {"empty data keeps nothing", Record(5, 0, ""), true, 0},
      {"data type 2", Cat({{0, 5, 2, 0, 0, 1, 0, 4}, {1, 0, 0, 0}}), false, 0},
      {"padded below data", Cat({{0, 5, 0, 0, 0, 4, 0, 2}, {1, 2, 3, 4}}), false, 0},
      {"shorter than its header", Bytes{0, 5, 0, 0, 0}, false, 0},
      {"32-bit length past the record", Cat({{0, 5, 4, 0, 0x80, 0, 0, 0, 0x80, 0, 0, 0}, {1, 2, 3, 4}}), false, 0},
  };
  // GetBuffer reads a single record and tags it with the capability origin. Empty data succeeds
  // but keeps nothing. Type 2, padding below the data, a short header and a 0x80000000 length are
  // refused.
  for (const Case& t : cases) {
    TunnelConfig c;
    EXPECT_EQ(c.GetBuffer(t.record), t.ok) << t.name;
    ASSERT_EQ(c.attributes.size(), t.kept) << t.name;
    if (t.kept) {
      EXPECT_EQ(c.attributes[0]->origin, kAttrOriginCapability) << t.name;
    }
  }
  // Capability options first, then the configuration's attributes; the
  // configuration lookup sees only its own.
  TunnelConfig c;
  // The capability SSL_MTU (256) is parsed first and is listed first. FindAttribute still returns
  // the configuration value 1400.
  ASSERT_TRUE(c.GetBuffer(Record(CFG_ATTR_SSL_MTU, 0, "\x01\x00")));
  ASSERT_TRUE(c.SetTunnelConfig(V12WithAttributes({Record(CFG_ATTR_SSL_MTU, 0, "\x05\x78")})));
  EXPECT_EQ(Codes(c), (std::vector<std::string>{"0:CFG_ATTR_SSL_MTU", "1:CFG_ATTR_SSL_MTU"}));
  EXPECT_EQ(Value(c.FindAttribute(CFG_ATTR_SSL_MTU)), "\x05\x78");
}

}  // namespace
