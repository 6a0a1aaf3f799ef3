// The session's end of the tunnel's control channel with a real tunnel
// thread: a record that cannot be one ends the session, and end B, whose
// read is being handled when the fault is found, outlives that read (run
// under ASan: a release inside the read is a use after free). A disconnect
// that sees the tunnel's state before its record reports what the record
// says, not the loss before it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "service/SessionController.h"
#include "tests/service/session_support.h"

namespace {

// The main loop of a disconnect, with the race of a stop made certain: once
// armed, its first pass returns when the tunnel's state reads DISCONNECTED,
// without reading end B; the later passes read it.
class RacingSender : public FakeSender {
 public:
  int Poll() override {
    ++polls;
    if (controller == nullptr || !armed) return 0;
    if (!raced) {
      for (int i = 0; i < 500 && !controller->GetTunnel().IsState(TunnelState::DISCONNECTED); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      raced = true;
      return 0;
    }
    controller->GetMainPoller()->PollOnce(20);
    return 0;
  }
  SessionController* controller = nullptr;
  bool armed = false;
  bool raced = false;
};

TEST(SessionChannel, BrokenRecordEndsTheSessionAndEndBOutlivesItsRead) {
  FakeSender sender;
  SessionController controller(&sender);
  controller.HandleIpc(Request(IpcType::Init, 0x11));
  sender.sent.clear();
  controller.SetState(SessionState::LOGON);
  ASSERT_TRUE(controller.GetTunnel().Initialize());
  ASSERT_NE(controller.GetEndB(), nullptr);
  // End B's descriptor now reads from a socket of the test's, which writes
  // what the tunnel thread never would: a record of 3 bytes.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
  ASSERT_GE(dup2(pair[0], controller.GetEndB()->GetFD()), 0);
  close(pair[0]);
  const uint8_t broken[9] = {10, 5, 0, 0, 0, 3, 0, 0, 0};
  ASSERT_EQ(write(pair[1], broken, sizeof(broken)), static_cast<ssize_t>(sizeof(broken)));
  for (int i = 0; i < 500 && controller.GetState() != SessionState::DISCONNECT; ++i)
    controller.GetMainPoller()->PollOnce(20);
  ASSERT_EQ(controller.GetState(), SessionState::DISCONNECT);
  EXPECT_FALSE(controller.GetTunnel().IsThreadRunning());
  EXPECT_EQ(controller.GetErrorRecord().eCode, SessionController::ECODE_FAILED);
  // The next tick sends the notice and lets the channel go.
  controller.Tick();
  EXPECT_EQ(controller.GetState(), SessionState::DISCONNECTED);
  EXPECT_EQ(sender.Types(), (std::vector<uint8_t>{static_cast<uint8_t>(IpcType::Disconnect)}));
  close(pair[1]);
}

TEST(SessionChannel, StopDuringAResumptionReportsTheStopNotTheEarlierLoss) {
  RacingSender sender;
  SessionController controller(&sender);
  sender.controller = &controller;
  controller.HandleIpc(Request(IpcType::Init, 0x11));
  sender.sent.clear();
  VpnTunnel& tunnel = controller.GetTunnel();
  ASSERT_TRUE(tunnel.Initialize());
  ASSERT_NE(controller.GetEndB(), nullptr);
  ASSERT_TRUE(tunnel.DispatchCall(VpnTunnel::CALL_SET_STATE, static_cast<uint32_t>(TunnelState::RESUMING)));
  // The records so far (INIT, RESUMING) leave end B unread: the session's
  // share of them is not what is tried here.
  size_t taken = 0;
  for (int i = 0; i < 250 && taken < 2 * TunnelCBHandler::kStateRecordSize; ++i) {
    pollfd p{controller.GetEndB()->GetFD(), POLLIN, 0};
    uint8_t buf[64];
    if (poll(&p, 1, 20) == 1) {
      const ssize_t n = read(p.fd, buf, sizeof(buf));
      if (n > 0) taken += static_cast<size_t>(n);
    }
  }
  ASSERT_EQ(taken, 2 * TunnelCBHandler::kStateRecordSize);
  ASSERT_TRUE(tunnel.IsState(TunnelState::RESUMING));
  // The loss that started the resumption, as its record was copied.
  controller.SetState(SessionState::RESUME);
  ErrorRecord& loss = controller.GetErrorRecord();
  loss.type = ErrorRecord::kTypeTunnel;
  loss.eCode = 71;
  loss.message = "SSL: unexpected eof while reading";

  sender.armed = true;
  // Without SHUTDOWN: no connection carries one here.
  controller.HandleIpc(RequestWithByte(IpcType::Disconnect, 1, 1));
  EXPECT_TRUE(sender.raced);
  EXPECT_EQ(controller.GetState(), SessionState::DISCONNECTED);
  ASSERT_EQ(sender.Types(), (std::vector<uint8_t>{static_cast<uint8_t>(IpcType::Disconnect)}));
  const Bytes& notice = sender.sent[0];
  ASSERT_GE(notice.size(), 110u);
  EXPECT_EQ(notice[18 + 18], ErrorRecord::kTypeTunnel) << "type of the nested error";
  EXPECT_EQ(U64At(notice, 18 + 32), 0u) << "the stop's eCode, not the loss's";
  EXPECT_FALSE(tunnel.IsThreadRunning());
}

}  // namespace
