#include "tunnel/vpntunnel.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "common/datagrambatch.h"
#include "common/transport.h"
#include "common/uniquefd.h"
#include "common/vqpoller.h"
#include "common/vqssl.h"
#include "support/sandbox.h"
#include "tlsconn_support.h"

namespace {

int CountFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

// The session's side: end B read on a poller of its own, the states and
// alerts it was told of.
class Owner : public TunnelCBHandler {
 public:
  Owner() { SetPoller(&main); }
  VQPoller* GetTunnelPoller() override { return &tunnel; }
  uint32_t GetPathMtu(const Socket*) override { return 1492; }
  void HandleTunnel(TunnelState state) override { states.push_back(state); }
  void HandleTunnelReport(TunnelState state, uint64_t generation) override {
    generations.push_back(generation);
    HandleTunnel(state);
  }
  void HandleAlert(std::span<const uint8_t> alert) override {
    alerts.emplace_back(alert.begin(), alert.end());
  }
  SessionCipher* GetCipher() override { return nullptr; }
  void HandleChannelFault() override { ++faults; }

  // Polls end B until done() or about 5 s have passed.
  bool PumpUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 250 && !done(); ++i) main.PollOnce(20);
    return done();
  }
  bool Saw(TunnelState s) const {
    for (TunnelState t : states)
      if (t == s) return true;
    return false;
  }

  VQPoller main;
  VQPoller tunnel;
  std::vector<TunnelState> states;
  // Of each state record, in the order of states.
  std::vector<uint64_t> generations;
  std::vector<std::vector<uint8_t>> alerts;
  int faults = 0;
};

std::vector<uint8_t> Record(uint8_t call, uint32_t option, uint32_t total, size_t payload = 0) {
  std::vector<uint8_t> r(9 + payload, 0xAB);
  r[0] = call;
  std::memcpy(&r[1], &option, 4);
  std::memcpy(&r[5], &total, 4);
  return r;
}

// Threads of this process, other than the caller, that have SIGUSR2 blocked.
// Every thread but the caller: tid -> whether it blocks SIGUSR2.
std::map<std::string, bool> ThreadsAndSigusr2() {
  std::map<std::string, bool> threads;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return threads;
  const std::string self = std::to_string(gettid());
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.' || self == e->d_name) continue;
    FILE* f = fopen(("/proc/self/task/" + std::string(e->d_name) + "/status").c_str(), "r");
    if (f == nullptr) continue;
    char line[256];
    while (fgets(line, sizeof(line), f) != nullptr) {
      unsigned long long mask = 0;
      if (sscanf(line, "SigBlk: %llx", &mask) == 1)
        threads[e->d_name] = (mask & (1ull << (SIGUSR2 - 1))) != 0;
    }
    fclose(f);
  }
  closedir(d);
  return threads;
}

void WriteEndB(Owner& o, const std::vector<uint8_t>& bytes) {
  ASSERT_NE(o.GetEndB(), nullptr);
  ASSERT_EQ(::write(o.GetEndB()->GetFD(), bytes.data(), bytes.size()),
            static_cast<ssize_t>(bytes.size()));
}

TEST(VpnTunnelThread, StartStopCyclesLeaveNothing) {
  const int fdsBefore = CountFds();
  const size_t threadsBefore = VQThread::RegistrySize();
  {
    Owner owner;
    VpnTunnel tunnel(&owner);
    for (int i = 0; i < 200; ++i) {
      SCOPED_TRACE(i);
      owner.states.clear();
      ASSERT_TRUE(tunnel.Initialize());
      ASSERT_TRUE(owner.PumpUntil([&] { return owner.Saw(TunnelState::INIT); }));
      EXPECT_TRUE(tunnel.IsThreadRunning());
      tunnel.UnInitialize();
      EXPECT_FALSE(tunnel.IsThreadRunning());
      EXPECT_FALSE(tunnel.IsInitialized());
    }
  }
  EXPECT_EQ(CountFds(), fdsBefore);
  EXPECT_EQ(VQThread::RegistrySize(), threadsBefore);
}

TEST(VpnTunnelThread, SecondInitializeStartsNoThreadAndNeverStartedStopsNothing) {
  Owner owner;
  VpnTunnel tunnel(&owner);
  tunnel.UnInitialize();  // never started: nothing
  EXPECT_FALSE(tunnel.IsThreadRunning());
  // Threads of the runtime (a sanitizer's) may exist already, or be made
  // with the tunnel thread: every thread that is new must block SIGUSR2.
  const std::map<std::string, bool> before = ThreadsAndSigusr2();
  ASSERT_TRUE(tunnel.Initialize());
  ASSERT_TRUE(tunnel.Initialize());
  owner.PumpUntil([&] { return owner.Saw(TunnelState::INIT); });
  owner.main.PollOnce(100);
  // The tunnel thread leaves SIGUSR2 to the main thread.
  int fresh = 0;
  for (const auto& [tid, blocks] : ThreadsAndSigusr2()) {
    if (before.count(tid) != 0) continue;
    ++fresh;
    EXPECT_TRUE(blocks) << "thread " << tid;
  }
  EXPECT_GE(fresh, 1);
  int inits = 0;
  for (TunnelState s : owner.states) inits += s == TunnelState::INIT;
  EXPECT_EQ(inits, 1);
  tunnel.UnInitialize();
}

TEST(VpnTunnelChannel, RecordsSplitOrJoinedAreHandledInOrder) {
  Owner owner;
  VpnTunnel tunnel(&owner);
  ASSERT_TRUE(tunnel.Initialize());
  ASSERT_TRUE(owner.PumpUntil([&] { return owner.Saw(TunnelState::INIT); }));
  // One state record in two writes, then two records in one write.
  const auto probe = Record(3, static_cast<uint32_t>(TunnelState::REACH_SUCCESS), 9);
  WriteEndB(owner, {probe.begin(), probe.begin() + 4});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  WriteEndB(owner, {probe.begin() + 4, probe.end()});
  auto two = Record(3, static_cast<uint32_t>(TunnelState::DISCONNECTING), 9);
  auto second = Record(3, static_cast<uint32_t>(TunnelState::REACH_FAILED), 9);
  two.insert(two.end(), second.begin(), second.end());
  WriteEndB(owner, two);
  ASSERT_TRUE(owner.PumpUntil([&] { return owner.Saw(TunnelState::REACH_FAILED); }));
  const std::vector<TunnelState> want = {TunnelState::INIT, TunnelState::REACH_SUCCESS,
                                         TunnelState::DISCONNECTING, TunnelState::REACH_FAILED};
  EXPECT_EQ(owner.states, want);
  // A state the tunnel already has, and UNKNOWN, are no changes.
  WriteEndB(owner, Record(3, static_cast<uint32_t>(TunnelState::REACH_FAILED), 9));
  WriteEndB(owner, Record(3, 0, 9));
  owner.main.PollOnce(200);
  EXPECT_EQ(owner.states.size(), want.size());
  tunnel.UnInitialize();
}

TEST(VpnTunnelChannel, BrokenLengthEndsTheRun) {
  for (uint32_t total : {0u, 8u, 0x7fffffffu}) {
    SCOPED_TRACE(total);
    Owner owner;
    VpnTunnel tunnel(&owner);
    ASSERT_TRUE(tunnel.Initialize());
    ASSERT_TRUE(owner.PumpUntil([&] { return owner.Saw(TunnelState::INIT); }));
    WriteEndB(owner, Record(3, static_cast<uint32_t>(TunnelState::CONNECTING), total));
    // The run ends by itself and says so; no loop is left spinning.
    ASSERT_TRUE(owner.PumpUntil([&] { return owner.Saw(TunnelState::DISCONNECTED); }));
    EXPECT_FALSE(owner.Saw(TunnelState::CONNECTING));
    for (int i = 0; i < 100 && tunnel.IsThreadRunning(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(tunnel.IsThreadRunning());
    tunnel.UnInitialize();
  }
}

// An owner that, on the first INIT record, ends the run and starts the next
// one while that record's read is still on the stack (as a pump under
// HandleTunnel would), and then uses the end it was reading.
class ReinitOwner : public Owner {
 public:
  void HandleTunnel(TunnelState state) override {
    Owner::HandleTunnel(state);
    if (state != TunnelState::INIT || tunnel == nullptr || reinits++ > 0) return;
    Stream* reading = GetEndB();
    tunnel->UnInitialize();
    restarted = tunnel->Initialize();
    // The stream being read is its reader's until the dispatch returns.
    readingBuffered = reading->GetReadBuf().Length();
    fresh = GetEndB() != nullptr && GetEndB() != reading;
  }
  VpnTunnel* tunnel = nullptr;
  int reinits = 0;
  bool restarted = false;
  bool fresh = false;
  uint64_t readingBuffered = 1;
};

TEST(VpnTunnelChannel, EndBBeingReadOutlivesARestartInItsDispatch) {
  // Under ASan a release of the end being read is a use after free here.
  ReinitOwner owner;
  VpnTunnel tunnel(&owner);
  owner.tunnel = &tunnel;
  ASSERT_TRUE(tunnel.Initialize());
  ASSERT_TRUE(owner.PumpUntil([&] { return owner.reinits > 0; }));
  EXPECT_TRUE(owner.restarted);
  EXPECT_TRUE(owner.fresh);
  EXPECT_EQ(owner.readingBuffered, 0u);
  // The new run answers on its own channel.
  ASSERT_TRUE(owner.PumpUntil([&] {
    int inits = 0;
    for (TunnelState s : owner.states) inits += s == TunnelState::INIT;
    return inits == 2;
  }));
  EXPECT_TRUE(tunnel.IsThreadRunning());
  tunnel.UnInitialize();
  EXPECT_FALSE(tunnel.IsThreadRunning());
}

TEST(VpnTunnelChannel, StateRecordWrittenBeforeARestartIsNeverCurrentOnceRead) {
  Owner owner;
  VpnTunnel tunnel(&owner);
  const auto waitFor = [](const std::function<bool()>& done) {
    for (int i = 0; i < 250 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done();
  };
  ASSERT_TRUE(tunnel.Initialize());
  // A loss the thread reports, left unread on end B.
  ASSERT_TRUE(tunnel.DispatchCall(VpnTunnel::CALL_SET_STATE,
                                  static_cast<uint32_t>(TunnelState::DISCONNECTED)));
  ASSERT_TRUE(waitFor([&] { return tunnel.IsState(TunnelState::DISCONNECTED); }));
  // No server: the restarted connection fails at once and reports its own loss.
  ASSERT_TRUE(tunnel.ReStart(false));
  ASSERT_TRUE(waitFor([&] { return !tunnel.IsSuperseded(); })) << "the close never handled";
  // Read only now, after the restart's close.
  ASSERT_TRUE(owner.PumpUntil([&] { return owner.states.size() >= 4; }));
  ASSERT_EQ(owner.states, (std::vector<TunnelState>{TunnelState::INIT, TunnelState::DISCONNECTED,
                                                     TunnelState::CONNECTING,
                                                     TunnelState::DISCONNECTED}));
  const std::vector<uint64_t> run = owner.generations;
  EXPECT_EQ(run[0], run[1]);
  EXPECT_FALSE(tunnel.IsCurrentReport(run[1])) << "the loss before the restart";
  EXPECT_TRUE(tunnel.IsCurrentReport(run[2]));
  EXPECT_EQ(run[2], run[3]);
  // The next run's reports are its own: none of the last run's is current.
  tunnel.UnInitialize();
  owner.states.clear();
  owner.generations.clear();
  ASSERT_TRUE(tunnel.Initialize());
  ASSERT_TRUE(owner.PumpUntil([&] { return !owner.states.empty(); }));
  EXPECT_EQ(owner.states[0], TunnelState::INIT);
  EXPECT_TRUE(tunnel.IsCurrentReport(owner.generations[0]));
  for (uint64_t g : run) EXPECT_FALSE(tunnel.IsCurrentReport(g)) << g;
  tunnel.UnInitialize();
}

// The owner's reader of end B, fed through a stream's read buffer.
class OwnerReader : public ::testing::Test {
 protected:
  void Feed(const std::vector<uint8_t>& bytes) {
    stream.GetReadBuf().Assign(bytes.data(), bytes.size());
    owner.HandleTunnelCBMessage(&stream, bytes.size());
  }
  Owner owner;
  Stream stream;
};

TEST_F(OwnerReader, RecordLongerThanOneReadIsAssembled) {
  owner.SetEndB(&stream);
  auto alert = Record(11, 5, 20, 11);  // a whole ALERT of 11 bytes
  Feed({alert.begin(), alert.begin() + 12});
  EXPECT_TRUE(owner.alerts.empty());
  Feed({alert.begin() + 12, alert.end()});
  ASSERT_EQ(owner.alerts.size(), 1u);
  EXPECT_EQ(owner.alerts[0].size(), 11u);
  // A state record carries its generation; one without it is not acted on.
  Feed(Record(10, 5, 9));
  EXPECT_TRUE(owner.states.empty());
  Feed(Record(10, 5, TunnelCBHandler::kStateRecordSize, 8));
  EXPECT_EQ(owner.states, std::vector<TunnelState>{TunnelState::CONNECTED});
}

TEST_F(OwnerReader, LengthOutsideBoundsBreaksTheChannel) {
  for (uint32_t total : {0u, 8u, TunnelCBHandler::kMaxRecordSize + 1}) {
    SCOPED_TRACE(total);
    owner.faults = 0;
    owner.SetEndB(&stream);
    Feed(Record(10, 5, total));
    EXPECT_EQ(owner.faults, 1);
    EXPECT_TRUE(owner.states.empty());
  }
}

TEST(VpnTunnelConnect, RefusedConnectionIsReportedWithItsError) {
  // A port nothing listens on.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
  close(s);
  Owner owner;
  VpnTunnel tunnel(&owner);
  ASSERT_TRUE(tunnel.Initialize());
  ASSERT_TRUE(owner.PumpUntil([&] { return owner.Saw(TunnelState::INIT); }));
  ASSERT_TRUE(tunnel.Start("127.0.0.1", ntohs(a.sin_port)));
  ASSERT_TRUE(owner.PumpUntil([&] { return owner.Saw(TunnelState::DISCONNECTED); }));
  EXPECT_TRUE(owner.Saw(TunnelState::CONNECTING));
  {
    VQLock hold(&tunnel.GetLock());
    EXPECT_EQ(tunnel.GetErrorRecord().eCode, ECONNREFUSED);
    EXPECT_EQ(tunnel.GetErrorRecord().type, 4u);
  }
  // The loss is the owner's to judge: the tunnel's state stays, and a loss
  // while connecting is never resumed.
  EXPECT_TRUE(tunnel.IsState(TunnelState::CONNECTING));
  EXPECT_FALSE(tunnel.CheckResume());
  tunnel.UnInitialize();
}

TEST(VpnTunnelPortFile, OnlyPositivePortsCount) {
  char dir[] = "/tmp/qv-vlm-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/qrc.vlm";
  struct Case {
    const char* text;
    uint16_t port;
  } cases[] = {{"8443\n", 8443}, {"0", 0}, {"-5", 0}, {"text", 0}, {"70000", 0}};
  for (const Case& c : cases) {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(c.text, f);
    fclose(f);
    EXPECT_EQ(VpnTunnel::ReadPortFile(dir), c.port) << c.text;
  }
  unlink(path.c_str());
  EXPECT_EQ(VpnTunnel::ReadPortFile(dir), 0);
  rmdir(dir);
}

// A packet socket pair whose first end stands in for the tun device: every
// receive on the second end shows one write's boundaries.
class TunPacketWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    peer = fds[1];
    Stream& tun = tunnel.GetTunStream();
    tun.SetFD(fds[0]);  // closed by the tunnel
    ASSERT_TRUE(tun.SetNonBlocking(true));
  }
  void TearDown() override {
    if (peer >= 0) close(peer);
  }
  // Every packet waiting on the peer, by size, in order.
  std::vector<std::vector<uint8_t>> Drain() {
    std::vector<std::vector<uint8_t>> got;
    uint8_t buf[70000];
    for (int i = 0; i < 100000; ++i) {
      const ssize_t n = recv(peer, buf, sizeof(buf), MSG_DONTWAIT);
      if (n < 0) break;
      got.emplace_back(buf, buf + n);
    }
    return got;
  }
  Owner owner;
  VpnTunnel tunnel{&owner};
  int peer = -1;
};

TEST_F(TunPacketWrites, EachPacketIsOneWrite) {
  const std::vector<std::vector<uint8_t>> packets = {
      std::vector<uint8_t>(1, 0x11), std::vector<uint8_t>(1400, 0x22),
      std::vector<uint8_t>(60, 0x33)};
  for (const auto& p : packets)
    EXPECT_TRUE(tunnel.WriteTun(p.data(), static_cast<uint32_t>(p.size())));
  EXPECT_EQ(Drain(), packets);
}

TEST_F(TunPacketWrites, PacketTheDeviceCannotTakeIsDroppedNotQueued) {
  Stream& tun = tunnel.GetTunStream();
  std::vector<uint8_t> packet(1000);
  uint32_t accepted = 0;
  bool blocked = false;
  for (int i = 0; i < 100000 && !blocked; ++i) {
    packet[0] = static_cast<uint8_t>(i);
    if (tunnel.WriteTun(packet.data(), static_cast<uint32_t>(packet.size())))
      ++accepted;
    else
      blocked = true;
  }
  ASSERT_TRUE(blocked);
  ASSERT_GT(accepted, 0u);
  EXPECT_TRUE(tun.GetWriteBuf().IsEmpty());
  EXPECT_GE(tun.GetFD(), 0);  // would-block is no error
  // A second refused packet is dropped as well, never joined to the first.
  EXPECT_FALSE(tunnel.WriteTun(packet.data(), static_cast<uint32_t>(packet.size())));
  const auto got = Drain();
  ASSERT_EQ(got.size(), accepted);
  for (uint32_t i = 0; i < accepted; ++i) {
    EXPECT_EQ(got[i].size(), packet.size()) << i;
    EXPECT_EQ(got[i][0], static_cast<uint8_t>(i)) << i;
  }
  // Room again: the next packet goes out alone.
  const std::vector<uint8_t> next(77, 0x5a);
  EXPECT_TRUE(tunnel.WriteTun(next.data(), static_cast<uint32_t>(next.size())));
  EXPECT_EQ(Drain(), std::vector<std::vector<uint8_t>>{next});
}

TEST_F(TunPacketWrites, PacketBehindQueuedBytesIsDropped) {
  Stream& tun = tunnel.GetTunStream();
  const uint8_t queued[3] = {1, 2, 3};
  ASSERT_TRUE(tun.GetWriteBuf().Append(queued, sizeof(queued)));
  const uint8_t packet[40] = {9};
  EXPECT_FALSE(tunnel.WriteTun(packet, sizeof(packet)));
  EXPECT_EQ(tun.GetWriteBuf().Length(), sizeof(queued));
  EXPECT_TRUE(Drain().empty());
}

TEST(VpnTunnelPacketWrites, NoDescriptorOrTransportTakesNothing) {
  Owner owner;
  VpnTunnel tunnel(&owner);
  const uint8_t packet[20] = {0x45};
  EXPECT_FALSE(tunnel.WriteTun(packet, sizeof(packet)));  // no device yet
  EXPECT_FALSE(tunnel.WriteEsp(packet, sizeof(packet)));  // no ESP socket
}

// WriteEspBatch against real kernel queues (a network namespace of its own
// whose lo runs through a slow token bucket): a full socket buffer (EAGAIN)
// or device queue (ENOBUFS) takes part of a pass and drops the rest, and is
// no error of the socket; a refused port is the peer's.
// A UDP socket bound on 127.0.0.1 (its port in *port).
UniqueFd LoopbackUdp(uint16_t* port) {
  UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return UniqueFd();
  *port = ntohs(a.sin_port);
  return fd;
}

// The tunnel's ESP transport, connected to 127.0.0.1:port.
Socket* AdoptEsp(VpnTunnel& tunnel, uint16_t port) {
  Transport* t = CreateTransport("127.0.0.1", port, TRANSPORT_UDP, true);
  if (t == nullptr) return nullptr;
  tunnel.AdoptEspTransport(t);
  t->GetStream()->SetNonBlocking(true);
  return t->Connect(5, nullptr, 0) ? t->GetStream() : nullptr;
}

TEST(VpnTunnelEspWrites, FullQueuesTakePartOfAPassAndAreNoError) {
  struct Case {
    const char* name;
    std::string qdisc;
    int sendBuffer;
  };
  // A slow drain (a datagram each quarter second), so that a loaded machine
  // between the two writes frees no room.
  const Case cases[] = {
      {"socket buffer full", "tbf rate 32kbit burst 1600 limit 1000000", 8192},
      {"device queue full", "tbf rate 32kbit burst 1600 limit 8000", 1 << 20},
  };
  qvtest::SandboxOptions options;
  options.lans = 1;
  options.timeoutSec = 60;
  QV_SANDBOX_RUN(options, [&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_EQ(qvtest::Shell("tc qdisc replace dev lo root " + c.qdisc), 0);
      uint16_t port = 0;
      UniqueFd peer = LoopbackUdp(&port);
      ASSERT_GE(peer.Get(), 0);
      Owner owner;
      VpnTunnel tunnel(&owner);
      Socket* s = AdoptEsp(tunnel, port);
      ASSERT_NE(s, nullptr);
      ASSERT_EQ(setsockopt(s->GetFD(), SOL_SOCKET, SO_SNDBUF, &c.sendBuffer, sizeof(c.sendBuffer)), 0);
      // The socket queues its errors (IP_RECVERR): the device queue's drops
      // are reported (ENOBUFS), not taken for sent.
      int on = 0;
      socklen_t length = sizeof(on);
      ASSERT_EQ(getsockopt(s->GetFD(), IPPROTO_IP, IP_RECVERR, &on, &length), 0);
      EXPECT_EQ(on, 1);
      // Sizes that grow: one message each, so that the kernel can stop between them.
      DatagramBatch batch(64, 1500);
      for (uint32_t i = 0; i < 64; ++i) {
        std::memset(batch.Next(), static_cast<int>(i), 1000 + i);
        batch.Commit(1000 + i);
      }
      const uint32_t first = tunnel.WriteEspBatch(batch);
      EXPECT_GT(first, 0u);
      EXPECT_LT(first, 64u);
      EXPECT_EQ(tunnel.WriteEspBatch(batch), 0u);  // still full
      EXPECT_EQ(s->GetError().sysError, 0);
      EXPECT_GE(s->GetFD(), 0);
      // What left arrives whole and in order as the queue drains.
      const timeval wait{5, 0};
      ASSERT_EQ(setsockopt(peer.Get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait)), 0);
      uint8_t buffer[2000];
      for (uint32_t i = 0; i < first; ++i) {
        const ssize_t n = recv(peer.Get(), buffer, sizeof(buffer), 0);
        ASSERT_EQ(n, static_cast<ssize_t>(1000 + i)) << i;
        EXPECT_EQ(buffer[0], static_cast<uint8_t>(i));
      }
      EXPECT_LT(recv(peer.Get(), buffer, sizeof(buffer), MSG_DONTWAIT), 0);
      ASSERT_EQ(qvtest::Shell("tc qdisc del dev lo root"), 0);
    }
    // A refused port is the peer's error, which the next write takes on its
    // way (and still sends): reported after the write.
    uint16_t closed = 0;
    LoopbackUdp(&closed);  // closed again at once
    Owner owner;
    VpnTunnel tunnel(&owner);
    Socket* s = AdoptEsp(tunnel, closed);
    ASSERT_NE(s, nullptr);
    DatagramBatch batch(4, 100);
    batch.Next()[0] = 1;
    batch.Commit(1);
    EXPECT_EQ(tunnel.WriteEspBatch(batch), 1u);
    usleep(50000);
    EXPECT_EQ(tunnel.WriteEspBatch(batch), 1u);
    EXPECT_EQ(s->GetError().sysError, ECONNREFUSED);
  });
}

// Streams of the session other than the TLS connection, connecting while a
// reachability probe runs: none of them answers the probe.
TEST(VpnTunnelProbe, OnlyTheTlsStreamAnswersTheProbe) {
  Owner owner;
  VpnTunnel tunnel(&owner);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  tunnel.GetTunStream().SetFD(fds[0]);  // closed by the tunnel
  Stream other;
  other.SetFD(fds[1]);
  ASSERT_TRUE(tunnel.Initialize());
  ASSERT_TRUE(owner.PumpUntil([&] { return owner.Saw(TunnelState::INIT); }));
  WriteEndB(owner, Record(3, static_cast<uint32_t>(TunnelState::REACH_PROBE), 9));
  ASSERT_TRUE(owner.PumpUntil([&] { return owner.Saw(TunnelState::REACH_PROBE); }));
  struct Case {
    const char* name;
    Stream* stream;
  } cases[] = {{"tun", &tunnel.GetTunStream()}, {"unrelated", &other}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Under the tunnel lock, as the tunnel thread dispatches.
    tunnel.HandleEvent(c.stream, STREAM_CONNECTED, 0);
  }
  // Records are handled in order: once this marker is seen, whatever the
  // events above had posted would have been seen too.
  WriteEndB(owner, Record(3, static_cast<uint32_t>(TunnelState::DISCONNECTING), 9));
  ASSERT_TRUE(owner.PumpUntil([&] { return owner.Saw(TunnelState::DISCONNECTING); }));
  EXPECT_FALSE(owner.Saw(TunnelState::REACH_SUCCESS));
  EXPECT_FALSE(owner.Saw(TunnelState::REACH_FAILED));
  tunnel.UnInitialize();
  other.Close();
}

// A port on loopback: listening (a probe's connect succeeds) or not.
uint16_t LoopbackPort(bool listening, int* keep) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(s);
    return 0;
  }
  if (listening && listen(s, 4) == 0) {
    *keep = s;
  } else {
    close(s);
  }
  return ntohs(a.sin_port);
}

TEST(VpnTunnelProbe, ReachabilityProbeFlows) {
  enum class Peer { kTls, kNothing, kSilent };
  struct Case {
    const char* name;
    Peer peer;
    TunnelState want;  // UNKNOWN: no answer yet when the tunnel is stopped
  } cases[] = {
      {"TLS server answers", Peer::kTls, TunnelState::REACH_SUCCESS},
      {"nothing listens", Peer::kNothing, TunnelState::REACH_FAILED},
      {"server silent in the handshake", Peer::kSilent, TunnelState::UNKNOWN},
  };
  tlstest::TlsLayer layer;
  ASSERT_TRUE(layer.Init(true)) << "no test certificates";
  tlstest::RecordingCallback callback;
  callback.host = "127.0.0.1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int listener = -1;
    std::unique_ptr<tlstest::ThreadServer> server;
    uint16_t port = 0;
    if (c.peer == Peer::kTls) {
      server = std::make_unique<tlstest::ThreadServer>(
          [](SSL*, int) { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
      port = static_cast<uint16_t>(server->port());
    } else {
      // A listener that never answers holds the probe in its handshake.
      port = LoopbackPort(c.peer == Peer::kSilent, &listener);
    }
    ASSERT_NE(port, 0);
    Owner owner;
    VpnTunnel tunnel(&owner);
    tunnel.SetSslCallback(&callback);
    ASSERT_TRUE(tunnel.Initialize());
    ASSERT_TRUE(owner.PumpUntil([&] { return owner.Saw(TunnelState::INIT); }));
    {
      VQLock hold(&tunnel.GetLock());
      tunnel.GetClientConfig().SetVpnHost("127.0.0.1", port);
      // A plain TLS server takes the ALPN mark, not the compression one.
      tunnel.GetClientConfig().SetAlpnSupported(true);
    }
    ASSERT_TRUE(tunnel.CheckReachable(3));
    if (c.want == TunnelState::UNKNOWN) {
      ASSERT_TRUE(owner.PumpUntil([&] { return owner.Saw(TunnelState::REACH_PROBE); }));
      owner.main.PollOnce(300);
    } else {
      ASSERT_TRUE(owner.PumpUntil([&] { return owner.Saw(c.want); }));
      EXPECT_TRUE(owner.Saw(TunnelState::REACH_PROBE));
      // A probe never reports the other answer, nor a loss.
      EXPECT_FALSE(owner.Saw(c.want == TunnelState::REACH_SUCCESS ? TunnelState::REACH_FAILED
                                                                   : TunnelState::REACH_SUCCESS));
    }
    EXPECT_FALSE(owner.Saw(TunnelState::DISCONNECTED));
    // Also a thread held in the probe's handshake ends promptly.
    const auto before = std::chrono::steady_clock::now();
    tunnel.UnInitialize();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(8));
    if (listener >= 0) close(listener);
  }
  VQSsl::UnInitialize();
}

}  // namespace
