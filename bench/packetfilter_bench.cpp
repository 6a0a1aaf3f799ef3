// The packet filter per packet: the verdict for non-DNS packets in both
// directions (with heap allocations per packet), and DNS queries and answers
// through the filter against a bare ns_initparse + ns_parserr walk of every
// record of the same message.
//
// Counters: ours_ns, raw_ns per packet; ratio = raw_ns / ours_ns; allocs =
// heap allocations per packet of our calls.
#include <benchmark/benchmark.h>
#include <resolv.h>

#include <string>
#include <vector>

#include "ours_vs_raw.h"
#include "tests/fuzz/filter_fuzz_host.h"

namespace {

constexpr int kBatch = 32;

void Put16(std::vector<uint8_t>* b, uint16_t v) {
  b->push_back(static_cast<uint8_t>(v >> 8));
  b->push_back(static_cast<uint8_t>(v));
}

void PutName(std::vector<uint8_t>* b, const std::string& name) {
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    b->push_back(static_cast<uint8_t>(dot - start));
    b->insert(b->end(), name.begin() + start, name.begin() + dot);
    start = dot + 1;
  }
  b->push_back(0);
}

// A query for name (A), or its answer: a CNAME and two A records.
std::vector<uint8_t> Dns(const std::string& name, bool answer) {
  std::vector<uint8_t> m;
  Put16(&m, 0x1234);
  Put16(&m, answer ? 0x8180 : 0x0100);
  Put16(&m, 1);
  Put16(&m, answer ? 3 : 0);
  Put16(&m, 0);
  Put16(&m, 0);
  PutName(&m, name);
  Put16(&m, 1);
  Put16(&m, 1);
  if (answer) {
    Put16(&m, 0xc00c);  // CNAME to web.<name>
    Put16(&m, 5);
    Put16(&m, 1);
    Put16(&m, 0);
    Put16(&m, 300);
    Put16(&m, 6);
    m.insert(m.end(), {3, 'w', 'e', 'b', 0xc0, 0x0c});
    const size_t target = m.size() - 6;
    for (uint8_t last : {7, 8}) {
      Put16(&m, static_cast<uint16_t>(0xc000 | target));
      Put16(&m, 1);
      Put16(&m, 1);
      Put16(&m, 0);
      Put16(&m, 300);
      Put16(&m, 4);
      m.insert(m.end(), {198, 18, 0, last});
    }
  }
  return m;
}

std::vector<uint8_t> Ipv4(uint8_t protocol, const uint8_t src[4], const uint8_t dst[4],
                          uint16_t sport, uint16_t dport, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> p(20, 0);
  p[0] = 0x45;
  p[8] = 64;
  p[9] = protocol;
  memcpy(&p[12], src, 4);
  memcpy(&p[16], dst, 4);
  std::vector<uint8_t> t(protocol == 6 ? 20 : 8, 0);
  t[0] = static_cast<uint8_t>(sport >> 8);
  t[1] = static_cast<uint8_t>(sport);
  t[2] = static_cast<uint8_t>(dport >> 8);
  t[3] = static_cast<uint8_t>(dport);
  if (protocol == 6) {
    t[12] = 0x50;
    t[13] = 0x10;
  } else {
    t[4] = static_cast<uint8_t>((8 + payload.size()) >> 8);
    t[5] = static_cast<uint8_t>(8 + payload.size());
  }
  p.insert(p.end(), t.begin(), t.end());
  p.insert(p.end(), payload.begin(), payload.end());
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  return p;
}

const uint8_t kVip[4] = {10, 0, 0, 2}, kServer[4] = {192, 0, 2, 53}, kPeer[4] = {192, 0, 2, 80};

// The bare libresolv walk: parse, then every record of every section.
int RawWalk(const std::vector<uint8_t>& m) {
  ns_msg msg;
  if (ns_initparse(m.data(), static_cast<int>(m.size()), &msg) < 0) return -1;
  int n = 0;
  ns_rr rr;
  for (int s = ns_s_qd; s < ns_s_max; ++s)
    for (int i = 0; i < ns_msg_count(msg, static_cast<ns_sect>(s)); ++i)
      n += ns_parserr(&msg, static_cast<ns_sect>(s), i, &rr) == 0;
  return n;
}

// Arg: 0 outbound TCP, 1 inbound TCP, 2 outbound UDP (not DNS).
void BM_FilterVerdict(benchmark::State& state) {
  filterfuzz::World world;
  world.host.tunnelConfig.mode = MODE_SPLIT_TUNNEL;
  const int kind = static_cast<int>(state.range(0));
  auto packet = kind == 1 ? Ipv4(6, kPeer, kVip, 80, 40000, std::vector<uint8_t>(1000, 'x'))
                          : Ipv4(kind == 0 ? 6 : 17, kVip, kPeer, 40000, 443,
                                 std::vector<uint8_t>(1000, 'x'));
  const auto n = static_cast<uint32_t>(packet.size());
  // Warm the lookup cache, as a running tunnel has it.
  world.filter->FilterOut(packet.data(), n);
  world.filter->FilterIn(packet.data(), n);
  uint64_t allocs = 0, packets = 0;
  for (auto _ : state) {
    alloccount::Start();
    for (int i = 0; i < kBatch; ++i)
      benchmark::DoNotOptimize(kind == 1 ? world.filter->FilterIn(packet.data(), n)
                                         : world.filter->FilterOut(packet.data(), n));
    allocs += alloccount::Stop();
    packets += kBatch;
  }
  state.counters["allocs"] = static_cast<double>(allocs) / packets;
  state.counters["ns"] = benchmark::Counter(static_cast<double>(packets),
                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(static_cast<int64_t>(packets));
}

// Arg: 0 a query for an included name (split DNS on), 1 its answer.
void BM_DnsMessage(benchmark::State& state) {
  filterfuzz::World world;
  world.host.tunnelConfig.mode = MODE_SPLIT_TUNNEL;
  world.host.tunnelConfig.splitDns = true;
  const bool answer = state.range(0) == 1;
  const auto dns = Dns("www.corp.example", answer);
  auto packet = answer ? Ipv4(17, kServer, kVip, 53, 5353, dns) : Ipv4(17, kVip, kServer, 5353, 53, dns);
  const auto n = static_cast<uint32_t>(packet.size());
  if (RawWalk(dns) != (answer ? 4 : 1)) state.SkipWithError("message does not parse");
  world.filter->FilterIn(packet.data(), n);  // routes and caches, once
  OursVsRaw run(kBatch, false);
  for (auto _ : state) {
    run.Iterate(
        [&] {
          for (int i = 0; i < kBatch; ++i)
            benchmark::DoNotOptimize(answer ? world.filter->FilterIn(packet.data(), n)
                                            : world.filter->FilterOut(packet.data(), n));
        },
        [&] {
          for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(RawWalk(dns));
        });
  }
  run.Report(state);
}

BENCHMARK(BM_FilterVerdict)->Arg(0)->Arg(1)->Arg(2)->ArgName("out_tcp/in_tcp/out_udp");
BENCHMARK(BM_DnsMessage)->Arg(0)->Arg(1)->ArgName("query/answer");

}  // namespace

BENCHMARK_MAIN();
