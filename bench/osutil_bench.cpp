// OSUtil::GetRouteList and OSUtil::GetIffList against a routing table of
// 10,000 routes. Needs root: the program moves itself into a fresh network
// namespace of its own (nothing of the host is touched) and fills it with
// documentation-range routes before measuring.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <ifaddrs.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Linux/osimpl.h"

namespace {
constexpr int kRoutes = 10000;

bool Run(const std::string& cmd) { return system(cmd.c_str()) == 0; }

bool SetUpNamespace(std::string* why) {
  if (geteuid() != 0) {
    *why = "needs root for a network namespace of its own";
    return false;
  }
  if (unshare(CLONE_NEWNET) != 0) {
    *why = "unshare(CLONE_NEWNET) failed";
    return false;
  }
  // One LAN link with a default route; the routes go through its gateways.
  if (!Run("ip link set lo up && ip link add qvb0 type veth peer name qvb1 && "
           "ip addr add 192.0.2.2/24 brd + dev qvb0 && ip -6 addr add 2001:db8:1::2/64 dev qvb0 nodad && "
           "ip link set qvb0 up && ip link set qvb1 up && "
           "ip route add default via 192.0.2.1 dev qvb0")) {
    *why = "could not build the benchmark's links";
    return false;
  }
  char path[] = "/tmp/qvbenchXXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return false;
  FILE* f = fdopen(fd, "w");
  // 768 IPv4 host routes of the documentation ranges, the rest IPv6 /64s.
  const char* v4nets[] = {"192.0.2", "198.51.100", "203.0.113"};
  int n = 0;
  for (const char* net : v4nets) {
    for (int h = 0; h < 256 && n < kRoutes; ++h, ++n)
      fprintf(f, "route add %s.%d/32 via 192.0.2.1 dev qvb0 table 100\n", net, h);
  }
  for (int i = 0; n < kRoutes; ++i, ++n) fprintf(f, "route add 2001:db8:100:%x::/64 via 2001:db8:1::1 dev qvb0\n", i);
  fclose(f);
  bool ok = Run(std::string("ip -batch ") + path);
  unlink(path);
  if (!ok) *why = "ip -batch failed";
  return ok;
}

void BM_GetRouteList(benchmark::State& state) {
  size_t count = 0;
  for (auto _ : state) {
    RouteList list;
    OSUtil::GetRouteList(&list);
    count = list.size();
    benchmark::DoNotOptimize(list.data());
  }
  state.counters["routes"] = static_cast<double>(count);
}
BENCHMARK(BM_GetRouteList)->Unit(benchmark::kMillisecond);

void BM_GetIffList(benchmark::State& state) {
  in_addr server;
  inet_pton(AF_INET, "203.0.113.5", &server);
  size_t count = 0;
  for (auto _ : state) {
    IffList list;
    OSUtil::GetIffList(&list, true, ntohl(server.s_addr), state.range(0) != 0);
    count = list.size();
    benchmark::DoNotOptimize(list.data());
  }
  state.counters["entries"] = static_cast<double>(count);
}
BENCHMARK(BM_GetIffList)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_GetIfAddrs(benchmark::State& state) {
  for (auto _ : state) {
    ifaddrs* head = nullptr;
    getifaddrs(&head);
    benchmark::DoNotOptimize(head);
    freeifaddrs(head);
  }
}
BENCHMARK(BM_GetIfAddrs)->Unit(benchmark::kMicrosecond);
}  // namespace

int main(int argc, char** argv) {
  std::string why;
  if (!SetUpNamespace(&why)) {
    fprintf(stderr, "osutil_bench skipped: %s\n", why.c_str());
    return 77;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
