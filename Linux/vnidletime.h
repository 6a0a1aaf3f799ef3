// VnIdleTime: the user's idle time for the host event monitor, read from the
// evdev source. Main thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "Linux/vnevdevidletime.h"

class VnIdleTime {
 public:
  VnIdleTime() = default;
  ~VnIdleTime();  // closes
  VnIdleTime(const VnIdleTime&) = delete;
  VnIdleTime& operator=(const VnIdleTime&) = delete;

  // True when a source is open (also when already open); needs the privileges
  // to open the input devices.
  bool Open();
  // Milliseconds since the last input; 0 when not open.
  int64_t GetIdleTime();
  void Close();
  bool IsOpen() const { return open_; }

 private:
  std::unique_ptr<VnEvdevIdleTime> source_;
  bool open_ = false;
};
