/*
 * Tests for VQPoller's monitor table, the owner-thread rule, dispatch of readiness, the
 * once-a-second sweep of timeouts and ticks, and wake-ups across threads. Each fixture holds two
 * descriptor pairs from MakePair; one end of each pair goes to a TestStream whose events are
 * recorded by a RecordingHandler tied to the poller. A test makes a stream ready by writing into
 * the other end of its pair, and reads the outcome from the handler's record. FakeClock controls
 * the seconds the sweep tests see.
 */
#include "common/vqpoller.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "common/stream.h"
#include "common/vqclock.h"
#include "common/vqthread.h"
#include "evloop_support.h"

namespace {

class VQPollerTest : public testing::Test {
 protected:
  // Each stream owns end 0 of its pair. End 1 stays with the test, which writes into it.
  void SetUp() override {
    for (auto& p : pairs_) ASSERT_TRUE(MakePair(p));
    for (int i = 0; i < 2; ++i) {
      streams_[i].SetHandler(&handler_);
      streams_[i].SetFD(pairs_[i][0]);
    }
  }
  // Streams are closed through Close, and only end 1 of each pair is closed directly here.
  void TearDown() override {
    for (auto& s : streams_) s.Close();
    for (auto& p : pairs_) close(p[1]);
  }

  VQPoller poller_;
  // handler_ is declared after poller_, so the poller already exists when the handler is built
  // with its address.
  RecordingHandler handler_{&poller_};
  int pairs_[2][2];
  TestStream streams_[2];
};

TEST_F(VQPollerTest, EmptyPollerAnswersENOENTAtOnce) {
  const int64_t start = VQClock::MonotonicNs();
  EXPECT_EQ(poller_.DoPoll(1000), ENOENT);
  // A return within 0.5 s (500000000 ns) of a 1000 ms timeout shows an empty table answers without
  // waiting.
  EXPECT_LT(VQClock::MonotonicNs() - start, 500000000);
  EXPECT_EQ(poller_.GetPollCount(), 0u);
}

TEST_F(VQPollerTest, MonitorMasksAddAndRemove) {
  Stream* s = &streams_[0];
  struct Step {
    bool add;
    uint16_t events;
    uint16_t expect;
    size_t count;
  } steps[] = {
      {true, 0x83, 0x83, 1},    // 1: entry made
      {true, 0x204, 0x287, 1},  // 2: ORed into the same entry
      {false, 0x83, 0x204, 1},  // 3: read interest gone
      {false, 0x204, 0, 0},     // 4: no events left: entry removed
      {false, 0x204, 0, 0},     // 5: stream without entry ignored
      {true, 0x204, 0x204, 1},  // 6: made again
  };
  // Masks are ORed in on Monitor and cleared on UnMonitor. For example, 0x83 | 0x204 gives 0x287,
  // and removing 0x83 from that leaves 0x204. When the mask reaches 0 the entry is dropped, so
  // GetCount falls to 0.
  for (const Step& step : steps) {
    if (step.add) {
      poller_.Monitor(s, step.events);
    } else {
      poller_.UnMonitor(s, step.events);
    }
    EXPECT_EQ(poller_.GetEvents(s), step.expect) << step.events;
    EXPECT_EQ(poller_.GetCount(), step.count) << step.events;
  }
  poller_.Remove(s);
  EXPECT_EQ(poller_.GetCount(), 0u);

  // A default TestStream has descriptor -1, so Monitor leaves the count at 0.
  TestStream closed;  // descriptor -1 is never watched
  poller_.Monitor(&closed, 0x83);
  EXPECT_EQ(poller_.GetCount(), 0u);
}

TEST_F(VQPollerTest, OnlyTheOwnerThreadMayPoll) {
  poller_.Monitor(&streams_[0], 0x83);
  struct Ctx {
    VQPoller* poller;
    std::atomic<int> rv{-1};
  } ctx{&poller_};
  auto body = [](void* arg) -> int64_t {
    auto* c = static_cast<Ctx*>(arg);
    c->rv = c->poller->DoPoll(0);
    return 0;
  };

  // With the owner set to this thread, a poll from any other thread gets EINVAL and polls nothing.
  // The owner's own poll still works.
  poller_.SetOwner(VQThread::Self());
  VQThread other(body, &ctx, nullptr, nullptr, "Other");
  ASSERT_TRUE(other.Start());
  ASSERT_EQ(other.Join(), 0);
  EXPECT_EQ(ctx.rv, EINVAL);
  EXPECT_EQ(poller_.GetPollCount(), 0u);  // nothing polled
  EXPECT_EQ(poller_.DoPoll(0), 0);

  poller_.SetOwner(0);  // any thread
  // The same VQThread object is started a second time, and ctx.rv is overwritten by the new run.
  ASSERT_TRUE(other.Start());
  ASSERT_EQ(other.Join(), 0);
  EXPECT_EQ(ctx.rv, 0);
}

TEST_F(VQPollerTest, ReadinessGoesToTheRightStream) {
  // Read arms read interest on both streams, and no event is reported while nothing has been
  // written.
  EXPECT_EQ(streams_[0].Read(100, 0, 0), 0);
  EXPECT_EQ(streams_[1].Read(100, 0, 0), 0);
  ASSERT_EQ(write(pairs_[1][1], "two", 3), 3);
  EXPECT_EQ(poller_.DoPoll(1000), 0);
  auto events = handler_.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].stream, &streams_[1]);
  EXPECT_EQ(events[0].event, STREAM_READ);
  EXPECT_EQ(events[0].data, "two");
}

TEST_F(VQPollerTest, StreamClosedEarlierInThePassIsNotCalled) {
  // Both are ready; whichever is dispatched first closes the other.
  for (auto& s : streams_) EXPECT_EQ(s.Read(100, 0, 0), 0);
  ASSERT_EQ(write(pairs_[0][1], "a", 1), 1);
  ASSERT_EQ(write(pairs_[1][1], "b", 1), 1);
  // The first stream handed a read closes the other one. The second ready stream must then get no
  // call, so exactly one event is recorded.
  handler_.hook = [this](Stream* s, int32_t event, uint64_t) {
    if (event == STREAM_READ) (s == &streams_[0] ? streams_[1] : streams_[0]).Close();
  };
  EXPECT_EQ(poller_.DoPoll(1000), 0);
  EXPECT_EQ(handler_.Count(STREAM_READ), 1u);
  EXPECT_EQ(handler_.Events().size(), 1u);
}

TEST_F(VQPollerTest, SweepsRunOnlyWhenThePassCrossedASecond) {
  FakeClock clock(5000);
  poller_.Monitor(&streams_[0], 0x83);  // idle stream: poll(0) returns 0 ready
  // From a FakeClock start at 5000, a timeout of 2 gives the deadline 5002 noted beside it.
  streams_[0].SetTimeOut(2);            // deadline 5002

  EXPECT_EQ(poller_.DoPoll(0), 0);  // same second: no sweep
  EXPECT_TRUE(handler_.Events().empty());

  clock.SetStep(1);  // each reading moves one second on: every pass crosses one
  clock.Set(5001);   // pass reads 5001, then 5002: deadline 5002 is not yet earlier
  EXPECT_EQ(poller_.DoPoll(0), 0);
  auto events = handler_.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, STREAM_TICK);
  EXPECT_EQ(events[0].tickTime, 5002);

  handler_.Clear();
  EXPECT_EQ(poller_.DoPoll(0), 0);  // reads 5003, 5004: timed out, then the tick
  EXPECT_EQ(handler_.Codes(), (std::vector<int32_t>{STREAM_TIMEOUT, STREAM_TICK}));
  EXPECT_EQ(streams_[0].GetError().sysError, ETIMEDOUT);

  handler_.Clear();
  EXPECT_EQ(poller_.DoPoll(0), 0);  // reported again at every sweep until re-armed
  EXPECT_EQ(handler_.Codes(), (std::vector<int32_t>{STREAM_TIMEOUT, STREAM_TICK}));

  handler_.Clear();
  // A timeout of 0 clears the deadline, so from then on the sweep reports only the tick.
  streams_[0].SetTimeOut(0);
  EXPECT_EQ(poller_.DoPoll(0), 0);
  EXPECT_EQ(handler_.Codes(), (std::vector<int32_t>{STREAM_TICK}));
}

TEST_F(VQPollerTest, SweepSkipsStreamsRemovedByAnEarlierHandler) {
  FakeClock clock(100);
  poller_.Monitor(&streams_[0], 0x83);
  poller_.Monitor(&streams_[1], 0x83);
  // The first tick closes the other stream, so the sweep must not reach it: one tick in all.
  handler_.hook = [this](Stream* s, int32_t event, uint64_t) {
    if (event == STREAM_TICK) (s == &streams_[0] ? streams_[1] : streams_[0]).Close();
  };
  clock.SetStep(1);
  EXPECT_EQ(poller_.DoPoll(0), 0);
  EXPECT_EQ(handler_.Count(STREAM_TICK), 1u);
}

TEST_F(VQPollerTest, InterruptedPollIsReported) {
  poller_.Monitor(&streams_[0], 0x83);
  // The handler does nothing, and the zeroed action sets no SA_RESTART. The signal therefore ends
  // the poll with EINTR instead of letting it continue, and the old action is restored afterwards.
  struct sigaction action {}, old{};
  action.sa_handler = [](int) {};
  sigaction(SIGUSR2, &action, &old);
  struct Ctx {
    pthread_t target;
  } ctx{VQThread::Self()};
  VQThread kicker(
      [](void* arg) -> int64_t {
        // Waiting 100 ms lets the main thread get into its 5 s poll before the signal is sent.
        VQThread::Sleep(0, 100000000);
        pthread_kill(static_cast<Ctx*>(arg)->target, SIGUSR2);
        return 0;
      },
      &ctx, nullptr, nullptr, "Kicker");
  ASSERT_TRUE(kicker.Start());
  EXPECT_EQ(poller_.DoPoll(5000), EINTR);
  kicker.Join();
  sigaction(SIGUSR2, &old, nullptr);
}

// A write armed from another thread while the owner sits in a long poll must
// take effect at once (the poller's eventfd), not when the poll times out.
TEST_F(VQPollerTest, InterestArmedFromAnotherThreadWakesThePoll) {
  struct Ctx {
    VQPoller* poller;
    std::atomic<bool> stop{false};
    std::atomic<int> passes{0};
  } ctx{&poller_};
  // Without a monitored stream the poll would answer ENOENT at once, and the pump would spin
  // instead of blocking.
  poller_.Monitor(&streams_[1], 0x83);  // keeps the table non-empty while idle
  streams_[0].DoSync();
  VQWait gotIt(5, 0);
  handler_.hook = [&](Stream*, int32_t event, uint64_t) {
    if (event == STREAM_READ) gotIt.Signal();
  };
  VQThread pump(
      [](void* arg) -> int64_t {
        auto* c = static_cast<Ctx*>(arg);
        // The pump makes itself owner, so only it may poll. It gives ownership up before exiting.
        c->poller->SetOwner(VQThread::Self());
        while (!c->stop && !VQThread::IsStopRequested()) {
          c->poller->DoPoll(3000);
          c->passes++;
        }
        c->poller->SetOwner(0);
        return 0;
      },
      &ctx, nullptr, nullptr, "Pump");
  ASSERT_TRUE(pump.Start());
  VQThread::Sleep(0, 50000000);  // the pump is inside its 3 s poll
  EXPECT_EQ(streams_[0].Read(100, 0, 0), 0);  // arms read interest from this thread
  ASSERT_EQ(write(pairs_[0][1], "wake", 4), 4);
  const int64_t start = VQClock::MonotonicNs();
  EXPECT_EQ(gotIt.Wait(), 0);
  // One second is far shorter than the pump's 3 s poll, so this only passes if arming the read
  // woke that poll.
  EXPECT_LT(VQClock::MonotonicNs() - start, 1000000000);
  ctx.stop = true;
  // The stop flag and Stop both end the loop after the current pass, and Join waits for that pass
  // to finish.
  pump.Stop();
  pump.Join();
  EXPECT_EQ(handler_.ReadData(), "wake");
}

}  // namespace
