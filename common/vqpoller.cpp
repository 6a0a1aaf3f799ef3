/*
 * Streams are kept per descriptor in entries_, each entry with a serial given when it is made.
 * PollOnce copies the table under the lock, polls without it with the eventfd appended last, then
 * checks every ready descriptor again by descriptor, stream and serial before calling HandlePoll
 * unlocked. CheckTimeOuts and Tick repeat that copy-then-recheck pattern, so callbacks may add or
 * remove streams while a pass runs. Monitor calls WakeLocked to interrupt another thread's poll
 * when the entry set or an interest mask grows.
 */
#include "common/vqpoller.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Linux/osimpl.h"
#include "common/log.h"
#include "common/stream.h"
#include "common/vqclock.h"

// If eventfd fails, wakeFd_ stays invalid: polls still work, but interest added from another
// thread waits for the current poll to end.
VQPoller::VQPoller() : wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (!wakeFd_.IsValid()) VQLOG(LOG_W, "eventfd error<%s>", strerror(errno));
}

// Streams are not owned, so only the entries are dropped.
VQPoller::~VQPoller() {
  VQLock hold(&lock_);
  entries_.clear();
}

void VQPoller::Monitor(Stream* stream, uint16_t events) {
  const int fd = stream->GetFD();
  if (fd < 0) {
    VQLOG(LOG_D, "fd<%d> not watched", fd);
    return;
  }
  VQLock hold(&lock_);
  auto it = entries_.find(fd);
  if (it != entries_.end() && it->second.stream != stream) {
    // The descriptor was closed and reused without its old stream leaving.
    entries_.erase(it);
    it = entries_.end();
  }
  if (it == entries_.end()) {
    // A new entry always wakes the poller, since a blocked poll's descriptor list cannot contain
    // it.
    entries_.emplace(fd, Entry{stream, events, 0, nextSerial_++});
    WakeLocked();
    return;
  }
  const uint16_t before = it->second.events;
  it->second.events = before | events;
  // Only a grown mask wakes the poller; adding bits already present costs no system call.
  if (it->second.events != before) WakeLocked();
}

void VQPoller::UnMonitor(Stream* stream, uint16_t events) {
  VQLock hold(&lock_);
  auto it = entries_.find(stream->GetFD());
  if (it == entries_.end() || it->second.stream != stream) return;
  // For example 0x287 (read and write) minus kWriteEvents leaves 0x83; removing kReadEvents next
  // leaves 0, and the entry goes. A blocked poll may still report removed interest, which PollOnce
  // masks out.
  it->second.events &= static_cast<uint16_t>(~events);
  if (it->second.events == 0) entries_.erase(it);
}

void VQPoller::Remove(Stream* stream) {
  VQLock hold(&lock_);
  auto it = entries_.find(stream->GetFD());
  if (it == entries_.end() || it->second.stream != stream) return;
  entries_.erase(it);
  // A blocked poll must not keep watching a descriptor about to be closed.
  WakeLocked();
}

uint16_t VQPoller::GetEvents(Stream* stream) {
  VQLock hold(&lock_);
  auto it = entries_.find(stream->GetFD());
  if (it == entries_.end() || it->second.stream != stream) return 0;
  return it->second.events;
}

size_t VQPoller::GetCount() {
  VQLock hold(&lock_);
  return entries_.size();
}

void VQPoller::WakeLocked() {
  // No write is needed when no poll runs, when the caller is the polling thread itself (its next
  // pass rebuilds the list), without an eventfd, or with the wake-up off.
  if (!polling_ || pthread_equal(pollingThread_, pthread_self()) || !wakeFd_.IsValid() ||
      !wakeUp_.load(std::memory_order_relaxed))
    return;
  const uint64_t one = 1;
  // A full counter (EAGAIN) already means "wake up".
  ssize_t rv = write(wakeFd_.Get(), &one, sizeof(one));
  (void)rv;
}

void VQPoller::DrainWake() {
  uint64_t count;
  // A plain eventfd read resets the counter to 0; when nothing is pending it fails with EAGAIN,
  // which is ignored.
  ssize_t rv = read(wakeFd_.Get(), &count, sizeof(count));
  (void)rv;
}

Stream* VQPoller::FindLocked(int fd, Stream* stream, uint64_t serial) {
  auto it = entries_.find(fd);
  if (it == entries_.end() || it->second.stream != stream || it->second.serial != serial) return nullptr;
  return stream;
}

int VQPoller::PollOnce(int timeoutMs) {
  std::vector<struct pollfd> fds;
  std::vector<Ready> who;
  {
    VQLock hold(&lock_);
    // With no entries it returns at once instead of sleeping for timeoutMs.
    if (entries_.empty()) return ENOENT;
    fds.reserve(entries_.size() + 1);
    who.reserve(entries_.size());
    for (auto& [fd, entry] : entries_) {
      entry.revents = 0;
      fds.push_back({fd, static_cast<short>(entry.events), 0});
      who.push_back({fd, entry.stream, entry.serial});
    }
    // The eventfd goes last, so fds.back() is it and fds[i] matches who[i] for every stream.
    if (wakeFd_.IsValid()) fds.push_back({wakeFd_.Get(), POLLIN, 0});
    // Set under the lock, so a Monitor either sees the poll running and writes the eventfd, or ran
    // earlier and is already in fds.
    polling_ = true;
    pollingThread_ = pthread_self();
  }
  polls_.fetch_add(1, std::memory_order_relaxed);
  // EINTR is reported, not retried: it is how a stop signal reaches the loop.
  const int rv = poll(fds.data(), fds.size(), timeoutMs);
  // errno is read at once, before the lock calls can change it.
  const int error = rv < 0 ? errno : 0;
  {
    VQLock hold(&lock_);
    polling_ = false;
    pollingThread_ = 0;
  }
  if (error != 0) return error;
  if (wakeFd_.IsValid() && fds.back().revents != 0) DrainWake();

  for (size_t i = 0; i < who.size(); ++i) {
    const uint16_t returned = static_cast<uint16_t>(fds[i].revents);
    if (returned == 0) continue;
    Stream* stream;
    uint16_t events;
    {
      VQLock hold(&lock_);
      stream = FindLocked(who[i].fd, who[i].stream, who[i].serial);
      if (stream == nullptr) continue;  // left, closed or re-made during this pass
      auto it = entries_.find(who[i].fd);
      it->second.revents = returned;
      // Readiness for interest disarmed earlier in this pass is stale.
      events = returned & (it->second.events | kErrorEvents);
    }
    // HandlePoll runs without the lock so the stream may call Monitor, UnMonitor or Remove on this
    // poller.
    if (events != 0) stream->HandlePoll(events, 0);
  }
  return 0;
}

void VQPoller::Snapshot(std::vector<Ready>* out) {
  VQLock hold(&lock_);
  out->reserve(entries_.size());
  for (const auto& [fd, entry] : entries_) out->push_back({fd, entry.stream, entry.serial});
}

void VQPoller::CheckTimeOuts(int64_t now) {
  std::vector<Ready> snapshot;
  Snapshot(&snapshot);
  for (const Ready& one : snapshot) {
    Stream* stream;
    {
      VQLock hold(&lock_);
      stream = FindLocked(one.fd, one.stream, one.serial);
    }
    if (stream != nullptr && stream->IsTimedOut(now)) stream->HandleTimeOut(now);
  }
}

void VQPoller::Tick(int64_t now) {
  std::vector<Ready> snapshot;
  Snapshot(&snapshot);
  for (const Ready& one : snapshot) {
    Stream* stream;
    {
      VQLock hold(&lock_);
      stream = FindLocked(one.fd, one.stream, one.serial);
    }
    if (stream != nullptr) stream->HandleTick(&now);
  }
}

int VQPoller::DoPoll(int timeoutMs) {
  const pthread_t owner = GetOwner();
  int rv;
  // An owner of 0 lets any thread poll.
  if (owner != 0 && !pthread_equal(owner, pthread_self())) {
    rv = EINVAL;
  } else {
    const int64_t before = VQClock::Now();
    rv = PollOnce(timeoutMs);
    if (rv == 0) {
      const int64_t after = VQClock::Now();
      // The sweeps run only when the clock moved during the pass; a failed PollOnce skips them
      // too.
      if (after > before) {
        CheckTimeOuts(after);
        Tick(after);
      }
      OSUtil::PollHook();
      return 0;
    }
  }
  // Logs the owner and the calling thread, with EINVAL, ENOENT or poll's errno.
  VQLOG(LOG_W, "[%#lx - %#lx] err[%s]", static_cast<unsigned long>(owner), static_cast<unsigned long>(pthread_self()),
        strerror(rv));
  return rv;
}
