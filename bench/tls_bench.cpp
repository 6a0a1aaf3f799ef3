// TLS socket stream costs over loopback against an in-process OpenSSL server:
//   BM_TlsStreamThroughput/<size>: writes of size bytes through SslSocket in the
//     poll loop; counter "ratio" = its rate / the rate of a bare SSL_write loop
//     on a second connection of the same kind in the same run.
//   BM_TlsHandshake/<0 RSA-2048 | 1 P-256>: connect, handshake, server decision
//     and close through a TLS transport, per second.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/sslcallback.h"
#include "common/sslptr.h"
#include "common/sslsocket.h"
#include "common/transport.h"
#include "common/vqpoller.h"
#include "common/vqssl.h"

namespace {

// The source tree, from this file's own path (bench/tls_bench.cpp).
std::string SourceDir() {
  // Cuts __FILE__ at its last "/bench/": "/src/proj/bench/tls_bench.cpp" gives "/src/proj", while
  // a path with no "/bench/" in it, such as "bench/tls_bench.cpp" with no leading slash, gives
  // ".".
  std::string file = __FILE__;
  const size_t at = file.rfind("/bench/");
  return at == std::string::npos ? std::string(".") : file.substr(0, at);
}

// Runs the command in a subshell with all its output discarded; true only when std::system reports
// a zero exit status.
bool Run(const std::string& command) { return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0; }

// Builds a temporary directory holding the script's certificates, plus an RSA-2048 leaf for
// vpn.test signed by the same CA, with the CA copied into rc as cert.pem; ok is true only if every
// step and VQSsl::Initialize succeed.
struct Fixture {
  std::string dir;
  bool ok = false;
  Fixture() {
    char tmpl[] = "/tmp/qvtlsbench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    const std::string d = "'" + dir + "'";
    // The commands are joined with &&, so the first failure skips the rest: a failed script leaves
    // no RSA leaf and no rc or uc directory. rsa-chain.pem is the leaf followed by the CA.
    ok = Run("/bin/sh '" + SourceDir() + "/tools/make_test_certs.sh' " + d + "/certs") &&
         Run("cd " + d + "/certs && openssl req -new -newkey rsa:2048 -nodes -keyout rsa.key -subj /CN=vpn.test"
             " -out rsa.csr && printf 'subjectAltName=DNS:vpn.test\\n' > rsa.ext && openssl x509 -req"
             " -in rsa.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -sha256 -extfile rsa.ext"
             " -out rsa.pem && cat rsa.pem ca.pem > rsa-chain.pem") &&
         Run("mkdir -p " + d + "/rc " + d + "/uc && cp " + d + "/certs/ca.pem " + d + "/rc/cert.pem");
    // VQSsl is initialized only when the files exist; a false ok makes both benchmarks skip.
    if (ok) ok = VQSsl::Initialize(dir + "/rc", dir + "/uc");
  }
  ~Fixture() {
    VQSsl::UnInitialize();
    if (!dir.empty()) Run("rm -rf '" + dir + "'");
  }
};

// Built on the first call and then shared by both benchmarks. The log level is lowered before the
// Fixture is constructed, so its setup already runs at error level.
Fixture& Certs() {
  static Fixture* f = [] {
    Logger::Instance().SetLogLevel(LOG_E);
    return new Fixture;
  }();
  return *f;
}

// Accepts until stopped; each connection on its own thread: handshake, then
// read and discard until the client closes, then close_notify back.
class SinkServer {
 public:
  // Session cache off and zero tickets, so each client connection runs a full handshake. The
  // address is bound with port 0, so the kernel picks a free one, which getsockname reads back.
  // The acceptor thread starts only after port_ is set.
  SinkServer(const std::string& chain, const std::string& key) {
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_use_certificate_chain_file(ctx_.get(), chain.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_.get(), key.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_session_cache_mode(ctx_.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx_.get(), 0);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(fd_, 64);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Serve(); });
  }
  // Setting stop_ ends the acceptor within one 100 ms poll. The workers are then joined; each one
  // ends when its client closes or after its 10 s receive timeout.
  ~SinkServer() {
    stop_ = true;
    acceptor_.join();
    std::lock_guard<std::mutex> hold(lock_);
    for (std::thread& t : workers_) t.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 100 ms time-out lets Serve see stop_ even when no client connects.
      if (poll(&p, 1, 100) != 1) continue;
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard<std::mutex> hold(lock_);
      // One thread per accepted descriptor, stored under lock_ so the destructor can join them
      // all.
      workers_.emplace_back([this, c] {
        timeval tv{10, 0};
        // Bounds each blocking SSL_read at 10 s, so a client that never closes cannot hold the
        // destructor forever.
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        SslPtr ssl(SSL_new(ctx_.get()));
        SSL_set_fd(ssl.get(), c);
        if (SSL_accept(ssl.get()) == 1) {
          std::vector<char> buf(65536);
          // Reads and discards until SSL_read returns 0 or less: the client's close_notify, EOF,
          // an error or the time-out. SSL_shutdown then sends close_notify back.
          while (SSL_read(ssl.get(), buf.data(), static_cast<int>(buf.size())) > 0) {
          }
          SSL_shutdown(ssl.get());
        }
        close(c);
        // Empties this thread's OpenSSL error queue before the thread ends.
        ERR_clear_error();
      });
    }
  }

  SslCtxPtr ctx_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex lock_;
  std::vector<std::thread> workers_;
};

// The client's callback: VerifyDomain passes only a certificate that matches vpn.test.
// GetClientCert offers no certificate, and Sign returns -1.
class AcceptAll : public SslCallback {
 public:
  void HandleSslMsg(int, int, int, const void*, size_t) override {}
  void HandleSslInfo(int, int) override {}
  bool AcceptCertificate(X509_STORE_CTX*) override { return false; }
  bool VerifyDomain(X509* c) override { return VQSsl::VerifyDomain(c, "vpn.test") == VQSsl::NAME_MATCH; }
  bool GetClientCert(STACK_OF(X509_NAME)*, X509**, EVP_PKEY**) override { return false; }
  int32_t Sign(X509*, const uint8_t*, uint32_t, uint8_t*, uint32_t, int32_t) override { return -1; }
};

// Flags that ConnectStream's poll loop checks; error, hang-up and time-out all count as failure.
class Handler : public StreamHandler {
 public:
  explicit Handler(VQPoller* p) : StreamHandler(p) {}
  void HandleEvent(Stream*, int32_t event, uint64_t) override {
    if (event == STREAM_CONNECTED) connected = true;
    if (event == STREAM_ERROR || event == STREAM_HANGUP || event == STREAM_TIMEOUT) failed = true;
  }
  bool connected = false;
  bool failed = false;
};

// Creates a TLS transport named vpn.test, the name in the test certificates, and gives it loopback
// and the server's port as its resolved peer. It then pumps the poller until the handshake ends.
// Returns null on any failure.
std::unique_ptr<Transport> ConnectStream(VQPoller* poller, Handler* handler, AcceptAll* cb, int port) {
  std::unique_ptr<Transport> t(CreateTransport("vpn.test", port, TRANSPORT_TLS, false));
  if (!t) return t;
  SockAddrBuf addr;
  auto* in = reinterpret_cast<sockaddr_in*>(&addr.addr);
  in->sin_family = AF_INET;
  in->sin_port = htons(static_cast<uint16_t>(port));
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.len = sizeof(sockaddr_in);
  auto* s = static_cast<SslSocket*>(t->GetStream());
  s->SetResolvedPeer("vpn.test", port, addr);
  // As the tunnel sets it: without it every close waits out the peer's
  // delayed ACK behind our Finished (Nagle).
  const int one = 1;
  s->SetSockopt(IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  s->SetCallback(cb);
  s->SetHandler(handler);
  s->SetNonBlocking(true);
  if (!t->Connect(10, nullptr, 0)) return nullptr;
  // At most 200 passes of up to 50 ms each, so about 10 s before giving up.
  for (int i = 0; i < 200 && !handler->connected && !handler->failed; ++i) poller->DoPoll(50);
  if (!handler->connected || handler->failed) t.reset();
  return t;
}

// Sends every byte through the stream, pumping the loop while it queues.
bool StreamWrite(VQPoller* poller, Stream* s, const std::vector<char>& data) {
  if (s->Write(data.data(), data.size(), 0, 0) < 0) return false;
  // At most 100000 passes of up to 100 ms each. The result is the stream's error state, not
  // whether the queue drained.
  for (int i = 0; i < 100000 && (s->GetMode() & Stream::kModeWritePending) != 0; ++i) poller->DoPoll(100);
  return !s->HasError();
}

// Times the loop of stream writes, then sends the same number of writes with bare SSL_write. ratio
// = bareSec / streamSec: with a stream time of 2 s and a bare time of 1 s, the ratio is 0.5, so
// the stream ran at half the bare rate.
void BM_TlsStreamThroughput(benchmark::State& state) {
  if (!Certs().ok) {
    state.SkipWithError("no test certificates (openssl command)");
    return;
  }
  SinkServer server(Certs().dir + "/certs/server-chain.pem", Certs().dir + "/certs/server.key");
  VQPoller poller;
  Handler handler(&poller);
  AcceptAll cb;
  std::unique_ptr<Transport> t = ConnectStream(&poller, &handler, &cb, server.port());
  if (!t) {
    state.SkipWithError("no TLS connection");
    return;
  }
  // One write per iteration of Arg bytes: 64, 1400 or 16384.
  const std::vector<char> data(static_cast<size_t>(state.range(0)), 'x');
  int64_t writes = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!StreamWrite(&poller, t->GetStream(), data)) {
      state.SkipWithError("stream write failed");
      return;
    }
    ++writes;
  }
  const double streamSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.SetBytesProcessed(writes * state.range(0));

  // The same bytes with bare SSL_write on a blocking connection to the same server.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(server.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  // A blocking connect with a client context from VQSsl::GetContext. Any failure leaves ok false,
  // so no counters are set.
  SslPtr ssl(SSL_new(VQSsl::GetContext()));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && ssl &&
            SSL_set_fd(ssl.get(), fd) == 1 && SSL_connect(ssl.get()) == 1;
  const auto bareStart = std::chrono::steady_clock::now();
  for (int64_t i = 0; ok && i < writes; ++i)
    ok = SSL_write(ssl.get(), data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
  const double bareSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - bareStart).count();
  if (ssl) SSL_shutdown(ssl.get());
  close(fd);
  // Counters are set only when the bare run finished every write and both times are positive,
  // which avoids dividing by zero.
  if (ok && streamSec > 0 && bareSec > 0) {
    state.counters["stream_MBps"] = static_cast<double>(writes * state.range(0)) / streamSec / 1e6;
    state.counters["bare_MBps"] = static_cast<double>(writes * state.range(0)) / bareSec / 1e6;
    state.counters["ratio"] = bareSec / streamSec;
  }
  // Closes the TLS connection before the server's destructor joins the worker threads.
  t.reset();
}
BENCHMARK(BM_TlsStreamThroughput)->Arg(64)->Arg(1400)->Arg(16384);

void BM_TlsHandshake(benchmark::State& state) {
  if (!Certs().ok) {
    state.SkipWithError("no test certificates (openssl command)");
    return;
  }
  // Arg 0 picks the RSA-2048 chain and key; any other Arg picks server-chain.pem and server.key.
  const bool rsa = state.range(0) == 0;
  const std::string d = Certs().dir + "/certs/";
  SinkServer server(d + (rsa ? "rsa-chain.pem" : "server-chain.pem"), d + (rsa ? "rsa.key" : "server.key"));
  VQPoller poller;
  AcceptAll cb;
  double connectSec = 0;
  for (auto _ : state) {
    // Each iteration gets a fresh Handler and transport. The transport is destroyed at the end of
    // the iteration, so its close counts in real time but not in connectSec.
    Handler handler(&poller);
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<Transport> t = ConnectStream(&poller, &handler, &cb, server.port());
    connectSec += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!t) {
      state.SkipWithError("handshake failed");
      return;
    }
  }
  // Average time to connect: 100 iterations totaling 0.5 s give 5 ms.
  state.counters["connect_ms"] = connectSec * 1000 / static_cast<double>(state.iterations());
  state.SetLabel(rsa ? "RSA-2048" : "P-256");
  // kIsRate divides the iteration count by the run's elapsed seconds.
  state.counters["handshakes_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                          benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TlsHandshake)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
