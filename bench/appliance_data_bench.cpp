// The appliance simulator's DATA path (frame a read's worth of DATA messages
// in place and batch them for the echo) against a plain copy of the same
// bytes, which any echo must pay. Counters: allocations per batch.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/alloc_counter.h"
#include "tools/appliance/wire.h"


namespace {
constexpr size_t kPackets = 32;

std::vector<uint8_t> Batch(size_t packet) {
  std::vector<uint8_t> b;
  for (size_t i = 0; i < kPackets; ++i) {
    const size_t length = packet + 4;
    b.insert(b.end(), {0x10, 1, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
    b.insert(b.end(), packet, static_cast<uint8_t>(i));
  }
  return b;
}

void BM_RawCopy(benchmark::State& state) {
  const std::vector<uint8_t> in = Batch(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> read(in.size()), out(in.size());
  for (auto _ : state) {
    std::memcpy(read.data(), in.data(), in.size());
    std::memcpy(out.data(), read.data(), read.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_ApplianceEcho(benchmark::State& state) {
  const std::vector<uint8_t> in = Batch(static_cast<size_t>(state.range(0)));
  appliance::MessageReader reader;
  appliance::MessageWriter writer;
  uint64_t messages = 0;
  auto once = [&] {
    std::span<uint8_t> tail = reader.WritableTail();
    std::memcpy(tail.data(), in.data(), in.size());  // stands for the TLS read into the tail
    reader.Commit(in.size());
    appliance::Message m;
    while (reader.Next(&m) == appliance::MessageReader::Result::kMessage) {
      writer.AddRaw(m.whole);
      ++messages;
    }
    reader.Compact();
    benchmark::DoNotOptimize(writer.Pending().data());
    writer.Clear();
  };
  once();  // buffers reach their size
  alloccount::Start();
  for (auto _ : state) once();
  const uint64_t allocations = alloccount::Stop();
  state.counters["allocs_per_batch"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  if (messages != (state.iterations() + 1) * kPackets) state.SkipWithError("lost messages");
}

BENCHMARK(BM_RawCopy)->Arg(64)->Arg(1400);
BENCHMARK(BM_ApplianceEcho)->Arg(64)->Arg(1400);
}  // namespace

BENCHMARK_MAIN();
