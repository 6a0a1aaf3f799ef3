// Asynchronous descriptor streams. A Stream owns a descriptor, a read buffer and
// a write buffer; it reads and writes without blocking, arms and disarms its
// interest on the VQPoller of its StreamHandler, and reports every outcome to
// that handler as a StreamEvent with one 64-bit argument.
//
// Return contract of the I/O calls (Recv, Send, Read, Write, ReadLine, Fcntl):
// a count >= 0 (0 at end of stream where that applies) or a negative errno.
//
// Threads: a stream is used from the thread of its handler's poller. After
// DoSync, Read/HandleRead hold the read lock and Write/HandleWrite the write
// lock for their whole run (events dispatched included), so two threads may
// read and write it; the locks are recursive, taken read before write.
//
// Lifetime: a stream does not own its handler. Close it (or Remove it from its
// poller) before destroying it; the destructor closes nothing. A handler must
// not destroy a stream from inside one of that stream's events.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "common/streambuf.h"
#include "common/vqthread.h"

class Stream;
class VQPoller;

enum StreamEvent : int32_t {
  STREAM_CONNECTED = 0,  // 0
  STREAM_ACCEPT = 1,     // 0
  STREAM_READ = 2,       // bytes just read (0 = end of file)
  STREAM_WRITTEN = 3,    // bytes written by the send that emptied the write buffer
  STREAM_HANGUP = 4,     // error number given by the poller (0)
  STREAM_ERROR = 5,      // error number
  STREAM_TIMEOUT = 6,    // 0
  STREAM_TICK = 7,       // address of the poller's current time (const int64_t*), valid during the event
  STREAM_EVENT_COUNT = 8
};

// "STREAM_READ" etc.; "STREAM_?" for codes outside the list.
const char* StreamEventName(int32_t event);

// STREAM_TICK's argument as the time it points at.
inline int64_t StreamTickTime(uint64_t arg) { return *reinterpret_cast<const int64_t*>(arg); }

// The receiver of a stream's events. It also holds the poller with which its
// streams are watched (not owned); a stream reaches its poller only through it.
class StreamHandler {
 public:
  explicit StreamHandler(VQPoller* poller = nullptr) : poller_(poller) {}
  virtual ~StreamHandler() = default;
  virtual void HandleEvent(Stream* stream, int32_t event, uint64_t arg) = 0;

  VQPoller* GetPoller() const { return poller_; }
  void SetPoller(VQPoller* poller) { poller_ = poller; }

 private:
  VQPoller* poller_;  // not owned
};

// The first error a stream met: all values 0 and an empty text mean none.
struct StreamError {
  int32_t sysError = 0;   // errno (or a resolver code, see ReplaceError)
  int32_t libError = 0;   // library code of the TLS layer or the HTTP client
  int32_t libDetail = 0;  // library detail code
  std::string text;
  bool IsEmpty() const { return sysError == 0 && libError == 0 && libDetail == 0; }
};

class Stream {
 public:
  // Mode bits.
  static constexpr uint64_t kModeNew = 0x1;
  static constexpr uint64_t kModeConnecting = 0x2;  // connect in progress, write interest armed
  static constexpr uint64_t kModeListening = 0x4;
  static constexpr uint64_t kModeReadPending = 0x8;    // read interest armed
  static constexpr uint64_t kModeWritePending = 0x10;  // write interest armed
  static constexpr uint64_t kModeClosed = 0x20;        // the whole mode after Close

  Stream();

  // ---- virtual operations, in this order ----
  // Readiness for reading: accept on a listener, else drain the descriptor
  // into the read buffer until it would block, dispatching STREAM_READ.
  virtual void HandleRead(uint32_t events, int error);
  // Readiness for writing: completes a connect (SO_ERROR decides) or sends the
  // queued bytes.
  virtual void HandleWrite(uint32_t events, int error);
  // STREAM_HANGUP when POLLHUP is among the events, with the given error
  // number. Otherwise STREAM_ERROR: on a socket with its pending error
  // (SO_ERROR), and nothing when none is pending; on another descriptor
  // with the given error number.
  virtual void HandleHangup(uint32_t events, int error);
  // Hands the event to the handler (nothing without one).
  virtual void DispatchEvent(int32_t event, uint64_t arg);
  // One receive / send: a count >= 0 or a negative errno (EINTR retried).
  // The base uses read(2)/write(2) and ignores the flags.
  virtual ssize_t Recv(void* buffer, size_t size, int flags);
  virtual ssize_t Send(const void* data, size_t length, int flags);
  // Releases buffers (zero-filled), locks and texts; closes nothing.
  virtual ~Stream();
  // True when the change to the wish succeeded or the descriptor was blocking
  // before the call; false for a request not to block on a descriptor that
  // already does not block and for a failed change.
  virtual bool SetNonBlocking(bool on);
  // False when closed, when the peer has closed (a peek reads 0) or a peek
  // fails with an error other than EAGAIN.
  virtual bool IsAlive();
  // Routes one poll result: the read path when read interest or listening is
  // armed and read readiness came, then the write path when write interest or
  // a connect is armed and write readiness came; a hang-up or error alone goes
  // to HandleHangup. Readiness for an interest no longer armed is dropped.
  virtual void HandlePoll(uint32_t events, int error);
  // Empties both buffers, records ETIMEDOUT when no error is recorded,
  // dispatches STREAM_TIMEOUT. Mode and deadline stay.
  virtual void HandleTimeOut(int64_t now);
  // STREAM_TICK with the address of now.
  virtual void HandleTick(const int64_t* now);
  // Switches to locked reads and writes; never switched back.
  virtual void DoSync();
  // Leaves the poller, closes the descriptor, empties both buffers; mode 0x20.
  // The handler, name, error record and synchronised flag stay.
  virtual void Close();

  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // ---- other operations ----
  // Reads into the read buffer up to a fill of `maximum` bytes. Data waiting:
  // STREAM_READ is dispatched before the return and no interest stays armed;
  // nothing waiting: 0, read interest armed with the time-out (seconds, 0 =
  // none) and the data comes as STREAM_READ from HandleRead, which then keeps
  // reading. Returns the count read (0 also for a read already pending, or end
  // of file after STREAM_READ 0), -ENOMEM when the buffer cannot grow (no
  // event), -ENOBUFS when `maximum` is not above the bytes held, or -errno after
  // STREAM_ERROR.
  int64_t Read(uint64_t maximum, int flags, int timeoutSec);
  // Queues and sends. All sent: STREAM_WRITTEN before the return, the count.
  // Partly sent or would block: write interest armed (the rest goes out from
  // the poller) and the count sent, or the queued length when nothing went.
  // A write already pending: 0, the bytes queue behind. -ENOMEM when the buffer
  // cannot grow (no event), -errno after STREAM_ERROR.
  int64_t Write(const void* data, size_t length, int flags, int timeoutSec);
  // Corked, Write only queues (0), until kCorkLimit bytes are held: a burst of
  // small messages then leaves in one send. Uncork sends what is queued, as
  // Write would (events included). The owner's thread corks and uncorks;
  // other threads' writes meanwhile queue behind.
  static constexpr uint32_t kCorkLimit = 32 * 1024;
  // Bytes of the write buffer the socket has taken since the stream was made:
  // what actually left, not what was queued. Any thread may read it.
  uint64_t GetBytesSent() const { return bytesSent_.load(std::memory_order_relaxed); }
  void Cork() { corked_.store(true, std::memory_order_relaxed); }
  void Uncork();
  bool IsCorked() const { return corked_.load(std::memory_order_relaxed); }
  // Blocking read of one line (at most `maximum` bytes): the count of bytes
  // before the newline, with the line NUL-terminated in the read buffer and
  // STREAM_READ dispatched; 0 after STREAM_ERROR for an empty line, end of
  // file or an error.
  int64_t ReadLine(uint64_t maximum, int flags);
  // kModeReadPending or kModeWritePending: sets the bit and arms its interest.
  void Monitor(uint64_t bit);
  // kModeReadPending, kModeWritePending or kModeConnecting: clears the bit and
  // disarms its interest.
  void UnMonitor(uint64_t bit);
  // Leaves the current handler's poller (clearing the whole mode) and takes
  // the new handler (may be null).
  void SetHandler(StreamHandler* handler);
  // Adopts a descriptor: closes the old one (virtual Close), copies its status
  // flags to the new one and re-arms read interest that was armed.
  void SetFD(int fd);
  // fcntl on the descriptor: its result, or -errno (recorded); -EBADF when closed.
  int Fcntl(int command, long argument);
  // Deadline := now + seconds when seconds > 0, else none.
  void SetTimeOut(int seconds);
  // A deadline is set and earlier than now.
  bool IsTimedOut(int64_t now) const;
  // Records error into an empty record, with its strerror text.
  void SetError(int error);
  // Records all values and text into an empty record; false when one was
  // already recorded (the first error sticks).
  bool SetErrorRecord(int32_t sysError, int32_t libError, int32_t libDetail, const std::string& text);
  // Overwrites whatever was recorded (resolver failures, rejected servers).
  void ReplaceError(int32_t sysError, int32_t libError, int32_t libDetail, const std::string& text);
  StreamError GetError() const;
  bool HasError() const;

  int GetFD() const { return fd_.load(std::memory_order_acquire); }
  uint64_t GetMode() const { return mode_.load(std::memory_order_acquire); }
  bool IsSynced() const { return synced_.load(std::memory_order_acquire); }
  StreamHandler* GetHandler() const { return handler_; }
  // The handler's poller, or null.
  VQPoller* GetPoller() const;
  // Set before the stream is shared between threads.
  const std::string& GetName() const { return name_; }
  void SetName(const std::string& name) { name_ = name; }
  int64_t GetDeadline() const { return deadline_.load(std::memory_order_acquire); }
  uint64_t GetReadTarget() const { return readTarget_; }
  // The buffers belong to the thread holding the matching lock (or the
  // poller's thread when not synchronised). Handlers copy data out of the read
  // buffer during STREAM_READ.
  StreamBuf& GetReadBuf() { return readBuf_; }
  StreamBuf& GetWriteBuf() { return writeBuf_; }
  VQMutex& GetReadLock() { return readLock_; }
  VQMutex& GetWriteLock() { return writeLock_; }

 protected:
  // Frames of the poller-thread paths (subclasses' read loops included),
  // told when the stream is destroyed under them so they stop touching it.
  struct LifeGuard {
    explicit LifeGuard(Stream* s) : stream(s), prev(s->guards_) { s->guards_ = this; }
    ~LifeGuard() {
      if (!gone) stream->guards_ = prev;
    }
    Stream* stream;
    LifeGuard* prev;
    bool gone = false;
  };
  void SetModeBits(uint64_t bits) { mode_.fetch_or(bits, std::memory_order_acq_rel); }
  void ClearModeBits(uint64_t bits) { mode_.fetch_and(~bits, std::memory_order_acq_rel); }
  void SetMode(uint64_t mode) { mode_.store(mode, std::memory_order_release); }
  // Adds / removes raw poll events on the handler's poller (connect and listen
  // arm their interest this way); nothing without a handler or poller.
  void ArmEvents(uint16_t events);
  void DisarmEvents(uint16_t events);
  // Drops the deadline once the operation that waited for it completed.
  void ClearTimeOut() { deadline_.store(0, std::memory_order_release); }
  // The stream's lock when synchronised, else null (for VQLock).
  VQMutex* SyncReadLock() { return IsSynced() ? &readLock_ : nullptr; }
  VQMutex* SyncWriteLock() { return IsSynced() ? &writeLock_ : nullptr; }

 private:
  // Sends the whole write buffer once: the send's result.
  ssize_t SendQueued();
  // Write's sending of the queue (the write lock held): the count sent, the
  // queued length, or -errno after STREAM_ERROR.
  int64_t SendWriteBuf(int timeoutSec);
  void CompleteConnect(uint32_t events);

  std::atomic<int> fd_{-1};
  uint64_t flagCache_ = 0;
  bool flagCacheValid_ = false;
  std::string name_;
  std::atomic<int64_t> deadline_{0};
  bool continueReading_ = false;
  std::atomic<bool> corked_{false};
  std::atomic<uint64_t> bytesSent_{0};
  std::atomic<bool> synced_{false};
  VQMutex readLock_;
  VQMutex writeLock_;
  StreamHandler* handler_ = nullptr;  // not owned
  std::atomic<uint64_t> mode_{kModeNew};
  int sendFlags_ = 0;
  // Write told the current stretch of writes queued behind a send (write lock).
  bool queuedTold_ = false;
  int recvFlags_ = 0;
  uint64_t readTarget_ = 0;
  StreamBuf writeBuf_;
  StreamBuf readBuf_;
  mutable VQMutex errorLock_;  // guards error_
  StreamError error_;
  LifeGuard* guards_ = nullptr;
};
