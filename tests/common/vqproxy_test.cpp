// Proxy detection and traversal: the pure choices, and handshakes against
// tinyproxy (HTTP CONNECT, Basic authentication), microsocks (SOCKS5) and a
// proxy that accepts and never answers, all on loopback.
#include "common/vqproxy.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "common/vqcurl.h"
#include "http_support.h"

namespace {

using httptest::PeerProcess;
using httptest::ScriptedProxyHandler;

// Every test begins with its own curl scope and with the shared VQProxy reset by Reset.
class ProxyTest : public testing::Test {
 protected:
  void SetUp() override {
    curl_ = std::make_unique<httptest::CurlScope>();
    ASSERT_TRUE(curl_->ok());
    Reset();
  }
  // curl_ is a unique_ptr so that TearDown can end the curl scope at a fixed point.
  void TearDown() override { curl_.reset(); }
  // VQProxy is one process-wide instance. Each setting a test may change is set back here: proxy
  // off, no settings, no handler, no remembered credentials and the default handshake timeout.
  static void Reset() {
    VQProxy& p = VQProxy::Instance();
    p.SetUseProxy(false);
    p.SetProxySettings(nullptr);
    p.SetHandler(nullptr);
    p.ClearCredentials();
    p.SetHandshakeTimeout(VQProxy::kDefaultHandshakeTimeoutSec);
  }
  VQProxy& proxy() { return VQProxy::Instance(); }
  std::unique_ptr<httptest::CurlScope> curl_;
};

// ---------------------------------------------------------------- texts

TEST(SplitListTest, PiecesIncludingEmptyOnes) {
  struct Case {
    const char* text;
    const char* separators;
    std::vector<std::string> pieces;
  } cases[] = {
      /*0*/ {"a:b", ":", {"a", "b"}},
      /*1*/ {"a:", ":", {"a", ""}},
      /*2*/ {"", ":", {""}},
      /*3*/ {"abc", ":", {"abc"}},
      /*4*/ {"a:b=c", ":=", {"a", "b", "c"}},
      /*5*/ {"::", ":", {"", "", ""}},
  };
  // Empty pieces are kept: "::" yields three empty strings, and "" yields one. Each character of
  // separators splits, so ":=" splits at both signs.
  for (size_t i = 0; i < std::size(cases); ++i) {
    // out starts with "kept", and the comparison against want shows that SplitList appends pieces
    // rather than replacing the vector.
    std::vector<std::string> out = {"kept"};
    SplitList(cases[i].text, cases[i].separators, &out);
    std::vector<std::string> want = {"kept"};
    want.insert(want.end(), cases[i].pieces.begin(), cases[i].pieces.end());
    EXPECT_EQ(out, want) << "case " << i;
  }
}

TEST(ProxyRealmTest, RealmOfAuthenticateLines) {
  struct Case {
    const char* line;
    bool found;
    const char* realm;
  } cases[] = {
      /*0*/ {"Proxy-Authenticate: Basic realm=\"Tinyproxy\"\r\n", true, "\"Tinyproxy\""},
      /*1*/ {"Proxy-Authenticate: Basic realm=\"a=b:c\"\r\n", true, "\"a=b:c\""},
      /*2*/ {"Proxy-Authenticate: NTLM\r\n", false, ""},
      /*3*/ {"HTTP/1.0 407 Proxy Authentication Required\r\n", false, ""},
      /*4*/ {"Server: x=y\r\n", false, ""},
      /*5*/ {"\r\n", false, ""},
      /*6*/ {"Proxy-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n", true, "\"r\", nonce=\"n\""},
  };
  // The realm is everything after "realm=" up to the line end, quotes included. Case 6 keeps the
  // nonce part, and case 1 shows '=' and ':' inside it are not split.
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string realm = "unchanged";
    EXPECT_EQ(ParseProxyRealm(cases[i].line, &realm), cases[i].found) << "case " << i;
    if (cases[i].found) {
      // realm is compared only when something was found, so what a miss leaves in it is not
      // checked.
      EXPECT_EQ(realm, cases[i].realm) << "case " << i;
    }
  }
  std::string realm;
  // A 1000-character realm is cut to kMaxRealm.
  ASSERT_TRUE(ParseProxyRealm("P: realm=" + std::string(1000, 'r') + "\r\n", &realm));
  EXPECT_EQ(realm.size(), VQProxy::kMaxRealm);
}

// ---------------------------------------------------------------- detection

TEST_F(ProxyTest, DetectionBySchemeAndSocksFallback) {
  struct Case {
    ProxySettings settings;
    const char* url;
    bool proxied;
  } cases[] = {
      /*0*/ {{{PROXY_KEY_HTTP_HOST, "p"}}, "http://vpn.example/", true},
      /*1*/ {{{PROXY_KEY_HTTP_HOST, "p"}}, "https://vpn.example/", false},
      /*2*/ {{{PROXY_KEY_HTTPS_HOST, "p"}}, "vpn.example", true},  // no "://": https
      /*3*/ {{{PROXY_KEY_FTP_HOST, "p"}}, "FTP://vpn.example/", true},
      /*4*/ {{{PROXY_KEY_SOCKS_HOST, "s"}}, "gopher://vpn.example/", true},
      /*5*/ {{{PROXY_KEY_SOCKS_HOST, "s"}}, "https://vpn.example/", true},
      /*6*/ {{{PROXY_KEY_PAC_URL, "http://pac/"}}, "https://vpn.example/", false},
  };
  ScriptedProxyHandler handler;
  proxy().SetHandler(&handler);
  // Case 2 has no "://" and counts as https. Case 3 shows the scheme is matched regardless of
  // case. Cases 4 and 5 show a SOCKS host serves any scheme. Case 6 shows a PAC URL alone does not
  // turn the proxy on.
  for (size_t i = 0; i < std::size(cases); ++i) {
    proxy().SetProxySettings(&cases[i].settings);
    proxy().ProxyDetect(cases[i].url);
    EXPECT_EQ(proxy().IsProxyOn(), cases[i].proxied) << "case " << i;
  }
  proxy().SetProxySettings(nullptr);
  // With no settings the internal detection answers false.
  EXPECT_FALSE(proxy().ProxyDetectInternal("https://vpn.example/"));
}

TEST_F(ProxyTest, DetectionNeedsHandlerAndKeepsFlagWhenHandlerSaysNo) {
  ProxySettings settings = {{PROXY_KEY_SOCKS_HOST, "s"}};
  proxy().SetProxySettings(&settings);
  // Detection with no handler leaves the flag off, even though a SOCKS host is set.
  proxy().ProxyDetect("https://vpn.example/");  // no handler
  EXPECT_FALSE(proxy().IsProxyOn());
  ScriptedProxyHandler handler;
  proxy().SetHandler(&handler);
  proxy().ProxyDetect("https://vpn.example/");
  EXPECT_TRUE(proxy().IsProxyOn());
  handler.useProxy = false;
  ProxySettings none;
  proxy().SetProxySettings(&none);
  proxy().ProxyDetect("https://vpn.example/");
  // The flag set by the earlier detection stays on when the handler refuses, even though the
  // settings are now empty.
  EXPECT_TRUE(proxy().IsProxyOn());  // the handler said no: nothing changes
}

// ---------------------------------------------------------------- choice

// The handshakes in these cases go to a port nobody listens on, so only the
// choice recorded in the transport's ProxyInfo is looked at.
TEST_F(ProxyTest, ChoiceByTransportType) {
  // Port 1 on loopback has no listener, so every handshake fails and only the recorded choice is
  // compared.
  const std::string closed = std::to_string(1);  // port 1 on loopback: refused at once
  struct Case {
    ProxySettings settings;
    TransportType type;
    uint32_t proxyType;
    const char* host;
    bool direct;
  } cases[] = {
      /*0*/ {{{PROXY_KEY_HTTP_HOST, "127.0.0.2"}, {PROXY_KEY_HTTP_PORT, closed}}, TRANSPORT_TCP, PROXY_HTTP,
             "127.0.0.2", false},
      /*1*/ {{{PROXY_KEY_HTTP_HOST, "127.0.0.2"}}, TRANSPORT_TLS, PROXY_DIRECT, "", true},
      /*2*/ {{{PROXY_KEY_HTTPS_HOST, "127.0.0.3"}, {PROXY_KEY_HTTPS_PORT, closed}}, TRANSPORT_TLS, PROXY_HTTP,
             "127.0.0.3", false},
      /*3*/ {{{PROXY_KEY_SOCKS_HOST, "127.0.0.4"}, {PROXY_KEY_SOCKS_PORT, closed}}, TRANSPORT_TCP, PROXY_SOCKS,
             "127.0.0.4", false},
      /*4*/ {{{PROXY_KEY_SOCKS_HOST, "127.0.0.4"}, {PROXY_KEY_SOCKS_PORT, closed}}, TRANSPORT_TLS, PROXY_SOCKS,
             "127.0.0.4", false},
      /*5*/ {{{PROXY_KEY_SOCKS_HOST, "127.0.0.4"}}, TRANSPORT_UDP, PROXY_DIRECT, "", false},
  };
  proxy().SetUseProxy(true);
  // Case 1 has an HTTP host and a TLS transport and ends direct. Case 5 has a SOCKS host and a UDP
  // transport: it also ends with PROXY_DIRECT, but without the direct flag.
  for (size_t i = 0; i < std::size(cases); ++i) {
    proxy().SetProxySettings(&cases[i].settings);
    // A Transport built directly, with port 9 and no stream, so Traverse answers false in every
    // case.
    Transport t("127.0.0.1", 9, cases[i].type);  // no stream: a handshake fails at once
    EXPECT_FALSE(proxy().Traverse(&t)) << "case " << i;
    EXPECT_EQ(t.GetProxyInfo().proxyType, cases[i].proxyType) << "case " << i;
    EXPECT_EQ(t.GetProxyInfo().proxyHost, cases[i].host) << "case " << i;
    EXPECT_EQ(t.GetProxyInfo().direct, cases[i].direct) << "case " << i;
  }
}

TEST_F(ProxyTest, ExcludedOrDirectTransportsSkipTheProxy) {
  ScriptedProxyHandler handler;
  proxy().SetHandler(&handler);
  ProxySettings settings = {{PROXY_KEY_HTTP_HOST, "127.0.0.2"}, {PROXY_KEY_EXCLUDED, "1"}};
  proxy().SetProxySettings(&settings);
  proxy().SetUseProxy(true);
  Transport t("127.0.0.1", 9, TRANSPORT_TCP);
  // The excluded key makes Traverse choose direct without asking the handler.
  EXPECT_FALSE(proxy().Traverse(&t));
  EXPECT_EQ(t.GetProxyInfo().proxyType, PROXY_DIRECT);
  settings.erase(PROXY_KEY_EXCLUDED);
  Transport direct("127.0.0.1", 9, TRANSPORT_TCP);
  // A transport already marked direct is also passed by. handler.asked staying 0 shows neither
  // case asked for credentials.
  direct.GetProxyInfo().direct = true;
  EXPECT_FALSE(proxy().Traverse(&direct));
  EXPECT_EQ(direct.GetProxyInfo().proxyType, PROXY_DIRECT);
  EXPECT_EQ(handler.asked, 0u);
}

// ---------------------------------------------------------------- real proxies

// A connected TCP transport to the HTTP test server, through whatever proxy is
// configured; the answer to one GET proves where the socket leads.
std::string GetThrough(Transport* t) {
  const int fd = t->GetStream()->GetFD();
  const char request[] = "GET /through HTTP/1.0\r\n\r\n";
  // MSG_NOSIGNAL makes a closed peer give an error instead of SIGPIPE. A short send is reported as
  // a failure.
  if (send(fd, request, sizeof(request) - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(request) - 1))
    return "send failed";
  std::string answer;
  // There are at most 100 polls of 100 ms each, so about 10 s in all. Empty polls are retried, and
  // EOF or an error ends the read. Because the request is HTTP/1.0, the answer can run to the
  // close.
  for (int rounds = 0; rounds < 100; ++rounds) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  return answer;
}

// Adds an HTTP test server with a 64-byte body as the target, and a proxy peer. The peer is
// stopped before the curl scope ends.
class RealProxyTest : public ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    ASSERT_TRUE(httptest::StartHttpServer(&server_, "ok", {"--size", "64"}));
  }
  void TearDown() override {
    proxy_.Stop();
    ProxyTest::TearDown();
  }
  // Starts the proxy peer; false (test skipped by the caller) when it is missing.
  bool StartProxy(const std::string& kind, const std::string& user, const std::string& password) {
    std::vector<std::string> argv = {"/usr/bin/python3", httptest::SourcePath("tools/proxy_peer.py"), kind};
    // The user and password are added only when a user is given. An empty user starts the peer
    // without a login.
    if (!user.empty()) argv.insert(argv.end(), {"--user", user, "--password", password});
    return proxy_.Start(argv);
  }
  void UseProxy(uint16_t hostKey, uint16_t portKey) {
    // settings_ is a member, so the map given by address stays alive for the whole test.
    settings_ = {{hostKey, "127.0.0.1"}, {portKey, std::to_string(proxy_.port())}};
    proxy().SetProxySettings(&settings_);
    proxy().SetHandler(&handler_);
    proxy().SetUseProxy(true);
  }
  std::unique_ptr<Transport> NewTransport() {
    return std::unique_ptr<Transport>(CreateTransport("127.0.0.1", server_.port(), TRANSPORT_TCP, true));
  }

  PeerProcess server_;
  PeerProcess proxy_;
  ProxySettings settings_;
  ScriptedProxyHandler handler_;
};

// GTEST_SKIP and FAIL both return from the test body. `kind " not installed"` is string-literal
// concatenation, so kind must be a literal.
#define START_PROXY_OR_SKIP(kind, user, password)                         \
  do {                                                                    \
    if (!StartProxy(kind, user, password)) {                              \
      if (proxy_.exitCode() == 77) GTEST_SKIP() << kind " not installed"; \
      FAIL() << kind " did not start";                                    \
    }                                                                     \
  } while (0)

// The first connection asks for credentials once and stores them under "HTTP[host:port]". The
// second connection reuses them without asking again.
TEST_F(RealProxyTest, ConnectProxyAsksOnceThenReusesGoodCredentials) {
  START_PROXY_OR_SKIP("tinyproxy", "quser", "qpass");
  UseProxy(PROXY_KEY_HTTP_HOST, PROXY_KEY_HTTP_PORT);
  handler_.answers = {"quser:qpass"};
  auto t = NewTransport();
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(t->Connect(5, nullptr, 0));
  EXPECT_TRUE(t->GetProxyInfo().viaProxy);
  EXPECT_EQ(t->GetProxyInfo().credentialAnswer, PROXY_CREDENTIAL_GIVEN);
  EXPECT_NE(GetThrough(t.get()).find("HTTP/1.1 200 OK"), std::string::npos);
  ASSERT_EQ(handler_.asked, 1u);
  EXPECT_EQ(handler_.realmsShown[0], "\"Tinyproxy\"");  // the proxy's realm replaced the key
  EXPECT_TRUE(proxy().HasCredential("HTTP[127.0.0.1:" + std::to_string(proxy_.port()) + "]"));

  auto again = NewTransport();
  ASSERT_TRUE(again->Connect(5, nullptr, 0));
  EXPECT_TRUE(again->GetProxyInfo().viaProxy);
  EXPECT_EQ(handler_.asked, 1u);  // remembered: not asked again
  EXPECT_NE(GetThrough(again.get()).find("0123456789abcdef"), std::string::npos);
}

// Three wrong answers are taken and the fourth is never asked for. The connect still succeeds, but
// directly, and nothing is remembered for the proxy.
TEST_F(RealProxyTest, ConnectProxyBadCredentialsAskedThreeTimesThenDirect) {
  START_PROXY_OR_SKIP("tinyproxy", "quser", "qpass");
  UseProxy(PROXY_KEY_HTTP_HOST, PROXY_KEY_HTTP_PORT);
  handler_.answers = {"quser:bad1", "quser:bad2", "quser:bad3", "quser:qpass"};
  auto t = NewTransport();
  ASSERT_TRUE(t->Connect(5, nullptr, 0));  // the user answered: a direct connect follows
  EXPECT_EQ(handler_.asked, 3u);
  EXPECT_FALSE(t->GetProxyInfo().viaProxy);
  EXPECT_TRUE(t->GetProxyInfo().direct);
  EXPECT_FALSE(proxy().HasCredential("HTTP[127.0.0.1:" + std::to_string(proxy_.port()) + "]"));
}

TEST_F(RealProxyTest, ConnectProxyCancelledCredentialsMeanNoDirectAttempt) {
  START_PROXY_OR_SKIP("tinyproxy", "quser", "qpass");
  UseProxy(PROXY_KEY_HTTP_HOST, PROXY_KEY_HTTP_PORT);
  // An empty answer is recorded as cancelled, and Connect then fails without a direct attempt.
  handler_.answers = {""};
  auto t = NewTransport();
  EXPECT_FALSE(t->Connect(5, nullptr, 0));
  EXPECT_EQ(handler_.asked, 1u);
  EXPECT_EQ(t->GetProxyInfo().credentialAnswer, PROXY_CREDENTIAL_CANCELLED);
}

TEST_F(RealProxyTest, SocksProxyWithLoginAndColonInPassword) {
  START_PROXY_OR_SKIP("microsocks", "suser", "pa:ss");
  UseProxy(PROXY_KEY_SOCKS_HOST, PROXY_KEY_SOCKS_PORT);
  // The password itself holds a colon, so the answer has two colons.
  handler_.answers = {"suser:pa:ss"};
  auto t = NewTransport();
  ASSERT_TRUE(t->Connect(5, nullptr, 0));
  EXPECT_TRUE(t->GetProxyInfo().viaProxy);
  EXPECT_EQ(t->GetProxyInfo().proxyType, PROXY_SOCKS);
  EXPECT_EQ(handler_.asked, 1u);
  EXPECT_NE(GetThrough(t.get()).find("HTTP/1.1 200 OK"), std::string::npos);
}

TEST_F(RealProxyTest, SocksProxyWithoutLogin) {
  START_PROXY_OR_SKIP("microsocks", "", "");
  UseProxy(PROXY_KEY_SOCKS_HOST, PROXY_KEY_SOCKS_PORT);
  auto t = NewTransport();
  ASSERT_TRUE(t->Connect(5, nullptr, 0));
  EXPECT_TRUE(t->GetProxyInfo().viaProxy);
  EXPECT_EQ(handler_.asked, 0u);
  EXPECT_NE(GetThrough(t.get()).find("HTTP/1.1 200 OK"), std::string::npos);
}

// Credential questions from several threads at once: each thread's transport
// gets through, and the remembered credentials are shared under the lock.
class LockedHandler : public ProxyHandler {
 public:
  // Every credential question gets the same good answer, and the lock guards the count.
  bool UseProxy() override { return true; }
  uint32_t GetProxyCredential(ProxyInfo* info) override {
    std::lock_guard<std::mutex> hold(lock);
    ++asked;
    info->credentials = "quser:qpass";
    return PROXY_CREDENTIAL_GIVEN;
  }
  std::mutex lock;
  int asked = 0;
};

TEST_F(RealProxyTest, ConcurrentTraversals) {
  START_PROXY_OR_SKIP("tinyproxy", "quser", "qpass");
  LockedHandler handler;
  settings_ = {{PROXY_KEY_HTTP_HOST, "127.0.0.1"}, {PROXY_KEY_HTTP_PORT, std::to_string(proxy_.port())}};
  proxy().SetProxySettings(&settings_);
  proxy().SetHandler(&handler);
  proxy().SetUseProxy(true);
  constexpr int kThreads = 4;
  std::atomic<int> through{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      std::unique_ptr<Transport> t(CreateTransport("127.0.0.1", server_.port(), TRANSPORT_TCP, true));
      // A thread counts only when it connected and its transport went through the proxy.
      if (t && t->Connect(5, nullptr, 0) && t->GetProxyInfo().viaProxy) through.fetch_add(1);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(through.load(), kThreads);
  std::lock_guard<std::mutex> hold(handler.lock);
  // Threads can ask before any of them has stored the credential, so anywhere from one question to
  // one per thread is accepted.
  EXPECT_GE(handler.asked, 1);
  EXPECT_LE(handler.asked, kThreads);
}

TEST_F(ProxyTest, SilentProxyEndsInBoundedTime) {
  PeerProcess silent;
  PeerProcess server;
  ASSERT_TRUE(httptest::StartHttpServer(&silent, "silent"));
  ASSERT_TRUE(httptest::StartHttpServer(&server, "ok"));
  ProxySettings settings = {{PROXY_KEY_HTTP_HOST, "127.0.0.1"},
                            {PROXY_KEY_HTTP_PORT, std::to_string(silent.port())}};
  proxy().SetProxySettings(&settings);
  proxy().SetUseProxy(true);
  // With a 2 s handshake timeout against a proxy that never answers, Traverse must take at least
  // 1.5 s and end before 5 s.
  proxy().SetHandshakeTimeout(2);
  std::unique_ptr<Transport> t(CreateTransport("127.0.0.1", server.port(), TRANSPORT_TCP, true));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(proxy().Traverse(t.get()));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_GE(took, std::chrono::milliseconds(1500));
}

}  // namespace
