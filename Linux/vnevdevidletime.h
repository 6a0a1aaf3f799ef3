// VnEvdevIdleTime: milliseconds since the last input event on the keyboard
// and pointer event devices under /dev/input (through HostPaths). The devices
// are opened non-blocking and drained on each query, so a query never waits.
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

class VnEvdevIdleTime {
 public:
  static constexpr int kMaxDevices = 32;

  VnEvdevIdleTime();
  virtual ~VnEvdevIdleTime();  // closes
  VnEvdevIdleTime(const VnEvdevIdleTime&) = delete;
  VnEvdevIdleTime& operator=(const VnEvdevIdleTime&) = delete;

  // Opens up to 32 "event*" devices that report keys (EV_KEY) and motion or
  // repeat (EV_REL, EV_ABS or EV_REP); true when at least one is held (also
  // when already open).
  virtual bool Open();
  // Milliseconds since the latest input seen (0 when not open, and while the
  // latest event lies in the future).
  virtual int64_t GetIdleTime();
  virtual void Close();

  bool IsOpen() const { return open_; }
  int Count() const { return count_; }
  int Fd(int slot) const { return slot >= 0 && slot < kMaxDevices ? fds_[slot] : -1; }

  // Test seam: the event-type bitmap query (EVIOCGBIT for type 0, 8 bytes);
  // answers 0 or -1 with errno. nullptr restores the ioctl.
  using EventBitsFn = int (*)(int fd, uint8_t* bits, size_t len);
  static void SetEventBitsFn(EventBitsFn fn);

 private:
  bool open_ = false;
  int fds_[kMaxDevices];
  int count_ = 0;
  int64_t lastActivity_ = 0;
};
