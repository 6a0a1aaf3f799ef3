/*
 * Implements the poller-driven byte stream. Read, Write and ReadLine try the descriptor at once;
 * when it would block they set a mode bit, arm poller interest and set a deadline. HandlePoll
 * later finishes the work in HandleRead, HandleWrite or CompleteConnect and reports through
 * DispatchEvent to the handler. Mode bits record which interests are armed, and every handler path
 * checks them so that stale readiness does nothing. Reading and writing hold separate locks; Close
 * and HandleTimeOut take both, read first. The first nonzero error is kept in a record under its
 * own lock.
 */
#include "common/stream.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

#include "common/log.h"
#include "common/vqclock.h"
#include "common/vqpoller.h"

namespace {

// Indexed by event number, so the order must follow the STREAM_ event values; the assertion checks
// only the count.
constexpr const char* kEventNames[] = {
    "STREAM_CONNECTED", "STREAM_ACCEPT", "STREAM_READ", "STREAM_WRITTEN",
    "STREAM_HANGUP",    "STREAM_ERROR",  "STREAM_TIMEOUT", "STREAM_TICK",
};
static_assert(std::size(kEventNames) == STREAM_EVENT_COUNT);

// EINPROGRESS counts as well, so a nonblocking connect still in progress is treated as waiting,
// not as a failure.
bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS; }

}  // namespace

const char* StreamEventName(int32_t event) {
  // Any value outside the table, negative values included, gets the placeholder name.
  if (event < 0 || event >= STREAM_EVENT_COUNT) return "STREAM_?";
  return kEventNames[event];
}

Stream::Stream() = default;

Stream::~Stream() {
  // Poller-thread paths still on the stack must not touch this object again.
  for (LifeGuard* guard = guards_; guard != nullptr; guard = guard->prev) guard->gone = true;
  readBuf_.Free();
  writeBuf_.Free();
}

// ---------------------------------------------------------------- dispatch

void Stream::HandlePoll(uint32_t events, int error) {
  // Any dispatch below may delete this stream. The guard lives on this stack, so it can still
  // record that the stream is gone.
  LifeGuard guard(this);
  bool handled = false;
  // A readiness is acted on only while its interest is still armed: a read or
  // write completed, or the stream closed, earlier in this pass makes it stale.
  if ((events & VQPoller::kReadEvents) != 0 && (GetMode() & (kModeListening | kModeReadPending)) != 0) {
    HandleRead(events, error);
    if (guard.gone) return;
    handled = true;
  }
  // Both paths run, so steady input cannot starve queued writes. A connect
  // reports its failure as POLLOUT|POLLERR|POLLHUP (or without POLLOUT).
  const uint64_t mode = GetMode();
  // Example: a refused connect may report POLLERR|POLLHUP with no POLLOUT. The error bits alone
  // still send it to CompleteConnect.
  const bool connectDone = (mode & kModeConnecting) != 0 &&
                           (events & (VQPoller::kWriteEvents | VQPoller::kErrorEvents)) != 0;
  const bool writable = (mode & kModeWritePending) != 0 && (events & VQPoller::kWriteEvents) != 0;
  if (connectDone || writable) {
    HandleWrite(events, error);
    if (guard.gone) return;
    handled = true;
  }
  // Error bits are treated as a hang-up only when neither path above ran.
  if (handled) return;
  if ((events & VQPoller::kErrorEvents) != 0) {
    HandleHangup(events, error);
  } else if (Logger::IsOn(LOG_D)) {
    VQLOG(LOG_D, "Stream[%s - %d] stale event[%u] mode[%#lx]", name_.c_str(), GetFD(), events,
          static_cast<unsigned long>(mode));
  }
}

void Stream::HandleRead(uint32_t events, int error) {
  (void)events;
  (void)error;
  // The read lock keeps an owner's Read on another thread from racing this one.
  VQLock hold(SyncReadLock());
  LifeGuard guard(this);
  const uint64_t mode = GetMode();
  if ((mode & kModeListening) != 0) {
    // A listening stream reports STREAM_ACCEPT and reads nothing.
    DispatchEvent(STREAM_ACCEPT, 0);
    return;
  }
  if ((mode & kModeReadPending) == 0) {
    // Another thread completed the read first (synchronised streams): nothing
    // to report, and never a false end of file.
    VQLOG(LOG_W, "!Read but reading?[%s - %d]", name_.c_str(), GetFD());
    return;
  }
  // Interest is disarmed before receiving and re-armed only on would-block. After a read, an error
  // or end of file, the poller stays quiet until the owner asks again.
  UnMonitor(kModeReadPending);
  // The loop runs only for a buffer that is cleared after each use. A buffer the owner is still
  // holding gets no read here.
  continueReading_ = readBuf_.IsClearAfterUse();
  while (continueReading_) {
    const uint64_t held = readBuf_.Length();
    if (readTarget_ <= held) {
      VQLOG(LOG_D, "Stream[%s - %d] read-full<%lu>", name_.c_str(), GetFD(), static_cast<unsigned long>(held));
      break;
    }
    // readTarget_ is the total the buffer may hold. Example: a target of 4096 with 1000 bytes held
    // asks Recv for 3096.
    const uint64_t want = readTarget_ - held;
    if (!readBuf_.Reserve(want)) {
      SetError(ENOMEM);
      DispatchEvent(STREAM_ERROR, ENOMEM);
      break;
    }
    const ssize_t n = Recv(readBuf_.Tail(), static_cast<size_t>(want), recvFlags_);
    if (n < 0) {
      const int e = static_cast<int>(-n);
      if (WouldBlock(e)) {
        Monitor(kModeReadPending);
      } else {
        VQLOG(LOG_I, "Stream[%s - %d] HR-Error[%s]", name_.c_str(), GetFD(), strerror(e));
        SetError(e);
        DispatchEvent(STREAM_ERROR, static_cast<uint64_t>(e));
      }
      break;
    }
    readBuf_.AddLength(static_cast<uint32_t>(n));
    // A zero-byte read is end of file and leaves the deadline as it was.
    if (n > 0) ClearTimeOut();  // the read that waited has completed
    DispatchEvent(STREAM_READ, static_cast<uint64_t>(n));
    // The handler may have closed and deleted the stream while handling the read.
    if (guard.gone) return;
    if (!readBuf_.IsClearAfterUse()) {
      VQLOG(LOG_D, "Stream[%s - %d] read-paused", name_.c_str(), GetFD());
      break;
    }
    readBuf_.Clear();
    // The owner has already seen end of file just above, as STREAM_READ with argument 0.
    if (n == 0) break;  // end of file: nothing re-armed
  }
}

void Stream::HandleWrite(uint32_t events, int error) {
  (void)error;
  VQLock hold(SyncWriteLock());
  const uint64_t mode = GetMode();
  if ((mode & kModeConnecting) != 0) {
    // A connect in progress comes before any queued write; the queued bytes wait until
    // CompleteConnect re-arms them.
    CompleteConnect(events);
    return;
  }
  if ((mode & kModeWritePending) == 0) {
    VQLOG(LOG_W, "!Write but reading?[%s - %d]", name_.c_str(), GetFD());
    return;
  }
  UnMonitor(kModeWritePending);
  if (writeBuf_.IsEmpty()) {
    DispatchEvent(STREAM_WRITTEN, 0);
    return;
  }
  const ssize_t n = SendQueued();
  if (n > 0) {
    // Consume answers the bytes still queued. Only when none remain is the write reported, with
    // the count of this last send.
    if (writeBuf_.Consume(static_cast<uint64_t>(n)) == 0) {
      ClearTimeOut();  // the write that waited has completed
      DispatchEvent(STREAM_WRITTEN, static_cast<uint64_t>(n));
    } else {
      Monitor(kModeWritePending);
    }
    return;
  }
  // A send of 0 bytes is treated as would-block, so it re-arms rather than failing.
  const int e = n == 0 ? EAGAIN : static_cast<int>(-n);
  if (WouldBlock(e)) {
    Monitor(kModeWritePending);
    return;
  }
  VQLOG(LOG_I, "Stream[%s - %d] HW-Error[%u - %d - %s]", name_.c_str(), GetFD(), writeBuf_.Length(), e, strerror(e));
  // Queued bytes are dropped before the error is reported.
  writeBuf_.Clear();
  SetError(e);
  DispatchEvent(STREAM_ERROR, static_cast<uint64_t>(e));
}

void Stream::CompleteConnect(uint32_t events) {
  UnMonitor(kModeConnecting);
  // SO_ERROR decides; a hang-up or error without one is still a failed connect.
  int soError = 0;
  socklen_t length = sizeof(soError);
  // A failed getsockopt leaves the decision to the poll bits below.
  if (getsockopt(GetFD(), SOL_SOCKET, SO_ERROR, &soError, &length) != 0) soError = 0;
  // Example: POLLHUP with SO_ERROR 0 still fails the connect, and it is reported as ECONNREFUSED.
  if (soError == 0 && (events & VQPoller::kErrorEvents) != 0) soError = ECONNREFUSED;
  if (soError != 0) {
    VQLOG(LOG_I, "Stream[%s - %d] C-Error[%s]", name_.c_str(), GetFD(), strerror(soError));
    SetError(soError);
    DispatchEvent(STREAM_ERROR, static_cast<uint64_t>(soError));
    return;
  }
  ClearTimeOut();
  // Bytes written while connecting go out now.
  if (!writeBuf_.IsEmpty()) Monitor(kModeWritePending);
  DispatchEvent(STREAM_CONNECTED, 0);
}

void Stream::HandleHangup(uint32_t events, int error) {
  // A hang-up is reported with the poller's error value as it is, without reading SO_ERROR.
  if ((events & POLLHUP) != 0) {
    DispatchEvent(STREAM_HANGUP, static_cast<uint64_t>(error));
    return;
  }
  // A socket's POLLERR is its pending error. A send or receive earlier in
  // the same pass may have taken it (SO_ERROR 0): an error already taken is
  // no error, and that call has reported it.
  int soError = 0;
  socklen_t length = sizeof(soError);
  if (getsockopt(GetFD(), SOL_SOCKET, SO_ERROR, &soError, &length) == 0) {
    if (soError == 0) {
      VQLOG(LOG_D, "Stream[%s - %d] error already taken", name_.c_str(), GetFD());
      return;
    }
    // SO_ERROR, when it can be read, replaces the poller's error value.
    error = soError;
  }
  DispatchEvent(STREAM_ERROR, static_cast<uint64_t>(error));
}

void Stream::DispatchEvent(int32_t event, uint64_t arg) {
  // Without a handler every event is dropped.
  if (handler_ != nullptr) handler_->HandleEvent(this, event, arg);
}

void Stream::HandleTimeOut(int64_t now) {
  (void)now;
  VQLOG(LOG_I, "Stream[%s - %d]", name_.c_str(), GetFD());
  {
    // Read lock before write lock, in the same order as Close.
    VQLock r(SyncReadLock());
    VQLock w(SyncWriteLock());
    readBuf_.Clear();
    writeBuf_.Clear();
  }
  SetError(ETIMEDOUT);
  // The handler then sees empty buffers and an ETIMEDOUT record.
  DispatchEvent(STREAM_TIMEOUT, 0);
}

// The argument carries the pointer's value, not the time itself.
void Stream::HandleTick(const int64_t* now) { DispatchEvent(STREAM_TICK, reinterpret_cast<uint64_t>(now)); }

// ---------------------------------------------------------------- system calls

ssize_t Stream::Recv(void* buffer, size_t size, int flags) {
  (void)flags;
  // Interrupted calls are retried. Other failures come back as a negative errno, as the stream
  // contract requires. The flags are not used.
  for (;;) {
    const ssize_t n = ::read(GetFD(), buffer, size);
    if (n >= 0) return n;
    if (errno != EINTR) return -errno;
  }
}

ssize_t Stream::Send(const void* data, size_t length, int flags) {
  (void)flags;
  for (;;) {
    const ssize_t n = ::write(GetFD(), data, length);
    if (n >= 0) return n;
    if (errno != EINTR) return -errno;
  }
}

ssize_t Stream::SendQueued() {
  const ssize_t n = Send(writeBuf_.Data(), writeBuf_.Length(), sendFlags_);
  // Only sends that moved bytes add to bytesSent_.
  if (n > 0) bytesSent_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
  return n;
}

// ---------------------------------------------------------------- owner calls

int64_t Stream::Read(uint64_t maximum, int flags, int timeoutSec) {
  VQLock hold(SyncReadLock());
  // A read already waiting on the poller is left alone. The 0 returned means nothing new happened,
  // not end of file.
  if ((GetMode() & kModeReadPending) != 0) return 0;
  continueReading_ = false;
  readTarget_ = maximum;
  recvFlags_ = flags;
  // Example: maximum 100 with 100 bytes held gives -ENOBUFS; with 60 held, Recv asks for 40.
  const uint64_t held = readBuf_.Length();
  // A receive of 0 bytes would look like end of file.
  if (maximum <= held) return -ENOBUFS;
  if (!readBuf_.Reserve(maximum - held)) return -ENOMEM;
  // Interest is off during the direct receive and is re-armed, with the deadline, only on
  // would-block.
  UnMonitor(kModeReadPending);
  const ssize_t n = Recv(readBuf_.Tail(), static_cast<size_t>(maximum - held), flags);
  if (n < 0) {
    const int e = static_cast<int>(-n);
    if (WouldBlock(e)) {
      SetTimeOut(timeoutSec);
      Monitor(kModeReadPending);
      return 0;
    }
    VQLOG(LOG_I, "Stream[%s - %d] R-Error[%s]", name_.c_str(), GetFD(), strerror(e));
    SetError(e);
    DispatchEvent(STREAM_ERROR, static_cast<uint64_t>(e));
    return -e;
  }
  readBuf_.AddLength(static_cast<uint32_t>(n));
  // The handler hears of the read before this call returns, end of file (0) included.
  DispatchEvent(STREAM_READ, static_cast<uint64_t>(n));
  if (readBuf_.IsClearAfterUse()) {
    readBuf_.Clear();
  } else {
    VQLOG(LOG_D, "Stream[%s - %d] read-paused", name_.c_str(), GetFD());
  }
  return n;
}

int64_t Stream::Write(const void* data, size_t length, int flags, int timeoutSec) {
  VQLock hold(SyncWriteLock());
  sendFlags_ = flags;
  // With nothing to add and nothing queued, no send is attempted.
  if (length == 0 && writeBuf_.IsEmpty()) return 0;
  if (!writeBuf_.Append(data, length)) return -ENOMEM;
  // While a connect or an earlier write waits, new bytes only queue behind, and the poller sends
  // them in order.
  if ((GetMode() & (kModeWritePending | kModeConnecting)) != 0) {
    // The poller sends these behind the bytes already queued. One line for
    // a stretch of them: a peer that stops reading would get one a message.
    if (!queuedTold_) VQLOG(LOG_D, "!W[%s - %d - %u]", name_.c_str(), GetFD(), static_cast<unsigned>(length));
    queuedTold_ = true;
    return 0;
  }
  queuedTold_ = false;
  // While corked, bytes gather until kCorkLimit is reached or Uncork runs.
  if (IsCorked() && writeBuf_.Length() < kCorkLimit) return 0;
  return SendWriteBuf(timeoutSec);
}

void Stream::Uncork() {
  // Only the call that actually clears the cork sends; a second Uncork returns at once.
  if (!corked_.exchange(false, std::memory_order_relaxed)) return;
  VQLock hold(SyncWriteLock());
  // Either there is nothing to send or the poller already owns the queue.
  if (writeBuf_.IsEmpty() || (GetMode() & (kModeWritePending | kModeConnecting)) != 0) return;
  SendWriteBuf(0);
}

// Answers the bytes sent now; on would-block, the bytes still queued; on failure, a negative
// errno. Example: 10000 bytes queued and 4000 sent answers 4000, and the other 6000 wait on write
// interest.
int64_t Stream::SendWriteBuf(int timeoutSec) {
  const ssize_t n = SendQueued();
  if (n > 0) {
    if (writeBuf_.Consume(static_cast<uint64_t>(n)) == 0) {
      DispatchEvent(STREAM_WRITTEN, static_cast<uint64_t>(n));
    } else {
      SetTimeOut(timeoutSec);
      Monitor(kModeWritePending);
    }
    return n;
  }
  const int e = n == 0 ? EAGAIN : static_cast<int>(-n);
  if (WouldBlock(e)) {
    SetTimeOut(timeoutSec);
    Monitor(kModeWritePending);
    return writeBuf_.Length();
  }
  VQLOG(LOG_I, "Stream[%s - %d] W-Error[%u - %d - %s]", name_.c_str(), GetFD(), writeBuf_.Length(), e, strerror(e));
  writeBuf_.Clear();
  SetError(e);
  DispatchEvent(STREAM_ERROR, static_cast<uint64_t>(e));
  return -e;
}

int64_t Stream::ReadLine(uint64_t maximum, int flags) {
  VQLock hold(SyncReadLock());
  readTarget_ = maximum;
  recvFlags_ = flags;
  // Each call starts from an empty buffer and, below, reads one byte at a time in blocking mode,
  // so it never consumes past the newline.
  readBuf_.Clear();
  // One byte more than the line may hold, for its terminating NUL.
  if (maximum == 0 || !readBuf_.Reserve(maximum + 1)) return 0;
  // Zeroed so that the line ends in NUL however short it is.
  memset(readBuf_.Tail(), 0, readBuf_.Room());
  UnMonitor(kModeReadPending);
  const int before = Fcntl(F_GETFL, 0);
  if (before < 0) return 0;
  const bool wasNonBlocking = (before & O_NONBLOCK) != 0;
  // The descriptor goes back to nonblocking at the end only if it was nonblocking before. If it
  // cannot be switched, the call answers 0 with no event.
  if (!SetNonBlocking(false)) return 0;

  uint64_t count = 0;
  bool newline = false;
  ssize_t rc = 0;
  while (count < maximum) {
    rc = Recv(readBuf_.Tail(), 1, flags);
    if (rc != 1) break;
    const uint8_t byte = *readBuf_.Tail();
    readBuf_.AddLength(1);
    ++count;
    if (byte == '\n') {
      newline = true;
      break;
    }
  }
  int64_t result = 0;
  // Example: "ab\n" gives count 3 and before_newline 2. line[2], the newline, becomes NUL and the
  // answer is 2.
  const uint64_t before_newline = newline ? count - 1 : count;
  if (before_newline > 0) {
    uint8_t* line = readBuf_.Data();
    // A CR before the newline is overwritten with NUL in place.
    if (newline && line[before_newline - 1] == '\r') {
      line[before_newline - 1] = 0;
    } else {
      line[before_newline] = 0;  // the newline, or just past the last byte read
    }
    result = static_cast<int64_t>(before_newline);
  }
  if (wasNonBlocking) SetNonBlocking(true);
  if (result > 0) {
    DispatchEvent(STREAM_READ, static_cast<uint64_t>(result));
    return result;
  }
  // An empty line, end of file and a failed receive all end here. The argument is the receive's
  // errno, or 0 when no receive failed.
  const int e = rc < 0 ? static_cast<int>(-rc) : 0;
  VQLOG(LOG_I, "Stream[%s - %d] RL-Error[%s]", name_.c_str(), GetFD(), strerror(e));
  SetError(e);
  DispatchEvent(STREAM_ERROR, static_cast<uint64_t>(e));
  return 0;
}

// ---------------------------------------------------------------- interest

VQPoller* Stream::GetPoller() const { return handler_ != nullptr ? handler_->GetPoller() : nullptr; }

void Stream::ArmEvents(uint16_t events) {
  VQPoller* poller = GetPoller();
  // Without a poller there is nothing to arm.
  if (poller != nullptr) poller->Monitor(this, events);
}

void Stream::DisarmEvents(uint16_t events) {
  VQPoller* poller = GetPoller();
  if (poller != nullptr) poller->UnMonitor(this, events);
}

void Stream::Monitor(uint64_t bit) {
  // Without a poller the mode bit is not set either, so a stream with no handler never looks
  // pending. Only the read and write bits are handled.
  if (GetPoller() == nullptr) return;
  if (bit == kModeReadPending) {
    SetModeBits(bit);
    ArmEvents(VQPoller::kReadEvents);
  } else if (bit == kModeWritePending) {
    SetModeBits(bit);
    ArmEvents(VQPoller::kWriteEvents);
  } else {
    VQLOG(LOG_D, "Stream[%s - %d] skipping st[%d]", name_.c_str(), GetFD(), static_cast<int>(bit));
  }
}

void Stream::UnMonitor(uint64_t bit) {
  if (GetPoller() == nullptr) return;
  if (bit == kModeReadPending) {
    ClearModeBits(bit);
    DisarmEvents(VQPoller::kReadEvents);
  } else if (bit == kModeWritePending || bit == kModeConnecting) {
    // Connecting and write pending share the write interest: it stays armed
    // while the other still needs it.
    const uint64_t other = bit == kModeWritePending ? kModeConnecting : kModeWritePending;
    // Example: write pending clears while connecting is still set. before then holds
    // kModeConnecting, so write interest stays armed for the connect.
    const uint64_t before = mode_.fetch_and(~bit, std::memory_order_acq_rel);
    if ((before & other) == 0) DisarmEvents(VQPoller::kWriteEvents);
  } else {
    VQLOG(LOG_D, "Stream[%s - %d] skipping st[%d]", name_.c_str(), GetFD(), static_cast<int>(bit));
  }
}

// ---------------------------------------------------------------- set-up

void Stream::SetHandler(StreamHandler* handler) {
  // Leaving a handler also leaves its poller. The mode resets to 0, so no pending bit outlives
  // that registration.
  if (handler_ != nullptr) {
    VQPoller* poller = handler_->GetPoller();
    if (poller != nullptr) poller->Remove(this);
    SetMode(0);
  }
  handler_ = handler;
}

void Stream::SetFD(int fd) {
  const int old = GetFD();
  // Adopting the descriptor already held does nothing, so that descriptor is not closed under the
  // stream.
  if (fd == old) return;
  VQPoller* poller = GetPoller();
  // Interest, read state and status flags are captured before Close clears them.
  const uint16_t events = poller != nullptr ? poller->GetEvents(this) : 0;
  const uint64_t readBits = GetMode() & (kModeReadPending | kModeListening);
  const uint64_t readTarget = readTarget_;
  const int recvFlags = recvFlags_;
  const int flags = old >= 0 ? Fcntl(F_GETFL, 0) : -1;
  Close();
  fd_.store(fd, std::memory_order_release);
  // A stream that adopts a descriptor is open again, not closed.
  if (fd >= 0) SetMode(kModeNew);
  // The old descriptor's status flags, O_NONBLOCK included, are copied onto the new one.
  if (flags >= 0 && fd >= 0) Fcntl(F_SETFL, flags);
  // Read interest carries over; a connect or queued write belonged to the old
  // descriptor (Close emptied the buffers).
  if (fd >= 0 && (events & VQPoller::kReadEvents) != 0 && readBits != 0) {
    SetModeBits(readBits);
    readTarget_ = readTarget;
    recvFlags_ = recvFlags;
    ArmEvents(VQPoller::kReadEvents);
  }
  VQLOG(LOG_D, "Stream[%s - %d -> %d] flg<%d> events<%d>", name_.c_str(), old, fd, flags, events);
}

int Stream::Fcntl(int command, long argument) {
  const int fd = GetFD();
  // With no descriptor the answer is -EBADF, and the error record is left untouched.
  if (fd < 0) return -EBADF;
  const int rv = fcntl(fd, command, argument);
  if (rv == -1) {
    const int e = errno;
    VQLOG(LOG_I, "Stream[%s - %d] F-Error[%d - %s]", name_.c_str(), fd, command, strerror(e));
    SetError(e);
    return -e;
  }
  if (command == F_SETFL) {
    // After F_SETFL the cache holds what the kernel then reports, not the value that was asked
    // for.
    const int now = fcntl(fd, F_GETFL);
    if (now >= 0) {
      flagCache_ = static_cast<uint64_t>(now);
      flagCacheValid_ = true;
    }
  } else if (command == F_GETFL) {
    flagCache_ = static_cast<uint64_t>(rv);
    flagCacheValid_ = true;
  }
  return rv;
}

bool Stream::SetNonBlocking(bool on) {
  // Read the real flags once: applying a cache that was never filled would
  // clear the descriptor's other status flags.
  if (!flagCacheValid_ && Fcntl(F_GETFL, 0) < 0) return false;
  const bool wasBlocking = (flagCache_ & O_NONBLOCK) == 0;
  if (on != wasBlocking) return wasBlocking;  // already as wished
  const uint64_t wanted = on ? (flagCache_ | O_NONBLOCK) : (flagCache_ & ~static_cast<uint64_t>(O_NONBLOCK));
  return Fcntl(F_SETFL, static_cast<long>(wanted)) >= 0;
}

bool Stream::IsAlive() {
  const int fd = GetFD();
  if (fd < 0) return false;
  uint8_t byte;
  // Peeks without consuming or blocking. Data means alive, 0 means the peer closed, would-block
  // means alive with nothing to read, and any other error means not alive.
  const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return true;
  if (n == 0) return false;  // the peer has closed
  return errno == EAGAIN || errno == EWOULDBLOCK;
}

void Stream::DoSync() {
  VQLOG(LOG_D, "fd[%d - %#lx - %u]", GetFD(), reinterpret_cast<unsigned long>(this), IsSynced() ? 1u : 0u);
  synced_.store(true, std::memory_order_release);
}

void Stream::Close() {
  VQLock r(SyncReadLock());
  VQLock w(SyncWriteLock());
  VQPoller* poller = GetPoller();
  if (poller != nullptr) poller->Remove(this);  // before the descriptor goes: the poller finds us by it
  // The exchange makes sure the descriptor is closed once, even if Close runs twice.
  const int fd = fd_.exchange(-1, std::memory_order_acq_rel);
  if (fd != -1 && ::close(fd) != 0) VQLOG(LOG_D, "close error<%s>", strerror(errno));
  flagCache_ = 0;
  flagCacheValid_ = false;
  readBuf_.Free();
  writeBuf_.Free();
  // All state returns to that of a closed stream; SetFD marks the stream new again when it adopts
  // a descriptor.
  SetMode(kModeClosed);
  continueReading_ = false;
  sendFlags_ = 0;
  recvFlags_ = 0;
  deadline_.store(0, std::memory_order_release);
  readTarget_ = 0;
}

// ---------------------------------------------------------------- time-out and errors

void Stream::SetTimeOut(int seconds) {
  // Example: Now 1000 and seconds 30 give a deadline of 1030. A value of 0 or less clears the
  // deadline.
  deadline_.store(seconds > 0 ? VQClock::Now() + seconds : 0, std::memory_order_release);
}

bool Stream::IsTimedOut(int64_t now) const {
  const int64_t deadline = GetDeadline();
  // The deadline must be strictly past: at now 1030 the stream has not timed out, at 1031 it has.
  // A deadline of 0 never times out.
  return deadline > 0 && deadline < now;
}

void Stream::SetError(int error) {
  // 0 means no error and leaves the record unchanged.
  if (error == 0) return;
  SetErrorRecord(error, 0, 0, strerror(error));
}

bool Stream::SetErrorRecord(int32_t sysError, int32_t libError, int32_t libDetail, const std::string& text) {
  if (sysError == 0 && libError == 0 && libDetail == 0) return false;
  VQLock hold(&errorLock_);
  // The first error wins. Later ones are dropped and false is returned, so the record shows the
  // cause and not what followed from it.
  if (!error_.IsEmpty()) return false;
  error_.sysError = sysError;
  error_.libError = libError;
  error_.libDetail = libDetail;
  error_.text = text;
  return true;
}

void Stream::ReplaceError(int32_t sysError, int32_t libError, int32_t libDetail, const std::string& text) {
  // Unlike SetErrorRecord, this overwrites any earlier error, with all-zero values as well.
  VQLock hold(&errorLock_);
  error_.sysError = sysError;
  error_.libError = libError;
  error_.libDetail = libDetail;
  error_.text = text;
}

StreamError Stream::GetError() const {
  VQLock hold(&errorLock_);
  // A copy is taken under the lock, so the caller never sees a half-written record.
  return error_;
}

bool Stream::HasError() const {
  VQLock hold(&errorLock_);
  return !error_.IsEmpty();
}
