// The resource model at 10, 1,000 and 100,000 mixed rules (a fifth of them
// wildcard names): building the tables (rule parsing plus mode set-up),
// address and name lookups that hit and miss, and memory per rule. The plain
// table scan the lookups replace runs beside them as the baseline.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "Linux/osimpl.h"
#include "common/log.h"
#include "tunnel/tunnelconfig.h"

namespace {

std::string Ip4Text(uint32_t a) {
  char buf[INET_ADDRSTRLEN];
  const in_addr in{htonl(a)};
  inet_ntop(AF_INET, &in, buf, sizeof buf);
  return buf;
}

uint32_t RuleNet(size_t i) { return 0x0A000000u + static_cast<uint32_t>(i << 8); }

// Rules cycle through ten forms by i % 10. Each name embeds its index, so no two rules are alike.
std::vector<std::string> MakeRules(size_t n) {
  std::vector<std::string> rules;
  rules.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const std::string id = std::to_string(i);
    switch (i % 10) {
      case 0: rules.push_back("HOSTNAME=*.svc" + id + ".corp.example"); break;
      case 1: rules.push_back("EXCLUDE_HOSTNAME=host?" + id + ".lab.example"); break;
      case 2: rules.push_back("HOSTNAME=h" + id + ".corp.example"); break;
      case 3: rules.push_back("DOMAIN=d" + id + ".example"); break;
      case 4: rules.push_back("SUBNET=" + Ip4Text(RuleNet(i)) + "/24"); break;
      case 5: rules.push_back("EXCLUDE_SUBNET=" + Ip4Text(RuleNet(i - 1) + 16) + "/28"); break;
      case 6: rules.push_back("SUBNET=" + Ip4Text(RuleNet(i)) + ",255.255.255.0"); break;
      case 7: rules.push_back("RANGE=" + Ip4Text(RuleNet(i) + 3) + "," + Ip4Text(RuleNet(i) + 77)); break;
      case 8: {
        char buf[64];
        // The index is split into two 16-bit groups: i = 8 gives 2001:db8:0:8::/64.
        snprintf(buf, sizeof buf, "SUBNET=2001:db8:%zx:%zx::/64", (i >> 16) & 0xffff, i & 0xffff);
        rules.push_back(buf);
        break;
      }
      default: rules.push_back("EXCLUDE_DOMAIN=x" + id + ".example"); break;
    }
  }
  return rules;
}

// The interface list is kept in the same object as the config, so it lives as long as the tables
// that DoModeResourceConfig builds from it.
struct Built {
  TunnelConfig tc;
  std::vector<std::unique_ptr<IffEntry>> iffs;
};

void SetAddr(sockaddr_storage* s, uint32_t a) {
  auto* in = reinterpret_cast<sockaddr_in*>(s);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = htonl(a);
}

// Every rule is parsed before DoModeResourceConfig runs, so the mode set-up sees the whole rule
// set together with the one interface and the first hop.
void Build(Built* b, const std::vector<std::string>& rules) {
  SetAddr(&b->tc.vip4.addr, 0xAC100002u);  // 172.16.0.2
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&b->tc.vip6.addr);
  v6->sin6_family = AF_INET6;
  inet_pton(AF_INET6, "fd00::2", &v6->sin6_addr);
  b->tc.mode = MODE_SPLIT_TUNNEL;
  auto iff = std::make_unique<IffEntry>();
  iff->family = AF_INET;
  iff->name = "eth0";
  SetAddr(&iff->addr, 0xC0A8010Au);
  SetAddr(&iff->netmask, 0xFFFFFF00u);
  SetAddr(&iff->defGateway, 0xC0A80101u);
  b->iffs.push_back(std::move(iff));
  for (const std::string& r : rules) b->tc.ParseResource(r, true, true);
  TunnelConfig::ModeInputs in;
  in.interfaces = &b->iffs;
  SetAddr(&in.firstHop.addr, 0xCB007107u);
  b->tc.DoModeResourceConfig(in);
}

// Rule text is generated once for each n and shared by every benchmark, so generating it is never
// timed; an empty entry means it has not been built yet.
const std::vector<std::string>& Rules(size_t n) {
  static std::map<size_t, std::vector<std::string>> cache;
  auto& r = cache[n];
  if (r.empty()) r = MakeRules(n);
  return r;
}

// Each size's table is built once and kept for the whole run, so lookups at the same n share it,
// including any host cache left by earlier benchmarks.
Built& Table(size_t n) {
  static std::map<size_t, std::unique_ptr<Built>> cache;
  auto& b = cache[n];
  if (!b) {
    b = std::make_unique<Built>();
    Build(b.get(), Rules(n));
  }
  return *b;
}

// Only errors are logged, so parsing thousands of rules does not write a log line for each.
void Quiet() { Logger::Instance().SetLogLevel(LOG_E); }

void BM_Build(benchmark::State& state) {
  Quiet();
  const size_t n = static_cast<size_t>(state.range(0));
  const auto& rules = Rules(n);
  size_t bytes = 0;
  for (auto _ : state) {
    // uordblks is the heap bytes in use; the difference spans one Build, so temporaries freed
    // inside it are not counted, and the last iteration's value is the one reported.
    const size_t before = mallinfo2().uordblks;
    auto b = std::make_unique<Built>();
    Build(b.get(), rules);
    bytes = mallinfo2().uordblks - before;
    benchmark::DoNotOptimize(b->tc.ipResources.size());
  }
  state.counters["bytes_per_rule"] = static_cast<double>(bytes) / static_cast<double>(n);
  // Read from the cached table, which holds the same rules as each built copy.
  state.counters["ip4_entries"] = static_cast<double>(Table(n).tc.ipResources.size());
}
BENCHMARK(BM_Build)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Addresses that rules cover (hit) or that nothing covers (miss).
std::vector<uint32_t> Addresses(size_t n, bool hit) {
  // The seed is fixed, so every run looks up the same addresses.
  std::mt19937 g(11);
  std::vector<uint32_t> out(1024);
  for (uint32_t& a : out) {
    // (n + 9) / 10 is the number of ten-rule groups, and i is a group's index with 4 added; n =
    // 1000 gives indices 4 to 994.
    const size_t i = (g() % ((n + 9) / 10)) * 10 + 4;  // the /24 rules
    a = hit ? RuleNet(i) + (g() % 256) : 0xAC140000u + (g() % 65536);  // 172.20.0.0/16
  }
  return out;
}

void BM_Ip4Lookup(benchmark::State& state) {
  Quiet();
  const size_t n = static_cast<size_t>(state.range(0));
  Built& b = Table(n);
  const auto addrs = Addresses(n, state.range(1) != 0);
  size_t i = 0;
  // i & 1023 cycles over the 1024 addresses without a division.
  for (auto _ : state) benchmark::DoNotOptimize(b.tc.IPResourceLookUp(addrs[i++ & 1023], false));
}
BENCHMARK(BM_Ip4Lookup)->ArgsProduct({{10, 1000, 100000}, {1, 0}})->ArgNames({"rules", "hit"});

// The plain scan of the sorted table that the index replaces.
void BM_Ip4LinearScan(benchmark::State& state) {
  Quiet();
  const size_t n = static_cast<size_t>(state.range(0));
  Built& b = Table(n);
  std::vector<IpResource> flat;
  // The copy into a contiguous vector keeps the table's order; the scan stops at the first entry
  // covering the address, and kind stays 0 when none does.
  for (const auto& r : b.tc.ipResources) flat.push_back(*r);
  const auto addrs = Addresses(n, state.range(1) != 0);
  size_t i = 0;
  for (auto _ : state) {
    const uint32_t a = addrs[i++ & 1023];
    uint32_t kind = 0;
    for (const IpResource& r : flat)
      if (r.start <= a && a <= r.End()) {
        kind = r.kind;
        break;
      }
    benchmark::DoNotOptimize(kind);
  }
}
BENCHMARK(BM_Ip4LinearScan)->ArgsProduct({{10, 1000, 100000}, {1, 0}})->ArgNames({"rules", "hit"});

void BM_Ip6Lookup(benchmark::State& state) {
  Quiet();
  const size_t n = static_cast<size_t>(state.range(0));
  Built& b = Table(n);
  std::mt19937 g(13);
  std::vector<std::array<uint8_t, 16>> addrs(1024);
  for (auto& a : addrs) {
    // Hits fall inside the /64 of a rule index ending in 8; misses lie under 2001:db9, outside the
    // 2001:db8 prefixes the rules add.
    const size_t i = (g() % ((n + 9) / 10)) * 10 + 8;
    char text[64];
    if (state.range(1) != 0)
      snprintf(text, sizeof text, "2001:db8:%zx:%zx::%x", (i >> 16) & 0xffff, i & 0xffff, static_cast<unsigned>(g() % 65536));
    else
      snprintf(text, sizeof text, "2001:db9::%x", static_cast<unsigned>(g() % 65536));
    inet_pton(AF_INET6, text, a.data());
  }
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(b.tc.IPResourceLookUp(addrs[i++ & 1023].data(), false));
}
BENCHMARK(BM_Ip6Lookup)->ArgsProduct({{10, 1000, 100000}, {1, 0}})->ArgNames({"rules", "hit"});

// kind 0: names that rules match; 1: names nothing matches; 2: the matching
// names in random case through the cache (it must not grow past one entry a name).
void BM_NameLookup(benchmark::State& state) {
  Quiet();
  const size_t n = static_cast<size_t>(state.range(0));
  Built& b = Table(n);
  const int what = static_cast<int>(state.range(1));
  std::mt19937 g(17);
  std::vector<std::string> names(1024);
  for (std::string& name : names) {
    // i is the first index of a group. Case 0 falls under that index's wildcard, case 1 is the
    // exact name of rule i + 2, and case 2 lies under the DOMAIN rule of i + 3; a what value of 1
    // always takes the default.
    const size_t i = (g() % ((n + 9) / 10)) * 10;
    switch (what == 1 ? 3 : g() % 3) {
      case 0: name = "x" + std::to_string(g() % 100) + ".svc" + std::to_string(i) + ".corp.example"; break;
      case 1: name = "h" + std::to_string(i + 2) + ".corp.example"; break;
      case 2: name = "www.d" + std::to_string(i + 3) + ".example"; break;
      default: name = "nothere" + std::to_string(g()) + ".other.org"; break;
    }
    if (what == 2)
      for (char& c : name)
        if (c >= 'a' && c <= 'z' && (g() & 1)) c = static_cast<char>(c - 'a' + 'A');
  }
  const bool useCache = what == 2;
  size_t i = 0;
  for (auto _ : state) {
    std::string& name = names[i++ & 1023];
    // Once every 1024 lookups (when the just-used slot was 1023), that one name has the case of
    // some of its letters flipped, so the cache sees a new spelling of a name it already holds.
    if (useCache && (i & 1023) == 0)  // a fresh random spelling each pass
      for (char& c : name)
        if (c >= 'A' && c <= 'z' && ((g() & 1) != 0)) c = static_cast<char>(c ^ 0x20);
    benchmark::DoNotOptimize(b.tc.HostResourceLookUp(name, useCache));
  }
  // Read after the loop from the shared table, so the count includes entries from earlier runs at
  // the same n.
  state.counters["cache_entries"] = static_cast<double>(b.tc.GetHostCacheSize());
}
// The second argument is the kind of name described above: 0 for names that match, 1 for misses, 2
// for mixed case through the cache.
BENCHMARK(BM_NameLookup)->ArgsProduct({{10, 1000, 100000}, {0, 1, 2}})->ArgNames({"rules", "miss_case"});

}  // namespace

BENCHMARK_MAIN();
