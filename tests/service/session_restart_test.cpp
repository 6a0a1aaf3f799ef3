// ReStartTunnel while the tunnel thread waits for the user, with the real
// tunnel thread: the question loses its use as it does on a stop, and what
// the old connection reports before the tunnel thread has reached the
// restart is passed over (no TunnelStatus 5 for a connection being ended).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/log.h"
#include "common/vqssl.h"
#include "service/IpcBuffUtil.h"
#include "service/SessionController.h"
#include "tests/service/session_support.h"
#include "tlsconn_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// The user interface's side of a question from the tunnel thread: it never
// answers; once allowed, the wait ends when the question is void, as the
// service's wait does. Its loop pass is the controller's main poll.
class GatedSender : public FakeSender {
 public:
  int Poll() override {
    main->PollOnce(20);
    return 0;
  }
  std::unique_ptr<StreamBuf> SendAndWait(std::span<uint8_t>) override {
    asked.store(true);
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < until) {
      if (mayEnd.load() && handler->IsQuestionVoid()) {
        endedVoid.store(true);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ended.store(true);
    return nullptr;
  }
  IpcHandler* handler = nullptr;
  VQPoller* main = nullptr;
  std::atomic<bool> asked{false}, mayEnd{false}, ended{false}, endedVoid{false};
};

TEST(SessionRestart, QuestionOfTheRestartedConnectionIsVoidAndItsReportsPassedOver) {
  // The test CA is not trusted: the tunnel thread asks about the chain in
  // its handshake.
  tlstest::TlsLayer layer;
  ASSERT_TRUE(layer.Init(false)) << "no test certificates";
  if (getenv("QV_TEST_DEBUG") != nullptr) Logger::Instance().SetLogLevel(LOG_D);
  tlstest::ThreadServer server([](SSL*, int) {});
  ASSERT_NE(server.port(), 0);
  {
    GatedSender sender;
    SessionController controller(&sender);
    sender.handler = &controller;
    sender.main = controller.GetMainPoller();
    controller.HandleIpc(Request(IpcType::Init, 0x11));
    controller.SetState(SessionState::LOGON);
    controller.HandleIpc(StartTunnelTo(server.port()));
    for (int i = 0; i < 500 && !sender.asked.load(); ++i) controller.GetMainPoller()->PollOnce(20);
    ASSERT_TRUE(sender.asked.load()) << "no question in the handshake";
    // As when a tunnel was up before: the restart is allowed.
    controller.SetState(SessionState::TUNNEL);
    sender.sent.clear();
    controller.HandleIpc(Request(IpcType::ReStartTunnel));
    EXPECT_TRUE(controller.GetTunnel().IsSuperseded());
    // A report the old connection wrote before the restart, read now.
    controller.HandleTunnel(TunnelState::CONNECTED);
    EXPECT_EQ(sender.Types(), std::vector<uint8_t>{}) << "a status for the connection being ended";
    sender.mayEnd.store(true);
    for (int i = 0; i < 250 && !sender.ended.load(); ++i) controller.GetMainPoller()->PollOnce(20);
    EXPECT_TRUE(sender.endedVoid.load()) << "the question outlived the restart";
    controller.HandleIpc(RequestWithByte(IpcType::Disconnect, 1, 1));
    EXPECT_EQ(controller.GetState(), SessionState::DISCONNECTED);
  }
  VQSsl::UnInitialize();
}

}  // namespace
