// The session's share of the browser proxy: the proxy step of the first tick
// after the tunnel came up, and the PAC files gone however the session ends
// (Disconnect, a lost tunnel, the service stopping on a signal, destruction).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include "common/apputil.h"
#include "common/log.h"
#include "common/socket.h"
#include "common/transport.h"
#include "common/vqproxy.h"
#include "common/vqssl.h"
#include "service/IpcBuffUtil.h"
#include "service/SessionController.h"
#include "session_support.h"
#include "tlsconn_support.h"

namespace {

// The application directory in a fresh temporary directory for the test.
class AppDir {
 public:
  AppDir() {
    char tmpl[] = "/tmp/qvsesspac.XXXXXX";
    if (mkdtemp(tmpl) != nullptr) root_ = tmpl;
    saved_ = AppUtil::Instance().appDir;
    AppUtil::Instance().appDir = root_;
  }
  ~AppDir() {
    AppUtil::Instance().appDir = saved_;
    if (!root_.empty() && system(("rm -rf '" + root_ + "'").c_str()) != 0) ADD_FAILURE() << "rm " << root_;
  }
  std::string Path(const char* name) const {
    return AppUtil::Instance().GetProgramHome() + "/library/proxy/" + name;
  }
  bool Exists(const char* name) const {
    struct stat st;
    return lstat(Path(name).c_str(), &st) == 0;
  }
  // The three files, as a connection leaves them.
  void Plant(TunnelConfig& tc) const {
    std::string dir;
    tc.GetProxyDir(&dir);
    for (const char* name : kFiles) std::ofstream(Path(name)) << "x";
  }
  int Count() const {
    int n = 0;
    for (const char* name : kFiles) n += Exists(name) ? 1 : 0;
    return n;
  }
  static constexpr const char* kFiles[] = {TunnelConfig::kLocalPacFile, TunnelConfig::kRipPacFile,
                                           TunnelConfig::kVpnPacFile};

 private:
  std::string root_;
  std::string saved_;
};

struct Session {
  FakeSender sender;
  std::unique_ptr<SessionController> controller = std::make_unique<SessionController>(&sender);
  TunnelConfig& Config() { return controller->GetTunnel().GetTunnelConfig(); }
  void Init() {
    controller->HandleIpc(Request(IpcType::Init, 0x11));
    sender.sent.clear();
  }
};

TEST(SessionProxy, FirstTickAfterTheTunnelCameUpWritesTheFileOnce) {
  AppDir app;
  Session s;
  s.Init();
  s.Config().hasProxy = true;
  s.Config().mode = MODE_SPLIT_TUNNEL;
  s.controller->SetState(SessionState::CONNECTED);
  s.controller->HandleTunnel(TunnelState::CONNECTED);
  ASSERT_EQ(s.controller->GetState(), SessionState::TUNNEL);
  EXPECT_FALSE(app.Exists(TunnelConfig::kVpnPacFile)) << "written by the tick, not by the answer";
  s.controller->Tick();
  EXPECT_TRUE(app.Exists(TunnelConfig::kVpnPacFile));
  EXPECT_TRUE(s.Config().hasProxy);
  EXPECT_NE(s.Config().pacJs.find("function FindProxyForURL(url, host)"), std::string::npos);
  // Once only: later ticks leave the proxy alone.
  unlink(app.Path(TunnelConfig::kVpnPacFile).c_str());
  s.controller->Tick();
  EXPECT_FALSE(app.Exists(TunnelConfig::kVpnPacFile));
  // The ApplySystemProxy hook of this platform succeeds: no error is sent.
  for (const Bytes& m : s.sender.sent) EXPECT_NE(m[1], static_cast<uint8_t>(IpcType::Error));
}

TEST(SessionProxy, NoProxyNoFile) {
  AppDir app;
  Session s;
  s.Init();
  s.controller->SetState(SessionState::CONNECTED);
  s.controller->HandleTunnel(TunnelState::CONNECTED);
  s.controller->Tick();
  EXPECT_EQ(app.Count(), 0);
  EXPECT_FALSE(s.Config().hasProxy);
}

TEST(SessionProxy, FilesGoneHoweverTheSessionEnds) {
  enum End { DISCONNECT_REQUEST, LOST_TUNNEL, STOP_SIGNAL, DESTROYED };
  const struct {
    End end;
    const char* name;
  } cases[] = {
      {DISCONNECT_REQUEST, "Disconnect"},
      {LOST_TUNNEL, "lost tunnel"},
      {STOP_SIGNAL, "SIGTERM (the service disposes the session)"},
      {DESTROYED, "destroyed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppDir app;
    Session s;
    s.Init();
    s.controller->SetState(SessionState::TUNNEL);
    app.Plant(s.Config());
    ASSERT_EQ(app.Count(), 3);
    switch (c.end) {
      case DISCONNECT_REQUEST:
        s.controller->HandleIpc(RequestWithByte(IpcType::Disconnect, 1, 1));
        break;
      case LOST_TUNNEL:
        // A protocol already closed cannot be resumed: the session ends.
        s.controller->GetTunnel().GetProto().SetClosed();
        s.controller->HandleTunnel(TunnelState::DISCONNECTED);
        break;
      case STOP_SIGNAL:
        s.controller->Dispose(true);
        break;
      case DESTROYED:
        s.controller.reset();
        break;
    }
    EXPECT_EQ(app.Count(), 0);
    if (s.controller != nullptr) {
      // The lost tunnel's session finishes at the next tick.
      EXPECT_GE(static_cast<int>(s.controller->GetState()), static_cast<int>(SessionState::DISCONNECT));
    }
  }
}

// A proxy layer whose first traversal connects the stream itself (a proxy
// that passes the connection through) after recording its settings, and
// whose later ones keep rewriting the transport's proxy record for a while,
// as a proxy that is slow to answer leaves it being written, then give up.
// In use for its lifetime.
class RewritingTraversal : public ProxyTraversal {
 public:
  RewritingTraversal() : saved_((VQProxy::Instance(), Transport::GetProxyTraversal())) {
    // VQProxy registers itself when first used: made before, it never
    // replaces this one.
    Transport::SetProxyTraversal(this);
  }
  ~RewritingTraversal() override { Transport::SetProxyTraversal(saved_); }
  bool IsProxyOn() override { return true; }
  bool Traverse(Transport* transport) override {
    ProxyInfo& info = transport->GetProxyInfo();
    if (traversals.fetch_add(1) == 0) {
      info.pacUrl = "http://pac-a.example/user.pac";
      info.httpsHost = "proxy-a.example";
      info.httpsPort = 3128;
      return ConnectDirectly(transport);
    }
    rewriting.store(true);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (int i = 0; !release.load() && std::chrono::steady_clock::now() < until; ++i) {
      info.pacUrl = "http://pac-b.example/" + std::string(static_cast<size_t>(i % 64), 'x') + ".pac";
      info.httpsHost = "proxy-b" + std::to_string(i) + ".example";
      info.httpsPort = static_cast<uint16_t>(8000 + i % 1000);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  std::atomic<int> traversals{0};
  std::atomic<bool> rewriting{false}, release{false};

 private:
  ProxyTraversal* saved_;
  static bool ConnectDirectly(Transport* transport) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(transport->GetPort()));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = transport->GetStream()->GetFD();
    if (connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof(at)) != 0 && errno != EINPROGRESS)
      return false;
    pollfd p{fd, POLLOUT, 0};
    return poll(&p, 1, 5000) == 1;
  }
};

// Keeps the tunnel's connection open once its first bytes have come.
struct HeldServer {
  std::atomic<bool> heard{false}, release{false};
  tlstest::ThreadServer server{[this](SSL* ssl, int) {
    char byte;
    if (SSL_read(ssl, &byte, 1) > 0) heard.store(true);
    for (int i = 0; i < 1000 && !release.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }};
};

TEST(SessionProxy, StepReadsTheConnectionThatCameUpNotARestartsConnectUnderWay) {
  // A ReStartTunnel 20 ms after CONNECTED: the proxy step of that CONNECTED
  // runs while the restart's connect writes its new transport's proxy record.
  tlstest::TlsLayer layer;
  ASSERT_TRUE(layer.Init(true)) << "no test certificates";
  if (getenv("QV_TEST_DEBUG") != nullptr) Logger::Instance().SetLogLevel(LOG_D);
  AppDir app;
  RewritingTraversal traversal;
  {
    HeldServer held;
    ASSERT_NE(held.server.port(), 0);
    PumpingSender sender;
    SessionController controller(&sender);
    VQPoller* main = controller.GetMainPoller();
    sender.main = main;
    TunnelConfig& config = controller.GetTunnel().GetTunnelConfig();
    controller.HandleIpc(Request(IpcType::Init, 0x11));
    controller.SetState(SessionState::LOGON);
    controller.HandleIpc(StartTunnelTo(held.server.port()));
    for (int i = 0; i < 500 && !held.heard.load(); ++i) main->PollOnce(20);
    ASSERT_TRUE(held.heard.load()) << "the first connection never came up";
    // Its CONNECTED (the stand-in appliance says no more), then the restart.
    controller.HandleTunnel(TunnelState::CONNECTED);
    ASSERT_EQ(controller.GetState(), SessionState::TUNNEL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    controller.HandleIpc(Request(IpcType::ReStartTunnel));
    for (int i = 0; i < 250 && !traversal.rewriting.load(); ++i) main->PollOnce(20);
    ASSERT_TRUE(traversal.rewriting.load()) << "the restart never connected";
    {
      VQLock hold(&controller.GetTunnel().GetLock());
      config.hasProxy = true;
      config.mode = MODE_SPLIT_TUNNEL;
    }
    controller.Tick();
    traversal.release.store(true);
    std::string script;
    {
      VQLock hold(&controller.GetTunnel().GetLock());
      script = config.pacJs;
    }
    EXPECT_NE(script.find("PROXY proxy-a.example:3128"), std::string::npos) << script;
    EXPECT_EQ(script.find("proxy-b"), std::string::npos) << script;
    held.release.store(true);
    controller.HandleIpc(RequestWithByte(IpcType::Disconnect, 1, 1));
    EXPECT_EQ(controller.GetState(), SessionState::DISCONNECTED);
  }
  VQSsl::UnInitialize();
}

}  // namespace
