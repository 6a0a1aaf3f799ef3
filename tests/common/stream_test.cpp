#include "common/stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "common/log.h"
#include "common/vqpoller.h"
#include "common/vqthread.h"
#include "evloop_support.h"

namespace {

class StreamTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MakePair(fds_));
    stream_.SetHandler(&handler_);
    stream_.SetFD(fds_[0]);
    peer_ = fds_[1];
  }
  void TearDown() override {
    stream_.Close();
    if (peer_ >= 0) close(peer_);
  }
  // Pumps until cond holds or the passes run out.
  template <typename Cond>
  bool PumpUntil(Cond cond, int passes = 200) {
    for (int i = 0; i < passes && !cond(); ++i) poller_.DoPoll(50);
    return cond();
  }
  void ClosePeer() {
    close(peer_);
    peer_ = -1;
  }

  VQPoller poller_;
  RecordingHandler handler_{&poller_};
  TestStream stream_;
  int fds_[2];
  int peer_ = -1;
};

TEST_F(StreamTest, ReadWithDataWaitingDispatchesBeforeReturning) {
  ASSERT_EQ(write(peer_, "hello", 5), 5);
  EXPECT_EQ(stream_.Read(100, 0, 0), 5);
  EXPECT_EQ(handler_.ReadData(), "hello");
  EXPECT_EQ(poller_.GetEvents(&stream_), 0);  // no interest left armed
  EXPECT_EQ(stream_.GetReadBuf().Length(), 0u);  // emptied after the event
}

TEST_F(StreamTest, ReadWithoutDataArmsAndKeepsReading) {
  FakeClock clock(1000);
  EXPECT_EQ(stream_.Read(100, 0, 30), 0);
  EXPECT_EQ(poller_.GetEvents(&stream_), VQPoller::kReadEvents);
  EXPECT_EQ(stream_.GetDeadline(), 1030);
  EXPECT_EQ(stream_.Read(100, 0, 0), 0);  // already pending: nothing changes
  EXPECT_EQ(stream_.GetDeadline(), 1030);

  ASSERT_EQ(write(peer_, "abc", 3), 3);
  ASSERT_TRUE(PumpUntil([&] { return handler_.Count(STREAM_READ) == 1; }));
  EXPECT_EQ(handler_.ReadData(), "abc");
  EXPECT_EQ(stream_.GetDeadline(), 0);  // the read completed: no later time-out
  EXPECT_FALSE(stream_.IsTimedOut(5000));
  EXPECT_EQ(poller_.GetEvents(&stream_), VQPoller::kReadEvents);  // re-armed

  ASSERT_EQ(write(peer_, "def", 3), 3);
  ASSERT_TRUE(PumpUntil([&] { return handler_.Count(STREAM_READ) == 2; }));
  EXPECT_EQ(handler_.ReadData(), "abcdef");
}

TEST_F(StreamTest, PeerCloseGivesReadZeroAndDisarms) {
  EXPECT_EQ(stream_.Read(100, 0, 0), 0);
  ASSERT_EQ(write(peer_, "x", 1), 1);
  ClosePeer();
  ASSERT_TRUE(PumpUntil([&] { return handler_.Count(STREAM_READ) == 2; }));
  auto events = handler_.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].arg, 1u);
  EXPECT_EQ(events[1].event, STREAM_READ);
  EXPECT_EQ(events[1].arg, 0u);  // end of file
  EXPECT_EQ(poller_.GetEvents(&stream_), 0);
  EXPECT_FALSE(stream_.IsAlive());
}

TEST_F(StreamTest, ReadAboveHeldAndPausedReads) {
  // A handler that keeps the bytes pauses reading; a later Read whose maximum
  // is not above what is held is refused rather than reading 0 bytes.
  handler_.hook = [](Stream* s, int32_t event, uint64_t) {
    if (event == STREAM_READ) s->GetReadBuf().SetClearAfterUse(false);
  };
  ASSERT_EQ(write(peer_, "12345", 5), 5);
  EXPECT_EQ(stream_.Read(5, 0, 0), 5);
  EXPECT_EQ(stream_.GetReadBuf().Length(), 5u);
  EXPECT_EQ(stream_.Read(5, 0, 0), -ENOBUFS);
  EXPECT_EQ(handler_.Count(STREAM_READ), 1u);
}

TEST_F(StreamTest, WriteAllAtOnceDispatchesWritten) {
  EXPECT_EQ(stream_.Write("ping", 4, 0, 0), 4);
  EXPECT_EQ(handler_.Codes(), (std::vector<int32_t>{STREAM_WRITTEN}));
  EXPECT_EQ(handler_.Events()[0].arg, 4u);
  char got[8] = {};
  EXPECT_EQ(read(peer_, got, sizeof(got)), 4);
  EXPECT_STREQ(got, "ping");
  EXPECT_EQ(stream_.Write("", 0, 0, 0), 0);
}


TEST_F(StreamTest, CorkedWritesLeaveTogetherOnUncorkOrAtTheLimit) {
  stream_.Cork();
  EXPECT_EQ(stream_.Write("ab", 2, 0, 0), 0);
  EXPECT_EQ(stream_.Write("cd", 2, 0, 0), 0);
  EXPECT_EQ(stream_.sends.load(), 0u);
  EXPECT_TRUE(handler_.Codes().empty());
  stream_.Uncork();
  EXPECT_EQ(stream_.sends.load(), 1u);
  EXPECT_EQ(handler_.Codes(), (std::vector<int32_t>{STREAM_WRITTEN}));
  char got[8] = {};
  EXPECT_EQ(read(peer_, got, sizeof(got)), 4);
  EXPECT_STREQ(got, "abcd");
  stream_.Uncork();  // not corked: nothing more
  EXPECT_EQ(stream_.sends.load(), 1u);

  // A burst beyond the limit is not held back whole.
  stream_.Cork();
  const std::string chunk(Stream::kCorkLimit / 2, 'x');
  EXPECT_EQ(stream_.Write(chunk.data(), chunk.size(), 0, 0), 0);
  EXPECT_GT(stream_.Write(chunk.data(), chunk.size(), 0, 0), 0);
  EXPECT_EQ(stream_.sends.load(), 2u);
  EXPECT_TRUE(stream_.IsCorked());
  stream_.Uncork();
  EXPECT_FALSE(stream_.IsCorked());
}
TEST_F(StreamTest, PartialWritesAreFinishedByThePoller) {
  SetBuffers(fds_[0], 4096);
  SetBuffers(peer_, 4096);
  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  const int64_t first = stream_.Write(big.data(), big.size(), 0, 10);
  ASSERT_GT(first, 0);
  ASSERT_LT(static_cast<size_t>(first), big.size());
  // Only what the socket took counts as sent, never what waits in the queue.
  EXPECT_EQ(stream_.GetBytesSent(), static_cast<uint64_t>(first));
  EXPECT_EQ(poller_.GetEvents(&stream_), VQPoller::kWriteEvents);
  EXPECT_EQ(stream_.Write("tail", 4, 0, 10), 0);  // pending: queued behind
  EXPECT_EQ(stream_.GetBytesSent(), static_cast<uint64_t>(first));
  big += "tail";

  // The peer drains on its own stream in the same poller.
  TestStream reader;
  RecordingHandler readHandler(&poller_);
  reader.SetHandler(&readHandler);
  reader.SetFD(peer_);
  peer_ = -1;
  ASSERT_TRUE(PumpUntil(
      [&] {
        // A Read that found data leaves nothing armed: ask again.
        if ((reader.GetMode() & Stream::kModeReadPending) == 0) {
          EXPECT_GE(reader.Read(65536, 0, 0), 0);
        }
        return readHandler.ReadBytes() >= big.size();
      },
      5000));
  EXPECT_TRUE(readHandler.ReadData() == big);
  EXPECT_EQ(stream_.GetBytesSent(), big.size());  // the poller's sends count too
  EXPECT_EQ(handler_.Count(STREAM_WRITTEN), 1u);  // one, for the send that emptied the buffer
  EXPECT_EQ(stream_.GetWriteBuf().Length(), 0u);
  EXPECT_EQ(stream_.GetDeadline(), 0);
  reader.Close();
}

TEST_F(StreamTest, WritesQueuedBehindASendAreToldOnceAStretch) {
  // A peer that stops reading: every message after would otherwise have a
  // line of its own at level D.
  SetBuffers(fds_[0], 4096);
  SetBuffers(peer_, 4096);
  const std::string big(1 << 18, 'b');
  const int level = Logger::Instance().GetLogLevel();
  Logger::Instance().SetLogLevel(LOG_D);
  testing::internal::CaptureStdout();
  const auto stretch = [&] {
    ASSERT_GT(stream_.Write(big.data(), big.size(), 0, 10), 0);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(stream_.Write("m", 1, 0, 10), 0);
  };
  stretch();
  // The peer takes everything; the next write goes out at once and ends the stretch.
  char chunk[65536];
  ASSERT_TRUE(PumpUntil([&] {
    while (recv(peer_, chunk, sizeof(chunk), MSG_DONTWAIT) > 0) {
    }
    return stream_.GetWriteBuf().IsEmpty();
  }, 2000));
  EXPECT_EQ(stream_.Write("x", 1, 0, 10), 1);
  stretch();
  const std::string out = testing::internal::GetCapturedStdout();
  Logger::Instance().SetLogLevel(level);
  size_t told = 0;
  for (size_t at = out.find("!W["); at != std::string::npos; at = out.find("!W[", at + 1)) ++told;
  EXPECT_EQ(told, 2u) << out.substr(0, 2000);
}

TEST_F(StreamTest, BuffersThatCannotGrowAnswerENOMEMWithoutEvents) {
  // Past the 32-bit buffer sizes: refused before any byte is touched.
  EXPECT_EQ(stream_.Write("x", 0x100000000ULL, 0, 0), -ENOMEM);
  EXPECT_EQ(stream_.Read(0x100000001ULL, 0, 0), -ENOMEM);
  EXPECT_TRUE(handler_.Events().empty());
  EXPECT_EQ(poller_.GetCount(), 0u);
}

TEST_F(StreamTest, WriteToClosedPeerIsAnError) {
  ClosePeer();
  const int64_t rv = stream_.Write("x", 1, 0, 0);
  EXPECT_EQ(rv, -EPIPE);
  EXPECT_EQ(handler_.Codes(), (std::vector<int32_t>{STREAM_ERROR}));
  EXPECT_EQ(handler_.Events()[0].arg, static_cast<uint64_t>(EPIPE));
  EXPECT_EQ(stream_.GetError().sysError, EPIPE);
  EXPECT_EQ(stream_.GetWriteBuf().Length(), 0u);
}

TEST_F(StreamTest, PollResultRouting) {
  // Direct HandlePoll calls with the mode the stream is in; the peer has
  // queued one byte so the read path has something to read.
  ASSERT_EQ(write(peer_, "r", 1), 1);
  struct Case {
    uint64_t mode;
    uint32_t events;
    std::vector<int32_t> expect;
  } cases[] = {
      {0, POLLIN, {}},                                                     // 1: stale read readiness dropped
      {0, POLLOUT, {}},                                                    // 2: stale write readiness dropped
      {0, POLLHUP, {STREAM_HANGUP}},                                       // 3: hang-up alone
      {0, POLLERR, {}},                                                    // 4: error, none pending
      {Stream::kModeListening, POLLIN, {STREAM_ACCEPT}},                   // 5: listener
      {Stream::kModeConnecting, POLLOUT, {STREAM_CONNECTED}},              // 6: connect done
      {Stream::kModeConnecting, POLLOUT | POLLERR | POLLHUP, {STREAM_ERROR}},  // 7: refused connect
      {Stream::kModeConnecting, POLLERR | POLLHUP, {STREAM_ERROR}},        // 8: refused, no POLLOUT
  };
  int n = 0;
  for (const Case& c : cases) {
    ++n;
    handler_.Clear();
    stream_.ClearModeBits(~0ULL);
    stream_.SetModeBits(c.mode);
    stream_.HandlePoll(c.events, 0);
    EXPECT_EQ(handler_.Codes(), c.expect) << "case " << n;
  }
  EXPECT_EQ(stream_.GetError().sysError, ECONNREFUSED);  // from case 7
}

TEST_F(StreamTest, ReadAndWriteReadinessBothRun) {
  ASSERT_EQ(write(peer_, "in", 2), 2);
  EXPECT_EQ(stream_.Read(100, 0, 0), 2);
  handler_.Clear();
  EXPECT_EQ(stream_.Read(100, 0, 0), 0);  // armed
  ASSERT_EQ(write(peer_, "more", 4), 4);
  ASSERT_TRUE(stream_.GetWriteBuf().Append("out", 3));
  stream_.Monitor(Stream::kModeWritePending);
  stream_.HandlePoll(POLLIN | POLLOUT, 0);
  EXPECT_EQ(handler_.Codes(), (std::vector<int32_t>{STREAM_READ, STREAM_WRITTEN}));
}

TEST_F(StreamTest, HangupWithDataTakesTheReadPath) {
  EXPECT_EQ(stream_.Read(100, 0, 0), 0);
  ASSERT_EQ(write(peer_, "bye", 3), 3);
  ClosePeer();
  stream_.HandlePoll(POLLIN | POLLHUP, 0);
  auto events = handler_.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].data, "bye");
  EXPECT_EQ(events[1].arg, 0u);
}

TEST_F(StreamTest, RefusedTcpConnectIsAnError) {
  // A port that was just bound and released: nothing listens there.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(probe, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  close(probe);

  TestStream tcp;
  tcp.SetHandler(&handler_);
  tcp.SetFD(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
  ASSERT_GE(tcp.GetFD(), 0);
  const int rv = connect(tcp.GetFD(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  if (rv == 0 || errno != EINPROGRESS) {
    tcp.Close();
    GTEST_SKIP() << "loopback connect did not go asynchronous (errno " << errno << ")";
  }
  tcp.SetModeBits(Stream::kModeConnecting);
  poller_.Monitor(&tcp, VQPoller::kWriteEvents);
  ASSERT_TRUE(PumpUntil([&] { return !handler_.Events().empty(); }));
  EXPECT_EQ(handler_.Codes(), (std::vector<int32_t>{STREAM_ERROR}));
  EXPECT_EQ(handler_.Events()[0].arg, static_cast<uint64_t>(ECONNREFUSED));
  tcp.Close();
}

TEST_F(StreamTest, ErrorRecordKeepsTheFirstError) {
  stream_.SetError(0);
  EXPECT_FALSE(stream_.HasError());
  stream_.SetError(ECONNREFUSED);
  stream_.SetError(EPIPE);
  EXPECT_EQ(stream_.GetError().sysError, ECONNREFUSED);
  EXPECT_EQ(stream_.GetError().text, strerror(ECONNREFUSED));
  EXPECT_FALSE(stream_.SetErrorRecord(22, 27, 0, "SSL: certificate not trusted"));

  // A time-out after a failure keeps the failure.
  stream_.HandleTimeOut(0);
  EXPECT_EQ(stream_.GetError().sysError, ECONNREFUSED);
  EXPECT_EQ(handler_.Codes(), (std::vector<int32_t>{STREAM_TIMEOUT}));

  stream_.ReplaceError(-2, 0, 0, "Name or service not known");
  EXPECT_EQ(stream_.GetError().sysError, -2);
  EXPECT_EQ(stream_.GetError().text, "Name or service not known");

  TestStream fresh;
  EXPECT_TRUE(fresh.SetErrorRecord(0, 5, 1, "library"));
  EXPECT_EQ(fresh.GetError().libError, 5);
  fresh.HandleTimeOut(0);
  EXPECT_EQ(fresh.GetError().libError, 5);
  TestStream idle;
  idle.HandleTimeOut(0);
  EXPECT_EQ(idle.GetError().sysError, ETIMEDOUT);
}

TEST_F(StreamTest, DeadlineBoundaries) {
  FakeClock clock(100);
  struct Case {
    int seconds;
    int64_t now;
    bool timedOut;
  } cases[] = {
      {5, 104, false},  // 1: before the deadline
      {5, 105, false},  // 2: at the deadline: strictly earlier is required
      {5, 106, true},   // 3: past it
      {0, 1000, false}, // 4: 0 seconds: no deadline
      {-3, 1000, false} // 5: negative: no deadline
  };
  for (const Case& c : cases) {
    stream_.SetTimeOut(c.seconds);
    EXPECT_EQ(stream_.IsTimedOut(c.now), c.timedOut) << c.seconds << " " << c.now;
  }
}

TEST_F(StreamTest, IsAliveAndNonBlocking) {
  EXPECT_TRUE(stream_.IsAlive());
  ASSERT_EQ(write(peer_, "z", 1), 1);
  EXPECT_TRUE(stream_.IsAlive());  // a waiting byte: alive, and still there
  char c;
  ASSERT_EQ(read(fds_[0], &c, 1), 1);

  // The pair was made non-blocking.
  EXPECT_FALSE(stream_.SetNonBlocking(true));  // already: false, nothing changed
  EXPECT_TRUE(stream_.SetNonBlocking(false));
  EXPECT_EQ(fcntl(fds_[0], F_GETFL) & O_NONBLOCK, 0);
  EXPECT_TRUE(stream_.SetNonBlocking(false));  // was blocking: true
  EXPECT_TRUE(stream_.SetNonBlocking(true));
  EXPECT_NE(fcntl(fds_[0], F_GETFL) & O_NONBLOCK, 0);

  TestStream closed;
  EXPECT_FALSE(closed.IsAlive());
  EXPECT_EQ(closed.Fcntl(F_GETFL, 0), -EBADF);
  ClosePeer();
  EXPECT_FALSE(stream_.IsAlive());
}

TEST_F(StreamTest, ReadLine) {
  struct Case {
    const char* input;
    int64_t rv;
    const char* line;
    int32_t event;
  } cases[] = {
      {"hello\n", 5, "hello", STREAM_READ},     // 1: plain line
      {"dos\r\n", 4, "dos", STREAM_READ},       // 2: CR LF: the CR becomes the NUL
      {"\n", 0, "", STREAM_ERROR},              // 3: empty line
      {"toolongline\n", 8, "toolongl", STREAM_READ},  // 4: cut at the maximum, nothing lost
      {"", 0, "", STREAM_ERROR},                // 5: end of file
  };
  for (const Case& c : cases) {
    int pair[2];
    ASSERT_TRUE(MakePair(pair));
    ASSERT_EQ(write(pair[1], c.input, strlen(c.input)), static_cast<ssize_t>(strlen(c.input)));
    close(pair[1]);
    TestStream s;
    RecordingHandler h(&poller_);
    s.SetHandler(&h);
    s.SetFD(pair[0]);
    EXPECT_EQ(s.ReadLine(8, 0), c.rv) << c.input;
    ASSERT_EQ(h.Codes(), (std::vector<int32_t>{c.event})) << c.input;
    if (c.rv > 0) {
      EXPECT_STREQ(reinterpret_cast<const char*>(s.GetReadBuf().Data()), c.line);
    }
    EXPECT_NE(fcntl(pair[0], F_GETFL) & O_NONBLOCK, 0) << "blocking mode restored";
    s.Close();
  }
}

TEST_F(StreamTest, CloseAndSetFD) {
  EXPECT_EQ(stream_.Read(100, 0, 0), 0);
  EXPECT_EQ(poller_.GetCount(), 1u);
  // A new descriptor keeps the read interest and the old status flags.
  int other[2];
  ASSERT_TRUE(MakePair(other));
  stream_.SetFD(other[0]);
  EXPECT_EQ(stream_.GetFD(), other[0]);
  EXPECT_EQ(stream_.GetMode() & Stream::kModeClosed, 0u);  // open again, as a proxied transport is
  EXPECT_TRUE(stream_.IsAlive());
  EXPECT_EQ(poller_.GetEvents(&stream_), VQPoller::kReadEvents);
  ASSERT_EQ(write(other[1], "new", 3), 3);
  ASSERT_TRUE(PumpUntil([&] { return handler_.Count(STREAM_READ) == 1; }));
  EXPECT_EQ(handler_.ReadData(), "new");
  close(other[1]);

  stream_.SetError(EIO);
  stream_.DoSync();
  stream_.Close();
  EXPECT_EQ(stream_.GetFD(), -1);
  EXPECT_EQ(stream_.GetMode(), Stream::kModeClosed);
  EXPECT_EQ(poller_.GetCount(), 0u);
  EXPECT_EQ(stream_.GetError().sysError, EIO);  // kept
  EXPECT_TRUE(stream_.IsSynced());              // kept
  EXPECT_EQ(fcntl(fds_[0], F_GETFD), -1);       // the first descriptor was closed by SetFD
}

TEST_F(StreamTest, SetHandlerLeavesTheOldPoller) {
  EXPECT_EQ(stream_.Read(100, 0, 0), 0);
  VQPoller second;
  RecordingHandler other(&second);
  stream_.SetHandler(&other);
  EXPECT_EQ(poller_.GetCount(), 0u);
  EXPECT_EQ(stream_.GetMode(), 0u);
  EXPECT_EQ(stream_.Read(100, 0, 0), 0);
  EXPECT_EQ(second.GetEvents(&stream_), VQPoller::kReadEvents);
  stream_.Close();
  stream_.SetHandler(&handler_);
}

TEST(StreamEventTest, Names) {
  EXPECT_STREQ(StreamEventName(STREAM_CONNECTED), "STREAM_CONNECTED");
  EXPECT_STREQ(StreamEventName(STREAM_TICK), "STREAM_TICK");
  EXPECT_STREQ(StreamEventName(8), "STREAM_?");
  EXPECT_STREQ(StreamEventName(-1), "STREAM_?");
}

// ---------------------------------------------------------------- synchronised mode

// Messages: 4-byte writer id, 4-byte sequence number, 56 bytes of the id's fill.
constexpr size_t kMsgSize = 64;
constexpr uint32_t kPerWriter = 3000;

void MakeMessage(uint32_t writer, uint32_t seq, char* out) {
  memcpy(out, &writer, 4);
  memcpy(out + 4, &seq, 4);
  memset(out + 8, static_cast<int>('A' + writer), kMsgSize - 8);
}

struct SyncCtx {
  VQPoller* poller;
  Stream* shared;       // written by both threads
  Stream* reader;       // the other end, read on the pump thread
  RecordingHandler* readHandler;
  std::atomic<bool> helperDone{false};
  std::atomic<bool> pumpStarted{false};
};

int64_t HelperWriter(void* arg) {
  auto* c = static_cast<SyncCtx*>(arg);
  for (int i = 0; i < 1000 && !c->pumpStarted; ++i) VQThread::Sleep(0, 1000000);
  char msg[kMsgSize];
  for (uint32_t seq = 0; seq < kPerWriter; ++seq) {
    MakeMessage(1, seq, msg);
    if (c->shared->Write(msg, sizeof(msg), 0, 0) < 0) return -1;
    if (seq % 64 == 0) VQThread::Yield();
  }
  c->helperDone = true;
  return 0;
}

int64_t PumpAndWrite(void* arg) {
  auto* c = static_cast<SyncCtx*>(arg);
  c->poller->SetOwner(VQThread::Self());
  c->reader->Read(8192, 0, 0);
  c->pumpStarted = true;
  char msg[kMsgSize];
  uint32_t seq = 0;
  for (int pass = 0; pass < 100000; ++pass) {
    if (seq < kPerWriter) {
      MakeMessage(0, seq, msg);
      if (c->shared->Write(msg, sizeof(msg), 0, 0) < 0) break;
      ++seq;
    }
    c->poller->DoPoll(seq < kPerWriter ? 0 : 20);
    if (c->readHandler->ReadBytes() >= 2 * kPerWriter * kMsgSize) break;
  }
  c->poller->SetOwner(0);
  return 0;
}

TEST(StreamSyncTest, TwoThreadsWriteOneStreamAndEveryMessageArrivesWhole) {
  int fds[2];
  ASSERT_TRUE(MakePair(fds));
  SetBuffers(fds[0], 4096);  // small: writes go partial and the poller finishes them
  VQPoller poller;
  RecordingHandler writeHandler(&poller), readHandler(&poller);
  TestStream shared, reader;
  shared.SetHandler(&writeHandler);
  shared.SetFD(fds[0]);
  shared.DoSync();
  reader.SetHandler(&readHandler);
  reader.SetFD(fds[1]);

  SyncCtx ctx{&poller, &shared, &reader, &readHandler};
  VQThread pump(&PumpAndWrite, &ctx, nullptr, nullptr, "Pump");
  VQThread helper(&HelperWriter, &ctx, nullptr, nullptr, "Helper");
  ASSERT_TRUE(pump.Start());
  ASSERT_TRUE(helper.Start());
  ASSERT_EQ(helper.Join(), 0);
  ASSERT_EQ(pump.Join(), 0);
  EXPECT_EQ(helper.GetResult(), 0);

  const std::string all = readHandler.ReadData();
  ASSERT_EQ(all.size(), 2 * kPerWriter * kMsgSize);
  uint32_t next[2] = {0, 0};
  for (size_t off = 0; off < all.size(); off += kMsgSize) {
    uint32_t writer, seq;
    memcpy(&writer, all.data() + off, 4);
    memcpy(&seq, all.data() + off + 4, 4);
    ASSERT_LT(writer, 2u) << "offset " << off;
    ASSERT_EQ(seq, next[writer]) << "offset " << off;  // whole and in order per writer
    char expect[kMsgSize];
    MakeMessage(writer, seq, expect);
    ASSERT_EQ(memcmp(all.data() + off, expect, kMsgSize), 0) << "offset " << off;
    ++next[writer];
  }
  EXPECT_EQ(next[0], kPerWriter);
  EXPECT_EQ(next[1], kPerWriter);
  EXPECT_TRUE(shared.GetError().IsEmpty());
  shared.Close();
  reader.Close();
}

}  // namespace
