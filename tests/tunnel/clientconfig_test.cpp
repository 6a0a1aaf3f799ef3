#include "tunnel/clientconfig.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "support/sandbox.h"
#include "tunnel/tunnelconfig.h"

namespace {

SockAddrBuf V4(const char* text) {
  SockAddrBuf a;
  auto* in = reinterpret_cast<sockaddr_in*>(&a.addr);
  in->sin_family = AF_INET;
  in->sin_port = htons(443);
  inet_pton(AF_INET, text, &in->sin_addr);
  a.len = sizeof(sockaddr_in);
  return a;
}

TEST(ClientConfig, NewObjectWishesAndReset) {
  ClientConfig cc;
  EXPECT_EQ(cc.GetVpnPort(), 443);
  EXPECT_EQ(cc.GetAddrMode(), 1);
  EXPECT_EQ(cc.GetLaunchMode(), 1);
  EXPECT_TRUE(cc.IsEspEnabled());
  EXPECT_TRUE(cc.IsGcmWished() && cc.IsSuspendWished() && cc.IsCmpWished());
  cc.SetUsingProxy(true);
  EXPECT_FALSE(cc.IsEspEnabled());  // never ESP through a proxy
  cc.SetEspEnabled(false);
  cc.SetCmpEnabled(false);
  cc.SetAlpnSupported(true);
  cc.SetLaunchMode(3);
  cc.SetVpnHost("vpn.test", 8443);
  cc.SetLastVip(0x0a010203);
  const uint8_t guid[16] = {1, 2, 3};
  cc.SetGUID(guid);
  cc.Reset();
  EXPECT_TRUE(cc.IsEspEnabled());
  EXPECT_TRUE(cc.IsCmpWished());
  EXPECT_FALSE(cc.IsAlpnSupported());
  EXPECT_EQ(cc.GetLaunchMode(), 1);
  EXPECT_TRUE(cc.GetVpnHost().empty());
  // What the session keeps across a restart.
  EXPECT_EQ(cc.GetVpnPort(), 8443);
  EXPECT_EQ(cc.GetLastVip(), 0x0a010203u);
  EXPECT_EQ(cc.GetGuid()[2], 3);
}

TEST(ClientConfig, GuidOfOtherLengthIsIgnored) {
  ClientConfig cc;
  const uint8_t a[16] = {7};
  const uint8_t b[15] = {9};
  cc.SetGUID(a);
  cc.SetGUID(std::span<const uint8_t>(b, 15));
  EXPECT_EQ(cc.GetGuid()[0], 7);
}

TEST(ClientConfig, FirstHopOfOtherFamilyIsUnchangedAndNoRecordIsAChange) {
  ClientConfig cc;
  SockAddrBuf unix;
  unix.addr.ss_family = AF_UNIX;
  EXPECT_FALSE(cc.HasNetworkChanged(unix));
  EXPECT_TRUE(cc.HasNetworkChanged(V4("203.0.113.1")));
  EXPECT_EQ(cc.FindIffByAddr(nullptr), nullptr);
  EXPECT_EQ(cc.FindIffByAddr(V4("0.0.0.0").Sa()), nullptr);
}

TEST(ClientConfig, LastAmidAttributeWins) {
  TunnelConfig tc;
  for (const char* value : {"first", "second"}) {
    auto a = std::make_unique<ProtoAttribute>();
    a->origin = kAttrOriginConfig;
    a->code = CFG_ATTR_AM_ID;
    a->binary = value[0] == 's';
    a->value.Assign(value, std::strlen(value));
    tc.attributes.push_back(std::move(a));
  }
  auto cap = std::make_unique<ProtoAttribute>();
  cap->origin = kAttrOriginCapability;
  cap->code = CFG_ATTR_AM_ID;
  cap->value.Assign("cap", 3);
  tc.attributes.push_back(std::move(cap));
  ClientConfig cc;
  cc.SetLastConfig(tc);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(cc.GetAmid().Data()), cc.GetAmid().Length()),
            "second");
  EXPECT_TRUE(cc.IsAmidBinary());
}

// The host's path toward a first hop in the sandbox (203.0.113.1 lies behind
// the default gateway 192.0.2.1 on lan0): one change per case after Init.
TEST(ClientConfigSandbox, NetworkChanges) {
  struct Case {
    const char* name;
    const char* change;  // run after Init
    bool changed;
    bool checkInit;      // CheckInit answers true afterwards
  } cases[] = {
      {"nothing", "true", false, true},
      {"host route to the server over the same gateway",
       "ip route add 203.0.113.1/32 via 192.0.2.1 dev lan0", false, true},
      {"address", "ip -4 addr flush dev lan0 && ip addr add 192.0.2.3/24 dev lan0 && "
                  "ip route replace default via 192.0.2.1 dev lan0", true, true},
      {"gateway", "ip route replace default via 192.0.2.254 dev lan0 onlink", true, true},
      {"primary interface", "ip route replace default via 198.51.100.1 dev lan1", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QV_SANDBOX_RUN({}, [&c] {
      ClientConfig cc;
      const SockAddrBuf hop = V4("203.0.113.1");
      ASSERT_TRUE(cc.CheckInit(hop));
      ASSERT_NE(cc.GetPrimary(), nullptr);
      EXPECT_EQ(cc.GetPrimary()->name, "lan0");
      EXPECT_NE(cc.FindIffByAddr(V4("192.0.2.2").Sa()), nullptr);
      ASSERT_EQ(qvtest::Shell(c.change), 0) << c.change;
      EXPECT_EQ(cc.HasNetworkChanged(hop), c.changed);
      // CheckInit keeps a record it has.
      EXPECT_EQ(cc.CheckInit(hop), c.checkInit);
    });
  }
}

}  // namespace
