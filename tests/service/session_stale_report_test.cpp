// A state report the tunnel thread wrote before a ReStartTunnel and the
// session reads only after the thread has handled the restart's close (the
// IPC messages of a pass come before the tunnel's channel): with the real
// tunnel thread and a loopback appliance that holds each connection in its
// handshake until the test lets it go. A probe's success must not turn the
// restart into a resumption, a loss must not end or resume the session, and
// the INIT of the thread a restart after TunnelOff starts must not start a
// second connection.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/vqssl.h"
#include "service/IpcBuffUtil.h"
#include "service/SessionController.h"
#include "tests/service/session_support.h"
#include "tlsconn_support.h"

namespace {

// Accepts on 127.0.0.1 and holds every connection silent (a handshake that
// waits) until released; from then on it closes what it has and what comes.
class HoldingListener {
 public:
  HoldingListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        listen(fd_, 8) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~HoldingListener() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    for (int c : held_) close(c);
    if (fd_ >= 0) close(fd_);
  }
  HoldingListener(const HoldingListener&) = delete;
  HoldingListener& operator=(const HoldingListener&) = delete;

  uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  void Release() { released_.store(true); }

 private:
  void Run() {
    while (!stop_.load()) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) == 1) {
        const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          ++accepted_;
          held_.push_back(c);
        }
      }
      if (released_.load()) {
        for (int c : held_) close(c);
        held_.clear();
      }
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false}, released_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> held_;  // listener thread
  std::thread thread_;
};

class PollingSender : public FakeSender {
 public:
  int Poll() override {
    main->PollOnce(20);
    return 0;
  }
  // The status codes of the TunnelStatus notices sent so far.
  std::vector<uint8_t> Statuses() const {
    std::vector<uint8_t> codes;
    for (const Bytes& m : sent)
      if (m.size() == 198 && m[1] == static_cast<uint8_t>(IpcType::TunnelStatus))
        codes.push_back(m[8 + 10]);
    return codes;
  }
  VQPoller* main = nullptr;
};

bool WaitFor(const std::function<bool()>& done, int ms = 5000) {
  for (int i = 0; i < ms / 10 && !done(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

void PollMain(SessionController& controller, int ms, const std::function<bool()>& done = {}) {
  for (int i = 0; i < ms / 20 && !(done && done()); ++i) controller.GetMainPoller()->PollOnce(20);
}

struct StaleCase {
  const char* name;
  // Leaves the session where the report is written, and has the tunnel
  // thread write it (or, for INIT, have it pending on the restart's run).
  std::function<void(SessionController&)> before;
};

TEST(SessionStaleReport, ReportWrittenBeforeARestartAndReadAfterItsCloseIsPassedOver) {
  tlstest::TlsLayer layer;
  ASSERT_TRUE(layer.Init(false)) << "no test certificates";
  if (getenv("QV_TEST_DEBUG") != nullptr) Logger::Instance().SetLogLevel(LOG_D);
  const auto postState = [](SessionController& c, TunnelState st) {
    VpnTunnel& tunnel = c.GetTunnel();
    ASSERT_TRUE(tunnel.DispatchCall(VpnTunnel::CALL_SET_STATE, static_cast<uint32_t>(st)));
    ASSERT_TRUE(WaitFor([&] { return tunnel.IsState(st); }));
  };
  const StaleCase cases[] = {
      {"probe succeeded in a resumption",
       [&](SessionController& c) {
         c.SetState(SessionState::RESUME);
         postState(c, TunnelState::REACH_SUCCESS);
       }},
      {"connection lost",
       [&](SessionController& c) {
         c.SetState(SessionState::TUNNEL);
         postState(c, TunnelState::DISCONNECTED);
       }},
      {"restart after TunnelOff (the new thread's INIT)",
       [&](SessionController& c) {
         c.HandleIpc(Request(IpcType::TunnelOff));
         ASSERT_EQ(c.GetState(), SessionState::TUNNELOFF);
         ASSERT_FALSE(c.GetTunnel().IsThreadRunning());
       }},
  };
  for (const StaleCase& row : cases) {
    SCOPED_TRACE(row.name);
    HoldingListener appliance;
    ASSERT_NE(appliance.port(), 0);
    PollingSender sender;
    SessionController controller(&sender);
    sender.main = controller.GetMainPoller();
    VpnTunnel& tunnel = controller.GetTunnel();
    controller.HandleIpc(Request(IpcType::Init, 0x11));
    controller.SetState(SessionState::TUNNELOFF);
    controller.HandleIpc(StartTunnelTo(appliance.port()));
    ASSERT_TRUE(tunnel.IsInitialized());
    DrainEndB(controller);
    {
      // As the connection before the restart stored it.
      VQLock hold(&tunnel.GetLock());
      tunnel.GetClientConfig().SetVpnHost("127.0.0.1", appliance.port());
    }
    row.before(controller);
    sender.sent.clear();
    controller.HandleIpc(Request(IpcType::ReStartTunnel));
    ASSERT_TRUE(sender.sent.empty()) << "the restart was refused";
    // The thread has handled the restart's close and sits in the new
    // connection's handshake; only now is end B read.
    ASSERT_TRUE(WaitFor([&] { return !tunnel.IsSuperseded() && appliance.accepted() >= 1; }));
    PollMain(controller, 300);
    for (uint8_t code : sender.Statuses()) EXPECT_EQ(code, 1) << "status of the ended connection";
    EXPECT_EQ(controller.GetState(), SessionState::TUNNEL) << SessionStateName(controller.GetState());
    // The restart's connection fails; anything else queued meanwhile runs.
    appliance.Release();
    PollMain(controller, 5000, [&] { return controller.GetState() == SessionState::DISCONNECT; });
    EXPECT_EQ(controller.GetState(), SessionState::DISCONNECT);
    PollMain(controller, 300);
    EXPECT_EQ(appliance.accepted(), 1) << "a second connection beside the restart's";
    controller.Tick();
  }
  VQSsl::UnInitialize();
}

}  // namespace
