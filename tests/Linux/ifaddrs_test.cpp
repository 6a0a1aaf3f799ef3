// Our getifaddrs against `ip -j addr`, inside the namespace sandbox; and
// that it is the getifaddrs every caller of this program gets.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <sstream>
#include <thread>

#include "Linux/vqifaddrs.h"
#include "Linux/linux_support.h"
#include "support/sandbox.h"

namespace {

std::string AddrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa == nullptr) return "-";
  if (sa->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof(buf));
  else if (sa->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof(buf));
  return buf;
}

int PrefixOf(const sockaddr* mask) {
  if (mask == nullptr) return -1;
  const uint8_t* p;
  size_t n;
  if (mask->sa_family == AF_INET) {
    p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else {
    p = reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr;
    n = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += __builtin_popcount(p[i]);
  return bits;
}

// "name local/prefix other" per address of every interface that is up, where
// other is the peer address, else the broadcast address, else "-".
std::set<std::string> OurList() {
  std::set<std::string> out;
  ifaddrs* head = nullptr;
  EXPECT_EQ(getifaddrs(&head), 0);
  for (ifaddrs* p = head; p; p = p->ifa_next) {
    EXPECT_NE(p->ifa_flags & IFF_UP, 0u) << p->ifa_name;
    EXPECT_EQ(p->ifa_data, nullptr);
    std::ostringstream line;
    line << p->ifa_name << " " << AddrText(p->ifa_addr) << "/" << PrefixOf(p->ifa_netmask) << " "
         << AddrText(p->ifa_broadaddr);
    out.insert(line.str());
  }
  freeifaddrs(head);
  return out;
}

std::set<std::string> IpList() {
  const char* script =
      "ip -j addr | /usr/bin/python3 -c '\n"
      "import json,sys\n"
      "for l in json.load(sys.stdin):\n"
      "  if \"UP\" not in l[\"flags\"]: continue\n"
      "  for a in l.get(\"addr_info\", []):\n"
      "    o = a.get(\"address\") or a.get(\"broadcast\") or \"-\"\n"
      "    print(\"%s %s/%d %s\" % (l[\"ifname\"], a[\"local\"], a[\"prefixlen\"], o))\n"
      "'";
  return qvtest::ShellLines(script);
}

using qvtest::Join;

TEST(GetIfAddrs, MatchesIpAddrInSandbox) {
  QV_SANDBOX_RUN({}, [] {
    // A /65, a second address, and an interface that is down.
    ASSERT_EQ(qvtest::Shell("ip -6 addr add 2001:db8:2:0:8000::7/65 dev lan1 nodad && "
                            "ip addr add 198.51.100.3/25 dev lan1 && "
                            "ip link add qvdown0 type veth peer name qvdown1 && "
                            "ip addr add 192.0.2.200/24 dev qvdown0"), 0);
    std::set<std::string> ours = OurList(), ip = IpList();
    EXPECT_EQ(Join(ours), Join(ip));
    EXPECT_TRUE(ours.count("lo 127.0.0.1/8 -"));
    EXPECT_TRUE(ours.count("lo ::1/128 -"));
    EXPECT_TRUE(ours.count("lan0 192.0.2.2/24 192.0.2.255"));
    EXPECT_TRUE(ours.count("lan1 2001:db8:2:0:8000::7/65 -"));
    for (const auto& l : ours) EXPECT_EQ(l.find("qvdown"), std::string::npos) << l;
  });
}

TEST(GetIfAddrs, PointToPointPeerInSandbox) {
  qvtest::SandboxOptions opts;
  opts.needTun = true;
  QV_SANDBOX_RUN(opts, [] {
    ASSERT_EQ(qvtest::Shell("ip tuntap add dev qvtun0 mode tun && "
                            "ip addr add 198.51.100.77/32 peer 198.51.100.78 dev qvtun0 && "
                            "ip -6 addr add 2001:db8:9::5/64 dev qvtun0 nodad && "
                            "ip link set qvtun0 up"), 0);
    std::set<std::string> ours = OurList(), ip = IpList();
    EXPECT_EQ(Join(ours), Join(ip));
    EXPECT_TRUE(ours.count("qvtun0 198.51.100.77/32 198.51.100.78")) << Join(ours);
    // An IPv6 address on a point-to-point link is still our own address.
    EXPECT_TRUE(ours.count("qvtun0 2001:db8:9::5/64 -")) << Join(ours);
  });
}

TEST(GetIfAddrs, ConcurrentCallsAllSucceed) {
  // Two threads at once: the kernel gives each socket its own port id.
  std::atomic<int> failures{0};
  auto worker = [&] {
    for (int i = 0; i < 50; ++i) {
      ifaddrs* head = nullptr;
      if (getifaddrs(&head) != 0 || head == nullptr) ++failures;
      freeifaddrs(head);
    }
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(getifaddrs(nullptr), -1);
}

TEST(GetIfAddrs, EveryCallerGetsOurs) {
  // The program exports the pair, so the dynamic linker's global look-up (the
  // one libcurl's reference goes through) finds this executable's copy.
  void* found = dlsym(RTLD_DEFAULT, "getifaddrs");
  EXPECT_EQ(found, reinterpret_cast<void*>(&getifaddrs));
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "freeifaddrs"), reinterpret_cast<void*>(&freeifaddrs));
  Dl_info info{};
  ASSERT_NE(dladdr(found, &info), 0);
  char exe[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof(exe) - 1), 0);
  char* where = realpath(info.dli_fname, nullptr);
  ASSERT_NE(where, nullptr);
  EXPECT_STREQ(where, exe);
  free(where);
  void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(libc, nullptr);
  EXPECT_NE(dlsym(libc, "getifaddrs"), found);  // libc's own stays unused
  dlclose(libc);
}

}  // namespace
