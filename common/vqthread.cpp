#include "common/vqthread.h"

#include <sched.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "common/apputil.h"
#include "common/log.h"

namespace {

// Thread id -> VQThread. Held only for the map operation itself; the signal
// handler never touches it (it reaches its thread through t_current).
struct Registry {
  std::mutex lock;
  std::unordered_map<pthread_t, VQThread*> map;
};

Registry& GetRegistry() {
  // Built before main (static initialisation of the first user) and kept to
  // exit: threads may still look themselves up while statics are destroyed.
  static Registry* registry = new Registry;
  return *registry;
}

[[maybe_unused]] const Registry& g_registryAtStart = GetRegistry();

// initial-exec keeps the access async-signal-safe inside ExitHandler.
__attribute__((tls_model("initial-exec"))) thread_local VQThread* t_current = nullptr;

}  // namespace

// ---------------------------------------------------------------- VQMutex

VQMutex::VQMutex() {
  int rv = pthread_mutexattr_init(&attr_);
  if (rv != 0) {
    VQLOG(LOG_W, "mutex_init error<%s>", strerror(rv));
    return;
  }
  rv = pthread_mutexattr_settype(&attr_, PTHREAD_MUTEX_RECURSIVE);
  if (rv != 0) {
    pthread_mutexattr_destroy(&attr_);
    VQLOG(LOG_W, "mutexattr_settype error<%s>", strerror(rv));
    return;
  }
  rv = pthread_mutex_init(&mutex_, &attr_);
  if (rv != 0) {
    pthread_mutexattr_destroy(&attr_);
    VQLOG(LOG_W, "mutex_init error<%s>", strerror(rv));
    return;
  }
  initialized_ = true;
}

VQMutex::~VQMutex() {
  if (!initialized_) return;
  pthread_mutex_destroy(&mutex_);
  pthread_mutexattr_destroy(&attr_);
}

int VQMutex::Lock() { return initialized_ ? pthread_mutex_lock(&mutex_) : 0; }

int VQMutex::Unlock() { return initialized_ ? pthread_mutex_unlock(&mutex_) : 0; }

// ---------------------------------------------------------------- VQWait

VQWait::VQWait(int32_t seconds, int64_t nanoseconds) : seconds_(seconds), nanoseconds_(nanoseconds) {
  pthread_condattr_t attr;
  int rv = pthread_condattr_init(&attr);
  if (rv == 0) {
    // Time-outs must not move with the wall clock.
    rv = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (rv == 0) rv = pthread_cond_init(&cond_, &attr);
    pthread_condattr_destroy(&attr);
  }
  initialized_ = rv == 0 && mutex_.IsInitialized();
  if (rv != 0) {
    VQLOG(LOG_E, "pthread_cond_init error<%s>", strerror(rv));
  } else if (!initialized_) {
    pthread_cond_destroy(&cond_);
  }
}

VQWait::~VQWait() {
  if (initialized_) pthread_cond_destroy(&cond_);
}

bool VQWait::GetDeadline(struct timespec* deadline) const {
  if (clock_gettime(CLOCK_MONOTONIC, deadline) != 0) return false;
  // Carry the nanoseconds so the part stays below one second.
  int64_t ns = deadline->tv_nsec + nanoseconds_ % 1000000000LL;
  int64_t s = static_cast<int64_t>(deadline->tv_sec) + seconds_ + nanoseconds_ / 1000000000LL + ns / 1000000000LL;
  deadline->tv_sec = static_cast<time_t>(s);
  deadline->tv_nsec = static_cast<long>(ns % 1000000000LL);
  return true;
}

int VQWait::WaitOnce(const struct timespec* deadline) {
  if (deadline == nullptr) return pthread_cond_wait(&cond_, &mutex_.mutex_);
  return pthread_cond_timedwait(&cond_, &mutex_.mutex_, deadline);
}

void VQWait::SetWaiting(bool on) {
  if (t_current != nullptr) t_current->waiting_.store(on, std::memory_order_relaxed);
}

int VQWait::Wait() {
  if (!initialized_) return 12;
  int rv = 0;
  {
    // The mark is read and consumed under the lock; a broadcast also ends the
    // waits that were under way when it came.
    VQLock hold(&mutex_);
    const uint64_t generation = generation_;
    auto done = [this, generation] {
      if (signalled_) {
        signalled_ = false;
        return true;
      }
      return generation_ != generation;
    };
    rv = WaitLocked(done);
  }
  VQLOG(LOG_D, "rv<%s>", strerror(rv));
  return rv;
}

int VQWait::Signal() {
  if (!initialized_) return 12;
  VQLock hold(&mutex_);
  signalled_ = true;
  return pthread_cond_signal(&cond_);
}

int VQWait::Broadcast() {
  if (!initialized_) return 12;
  VQLock hold(&mutex_);
  signalled_ = true;
  ++generation_;
  return pthread_cond_broadcast(&cond_);
}

void VQWait::Reset() {
  VQLock hold(&mutex_);
  signalled_ = false;
}

// ---------------------------------------------------------------- VQThread

VQThread::VQThread(RunFunc run, void* runArg, CleanupFunc cleanup, void* cleanupArg, const char* name)
    : run_(run), runArg_(runArg), cleanup_(cleanup), cleanupArg_(cleanupArg), name_(name != nullptr ? name : "UNKNOWN") {
  VQLOG(LOG_D, "name<%s>", name_.c_str());
}

VQThread::~VQThread() {
  VQLOG(LOG_D, "name<%s>", name_.c_str());
  if (joinable_) {
    Stop();
    Join();
  }
  if (id_ != 0) {
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> hold(registry.lock);
    auto it = registry.map.find(id_);
    if (it != registry.map.end() && it->second == this) registry.map.erase(it);
  }
}

bool VQThread::Start() {
  if (joinable_) {
    if (IsRunning()) {
      VQLOG(LOG_W, "Thread-%s still running", name_.c_str());
      return false;
    }
    Join();
  }
  // The handler is in place before any thread could be sent SIGUSR1. No
  // SA_RESTART: the signal must interrupt the thread's blocking call.
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = &VQThread::ExitHandler;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGUSR1, &action, nullptr) != 0) VQLOG(LOG_W, "sigaction error<%s>", strerror(errno));

  pthread_attr_t attr;
  int rv = pthread_attr_init(&attr);
  if (rv != 0) {
    VQLOG(LOG_E, "pthread_attr_init error<%s>", strerror(rv));
    id_ = 0;
    return false;
  }
  rv = pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
  if (rv != 0) VQLOG(LOG_W, "pthread_attr_setscope error<%s>", strerror(rv));
  rv = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
  if (rv != 0) VQLOG(LOG_W, "pthread_attr_setdetachstate error<%s>", strerror(rv));

  // Running from here on, so that a Stop right after Start is not lost.
  stopRequested_.store(false, std::memory_order_release);
  stopSignal_.store(0, std::memory_order_relaxed);
  result_.store(0, std::memory_order_relaxed);
  running_.store(true, std::memory_order_release);
  pthread_t id = 0;
  rv = pthread_create(&id, &attr, &VQThread::RunWrapper, this);
  pthread_attr_destroy(&attr);
  if (rv != 0) {
    VQLOG(LOG_E, "pthread_create error<%s>", strerror(rv));
    running_.store(false, std::memory_order_release);
    id_ = 0;
  } else {
    id_ = id;
    joinable_ = true;
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> hold(registry.lock);
    registry.map[id_] = this;
  }
  VQLOG(LOG_D, "Thread-%s Started = %s", name_.c_str(), id_ != 0 ? "YES" : "NO");
  return id_ != 0;
}

bool VQThread::Stop() {
  if (!IsRunning() || stopRequested_.exchange(true, std::memory_order_acq_rel)) return true;
  int rv = pthread_kill(id_, SIGUSR1);
  if (rv != 0) {
    VQLOG(LOG_W, "pthread-cancel error<%s>", strerror(rv));
    return false;
  }
  return true;
}

int VQThread::Join() {
  if (id_ == 0) return EINVAL;
  if (!joinable_) return ESRCH;
  if (pthread_equal(id_, pthread_self())) return EDEADLK;
  int rv = pthread_join(id_, nullptr);
  if (rv == 0) joinable_ = false;
  return rv;
}

int VQThread::Kill(int signo) {
  if (id_ == 0) return EINVAL;
  // A joined thread's id may already name another thread.
  if (!joinable_) return ESRCH;
  return pthread_kill(id_, signo);
}

bool VQThread::IsSelf() const { return IsRunning() && t_current == this; }

bool VQThread::Sleep(int64_t seconds, int64_t nanoseconds) {
  struct timespec span;
  span.tv_sec = static_cast<time_t>(seconds + nanoseconds / 1000000000LL);
  span.tv_nsec = static_cast<long>(nanoseconds % 1000000000LL);
  if (nanosleep(&span, nullptr) != 0) {
    VQLOG(LOG_W, "nanosleep error<%s>", strerror(errno));
    return false;
  }
  return true;
}

int VQThread::Yield() { return sched_yield(); }

bool VQThread::IsStopRequested() {
  VQThread* self = t_current;
  return self != nullptr && self->stopRequested_.load(std::memory_order_acquire);
}

VQThread* VQThread::Current() { return t_current; }

size_t VQThread::RegistrySize() {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> hold(registry.lock);
  return registry.map.size();
}

void* VQThread::RunWrapper(void* arg) {
  VQThread* self = static_cast<VQThread*>(arg);
  // A thread inherits its creator's credentials, a bracket's root included.
  AppUtil::DropThreadPrivileges();
  t_current = self;
  VQLOG(LOG_D, "Invoking-%s Run", self->name_.c_str());
  int64_t result = self->run_ != nullptr ? self->run_(self->runArg_) : 0;
  self->result_.store(result, std::memory_order_release);
  VQLOG(LOG_D, "name<%s> run rv<%#lx>", self->name_.c_str(), static_cast<unsigned long>(result));
  // The handler only left its mark; its line is written here, outside signal context.
  int signo = self->stopSignal_.load(std::memory_order_relaxed);
  if (signo != 0) VQLOG(LOG_D, "vqThrd<%s> sig<%d> size<%d>", self->name_.c_str(), signo, static_cast<int>(RegistrySize()));
  if (self->cleanup_ != nullptr) self->cleanup_(self->cleanupArg_);
  t_current = nullptr;
  self->running_.store(false, std::memory_order_release);
  return nullptr;
}

void VQThread::ExitHandler(int signo) {
  // Signal context: lock-free stores only. The blocking call this signal
  // interrupted returns EINTR and the thread's loop sees the mark.
  VQThread* self = t_current;
  if (self == nullptr) return;
  self->stopSignal_.store(signo, std::memory_order_relaxed);
  self->stopRequested_.store(true, std::memory_order_release);
}
