// HTTP requests over libcurl against the HTTP test server on loopback: the
// URL and resolve entry libcurl is given, the headers on the wire, the events
// the owner gets, header parsing, caps and time-outs.
#include "common/http.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "common/httpheader.h"
#include "common/log.h"
#include "common/vqcurl.h"
#include "common/vqpoller.h"
#include "common/vqproxy.h"
#include "http_support.h"
#include "support/unused_uid.h"

// Another local user who connects to every socket this process starts to
// listen on, the moment it listens: the earliest anyone can come. Armed by
// one test only; listen() otherwise behaves as the C library's.
namespace hijack {
// The uid the intruder child switches to; the root-only test fills it from UnusedUid and skips
// itself while it stays at -1.
uid_t g_uid = static_cast<uid_t>(-1);
// Run clears this on the first AF_UNIX socket that starts listening, so one arming sends at most
// one intruder; the test also clears it once the exchange is over.
bool g_armed = false;
// Pid of the forked intruder, which Finish reaps; -1 when there is none.
pid_t g_child = -1;
int g_release = -1;  // closing it lets the intruder go
// Counts the listening sockets an intruder was sent to; the test expects the request to report
// exactly this many refused peers.
int g_attempts = 0;

// The intruder: another uid, connected, its forged request written. Tells the
// parent through ready, then holds the connection until release closes.
void Intrude(const sockaddr_un& name, socklen_t length, int ready, int release) {
  // Groups, then gid, then uid: once the real, effective and saved uid are all the unused one, the
  // process can no longer change its groups, so this order is needed. Each failure below exits
  // with its own status.
  if (setgroups(0, nullptr) != 0 || setresgid(g_uid, g_uid, g_uid) != 0 || setresuid(g_uid, g_uid, g_uid) != 0)
    _exit(2);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  // A Unix stream connect completes into the listener's backlog before anyone accepts, so this
  // peer is queued ahead of whatever the relay expects.
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&name), length) != 0) _exit(3);
  // If the relay ever passed these bytes on, the path and Host would show up in the server's
  // report, which the test searches for both.
  static const char kForged[] = "GET /forged HTTP/1.1\r\nHost: intruder\r\nConnection: close\r\n\r\n";
  if (write(fd, kForged, sizeof(kForged) - 1) != static_cast<ssize_t>(sizeof(kForged) - 1)) _exit(4);
  const char one = 1;
  // One byte on ready tells the parent that the connection and the forged request are in place.
  if (write(ready, &one, 1) != 1) _exit(5);
  struct pollfd wait = {release, POLLIN, 0};
  // Holds the connection open for up to 20 s, until the parent closes its end of release and poll
  // returns.
  poll(&wait, 1, 20000);
  _exit(0);
}

// Called from the listen wrapper with a socket that has just started listening, before listen
// returns to its caller.
void Run(int fd) {
  sockaddr_un name = {};
  socklen_t length = sizeof(name);
  // getsockname yields the bound path that the intruder connects to; any other family returns
  // while still armed, so the next Unix listener is the one that gets the intruder.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&name), &length) != 0 || name.sun_family != AF_UNIX) return;
  // Disarmed before forking, so a listen in the same process cannot start a second intruder.
  g_armed = false;
  ++g_attempts;
  int ready[2], release[2];
  if (pipe(ready) != 0) return;
  if (pipe(release) != 0) return;
  // Both pipes are inherited. Each side closes the ends it does not use, so the parent's later
  // close of release[1] drops the last write end and wakes the child's poll.
  g_child = fork();
  if (g_child == 0) {
    close(ready[0]);
    close(release[1]);
    Intrude(name, length, ready[1], release[0]);
  }
  close(ready[1]);
  close(release[0]);
  g_release = release[1];
  // Waits up to 10 s for the ready byte, so listen returns only after the forged connection is
  // queued. If fork failed, g_child is negative and the wait is skipped.
  struct pollfd wait = {ready[0], POLLIN, 0};
  char byte = 0;
  if (g_child > 0 && poll(&wait, 1, 10000) == 1 && read(ready[0], &byte, 1) == 1) {
  }
  close(ready[0]);
}

// Closes release to let the intruder exit, then polls waitpid up to 100 times 50 ms apart (about 5
// s); a child still running after that is killed and reaped.
void Finish() {
  if (g_release >= 0) close(g_release);
  g_release = -1;
  if (g_child > 0) {
    for (int i = 0; i < 100 && waitpid(g_child, nullptr, WNOHANG) == 0; ++i) usleep(50000);
    if (waitpid(g_child, nullptr, WNOHANG) == 0) {
      kill(g_child, SIGKILL);
      waitpid(g_child, nullptr, 0);
    }
  }
  g_child = -1;
}
}  // namespace hijack

// Replaces the C library's listen for the whole test binary. RTLD_NEXT finds the next definition
// in lookup order, which is the real one, resolved once on the first call. Only a successful
// listen while armed runs the intruder.
extern "C" int listen(int fd, int backlog) {
  static const auto real = reinterpret_cast<int (*)(int, int)>(dlsym(RTLD_NEXT, "listen"));
  const int rv = real(fd, backlog);
  if (rv == 0 && hijack::g_armed) hijack::Run(fd);
  return rv;
}

namespace {

using httptest::PeerProcess;

// Sends the exchange when connected and records every event.
class Owner : public HttpHandler {
 public:
  explicit Owner(VQPoller* poller) : poller_(poller) {}
  VQPoller* GetPoller() override { return poller_; }
  // Records every event in order and sends the request as soon as the connection is up; path stays
  // nullptr in every test here.
  void HandleHttp(HttpRequest* request, int32_t event) override {
    events.push_back(event);
    if (event == HTTP_EVENT_CONNECTED) sent = request->SendRequest(nullptr, 0, path);
    // Only a 200 body is moved into body and cleared from the buffer, so the body of any other
    // code stays in GetResponseBody, where the 404 test reads it.
    if (event == HTTP_EVENT_DATA) {
      if (!request->IsDone()) dataBeforeDone = true;
      StreamBuf& b = request->GetResponseBody();
      if (request->GetResponseCode() == 200) {
        body.append(reinterpret_cast<const char*>(b.Data()), b.Length());
        b.Clear();
      }
      if (request->IsDone()) finished = true;
    }
    // Any event numbered at or above HTTP_EVENT_ERROR counts as the end, so finished covers
    // failures as well as the DATA event that completes the exchange.
    if (event >= HTTP_EVENT_ERROR) finished = true;
  }
  // Pumps until the exchange ended; bounded.
  void Run(HttpRequest* request, int seconds = 15) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // Each pass is one poll round; the loop stops on finished, on the deadline, or when PollOnce
    // returns false.
    while (!finished && std::chrono::steady_clock::now() < end && request->PollOnce()) {
    }
  }

  std::vector<int32_t> events;
  std::string body;
  const char* path = nullptr;
  bool sent = false;
  bool finished = false;
  bool dataBeforeDone = false;

 private:
  VQPoller* poller_;
};

// Each test gets its own CurlScope and VQPoller; SetUp fails the test when libcurl could not be
// set up, and the QV_HTTP_DEBUG environment variable raises logging to level D.
class HttpTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(curl_.ok());
    if (getenv("QV_HTTP_DEBUG") != nullptr) Logger::Instance().SetLogLevel(LOG_D);
  }
  // Always an address literal with the peer's port; the default path is the one whose request line
  // the report checks look for.
  std::string Url(const PeerProcess& peer, const std::string& path = "/file.pac") {
    return "http://127.0.0.1:" + std::to_string(peer.port()) + path;
  }
  httptest::CurlScope curl_;
  VQPoller poller_;
};

// SplitHeaderLine splits at the first colon only and keeps the leading space of the value. Status
// lines and blank lines are not fields. Only the first CR LF is dropped, as case 6 shows.
TEST(HttpHeaderTest, LinesSplitAtTheFirstColonOnly) {
  struct Case {
    const char* line;
    bool field;
    const char* name;
    const char* value;
  } cases[] = {
      /*0*/ {"Location: http://h:81/x\r\n", true, "Location", " http://h:81/x"},
      /*1*/ {"Date: Tue, 15 Dec 2026 10:11:12 GMT\r\n", true, "Date", " Tue, 15 Dec 2026 10:11:12 GMT"},
      /*2*/ {"a:\r\n", true, "a", ""},
      /*3*/ {":v\r\n", true, "", "v"},
      /*4*/ {"HTTP/1.1 200 OK\r\n", false, "", ""},
      /*5*/ {"\r\n", false, "", ""},
      /*6*/ {"X: one\r\ntwo\r\n", true, "X", " onetwo\r\n"},  // only the first CR LF goes
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string text = cases[i].line;
    std::span<const uint8_t> line(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    std::string name, value;
    // ASSERT, because name and value are only compared for lines that are fields.
    ASSERT_EQ(SplitHeaderLine(line, &name, &value), cases[i].field) << "case " << i;
    if (!cases[i].field) continue;
    EXPECT_EQ(name, cases[i].name) << "case " << i;
    EXPECT_EQ(value, cases[i].value) << "case " << i;
  }
  const std::string end = "\r\n";
  EXPECT_TRUE(IsHeaderEnd({reinterpret_cast<const uint8_t*>(end.data()), end.size()}));
  // Two bytes longer than kMaxHeaderLine, so it must be refused even though it is a well-formed
  // field.
  const std::string tooLong = "X:" + std::string(kMaxHeaderLine, 'v');
  std::string n, v;
  EXPECT_FALSE(SplitHeaderLine({reinterpret_cast<const uint8_t*>(tooLong.data()), tooLong.size()}, &n, &v));
}

// A URL without a scheme becomes https on 443. The ftp, file and gopher URLs are refused at
// HttpConnect without any transport being made, and so is port 0.
TEST(HttpRequestUrlTest, SchemeDefaultsToHttpsAndOnlyHttpIsFetched) {
  VQPoller poller;
  Owner owner(&poller);
  HttpRequest bare("vpn.example/path", HTTP_GET, &owner);
  EXPECT_EQ(bare.GetUrl().scheme, "https");
  EXPECT_EQ(bare.GetUrl().port, 443);
  for (const char* url : {"ftp://127.0.0.1/x", "file:///etc/passwd", "gopher://127.0.0.1:70/"}) {
    HttpRequest refused(url, HTTP_GET, &owner);
    EXPECT_FALSE(refused.HttpConnect()) << url;
    EXPECT_EQ(refused.GetTransport(), nullptr) << url;
  }
  HttpRequest noPort("http://127.0.0.1:0/x", HTTP_GET, &owner);
  EXPECT_FALSE(noPort.HttpConnect());
}

TEST(HttpRequestUrlTest, WithoutTheLibrarySendRequestFails) {
  // CurlScope tears libcurl down only when it set it up, so this runs only when nothing earlier in
  // the process left libcurl ready.
  if (VQCurl::IsReady()) GTEST_SKIP() << "libcurl already set up in this process";
  VQPoller poller;
  Owner owner(&poller);
  HttpRequest request("http://127.0.0.1:9/x", HTTP_GET, &owner);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(request.SendRequest(nullptr, 0, nullptr));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("InitMCurl failed"), std::string::npos);
  EXPECT_TRUE(owner.events.empty());
}

// The server writes the request it saw to the report as JSON. The checks cover the request line,
// the fixed headers, the added content-type and the absence of Expect, and show that an address
// literal reaches libcurl unchanged.
TEST_F(HttpTest, GetOkDeliversBodyHeadersAndPlainHttpToLibcurl) {
  PeerProcess server;
  const std::string report = testing::TempDir() + "/http_ok_report.json";
  unlink(report.c_str());
  ASSERT_TRUE(httptest::StartHttpServer(&server, "ok", {"--size", "20000", "--report", report}));
  Owner owner(&poller_);
  HttpRequest request(Url(server), HTTP_GET, &owner);
  request.AddHeader("content-type", "application/x-ns-proxy-autoconfig");
  ASSERT_TRUE(request.HttpConnect());
  owner.Run(&request);
  EXPECT_TRUE(owner.sent);
  ASSERT_TRUE(request.IsDone());
  EXPECT_EQ(request.GetResponseCode(), 200);
  EXPECT_EQ(request.GetResult(), 0);
  EXPECT_TRUE(owner.body == httptest::ExpectedBody(20000)) << owner.body.size();
  EXPECT_EQ(owner.events.front(), HTTP_EVENT_CONNECTED);
  EXPECT_GT(request.GetRequestSize(), 0u);
  EXPECT_EQ(request.GetCurlUrl(), Url(server));
  EXPECT_EQ(request.GetCurlDns(), "");  // an address literal needs no entry
  const auto& headers = request.GetResponseHeaders();
  ASSERT_TRUE(headers.count("Location"));
  EXPECT_EQ(headers.at("Location"), " http://h:81/x");
  EXPECT_EQ(headers.at("Date"), " Tue, 15 Dec 2026 10:11:12 GMT");
  EXPECT_EQ(headers.at("X-Twice"), " first");  // a repeated name keeps its first value

  const std::string seen = httptest::ReadWholeFile(report);
  EXPECT_NE(seen.find("\"line\": \"GET /file.pac HTTP/1.1\""), std::string::npos) << seen;
  EXPECT_NE(seen.find("\"cache-control\": \"no-cache\""), std::string::npos) << seen;
  EXPECT_NE(seen.find("\"connection\": \"close\""), std::string::npos) << seen;
  EXPECT_NE(seen.find("\"user-agent\": \"Vantorel RXM - UNKNOWN\""), std::string::npos) << seen;
  EXPECT_NE(seen.find("\"content-type\": \"application/x-ns-proxy-autoconfig\""), std::string::npos);
  EXPECT_EQ(seen.find("\"expect\""), std::string::npos) << seen;
}

// A host name gets an entry starting with localhost:<port>:, in libcurl's host:port:address
// resolve form. The IPv6 half is skipped when the server cannot bind ::1.
TEST_F(HttpTest, HostNameGetsAResolveEntryAndIpv6LiteralIsBracketed) {
  PeerProcess server;
  ASSERT_TRUE(httptest::StartHttpServer(&server, "ok", {"--size", "10"}));
  Owner owner(&poller_);
  HttpRequest request("http://localhost:" + std::to_string(server.port()) + "/", HTTP_GET, &owner);
  ASSERT_TRUE(request.HttpConnect());
  owner.Run(&request);
  EXPECT_EQ(request.GetCurlDns().rfind("localhost:" + std::to_string(server.port()) + ":", 0), 0u)
      << request.GetCurlDns();

  PeerProcess server6;
  if (!httptest::StartHttpServer(&server6, "ok", {"--size", "10", "--host", "::1"}))
    GTEST_SKIP() << "no IPv6 loopback";
  Owner owner6(&poller_);
  const std::string url6 = "http://[::1]:" + std::to_string(server6.port()) + "/six";
  HttpRequest six(url6, HTTP_GET, &owner6);
  ASSERT_TRUE(six.HttpConnect());
  owner6.Run(&six);
  EXPECT_EQ(six.GetCurlUrl(), url6);
  EXPECT_EQ(six.GetCurlDns(), "");
  EXPECT_EQ(six.GetResponseCode(), 200);
  EXPECT_TRUE(owner6.body == httptest::ExpectedBody(10)) << owner6.body.size();
}

// A 404 must raise DATA only once the request is done, with the whole body left in the response
// buffer.
TEST_F(HttpTest, NotFoundRaisesDataOnlyAtTheEnd) {
  PeerProcess server;
  ASSERT_TRUE(httptest::StartHttpServer(&server, "notfound"));
  Owner owner(&poller_);
  HttpRequest request(Url(server), HTTP_GET, &owner);
  ASSERT_TRUE(request.HttpConnect());
  owner.Run(&request);
  ASSERT_TRUE(request.IsDone());
  EXPECT_FALSE(owner.dataBeforeDone);
  EXPECT_EQ(request.GetResponseCode(), 404);
  const StreamBuf& body = request.GetResponseBody();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(body.Data()), body.Length()), "<html>not here</html>");
}

// A chunked body of 5000 bytes against a cap of 1000 must fail the transfer: nonzero result, a
// library error on the stream, and at most 1000 bytes delivered.
TEST_F(HttpTest, BodyAboveTheCapFailsTheTransfer) {
  PeerProcess server;
  ASSERT_TRUE(httptest::StartHttpServer(&server, "chunked", {"--size", "5000", "--pause", "0"}));
  Owner owner(&poller_);
  HttpRequest request(Url(server), HTTP_GET, &owner);
  request.SetMaxBodySize(1000);
  ASSERT_TRUE(request.HttpConnect());
  owner.Run(&request);
  EXPECT_TRUE(request.IsDone());
  EXPECT_NE(request.GetResult(), 0);
  EXPECT_LE(owner.body.size(), 1000u);
  EXPECT_NE(request.GetTransport()->GetStream()->GetError().libError, 0);
}

// With a 2 s time-out against a server that never answers, the exchange must end well inside the
// 10 s pump, in under 5 s, and in the closed state.
TEST_F(HttpTest, SilentServerEndsWithTimeOut) {
  PeerProcess server;
  ASSERT_TRUE(httptest::StartHttpServer(&server, "silent"));
  Owner owner(&poller_);
  HttpRequest request(Url(server), HTTP_GET, &owner);
  request.SetTimeout(2);
  ASSERT_TRUE(request.HttpConnect());
  const auto start = std::chrono::steady_clock::now();
  owner.Run(&request, 10);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(owner.finished);
  EXPECT_NE(request.GetResponseCode(), 200);
  EXPECT_EQ(request.GetState(), HTTP_STATE_CLOSED);
}

// Root only. Arming right after HttpConnect sends an intruder of another uid to the first Unix
// socket that starts listening during the exchange. The exchange must still succeed, each intruder
// must be counted as refused, and nothing forged may reach the server.
TEST_F(HttpTest, AnotherUserConnectingToTheRelayFirstGetsNothingThrough) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the intruder as another uid";
  hijack::g_uid = qvtest::UnusedUid();
  if (hijack::g_uid == static_cast<uid_t>(-1)) GTEST_SKIP() << "no unused uid found";
  PeerProcess server;
  const std::string report = testing::TempDir() + "/http_hijack_report.json";
  unlink(report.c_str());
  ASSERT_TRUE(httptest::StartHttpServer(&server, "ok", {"--size", "300", "--report", report}));
  Owner owner(&poller_);
  HttpRequest request(Url(server), HTTP_GET, &owner);
  ASSERT_TRUE(request.HttpConnect());
  // Reset before arming, so the comparison counts only this exchange.
  hijack::g_attempts = 0;
  hijack::g_armed = true;
  owner.Run(&request);
  // Disarm first, then let the intruder go and reap it before anything is checked.
  hijack::g_armed = false;
  hijack::Finish();

  EXPECT_EQ(request.GetResponseCode(), 200);
  EXPECT_TRUE(owner.body == httptest::ExpectedBody(300)) << owner.body.size();
  // Whoever could reach the relay was turned away before a byte went on.
  EXPECT_EQ(request.GetRefusedPeers(), static_cast<uint32_t>(hijack::g_attempts));
  const std::string seen = httptest::ReadWholeFile(report);
  EXPECT_EQ(seen.find("/forged"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("intruder"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\"line\": \"GET /file.pac HTTP/1.1\""), std::string::npos) << seen;
}

TEST_F(HttpTest, RefusedConnectionReportsAnError) {
  PeerProcess server;  // started and stopped: its port is then closed
  ASSERT_TRUE(httptest::StartHttpServer(&server, "ok"));
  const std::string url = Url(server);
  server.Stop();
  Owner owner(&poller_);
  HttpRequest request(url, HTTP_GET, &owner);
  // The port is closed by now, yet HttpConnect succeeds; the refusal must come as one ERROR event
  // with ECONNREFUSED, with nothing sent and the request not done.
  ASSERT_TRUE(request.HttpConnect()) << "a non-blocking connect reports its refusal as an event";
  owner.Run(&request, 10);
  EXPECT_FALSE(request.IsDone());
  EXPECT_FALSE(owner.sent);
  EXPECT_EQ(owner.events, std::vector<int32_t>{HTTP_EVENT_ERROR}) << testing::PrintToString(owner.events);
  EXPECT_EQ(request.GetTransport()->GetStream()->GetError().sysError, ECONNREFUSED);
}

TEST_F(HttpTest, ThroughAConnectProxySendsProxyConnection) {
  PeerProcess server;
  PeerProcess proxyPeer;
  const std::string report = testing::TempDir() + "/http_proxy_report.json";
  unlink(report.c_str());
  ASSERT_TRUE(httptest::StartHttpServer(&server, "ok", {"--size", "100", "--report", report}));
  // Exit status 77 from the peer means tinyproxy is missing, which skips the test instead of
  // failing it.
  if (!proxyPeer.Start({"/usr/bin/python3", httptest::SourcePath("tools/proxy_peer.py"), "tinyproxy"})) {
    if (proxyPeer.exitCode() == 77) GTEST_SKIP() << "tinyproxy not installed";
    FAIL() << "tinyproxy did not start";
  }
  // VQProxy is process-wide; the settings point its HTTP proxy at the peer's port.
  VQProxy& proxy = VQProxy::Instance();
  ProxySettings settings = {{PROXY_KEY_HTTP_HOST, "127.0.0.1"},
                            {PROXY_KEY_HTTP_PORT, std::to_string(proxyPeer.port())}};
  proxy.SetProxySettings(&settings);
  proxy.SetUseProxy(true);
  Owner owner(&poller_);
  {
    HttpRequest request(Url(server), HTTP_GET, &owner);
    ASSERT_TRUE(request.HttpConnect());
    owner.Run(&request);
    EXPECT_EQ(request.GetResponseCode(), 200);
    EXPECT_TRUE(owner.body == httptest::ExpectedBody(100)) << owner.body.size();
  }
  // Switched off and cleared, so later tests in the process go direct.
  proxy.SetUseProxy(false);
  proxy.SetProxySettings(nullptr);
  const std::string seen = httptest::ReadWholeFile(report);
  // Through the proxy, the request carries Proxy-Connection: close and no Connection header at
  // all.
  EXPECT_NE(seen.find("\"proxy-connection\": \"close\""), std::string::npos) << seen;
  EXPECT_EQ(seen.find("\"connection\""), std::string::npos) << seen;
}

}  // namespace
