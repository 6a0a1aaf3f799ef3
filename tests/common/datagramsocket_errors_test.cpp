// The peer's errors on the connected datagram socket, forged as anyone on
// the path can send them (raw sockets in a network namespace of its own):
// whichever call takes one, it reaches the handler once, as the peer's (its
// queued entry lost to a full receive buffer too); a send that takes one
// still sends its batch; a POLLERR whose error a call took first delivers
// nothing; a send's own refusal stays its own.
#include <gtest/gtest.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/datagrambatch.h"
#include "common/datagramsocket.h"
#include "common/transport.h"
#include "common/uniquefd.h"
#include "common/vqpoller.h"
#include "icmpforge_support.h"
#include "net_support.h"
#include "support/sandbox.h"

namespace {

using icmptest::ForgedKind;
using nettest::PumpUntil;
using nettest::RecordingHandler;

const ForgedKind kKinds[] = {icmptest::kPortUnreachable4,    icmptest::kNetUnreachable4,
                             icmptest::kHostUnreachable4,    icmptest::kTimeExceeded4,
                             icmptest::kSourceRouteFailed4,  icmptest::kAdminProhibited4,
                             icmptest::kParameterProblem4,   icmptest::kFragmentationNeeded4,
                             icmptest::kPortUnreachable6,    icmptest::kAdminProhibited6,
                             icmptest::kParameterProblem6,   icmptest::kPacketTooBig6};

// Our socket connected to a peer socket on the address, reading.
class Flow {
 public:
  Flow(VQPoller* poller, const char* address) : handler(poller) {
    SockAddrBuf at = nettest::Addr(address, 0);
    peer.Reset(socket(at.Family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
    socklen_t len = sizeof(at.addr);
    if (peer.Get() < 0 || bind(peer.Get(), at.Sa(), at.len) != 0 ||
        getsockname(peer.Get(), at.Sa(), &len) != 0)
      return;
    at.len = len;
    peerAddr = at;
    const uint16_t port = ntohs(at.Family() == AF_INET6
                                    ? reinterpret_cast<sockaddr_in6*>(&at.addr)->sin6_port
                                    : reinterpret_cast<sockaddr_in*>(&at.addr)->sin_port);
    transport.reset(CreateTransport(address, port, TRANSPORT_UDP, true));
    if (transport == nullptr) return;
    socket_ = dynamic_cast<DatagramSocket*>(transport->GetStream());
    if (socket_ == nullptr) return;
    socket_->SetHandler(&handler);
    socket_->SetNonBlocking(true);
    if (!transport->Connect(5, nullptr, 0) || socket_->Read(6000, 0, 0) < 0) socket_ = nullptr;
  }
  DatagramSocket* Socket() const { return socket_; }
  // Datagrams of the peer's socket, waiting up to timeoutMs for the first.
  int Received(int timeoutMs) {
    int n = 0;
    pollfd p{peer.Get(), POLLIN, 0};
    uint8_t buffer[2000];
    while (poll(&p, 1, n == 0 ? timeoutMs : 50) == 1 &&
           recv(peer.Get(), buffer, sizeof(buffer), 0) >= 0)
      ++n;
    return n;
  }
  int Errors() const {
    int n = 0;
    for (const nettest::Event& e : handler.events) n += e.event == STREAM_ERROR;
    return n;
  }
  // The socket's receive buffer held full of the peer's empty datagrams, as
  // a reader that falls behind leaves it: less room is left than an ICMP
  // error's entry takes, and only the error pending on the socket tells of
  // it.
  bool FillReceiveBuffer() {
    const int room = 4096;  // the kernel's least: a few datagrams
    if (setsockopt(socket_->GetFD(), SOL_SOCKET, SO_RCVBUF, &room, sizeof(room)) != 0) return false;
    const SockAddrBuf to = socket_->GetLocalAddr();
    uint32_t last = 0;
    // Full once three more datagrams found no room.
    for (int i = 0, still = 0; i < 200 && still < 3; ++i) {
      if (sendto(peer.Get(), "", 0, 0, to.Sa(), to.len) != 0) return false;
      usleep(1000);
      uint32_t memory[SK_MEMINFO_VARS] = {};
      socklen_t length = sizeof(memory);
      if (getsockopt(socket_->GetFD(), SOL_SOCKET, SO_MEMINFO, memory, &length) != 0) return false;
      still = memory[SK_MEMINFO_RMEM_ALLOC] == last ? still + 1 : 0;
      last = memory[SK_MEMINFO_RMEM_ALLOC];
      if (still == 3) return last > 0;
    }
    return false;
  }

  RecordingHandler handler;
  UniqueFd peer;
  SockAddrBuf peerAddr;
  std::unique_ptr<Transport> transport;

 private:
  DatagramSocket* socket_ = nullptr;
};

const char* Loopback(const ForgedKind& k) { return k.family == AF_INET6 ? "::1" : "127.0.0.1"; }

// Waits for the forged error to be pending; a kind the socket does not
// report is given time to arrive all the same.
void AwaitForged(const ForgedKind& kind, int fd) {
  const bool pending = icmptest::WaitPending(fd, kind.error != 0 ? 2000 : 200);
  if (kind.error != 0) {
    EXPECT_TRUE(pending);
  }
}

void FillThree(DatagramBatch* batch) {
  for (int i = 0; i < 3; ++i) {
    std::memset(batch->Next(), i, 100);
    batch->Commit(100);
  }
}

TEST(DatagramPeerErrors, EachKindIsTheCallersOnceWhicheverCallTakesIt) {
  qvtest::SandboxOptions options;
  options.lans = 1;
  options.timeoutSec = 60;
  QV_SANDBOX_RUN(options, [] {
    for (const ForgedKind& kind : kKinds) {
      SCOPED_TRACE(kind.name);
      {
        // A send takes it: its batch still goes, and the error is the peer's.
        VQPoller poller;
        Flow f(&poller, Loopback(kind));
        ASSERT_NE(f.Socket(), nullptr);
        ASSERT_TRUE(icmptest::Forge(kind, f.Socket()->GetLocalAddr(), f.peerAddr));
        AwaitForged(kind, f.Socket()->GetFD());
        DatagramBatch batch(4, 200);
        FillThree(&batch);
        EXPECT_EQ(f.Socket()->SendBatch(batch), 3);
        EXPECT_EQ(f.Socket()->GetPeerError(), kind.error);
        EXPECT_EQ(f.Received(2000), 3);
        // The pass whose poll saw the error before the send took it: nothing
        // is left to deliver.
        f.Socket()->HandlePoll(POLLERR, 0);
        EXPECT_EQ(f.Errors(), 0);
      }
      if (kind.error != 0) {
        // The same with its entry lost (the receive buffer full): only the
        // pending error tells of it.
        VQPoller poller;
        Flow f(&poller, Loopback(kind));
        ASSERT_NE(f.Socket(), nullptr);
        ASSERT_TRUE(f.FillReceiveBuffer());
        ASSERT_TRUE(icmptest::Forge(kind, f.Socket()->GetLocalAddr(), f.peerAddr));
        AwaitForged(kind, f.Socket()->GetFD());
        uint8_t entry[64];
        const ssize_t queued =
            recv(f.Socket()->GetFD(), entry, sizeof(entry), MSG_ERRQUEUE | MSG_DONTWAIT);
        const int none = errno;
        EXPECT_LT(queued, 0);
        EXPECT_EQ(none, EAGAIN);
        DatagramBatch batch(4, 200);
        FillThree(&batch);
        EXPECT_EQ(f.Socket()->SendBatch(batch), 3);
        EXPECT_EQ(f.Socket()->GetPeerError(), kind.error);
        EXPECT_TRUE(f.Socket()->IsSegmentOffload());
        EXPECT_EQ(f.Received(2000), 3);
      }
      {
        // POLLERR, or a receive, takes it: one STREAM_ERROR, the datagram
        // behind it still read.
        VQPoller poller;
        Flow f(&poller, Loopback(kind));
        ASSERT_NE(f.Socket(), nullptr);
        ASSERT_TRUE(icmptest::Forge(kind, f.Socket()->GetLocalAddr(), f.peerAddr));
        AwaitForged(kind, f.Socket()->GetFD());
        const SockAddrBuf to = f.Socket()->GetLocalAddr();
        ASSERT_EQ(sendto(f.peer.Get(), "x", 1, 0, to.Sa(), to.len), 1);
        ASSERT_TRUE(PumpUntil(&poller, [&] { return f.handler.Has(STREAM_READ); }, 2000));
        PumpUntil(&poller, [] { return false; }, 50);
        EXPECT_EQ(f.Errors(), kind.error != 0 ? 1 : 0);
        if (kind.error != 0) {
          EXPECT_EQ(f.handler.ArgOf(STREAM_ERROR), kind.error);
        }
        EXPECT_EQ(f.Socket()->GetPeerError(), 0);
      }
    }
  });
}

TEST(DatagramPeerErrors, AFloodIsOneLineASecondWithItsCount) {
  qvtest::SandboxOptions options;
  options.lans = 1;
  options.timeoutSec = 60;
  QV_SANDBOX_RUN(options, [] {
    VQPoller poller;
    Flow f(&poller, "127.0.0.1");
    ASSERT_NE(f.Socket(), nullptr);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(icmptest::Forge(icmptest::kPortUnreachable4, f.Socket()->GetLocalAddr(), f.peerAddr));
      ASSERT_TRUE(PumpUntil(&poller, [&] { return f.Errors() > i; }, 2000)) << i;
    }
    const std::string log = testing::internal::GetCapturedStdout();
    size_t lines = 0;
    for (size_t at = log.find("peer error["); at != std::string::npos;
         at = log.find("peer error[", at + 1))
      ++lines;
    // Every one reaches the handler; the log tells of them at most once a
    // second (the run may cross a second's end), with the sender that only
    // the error queue knows.
    EXPECT_EQ(f.Errors(), 40);
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 2u) << log;
    EXPECT_NE(log.find("peer error[Connection refused] from[127.0.0.1]"), std::string::npos) << log;
  });
}

TEST(DatagramPeerErrors, PacketTooBigFloodIsOneDebugLineASecond) {
  // News of the path is nothing to deliver, as often as a forger sends it:
  // at level D that line too is told once a second with its count.
  qvtest::SandboxOptions options;
  options.lans = 1;
  options.timeoutSec = 60;
  QV_SANDBOX_RUN(options, [] {
    VQPoller poller;
    Flow f(&poller, "::1");
    ASSERT_NE(f.Socket(), nullptr);
    const int level = Logger::Instance().GetLogLevel();
    Logger::Instance().SetLogLevel(LOG_D);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(icmptest::Forge(icmptest::kPacketTooBig6, f.Socket()->GetLocalAddr(), f.peerAddr));
      ASSERT_TRUE(icmptest::WaitPending(f.Socket()->GetFD(), 2000)) << i;
      f.Socket()->HandlePoll(POLLERR, 0);
    }
    const std::string log = testing::internal::GetCapturedStdout();
    Logger::Instance().SetLogLevel(level);
    size_t lines = 0;
    for (size_t at = log.find("nothing to deliver"); at != std::string::npos;
         at = log.find("nothing to deliver", at + 1))
      ++lines;
    EXPECT_EQ(f.Errors(), 0);
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 2u) << log;
  });
}

TEST(DatagramPeerErrors, ASendsOwnRefusalIsItsOwnEvenBesideAForgedOne) {
  // A local rule refuses the flow's sends (EACCES, as ICMPv6's
  // administratively prohibited reads), or a route has none for them
  // (EHOSTUNREACH, as IPv4's host unreachable and administratively
  // prohibited read): the send's own failure. A forged error of the same
  // errno waiting in the socket is the peer's, taken by the first try; the
  // tries after it fail alike: the send's own.
  qvtest::SandboxOptions options;
  options.lans = 1;
  options.timeoutSec = 60;
  QV_SANDBOX_RUN(options, [] {
    struct Case {
      const char* name;
      const char* peer;
      const char* rule;  // its undo: "add" replaced by "del"
      int error;
      std::vector<ForgedKind> forged;  // of that errno
    };
    const Case cases[] = {
        {"IPv4 rule", "192.0.2.1", "ip rule add ipproto udp dport 4500 prohibit", EACCES, {}},
        {"IPv4 route", "192.0.2.1", "ip route add unreachable 192.0.2.1", EHOSTUNREACH,
         {icmptest::kHostUnreachable4, icmptest::kAdminProhibited4}},
        {"IPv6 rule", "2001:db8:1::1", "ip -6 rule add ipproto udp dport 4500 prohibit", EACCES,
         {icmptest::kAdminProhibited6}}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      VQPoller poller;
      RecordingHandler handler(&poller);
      std::unique_ptr<Transport> t(CreateTransport(c.peer, 4500, TRANSPORT_UDP, true));
      ASSERT_NE(t, nullptr);
      auto* s = dynamic_cast<DatagramSocket*>(t->GetStream());
      ASSERT_NE(s, nullptr);
      s->SetHandler(&handler);
      s->SetNonBlocking(true);
      ASSERT_TRUE(t->Connect(5, nullptr, 0));
      ASSERT_EQ(qvtest::Shell(c.rule), 0);
      DatagramBatch batch(4, 200);
      FillThree(&batch);
      EXPECT_EQ(s->SendBatch(batch), -c.error);
      EXPECT_EQ(s->GetPeerError(), 0);
      for (const ForgedKind& kind : c.forged) {
        SCOPED_TRACE(kind.name);
        ASSERT_TRUE(icmptest::Forge(kind, s->GetLocalAddr(), s->GetPeerAddr()));
        ASSERT_TRUE(icmptest::WaitPending(s->GetFD(), 2000));
        EXPECT_EQ(s->SendBatch(batch), -c.error);
        EXPECT_EQ(s->GetPeerError(), c.error);
        EXPECT_EQ(s->SendBatch(batch), -c.error);
        EXPECT_EQ(s->GetPeerError(), 0);
      }
      std::string undo = c.rule;
      undo.replace(undo.find(" add "), 5, " del ");
      ASSERT_EQ(qvtest::Shell(undo), 0);
    }
  });
}

ForgedKind TooBig(uint16_t mtu) {
  ForgedKind k = icmptest::kPacketTooBig6;
  k.mtu = mtu;
  return k;
}

TEST(DatagramPeerErrors, AFloodOfForgedErrorsCostsNoBatchAndLeavesSegmentation) {
  // A flood of forged errors while batches go: no
  // failure is taken for the send's own, no batch loses its rest, and UDP
  // segmentation stays on. A Packet Too Big of any MTU (the kernel takes
  // one below 1280 for 1280; the segments here fit that) is no error at all.
  // IPv4's source route failed reads EOPNOTSUPP, which no send of ours
  // fails with itself.
  const ForgedKind kinds[] = {TooBig(68),
                              TooBig(0),
                              TooBig(1279),
                              TooBig(1280),
                              TooBig(65535),
                              icmptest::kProtocolUnreachable4,
                              icmptest::kPortUnreachable4,
                              icmptest::kNetUnreachable4,
                              icmptest::kHostUnreachable4,
                              icmptest::kTimeExceeded4,
                              icmptest::kSourceRouteFailed4,
                              icmptest::kAdminProhibited4,
                              icmptest::kFragmentationNeeded4,
                              icmptest::kAdminProhibited6};
  // The errnos no send of ours gives, their entries lost (the receive buffer
  // held full): still the peer's, however many calls in a row take them.
  const ForgedKind entriesLost[] = {icmptest::kPortUnreachable4, icmptest::kSourceRouteFailed4};
  struct Row {
    ForgedKind kind;
    bool full;
  };
  std::vector<Row> rows;
  for (const ForgedKind& kind : kinds) rows.push_back({kind, false});
  for (const ForgedKind& kind : entriesLost) rows.push_back({kind, true});
  qvtest::SandboxOptions options;
  options.lans = 1;
  options.timeoutSec = 120;
  QV_SANDBOX_RUN(options, [&] {
    for (const Row& row : rows) {
      const ForgedKind& kind = row.kind;
      SCOPED_TRACE(std::string(kind.name) + " mtu " + std::to_string(kind.mtu) +
                   (row.full ? " entries lost" : ""));
      VQPoller poller;
      Flow f(&poller, Loopback(kind));
      ASSERT_NE(f.Socket(), nullptr);
      if (row.full) {
        ASSERT_TRUE(f.FillReceiveBuffer());
      }
      DatagramBatch batch(16, 1200);
      for (int i = 0; i < 16; ++i) {
        std::memset(batch.Next(), i, 1200);
        batch.Commit(1200);
      }
      std::atomic<bool> forging{true};
      bool forged = false;
      // About 50,000 a second, for about a third of a second.
      const SockAddrBuf local = f.Socket()->GetLocalAddr();
      std::thread forger([&] {
        forged = true;
        for (int i = 0; i < 300 && forged; ++i) {
          forged = icmptest::Forge(kind, local, f.peerAddr, 50);
          usleep(1000);
        }
        forging = false;
      });
      int batches = 0, whole = 0, own = 0, peers = 0, tooLong = 0;
      while (forging.load() && batches < 1000000) {
        const int n = f.Socket()->SendBatch(batch);
        ++batches;
        whole += n == 16;
        own += n < 0;
        peers += f.Socket()->GetPeerError() != 0;
        tooLong += f.Socket()->GetPeerError() == EMSGSIZE;
      }
      forger.join();
      ASSERT_TRUE(forged);
      EXPECT_EQ(own, 0) << batches << " batches";
      EXPECT_EQ(tooLong, 0);
      EXPECT_GE(whole, batches - batches / 10) << batches << " batches";
      EXPECT_TRUE(f.Socket()->IsSegmentOffload());
      if (kind.error != 0) {
        EXPECT_GT(peers, 0);  // the forger met the sends
      }
    }
  });
}

TEST(DatagramPeerErrors, AReadPassTakesTheErrorAndReadsOn) {
  // A forged error pending in front of queued datagrams: the pass that
  // meets it reports it and still reads them.
  qvtest::SandboxOptions options;
  options.lans = 1;
  options.timeoutSec = 60;
  QV_SANDBOX_RUN(options, [] {
    for (const ForgedKind& kind : {icmptest::kPortUnreachable4, icmptest::kAdminProhibited6}) {
      SCOPED_TRACE(kind.name);
      VQPoller poller;
      Flow f(&poller, Loopback(kind));
      ASSERT_NE(f.Socket(), nullptr);
      ASSERT_TRUE(icmptest::Forge(kind, f.Socket()->GetLocalAddr(), f.peerAddr));
      ASSERT_TRUE(icmptest::WaitPending(f.Socket()->GetFD(), 2000));
      const SockAddrBuf to = f.Socket()->GetLocalAddr();
      for (int i = 0; i < 3; ++i) ASSERT_EQ(sendto(f.peer.Get(), "x", 1, 0, to.Sa(), to.len), 1);
      pollfd p{f.Socket()->GetFD(), POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 2000), 1);
      f.Socket()->HandlePoll(POLLIN, 0);
      EXPECT_EQ(f.Errors(), 1);
      int reads = 0;
      for (const nettest::Event& e : f.handler.events) reads += e.event == STREAM_READ;
      EXPECT_EQ(reads, 3);
    }
  });
}

}  // namespace
