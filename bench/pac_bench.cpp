// The combined PAC file of the split modes at 10, 1,000 and 100,000
// resources (IPv4 ranges, IPv6 prefixes, host names, domains in equal
// shares): the time to build the rule lists and fill the template, and the
// file's size. Beside it, as the baseline, the same lines printed with
// snprintf and no escaping; ratio = raw_ns / ours_ns per file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "common/log.h"
#include "ours_vs_raw.h"
#include "tunnel/tunnelconfig.h"

namespace {

void Fill(TunnelConfig* tc, size_t n) {
  Logger::Instance().SetLogLevel(LOG_E);
  for (size_t i = 0; i < n; ++i) {
    const std::string id = std::to_string(i);
    switch (i % 4) {
      case 0: tc->AddIpv4(i % 8 ? RES_INCLUDE : RES_EXCLUDE, 0x0a000000u + static_cast<uint32_t>(i << 8), 0xffffff00u); break;
      case 1: {
        uint8_t a[16] = {0x20, 0x01, 0x0d, 0xb8, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                         static_cast<uint8_t>(i)};
        tc->AddIp6Resource(RES_INCLUDE, a, 56);
        break;
      }
      case 2: tc->AddHostResource(RES_INCLUDE, false, "h" + id + ".corp.example"); break;
      default: tc->AddHostResource(i % 8 == 3 ? RES_EXCLUDE : RES_INCLUDE, true, "d" + id + ".example"); break;
    }
  }
  tc->dnsSuffixes = {"corp.example", "lab.example"};
}

// The lines as a plain printf writer makes them, joined into the file.
std::string RawBuild(const TunnelConfig& tc) {
  char line[320];
  std::string ip, ip6, host, domain;
  for (const auto& r : tc.ipResources) {
    const uint32_t s = r->start, e = r->End();
    snprintf(line, sizeof line, "new Rule(\"%u.%u.%u.%u-%u.%u.%u.%u\", %s),\n", s >> 24, (s >> 16) & 255,
             (s >> 8) & 255, s & 255, e >> 24, (e >> 16) & 255, (e >> 8) & 255, e & 255,
             r->kind == RES_INCLUDE ? "true" : "false");
    ip += line;
  }
  for (const auto& r : tc.ip6Resources) {
    snprintf(line, sizeof line, "new Rule(\"%s/%u\", %s),\n", r->text.c_str(), r->prefix,
             r->kind == RES_INCLUDE ? "true" : "false");
    ip6 += line;
  }
  for (const std::string& s : tc.dnsSuffixes) {
    snprintf(line, sizeof line, "new Rule(\"%s\", true),\n", s.c_str());
    domain += line;
  }
  for (const auto& h : tc.hostResources) {
    snprintf(line, sizeof line, "new Rule(\"%s\", %s),\n", h->name.c_str(), h->kind == RES_INCLUDE ? "true" : "false");
    (h->domain ? domain : host) += line;
  }
  return "var IpRules = [" + ip + "];\nvar Ip6Rules = [" + ip6 + "];\nvar HostRules = [" + host +
         "];\nvar DomainRules = [" + domain + "];\n";
}

void BM_PacBuild(benchmark::State& state) {
  TunnelConfig tc;
  Fill(&tc, static_cast<size_t>(state.range(0)));
  OursVsRaw measure(1, true);
  size_t bytes = 0, rawBytes = 0;
  for (auto _ : state) {
    measure.Iterate(
        [&] {
          const std::string file = pac::FixedPassThrough("DIRECT") +
                                   pac::FillPacTemplate(pac::BuildRuleLists(tc.ipResources, tc.ip6Resources,
                                                                            tc.hostResources, tc.dnsSuffixes));
          bytes = file.size();
          benchmark::DoNotOptimize(file.data());
        },
        [&] {
          const std::string file = RawBuild(tc);
          rawBytes = file.size();
          benchmark::DoNotOptimize(file.data());
        });
  }
  measure.Report(state);
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["raw_bytes"] = static_cast<double>(rawBytes);
  state.counters["resources"] = static_cast<double>(tc.ipResources.size() + tc.ip6Resources.size() +
                                                    tc.hostResources.size());
}

}  // namespace

BENCHMARK(BM_PacBuild)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
