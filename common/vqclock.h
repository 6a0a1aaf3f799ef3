// The one clock seam of the event loop: wall-clock seconds for stream
// deadlines and the once-a-second sweeps, and a monotonic clock for measuring
// spans. Tests install their own source so that time passes without sleeping.
#pragma once

#include <cstdint>

class VQClockSource {
 public:
  virtual ~VQClockSource() = default;
  // Seconds since the epoch, as time(2) gives them.
  virtual int64_t WallSeconds() = 0;
  // Nanoseconds on a clock that never goes back.
  virtual int64_t MonotonicNs() = 0;
};

class VQClock {
 public:
  // Read the installed source, or the system clocks when none is installed.
  static int64_t Now();
  static int64_t MonotonicNs();
  // The same clock read cheaply, to a few milliseconds (per-packet time
  // stamps that only need seconds). An installed source answers MonotonicNs.
  static int64_t MonotonicCoarseNs();
  // Installs a source (not owned; must outlive its use); nullptr restores the
  // system clocks. Meant for tests: install before the threads that read it.
  static void SetSource(VQClockSource* source);
  static VQClockSource* GetSource();
};
