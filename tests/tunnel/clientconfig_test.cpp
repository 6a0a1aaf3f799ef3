#include "tunnel/clientconfig.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "support/sandbox.h"
#include "tunnel/tunnelconfig.h"

namespace {

// An IPv4 or IPv6 address text with port 443.
SockAddrBuf Addr(const char* text) {
  SockAddrBuf a;
  auto* in = reinterpret_cast<sockaddr_in*>(&a.addr);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.addr);
  if (inet_pton(AF_INET, text, &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(443);
    a.len = sizeof(sockaddr_in);
  } else {
    inet_pton(AF_INET6, text, &in6->sin6_addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(443);
    a.len = sizeof(sockaddr_in6);
  }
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
  EXPECT_TRUE(cc.HasNetworkChanged(Addr("203.0.113.1")));
  EXPECT_EQ(cc.FindIffByAddr(nullptr), nullptr);
  EXPECT_EQ(cc.FindIffByAddr(Addr("0.0.0.0").Sa()), nullptr);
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

// The host's path toward a first hop in the sandbox: 203.0.113.1 lies
// behind the default gateway 192.0.2.1 on lan0, 2001:db8:99::1 behind
// 2001:db8:1::1 on lan0 (an IPv4 default route is there too, and the
// interface list marks its record): one change per case after Init.
TEST(ClientConfigSandbox, NetworkChanges) {
  struct Case {
    const char* name;
    bool v6;             // the first hop is 2001:db8:99::1, else 203.0.113.1
    const char* change;  // run after Init
    bool changed;
  } cases[] = {
      {"nothing", false, "true", false},
      {"host route to the server over the same gateway", false,
       "ip route add 203.0.113.1/32 via 192.0.2.1 dev lan0", false},
      {"address", false, "ip -4 addr flush dev lan0 && ip addr add 192.0.2.3/24 dev lan0 && "
                         "ip route replace default via 192.0.2.1 dev lan0", true},
      {"gateway", false, "ip route replace default via 192.0.2.254 dev lan0 onlink", true},
      {"primary interface", false, "ip route replace default via 198.51.100.1 dev lan1", true},
      {"IPv6 nothing", true, "true", false},
      // What an ICMPv6 Packet Too Big leaves: a host route with a smaller MTU.
      {"IPv6 host route to the server over the same gateway", true,
       "ip -6 route add 2001:db8:99::1/128 via 2001:db8:1::1 dev lan0 mtu 1280", false},
      {"IPv6 route elsewhere", true, "ip -6 route add 2001:db8:77::/64 via 2001:db8:2::1 dev lan1",
       false},
      {"IPv6 address", true,
       "ip -6 addr del 2001:db8:1::2/64 dev lan0 && ip -6 addr add 2001:db8:1::3/64 dev lan0 nodad && "
       "ip -6 route replace default via 2001:db8:1::1 dev lan0", true},
      {"IPv6 gateway", true, "ip -6 route replace default via 2001:db8:1::fe dev lan0", true},
      {"IPv6 primary interface", true, "ip -6 route replace default via 2001:db8:2::1 dev lan1",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QV_SANDBOX_RUN({}, [&c] {
      ClientConfig cc;
      const SockAddrBuf hop = Addr(c.v6 ? "2001:db8:99::1" : "203.0.113.1");
      ASSERT_TRUE(cc.CheckInit(hop));
      ASSERT_NE(cc.GetPrimary(), nullptr);
      EXPECT_EQ(cc.GetPrimary()->name, "lan0");
      EXPECT_EQ(cc.GetPrimary()->family, c.v6 ? AF_INET6 : AF_INET);
      EXPECT_NE(cc.FindIffByAddr(Addr("192.0.2.2").Sa()), nullptr);
      ASSERT_EQ(qvtest::Shell(c.change), 0) << c.change;
      EXPECT_EQ(cc.HasNetworkChanged(hop), c.changed);
      // CheckInit keeps a record it has.
      EXPECT_TRUE(cc.CheckInit(hop));
    });
  }
}

// A restart forgets the connection's path; until the new connection records
// its own, the path checks compare with the host's path as the restart began
// (toward 203.0.113.1, via lan0 at first). One row per course of events.
TEST(ClientConfigSandbox, PathChecksWhileARestartedConnectionHasRecordedNone) {
  constexpr const char* kMove = "ip link set lan0 down && "
                                "ip route replace default via 198.51.100.1 dev lan1";
  constexpr const char* kBack = "ip link set lan0 up && "
                                "ip route replace default via 192.0.2.1 dev lan0";
  struct Case {
    const char* name;
    bool connected;       // a connection came up toward the hop before the restart
    const char* before;   // run before the restart
    const char* between;  // when set: run, then a restart of the restart
    const char* after;    // run after the last restart
    bool records;         // then the new connection records its own path
    bool recorded;        // HasPathRecord
    bool changed;
  } cases[] = {
      {"nothing", true, "true", nullptr, "true", false, true, false},
      {"moved during the restart's handshake", true, "true", nullptr, kMove, false, true, true},
      {"moved before the restart (the restart answers it)", true, kMove, nullptr, "true", false, true,
       false},
      {"moved between a restart and its restart", true, "true", kMove, "true", false, true, false},
      {"moved back after the restart's restart", true, "true", kMove, kBack, false, true, true},
      {"moved, then the new connection records its own", true, "true", nullptr, kMove, true, true,
       false},
      // No path was ever known toward the server: nothing to compare with.
      {"no connection before", false, "true", nullptr, kMove, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QV_SANDBOX_RUN({}, [&c] {
      ClientConfig cc;
      const SockAddrBuf hop = Addr("203.0.113.1");
      if (c.connected) {
        cc.SetVpnAddress(hop);
        ASSERT_TRUE(cc.CheckInit(hop));
      }
      ASSERT_EQ(qvtest::Shell(c.before), 0) << c.before;
      cc.ResetForRestart();
      EXPECT_EQ(cc.GetPrimary(), nullptr);
      EXPECT_EQ(cc.GetFirstHop().Family(), AF_UNSPEC) << "the restart forgets the address";
      if (c.between != nullptr) {
        ASSERT_EQ(qvtest::Shell(c.between), 0) << c.between;
        cc.ResetForRestart();
      }
      ASSERT_EQ(qvtest::Shell(c.after), 0) << c.after;
      if (c.records) {
        cc.SetVpnAddress(hop);
        cc.InitFirstHop();
        ASSERT_NE(cc.GetPrimary(), nullptr);
      }
      EXPECT_EQ(cc.HasPathRecord(), c.recorded);
      EXPECT_EQ(cc.HasNetworkChanged(hop), c.changed);
      // A Reset of its own (no restart) keeps nothing.
      cc.Reset();
      EXPECT_FALSE(cc.HasPathRecord());
    });
  }
}

}  // namespace
