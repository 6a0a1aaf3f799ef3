// Packet compression per packet against bare LZ4_compress_default and
// LZ4_decompress_safe on the same buffers, and flow lookups with one and two
// threads. Each compression iteration runs a batch of our calls and a batch of
// raw calls (order alternating), timing each, so both share caches and load.
//
// Counters: ours_ns, raw_ns per packet; ratio = raw_ns / ours_ns; allocs =
// heap allocations per packet of our calls. For random payloads our side
// includes the per-flow back-off (most packets are not even tried), so its
// ratio shows what the decision saves, not LZ4 speed.
#include <benchmark/benchmark.h>
#include <lz4.h>

#include <cstring>
#include <vector>

#include "alloc_counter.h"
#include "common/flowtable.h"
#include "common/log.h"
#include "common/vqcompress.h"
#include "ours_vs_raw.h"

namespace {

constexpr int kBatch = 32;
constexpr uint32_t kOutCapacity = 1626;

// An IPv4/UDP packet of size bytes: text-like payload, or pseudo-random bytes.
std::vector<uint8_t> MakePacket(size_t size, bool compressible, uint16_t port = 4000) {
  std::vector<uint8_t> p(size, 0);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(size >> 8);
  p[3] = static_cast<uint8_t>(size);
  p[8] = 64;
  p[9] = 17;
  const uint8_t addresses[8] = {10, 0, 0, 1, 10, 0, 0, 2};
  std::memcpy(p.data() + 12, addresses, 8);
  p[20] = static_cast<uint8_t>(port >> 8);
  p[21] = static_cast<uint8_t>(port);
  p[23] = 53;
  const char* text = "<tr><td class=\"name\">report-2026.pdf</td><td>1.2 MB</td></tr>\n";
  uint32_t x = 0x12345678;
  for (size_t i = 28; i < size; ++i) {
    if (compressible) {
      p[i] = static_cast<uint8_t>(text[i % 62]);
    } else {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      p[i] = static_cast<uint8_t>(x);
    }
  }
  return p;
}

// Args: packet size, compressible (1) or random (0).
void BM_Lz4Compress(benchmark::State& state) {
  Logger::Instance().SetLogLevel(LOG_E);
  const auto packet = MakePacket(state.range(0), state.range(1) != 0);
  Compressor compressor;
  compressor.InitZEngine(Compressor::kLz4Compression, 1, 0);
  FlowTable flows;
  std::vector<uint8_t> out(kOutCapacity);
  OursVsRaw run(kBatch, false);
  for (auto _ : state) {
    run.Iterate(
        [&] {
          for (int i = 0; i < kBatch; ++i) {
            uint32_t length = kOutCapacity;
            benchmark::DoNotOptimize(compressor.CompressPacket(packet, out.data(), &length, &flows));
          }
        },
        [&] {
          for (int i = 0; i < kBatch; ++i)
            benchmark::DoNotOptimize(LZ4_compress_default(
                reinterpret_cast<const char*>(packet.data()), reinterpret_cast<char*>(out.data()),
                static_cast<int>(packet.size()), static_cast<int>(kOutCapacity)));
        });
  }
  run.Report(state);
}

void BM_Lz4Decompress(benchmark::State& state) {
  Logger::Instance().SetLogLevel(LOG_E);
  const auto packet = MakePacket(state.range(0), state.range(1) != 0);
  std::vector<uint8_t> block(LZ4_compressBound(static_cast<int>(packet.size())));
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(packet.data()),
                                     reinterpret_cast<char*>(block.data()),
                                     static_cast<int>(packet.size()),
                                     static_cast<int>(block.size()));
  block.resize(n);
  Compressor compressor;
  compressor.InitZEngine(Compressor::kLz4Compression, 1, 0);
  std::vector<uint8_t> out(1517);
  OursVsRaw run(kBatch, false);
  for (auto _ : state) {
    run.Iterate(
        [&] {
          for (int i = 0; i < kBatch; ++i) {
            uint32_t length = static_cast<uint32_t>(out.size());
            benchmark::DoNotOptimize(compressor.Decompress(block, out.data(), &length));
          }
        },
        [&] {
          for (int i = 0; i < kBatch; ++i)
            benchmark::DoNotOptimize(LZ4_decompress_safe(
                reinterpret_cast<const char*>(block.data()), reinterpret_cast<char*>(out.data()),
                static_cast<int>(block.size()), static_cast<int>(out.size())));
        });
  }
  run.Report(state);
}

BENCHMARK(BM_Lz4Compress)->ArgsProduct({{576, 1400}, {1, 0}})->ArgNames({"bytes", "text"});
BENCHMARK(BM_Lz4Decompress)->ArgsProduct({{576, 1400}, {1, 0}})->ArgNames({"bytes", "text"});

// GetFlow + ReleaseFlow over 256 known flows; with 2 threads both share the
// table (and so its stripes).
FlowTable* g_flows = nullptr;
std::vector<std::vector<uint8_t>> g_packets;

void BM_FlowLookup(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_flows = new FlowTable();
    g_packets.clear();
    for (uint16_t i = 0; i < 256; ++i) g_packets.push_back(MakePacket(64, true, 5000 + i));
    for (auto& p : g_packets) g_flows->ReleaseFlow(g_flows->GetFlow(p));
  }
  size_t next = static_cast<size_t>(state.thread_index()) * 128;
  uint64_t allocs = 0, lookups = 0;
  for (auto _ : state) {
    if (state.threads() == 1) alloccount::Start();
    for (int i = 0; i < kBatch; ++i) {
      Flow* f = g_flows->GetFlow(g_packets[next++ & 255]);
      benchmark::DoNotOptimize(f);
      g_flows->ReleaseFlow(f);
    }
    if (state.threads() == 1) allocs += alloccount::Stop();
    lookups += kBatch;
  }
  state.SetItemsProcessed(static_cast<int64_t>(lookups));
  if (state.threads() == 1) state.counters["allocs"] = static_cast<double>(allocs) / lookups;
  if (state.thread_index() == 0) {
    delete g_flows;
    g_flows = nullptr;
  }
}

BENCHMARK(BM_FlowLookup)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
