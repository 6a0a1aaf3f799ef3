// Test helpers for the event loop: a clock that moves only when told, a
// handler that records every event, and non-blocking socket pairs.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/stream.h"
#include "common/vqclock.h"
#include "common/vqpoller.h"

// Wall seconds stay put unless Set or a per-read step moves them; monotonic
// time is the real one.
class FakeClock : public VQClockSource {
 public:
  explicit FakeClock(int64_t wall = 1000000) : wall_(wall) { VQClock::SetSource(this); }
  ~FakeClock() override { VQClock::SetSource(nullptr); }
  int64_t WallSeconds() override { return wall_.fetch_add(step_.load()); }
  int64_t MonotonicNs() override;
  void Set(int64_t wall) { wall_.store(wall); }
  // Every reading advances the clock by this much after answering.
  void SetStep(int64_t step) { step_.store(step); }
  int64_t Peek() const { return wall_.load(); }

 private:
  std::atomic<int64_t> wall_;
  std::atomic<int64_t> step_{0};
};

struct RecordedEvent {
  Stream* stream;
  int32_t event;
  uint64_t arg;
  std::string data;  // the read buffer's bytes at STREAM_READ
  int64_t tickTime;  // the time STREAM_TICK pointed at
};

// Records events (thread-safe); an optional hook runs after each one.
class RecordingHandler : public StreamHandler {
 public:
  explicit RecordingHandler(VQPoller* poller) : StreamHandler(poller) {}
  void HandleEvent(Stream* stream, int32_t event, uint64_t arg) override;

  std::vector<RecordedEvent> Events();
  std::vector<int32_t> Codes();
  size_t Count(int32_t event);
  std::string ReadData();  // every STREAM_READ's bytes, joined
  size_t ReadBytes() const { return readBytes_.load(); }
  void Clear();

  std::function<void(Stream*, int32_t, uint64_t)> hook;

 private:
  std::mutex lock_;
  std::vector<RecordedEvent> events_;
  std::atomic<size_t> readBytes_{0};
};

// A stream that lets tests set mode bits and count system calls.
class TestStream : public Stream {
 public:
  using Stream::ClearModeBits;
  using Stream::SetModeBits;
  ssize_t Recv(void* buffer, size_t size, int flags) override {
    recvs.fetch_add(1, std::memory_order_relaxed);
    return Stream::Recv(buffer, size, flags);
  }
  ssize_t Send(const void* data, size_t length, int flags) override {
    sends.fetch_add(1, std::memory_order_relaxed);
    return Stream::Send(data, length, flags);
  }
  std::atomic<uint64_t> recvs{0};
  std::atomic<uint64_t> sends{0};
};

// A connected AF_UNIX stream pair, both ends non-blocking; false on failure.
bool MakePair(int fds[2], int type = SOCK_STREAM);
// Sets the socket's send/receive buffer sizes (small buffers force partial writes).
void SetBuffers(int fd, int bytes);
