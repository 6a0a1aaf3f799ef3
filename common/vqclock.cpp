/*
 * Routes every time read of the event loop through one atomic pointer: with a source installed its
 * answers are returned, otherwise the system clocks are read.
 */
#include "common/vqclock.h"

#include <ctime>

#include <atomic>

namespace {
std::atomic<VQClockSource*> g_source{nullptr};
}  // namespace

int64_t VQClock::Now() {
  // The acquire load pairs with SetSource's release store, so a source installed by another thread
  // is seen fully constructed.
  VQClockSource* source = g_source.load(std::memory_order_acquire);
  if (source != nullptr) return source->WallSeconds();
  return static_cast<int64_t>(time(nullptr));
}

int64_t VQClock::MonotonicNs() {
  VQClockSource* source = g_source.load(std::memory_order_acquire);
  if (source != nullptr) return source->MonotonicNs();
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Example: 2 s and 5 ns give 2000000005.
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

int64_t VQClock::MonotonicCoarseNs() {
  VQClockSource* source = g_source.load(std::memory_order_acquire);
  if (source != nullptr) return source->MonotonicNs();
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void VQClock::SetSource(VQClockSource* source) { g_source.store(source, std::memory_order_release); }

VQClockSource* VQClock::GetSource() { return g_source.load(std::memory_order_acquire); }
