// The user's stop wins over what arrives while it stops the tunnel: the
// requests read from TunnelOff's or Disconnect's pump that would start a
// tunnel again, or nest a second TunnelOff, are refused with eCode 5, and
// the stop ends as it would alone. Real tunnel thread; the tunnel lock is
// held until the pump's first pass, so that the pump certainly runs.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "service/SessionController.h"
#include "tests/service/session_support.h"

namespace {

uint64_t U64At(const Bytes& b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | b[at + i];
  return v;
}

// The pump's first pass lets the tunnel thread go on and hands the
// controller the requests that arrived with the stop; later passes read end B.
class ArrivingSender : public FakeSender {
 public:
  int Poll() override {
    ++polls;
    if (!delivered) {
      delivered = true;
      held->Unlock();
      held = nullptr;
      for (const Bytes& m : arriving) controller->HandleIpc(m);
      return 0;
    }
    controller->GetMainPoller()->PollOnce(20);
    return 0;
  }
  SessionController* controller = nullptr;
  VQMutex* held = nullptr;
  std::vector<Bytes> arriving;
  bool delivered = false;
};

TEST(SessionStop, RestartsAndASecondTunnelOffAreRefusedWhileAStopPumps) {
  using T = IpcType;
  const uint8_t kError = static_cast<uint8_t>(T::Error);
  const std::vector<Bytes> undoing = {Request(T::ReStartTunnel), Request(T::StartTunnel),
                                      Request(T::TunnelOff)};
  struct Case {
    const char* name;
    SessionState state;
    Bytes stop;
    std::vector<Bytes> arriving;
    // Sent from the stop on, in order; every Error carries eCode 5.
    std::vector<uint8_t> sent;
    SessionState after;
  } cases[] = {
      {"TunnelOff", SessionState::TUNNEL, Request(T::TunnelOff), undoing,
       {kError, kError, kError, static_cast<uint8_t>(T::TunnelOff)}, SessionState::TUNNELOFF},
      {"TunnelOff in a resumption", SessionState::RESUME, Request(T::TunnelOff), undoing,
       {kError, kError, kError, static_cast<uint8_t>(T::TunnelOff)}, SessionState::TUNNELOFF},
      {"Disconnect", SessionState::TUNNEL, RequestWithByte(T::Disconnect, 1, 1), undoing,
       {kError, kError, kError, static_cast<uint8_t>(T::Disconnect)}, SessionState::DISCONNECTED},
      // The stronger stop is still the user's to ask.
      {"Disconnect during TunnelOff", SessionState::TUNNEL, Request(T::TunnelOff),
       {Request(T::ReStartTunnel), RequestWithByte(T::Disconnect, 1, 1)},
       {kError, static_cast<uint8_t>(T::Disconnect), static_cast<uint8_t>(T::TunnelOff)},
       SessionState::DISCONNECTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArrivingSender sender;
    SessionController controller(&sender);
    sender.controller = &controller;
    sender.arriving = c.arriving;
    VpnTunnel& tunnel = controller.GetTunnel();
    controller.HandleIpc(Request(T::Init, 0x11));
    ASSERT_TRUE(tunnel.Initialize());
    // Up, as far as the session's share of it goes.
    ASSERT_TRUE(tunnel.DispatchCall(VpnTunnel::CALL_SET_STATE,
                                    static_cast<uint32_t>(TunnelState::CONNECTED)));
    for (int i = 0; i < 250 && !tunnel.IsState(TunnelState::CONNECTED); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(tunnel.IsState(TunnelState::CONNECTED));
    DrainEndB(controller);
    controller.SetState(c.state);
    sender.sent.clear();
    // Until the pump's first pass the tunnel thread cannot take the stop.
    tunnel.GetLock().Lock();
    sender.held = &tunnel.GetLock();
    const auto began = std::chrono::steady_clock::now();
    controller.HandleIpc(c.stop);
    const auto spent = std::chrono::steady_clock::now() - began;
    if (sender.held != nullptr) sender.held->Unlock();
    ASSERT_TRUE(sender.delivered) << "the stop never pumped";
    EXPECT_LT(spent, std::chrono::seconds(3)) << "the stop waited out its bound";
    EXPECT_EQ(sender.Types(), c.sent);
    for (const Bytes& m : sender.sent) {
      if (m[1] == kError) {
        EXPECT_EQ(U64At(m, 22 + 10), uint64_t{SessionController::ECODE_NOT_ALLOWED});
      }
    }
    EXPECT_EQ(controller.GetState(), c.after) << SessionStateName(controller.GetState());
    EXPECT_FALSE(tunnel.IsActive());
    EXPECT_FALSE(tunnel.IsThreadRunning());
    // Once stopped, a restart is the user's again.
    if (c.after == SessionState::TUNNELOFF) {
      sender.sent.clear();
      controller.HandleIpc(Request(T::ReStartTunnel));
      EXPECT_TRUE(tunnel.IsInitialized()) << "a restart after the stop was refused";
      EXPECT_TRUE(sender.sent.empty());
    }
  }
}

}  // namespace
