// Stream throughput through a socket pair, the cost of one poll pass, and the
// delay of a write armed from another thread while the poller sits in poll.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/stream.h"
#include "common/vqclock.h"
#include "common/vqpoller.h"
#include "common/vqthread.h"

namespace {

class CountingStream : public Stream {
 public:
  ssize_t Recv(void* buffer, size_t size, int flags) override {
    ++recvs;
    return Stream::Recv(buffer, size, flags);
  }
  ssize_t Send(const void* data, size_t length, int flags) override {
    ++sends;
    return Stream::Send(data, length, flags);
  }
  uint64_t recvs = 0;
  uint64_t sends = 0;
};

class CountingHandler : public StreamHandler {
 public:
  using StreamHandler::StreamHandler;
  void HandleEvent(Stream*, int32_t event, uint64_t arg) override {
    if (event == STREAM_READ) bytes += arg;
    if (event == STREAM_WRITTEN) {
      written.fetch_add(1, std::memory_order_release);
      if (wait != nullptr) wait->Signal();
    }
  }
  VQWait* wait = nullptr;
  uint64_t bytes = 0;
  std::atomic<uint64_t> written{0};
};

bool Pair(int fds[2]) { return socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0; }

// 1 MiB per iteration from one stream to the other, both on one poller, the
// reader reading 6000 bytes at a time.
void BM_StreamThroughput6000(benchmark::State& state) {
  Logger::Instance().SetLogLevel(LOG_E);
  int fds[2];
  if (!Pair(fds)) {
    state.SkipWithError("socketpair");
    return;
  }
  VQPoller poller;
  CountingHandler handler(&poller);
  CountingStream writer, reader;
  writer.SetHandler(&handler);
  writer.SetFD(fds[0]);
  reader.SetHandler(&handler);
  reader.SetFD(fds[1]);
  const std::string chunk(65536, 'x');
  constexpr uint64_t kPerIteration = 1 << 20;
  uint64_t polls = 0;
  for (auto _ : state) {
    const uint64_t goal = handler.bytes + kPerIteration;
    uint64_t queued = 0;
    while (handler.bytes < goal) {
      if (queued < kPerIteration && (writer.GetMode() & Stream::kModeWritePending) == 0) {
        writer.Write(chunk.data(), chunk.size(), 0, 0);
        queued += chunk.size();
      }
      // A Read that finds data returns it and arms nothing; once one has to
      // wait, the poller keeps reading.
      while ((reader.GetMode() & Stream::kModeReadPending) == 0 && reader.Read(6000, 0, 0) > 0) {
      }
      if (handler.bytes < goal) {
        poller.DoPoll(100);
        ++polls;
      }
    }
  }
  const double mb = static_cast<double>(handler.bytes) / (1 << 20);
  state.SetBytesProcessed(static_cast<int64_t>(handler.bytes));
  state.counters["syscalls/MB"] = static_cast<double>(reader.recvs + writer.sends + polls) / mb;
  state.counters["recv/MB"] = static_cast<double>(reader.recvs) / mb;
  state.counters["polls/MB"] = static_cast<double>(polls) / mb;
  writer.Close();
  reader.Close();
}
BENCHMARK(BM_StreamThroughput6000)->UseRealTime()->Unit(benchmark::kMillisecond);

// One idle pass (poll with time-out 0) over n read-armed streams.
void BM_PollPass(benchmark::State& state) {
  Logger::Instance().SetLogLevel(LOG_E);
  const int n = static_cast<int>(state.range(0));
  VQPoller poller;
  CountingHandler handler(&poller);
  std::vector<std::unique_ptr<CountingStream>> streams;
  std::vector<int> peers;
  for (int i = 0; i < n; ++i) {
    int fds[2];
    if (!Pair(fds)) {
      state.SkipWithError("socketpair");
      return;
    }
    streams.push_back(std::make_unique<CountingStream>());
    streams.back()->SetHandler(&handler);
    streams.back()->SetFD(fds[0]);
    streams.back()->Read(4096, 0, 0);
    peers.push_back(fds[1]);
  }
  for (auto _ : state) benchmark::DoNotOptimize(poller.DoPoll(0));
  for (auto& s : streams) s->Close();
  for (int fd : peers) close(fd);
}
BENCHMARK(BM_PollPass)->Arg(2)->Arg(16)->Arg(64);

struct WakeCtx {
  VQPoller* poller;
  std::atomic<bool> stop{false};
};

int64_t PumpLoop(void* arg) {
  auto* c = static_cast<WakeCtx*>(arg);
  c->poller->SetOwner(VQThread::Self());
  while (!c->stop.load() && !VQThread::IsStopRequested()) c->poller->DoPoll(1000);
  c->poller->SetOwner(0);
  return 0;
}

// Delay from arming a write (queued bytes, write interest) on another thread's
// poller, which is blocked in a 1000 ms poll, to STREAM_WRITTEN there.
void BM_WakeDelay(benchmark::State& state) {
  Logger::Instance().SetLogLevel(LOG_E);
  const bool wake = state.range(0) != 0;
  int fds[2], idle[2];
  if (!Pair(fds) || !Pair(idle)) {
    state.SkipWithError("socketpair");
    return;
  }
  VQPoller poller;
  poller.SetWakeUp(wake);
  CountingHandler handler(&poller);
  VQWait written(3, 0);
  handler.wait = &written;
  CountingStream shared, idler;
  shared.SetHandler(&handler);
  shared.SetFD(fds[0]);
  shared.DoSync();
  idler.SetHandler(&handler);
  idler.SetFD(idle[0]);
  idler.Read(64, 0, 0);  // keeps the table non-empty
  WakeCtx ctx{&poller};
  VQThread pump(&PumpLoop, &ctx, nullptr, nullptr, "Pump");
  pump.Start();
  char sink[64];
  for (auto _ : state) {
    VQThread::Sleep(0, 5000000);  // the pump is inside its poll
    const uint64_t before = handler.written.load(std::memory_order_acquire);
    const int64_t start = VQClock::MonotonicNs();
    {
      VQLock hold(&shared.GetWriteLock());
      shared.GetWriteBuf().Append("ping", 4);
      shared.Monitor(Stream::kModeWritePending);
    }
    written.WaitUntil([&] { return handler.written.load(std::memory_order_acquire) != before; });
    state.SetIterationTime(static_cast<double>(VQClock::MonotonicNs() - start) / 1e9);
    while (read(fds[1], sink, sizeof(sink)) > 0) {
    }
  }
  ctx.stop = true;
  pump.Stop();
  pump.Join();
  shared.Close();
  idler.Close();
  close(fds[1]);
  close(idle[1]);
}
BENCHMARK(BM_WakeDelay)->ArgName("eventfd")->Arg(0)->Iterations(6)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WakeDelay)->ArgName("eventfd")->Arg(1)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
