/*
 * Records stream events and provides socket helpers. HandleEvent appends a snapshot of each event
 * under a mutex, and the query methods copy or count that same list under the same mutex, so tests
 * can read while the loop thread records.
 */
#include "evloop_support.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

int64_t FakeClock::MonotonicNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void RecordingHandler::HandleEvent(Stream* stream, int32_t event, uint64_t arg) {
  RecordedEvent one{stream, event, arg, {}, 0};
  if (event == STREAM_READ) {
    const StreamBuf& buf = stream->GetReadBuf();
    // The read buffer is copied now because it changes after the handler returns; readBytes_ adds
    // the event's arg, not the buffer length.
    one.data.assign(reinterpret_cast<const char*>(buf.Data()), buf.Length());
    readBytes_ += static_cast<size_t>(arg);
  } else if (event == STREAM_TICK) {
    one.tickTime = StreamTickTime(arg);
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    events_.push_back(one);
  }
  // The hook runs after the lock is released, so it may call Events or Clear without deadlocking
  // on the non-recursive mutex.
  if (hook) hook(stream, event, arg);
}

std::vector<RecordedEvent> RecordingHandler::Events() {
  std::lock_guard<std::mutex> hold(lock_);
  return events_;
}

std::vector<int32_t> RecordingHandler::Codes() {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<int32_t> codes;
  for (const auto& e : events_) codes.push_back(e.event);
  return codes;
}

size_t RecordingHandler::Count(int32_t event) {
  std::lock_guard<std::mutex> hold(lock_);
  size_t n = 0;
  for (const auto& e : events_) n += e.event == event ? 1 : 0;
  return n;
}

std::string RecordingHandler::ReadData() {
  std::lock_guard<std::mutex> hold(lock_);
  std::string all;
  for (const auto& e : events_)
    if (e.event == STREAM_READ) all += e.data;
  return all;
}

void RecordingHandler::Clear() {
  std::lock_guard<std::mutex> hold(lock_);
  events_.clear();
  readBytes_ = 0;
}

bool MakePair(int fds[2], int type) {
  return socketpair(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0;
}

void SetBuffers(int fd, int bytes) {
  // Return values are ignored, and the kernel may adjust the requested size.
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
}
