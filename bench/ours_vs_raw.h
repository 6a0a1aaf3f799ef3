// Our packet calls against the raw library's on the same buffers, as the
// compression and ESP benchmarks measure them: each Iterate runs one batch of
// ours and one of the raw calls, the order alternating from one iteration to
// the next, and times each batch, so both sides share caches, clock and
// machine load. The allocations of our batches are always counted, those of
// the raw batches only when asked for.
//
// Pulls in alloc_counter.h, so it too belongs to one source file of a program.
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdint>

#include "alloc_counter.h"

class OursVsRaw {
 public:
  // batch: the calls each batch makes (the packets it counts).
  OursVsRaw(int batch, bool countRawAllocs) : batch_(batch), countRawAllocs_(countRawAllocs) {}

  // ours() and raw() each run one batch; they are called once per Iterate.
  template <typename Ours, typename Raw>
  void Iterate(Ours&& ours, Raw&& raw) {
    // The allocation counter is started and stopped outside the timed span.
    for (int pass = 0; pass < 2; ++pass) {
      if (((flip_ + pass) & 1) == 0) {
        alloccount::Start();
        const int64_t t0 = NowNs();
        ours();
        oursNs_ += NowNs() - t0;
        allocs_ += alloccount::Stop();
      } else {
        if (countRawAllocs_) alloccount::Start();
        const int64_t t0 = NowNs();
        raw();
        rawNs_ += NowNs() - t0;
        if (countRawAllocs_) rawAllocs_ += alloccount::Stop();
      }
    }
    ++flip_;
    packets_ += static_cast<uint64_t>(batch_);
  }

  // Per packet: ours_ns, raw_ns, ratio = raw_ns / ours_ns, allocs, and
  // raw_allocs when counted; the packets as items processed.
  void Report(benchmark::State& state) const {
    const double ours = static_cast<double>(oursNs_) / packets_;
    const double raw = static_cast<double>(rawNs_) / packets_;
    state.counters["ours_ns"] = ours;
    state.counters["raw_ns"] = raw;
    state.counters["ratio"] = ours > 0 ? raw / ours : 0;
    state.counters["allocs"] = static_cast<double>(allocs_) / packets_;
    if (countRawAllocs_) state.counters["raw_allocs"] = static_cast<double>(rawAllocs_) / packets_;
    state.SetItemsProcessed(static_cast<int64_t>(packets_));
  }

 private:
  static int64_t NowNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
  }

  const int batch_;
  const bool countRawAllocs_;
  int64_t oursNs_ = 0, rawNs_ = 0;
  uint64_t packets_ = 0, allocs_ = 0, rawAllocs_ = 0, flip_ = 0;
};
