// Routes and interfaces against the kernel, inside the namespace sandbox.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "Linux/osimpl.h"
#include "Linux/linux_support.h"
#include "support/sandbox.h"

namespace {

// Formats only the address, without the port. Any family other than IPv4 or IPv6 gives "-", which
// OurRoutes reads as a route with no destination.
std::string Text(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, buf, sizeof(buf));
  else if (ss.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr, buf, sizeof(buf));
  else
    return "-";
  return buf;
}

// Tries IPv4 first, then IPv6. Text that is neither leaves a zeroed storage with family 0, which
// Text shows as "-".
sockaddr_storage Addr(const char* text) {
  sockaddr_storage ss{};
  // Sixteen bytes hold an IPv6 address; for AF_INET, inet_pton writes only the first four.
  uint8_t raw[16];
  if (inet_pton(AF_INET, text, raw) == 1)
    OSUtil::MakeSockAddr(AF_INET, raw, &ss);
  else if (inet_pton(AF_INET6, text, raw) == 1)
    OSUtil::MakeSockAddr(AF_INET6, raw, &ss);
  return ss;
}

// Lets the sockaddr_storage values be passed where the OSUtil route calls take a sockaddr pointer.
const sockaddr* SA(const sockaddr_storage& ss) { return reinterpret_cast<const sockaddr*>(&ss); }

// "dest/prefix gateway dev" per route of every table.
std::set<std::string> OurRoutes() {
  // Lines are built in the same form as IpRoutes builds them, so that the two sets can be compared
  // whole.
  RouteList list;
  EXPECT_TRUE(OSUtil::GetRouteList(&list));
  std::set<std::string> out;
  for (const auto& r : list) {
    std::string dest = Text(r->dest);
    if (dest == "-") dest = r->family == AF_INET ? "0.0.0.0" : "::";
    out.insert(dest + "/" + std::to_string(r->prefixLen) + " " +
               (r->noGateway ? "-" : Text(r->gateway)) + " " + (r->ifName.empty() ? "-" : r->ifName));
  }
  return out;
}

std::set<std::string> IpRoutes() {
  const char* script =
      "{ ip -j route show table all; echo; ip -6 -j route show table all; } | /usr/bin/python3 -c '\n"
      "import json,sys\n"
      "for part in sys.stdin.read().split(\"\\n\"):\n"
      "  if not part.strip(): continue\n"
      "  for r in json.loads(part):\n"
      "    d = r[\"dst\"]\n"
      "    six = \":\" in d or (d == \"default\" and \":\" in r.get(\"gateway\", \"::\"))\n"
      "    if d == \"default\": d = \"::/0\" if six else \"0.0.0.0/0\"\n"
      "    if \"/\" not in d: d += \"/128\" if \":\" in d else \"/32\"\n"
      "    print(\"%s %s %s\" % (d, r.get(\"gateway\", \"-\"), r.get(\"dev\", \"-\")))\n"
      "'";
  return qvtest::ShellLines(script);
}

using qvtest::Join;

// The exit status of cmd is ignored, so a failing command simply counts as not showing needle.
bool Shows(const std::string& cmd, const std::string& needle) {
  std::string out;
  qvtest::Shell(cmd, &out);
  return out.find(needle) != std::string::npos;
}

TEST(GetRouteList, MatchesIpRouteInSandbox) {
  // One route goes into the main table, one into table 100 and one is IPv6. The set must then
  // equal the ip command's view, so GetRouteList has to read every table and both families.
  QV_SANDBOX_RUN({}, [] {
    ASSERT_EQ(qvtest::Shell("ip route add 203.0.113.0/25 via 198.51.100.1 dev lan1 && "
                            "ip route add 203.0.113.200 dev lan0 table 100 && "
                            "ip -6 route add 2001:db8:55::/48 via 2001:db8:2::1 dev lan1"), 0);
    std::set<std::string> ours = OurRoutes(), ip = IpRoutes();
    // Comparing the joined text puts the full difference into the failure message.
    EXPECT_EQ(Join(ours), Join(ip));
    EXPECT_TRUE(ours.count("0.0.0.0/0 192.0.2.1 lan0"));
    EXPECT_TRUE(ours.count("203.0.113.200/32 - lan0"));  // another table
    EXPECT_TRUE(ours.count("2001:db8:55::/48 2001:db8:2::1 lan1"));
  });
}

TEST(DoRoute4, AddAndDeleteIPv4) {
  QV_SANDBOX_RUN({}, [] {
    OSUtil os{OSUtil::NoHostFacts{}};
    sockaddr_storage host = Addr("203.0.113.5"), gw = Addr("198.51.100.1");
    // Arguments in order are destination, gateway, interface, prefix length, flags, and true to
    // add or false to delete.
    EXPECT_TRUE(os.DoRoute4(SA(host), SA(gw), "lan1", 32, 0, true));
    EXPECT_TRUE(Shows("ip route show 203.0.113.5", "via 198.51.100.1 dev lan1"));
    RouteList list;
    ASSERT_TRUE(OSUtil::GetRouteList(&list));
    auto it = std::find_if(list.begin(), list.end(), [](const auto& r) {
      return r->family == AF_INET && r->prefixLen == 32 && Text(r->dest) == "203.0.113.5";
    });
    ASSERT_NE(it, list.end());
    // Deleting with what the route list says, as the tunnel's clean-up does.
    EXPECT_TRUE(os.DoRoute4(SA((*it)->dest), SA((*it)->gateway), (*it)->ifName.c_str(),
                            (*it)->prefixLen, (*it)->flags, false));
    EXPECT_FALSE(Shows("ip route show 203.0.113.5", "via"));

    sockaddr_storage net = Addr("203.0.113.0"), gw0 = Addr("192.0.2.1");
    EXPECT_TRUE(os.DoRoute4(SA(net), SA(gw0), nullptr, 24, 0, true));
    EXPECT_TRUE(Shows("ip route show 203.0.113.0/24", "via 192.0.2.1 dev lan0"));
    EXPECT_TRUE(os.DoRoute4(SA(net), SA(gw0), nullptr, 24, 0, false));
    EXPECT_FALSE(Shows("ip route show 203.0.113.0/24", "via"));
    // Refusals are reported.
    sockaddr_storage far = Addr("203.0.113.9"), badGw = Addr("203.0.113.1");
    EXPECT_FALSE(os.DoRoute4(SA(far), SA(badGw), "lan0", 32, 0, true));  // gateway not on-link
    EXPECT_TRUE(os.DoRoute4(SA(far), SA(badGw), "lan0", 32, 0, false));  // gone already: undo is idempotent
  });
}

TEST(DoRoute4, ExistingIdenticalRouteSurvivesOurCleanup) {
  QV_SANDBOX_RUN({}, [] {
    OSUtil os{OSUtil::NoHostFacts{}};
    // The host's own route, identical to what the tunnel will ask for.
    ASSERT_EQ(qvtest::Shell("route_cmd='ip route add 203.0.113.0/24 via 192.0.2.1 dev lan0 metric 0'; "
                            "$route_cmd"), 0);
    sockaddr_storage net = Addr("203.0.113.0"), gw = Addr("192.0.2.1");
    // The test expects the add to succeed although the same route already exists, and the matching
    // delete to leave the host's route in place.
    EXPECT_TRUE(os.DoRoute4(SA(net), SA(gw), "lan0", 24, 0, true));
    EXPECT_TRUE(os.DoRoute4(SA(net), SA(gw), "lan0", 24, 0, false));
    EXPECT_TRUE(Shows("ip route show 203.0.113.0/24", "via 192.0.2.1 dev lan0"));
    // Without a host route of its own, our route is deleted as usual.
    EXPECT_TRUE(os.DoRoute4(SA(net), SA(gw), "lan0", 24, 0, false));
    EXPECT_FALSE(Shows("ip route show 203.0.113.0/24", "via"));
    // A route we added twice is ours both times, and goes.
    EXPECT_TRUE(os.DoRoute4(SA(net), SA(gw), "lan0", 24, 0, true));
    EXPECT_TRUE(os.DoRoute4(SA(net), SA(gw), "lan0", 24, 0, true));
    EXPECT_TRUE(os.DoRoute4(SA(net), SA(gw), "lan0", 24, 0, false));
    EXPECT_FALSE(Shows("ip route show 203.0.113.0/24", "via"));
  });
}

TEST(DoRoute6, AddDeleteAndReportRefusal) {
  QV_SANDBOX_RUN({}, [] {
    OSUtil os{OSUtil::NoHostFacts{}};
    sockaddr_storage net = Addr("2001:db8:77::"), gw = Addr("2001:db8:1::1");
    // DoRoute4 given IPv6 addresses is expected to install an IPv6 route, shown with proto static
    // and metric 100.
    EXPECT_TRUE(os.DoRoute4(SA(net), SA(gw), "lan0", 64, 0, true));
    EXPECT_TRUE(Shows("ip -6 route show 2001:db8:77::/64", "via 2001:db8:1::1 dev lan0 proto static metric 100"));
    EXPECT_TRUE(os.DoRoute4(SA(net), SA(gw), "lan0", 64, 0, false));
    EXPECT_FALSE(Shows("ip -6 route show 2001:db8:77::/64", "via"));
    // Through a device without a gateway.
    EXPECT_TRUE(OSUtil::DoNetlinkRoute6(SA(net), nullptr, "lan1", 64, 0, true));
    EXPECT_TRUE(Shows("ip -6 route show 2001:db8:77::/64", "dev lan1"));
    EXPECT_TRUE(OSUtil::DoNetlinkRoute6(SA(net), nullptr, "lan1", 64, 0, false));
    // A gateway that is not on-link: the kernel refuses and we say so.
    sockaddr_storage badGw = Addr("2001:db8:99::1");
    EXPECT_FALSE(OSUtil::DoNetlinkRoute6(SA(net), SA(badGw), "lan0", 64, 0, true));
    EXPECT_FALSE(Shows("ip -6 route show 2001:db8:77::/64", "2001"));
    // Deleting a route that is not there reports failure here, whereas the DoRoute4 undo in
    // AddAndDeleteIPv4 reports success.
    EXPECT_FALSE(OSUtil::DoNetlinkRoute6(SA(net), nullptr, "lan0", 64, 0, false));  // nothing there
  });
}

// The host's own routes at the place of ours are never removed: ours goes
// in at the next free priority below, where it wins, and leaves again alone.
TEST(DoRoute6, HostRouteAtTheSamePlaceStaysAndOursGoesBelow) {
  // Each case expects ours one below the lowest metric the host already uses at that prefix: 100
  // taken gives 99, and 100 and 99 taken gives 98. The lower metric wins, so "route get" goes out
  // through lan1.
  QV_SANDBOX_RUN({}, [] {
    const struct {
      const char* hostRoutes;
      const char* ours;  // what "ip -6 route show" says of ours
    } cases[] = {
        {"ip -6 route add 2001:db8:78::/64 via 2001:db8:1::1 dev lan0 metric 100", "metric 99"},
        {"ip -6 route add 2001:db8:78::/64 via 2001:db8:1::1 dev lan0 metric 100 && "
         "ip -6 route add 2001:db8:78::/64 dev lan0 metric 99",
         "metric 98"},
    };
    sockaddr_storage net = Addr("2001:db8:78::"), gw = Addr("2001:db8:2::1");
    for (const auto& c : cases) {
      // A fresh OSUtil per case keeps one case's records of added routes from reaching the next.
      OSUtil os{OSUtil::NoHostFacts{}};
      // Flushing the prefix first removes whatever an earlier case left behind.
      ASSERT_EQ(qvtest::Shell("ip -6 route flush 2001:db8:78::/64; " + std::string(c.hostRoutes)), 0);
      std::string before;
      qvtest::Shell("ip -6 route show 2001:db8:78::/64", &before);
      EXPECT_TRUE(os.DoRoute4(SA(net), SA(gw), "lan1", 64, 0, true)) << c.ours;
      EXPECT_TRUE(Shows("ip -6 route show 2001:db8:78::/64",
                        "via 2001:db8:2::1 dev lan1 proto static " + std::string(c.ours)))
          << c.ours;
      EXPECT_TRUE(Shows("ip -6 route get 2001:db8:78::5", "dev lan1")) << c.ours;
      EXPECT_TRUE(Shows("ip -6 route show 2001:db8:78::/64", "via 2001:db8:1::1 dev lan0")) << c.ours;
      EXPECT_TRUE(os.DoRoute4(SA(net), SA(gw), "lan1", 64, 0, false)) << c.ours;
      std::string after;
      qvtest::Shell("ip -6 route show 2001:db8:78::/64", &after);
      // Removing ours must give back exactly the earlier output, with every host route untouched.
      EXPECT_EQ(after, before) << c.ours;
    }
    // A caller that chose the priority gets a refusal, and the host's route stays.
    OSUtil os{OSUtil::NoHostFacts{}};
    ASSERT_EQ(qvtest::Shell("ip -6 route flush 2001:db8:78::/64; "
                            "ip -6 route add 2001:db8:78::/64 via 2001:db8:1::1 dev lan0 metric 100"),
              0);
    // A fixed metric of 100 collides with the host's route. The add is refused, no lan1 route
    // appears and nothing is recorded, so the host's route cannot be removed later by mistake.
    EXPECT_FALSE(os.DoRouteAtMetric(SA(net), SA(gw), "lan1", 64, 0, true, 100));
    EXPECT_FALSE(Shows("ip -6 route show 2001:db8:78::/64", "lan1"));
    EXPECT_TRUE(Shows("ip -6 route show 2001:db8:78::/64", "via 2001:db8:1::1 dev lan0 metric 100"));
    EXPECT_EQ(os.RouteRecordCount(), 0u);
  });
}

// Returns the one entry marked primary, or null. A second primary fails the test, and the last one
// found is returned.
const IffEntry* Primary(const IffList& list) {
  const IffEntry* p = nullptr;
  for (const auto& e : list) {
    if (e->primary) {
      EXPECT_EQ(p, nullptr) << "two primary entries";
      p = e.get();
    }
  }
  return p;
}

// Gives the IPv4 address in host byte order, the form in which these tests pass the server address
// to GetIffList.
uint32_t HostOrder(const char* v4) {
  in_addr a;
  inet_pton(AF_INET, v4, &a);
  return ntohl(a.s_addr);
}

TEST(GetIffList, PrimaryResolverAndGateways) {
  QV_SANDBOX_RUN({}, [] {
    // Two IPv4 name servers around an IPv6 one, and a search line that repeats a domain. The
    // primary is expected to get only the IPv4 servers, in order, and the search domains once
    // each.
    std::ofstream("/etc/resolv.conf") << "nameserver 192.0.2.53\nnameserver 2001:db8::53\n"
                                         "nameserver 198.51.100.53\n"
                                         "search example.test corp.example example.test\n";
    ASSERT_EQ(qvtest::Shell("ip route add 203.0.113.5/32 via 198.51.100.1 dev lan1"), 0);
    IffList list;
    // The second argument being true leaves out loopback and link-local addresses, as the loop
    // below checks. With the last argument true, the primary is the interface of the kernel's
    // route toward the server, lan1 through the host route added above.
    ASSERT_TRUE(OSUtil::GetIffList(&list, true, HostOrder("203.0.113.5"), true));
    for (const auto& e : list) {
      std::string a = Text(e->addr);
      EXPECT_TRUE(a.rfind("127.", 0) != 0 && a != "::1" && a.rfind("fe80", 0) != 0) << a;
      // Each entry carries exactly one address, the same as its addr field.
      ASSERT_EQ(e->addrList().size(), 1u);
      EXPECT_EQ(Text(e->addrList()[0]), a);
    }
    const IffEntry* p = Primary(list);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->name, "lan1");  // the kernel's route toward the server
    EXPECT_EQ(p->family, AF_INET);
    EXPECT_EQ(p->prefixLen, 24);
    ASSERT_EQ(p->dnsList().size(), 2u);  // IPv6 name server left out
    EXPECT_EQ(Text(p->dnsList()[0]), "192.0.2.53");
    EXPECT_EQ(Text(p->dnsList()[1]), "198.51.100.53");
    EXPECT_EQ(p->dnsSearch, (std::vector<std::string>{"example.test", "corp.example"}));
    for (const auto& e : list) {
      if (!e->primary) {
        EXPECT_TRUE(e->dnsList().empty());
        EXPECT_TRUE(e->dnsSearch.empty());
      }
      if (e->name == "lan0" && e->family == AF_INET) {
        EXPECT_EQ(Text(e->defGateway), "192.0.2.1");
        EXPECT_EQ(e->gwList().size(), 1u);
      }
      if (e->name == "lan1" && e->family == AF_INET) {
        ASSERT_EQ(e->gwList().size(), 1u);
        EXPECT_EQ(Text(e->gwList()[0]), "198.51.100.1");
      }
    }

    IffList byDefault;
    // With the last argument false, the interface of the default route, lan0, becomes primary
    // instead.
    ASSERT_TRUE(OSUtil::GetIffList(&byDefault, true, HostOrder("203.0.113.5"), false));
    p = Primary(byDefault);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->name, "lan0");
    EXPECT_EQ(p->family, AF_INET);

    // Appended, never cleared.
    size_t before = byDefault.size();
    // The list is appended to, not replaced; without filtering, loopback and link-local entries
    // are added, so it grows by more than one.
    ASSERT_TRUE(OSUtil::GetIffList(&byDefault, false, 0, false));
    EXPECT_GT(byDefault.size(), before + 1);  // now with lo and link-local addresses
  });
}

TEST(GetIffList, OnlyAnIPv6DefaultGivesNoPrimaryForAnIPv4Server) {
  QV_SANDBOX_RUN({}, [] {
    // Only the IPv6 default route is left. An IPv4 server then gets no primary either way, while a
    // server address of 0 lets the IPv6 default on lan0 become primary.
    ASSERT_EQ(qvtest::Shell("ip route del default"), 0);
    IffList list;
    ASSERT_TRUE(OSUtil::GetIffList(&list, true, HostOrder("203.0.113.5"), false));
    EXPECT_EQ(Primary(list), nullptr);
    // The kernel has no IPv4 way there either.
    IffList specific;
    ASSERT_TRUE(OSUtil::GetIffList(&specific, true, HostOrder("203.0.113.5"), true));
    EXPECT_EQ(Primary(specific), nullptr);
    // Without a server address the IPv6 default serves.
    IffList any;
    ASSERT_TRUE(OSUtil::GetIffList(&any, true, 0, false));
    const IffEntry* p = Primary(any);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->family, AF_INET6);
    EXPECT_EQ(p->name, "lan0");
  });
}

}  // namespace
