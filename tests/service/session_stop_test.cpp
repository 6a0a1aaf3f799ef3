// The user's stop wins over what arrives while it stops the tunnel: the
// requests read from TunnelOff's or Disconnect's pump that would start a
// tunnel again, or nest a second TunnelOff, are refused with eCode 5, and
// the stop ends as it would alone. Real tunnel thread; the tunnel lock is
// held until the pump's first pass, so that the pump certainly runs.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "service/SessionController.h"
#include "tests/service/session_support.h"

namespace {

// The pump's first pass lets the tunnel thread go on and hands the
// controller the requests that arrived with the stop; later passes read end B.
class ArrivingSender : public FakeSender {
 public:
  int Poll() override {
    ++polls;
    if (!delivered) {
      delivered = true;
      if (held != nullptr) held->Unlock();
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

// A port on 127.0.0.1 nothing listens on: a connection there fails at once.
uint16_t RefusingPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  uint16_t port = 0;
  if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (s >= 0) close(s);
  return port;
}

TEST(SessionStop, StopReachesAStartOrRestartItsThreadHasNotTakenYet) {
  using T = IpcType;
  const uint16_t port = RefusingPort();
  ASSERT_NE(port, 0);
  const std::string server = "127.0.0.1:" + std::to_string(port);
  struct Case {
    const char* name;
    SessionState state;
    Bytes first;
    // The tunnel thread cannot take the restart's records before the stop.
    bool holdThread;
    Bytes stop;
    IpcType ends;
    SessionState after;
  } cases[] = {
      {"restart, then Disconnect", SessionState::TUNNEL, Request(T::ReStartTunnel), true,
       RequestWithByte(T::Disconnect, 1, 1), T::Disconnect, SessionState::DISCONNECTED},
      // TunnelOff pumps nothing for a tunnel in INIT (its thread is ended
      // at once): not held, the thread seldom takes the restart in between.
      {"restart, then TunnelOff", SessionState::TUNNEL, Request(T::ReStartTunnel), false,
       Request(T::TunnelOff), T::TunnelOff, SessionState::TUNNELOFF},
      // Its INIT is still unread.
      {"StartTunnel, then Disconnect", SessionState::LOGON, RequestWithText(T::StartTunnel, 1, server),
       false, RequestWithByte(T::Disconnect, 1, 1), T::Disconnect, SessionState::DISCONNECTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArrivingSender sender;
    SessionController controller(&sender);
    sender.controller = &controller;
    VpnTunnel& tunnel = controller.GetTunnel();
    controller.HandleIpc(Request(T::Init, 0x11));
    if (c.state == SessionState::TUNNEL) {
      ASSERT_TRUE(tunnel.Initialize());
      DrainEndB(controller);
      VQLock hold(&tunnel.GetLock());
      tunnel.GetClientConfig().SetVpnHost("127.0.0.1", port);
    }
    controller.SetState(c.state);
    sender.sent.clear();
    VQMutex& lock = tunnel.GetLock();
    if (c.holdThread) {
      lock.Lock();
      sender.held = &lock;
    }
    controller.HandleIpc(c.first);
    ASSERT_TRUE(sender.sent.empty()) << "the first request was refused";
    controller.HandleIpc(c.stop);
    if (sender.held != nullptr) sender.held->Unlock();
    // The restart's own CONNECTING may be reported before the stop is taken.
    std::vector<Bytes> answers;
    for (const Bytes& m : sender.sent)
      if (m[1] != static_cast<uint8_t>(T::TunnelStatus)) answers.push_back(m);
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_EQ(answers[0][1], static_cast<uint8_t>(c.ends));
    if (c.ends == T::Disconnect) {
      const Bytes& notice = answers[0];
      ASSERT_GE(notice.size(), 110u);
      EXPECT_EQ(U64At(notice, 18 + 32), 0u) << "the notice carries a connection's error, not the stop";
    }
    EXPECT_EQ(controller.GetState(), c.after) << SessionStateName(controller.GetState());
    EXPECT_FALSE(tunnel.IsThreadRunning());
  }
}

// The tunnel thread takes a start or restart from INIT to CONNECTING at any
// moment: a stop read then must see the tunnel under way on either side of
// that step. Here the thread flips between the two states as fast as it
// takes their records while the session looks.
TEST(SessionStop, TunnelUnderWayOnEitherSideOfItsFirstStep) {
  FakeSender sender;
  SessionController controller(&sender);
  VpnTunnel& tunnel = controller.GetTunnel();
  controller.HandleIpc(Request(IpcType::Init, 0x11));
  ASSERT_TRUE(tunnel.Initialize());
  const int fd = controller.GetEndB()->GetFD();
  // Each state taken comes back as a 17-byte report, dropped here; no more
  // than a few records wait in the channel, so that its end stays heard.
  constexpr long kReport = 17;
  long looks = 0, misses = 0, posted = 0, reportBytes = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until) {
    if (posted - reportBytes / kReport < 64) {
      for (TunnelState st : {TunnelState::CONNECTING, TunnelState::INIT})
        posted += tunnel.DispatchCall(VpnTunnel::CALL_SET_STATE, static_cast<uint32_t>(st)) ? 1 : 0;
    }
    for (int i = 0; i < 200; ++i, ++looks)
      if (!controller.IsTunnelUnderWay()) ++misses;
    uint8_t buf[kReport * 64];
    for (ssize_t n; (n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0;) reportBytes += n;
  }
  EXPECT_EQ(misses, 0) << "of " << looks << " looks, " << posted << " states taken";
}

}  // namespace
