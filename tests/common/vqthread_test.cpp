/*
 * Exercises VQThread, VQMutex and VQWait through their public calls, using plain run and cleanup
 * functions that count their calls in shared atomics. Each thread test starts a VQThread over a
 * Counters or probe struct, then checks Join's error codes, the run and cleanup counts and the
 * stored result. The stop tests rely on a stop request cutting short a run function's long sleeps.
 * Timing checks go through ElapsedMs with wide bounds. The wait tests pair a VQWait with waiter
 * threads to check timeouts, kept signals, predicate waits and broadcasts.
 */
#include "common/vqthread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>

#include "common/vqclock.h"

namespace {

// Whole milliseconds since startNs, truncated: 25,999,999 ns elapsed gives 25.
int64_t ElapsedMs(int64_t startNs) { return (VQClock::MonotonicNs() - startNs) / 1000000; }

// Read and written by both the test thread and a worker, so every field is atomic; release ends
// RunUntilReleased and sawStop records what RunUntilStopped saw.
struct Counters {
  std::atomic<int> runs{0};
  std::atomic<int> cleanups{0};
  std::atomic<bool> release{false};
  std::atomic<bool> sawStop{false};
};

int64_t RunOnce(void* arg) {
  static_cast<Counters*>(arg)->runs++;
  return 42;
}

// Sleeps in long spans until asked to stop: only the signal can cut them short.
int64_t RunUntilStopped(void* arg) {
  auto* c = static_cast<Counters*>(arg);
  c->runs++;
  for (int i = 0; i < 100 && !VQThread::IsStopRequested(); ++i) VQThread::Sleep(10, 0);
  // Read after the loop, so a loop that ran all 100 spans without a request records false.
  c->sawStop = VQThread::IsStopRequested();
  return 7;
}

int64_t RunUntilReleased(void* arg) {
  auto* c = static_cast<Counters*>(arg);
  c->runs++;
  // At most 1000 sleeps of 5 ms, so the thread ends by itself after about 5 s even if release is
  // never set.
  for (int i = 0; i < 1000 && !c->release; ++i) VQThread::Sleep(0, 5000000);
  return 0;
}

void Cleanup(void* arg) { static_cast<Counters*>(arg)->cleanups++; }

TEST(VQThreadTest, RunsRunAndCleanupThenJoins) {
  Counters c;
  VQThread thread(&RunOnce, &c, &Cleanup, &c, "Worker");
  EXPECT_EQ(thread.GetName(), "Worker");
  ASSERT_TRUE(thread.Start());
  EXPECT_EQ(thread.Join(), 0);
  EXPECT_EQ(c.runs, 1);
  EXPECT_EQ(c.cleanups, 1);
  EXPECT_EQ(thread.GetResult(), 42);
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_EQ(thread.Join(), ESRCH);  // joined once only

  // Started again after its end: a new thread runs both functions again.
  const pthread_t first = thread.GetId();
  ASSERT_TRUE(thread.Start());
  EXPECT_EQ(thread.Join(), 0);
  // Both counts reach 2 because the same Counters object serves both runs.
  EXPECT_EQ(c.runs, 2);
  EXPECT_EQ(c.cleanups, 2);
  (void)first;
}

TEST(VQThreadTest, NeverStartedThread) {
  VQThread thread(&RunOnce, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(thread.GetName(), "UNKNOWN");
  // A thread that was never started gives EINVAL here, unlike the ESRCH a thread that was already
  // joined gives.
  EXPECT_EQ(thread.Join(), EINVAL);
  EXPECT_EQ(thread.Kill(SIGUSR1), EINVAL);
  EXPECT_TRUE(thread.Stop());  // nothing runs: nothing sent
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_FALSE(thread.IsSelf());
}

TEST(VQThreadTest, SecondStartWhileRunningIsRefused) {
  Counters c;
  VQThread thread(&RunUntilReleased, &c, &Cleanup, &c, "Twice");
  ASSERT_TRUE(thread.Start());
  EXPECT_FALSE(thread.Start());
  c.release = true;
  EXPECT_EQ(thread.Join(), 0);
  EXPECT_EQ(c.runs, 1);
  EXPECT_EQ(c.cleanups, 1);
}

TEST(VQThreadTest, StopInterruptsBlockingCallAndCleanupRuns) {
  Counters c;
  VQThread thread(&RunUntilStopped, &c, &Cleanup, &c, "Stoppable");
  ASSERT_TRUE(thread.Start());
  // Polls up to 200 times at 1 ms until the run function has begun, so the stop arrives while it
  // is inside its loop.
  for (int i = 0; i < 200 && c.runs == 0; ++i) VQThread::Sleep(0, 1000000);
  VQThread::Sleep(0, 20000000);  // let it enter its 10 s sleep
  const int64_t start = VQClock::MonotonicNs();
  EXPECT_TRUE(thread.Stop());
  EXPECT_TRUE(thread.Stop());  // already asked: nothing more sent
  EXPECT_EQ(thread.Join(), 0);
  EXPECT_LT(ElapsedMs(start), 2000);  // the 10 s sleep was cut short
  EXPECT_TRUE(c.sawStop);
  EXPECT_EQ(c.cleanups, 1);
  EXPECT_EQ(thread.GetResult(), 7);
  EXPECT_TRUE(thread.Stop());  // ended: true, nothing sent
}

TEST(VQThreadTest, StopRightAfterStartIsNotLost) {
  Counters c;
  VQThread thread(&RunUntilStopped, &c, &Cleanup, &c, "Early");
  ASSERT_TRUE(thread.Start());
  // Stop may come before the thread first checks IsStopRequested; sawStop being true shows the
  // request is kept until the run function reads it.
  EXPECT_TRUE(thread.Stop());
  EXPECT_EQ(thread.Join(), 0);
  EXPECT_TRUE(c.sawStop);
  EXPECT_EQ(c.cleanups, 1);
}

TEST(VQThreadTest, DestructorStopsAndJoins) {
  Counters c;
  {
    VQThread thread(&RunUntilStopped, &c, &Cleanup, &c, "Scoped");
    // Leaving the scope runs the destructor; one cleanup afterwards shows it stopped and joined
    // the thread, which would otherwise sleep for up to 100 spans of 10 s.
    ASSERT_TRUE(thread.Start());
  }
  EXPECT_EQ(c.cleanups, 1);
}

TEST(VQThreadTest, SelfAndRegistry) {
  struct Probe {
    VQThread* thread = nullptr;
    std::atomic<bool> self{false};
    std::atomic<bool> current{false};
  } probe;
  VQThread thread(
      [](void* arg) -> int64_t {
        auto* p = static_cast<Probe*>(arg);
        p->self = p->thread->IsSelf();
        p->current = VQThread::Current() == p->thread;
        return 0;
      },
      &probe, nullptr, nullptr, "Self");
  // Set before Start, so the lambda finds the pointer when it runs.
  probe.thread = &thread;
  const size_t before = VQThread::RegistrySize();
  ASSERT_TRUE(thread.Start());
  EXPECT_EQ(thread.Join(), 0);
  EXPECT_TRUE(probe.self);
  EXPECT_TRUE(probe.current);
  EXPECT_FALSE(thread.IsSelf());
  EXPECT_EQ(VQThread::Current(), nullptr);
  // GE, not EQ: the test only requires that the started thread was added, whatever else the
  // registry holds.
  EXPECT_GE(VQThread::RegistrySize(), before + 1);
}

TEST(VQThreadTest, SleepWholeSpan) {
  const int64_t start = VQClock::MonotonicNs();
  EXPECT_TRUE(VQThread::Sleep(0, 20000000));
  // 19 rather than 20 allows for the truncation in ElapsedMs.
  EXPECT_GE(ElapsedMs(start), 19);
}

TEST(VQMutexTest, RecursiveAndExclusive) {
  VQMutex mutex;
  ASSERT_TRUE(mutex.IsInitialized());
  EXPECT_EQ(mutex.Lock(), 0);
  EXPECT_EQ(mutex.Lock(), 0);  // same thread again: no deadlock

  struct Shared {
    VQMutex* mutex;
    std::atomic<bool> got{false};
  } shared{&mutex};
  VQThread other(
      [](void* arg) -> int64_t {
        auto* s = static_cast<Shared*>(arg);
        s->mutex->Lock();
        s->got = true;
        s->mutex->Unlock();
        return 0;
      },
      &shared, nullptr, nullptr, "Locker");
  ASSERT_TRUE(other.Start());
  // The pause gives Locker time to block in Lock; got staying false shows the mutex shuts out
  // other threads while held.
  VQThread::Sleep(0, 50000000);
  EXPECT_FALSE(shared.got);
  EXPECT_EQ(mutex.Unlock(), 0);
  VQThread::Sleep(0, 50000000);
  EXPECT_FALSE(shared.got);  // still held once
  // This second Unlock matches the second Lock, so only now can Locker take the mutex; Join then
  // waits for it to finish.
  EXPECT_EQ(mutex.Unlock(), 0);
  EXPECT_EQ(other.Join(), 0);
  EXPECT_TRUE(shared.got);
}

TEST(VQWaitTest, TimesOutAfterTwoPointOneSeconds) {
  // 2 s plus 100,000,000 ns is a 2.1 s limit; the lower bound of 2095 ms leaves 5 ms of slack.
  VQWait wait(2, 100000000);
  const int64_t start = VQClock::MonotonicNs();
  EXPECT_EQ(wait.Wait(), ETIMEDOUT);
  const int64_t ms = ElapsedMs(start);
  EXPECT_GE(ms, 2095);
  EXPECT_LT(ms, 3000);
}

TEST(VQWaitTest, SignalBeforeWaitIsKept) {
  VQWait wait(2, 100000000);
  // A Signal with no waiter is kept, so the next Wait returns 0 without waiting.
  EXPECT_EQ(wait.Signal(), 0);
  const int64_t start = VQClock::MonotonicNs();
  EXPECT_EQ(wait.Wait(), 0);
  EXPECT_LT(ElapsedMs(start), 500);
  // The mark was consumed; Reset drops one that nobody consumed.
  wait.Signal();
  wait.Reset();
  VQWait shortWait(0, 50000000);
  EXPECT_EQ(shortWait.Wait(), ETIMEDOUT);
}

struct WaitPair {
  VQWait* wait;
  // Starts at -1 so a Wait that has not returned yet can be told apart from one that returned 0 or
  // an error code.
  std::atomic<int> result{-1};
  std::atomic<bool> flag{false};
};

TEST(VQWaitTest, SignalFromAnotherThreadEndsTheWaitAtOnce) {
  // 0 s and 0 ns: no time limit; only the signal ends it.
  for (int seconds : {0, 5}) {
    VQWait wait(seconds, 0);
    WaitPair pair{&wait};
    VQThread waiter(
        [](void* arg) -> int64_t {
          auto* p = static_cast<WaitPair*>(arg);
          p->result = p->wait->Wait();
          return 0;
        },
        &pair, nullptr, nullptr, "Waiter");
    ASSERT_TRUE(waiter.Start());
    VQThread::Sleep(0, 50000000);
    // After 50 ms the waiter must still be blocked in both cases; with the 5 s limit, an earlier
    // return would mean the wait ended without a signal.
    EXPECT_EQ(pair.result, -1) << "seconds " << seconds;
    const int64_t start = VQClock::MonotonicNs();
    EXPECT_EQ(wait.Signal(), 0);
    EXPECT_EQ(waiter.Join(), 0);
    EXPECT_EQ(pair.result, 0);
    EXPECT_LT(ElapsedMs(start), 1000);
  }
}

TEST(VQWaitTest, WaitUntilPredicate) {
  VQWait wait(2, 0);
  WaitPair pair{&wait};
  VQThread waiter(
      [](void* arg) -> int64_t {
        auto* p = static_cast<WaitPair*>(arg);
        p->result = p->wait->WaitUntil([p] { return p->flag.load(); });
        return 0;
      },
      &pair, nullptr, nullptr, "Pred");
  ASSERT_TRUE(waiter.Start());
  VQThread::Sleep(0, 30000000);
  wait.Signal();  // a wake-up without the state change does not end the wait
  VQThread::Sleep(0, 30000000);
  EXPECT_EQ(pair.result, -1);
  pair.flag = true;
  wait.Signal();
  EXPECT_EQ(waiter.Join(), 0);
  EXPECT_EQ(pair.result, 0);

  VQWait shortWait(0, 20000000);
  // A predicate that stays false ends with ETIMEDOUT after the 20 ms limit; one that is already
  // true returns 0.
  EXPECT_EQ(shortWait.WaitUntil([] { return false; }), ETIMEDOUT);
  EXPECT_EQ(shortWait.WaitUntil([] { return true; }), 0);
}

TEST(VQWaitTest, BroadcastWakesEveryWaiter) {
  VQWait wait(5, 0);
  WaitPair a{&wait}, b{&wait};
  auto body = [](void* arg) -> int64_t {
    auto* p = static_cast<WaitPair*>(arg);
    p->result = p->wait->Wait();
    return 0;
  };
  VQThread ta(body, &a, nullptr, nullptr, "A"), tb(body, &b, nullptr, nullptr, "B");
  ASSERT_TRUE(ta.Start());
  ASSERT_TRUE(tb.Start());
  // Waits up to 200 ms for both threads to report IsWaiting, so the broadcast is sent while both
  // are blocked.
  for (int i = 0; i < 200 && !(ta.IsWaiting() && tb.IsWaiting()); ++i) VQThread::Sleep(0, 1000000);
  const int64_t start = VQClock::MonotonicNs();
  EXPECT_EQ(wait.Broadcast(), 0);
  EXPECT_EQ(ta.Join(), 0);
  EXPECT_EQ(tb.Join(), 0);
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(b.result, 0);
  // Results of 0 and a time far below the 5 s limit show the broadcast woke both waiters rather
  // than a timeout.
  EXPECT_LT(ElapsedMs(start), 2000);
}

}  // namespace
