// The session's share of the browser proxy: the proxy step of the first tick
// after the tunnel came up, and the PAC files gone however the session ends
// (Disconnect, a lost tunnel, the service stopping on a signal, destruction).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "common/apputil.h"
#include "service/SessionController.h"
#include "session_support.h"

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

}  // namespace
