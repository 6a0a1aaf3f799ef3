// The TLS socket stream end to end against the test TLS servers: handshakes
// with SNI and the tunnel-protocol marks under TLS 1.2 and 1.3, server
// rejections with their error record, the time-out, client certificates
// from the store and through the outside signer, and data in the poll loop.
#include "common/sslsocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/pem.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "Linux/oskeyhooks.h"
#include "common/log.h"
#include "common/transport.h"
#include "common/vqclock.h"
#include "common/vqpoller.h"
#include "common/vqssl.h"
#include "net_support.h"
#include "tlsconn_support.h"

namespace {

using tlstest::CertDir;
using tlstest::PyServer;
using tlstest::RecordingCallback;

enum Mark { MARK_NONE, MARK_ALPN, MARK_HELLO };

// The server read our close_notify: Python reports it as the TLS stream's
// clean end ("end of stream"), a bare TCP end as "... without close_notify".
bool SawCloseNotify(const PyServer& server) {
  const std::string closed = server.WaitFor({"\"closed\""});
  return closed.find("\"reason\": \"end of stream\"") != std::string::npos ||
         closed.find("\"reason\": \"close_notify\"") != std::string::npos;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

using tlstest::LoadKey;
using tlstest::TlsLayer;

class SslSocketTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (CertDir().empty()) return;
    if (getenv("QV_TLS_DEBUG") != nullptr) Logger::Instance().SetLogLevel(LOG_D);
    InstallKeyHooks();
    layer_ = new TlsLayer;
    initialized_ = layer_->Init(true);
  }
  static void TearDownTestSuite() {
    VQSsl::UnInitialize();
    RemoveKeyHooks();
    delete layer_;
    layer_ = nullptr;
  }
  void SetUp() override {
    if (CertDir().empty()) GTEST_SKIP() << "no openssl command for the test certificates";
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3 for the test server";
    ASSERT_TRUE(initialized_);
  }

  // A TLS transport to port that believes it talks to host (which reaches the
  // loopback address of family), marked as asked, pumped until the handshake
  // ended. The handler has recorded the outcome.
  std::unique_ptr<Transport> Connect(const char* host, int port, Mark mark, SslCallback* callback,
                                     int family = AF_INET) {
    // An IPv6 literal is resolved (to itself) so that the socket has its family.
    std::unique_ptr<Transport> t(CreateTransport(host, port, TRANSPORT_TLS, family == AF_INET6));
    if (!t) return t;
    auto* s = static_cast<SslSocket*>(t->GetStream());
    if (family == AF_INET) {
      SockAddrBuf addr;
      auto* in = reinterpret_cast<sockaddr_in*>(&addr.addr);
      in->sin_family = AF_INET;
      in->sin_port = htons(static_cast<uint16_t>(port));
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.len = sizeof(sockaddr_in);
      s->SetResolvedPeer(host, port, addr);
    }
    s->SetCallback(callback);
    s->SetHandler(&handler_);
    s->SetNonBlocking(true);
    if (mark != MARK_NONE) {
      EXPECT_TRUE(EnableVelmMux(t.get(), mark == MARK_ALPN));
    }
    EXPECT_TRUE(t->Connect(10, nullptr, 0));
    nettest::PumpUntil(&poller_, [&] { return Ended(); }, 45000);
    return t;
  }
  bool Ended() const {
    return handler_.Has(STREAM_CONNECTED) || handler_.Has(STREAM_ERROR) ||
           handler_.Has(STREAM_HANGUP) || handler_.Has(STREAM_TIMEOUT);
  }
  bool Connected() const { return handler_.Has(STREAM_CONNECTED) && !handler_.Has(STREAM_ERROR); }
  // Writes text and pumps until its echo came back.
  bool Echo(Transport* t, const std::string& text) {
    const size_t before = handler_.received.size();
    Stream* s = t->GetStream();
    if (s->Write(text.data(), text.size(), 0, 10) < 0) return false;
    // A read that found data arms nothing: read again until the echo is in.
    return nettest::PumpUntil(&poller_,
                              [&] {
                                if ((s->GetMode() & Stream::kModeReadPending) == 0 && !s->HasError())
                                  s->Read(65536, 0, 10);
                                return handler_.received.size() >= before + text.size();
                              },
                              20000) &&
           handler_.received.compare(before, text.size(), text) == 0;
  }

  static TlsLayer* layer_;
  static bool initialized_;
  VQPoller poller_;
  nettest::RecordingHandler handler_{&poller_};
};

TlsLayer* SslSocketTest::layer_ = nullptr;
bool SslSocketTest::initialized_ = false;

TEST_F(SslSocketTest, HandshakesCarryServerNameAndMark) {
  struct Case {
    const char* host;
    int family;
    Mark mark;
    const char* version;
    const char* sni;          // as the server reports it
    const char* alpn;
    const char* compression;
  };
  const Case cases[] = {
      {"vpn.test", AF_INET, MARK_NONE, "1.3", "\"sni\": \"vpn.test\"", "\"alpn\": null", "[0]"},
      {"127.0.0.1", AF_INET, MARK_NONE, "1.2", "\"sni\": null", "\"alpn\": null", "[0]"},
      {"::1", AF_INET6, MARK_NONE, "1.3", "\"sni\": null", "\"alpn\": null", "[0]"},
      {"vpn.test", AF_INET, MARK_ALPN, "1.2", "\"sni\": \"vpn.test\"", "\"alpn\": [\"RIVIV\"]", "[0]"},
      {"vpn.test", AF_INET, MARK_ALPN, "1.3", "\"sni\": \"vpn.test\"", "\"alpn\": [\"RIVIV\"]", "[0]"},
      {"vpn.test", AF_INET, MARK_HELLO, "1.2", "\"sni\": \"vpn.test\"", "\"alpn\": null", "[236, 0]"},
      {"vpn.test", AF_INET, MARK_HELLO, "1.3", "\"sni\": \"vpn.test\"", "\"alpn\": null", "[236, 0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " TLS " + c.version + " mark " + std::to_string(c.mark));
    handler_.events.clear();
    handler_.received.clear();
    PyServer server;
    ASSERT_TRUE(server.Start("good", {"--min-version", c.version, "--max-version", c.version},
                             c.family == AF_INET6 ? "::1" : "127.0.0.1"));
    RecordingCallback cb;
    cb.host = c.family == AF_INET6 ? "vpn.test" : c.host;
    std::unique_ptr<Transport> t = Connect(c.host, server.port(), c.mark, &cb, c.family);
    ASSERT_TRUE(t);
    ASSERT_TRUE(Connected()) << t->GetStream()->GetError().text;
    EXPECT_EQ(cb.domainCalls, 1);
    const std::string hello = server.WaitFor({"\"client_hello\""});
    EXPECT_NE(hello.find(c.sni), std::string::npos) << hello;
    EXPECT_NE(hello.find(c.alpn), std::string::npos) << hello;
    EXPECT_NE(hello.find(std::string("\"compression\": ") + c.compression), std::string::npos) << hello;
    const std::string done = server.WaitFor({"\"handshake\""});
    EXPECT_NE(done.find("\"ok\": true"), std::string::npos) << done;
    EXPECT_NE(done.find(std::string("TLSv") + c.version), std::string::npos) << done;
    EXPECT_TRUE(Echo(t.get(), "ping through the tunnel"));
    t.reset();
    EXPECT_TRUE(SawCloseNotify(server)) << server.Reports();
  }
}

TEST_F(SslSocketTest, RejectedServersGiveTheErrorRecord) {
  struct Case {
    const char* mode;
    bool withCallback;
    bool acceptChain;
    bool connects;
  };
  // The accepting case comes last: it puts the self-signed certificate into
  // the accepted list for the rest of the process.
  const Case cases[] = {
      {"selfsigned", true, false, false},
      {"unknownca", true, false, false},
      {"wrongname", true, false, false},
      {"good", false, false, false},  // no owner: a good chain still needs a name decision
      {"selfsigned", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + std::string(c.withCallback ? "" : " without callback"));
    handler_.events.clear();
    PyServer server;
    ASSERT_TRUE(server.Start(c.mode));
    RecordingCallback cb;
    cb.acceptChain = c.acceptChain;
    std::unique_ptr<Transport> t = Connect("vpn.test", server.port(), MARK_NONE, c.withCallback ? &cb : nullptr);
    ASSERT_TRUE(t);
    EXPECT_EQ(Connected(), c.connects);
    if (c.connects) continue;
    EXPECT_TRUE(handler_.Has(STREAM_ERROR));
    const StreamError e = t->GetStream()->GetError();
    EXPECT_EQ(e.sysError, EINVAL);
    EXPECT_EQ(e.libError, X509_V_ERR_CERT_UNTRUSTED);
    EXPECT_EQ(e.text, "SSL: certificate not trusted");
    // Nothing can be sent on a rejected connection.
    EXPECT_EQ(t->GetStream()->Send("x", 1, 0), -ENOTCONN);
  }

  // Accepted once for vpn.test, the certificate does not stand for another
  // host: the owner is asked about the name, and refuses.
  handler_.events.clear();
  PyServer server;
  ASSERT_TRUE(server.Start("selfsigned"));
  RecordingCallback cb;
  cb.host = "other.test";
  std::unique_ptr<Transport> t = Connect("other.test", server.port(), MARK_NONE, &cb);
  EXPECT_FALSE(Connected());
  EXPECT_EQ(cb.domainCalls, 1);
  EXPECT_EQ(t->GetStream()->GetError().libError, X509_V_ERR_CERT_UNTRUSTED);
}

TEST_F(SslSocketTest, MarkedHelloToAStockServerFailsQuickly) {
  PyServer server;
  ASSERT_TRUE(server.Start("good", {"--mark", "stock", "--no-alpn"}));
  RecordingCallback cb;
  const int64_t start = NowMs();
  std::unique_ptr<Transport> t = Connect("vpn.test", server.port(), MARK_HELLO, &cb);
  EXPECT_LT(NowMs() - start, 10000);
  EXPECT_FALSE(Connected());
  const StreamError e = t->GetStream()->GetError();
  EXPECT_FALSE(e.IsEmpty());
  EXPECT_NE(e.sysError, ETIMEDOUT);
  EXPECT_NE(server.WaitFor({"\"handshake\"", "\"ok\": false"}), "");
}

TEST_F(SslSocketTest, ServerClosingAtOnceFailsTheHandshake) {
  PyServer server;
  ASSERT_TRUE(server.Start("close"));
  RecordingCallback cb;
  std::unique_ptr<Transport> t = Connect("vpn.test", server.port(), MARK_HELLO, &cb);
  EXPECT_FALSE(Connected());
  EXPECT_FALSE(t->GetStream()->GetError().IsEmpty());
}

// Monotonic time that leaps a second at every reading: the 30 s bound of the
// handshake passes in a few real polls.
class LeapingClock : public VQClockSource {
 public:
  LeapingClock() { VQClock::SetSource(this); }
  ~LeapingClock() override { VQClock::SetSource(nullptr); }
  int64_t WallSeconds() override { return time(nullptr); }
  int64_t MonotonicNs() override { return now_.fetch_add(1000000000LL); }

 private:
  std::atomic<int64_t> now_{1000000000000LL};
};

TEST_F(SslSocketTest, SilentServerTimesOut) {
  PyServer server;
  ASSERT_TRUE(server.Start("silent"));
  RecordingCallback cb;
  std::unique_ptr<Transport> t;
  const int64_t start = NowMs();
  {
    LeapingClock clock;
    t = Connect("vpn.test", server.port(), MARK_NONE, &cb);
  }
  EXPECT_LT(NowMs() - start, 15000);
  EXPECT_FALSE(Connected());
  EXPECT_EQ(t->GetStream()->GetError().sysError, ETIMEDOUT);
}

TEST_F(SslSocketTest, ClientCertificates) {
  struct Case {
    const char* what;
    const char* version;
    bool stored;
    const char* signerStem;  // the certificate whose key the signer holds
    bool signerFails;
    bool connects;
    std::vector<int32_t> paddings;  // what the signer was asked for
  };
  const Case cases[] = {
      {"CLNT_CERT store, EC", "1.3", true, nullptr, false, true, {}},
      {"CLNT_CERT store, EC", "1.2", true, nullptr, false, true, {}},
      {"signer RSA", "1.2", false, "client-rsa", false, true, {RSA_NO_PADDING}},
      {"signer RSA", "1.3", false, "client-rsa", false, true, {RSA_NO_PADDING}},
      {"signer EC P-256", "1.3", false, "client", false, true, {1}},
      {"signer failing", "1.3", false, "client", true, false, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " TLS " + c.version);
    handler_.events.clear();
    PyServer server;
    ASSERT_TRUE(server.Start("clientcert", {"--min-version", c.version, "--max-version", c.version}));
    RecordingCallback cb;
    cb.offerStored = c.stored;
    cb.signerFails = c.signerFails;
    if (c.signerStem != nullptr) {
      cb.signerCert = ssltest::LoadPem(CertDir() + "/" + c.signerStem + ".pem");
      cb.signerKey = LoadKey(CertDir() + "/" + c.signerStem + ".key");
      ASSERT_TRUE(cb.signerCert && cb.signerKey);
    }
    std::unique_ptr<Transport> t = Connect("vpn.test", server.port(), MARK_NONE, &cb);
    EXPECT_EQ(cb.clientCertCalls, 1);
    EXPECT_EQ(cb.signPaddings, c.paddings);
    if (c.connects) {
      ASSERT_TRUE(Connected()) << t->GetStream()->GetError().text << server.Reports();
      // TLS 1.3 servers judge the client certificate after their Finished.
      EXPECT_TRUE(Echo(t.get(), "authenticated"));
      EXPECT_NE(server.WaitFor({"\"handshake\"", "\"ok\": true", "qv test user"}), "");
    } else {
      const bool failed = !Connected() || !Echo(t.get(), "refused");
      EXPECT_TRUE(failed);
      EXPECT_NE(server.WaitFor({"\"handshake\"", "\"ok\": false"}), "");
    }
  }
}

TEST_F(SslSocketTest, NoClientCertificateForAFailingChain) {
  TlsLayer untrusting;
  ASSERT_TRUE(untrusting.Init(false));
  PyServer server;
  ASSERT_TRUE(server.Start("clientcert", {"--max-version", "1.2"}));
  RecordingCallback cb;
  cb.offerStored = true;
  std::unique_ptr<Transport> t = Connect("vpn.test", server.port(), MARK_NONE, &cb);
  EXPECT_GE(cb.acceptCalls, 1);
  EXPECT_EQ(cb.clientCertCalls, 0);
  EXPECT_FALSE(Connected());
  t.reset();
  ASSERT_TRUE(layer_->Init(true));
}

TEST_F(SslSocketTest, DataBothWaysAndCloseNotify) {
  PyServer server;
  ASSERT_TRUE(server.Start("good"));
  RecordingCallback cb;
  std::unique_ptr<Transport> t = Connect("vpn.test", server.port(), MARK_ALPN, &cb);
  ASSERT_TRUE(Connected());
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  EXPECT_TRUE(Echo(t.get(), big));
  EXPECT_TRUE(Echo(t.get(), "and a small one"));
  t->GetStream()->Close();
  EXPECT_TRUE(SawCloseNotify(server)) << server.Reports();
}

TEST_F(SslSocketTest, CloseNotifyFromTheServerEndsTheStreamWithACode) {
  tlstest::ThreadServer peer([&](SSL* ssl, int) {
    SSL_write(ssl, "bye", 3);
    SSL_shutdown(ssl);
    usleep(200000);
  });
  RecordingCallback cb;
  std::unique_ptr<Transport> t = Connect("vpn.test", peer.port(), MARK_NONE, &cb);
  ASSERT_TRUE(Connected());
  Stream* s = t->GetStream();
  // The end of the stream comes as a read of 0 bytes.
  const auto ended = [&] {
    for (const auto& e : handler_.events)
      if (e.event == STREAM_READ && e.arg == 0) return true;
    return false;
  };
  testing::internal::CaptureStdout();
  nettest::PumpUntil(&poller_,
                     [&] {
                       if ((s->GetMode() & Stream::kModeReadPending) == 0 && !ended()) s->Read(1000, 0, 10);
                       return handler_.Has(STREAM_ERROR) || ended();
                     },
                     10000);
  const bool hadError = s->HasError();
  s->Close();  // our side of the close, after the peer's
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(hadError);
  EXPECT_EQ(handler_.received, "bye");
  ASSERT_TRUE(ended());
  EXPECT_FALSE(handler_.Has(STREAM_ERROR));
  // The appliance's clean close reaches the owner with a code, and is no
  // failure in the log.
  EXPECT_NE(s->GetError().sysError, 0);
  EXPECT_EQ(console.find("SSL_ERROR_SSL"), std::string::npos) << console;
  EXPECT_EQ(console.find("W: "), std::string::npos) << console;
}

TEST_F(SslSocketTest, BufferedPlaintextAndAPeerThatResets) {
  std::atomic<bool> readAll{false};
  tlstest::ThreadServer peer([&](SSL* ssl, int fd) {
    const std::string record(15000, 'r');
    SSL_write(ssl, record.data(), static_cast<int>(record.size()));
    for (int i = 0; i < 500 && !readAll.load(); ++i) usleep(10000);
    linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  });
  RecordingCallback cb;
  std::unique_ptr<Transport> t = Connect("vpn.test", peer.port(), MARK_NONE, &cb);
  ASSERT_TRUE(Connected());
  Stream* s = t->GetStream();
  pollfd p{s->GetFD(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  usleep(50000);  // the whole record has arrived
  // One record, read 1000 bytes at a time: after the first read the socket is
  // empty and the rest comes from OpenSSL's buffer at once.
  for (int i = 0; i < 15; ++i) ASSERT_EQ(s->Read(1000, 0, 0), 1000) << i;
  EXPECT_EQ(handler_.received, std::string(15000, 'r'));
  EXPECT_EQ(s->Read(1000, 0, 0), 0);  // nothing more: read interest armed
  readAll = true;
  nettest::PumpUntil(&poller_, [&] { return handler_.Has(STREAM_ERROR) || handler_.Has(STREAM_HANGUP); },
                     10000);
  ASSERT_TRUE(handler_.Has(STREAM_ERROR));
  EXPECT_EQ(s->GetError().sysError, ECONNRESET);
}

}  // namespace
