// The packet filter's verdicts, routes, tun writes and flows, as one table of
// cases run against the real filter, plus the flow and route-cap sequences.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/vqclock.h"
#include "packetfilter_support.h"
#include "resource_support.h"

namespace {

// kOut sends the packet through FilterOut or FilterOut6, and kIn through FilterIn or FilterIn6;
// see FilterFixture::Check.
enum Dir { kOut, kIn };

// One row of DecisionTable. The packet is built from packet and then edited by tweak. The filter's
// return value must equal pass, and the host's recorded routes and tun writes must match routes
// and tunWrites.
struct Case {
  const char* label;
  Dir dir;
  PacketSpec packet;
  bool pass;
  uint8_t mode = MODE_SPLIT_TUNNEL;
  size_t routes = 0;     // host routes added (all through the tunnel here)
  // Counts packets that the filter handed to the host's tun write and that reached FakeHost; a
  // write refused through tunOk is not counted.
  size_t tunWrites = 0;
  // Changes to the packet or the set-up before the check.
  void (*tweak)(FilterHost*, std::vector<uint8_t>*) = nullptr;
};

PacketSpec Out(uint8_t protocol, const char* destination, uint16_t port = 80, uint8_t flags = 0x10) {
  PacketSpec p;
  p.protocol = protocol;
  p.destination = destination;
  p.destinationPort = port;
  p.tcpFlags = flags;
  return p;
}
// The argument order differs from Out: flags come before port, and port sets the source port,
// while the destination port stays 80.
PacketSpec In(uint8_t protocol, const char* source, uint8_t flags = 0x10, uint16_t port = 80) {
  PacketSpec p;
  p.protocol = protocol;
  p.source = source;
  p.destination = "10.0.0.2";
  p.sourcePort = port;
  p.tcpFlags = flags;
  return p;
}
// Overwrites both addresses, so whatever was given to Out or In is discarded. ICMP protocol 1
// becomes 58, so BuildPacket still emits its 8-byte ICMP header for IPv6.
PacketSpec V6(PacketSpec p, const char* source, const char* destination) {
  p.v6 = true;
  p.source = source;
  p.destination = destination;
  if (p.protocol == 1) p.protocol = 58;
  return p;
}
// Sets the IPv4 flags-and-offset field. 0x2000 is the more-fragments bit with offset 0, which
// makes a first fragment. 0x0010 is an offset of 16 units of 8 bytes, which makes a later
// fragment.
PacketSpec Frag(PacketSpec p, uint16_t fragment) {
  p.fragment = fragment;
  return p;
}

// The tests combine these with FIN 0x01 and RST 0x04: 0x11 is FIN+ACK, 0x03 is SYN+FIN, 0x04 is
// RST alone and 0x14 is RST+ACK.
constexpr uint8_t kSyn = 0x02, kSynAck = 0x12, kAck = 0x10;
// Included 192.0.2.0/24 and 2001:db8:1::/48; excluded 198.51.100.0/24 and
// 2001:db8:2::/48; 203.0.113.0/24 is covered by nothing; the appliance is
// 203.0.113.1 and 2001:db8:9::1.
const char* kIncl = "192.0.2.80";
const char* kExcl = "198.51.100.80";
const char* kFree = "203.0.113.5";

// Rows leave routes and tunWrites at 0 unless given. Malformed rows edit bytes after the build
// without redoing checksums. Byte 0 holds the version and the header length in 4-byte words: 0x44
// gives 16 bytes, and 0x4f gives 60 bytes, past a 28-byte packet. Byte 3 is the low byte of the
// IPv4 total length, so resize(30) with 30 there leaves 10 of the 20 TCP bytes. Byte 5 is the low
// byte of the IPv6 payload length. Vip-to-vip packets are written to tun and refused, but they
// pass when that write fails.
const Case kCases[] = {
    // gates
    {"flow off drops out", kOut, Out(6, kIncl), false, MODE_SPLIT_TUNNEL, 0, 0,
     [](FilterHost* h, std::vector<uint8_t>*) { h->proto->flowOn = false; }},
    {"flow off drops in", kIn, In(1, kFree), false, MODE_SPLIT_TUNNEL, 0, 0,
     [](FilterHost* h, std::vector<uint8_t>*) { h->proto->flowOn = false; }},
    {"not established drops", kOut, Out(6, kIncl), false, MODE_SPLIT_TUNNEL, 0, 0,
     [](FilterHost* h, std::vector<uint8_t>*) { h->proto->SetClosed(); }},
    {"no vip4", kOut, Out(6, kIncl), false, MODE_SPLIT_TUNNEL, 0, 0,
     [](FilterHost* h, std::vector<uint8_t>*) { h->tunnelConfig.vip4 = SockAddrBuf(); }},
    {"no vip6", kOut, V6(Out(6, ""), "fd00::2", "2001:db8:1::5"), false, MODE_SPLIT_TUNNEL, 0, 0,
     [](FilterHost* h, std::vector<uint8_t>*) { h->tunnelConfig.vip6 = SockAddrBuf(); }},
    {"other source", kOut, [] { auto p = Out(6, kIncl); p.source = "10.0.0.9"; return p; }(), false},
    {"other source v6", kOut, V6(Out(6, ""), "fd00::9", "2001:db8:1::5"), false},
    {"in to other address", kIn, [] { auto p = In(6, kIncl); p.destination = "10.0.0.9"; return p; }(), false},
    {"in v6 to other address", kIn, V6(In(6, ""), "2001:db8:1::5", "fd00::9"), false},
    {"vip to vip loops back", kOut, Out(6, "10.0.0.2"), false, MODE_SPLIT_TUNNEL, 0, 1},
    {"vip to vip, tun fails: tunnel", kOut, Out(6, "10.0.0.2"), true, MODE_SPLIT_TUNNEL, 0, 0,
     [](FilterHost* h, std::vector<uint8_t>*) { h->tunOk = false; }},
    {"v6 vip to vip loops back", kOut, V6(Out(17, ""), "fd00::2", "fd00::2"), false,
     MODE_SPLIT_TUNNEL, 0, 1},
    // malformed
    {"ihl 4", kOut, Out(6, kIncl), false, MODE_SPLIT_TUNNEL, 0, 0,
     [](FilterHost*, std::vector<uint8_t>* p) { (*p)[0] = 0x44; }},
    {"ihl past the packet", kOut, Out(17, kIncl), false, MODE_SPLIT_TUNNEL, 0, 0,
     [](FilterHost*, std::vector<uint8_t>* p) { (*p)[0] = 0x4f; }},
    {"ip length past the buffer", kIn, In(1, kFree), false, MODE_SPLIT_TUNNEL, 0, 0,
     [](FilterHost*, std::vector<uint8_t>* p) { p->pop_back(); }},
    {"version 6 in the v4 check", kOut, Out(6, kIncl), false, MODE_SPLIT_TUNNEL, 0, 0,
     [](FilterHost*, std::vector<uint8_t>* p) { (*p)[0] = 0x65; }},
    {"tcp header cut", kOut, Out(6, kIncl), false, MODE_SPLIT_TUNNEL, 0, 0,
     [](FilterHost*, std::vector<uint8_t>* p) { p->resize(30); (*p)[3] = 30; }},
    {"udp header cut", kIn, In(17, kFree), false, MODE_SPLIT_TUNNEL, 0, 0,
     [](FilterHost*, std::vector<uint8_t>* p) { p->resize(24); (*p)[3] = 24; }},
    {"v6 payload length past the buffer", kOut, V6(Out(6, ""), "fd00::2", "2001:db8:1::5"), false,
     MODE_SPLIT_TUNNEL, 0, 0, [](FilterHost*, std::vector<uint8_t>* p) { (*p)[5] += 1; }},
    // outbound by protocol and mode
    {"syn to excluded, split", kOut, Out(6, kExcl, 80, kSyn), false},
    {"syn to excluded, split non-local", kOut, Out(6, kExcl, 80, kSyn), false,
     MODE_SPLIT_TUNNEL_NON_LOCAL},
    {"syn to excluded, redirect-all non-local", kOut, Out(6, kExcl, 80, kSyn), false,
     MODE_REDIR_ALL_NON_LOCAL},
    {"syn to excluded, redirect-all", kOut, Out(6, kExcl, 80, kSyn), true, MODE_REDIR_ALL},
    {"ack to excluded, split", kOut, Out(6, kExcl, 80, kAck), true},
    {"syn+ack to excluded, split", kOut, Out(6, kExcl, 80, kSynAck), true},
    {"syn to included", kOut, Out(6, kIncl, 80, kSyn), true},
    {"udp to excluded, split", kOut, Out(17, kExcl, 4000), false},
    {"udp 53 to excluded, split", kOut, Out(17, kExcl, 53), false},
    {"udp 53 to excluded, redirect-all", kOut, Out(17, kExcl, 53), true, MODE_REDIR_ALL},
    {"udp to included", kOut, Out(17, kIncl, 4000), true},
    {"icmp to excluded, split", kOut, Out(1, kExcl), false},
    {"icmp to excluded, redirect-all", kOut, Out(1, kExcl), true, MODE_REDIR_ALL},
    {"icmp to uncovered, split", kOut, Out(1, kFree), true},
    {"v6 syn to excluded, split", kOut, V6(Out(6, "", 80, kSyn), "fd00::2", "2001:db8:2::5"), false},
    {"v6 syn to excluded, redirect-all", kOut, V6(Out(6, "", 80, kSyn), "fd00::2", "2001:db8:2::5"),
     true, MODE_REDIR_ALL},
    {"v6 udp to excluded", kOut, V6(Out(17, "", 4000), "fd00::2", "2001:db8:2::5"), false},
    {"v6 extension header is another protocol", kOut,
     V6(Out(44, ""), "fd00::2", "2001:db8:2::5"), false},
    {"v6 extension header to included", kOut, V6(Out(44, ""), "fd00::2", "2001:db8:1::5"), true},
    // fragments: address checks only
    {"first fragment udp to excluded", kOut, Frag(Out(17, kExcl, 53), 0x2000), false},
    {"later fragment to included", kOut, Frag(Out(17, kIncl), 0x0010), true, MODE_SPLIT_TUNNEL, 0,
     0, [](FilterHost*, std::vector<uint8_t>* p) { p->resize(24); (*p)[3] = 24; (*p)[10] = (*p)[11] = 0; }},
    {"fragment to excluded, redirect-all", kOut, Frag(Out(6, kExcl, 80, kSyn), 0x2000), true,
     MODE_REDIR_ALL},
    {"inbound fragment from uncovered: no route", kIn, Frag(In(1, kFree), 0x2000), true},
    // inbound routes
    {"in pure syn from uncovered, split", kIn, In(6, kFree, kSyn), true, MODE_SPLIT_TUNNEL, 1},
    {"in pure syn from uncovered, redirect-all", kIn, In(6, kFree, kSyn), true, MODE_REDIR_ALL, 0},
    {"in pure syn from uncovered, redirect non-local", kIn, In(6, kFree, kSyn), true,
     MODE_REDIR_ALL_NON_LOCAL, 0},
    {"in syn+ack from uncovered", kIn, In(6, kFree, kSynAck), true, MODE_SPLIT_TUNNEL, 0},
    {"in syn from included", kIn, In(6, kIncl, kSyn), true, MODE_SPLIT_TUNNEL, 0},
    {"in icmp from uncovered, split", kIn, In(1, kFree), true, MODE_SPLIT_TUNNEL, 1},
    {"in icmp from uncovered, redirect non-local", kIn, In(1, kFree), true,
     MODE_REDIR_ALL_NON_LOCAL, 1},
    {"in icmp from uncovered, redirect-all", kIn, In(1, kFree), true, MODE_REDIR_ALL, 0},
    {"in udp, redirect-all without exclude rules", kIn, In(17, kFree), true, MODE_REDIR_ALL, 0},
    {"in udp, redirect-all with exclude rules", kIn, In(17, kFree), true, MODE_REDIR_ALL, 1,
     0, [](FilterHost* h, std::vector<uint8_t>*) { h->tunnelConfig.excludeRulesSeen = true; }},
    {"in icmp from the appliance", kIn, In(1, "203.0.113.1"), true, MODE_SPLIT_TUNNEL, 0},
    {"in icmp from the proxy", kIn, In(1, "203.0.113.77"), true, MODE_SPLIT_TUNNEL, 0, 0,
     [](FilterHost* h, std::vector<uint8_t>*) { h->SetRemote("proxy.example", "203.0.113.77", true); }},
    {"in icmp from loopback", kIn, In(1, "127.0.0.1"), true, MODE_SPLIT_TUNNEL, 0},
    {"in icmp from link-local", kIn, In(1, "169.254.9.9"), true, MODE_SPLIT_TUNNEL, 0},
    {"in icmp from multicast", kIn, In(1, "224.0.0.251"), true, MODE_SPLIT_TUNNEL, 0},
    {"in icmp from broadcast", kIn, In(1, "255.255.255.255"), true, MODE_SPLIT_TUNNEL, 0},
    {"in icmp from unspecified", kIn, In(1, "0.0.0.0"), true, MODE_SPLIT_TUNNEL, 0},
    {"in v6 icmp from uncovered", kIn, V6(In(1, ""), "2001:db8:7::5", "fd00::2"), true,
     MODE_SPLIT_TUNNEL, 1},
    {"in v6 pure syn from uncovered", kIn, V6(In(6, "", kSyn), "2001:db8:7::5", "fd00::2"), true,
     MODE_SPLIT_TUNNEL, 1},
    {"in v6 from the appliance", kIn, V6(In(1, ""), "2001:db8:9::1", "fd00::2"), true,
     MODE_SPLIT_TUNNEL, 0,
     0, [](FilterHost* h, std::vector<uint8_t>*) { h->SetRemote("vpn.example", "2001:db8:9::1"); }},
    {"in v6 from link-local", kIn, V6(In(1, ""), "fe80::1", "fd00::2"), true, MODE_SPLIT_TUNNEL, 0},
    {"in v6 from multicast", kIn, V6(In(1, ""), "ff02::1", "fd00::2"), true, MODE_SPLIT_TUNNEL, 0},
    {"in v6 from loopback", kIn, V6(In(1, ""), "::1", "fd00::2"), true, MODE_SPLIT_TUNNEL, 0},
};

class FilterFixture {
 public:
  explicit FilterFixture(uint8_t mode = MODE_SPLIT_TUNNEL) {
    // Each fixture gets the same resources. 0xffffff00 is the /24 mask of the IPv4 ranges, and 48
    // is the IPv6 prefix length.
    TunnelConfig& c = host.tunnelConfig;
    c.mode = mode;
    c.AddIpResource(RES_INCLUDE, Ip4("192.0.2.0"), 0xffffff00u);
    c.AddIpResource(RES_EXCLUDE, Ip4("198.51.100.0"), 0xffffff00u);
    c.AddIp6Resource(RES_INCLUDE, Ip6("2001:db8:1::").data(), 48);
    c.AddIp6Resource(RES_EXCLUDE, Ip6("2001:db8:2::").data(), 48);
    host.SetRemote("vpn.example", "203.0.113.1");
  }
  // DecisionTable passes the spec's v6 flag, so a row that rewrites the version byte still reaches
  // the IPv4 entry point.
  bool Check(Dir dir, std::vector<uint8_t>& p, bool v6) {
    const auto n = static_cast<uint32_t>(p.size());
    if (dir == kOut) return v6 ? filter.FilterOut6(p.data(), n) : filter.FilterOut(p.data(), n);
    return v6 ? filter.FilterIn6(p.data(), n) : filter.FilterIn(p.data(), n);
  }

  FilterHost host;
  FlowTable flows{64, 7};
  // Declared after host and flows so that both exist when the filter takes their addresses,
  // because members are built in declaration order.
  TunnelPktFilter filter{host.proto.get(), &host, &flows};
};

// A new fixture for each row keeps routes, tun writes and flows from one row out of the next. The
// tweak runs after BuildPacket so its byte edits are what the filter reads, and every recorded
// route must go through the tunnel.
TEST(PacketFilter, DecisionTable) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    FilterFixture f(c.mode);
    auto packet = BuildPacket(c.packet);
    if (c.tweak != nullptr) c.tweak(&f.host, &packet);
    EXPECT_EQ(f.Check(c.dir, packet, c.packet.v6), c.pass);
    EXPECT_EQ(f.host.routes.size(), c.routes);
    for (const RouteCall& r : f.host.routes) EXPECT_TRUE(r.viaTunnel);
    EXPECT_EQ(f.host.tunWrites.size(), c.tunWrites);
  }
}

// One fixture serves all steps, so each expected count depends on the steps before it, and a
// failing count prints the flags. The last IPv4 step shows that a SYN alone makes no flow. The
// IPv6 pair then shows that RST+ACK (0x14) removes a flow made by SYN+ACK.
TEST(PacketFilter, TcpFlowsFollowSynAckAndEnd) {
  struct Step {
    Dir dir;
    uint8_t flags;
    uint32_t flows;
  };
  // Either direction: SYN+ACK makes one flow for its key, repeating it keeps
  // one, FIN or RST (with SYN too) in the same direction removes it.
  const Step steps[] = {{kOut, kSynAck, 1}, {kOut, kSynAck, 1}, {kOut, kAck, 1},
                        {kOut, 0x11, 0},    {kIn, kSynAck, 1},  {kIn, 0x04, 0},
                        {kIn, kSynAck, 1},  {kIn, 0x03, 0},     {kOut, kSyn, 0}};
  FilterFixture f;
  for (const Step& s : steps) {
    auto p = BuildPacket(s.dir == kOut ? Out(6, kIncl, 80, s.flags) : In(6, kIncl, s.flags));
    EXPECT_TRUE(f.Check(s.dir, p, false));
    EXPECT_EQ(f.flows.GetFlowCount(), s.flows) << int(s.flags);
  }
  auto p6 = BuildPacket(V6(Out(6, "", 80, kSynAck), "fd00::2", "2001:db8:1::5"));
  EXPECT_TRUE(f.Check(kOut, p6, true));
  EXPECT_EQ(f.flows.GetFlowCount(), 1u);
  p6 = BuildPacket(V6(Out(6, "", 80, 0x14), "fd00::2", "2001:db8:1::5"));
  EXPECT_TRUE(f.Check(kOut, p6, true));
  EXPECT_EQ(f.flows.GetFlowCount(), 0u);
}

// This host has no resources and no remote, unlike FilterFixture. With FlowTable{1, 7}, three
// SYN+ACKs to destination ports 1, 2 and 3 each pass the filter, yet only one flow is kept.
TEST(PacketFilter, FullFlowTableStillForwards) {
  FilterHost host;
  FlowTable flows{1, 7};
  TunnelPktFilter filter(host.proto.get(), &host, &flows);
  for (uint16_t port = 1; port <= 3; ++port) {
    auto p = BuildPacket(Out(6, kIncl, port, kSynAck));
    EXPECT_TRUE(filter.FilterOut(p.data(), static_cast<uint32_t>(p.size())));
  }
  EXPECT_EQ(flows.GetFlowCount(), 1u);
}

TEST(PacketFilter, BackConnectRouteOnceAndCapped) {
  FilterFixture f;
  f.filter.SetMaxLearntRoutes(2);
  const char* sources[] = {"203.0.113.5", "203.0.113.5", "203.0.113.6", "203.0.113.7"};
  for (const char* s : sources) {
    auto p = BuildPacket(In(1, s));
    EXPECT_TRUE(f.Check(kIn, p, false));
  }
  EXPECT_EQ(f.host.routes, (std::vector<RouteCall>{{"203.0.113.5", true}, {"203.0.113.6", true}}));
  // Past the cap the address was not remembered: a new connection routes it.
  f.filter.ResetLearntRoutes();
  auto p = BuildPacket(In(1, "203.0.113.7"));
  EXPECT_TRUE(f.Check(kIn, p, false));
  EXPECT_EQ(f.host.routes.size(), 3u);
}

// Each source is tried once as a pure SYN and once as a ping, each time in a fresh fixture whose
// client config carries HostLan. For the ping, kSyn has no effect, because BuildPacket writes
// flags only into TCP headers. 2620:fe::9 comes from the IPv4 entry's DNS list, and fd12:3457::99
// lies outside fd12:3456::/64.
TEST(PacketFilter, LearntRoutesNeverTakeTheHostsNetwork) {
  struct Source {
    const char* address;
    bool routed;
  } const sources[] = {
      {"172.16.5.1", false},     // the default gateway
      {"172.16.5.77", false},    // inside the connected network
      {"172.16.6.254", false},   // another gateway of the interface
      {"9.9.9.9", false},        // the host's DNS server
      {"172.16.4.255", true},    // just outside the network
      {"203.0.113.5", true},
      {"fd12:3456::99", false},  // inside the IPv6 network
      {"fd12:3456::1", false},
      {"2620:fe::9", false},
      {"fd12:3457::99", true},
  };
  for (uint8_t protocol : {6, 1}) {  // a forged pure SYN, a ping
    for (const Source& s : sources) {
      SCOPED_TRACE(std::string(s.address) + " protocol " + std::to_string(protocol));
      FilterFixture f;
      // The interfaces are set after the filter was built, and they still take effect on the check
      // that follows.
      f.host.clientConfig.SetInterfaces(HostLan());
      const bool v6 = strchr(s.address, ':') != nullptr;
      PacketSpec shape = In(protocol, s.address, kSyn);
      if (v6) shape = V6(shape, s.address, "fd00::2");
      auto p = BuildPacket(shape);
      EXPECT_TRUE(f.Check(kIn, p, v6));
      EXPECT_EQ(f.host.routes.size(), s.routed ? 1u : 0u);
    }
  }
}

// The routes live with the tun interface and the host journal, which a
// resumption keeps: the cap counts them per tunnel, not per connection.
TEST(PacketFilter, LearntRoutesCountPerTunnelNotPerConnection) {
  // Uses the protocol's own filter, not the fixture's filter member; its learnt routes still land
  // in f.host.routes.
  FilterFixture f;
  VelmProto& proto = *f.host.proto;
  TunnelPktFilter& filter = proto.GetFilter();
  filter.SetMaxLearntRoutes(2);
  const auto learn = [&](const char* source) {
    auto p = BuildPacket(In(1, source));
    filter.FilterIn(p.data(), static_cast<uint32_t>(p.size()));
  };
  learn("203.0.113.5");
  learn("203.0.113.6");
  ASSERT_EQ(filter.GetLearntRoutes(TunnelPktFilter::kBudgetBackConnect), 2u);
  // The last config is saved before CheckResume, and a fed RESUME_ACK completes the resume back to
  // ESTABLISHED.
  f.host.clientConfig.SetLastConfig(f.host.tunnelConfig);
  ASSERT_TRUE(proto.CheckResume());
  ASSERT_TRUE(proto.ResumeTunnel());
  Feed(proto, Msg(MT_RESUME_ACK));
  ASSERT_EQ(proto.GetState(), ProtoState::ESTABLISHED);
  EXPECT_EQ(filter.GetLearntRoutes(TunnelPktFilter::kBudgetBackConnect), 2u);
  learn("203.0.113.7");  // past the cap of this tunnel
  EXPECT_EQ(f.host.routes.size(), 2u);
  // A new tunnel (a new tun interface) counts from 0.
  proto.SetClosed();
  ASSERT_TRUE(proto.EstablishTunnel());
  EXPECT_EQ(filter.GetLearntRoutes(TunnelPktFilter::kBudgetBackConnect), 0u);
}

}  // namespace
