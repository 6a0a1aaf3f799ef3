// The proxy set-up of the tunnel configuration: the user's and the
// appliance's PAC downloaded through the HTTP layer from the local test
// server (http and https), whole or not at all; the files as the real user
// writes them; the files gone at the end of a configuration.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/apputil.h"
#include "common/log.h"
#include "common/transport.h"
#include "common/vqpoller.h"
#include "common/vqproxy.h"
#include "common/vqssl.h"
#include "common/vqthread.h"
#include "http_support.h"
#include "tlsconn_support.h"
#include "tunnel/pac_support.h"
#include "tunnel/tunnelconfig.h"

namespace {

using httptest::PeerProcess;
using pactest::AppDirScope;

// The script opens with a comment holding a lone brace; the checks below compare it byte for byte,
// both as downloaded and inside the combined file.
constexpr const char* kRemotePac =
    "/* { */ function FindProxyForURL(url, host) { return \"PROXY 10.1.2.9:8080\"; }\n";

// Interface-wait hooks: one reports the tunnel interface up, the other down.
bool IffUp(TunnelConfig*, int, uint32_t) { return true; }
bool IffDown(TunnelConfig*, int, uint32_t) { return false; }

// Names in the proxy directory, sorted ("" when empty).
std::string Listing(const std::string& dir) {
  std::string out;
  // ls -A lists the dot files too; each name is followed by a space, and an empty or missing
  // directory gives "".
  FILE* p = popen(("ls -A '" + dir + "' 2>/dev/null | sort | tr '\\n' ' '").c_str(), "r");
  // "?" matches no expected listing, so a failed popen fails the check.
  if (p == nullptr) return "?";
  char buf[512] = {};
  while (fgets(buf, sizeof(buf), p) != nullptr) out += buf;
  pclose(p);
  return out;
}

// The TLS store is set up once for the suite; the HTTP client, the poller and a scratch
// application directory are set up again for each test.
class PacDownload : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // With no certificate directory tlsReady_ stays false, and every https case then fails on its
    // own.
    if (tlstest::CertDir().empty()) return;
    // Drops any earlier SSL state, so that Initialize below works on these two temporary
    // directories.
    VQSsl::UnInitialize();
    rc_ = new ssltest::TempDir;
    uc_ = new ssltest::TempDir;
    const std::vector<uint8_t> ca = ssltest::ReadFile(tlstest::CertDir() + "/ca.pem");
    // The suite's CA goes into the store as cert.pem, and the store pass file is written with mode
    // 0600.
    tlsReady_ = !ca.empty() && ssltest::WriteFile(*rc_ / "cert.pem", std::string(ca.begin(), ca.end())) &&
                ssltest::WriteFile(*rc_ / VQSsl::kStorePassFile, tlstest::P12Pass(), 0600);
    // The pass file belongs to the user running the test, and this names that uid as its owner.
    VQSsl::SetStorePassOwner(getuid());
    tlsReady_ = tlsReady_ && VQSsl::Initialize(rc_->path(), uc_->path());
  }
  static void TearDownTestSuite() {
    // Shut down before the directories it was set up on are deleted.
    VQSsl::UnInitialize();
    delete rc_;
    delete uc_;
    rc_ = uc_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(curl_.ok());
    callback_.host = "127.0.0.1";
    // The cases that serve "REMOTE" send this file as the body.
    pactest::WriteFile(app_.root() + "/remote.pac", kRemotePac);
  }
  void TearDown() override {
    // The proxy singleton and the log level belong to the whole process, so they are reset even
    // when a case stops early.
    VQProxy::Instance().SetUseProxy(false);
    Logger::Instance().SetLogLevel(LOG_I);
  }
  pac::TransportInfo Info() {
    pac::TransportInfo info;
    info.serverHost = "vpn.appliance.example";
    info.callback = &callback_;
    return info;
  }
  // A redirect-all configuration naming url as the appliance's PAC, the
  // tunnel's address on loopback; runs DoProxyConfig with the log captured.
  bool RunRip(const std::string& url, TunnelConfig* tc, bool (*hook)(TunnelConfig*, int, uint32_t) = IffUp,
              bool noPjs = true) {
    std::vector<std::string> lines = {"mode 2", "vip4 127.0.0.1", "attr 2 string " + url};
    // Sets noProxyJs in the configuration, which decides whether a downloaded file is used.
    if (noPjs) lines.push_back("ext VELM_RIP_NO_PJS=1");
    if (!pactest::ConfigFromScenario(lines, tc)) return false;
    tc->vpnIffWaitHook = hook;
    tc->pacDownloadTimeoutSec = 20;
    // Debug level is needed for the download's log lines, which the tests search in the captured
    // stdout.
    Logger::Instance().SetLogLevel(LOG_D);
    testing::internal::CaptureStdout();
    const bool has = tc->DoProxyConfig(&poller_, Info());
    log_ = testing::internal::GetCapturedStdout();
    Logger::Instance().SetLogLevel(LOG_I);
    return has;
  }
  bool Logged(const std::string& text) const { return log_.find(text) != std::string::npos; }

  // Static because SetUpTestSuite prepares them once for every test in the suite.
  static ssltest::TempDir* rc_;
  static ssltest::TempDir* uc_;
  static bool tlsReady_;
  httptest::CurlScope curl_;
  tlstest::RecordingCallback callback_;
  VQPoller poller_;
  AppDirScope app_;
  std::string log_;
};

ssltest::TempDir* PacDownload::rc_ = nullptr;
ssltest::TempDir* PacDownload::uc_ = nullptr;
bool PacDownload::tlsReady_ = false;

TEST_F(PacDownload, RemoteAccessPacWholeOrNotAtAll) {
  const struct {
    const char* name;
    const char* mode;
    bool tls;
    std::vector<std::string> extra;
    size_t size;  // of the file expected; 0: none
    bool noPjs = true;  // VELM_RIP_NO_PJS=1 in the configuration
  } cases[] = {
      {"http, remote PAC not to be used", "ok", false, {"--body-file", "REMOTE"}, strlen(kRemotePac), false},
      {"http", "ok", false, {"--body-file", "REMOTE"}, strlen(kRemotePac)},
      {"https", "ok", true, {"--body-file", "REMOTE"}, strlen(kRemotePac)},
      {"at the cap", "ok", false, {"--size", "1048576"}, 1048576},
      {"over the cap", "ok", false, {"--size", "1048577"}, 0},
      {"404", "notfound", false, {}, 0},
      {"hang-up", "hangup", false, {"--size", "200000"}, 0},
      {"https hang-up", "hangup", true, {"--size", "200000"}, 0},
      {"redirect", "redirect", false, {"--location", "file:///etc/passwd"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A missing certificate counts as a failure rather than a skipped case.
    if (c.tls && (tlstest::CertDir().empty() || !tlsReady_)) {
      ADD_FAILURE() << "no test certificates for the https cases";
      continue;
    }
    std::vector<std::string> extra;
    // "REMOTE" in a case is replaced by the path of the file written in SetUp.
    for (const std::string& e : c.extra) extra.push_back(e == "REMOTE" ? app_.root() + "/remote.pac" : e);
    if (c.tls) {
      extra.push_back("--tls");
      extra.push_back(tlstest::CertDir() + "/server-chain.pem");
      extra.push_back(tlstest::CertDir() + "/server.key");
    }
    PeerProcess server;
    ASSERT_TRUE(httptest::StartHttpServer(&server, c.mode, extra));
    const std::string url =
        std::string(c.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(server.port()) + "/rip.pac";
    // An older file of an earlier connection never stands in for this one.
    pactest::WriteFile(app_.path(TunnelConfig::kRipPacFile), "stale");
    TunnelConfig tc;
    // The tunnel goes on in every case: the combined file is written.
    EXPECT_TRUE(RunRip(url, &tc, IffUp, c.noPjs));
    const std::string rip = app_.path(TunnelConfig::kRipPacFile);
    const std::string vpn = pactest::ReadFile(app_.path(TunnelConfig::kVpnPacFile));
    // The download is used only where the appliance allows it; the attribute
    // itself is the appliance's and stays as it came.
    EXPECT_EQ(tc.ripPacUsed, c.size != 0 && c.noPjs);
    EXPECT_EQ(tc.noProxyJs, c.noPjs);
    EXPECT_TRUE(Logged("bh[ --> 127.0.0.1]")) << "the request is bound to the tunnel's address";
    if (c.size != 0) {
      struct stat st;
      ASSERT_EQ(stat(rip.c_str(), &st), 0);
      EXPECT_EQ(static_cast<size_t>(st.st_size), c.size);
      // Only the permission bits are compared, and they must be 0644.
      EXPECT_EQ(st.st_mode & 07777, 0644u);
      EXPECT_EQ(Listing(app_.proxyDir()), ".RIP.pac .VantorelConnect.pac ");
    } else {
      EXPECT_FALSE(pactest::Exists(rip));
      EXPECT_EQ(Listing(app_.proxyDir()), ".VantorelConnect.pac ");
      // When nothing usable was downloaded, the combined file is a script that answers DIRECT.
      EXPECT_EQ(vpn, "\nfunction FindProxyForURL(url, host) {\n    return \"DIRECT\";\n}\n\n");
    }
    // Only the cases that serve the remote script can compare content.
    if (c.extra.size() == 2 && c.extra[1] == "REMOTE") {
      EXPECT_EQ(pactest::ReadFile(rip), kRemotePac);
      EXPECT_NE(vpn.find(kRemotePac), std::string::npos) << "the remote script is wrapped whole";
    }
  }
}

// A reconnect's CLIENT_CONFIG refilling the configuration on the tunnel
// thread, again and again, while the main thread's proxy step runs: both
// sides under the tunnel lock (ThreadSanitizer watches), and a download whose
// configuration was reset meanwhile leaves no result behind.
struct Refiller {
  // Held by the refilling thread and handed to DoProxyConfig, so both sides work on tc under it.
  VQMutex lock;
  TunnelConfig* tc = nullptr;
  std::vector<std::string> lines;
  std::atomic<int> refills{0};
  std::atomic<bool> stop{false};
};
// A global, because the wait hook is a plain function pointer with no context argument.
Refiller* g_refiller = nullptr;

// The interface check comes inside the download's unlocked window: it waits
// there for one more refill before it lets the download go.
bool IffUpAfterARefill(TunnelConfig*, int, uint32_t) {
  const int seen = g_refiller->refills.load();
  // Polls every 10 ms for at most 500 rounds, about 5 seconds.
  for (int i = 0; i < 500 && g_refiller->refills.load() == seen; ++i) usleep(10000);
  // Reports the interface up only if a refill happened meanwhile; with no refill the download is
  // not tried at all.
  return g_refiller->refills.load() != seen;
}

TEST_F(PacDownload, ReconnectDuringTheDownloadDropsItsResult) {
  PeerProcess server;
  ASSERT_TRUE(httptest::StartHttpServer(&server, "ok", {"--body-file", app_.root() + "/remote.pac"}));
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/rip.pac";
  TunnelConfig tc;
  Refiller refiller;
  refiller.tc = &tc;
  refiller.lines = {"mode 2", "vip4 127.0.0.1", "attr 2 string " + url, "ext VELM_RIP_NO_PJS=1"};
  ASSERT_TRUE(pactest::ConfigFromScenario(refiller.lines, &tc));
  tc.vpnIffWaitHook = IffUpAfterARefill;
  tc.pacDownloadTimeoutSec = 20;
  g_refiller = &refiller;
  // Resets and refills the configuration under the lock over and over, counting each round only
  // after the lock is released.
  std::thread tunnelThread([&refiller] {
    while (!refiller.stop.load()) {
      {
        VQLock hold(&refiller.lock);
        refiller.tc->ResetTunnelConfig();
        pactest::ConfigFromScenario(refiller.lines, refiller.tc);
      }
      ++refiller.refills;
      usleep(2000);
    }
  });
  Logger::Instance().SetLogLevel(LOG_D);
  testing::internal::CaptureStdout();
  const bool has = tc.DoProxyConfig(&poller_, Info(), &refiller.lock);
  log_ = testing::internal::GetCapturedStdout();
  Logger::Instance().SetLogLevel(LOG_I);
  // The thread is stopped and joined before any check, so nothing changes tc while it is read.
  refiller.stop = true;
  tunnelThread.join();
  g_refiller = nullptr;
  // The reset during the download makes DoProxyConfig report no proxy and leave no file.
  EXPECT_FALSE(has);
  EXPECT_TRUE(Logged("dropped: configuration reset")) << log_;
  EXPECT_FALSE(pactest::Exists(app_.path(TunnelConfig::kRipPacFile)));
  VQLock hold(&refiller.lock);
  EXPECT_FALSE(tc.ripPacUsed);
}

TEST_F(PacDownload, RemoteAccessPacNotFetched) {
  const struct {
    const char* name;
    std::string url;
    bool (*hook)(TunnelConfig*, int, uint32_t);
    // The text expected in the log for each refusal.
    const char* log;
  } cases[] = {
      {"file scheme", "file:///etc/passwd", IffUp, "refused: only http and https"},
      {"ftp scheme", "ftp://127.0.0.1:21/x.pac", IffUp, "refused: only http and https"},
      {"IPv6 host", "http://[::1]:9/x.pac", IffUp, "Proxy[1][0]"},
      {"interface not up", "http://127.0.0.1:9/x.pac", IffDown, "VpnIff !Up"},
      {"no such host", "http://no-such-host.invalid:9/x.pac", IffUp, "Resolve<no-such-host.invalid>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelConfig tc;
    // The tunnel goes on in every case, but nothing is used.
    EXPECT_TRUE(RunRip(c.url, &tc, c.hook));
    EXPECT_FALSE(tc.ripPacUsed);
    EXPECT_TRUE(Logged(c.log)) << log_;
    // This log line appears only when a download actually runs.
    EXPECT_FALSE(Logged("Download-Rip<" + c.url + "> rd[")) << "no download was tried";
    // Only the combined file is written.
    EXPECT_EQ(Listing(app_.proxyDir()), ".VantorelConnect.pac ");
  }
}

TEST_F(PacDownload, UsersPacFromUrlOrScript) {
  PeerProcess ok, missing;
  ASSERT_TRUE(httptest::StartHttpServer(&ok, "ok", {"--body-file", app_.root() + "/remote.pac"}));
  ASSERT_TRUE(httptest::StartHttpServer(&missing, "notfound"));
  const struct {
    const char* name;
    bool proxyOn;
    std::string url, script;
    const char* content;  // null: no file
  } cases[] = {
      {"url", true, "http://127.0.0.1:" + std::to_string(ok.port()) + "/l.pac", "", kRemotePac},
      {"url 404", true, "http://127.0.0.1:" + std::to_string(missing.port()) + "/l.pac", "", nullptr},
      {"url file scheme", true, "file:///etc/passwd", "", nullptr},
      {"script", true, "", "function FindProxyForURL() { return \"DIRECT\"; }",
       "function FindProxyForURL() { return \"DIRECT\"; }"},
      {"neither", true, "", "", nullptr},
      {"proxy use off", false, "", "x", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = app_.path(TunnelConfig::kLocalPacFile);
    TunnelConfig tc;
    std::string dir;
    tc.GetProxyDir(&dir);
    // A stale file shows whether the run replaces it, removes it or leaves it alone.
    pactest::WriteFile(path, "stale");
    // Turned off again right after the call, and also in TearDown.
    VQProxy::Instance().SetUseProxy(c.proxyOn);
    Transport transport("vpn.appliance.example", 443, TRANSPORT_TLS);
    transport.GetProxyInfo().pacUrl = c.url;
    transport.GetProxyInfo().pacScript = c.script;
    tc.pacDownloadTimeoutSec = 20;
    tc.DoLocalProxyConfig(&poller_, &transport);
    VQProxy::Instance().SetUseProxy(false);
    if (!c.proxyOn) {
      EXPECT_EQ(pactest::ReadFile(path), "stale") << "nothing is touched while no proxy is in use";
      continue;
    }
    if (c.content == nullptr) {
      EXPECT_FALSE(pactest::Exists(path));
      // Empty means the stale file was removed and nothing else was written.
      EXPECT_EQ(Listing(app_.proxyDir()), "");
    } else {
      EXPECT_EQ(pactest::ReadFile(path), c.content);
      struct stat st;
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0644u);
      EXPECT_EQ(st.st_uid, getuid());
    }
  }
}

// ------------------------------------------------------------ the files

TEST(PacFiles, WrittenBesideALinkNeverThroughIt) {
  AppDirScope app;
  TunnelConfig tc;
  std::string dir;
  tc.GetProxyDir(&dir);
  ASSERT_EQ(dir, app.proxyDir());
  const std::string outside = app.root() + "/outside";
  ASSERT_TRUE(pactest::WriteFile(outside, "keep"));
  const std::string vpn = app.path(TunnelConfig::kVpnPacFile);
  // The combined file's path is a symlink to a file outside the directory.
  ASSERT_EQ(symlink(outside.c_str(), vpn.c_str()), 0);
  // A restrictive umask shows that the file's mode does not come from it; the old umask is
  // restored after the call.
  const mode_t old = umask(077);
  pac::TransportInfo info;
  info.direct = true;
  EXPECT_TRUE(tc.DoPacMagic(info, dir + "/"));
  umask(old);
  EXPECT_EQ(pactest::ReadFile(outside), "keep");
  struct stat st;
  ASSERT_EQ(lstat(vpn.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "whatever the umask";
  // With a direct transport the combined file begins with the pass-through function.
  EXPECT_EQ(pactest::ReadFile(vpn).rfind("\nfunction PassThroughFunc", 0), 0u);
}

TEST(PacFiles, DirectoryIsTheUsersAlone) {
  AppDirScope app;
  TunnelConfig tc;
  std::string dir;
  struct stat st;
  // Made fresh, and an old one left loose by an earlier version, both end private.
  for (const char* step : {"new", "loosened"}) {
    tc.GetProxyDir(&dir);
    ASSERT_EQ(stat(dir.c_str(), &st), 0) << step;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << step;
    // Loosened so that the next GetProxyDir must tighten the mode again.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  }
}

TEST(PacFiles, AFileThatCannotBeWrittenClearsTheProxy) {
  AppDirScope app;
  TunnelConfig tc;
  std::string dir;
  tc.GetProxyDir(&dir);
  // A directory that is not empty at the path: no rename can replace it,
  // whoever runs the test.
  ASSERT_EQ(mkdir(app.path(TunnelConfig::kVpnPacFile).c_str(), 0755), 0);
  ASSERT_TRUE(pactest::WriteFile(app.path(TunnelConfig::kVpnPacFile) + "/x", "x"));
  // A proxy in split mode makes DoProxyConfig try to write the combined file.
  tc.hasProxy = true;
  tc.mode = MODE_SPLIT_TUNNEL;
  VQPoller poller;
  testing::internal::CaptureStdout();
  Logger::Instance().SetLogLevel(LOG_W);
  EXPECT_FALSE(tc.DoProxyConfig(&poller, pac::TransportInfo{}));
  Logger::Instance().SetLogLevel(LOG_I);
  const std::string log = testing::internal::GetCapturedStdout();
  // A write that fails clears hasProxy, so no proxy is announced.
  EXPECT_FALSE(tc.hasProxy);
  EXPECT_NE(log.find("DoPacMagic - fopen<" + dir + "/.VantorelConnect.pac> error<"), std::string::npos) << log;
  EXPECT_EQ(Listing(dir), ".VantorelConnect.pac ") << "no temporary file is left";
}

TEST(PacFiles, NoProxyOnlyLogs) {
  AppDirScope app;
  TunnelConfig tc;
  VQPoller poller;
  EXPECT_FALSE(tc.DoProxyConfig(&poller, pac::TransportInfo{}));
  // Listing also gives "" when the directory does not exist.
  EXPECT_EQ(Listing(app.proxyDir()), "");
}

TEST(PacFiles, GoneAtTheEndOfAConfiguration) {
  AppDirScope app;
  for (bool destroy : {false, true}) {
    auto tc = std::make_unique<TunnelConfig>();
    // With the third argument true, the scenario sets pacUrl to a file URL of the combined file.
    ASSERT_TRUE(pactest::ConfigFromScenario({"mode 1"}, tc.get(), true));
    EXPECT_EQ(tc->pacUrl, "file://" + app.path(TunnelConfig::kVpnPacFile));
    for (const char* name : {TunnelConfig::kLocalPacFile, TunnelConfig::kRipPacFile, TunnelConfig::kVpnPacFile})
      ASSERT_TRUE(pactest::WriteFile(app.path(name), "x"));
    // Both the destructor and ResetTunnelConfig must remove all three files.
    if (destroy)
      tc.reset();
    else
      tc->ResetTunnelConfig();
    EXPECT_EQ(Listing(app.proxyDir()), "") << (destroy ? "destroyed" : "reset");
  }
}

TEST(PacFiles, ModeSetUpRemovesAnOldCombinedFile) {
  AppDirScope app;
  TunnelConfig tc;
  std::string dir;
  tc.GetProxyDir(&dir);
  ASSERT_TRUE(pactest::WriteFile(app.path(TunnelConfig::kVpnPacFile), "old"));
  // Setting up a mode with a proxy attribute removes the old combined file.
  ASSERT_TRUE(pactest::ConfigFromScenario({"mode 1", "attr 2 string http://10.1.2.9/p.pac"}, &tc));
  EXPECT_TRUE(tc.hasProxy);
  EXPECT_FALSE(pactest::Exists(app.path(TunnelConfig::kVpnPacFile)));
  EXPECT_EQ(tc.ripPacUrl, "http://10.1.2.9/p.pac");
}

TEST(PacFiles, NoProgramHomeNoFiles) {
  // Without an application directory there is nowhere to write.
  const std::string saved = AppUtil::Instance().appDir;
  AppUtil::Instance().appDir.clear();
  TunnelConfig tc;
  // Set to something first, to show that GetProxyDir clears it.
  std::string dir = "x";
  tc.GetProxyDir(&dir);
  EXPECT_EQ(dir, "");
  tc.hasProxy = true;
  VQPoller poller;
  EXPECT_FALSE(tc.DoProxyConfig(&poller, pac::TransportInfo{}));
  // Restored after the checks, which as EXPECTs do not leave the test early.
  AppUtil::Instance().appDir = saved;
}

}  // namespace
