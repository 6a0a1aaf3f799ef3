// The session's end of the tunnel's control channel with a real tunnel
// thread: a record that cannot be one ends the session, and end B, whose
// read is being handled when the fault is found, outlives that read (run
// under ASan: a release inside the read is a use after free).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "service/SessionController.h"
#include "tests/service/session_support.h"

namespace {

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

}  // namespace
