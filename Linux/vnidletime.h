// VnIdleTime: the user's idle time for the host event monitor, read from the
// evdev source. Main thread only. The operations are virtual so that a test
// source can stand in for the devices.
#pragma once

#include <cstdint>
#include <memory>

#include "Linux/vnevdevidletime.h"

class VnIdleTime {
 public:
  VnIdleTime() = default;
  virtual ~VnIdleTime();  // closes
  VnIdleTime(const VnIdleTime&) = delete;
  VnIdleTime& operator=(const VnIdleTime&) = delete;

  // True when a source is open (also when already open); needs the privileges
  // to open the input devices.
  virtual bool Open();
  // Milliseconds since the last input; 0 when not open.
  virtual int64_t GetIdleTime();
  virtual void Close();
  virtual bool IsOpen() const { return open_; }

 private:
  std::unique_ptr<VnEvdevIdleTime> source_;
  bool open_ = false;
};
