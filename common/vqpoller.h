// The event loop of one thread: the streams it watches, one poll(2) pass that
// hands readiness to them, and the time-out and tick sweeps after a pass that
// crossed a wall-clock second.
//
// Threads: DoPoll/PollOnce/CheckTimeOuts/Tick run on the owner thread (any
// thread while no owner is set). Monitor, UnMonitor, Remove and GetEvents may be
// called from any thread: the entry table has its own lock, never held while a
// stream is called. A Monitor from another thread while the owner sits in
// poll(2) wakes it through the poller's eventfd, so the new interest takes
// effect at once.
#pragma once

#include <poll.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "common/uniquefd.h"
#include "common/vqthread.h"

class Stream;

class VQPoller {
 public:
  // Interest masks used by streams.
  static constexpr uint16_t kReadEvents = POLLIN | POLLPRI | POLLRDBAND;  // 0x83
  static constexpr uint16_t kWriteEvents = POLLOUT | POLLWRBAND;          // 0x204
  static constexpr uint16_t kErrorEvents = POLLERR | POLLHUP | POLLNVAL;  // 0x38

  VQPoller();
  ~VQPoller();
  VQPoller(const VQPoller&) = delete;
  VQPoller& operator=(const VQPoller&) = delete;

  // Adds events to the stream's entry (made when missing). A stream with
  // descriptor -1 is not watched.
  void Monitor(Stream* stream, uint16_t events);
  // Removes events; an entry left with none is removed.
  void UnMonitor(Stream* stream, uint16_t events);
  // Removes the stream's entry whatever its events.
  void Remove(Stream* stream);
  // Events wanted for the stream, 0 when it has no entry.
  uint16_t GetEvents(Stream* stream);
  size_t GetCount();

  // One poll(2) over all entries and the dispatch of its results.
  // 0, ENOENT when nothing is watched (no poll), or poll's errno.
  int PollOnce(int timeoutMs);
  // The time-out sweep: HandleTimeOut for each watched stream whose deadline is
  // earlier than now.
  void CheckTimeOuts(int64_t now);
  // The tick sweep: HandleTick(&now) for each watched stream.
  void Tick(int64_t now);
  // One pass: EINVAL from a thread other than the owner; otherwise PollOnce,
  // and when that answered 0 and the wall clock (VQClock::Now) moved on during
  // the pass, CheckTimeOuts then Tick with the later reading. 0 or an errno.
  int DoPoll(int timeoutMs);

  // 0 = any thread may poll.
  void SetOwner(pthread_t owner) { owner_.store(owner, std::memory_order_release); }
  pthread_t GetOwner() const { return owner_.load(std::memory_order_acquire); }

  // Measurement knob: with the wake-up off, interest armed from another thread
  // waits for the current poll to end (as before the eventfd existed).
  void SetWakeUp(bool on) { wakeUp_.store(on, std::memory_order_relaxed); }
  // Poll(2) calls made so far (for benchmarks and tests).
  uint64_t GetPollCount() const { return polls_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    Stream* stream;     // not owned
    uint16_t events;    // wanted
    uint16_t revents;   // returned by the last poll
    uint64_t serial;    // identifies this entry's life: readiness of an older one is stale
  };
  struct Ready {
    int fd;
    Stream* stream;
    uint64_t serial;
  };

  // The stream currently watched under fd with this serial, or null.
  Stream* FindLocked(int fd, Stream* stream, uint64_t serial);
  void Snapshot(std::vector<Ready>* out);
  void WakeLocked();
  void DrainWake();

  VQMutex lock_;  // guards entries_, nextSerial_, polling_, pollingThread_
  std::unordered_map<int, Entry> entries_;
  uint64_t nextSerial_ = 1;
  bool polling_ = false;
  pthread_t pollingThread_ = 0;
  std::atomic<pthread_t> owner_{0};
  UniqueFd wakeFd_;
  std::atomic<bool> wakeUp_{true};
  std::atomic<uint64_t> polls_{0};
};
