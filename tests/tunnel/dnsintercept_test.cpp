// DNS interception through the real filter: messages made by dnspython, and
// every packet the filter writes or rewrites checked by dnspython with its
// IP and UDP checksums (tests/tunnel/dns_oracle.py).
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "packetfilter_support.h"
#include "resource_support.h"

namespace {

// NetBIOS first-level encoding of a 15-character name and its suffix.
std::string EncodeNB(std::string name, uint8_t suffix) {
  // Pads the name to 15 bytes with spaces and appends the suffix byte, giving 16 bytes.
  name.resize(15, ' ');
  name.push_back(static_cast<char>(suffix));
  std::string out;
  // Each byte becomes two letters, 'A' plus its high nibble and 'A' plus its low nibble: 'F'
  // (0x46) becomes "EG", and a space or a 0x20 suffix becomes "CA". The result is always 32
  // letters.
  for (unsigned char c : name) {
    out += static_cast<char>('A' + (c >> 4));
    out += static_cast<char>('A' + (c & 15));
  }
  return out;
}

// FILESRV with suffix 0x20; Specs splices this name into the nb_ans message.
const std::string kFileSrv = EncodeNB("FILESRV", 0x20);
// Six TXT strings of 240 bytes, escaped for JSON.
std::string Padding() {
  std::string text;
  // 6 × 240 bytes of text make rh_big larger than 1450 bytes, the size the fit test asserts.
  for (int i = 0; i < 6; ++i) text += "\\\"" + std::string(240, 'x') + "\\\" ";
  return text;
}

// The JSON description of every named message for dns_oracle.py "build". The stream splices the
// padding and the encoded NetBIOS name between raw-string pieces.
std::string Specs() {
  std::ostringstream s;
  s << R"({
 "rh_a": {"qname": "VPN.example.com", "qtype": "A", "edns": true, "id": 4660},
 "rh_aaaa": {"qname": "vpn.example.com.", "qtype": "AAAA"},
 "rh_ptr": {"qname": "1.113.0.203.in-addr.arpa", "qtype": "PTR"},
 "proxy_a": {"qname": "proxy.example", "qtype": "A"},
 "rh_big": {"qname": "vpn.example.com", "qtype": "A",
            "additional": [["pad.example", "TXT", ")" << Padding() << R"("]]},
 "other": {"qname": "other.example", "qtype": "A", "edns": true, "id": 77},
 "incl": {"qname": "www.corp.example", "qtype": "A"},
 "excl_q": {"qname": "blocked.example", "qtype": "AAAA"},
 "mx": {"qname": "other.example", "qtype": "MX"},
 "update": {"qname": "corp.example", "qtype": "SOA", "opcode": "UPDATE"},
 "ans_incl": {"qr": true, "qname": "www.corp.example", "edns": true,
   "answers": [["www.corp.example", "CNAME", "web.corp.example."],
               ["web.corp.example", "A", "198.18.0.7"], ["web.corp.example", "A", "198.18.0.8"],
               ["web.corp.example", "A", "203.0.113.1"], ["web.corp.example", "A", "127.0.0.1"]],
   "additional": [["ns.corp.example", "A", "198.18.0.99"]]},
 "ans_srv": {"qr": true, "qname": "_ldap._tcp.corp.example", "qtype": "SRV",
   "answers": [["_ldap._tcp.corp.example", "SRV", "0 0 389 dc1.corp.example."]],
   "additional": [["dc1.corp.example", "A", "198.18.0.50"],
                  ["dc1.corp.example", "AAAA", "2001:db8:7::50"],
                  ["gw.corp.example", "A", "172.16.5.1"]]},
 "ans_lan": {"qr": true, "qname": "www.corp.example",
   "answers": [["www.corp.example", "A", "172.16.5.1"], ["www.corp.example", "A", "172.16.5.20"],
               ["www.corp.example", "A", "9.9.9.9"], ["www.corp.example", "A", "198.18.0.60"]]},
 "rh_carry": {"qname": "vpn.example.com", "qtype": "A", "edns": true,
   "answers": [["stale.example", "A", "192.0.2.9"]],
   "additional": [["glue.example", "A", "192.0.2.10"]]},
 "rh_extra": {"qname": "vpn.example.com", "qtype": "A",
   "additional": [["note.example", "TXT", "\"hi\""]]},
 "ans_incl6": {"qr": true, "qname": "www.corp.example", "qtype": "AAAA",
   "answers": [["www.corp.example", "AAAA", "2001:db8:7::7"]]},
 "nx_excl": {"qr": true, "qname": "blocked.example", "rcode": 3},
 "nx_other": {"qr": true, "qname": "other.example", "rcode": 3},
 "sf_excl": {"qr": true, "qname": "blocked.example", "rcode": 2},
 "ans_excl": {"qr": true, "qname": "blocked.example",
   "answers": [["blocked.example", "A", "192.0.2.44"], ["blocked.example", "A", "198.18.1.1"]]},
 "nb_ans": {"qr": true, "questions": [[")"
    << kFileSrv << R"(", "32"]],
   "answers": [[")" << kFileSrv << R"(", "32", "\\# 12 0000c6120203 0000c6120204"]]}
})";
  return s.str();
}

// Wire-format DNS payloads by spec name, filled once per suite; g_skip holds the reason every test
// skips with.
std::map<std::string, std::vector<uint8_t>> g_messages;
std::string g_skip;

class DnsIntercept : public ::testing::Test {
 protected:
  // Runs the oracle once for the whole suite. On failure it keeps the oracle's own skip reason or
  // builds one from the output, and SetUp then skips every test.
  static void SetUpTestSuite() {
    bool ok = false;
    const std::string out = RunOracle("build", Specs(), &ok, &g_skip);
    if (!ok) {
      if (g_skip.empty()) g_skip = "dns_oracle.py build failed: " + out;
      return;
    }
    // The oracle prints whitespace-separated "name hex" pairs.
    std::istringstream lines(out);
    std::string name, hex;
    while (lines >> name >> hex) g_messages[name] = Unhex(hex);
  }

  void SetUp() override {
    // Skips before any configuration, since g_messages may be empty.
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
    TunnelConfig& c = host.tunnelConfig;
    c.mode = MODE_SPLIT_TUNNEL;
    c.AddIpResource(RES_INCLUDE, Ip4("192.0.2.0"), 0xffffff00u);
    c.AddIp6Resource(RES_INCLUDE, Ip6("2001:db8:1::").data(), 48);
    c.AddHostResource(RES_INCLUDE, true, "corp.example");
    c.AddHostResource(RES_INCLUDE, false, "FILESRV");
    c.AddHostResource(RES_EXCLUDE, false, "blocked.example");
    host.SetRemote("vpn.example.com", "203.0.113.1");
  }

  // The query from the host's resolver port to the DNS server in the tunnel.
  std::vector<uint8_t> Query(const std::string& name, bool v6 = false) {
    PacketSpec p;
    p.protocol = 17;
    p.v6 = v6;
    p.source = v6 ? "fd00::2" : "10.0.0.2";
    p.destination = v6 ? "2001:db8:1::53" : "192.0.2.53";
    p.sourcePort = 5353;
    p.destinationPort = 53;
    // at() throws when the oracle produced no message under this name.
    p.payload = g_messages.at(name);
    return BuildPacket(p);
  }
  // The same addresses and ports as Query, reversed.
  std::vector<uint8_t> Answer(const std::string& name, bool v6 = false) {
    PacketSpec p;
    p.protocol = 17;
    p.v6 = v6;
    p.source = v6 ? "2001:db8:1::53" : "192.0.2.53";
    p.destination = v6 ? "fd00::2" : "10.0.0.2";
    p.sourcePort = 53;
    p.destinationPort = 5353;
    p.payload = g_messages.at(name);
    return BuildPacket(p);
  }
  // Returns the filter's verdict: in these tests, true means the packet is passed on and false
  // means the filter answered it itself or dropped it.
  bool Out(std::vector<uint8_t>& p, bool v6 = false) {
    const auto n = static_cast<uint32_t>(p.size());
    return v6 ? filter.FilterOut6(p.data(), n) : filter.FilterOut(p.data(), n);
  }
  bool In(std::vector<uint8_t>& p, bool v6 = false) {
    const auto n = static_cast<uint32_t>(p.size());
    return v6 ? filter.FilterIn6(p.data(), n) : filter.FilterIn(p.data(), n);
  }
  // Queues a packet for dnspython with what it must find there.
  void Expect(const char* label, const std::vector<uint8_t>& packet, bool v6,
              const std::string& expectJson) {
    // Checks accumulate as comma-separated JSON objects, and RunChecks wraps them in one array.
    if (!checks_.empty()) checks_ += ",";
    checks_ += std::string("{\"label\":\"") + label + "\",\"v6\":" + (v6 ? "true" : "false") +
               ",\"hex\":\"" + Hex(packet) + "\",\"expect\":" + expectJson + "}";
  }
  // Sends all queued checks to the oracle in a single run; a failure prints both the reason and
  // the oracle's output.
  void RunChecks() {
    bool ok = false;
    std::string why;
    const std::string out = RunOracle("check", "[" + checks_ + "]", &ok, &why);
    EXPECT_TRUE(ok) << why << out;
  }

  FilterHost host;
  FlowTable flows{64, 7};
  // Holds pointers into host and flows, so those two members must stay declared above it to be
  // constructed first.
  TunnelPktFilter filter{host.proto.get(), &host, &flows};
  std::string checks_;
};

TEST_F(DnsIntercept, RemoteHostQueriesAnsweredLocally) {
  auto a = Query("rh_a");
  EXPECT_FALSE(Out(a));
  auto aaaa = Query("rh_aaaa");
  EXPECT_FALSE(Out(aaaa));
  auto ptr = Query("rh_ptr");
  EXPECT_FALSE(Out(ptr));
  // Each locally answered query produces exactly one write to the tun device, in query order.
  ASSERT_EQ(host.tunWrites.size(), 3u);
  // Fields every local answer shares: addresses and ports swapped back to the resolver, and a
  // response with no error.
  const std::string ends =
      R"("src":"192.0.2.53","dst":"10.0.0.2","sport":53,"dport":5353,"qr":true,"ra":true,"ad":false,"rcode":0)";
  Expect("A", host.tunWrites[0], false,
         "{" + ends + R"(,"id":4660,"edns":true,"question":[["VPN.example.com.","A"]],)" +
             R"("answers":[["VPN.example.com.","A",5,"203.0.113.1"]]})");
  // The remote host has only an IPv4 address, so its AAAA answer carries zero records.
  Expect("AAAA of an IPv4 host: empty", host.tunWrites[1], false,
         "{" + ends + R"(,"ancount":0,"answers":[]})");
  Expect("PTR", host.tunWrites[2], false,
         "{" + ends + R"(,"answers":[["1.113.0.203.in-addr.arpa.","PTR",5,"vpn.example.com."]]})");
  RunChecks();
}

TEST_F(DnsIntercept, RemoteHostOverIpv6AndThroughAProxy) {
  host.SetRemote("vpn.example.com", "2001:db8:9::1");
  auto aaaa = Query("rh_aaaa", true);
  EXPECT_FALSE(Out(aaaa, true));
  auto ptr = Query("rh_ptr", true);
  // Only the IPv6 AAAA query and the proxy's A query are answered, which is why two writes are
  // expected below.
  EXPECT_TRUE(Out(ptr, true));  // no local PTR for an IPv6 host
  host.SetRemote("proxy.example", "198.18.5.5", true);
  auto proxy = Query("proxy_a");
  EXPECT_FALSE(Out(proxy));
  auto vpn = Query("rh_a");
  EXPECT_TRUE(Out(vpn));  // through a proxy the appliance's name is not ours
  ASSERT_EQ(host.tunWrites.size(), 2u);
  Expect("AAAA over IPv6", host.tunWrites[0], true,
         R"({"src":"2001:db8:1::53","dst":"fd00::2","answers":[["vpn.example.com.","AAAA",5,"2001:db8:9::1"]]})");
  Expect("proxy", host.tunWrites[1], false,
         R"({"answers":[["proxy.example.","A",5,"198.18.5.5"]]})");
  RunChecks();
}

TEST_F(DnsIntercept, AnswerThatWouldNotFitLetsTheQueryGo) {
  auto big = Query("rh_big");
  // The query alone exceeds 1450 bytes, so a local answer built on it would exceed that too.
  ASSERT_GT(big.size(), 1450u);
  EXPECT_TRUE(Out(big));
  EXPECT_TRUE(host.tunWrites.empty());
  // With tun writes failing, even a query that fits is passed on.
  host.tunOk = false;
  auto a = Query("rh_a");
  EXPECT_TRUE(Out(a));  // the local answer could not be written
}

TEST_F(DnsIntercept, SplitDnsRefusesNonResourcesWithServFail) {
  host.tunnelConfig.splitDns = true;
  struct Case {
    const char* name;
    bool forwarded;
  } cases[] = {{"other", false}, {"incl", true}, {"mx", true}, {"excl_q", false}};
  for (const auto& c : cases) {
    auto q = Query(c.name);
    EXPECT_EQ(Out(q), c.forwarded) << c.name;
  }
  // One SERVFAIL for each refused query, in order: "other", then "excl_q".
  ASSERT_EQ(host.tunWrites.size(), 2u);
  Expect("SERVFAIL keeps id, question and OPT", host.tunWrites[0], false,
         R"({"id":77,"rcode":2,"qr":true,"ra":true,"ad":false,"ancount":0,"edns":true,"question":[["other.example.","A"]]})");
  Expect("excluded name", host.tunWrites[1], false, R"({"rcode":2,"ancount":0})");
  RunChecks();
  // With overridePrimary set, the same refused name is forwarded, and nothing new is written.
  host.tunnelConfig.overridePrimary = true;
  auto q = Query("other");
  EXPECT_TRUE(Out(q));
  EXPECT_EQ(host.tunWrites.size(), 2u);
}

TEST_F(DnsIntercept, UpdatesFollowTheDynamicDnsSettings) {
  auto u = Query("update");
  // Updates pass by default; ddnsDisabled or natPool each stop them without any reply being
  // written.
  EXPECT_TRUE(Out(u));
  host.tunnelConfig.ddnsDisabled = true;
  EXPECT_FALSE(Out(u));
  host.tunnelConfig.ddnsDisabled = false;
  host.tunnelConfig.natPool = true;
  EXPECT_FALSE(Out(u));
  EXPECT_TRUE(host.tunWrites.empty());
}

TEST_F(DnsIntercept, BrokenMessagesPassUnchanged) {
  // 28 is the 20-byte IPv4 header plus the 8-byte UDP header, so cut is what remains of the
  // 12-byte DNS header and the question: 5 ends inside the header, 12 right after it.
  for (size_t cut : {5u, 12u, 20u, 30u}) {
    auto q = Query("rh_a");
    const auto original = q;
    q.resize(28 + cut);
    q[2] = 0;
    // The largest packet here is 58 bytes, so the IPv4 total length fits its low byte.
    q[3] = static_cast<uint8_t>(q.size());  // the IP length follows the cut
    EXPECT_TRUE(Out(q)) << cut;
    auto a = Answer("nx_excl");
    a.resize(28 + cut);
    a[3] = static_cast<uint8_t>(a.size());
    const auto before = a;
    EXPECT_TRUE(In(a)) << cut;
    // A truncated answer must leave the filter byte for byte unchanged.
    EXPECT_EQ(a, before);
  }
  EXPECT_TRUE(host.tunWrites.empty());
}

TEST_F(DnsIntercept, AnswersForIncludedNamesRouteTheirAddresses) {
  auto a = Answer("ans_incl");
  EXPECT_TRUE(In(a));
  // The A records of the answer and additional sections: not the appliance,
  // not loopback.
  EXPECT_EQ(host.routes, (std::vector<RouteCall>{
                             {"198.18.0.7", true}, {"198.18.0.8", true}, {"198.18.0.99", true}}));
  // The same answer again adds no routes: addresses already routed are not repeated.
  auto again = Answer("ans_incl");
  EXPECT_TRUE(In(again));
  EXPECT_EQ(host.routes.size(), 3u);
  auto six = Answer("ans_incl6", true);
  EXPECT_TRUE(In(six, true));
  ASSERT_EQ(host.routes.size(), 4u);
  EXPECT_EQ(host.routes[3], (RouteCall{"2001:db8:7::7", true}));
  auto nb = Answer("nb_ans");
  // Bytes 20–21 are the UDP source port; the high byte is already 0 from port 53, so this sets
  // port 137.
  nb[21] = 137;  // from the NetBIOS name service port
  // Zeroes the UDP checksum; over IPv4, 0 means no checksum.
  nb[26] = nb[27] = 0;
  EXPECT_TRUE(In(nb));
  // The NetBIOS answer for FILESRV adds two routes.
  EXPECT_EQ(host.routes.size(), 6u) << host.routes.back().address;
}

TEST_F(DnsIntercept, SrvTargetsInTheAdditionalSectionAreRouted) {
  host.clientConfig.SetInterfaces(HostLan());
  auto a = Answer("ans_srv");
  EXPECT_TRUE(In(a));
  // The LAN gateway named as glue stays on the LAN.
  EXPECT_EQ(host.routes, (std::vector<RouteCall>{{"198.18.0.50", true}, {"2001:db8:7::50", true}}));
}

TEST_F(DnsIntercept, AnswersNeverRouteTheHostsNetwork) {
  host.clientConfig.SetInterfaces(HostLan());
  auto a = Answer("ans_lan");
  EXPECT_TRUE(In(a));
  // Not the gateway, nor an address of the connected network, nor the DNS server.
  EXPECT_EQ(host.routes, (std::vector<RouteCall>{{"198.18.0.60", true}}));
}

TEST_F(DnsIntercept, BackConnectsAndAnswersHaveTheirOwnBudgets) {
  filter.SetMaxLearntRoutes(2);
  // Three pings from distinct uncovered sources: two routes, then the cap.
  for (const char* source : {"203.0.113.5", "203.0.113.6", "203.0.113.7"}) {
    PacketSpec p;
    p.protocol = 1;
    p.source = source;
    p.destination = "10.0.0.2";
    auto ping = BuildPacket(p);
    EXPECT_TRUE(In(ping));
  }
  EXPECT_EQ(filter.GetLearntRoutes(TunnelPktFilter::kBudgetBackConnect), 2u);
  // An included name's answer still gets its routes, up to its own cap.
  auto a = Answer("ans_incl");
  EXPECT_TRUE(In(a));
  // The budgets are separate: the back-connect cap of 2 does not stop the answer, whose own cap of
  // 2 keeps only its first two addresses.
  EXPECT_EQ(host.routes, (std::vector<RouteCall>{{"203.0.113.5", true},
                                                 {"203.0.113.6", true},
                                                 {"198.18.0.7", true},
                                                 {"198.18.0.8", true}}));
  EXPECT_EQ(filter.GetLearntRoutes(TunnelPktFilter::kBudgetDns), 2u);
  filter.ResetLearntRoutes();
  EXPECT_EQ(filter.GetLearntRoutes(TunnelPktFilter::kBudgetBackConnect), 0u);
  EXPECT_EQ(filter.GetLearntRoutes(TunnelPktFilter::kBudgetDns), 0u);
}

TEST_F(DnsIntercept, LocalAnswersToQueriesThatCarryRecords) {
  auto carry = Query("rh_carry");
  // Both queries carry records, but each is still answered locally.
  EXPECT_FALSE(Out(carry));
  auto extra = Query("rh_extra");
  EXPECT_FALSE(Out(extra));
  ASSERT_EQ(host.tunWrites.size(), 2u);
  // Answers of its own: cut after the question, so that the counts hold.
  Expect("query with answers", host.tunWrites[0], false,
         R"({"id":4660,"ancount":1,"nscount":0,"edns":false,"additional":[],)"
         R"("answers":[["vpn.example.com.","A",5,"203.0.113.1"]]})");
  // Only additional records: they stay, behind the answer record.
  Expect("query with additional records", host.tunWrites[1], false,
         R"({"ancount":1,"additional":[["note.example.","TXT"]],)"
         R"("answers":[["vpn.example.com.","A",5,"203.0.113.1"]]})");
  RunChecks();
}

TEST_F(DnsIntercept, ErrorsAboutExcludedNamesBecomeServFail) {
  auto nx = Answer("nx_excl");
  EXPECT_TRUE(In(nx));
  // The NXDOMAIN for an excluded name is rewritten in place to SERVFAIL; the oracle verifies the
  // checksums after the rewrite.
  Expect("NXDOMAIN rewritten", nx, false,
         R"({"rcode":2,"src":"192.0.2.53","dst":"10.0.0.2","question":[["blocked.example.","A"]]})");
  auto other = Answer("nx_other");
  const auto before = other;
  EXPECT_TRUE(In(other));
  // An NXDOMAIN for a name that is not excluded passes unchanged.
  EXPECT_EQ(other, before);
  auto sf = Answer("sf_excl");
  const auto sfBefore = sf;
  EXPECT_TRUE(In(sf));
  // An answer that is already SERVFAIL is left as it is.
  EXPECT_EQ(sf, sfBefore);
  auto nx6 = Answer("nx_excl", true);
  EXPECT_TRUE(In(nx6, true));
  Expect("NXDOMAIN over IPv6 rewritten", nx6, true,
         R"({"rcode":2,"src":"2001:db8:1::53","dst":"fd00::2","question":[["blocked.example.","A"]]})");
  RunChecks();
}

TEST_F(DnsIntercept, ExcludedNamesRouteThroughTheLanOnlyWhereAllowed) {
  auto a = Answer("ans_excl");
  EXPECT_TRUE(In(a));
  EXPECT_TRUE(host.routes.empty());  // split mode without overridePrimary
  // Redirect-all mode with exclude rules seen makes the excluded name's addresses eligible for
  // routes.
  host.tunnelConfig.mode = MODE_REDIR_ALL;
  host.tunnelConfig.excludeRulesSeen = true;
  auto b = Answer("ans_excl");
  EXPECT_TRUE(In(b));
  // 192.0.2.44 lies in an include range, 198.18.1.1 in none.
  EXPECT_EQ(host.routes, (std::vector<RouteCall>{{"192.0.2.44", false}}));
}

TEST(DnsWire, GetActualDestFollowsASourceRoute) {
  // IPv4 header with a loose source route: pointer 4, two hops left.
  std::vector<uint8_t> h(20, 0);
  h[0] = 0x48;
  const uint8_t dst[4] = {10, 0, 0, 2};
  memcpy(&h[16], dst, 4);
  // A NOP, then a loose source route (type 131), length 11 and pointer 4, followed by two
  // addresses; 0x48 above gives a 32-byte header, the 20 base bytes plus these 12. The real
  // destination is the route's last address.
  const uint8_t option[12] = {1, 131, 11, 4, 192, 0, 2, 1, 192, 0, 2, 9};
  h.insert(h.end(), option, option + 12);
  const uint32_t got = TunnelPktFilter::GetActualDest(h);
  const uint8_t want[4] = {192, 0, 2, 9};
  EXPECT_EQ(memcmp(&got, want, 4), 0);
  h[23] = 0;  // pointer below 4: the destination field
  const uint32_t plain = TunnelPktFilter::GetActualDest(h);
  EXPECT_EQ(memcmp(&plain, dst, 4), 0);
  h[22] = 40;  // length past the header
  EXPECT_EQ(TunnelPktFilter::GetActualDest(h), plain);
}

TEST(DnsWire, ExtractNBNameAndRecordsThatDoNotFit) {
  std::string name;
  uint8_t suffix = 0;
  // The 32-letter encoding decodes back to the name without its padding spaces, plus the suffix.
  EXPECT_TRUE(TunnelPktFilter::ExtractNBName(EncodeNB("FILESRV", 0x1c).c_str(), &name, &suffix));
  EXPECT_EQ(name, "FILESRV");
  EXPECT_EQ(suffix, 0x1c);
  // Four letters are too short to decode, and the name is left empty.
  EXPECT_FALSE(TunnelPktFilter::ExtractNBName("EBEB", &name, &suffix));
  EXPECT_EQ(name, "");
  SockAddrBuf a;
  a.addr.ss_family = AF_INET;
  uint8_t room[64];
  // owner 13 bytes + 10 + 4 = 27
  EXPECT_EQ(TunnelPktFilter::MakeDNSRecord("www.example", a, {room, 27}), 27u);
  EXPECT_EQ(TunnelPktFilter::MakeDNSRecord("www.example", a, {room, 26}), 0u);
  // Owner "a.example" takes 11 bytes and target "vpn.example" 13; with 10 fixed bytes that is 34,
  // more than 30.
  EXPECT_EQ(TunnelPktFilter::MakeDNSRecord("a.example", "vpn.example", {room, 30}), 0u);
  EXPECT_EQ(TunnelPktFilter::MakeDNSRecord("a.example", "vpn.example", {room, 64}), 11u + 10 + 13);
}

}  // namespace
