// TLS transports and HTTPS downloads through the proxies: the handshake to the
// test TLS server completes directly, through tinyproxy (CONNECT with Basic
// authentication) and through microsocks (SOCKS5 with a login).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "common/log.h"
#include "common/sslsocket.h"
#include "common/transport.h"
#include "common/vqcurl.h"
#include "common/vqdownloader.h"
#include "common/vqpoller.h"
#include "common/vqproxy.h"
#include "common/vqssl.h"
#include "http_support.h"
#include "net_support.h"
#include "tlsconn_support.h"

namespace {

using httptest::PeerProcess;

enum Route { ROUTE_DIRECT, ROUTE_CONNECT, ROUTE_SOCKS };
// Any route other than the two named ones maps to "microsocks"; the names label failure messages
// and become the suffixes of the instantiated test names.
const char* RouteName(Route r) { return r == ROUTE_DIRECT ? "direct" : r == ROUTE_CONNECT ? "tinyproxy" : "microsocks"; }

class TlsProxyTest : public testing::TestWithParam<Route> {
 protected:
  // Runs once for all three routes, and the outcome is kept in the static fields, so each test
  // only has to check ready_.
  static void SetUpTestSuite() {
    // Without test certificates nothing is prepared and ready_ stays false; SetUp skips on the
    // same condition before it would assert ready_.
    if (tlstest::CertDir().empty()) return;
    // Ends any TLS state left from earlier code, because an Initialize on a layer that is already
    // initialized keeps the old context and directories, as the context tests check.
    VQSsl::UnInitialize();
    rc_ = new ssltest::TempDir;
    uc_ = new ssltest::TempDir;
    const std::vector<uint8_t> ca = ssltest::ReadFile(tlstest::CertDir() + "/ca.pem");
    // The chain stops at the first failure: the CA becomes cert.pem in the root directory, and the
    // store pass phrase is written with mode 0600.
    ready_ = !ca.empty() && ssltest::WriteFile(*rc_ / "cert.pem", std::string(ca.begin(), ca.end())) &&
             ssltest::WriteFile(*rc_ / VQSsl::kStorePassFile, tlstest::P12Pass(), 0600);
    VQSsl::SetStorePassOwner(getuid());
    ready_ = ready_ && VQSsl::Initialize(rc_->path(), uc_->path());
    // Records whether this suite starts curl, so TearDownTestSuite ends curl only when this suite
    // was the one that started it.
    curlOwned_ = !VQCurl::IsReady();
    ready_ = ready_ && (VQCurl::IsReady() || VQCurl::Initialize());
  }
  static void TearDownTestSuite() {
    // Ends the TLS layer too.
    if (curlOwned_) VQCurl::UnInitialize();
    VQSsl::UnInitialize();
    delete rc_;
    delete uc_;
    rc_ = uc_ = nullptr;
  }
  void SetUp() override {
    if (tlstest::CertDir().empty()) GTEST_SKIP() << "no openssl command for the test certificates";
    ASSERT_TRUE(ready_);
    // Saved so that TearDown can put back whatever traversal was installed before this test.
    savedProxy_ = Transport::GetProxyTraversal();
    Transport::SetProxyTraversal(&VQProxy::Instance());
    callback_.host = "127.0.0.1";
    if (GetParam() == ROUTE_DIRECT) return;
    const char* kind = GetParam() == ROUTE_CONNECT ? "tinyproxy" : "microsocks";
    // The helper gets the proxy kind and a login, so the proxy asks for credentials; an exit code
    // of 77 from it is reported as the proxy not being installed and turns into a skip.
    if (!proxyPeer_.Start({"/usr/bin/python3", httptest::SourcePath("tools/proxy_peer.py"), kind, "--user",
                           "tuser", "--password", "tpass"})) {
      if (proxyPeer_.exitCode() == 77) GTEST_SKIP() << kind << " not installed";
      FAIL() << kind << " did not start";
    }
    // A TLS transport takes the HTTPS proxy, else the SOCKS proxy.
    const uint16_t key = GetParam() == ROUTE_CONNECT ? PROXY_KEY_HTTPS_HOST : PROXY_KEY_SOCKS_HOST;
    // The port is stored under the key that follows the host key, for example the SOCKS host key
    // plus one.
    settings_ = {{key, "127.0.0.1"}, {static_cast<uint16_t>(key + 1), std::to_string(proxyPeer_.port())}};
    // There is a single scripted answer; TlsTransportCompletesItsHandshake expects the handler to
    // be asked exactly once on a proxied route.
    handler_.answers = {"tuser:tpass"};
    VQProxy::Instance().SetProxySettings(&settings_);
    VQProxy::Instance().SetHandler(&handler_);
    VQProxy::Instance().SetUseProxy(true);
  }
  void TearDown() override {
    // Undoes SetUp on the shared VQProxy instance, so the next test starts with the proxy off and
    // with no settings, handler or credentials.
    VQProxy& p = VQProxy::Instance();
    p.SetUseProxy(false);
    p.SetProxySettings(nullptr);
    p.SetHandler(nullptr);
    p.ClearCredentials();
    Transport::SetProxyTraversal(savedProxy_);
  }

  static ssltest::TempDir* rc_;
  static ssltest::TempDir* uc_;
  static bool ready_;
  static bool curlOwned_;
  ProxyTraversal* savedProxy_ = nullptr;
  tlstest::RecordingCallback callback_;
  PeerProcess proxyPeer_;
  ProxySettings settings_;
  httptest::ScriptedProxyHandler handler_;
  // Drives the non-blocking socket events; both PumpUntil and VQDownloader run on it.
  VQPoller poller_;
};

ssltest::TempDir* TlsProxyTest::rc_ = nullptr;
ssltest::TempDir* TlsProxyTest::uc_ = nullptr;
bool TlsProxyTest::ready_ = false;
bool TlsProxyTest::curlOwned_ = false;

TEST_P(TlsProxyTest, TlsTransportCompletesItsHandshake) {
  tlstest::PyServer server;
  ASSERT_TRUE(server.Start("good"));
  nettest::RecordingHandler handler(&poller_);
  std::unique_ptr<Transport> t(CreateTransport("127.0.0.1", server.port(), TRANSPORT_TLS, true));
  ASSERT_NE(t, nullptr);
  // The cast relies on a TRANSPORT_TLS transport exposing an SslSocket as its stream.
  auto* s = static_cast<SslSocket*>(t->GetStream());
  s->SetCallback(&callback_);
  s->SetHandler(&handler);
  // In non-blocking mode Connect returns before the handshake ends, so the poller must be pumped
  // until the handler records either connected or error, with 15000 as the limit.
  s->SetNonBlocking(true);
  ASSERT_TRUE(t->Connect(10, nullptr, 0));
  ASSERT_TRUE(nettest::PumpUntil(
      &poller_, [&] { return handler.Has(STREAM_CONNECTED) || handler.Has(STREAM_ERROR); }, 15000));
  EXPECT_TRUE(handler.Has(STREAM_CONNECTED)) << RouteName(GetParam());
  EXPECT_EQ(t->GetProxyInfo().viaProxy, GetParam() != ROUTE_DIRECT);
  // An empty result means the server never reported a handshake with "ok": true.
  EXPECT_NE(server.WaitFor({"\"handshake\"", "\"ok\": true"}), "");
  EXPECT_EQ(handler_.asked, GetParam() == ROUTE_DIRECT ? 0u : 1u);
  s->Close();
}

TEST_P(TlsProxyTest, HttpsDownload) {
  PeerProcess server;
  const std::string certs = tlstest::CertDir();
  ASSERT_TRUE(httptest::StartHttpServer(
      &server, "ok", {"--size", "300000", "--tls", certs + "/server-chain.pem", certs + "/server.key"}));
  ssltest::TempDir dir;
  const std::string path = dir / "file.pac";
  VQDownloader downloader(&poller_, "https://127.0.0.1:" + std::to_string(server.port()) + "/f.pac", path);
  downloader.GetRequest()->SetTlsCallback(&callback_);
  downloader.GetRequest()->SetTimeout(20);
  EXPECT_TRUE(downloader.Download()) << RouteName(GetParam());
  EXPECT_TRUE(httptest::ReadWholeFile(path) == httptest::ExpectedBody(300000));
  ASSERT_NE(downloader.GetRequest()->GetTransport(), nullptr);
  // Confirms that the HTTPS download used a TLS transport on every route, whether proxied or not.
  EXPECT_EQ(downloader.GetRequest()->GetTransport()->GetType(), TRANSPORT_TLS);
}

// Produces the three cases direct, tinyproxy and microsocks.
INSTANTIATE_TEST_SUITE_P(Routes, TlsProxyTest, testing::Values(ROUTE_DIRECT, ROUTE_CONNECT, ROUTE_SOCKS),
                         [](const testing::TestParamInfo<Route>& info) { return std::string(RouteName(info.param)); });

}  // namespace
