// Named threads, recursive locks and timed waits: the only way the program
// makes a thread, and the locks every shared structure uses.
//
// Stopping: VQThread::Stop marks the thread stopped and sends it SIGUSR1, which
// only interrupts the blocking call it sits in (poll, nanosleep, ... return
// EINTR). The thread's loop must test VQThread::IsStopRequested() and return;
// the cleanup function then runs on the thread as after a normal end, and the
// owner joins it (Join, the next Start, or the destructor).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

// A recursive mutex. When it could not be made, Lock and Unlock do nothing and
// return 0. Lock order where two stream locks are taken: read before write.
class VQMutex {
 public:
  VQMutex();
  ~VQMutex();
  VQMutex(const VQMutex&) = delete;
  VQMutex& operator=(const VQMutex&) = delete;

  // pthread result (0 = success).
  int Lock();
  int Unlock();
  bool IsInitialized() const { return initialized_; }

 private:
  friend class VQWait;  // waits on the raw mutex
  bool initialized_ = false;
  pthread_mutexattr_t attr_;
  pthread_mutex_t mutex_;
};

// Holds a VQMutex for one scope; a null mutex holds nothing.
class VQLock {
 public:
  explicit VQLock(VQMutex* mutex) : mutex_(mutex) {
    if (mutex_ != nullptr) mutex_->Lock();
  }
  ~VQLock() {
    if (mutex_ != nullptr) mutex_->Unlock();
  }
  VQLock(const VQLock&) = delete;
  VQLock& operator=(const VQLock&) = delete;

 private:
  VQMutex* mutex_;
};

// A timed wait on the monotonic clock. Signal leaves a mark that the next Wait
// consumes, so a signal given just before the wait is not lost, and a spurious
// wake-up does not end the wait. The time-out is fixed at construction; 0 s and
// 0 ns mean no time limit.
class VQWait {
 public:
  VQWait(int32_t seconds, int64_t nanoseconds);
  ~VQWait();
  VQWait(const VQWait&) = delete;
  VQWait& operator=(const VQWait&) = delete;

  // 0 when signalled (the mark is consumed), ETIMEDOUT when the time-out
  // passed, ENOMEM when the wait could not be made, another errno otherwise.
  int Wait();
  // Waits until done() answers true (tested under the wait's lock, first before
  // any waiting) or the time-out passes: 0 or ETIMEDOUT as Wait. Whoever changes
  // what done() reads calls Signal or Broadcast afterwards.
  template <typename Pred>
  int WaitUntil(Pred done);
  // Wakes one waiter (or marks the next Wait): 0, or ENOMEM when not made.
  int Signal();
  // Wakes every thread waiting now and leaves the mark for a later Wait.
  int Broadcast();
  // Drops a mark nobody consumed.
  void Reset();

 private:
  // The wait proper; mutex_ is held exactly once by the caller (the condition
  // wait releases only one level of the recursive lock).
  template <typename Pred>
  int WaitLocked(Pred& done);
  // Absolute monotonic deadline of a wait starting now.
  bool GetDeadline(struct timespec* deadline) const;
  // One wait on the condition variable under mutex_; 0, ETIMEDOUT or errno.
  int WaitOnce(const struct timespec* deadline);
  void SetWaiting(bool on);

  bool initialized_ = false;
  int32_t seconds_;
  int64_t nanoseconds_;
  VQMutex mutex_;
  pthread_cond_t cond_;
  bool signalled_ = false;
  uint64_t generation_ = 0;  // counts broadcasts
};

class VQThread {
 public:
  using RunFunc = int64_t (*)(void* arg);
  using CleanupFunc = void (*)(void* arg);

  // name may be null ("UNKNOWN").
  VQThread(RunFunc run, void* runArg, CleanupFunc cleanup, void* cleanupArg, const char* name);
  // Stops and joins a thread that was started and not yet joined, then leaves
  // the registry.
  ~VQThread();
  VQThread(const VQThread&) = delete;
  VQThread& operator=(const VQThread&) = delete;

  // Creates a joinable thread. A previous thread of this object that has ended
  // is joined first; while it still runs, Start is refused (false).
  bool Start();
  // Asks the thread to stop and interrupts its blocking call; returns at once.
  // True when nothing runs, when a stop was already asked, or when the signal
  // was sent.
  bool Stop();
  // Joins the thread: 0, EINVAL when none was started, ESRCH when it was
  // already joined, EDEADLK on the thread itself, else pthread_join's error.
  int Join();
  // pthread_kill result; EINVAL when never started, ESRCH once joined.
  int Kill(int signo);

  bool IsRunning() const { return running_.load(std::memory_order_acquire); }
  // Running and the caller is this thread.
  bool IsSelf() const;
  bool IsWaiting() const { return waiting_.load(std::memory_order_relaxed); }
  bool IsStopping() const { return stopRequested_.load(std::memory_order_acquire); }
  int64_t GetResult() const { return result_.load(std::memory_order_acquire); }
  const std::string& GetName() const { return name_; }
  pthread_t GetId() const { return id_; }

  // One nanosleep: true when the whole span was slept; false after a W line
  // when it failed or was interrupted (the rest is not slept).
  static bool Sleep(int64_t seconds, int64_t nanoseconds);
  static pthread_t Self() { return pthread_self(); }
  static int Yield();
  // True on a VQThread whose stop was asked; false on other threads.
  static bool IsStopRequested();
  // The calling thread's VQThread, or null (main thread, foreign threads).
  static VQThread* Current();
  // Number of registry entries (thread id -> VQThread).
  static size_t RegistrySize();

 private:
  friend class VQWait;
  static void* RunWrapper(void* self);
  static void ExitHandler(int signo);

  pthread_t id_ = 0;
  RunFunc run_;
  void* runArg_;
  CleanupFunc cleanup_;
  void* cleanupArg_;
  std::string name_;
  std::atomic<bool> running_{false};
  std::atomic<int64_t> result_{0};
  std::atomic<bool> waiting_{false};
  std::atomic<bool> stopRequested_{false};
  // Set by the SIGUSR1 handler (only lock-free stores happen there).
  std::atomic<int> stopSignal_{0};
  // A thread was created and not yet joined.
  bool joinable_ = false;
};

template <typename Pred>
int VQWait::WaitUntil(Pred done) {
  if (!initialized_) return 12;
  VQLock hold(&mutex_);
  return WaitLocked(done);
}

template <typename Pred>
int VQWait::WaitLocked(Pred& done) {
  struct timespec deadline;
  const bool timed = seconds_ > 0 || nanoseconds_ > 0;
  if (timed && !GetDeadline(&deadline)) return errno;
  SetWaiting(true);
  int rv = 0;
  while (!done()) {
    rv = WaitOnce(timed ? &deadline : nullptr);
    if (rv != 0) {
      if (done()) rv = 0;
      break;
    }
  }
  SetWaiting(false);
  return rv;
}
