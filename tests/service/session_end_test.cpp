// The session's end: the user's stop with the real tunnel thread (a
// Disconnect read before the report of a loss that came just before it ends
// the session as a stop), the record the Disconnect notice then carries, and
// requests that arrive once the session is ending (each refused with its own
// record, the session's kept for the Disconnect notice).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "common/log.h"
#include "common/vqclock.h"
#include "common/vqssl.h"
#include "service/IpcBuffUtil.h"
#include "service/SessionController.h"
#include "tests/service/session_support.h"
#include "tlsconn_support.h"

namespace {

// Holds the tunnel's connection once its first bytes have come, then resets
// it when told.
struct ResettingServer {
  std::atomic<bool> heard{false}, reset{false};
  tlstest::ThreadServer server{[this](SSL* ssl, int fd) {
    char byte;
    if (SSL_read(ssl, &byte, 1) > 0) heard.store(true);
    for (int i = 0; i < 1000 && !reset.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const linger now{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof(now));
  }};
};

TEST(SessionStop, DisconnectReadBeforeTheLossesReportEndsAsAStop) {
  tlstest::TlsLayer layer;
  ASSERT_TRUE(layer.Init(true)) << "no test certificates";
  if (getenv("QV_TEST_DEBUG") != nullptr) Logger::Instance().SetLogLevel(LOG_D);
  {
    ResettingServer peer;
    ASSERT_NE(peer.server.port(), 0);
    PumpingSender sender;
    SessionController controller(&sender);
    VQPoller* main = controller.GetMainPoller();
    sender.main = main;
    controller.HandleIpc(Request(IpcType::Init, 0x11));
    controller.SetState(SessionState::LOGON);
    controller.HandleIpc(StartTunnelTo(peer.server.port()));
    for (int i = 0; i < 500 && !peer.heard.load(); ++i) main->PollOnce(20);
    ASSERT_TRUE(peer.heard.load()) << "the connection never came up";
    // Its reports read and answered, so that the thread reads on.
    for (int i = 0; i < 10; ++i) main->PollOnce(20);
    controller.SetState(SessionState::TUNNEL);
    // The loss, reported by the tunnel thread but not yet read.
    peer.reset.store(true);
    // Its error is taken in the dispatch that writes the report.
    const auto lossTaken = [&controller] {
      VQLock hold(&controller.GetTunnel().GetLock());
      return controller.GetTunnel().GetErrorRecord().HasError();
    };
    for (int i = 0; i < 500 && !lossTaken(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(lossTaken()) << "no loss";
    sender.sent.clear();
    controller.HandleIpc(RequestWithByte(IpcType::Disconnect, 1, 1));
    EXPECT_EQ(controller.GetState(), SessionState::DISCONNECTED);
    ASSERT_EQ(sender.Types(), (std::vector<uint8_t>{static_cast<uint8_t>(IpcType::Disconnect)}));
    const Bytes& notice = sender.sent[0];
    ASSERT_GE(notice.size(), 110u);
    EXPECT_EQ(U64At(notice, 18 + 32), 0u) << "the nested error's eCode";
  }
  VQSsl::UnInitialize();
}

int32_t S32At(const Bytes& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | b[at + i];
  return static_cast<int32_t>(v);
}

TEST(SessionEnd, RequestsWhileTheSessionEndsLeaveItsErrorForTheNotice) {
  const struct {
    Bytes request;
    int32_t refusal;  // the eCode of its Error; 0: answered
    const char* name;
  } rows[] = {
      {Request(IpcType::TunnelOff), 5, "TunnelOff, not allowed"},
      {Request(IpcType::StartTunnel), 5, "StartTunnel, not allowed"},
      {RawType(0xee), 3, "an unknown type"},
      {Request(IpcType::TunnelStatus), 0, "TunnelStatus, answered"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeSender sender;
    SessionController controller(&sender);
    controller.HandleIpc(Request(IpcType::Init, 0x11));
    controller.SetState(SessionState::TUNNEL);
    {
      VQLock hold(&controller.GetTunnel().GetLock());
      controller.GetTunnel().GetErrorRecord().eCode = 110;
      // A protocol already closed cannot be resumed: the session ends.
      controller.GetTunnel().GetProto().SetClosed();
    }
    controller.HandleTunnel(TunnelState::DISCONNECTED);
    ASSERT_EQ(controller.GetState(), SessionState::DISCONNECT);
    sender.sent.clear();
    controller.HandleIpc(row.request);
    ASSERT_EQ(sender.sent.size(), 1u);
    if (row.refusal != 0) {
      ASSERT_EQ(sender.Types(), (std::vector<uint8_t>{static_cast<uint8_t>(IpcType::Error)}));
      EXPECT_EQ(S32At(sender.sent[0], 32), row.refusal) << "the refusal's own eCode";
    }
    sender.sent.clear();
    controller.Tick();
    ASSERT_EQ(sender.Types(), (std::vector<uint8_t>{static_cast<uint8_t>(IpcType::Disconnect)}));
    EXPECT_EQ(S32At(sender.sent[0], 18 + 32), 110) << "the session's error in the notice";
  }
}

// The system's clocks, moved on by the test: the seconds of a resumption
// pass without waiting for them. Installed before any tunnel thread starts.
class LeapingClock : public VQClockSource {
 public:
  LeapingClock() { VQClock::SetSource(this); }
  ~LeapingClock() override { VQClock::SetSource(nullptr); }
  int64_t WallSeconds() override { return time(nullptr) + leap.load(); }
  int64_t MonotonicNs() override {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec + leap.load()) * 1000000000 + now.tv_nsec;
  }
  std::atomic<int64_t> leap{0};
};

// The tunnel's own thread, in CONNECTED as far as the session's share of it
// goes, its reports read; the session in TUNNEL.
void BringUp(SessionController& controller) {
  VpnTunnel& tunnel = controller.GetTunnel();
  ASSERT_TRUE(tunnel.Initialize());
  ASSERT_TRUE(tunnel.DispatchCall(VpnTunnel::CALL_SET_STATE, static_cast<uint32_t>(TunnelState::CONNECTED)));
  for (int i = 0; i < 250 && !tunnel.IsState(TunnelState::CONNECTED); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(tunnel.IsState(TunnelState::CONNECTED));
  DrainEndB(controller);
  controller.SetState(SessionState::TUNNEL);
}

// A lost connection, as the tunnel records it.
void RecordLoss(SessionController& controller) {
  VQLock hold(&controller.GetTunnel().GetLock());
  ErrorRecord& lost = controller.GetTunnel().GetErrorRecord();
  lost.eCode = 71;
  lost.message = "SSL: EVP lib";
}

TEST(SessionEnd, TheUsersStopsNoticeCarriesTheTunnelsRecordTypeWithNoError) {
  LeapingClock clock;
  enum class Before {
    NO_TUNNEL,
    UP,
    LOSS_UNREAD,   // the loss's report is read as the stop pumps
    LOSS_HANDLED,  // the session waits to resume it
  };
  struct Row {
    const char* name;
    Before before;
    int64_t later;  // seconds that pass, with a tick, before the stop
    bool dispose;   // the user interface gone, else its Disconnect
    uint8_t type;   // of the notice's nested Error; its codes are all 0
  } rows[] = {
      {"an up tunnel", Before::UP, 0, false, 4},
      {"an up tunnel, the user interface gone", Before::UP, 0, true, 4},
      {"a loss whose report is read as the stop pumps", Before::LOSS_UNREAD, 0, false, 4},
      {"a loss handled, Disconnect at once", Before::LOSS_HANDLED, 0, false, 4},
      {"a loss handled, Disconnect 2 s later", Before::LOSS_HANDLED, 2, false, 4},
      {"a loss handled, the user interface gone", Before::LOSS_HANDLED, 0, true, 4},
      {"no tunnel started", Before::NO_TUNNEL, 0, false, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PumpingSender sender;
    SessionController controller(&sender);
    sender.main = controller.GetMainPoller();
    controller.HandleIpc(Request(IpcType::Init, 0x11));
    VpnTunnel& tunnel = controller.GetTunnel();
    if (row.before == Before::NO_TUNNEL) {
      controller.SetState(SessionState::LOGON);
    } else {
      BringUp(controller);
      if (testing::Test::HasFatalFailure()) return;
    }
    if (row.before == Before::LOSS_UNREAD || row.before == Before::LOSS_HANDLED) {
      RecordLoss(controller);
      ASSERT_TRUE(tunnel.DispatchCall(VpnTunnel::CALL_SET_STATE,
                                      static_cast<uint32_t>(TunnelState::DISCONNECTED)));
      for (int i = 0; i < 250 && !tunnel.IsState(TunnelState::DISCONNECTED); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_TRUE(tunnel.IsState(TunnelState::DISCONNECTED));
    }
    if (row.before == Before::LOSS_HANDLED) {
      for (int i = 0; i < 50 && controller.GetState() != SessionState::RESUME; ++i)
        controller.GetMainPoller()->PollOnce(20);
      ASSERT_EQ(controller.GetState(), SessionState::RESUME);
    }
    if (row.later > 0) {
      clock.leap += row.later;
      controller.Tick();
      ASSERT_EQ(controller.GetState(), SessionState::RESUME);
    }
    sender.sent.clear();
    // Without SHUTDOWN: the stand-in tunnel has no connection to send it on.
    if (row.dispose)
      controller.Dispose(false);
    else
      controller.HandleIpc(RequestWithByte(IpcType::Disconnect, 1, 1));
    EXPECT_EQ(controller.GetState(), SessionState::DISCONNECTED);
    EXPECT_FALSE(tunnel.IsThreadRunning());
    ASSERT_EQ(sender.Types(), (std::vector<uint8_t>{static_cast<uint8_t>(IpcType::Disconnect)}));
    const Bytes& notice = sender.sent[0];
    ASSERT_GE(notice.size(), 110u);
    EXPECT_EQ(notice[18 + 18], row.type) << "the nested error's type";
    EXPECT_EQ(U64At(notice, 18 + 32), 0u) << "its eCode";
    EXPECT_EQ(U64At(notice, 18 + 50), 0u) << "its exCode";
    EXPECT_EQ(U64At(notice, 18 + 68), 0u) << "its sCode";
    EXPECT_EQ(S32At(notice, 18 + 78), 0) << "its text's length";
  }
}

}  // namespace
