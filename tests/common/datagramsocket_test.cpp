#include "common/datagramsocket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <tuple>
#include <string>
#include <vector>

#include "common/datagrambatch.h"
#include "common/transport.h"
#include "common/uniquefd.h"
#include "common/vqpoller.h"
#include "net_support.h"
#include "support/sandbox.h"

namespace {

using nettest::PumpUntil;
using nettest::RecordingHandler;

// A bound loopback UDP socket standing in for the appliance's ESP port.
UniqueFd BoundUdp(SockAddrBuf* where) {
  UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  SockAddrBuf a = nettest::Addr("127.0.0.1", 0);
  if (fd.Get() < 0 || bind(fd.Get(), a.Sa(), a.len) != 0) return UniqueFd();
  socklen_t len = sizeof(a.addr);
  getsockname(fd.Get(), a.Sa(), &len);
  a.len = len;
  *where = a;
  return fd;
}

uint16_t PortOf(const SockAddrBuf& a) {
  return ntohs(reinterpret_cast<const sockaddr_in*>(&a.addr)->sin_port);
}

// Datagram i: i % 90 bytes (0 for every 90th), each byte i.
std::string Datagram(int i) { return std::string(static_cast<size_t>(i % 90), static_cast<char>(i)); }

// Runs body in a network namespace of its own whose lo has this MTU (a
// narrower path than the datagrams); skips without one.
void WithLoopbackMtu(int mtu, const std::function<void()>& body) {
  qvtest::SandboxOptions options;
  options.lans = 1;
  options.timeoutSec = 30;
  QV_SANDBOX_RUN(options, [&] {
    ASSERT_EQ(qvtest::Shell("ip link set lo mtu " + std::to_string(mtu)), 0);
    body();
  });
}

class DatagramSocketTest : public testing::Test {
 protected:
  void SetUp() override {
    peer_ = BoundUdp(&peerAddr_);
    ASSERT_GE(peer_.Get(), 0);
    handler_.onEvent = [this](Stream* s, int32_t event, uint64_t arg) {
      if (event != STREAM_READ) return;
      const StreamBuf& b = s->GetReadBuf();
      EXPECT_EQ(b.Length(), arg);
      datagrams_.emplace_back(reinterpret_cast<const char*>(b.Data()), b.Length());
    };
  }

  // Our socket, connected to port (the peer's unless given) and reading.
  void Open(uint16_t port = 0) {
    ours_.reset(CreateTransport("127.0.0.1", port != 0 ? port : PortOf(peerAddr_), TRANSPORT_UDP, true));
    ASSERT_TRUE(ours_);
    Socket* s = ours_->GetStream();
    ASSERT_NE(dynamic_cast<DatagramSocket*>(s), nullptr);
    s->SetHandler(&handler_);
    s->SetNonBlocking(true);
    ASSERT_TRUE(ours_->Connect(5, nullptr, 0));
    ASSERT_GE(s->Read(6000, 0, 0), 0);
  }

  void SendFrom(int fd, const std::string& d) {
    const SockAddrBuf to = ours_->GetStream()->GetLocalAddr();
    ASSERT_EQ(sendto(fd, d.data(), d.size(), 0, to.Sa(), to.len), static_cast<ssize_t>(d.size()));
  }

  VQPoller poller_;
  RecordingHandler handler_{&poller_};
  UniqueFd peer_;
  SockAddrBuf peerAddr_;
  std::unique_ptr<Transport> ours_;
  std::vector<std::string> datagrams_;
};

TEST_F(DatagramSocketTest, EveryDatagramIsOneReadInOrderEmptyOnesIncluded) {
  Open();
  // More than two batches, with empty datagrams among them: an empty one is
  // not the end of the stream, and reading goes on behind it.
  constexpr int kCount = 2 * DatagramSocket::kBatch + 40;
  for (int i = 0; i < kCount; ++i) SendFrom(peer_.Get(), Datagram(i));
  ASSERT_TRUE(PumpUntil(&poller_, [&] { return datagrams_.size() >= kCount; }, 5000))
      << datagrams_.size();
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(datagrams_[static_cast<size_t>(i)], Datagram(i)) << i;
  EXPECT_FALSE(handler_.Has(STREAM_ERROR));
  EXPECT_NE(ours_->GetStream()->GetMode() & Stream::kModeReadPending, 0u);
}

TEST_F(DatagramSocketTest, DatagramLongerThanTheReadIsDroppedNotCut) {
  Open();  // reads of 6000 bytes
  SendFrom(peer_.Get(), "before");
  SendFrom(peer_.Get(), std::string(6001, 'x'));
  SendFrom(peer_.Get(), std::string(6000, 'y'));
  SendFrom(peer_.Get(), "after");
  ASSERT_TRUE(PumpUntil(&poller_, [&] { return !datagrams_.empty() && datagrams_.back() == "after"; }, 5000));
  EXPECT_EQ(datagrams_, (std::vector<std::string>{"before", std::string(6000, 'y'), "after"}));
  EXPECT_EQ(static_cast<DatagramSocket*>(ours_->GetStream())->GetTruncated(), 1u);
  EXPECT_FALSE(handler_.Has(STREAM_ERROR));
}

TEST_F(DatagramSocketTest, OnlyThePeerReachesIt) {
  Open();
  SockAddrBuf strangerAddr;
  UniqueFd stranger = BoundUdp(&strangerAddr);
  ASSERT_GE(stranger.Get(), 0);
  SendFrom(stranger.Get(), "");
  SendFrom(stranger.Get(), "stranger");
  SendFrom(peer_.Get(), "peer");
  ASSERT_TRUE(PumpUntil(&poller_, [&] { return !datagrams_.empty(); }, 5000));
  PumpUntil(&poller_, [] { return false; }, 50);
  EXPECT_EQ(datagrams_, std::vector<std::string>{"peer"});
}

TEST_F(DatagramSocketTest, ClosedPeerPortIsTheSocketsError) {
  const uint16_t closed = PortOf(peerAddr_);
  peer_ = UniqueFd();  // nothing listens there any more
  Open(closed);
  auto* s = static_cast<DatagramSocket*>(ours_->GetStream());
  DatagramBatch batch(4, 64);
  batch.Next()[0] = 1;
  batch.Commit(1);
  EXPECT_EQ(s->SendBatch(batch), 1);
  // The host's port unreachable comes back to the connected socket: as the
  // read's error while it reads.
  ASSERT_TRUE(PumpUntil(&poller_, [&] { return handler_.Has(STREAM_ERROR); }, 5000));
  EXPECT_EQ(handler_.ArgOf(STREAM_ERROR), ECONNREFUSED);
  EXPECT_EQ(s->GetError().sysError, ECONNREFUSED);
  // The port comes back: its datagrams are read again.
  SockAddrBuf again = nettest::Addr("127.0.0.1", closed);
  peer_ = UniqueFd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(bind(peer_.Get(), again.Sa(), again.len), 0);
  SendFrom(peer_.Get(), "back");
  ASSERT_TRUE(PumpUntil(&poller_, [&] { return !datagrams_.empty(); }, 5000));
  EXPECT_EQ(datagrams_, std::vector<std::string>{"back"});
  peer_ = UniqueFd();
  // And as the peer's to a send that finds it first, which still sends.
  s->UnMonitor(Stream::kModeReadPending);
  EXPECT_EQ(s->SendBatch(batch), 1);
  EXPECT_EQ(s->GetPeerError(), 0);
  usleep(50000);
  EXPECT_EQ(s->SendBatch(batch), 1);
  EXPECT_EQ(s->GetPeerError(), ECONNREFUSED);
}

TEST_F(DatagramSocketTest, ConnectedIPv6SocketErrors) {
  // Over IPv6 (lo at 1300 bytes in a namespace of its own): segments wider
  // than the path fall back to one message each, which the kernel
  // fragments; a closed port is the read's error, then the peer's to a send.
  WithLoopbackMtu(1300, [this] {
    UniqueFd peer(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    SockAddrBuf at = nettest::Addr("::1", 0);
    ASSERT_EQ(bind(peer.Get(), at.Sa(), at.len), 0);
    socklen_t len = sizeof(at.addr);
    ASSERT_EQ(getsockname(peer.Get(), at.Sa(), &len), 0);
    const uint16_t port = ntohs(reinterpret_cast<sockaddr_in6*>(&at.addr)->sin6_port);
    ours_.reset(CreateTransport("::1", port, TRANSPORT_UDP, true));
    ASSERT_TRUE(ours_);
    auto* s = static_cast<DatagramSocket*>(ours_->GetStream());
    s->SetHandler(&handler_);
    s->SetNonBlocking(true);
    ASSERT_TRUE(ours_->Connect(5, nullptr, 0));
    ASSERT_GE(s->Read(6000, 0, 0), 0);
    DatagramBatch batch(DatagramSocket::kBatch, 1500);
    for (int i = 0; i < 8; ++i) {
      std::memset(batch.Next(), i, 1400);
      batch.Commit(1400);
    }
    ASSERT_EQ(s->SendBatch(batch), 8);
    EXPECT_FALSE(s->IsSegmentOffload());
    uint8_t buffer[2000];
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(PumpUntil(&poller_, [&] { return recv(peer.Get(), buffer, 0, MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC) >= 0; }, 2000)) << i;
      ASSERT_EQ(recv(peer.Get(), buffer, sizeof(buffer), MSG_DONTWAIT), 1400) << i;
      EXPECT_EQ(buffer[1399], static_cast<uint8_t>(i));
    }
    peer = UniqueFd();
    batch.Clear();
    batch.Next()[0] = 1;
    batch.Commit(1);
    EXPECT_EQ(s->SendBatch(batch), 1);
    ASSERT_TRUE(PumpUntil(&poller_, [&] { return handler_.Has(STREAM_ERROR); }, 5000));
    EXPECT_EQ(handler_.ArgOf(STREAM_ERROR), ECONNREFUSED);
    s->UnMonitor(Stream::kModeReadPending);
    EXPECT_EQ(s->SendBatch(batch), 1);
    usleep(50000);
    EXPECT_EQ(s->SendBatch(batch), 1);
    EXPECT_EQ(s->GetPeerError(), ECONNREFUSED);
  });
}

struct BatchCase {
  const char* name;
  std::vector<uint32_t> sizes;  // of the datagrams, in order
  // Non-zero: run in a network namespace of its own whose lo has this MTU
  // (a narrower path than the segments); then segmentation gives way.
  int loMtu = 0;
};

class DatagramBatchSendTest : public DatagramSocketTest,
                              public testing::WithParamInterface<std::tuple<BatchCase, bool>> {
 protected:
  void SendAndReceive(const BatchCase& c, bool offload) {
    Open();
    const int room = 4 << 20;
    setsockopt(peer_.Get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof(room));
    auto* s = static_cast<DatagramSocket*>(ours_->GetStream());
    s->SetSegmentOffload(offload);
    DatagramBatch batch(DatagramSocket::kBatch, 1500);
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      std::memset(batch.Next(), static_cast<int>(i), c.sizes[i]);
      batch.Commit(c.sizes[i]);
    }
    ASSERT_EQ(s->SendBatch(batch), static_cast<int>(c.sizes.size()));
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      uint8_t buffer[2000];
      ASSERT_TRUE(PumpUntil(&poller_, [&] { return recv(peer_.Get(), buffer, 0, MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC) >= 0; }, 2000)) << i;
      const ssize_t n = recv(peer_.Get(), buffer, sizeof(buffer), MSG_DONTWAIT);
      ASSERT_EQ(n, static_cast<ssize_t>(c.sizes[i])) << i;
      for (ssize_t k = 0; k < n; ++k) ASSERT_EQ(buffer[k], static_cast<uint8_t>(i)) << i;
    }
    EXPECT_LT(recv(peer_.Get(), nullptr, 0, MSG_DONTWAIT), 0);  // nothing more
    // Loopback takes segmented sends unless its MTU is below a segment.
    EXPECT_EQ(s->IsSegmentOffload(), offload && c.loMtu == 0);
  }
};

TEST_P(DatagramBatchSendTest, EveryDatagramLeavesWholeAndInOrder) {
  const auto& [c, offload] = GetParam();
  if (c.loMtu == 0) return SendAndReceive(c, offload);
  WithLoopbackMtu(c.loMtu, [&, c = c, offload = offload] {
    SetUp();  // the peer's socket in this namespace
    SendAndReceive(c, offload);
  });
}

TEST_F(DatagramSocketTest, SingleDatagramOverTheRouteMtuIsItsOwnError) {
  // With the don't-fragment bit a datagram wider than the path fails as
  // before, whether it went alone or in a refused run.
  WithLoopbackMtu(1300, [this] {
    SetUp();
    Open();
    auto* s = static_cast<DatagramSocket*>(ours_->GetStream());
    const int dont = IP_PMTUDISC_DO;
    ASSERT_EQ(setsockopt(s->GetFD(), IPPROTO_IP, IP_MTU_DISCOVER, &dont, sizeof(dont)), 0);
    DatagramBatch batch(4, 1500);
    std::memset(batch.Next(), 1, 1400);
    batch.Commit(1400);
    EXPECT_EQ(s->SendBatch(batch), -EMSGSIZE);
    EXPECT_TRUE(s->IsSegmentOffload());
    std::memset(batch.Next(), 2, 1400);
    batch.Commit(1400);
    EXPECT_EQ(s->SendBatch(batch), -EMSGSIZE);
    EXPECT_FALSE(s->IsSegmentOffload());
  });
}

std::vector<uint32_t> Sizes(size_t n, uint32_t size) { return std::vector<uint32_t>(n, size); }

std::vector<uint32_t> Concat(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, DatagramBatchSendTest,
    testing::Combine(
        testing::Values(BatchCase{"growing", {1, 2, 3, 100, 1400}},
                        // 64 of 1200 bytes pass the bytes one message may carry.
                        BatchCase{"full", Sizes(64, 1200)},
                        BatchCase{"shorterLast", Concat(Sizes(10, 1400), {700, 1400, 1400})},
                        BatchCase{"emptyBetween", Concat(Concat(Sizes(5, 900), {0}), Sizes(5, 900))},
                        BatchCase{"longerAfter", Concat(Sizes(3, 600), Sizes(3, 1300))},
                        BatchCase{"narrowRoute", Concat(Sizes(20, 1400), {700}), 1300}),
        testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Offload" : "Plain");
    });

}  // namespace
