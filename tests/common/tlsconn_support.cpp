/*
 * Support code for TLS connection tests. Test certificates are generated once into a temporary
 * directory. TlsLayer copies the CA, store password and client PKCS#12 into its two directories
 * before initialising VQSsl. PyServer runs a Python TLS server in a child process and learns its
 * port from a report file. ThreadServer accepts one loopback connection on a thread with OpenSSL
 * and runs a body on it. RecordingCallback counts the certificate callbacks and answers them from
 * a stored client certificate or a signer key.
 */
#include "tlsconn_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "Linux/oskeyhooks.h"
#include "common/vqssl.h"

namespace tlstest {

namespace {
// Uses the steady clock, so WaitFor deadlines do not move when the wall clock changes.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

const char* P12Pass() { return "0123456789abcdef0123456789abcdef"; }

// The TempDir is created on the heap and never deleted, so it lasts until process exit. The script
// runs once, and an empty result means it failed, which PyServer::Start checks.
const std::string& CertDir() {
  static ssltest::TempDir* dir = new ssltest::TempDir;
  static const std::string made = [] {
    const std::string cmd = "QV_P12_PASS=" + std::string(P12Pass()) + " /bin/sh " +
                            ssltest::ShellQuote(std::string(QV_SOURCE_DIR) + "/tools/make_test_certs.sh") +
                            " " + ssltest::ShellQuote(dir->path());
    return ssltest::Shell(cmd) ? dir->path() : std::string();
  }();
  return made;
}

namespace {
// An empty or unreadable source counts as failure, so no empty copy is written.
bool CopyFile(const std::string& from, const std::string& to, int mode = 0600) {
  const std::vector<uint8_t> bytes = ssltest::ReadFile(from);
  return !bytes.empty() && ssltest::WriteFile(to, std::string(bytes.begin(), bytes.end()), mode);
}
}  // namespace

EvpPkeyPtr LoadKey(const std::string& path) {
  FilePtr f(fopen(path.c_str(), "r"));
  // Yields an empty pointer when the file cannot be opened or no key can be read from it.
  return EvpPkeyPtr(f ? PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr) : nullptr);
}

bool TlsLayer::Init(bool trustCa) {
  // UnInitialize runs first so each Init starts from a fresh state. The files are written before
  // Initialize reads the two directories.
  VQSsl::UnInitialize();
  if (trustCa && !CopyFile(CertDir() + "/ca.pem", rc / "cert.pem")) return false;
  if (!ssltest::WriteFile(rc / VQSsl::kStorePassFile, P12Pass(), 0600)) return false;
  // The result is ignored, so a directory left by an earlier Init does no harm.
  mkdir((uc / VQSsl::kClientCertDir).c_str(), 0755);
  if (!CopyFile(CertDir() + "/client.p12", uc / VQSsl::kClientCertDir + "/4242")) return false;
  VQSsl::SetStorePassOwner(getuid());
  return VQSsl::Initialize(rc.path(), uc.path());
}

// ---------------------------------------------------------------- PyServer

bool PyServer::Start(const std::string& mode, const std::vector<std::string>& extra,
                     const std::string& host) {
  // Stopping first keeps a repeated Start from leaving an earlier child running.
  Stop();
  if (CertDir().empty() || access("/usr/bin/python3", X_OK) != 0) return false;
  const std::string report = dir_ / "report";
  std::vector<std::string> args = {"/usr/bin/python3",
                                   std::string(QV_SOURCE_DIR) + "/tools/tls_test_server.py",
                                   "--mode", mode, "--host", host, "--certs", CertDir(),
                                   "--report", report, "--lifetime", "120", "--conn-timeout", "40"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // The child discards stdout and stderr and exits with 127 if execv fails.
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (pid_ < 0) return false;
  // The port follows the 8 characters of the "port": text, so the number is parsed from at + 8.
  const std::string line = WaitFor({"\"listening\""}, 15000);
  const size_t at = line.find("\"port\": ");
  if (at == std::string::npos) {
    Stop();
    return false;
  }
  port_ = atoi(line.c_str() + at + 8);
  return port_ > 0;
}

void PyServer::Stop() {
  // Sends SIGTERM, then checks 100 times at 20 ms each, about 2 seconds in all, before SIGKILL and
  // a blocking reap.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    usleep(20000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string PyServer::Reports() const {
  std::ifstream in(dir_ / "report");
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Re-reads the whole report on each pass and returns the first line that contains every text. It
// checks at least once even when timeoutMs is 0, and returns an empty string on time-out.
std::string PyServer::WaitFor(const std::vector<std::string>& texts, int timeoutMs) const {
  const int64_t end = NowMs() + timeoutMs;
  do {
    std::istringstream lines(Reports());
    std::string line;
    while (std::getline(lines, line)) {
      bool all = true;
      for (const std::string& t : texts) all = all && line.find(t) != std::string::npos;
      if (all) return line;
    }
    usleep(20000);
  } while (NowMs() < end);
  return "";
}

// ---------------------------------------------------------------- ThreadServer

ThreadServer::ThreadServer(Body body, int maxVersion) {
  // If socket, bind, listen or getsockname fails, port_ is not set and no thread starts, so the
  // destructor has nothing to join.
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(listenFd_, 4) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return;
  port_ = ntohs(a.sin_port);
  // The thread uses this and listenFd_, and the destructor joins it before closing the listening
  // socket.
  thread_ = std::thread([this, body, maxVersion] {
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (maxVersion != 0) SSL_CTX_set_max_proto_version(ctx.get(), maxVersion);
    SSL_CTX_use_certificate_chain_file(ctx.get(), (CertDir() + "/server-chain.pem").c_str());
    SSL_CTX_use_PrivateKey_file(ctx.get(), (CertDir() + "/server.key").c_str(), SSL_FILETYPE_PEM);
    pollfd p{listenFd_, POLLIN, 0};
    // Waits up to 10 seconds for one client, serves that single connection, then the thread ends.
    if (poll(&p, 1, 10000) != 1) return;
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // The timeouts make blocking SSL reads and writes in body give up after 10 seconds.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    SslPtr ssl(SSL_new(ctx.get()));
    SSL_set_fd(ssl.get(), fd);
    if (SSL_accept(ssl.get()) == 1) {
      handshakeOk_ = true;
      body(ssl.get(), fd);
    }
    close(fd);
    // Clears this thread's OpenSSL error queue before the thread exits.
    ERR_clear_error();
  });
}

ThreadServer::~ThreadServer() {
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) close(listenFd_);
}

// ---------------------------------------------------------------- RecordingCallback

bool RecordingCallback::AcceptCertificate(X509_STORE_CTX* context) {
  ++acceptCalls;
  if (acceptChain) VQSsl::AcceptCertificateChain(X509_STORE_CTX_get0_chain(context), false);
  return acceptChain;
}

bool RecordingCallback::VerifyDomain(X509* certificate) {
  ++domainCalls;
  // Only an exact NAME_MATCH counts as a pass.
  return VQSsl::VerifyDomain(certificate, host.c_str()) == VQSsl::NAME_MATCH;
}

bool RecordingCallback::GetClientCert(STACK_OF(X509_NAME) * caNames, X509** certificate,
                                      EVP_PKEY** key) {
  ++clientCertCalls;
  // X509_dup hands OpenSSL its own copy of the certificate, and the key comes from
  // RegisterSignerKey.
  if (signerCert) {
    EVP_PKEY* standIn = nullptr;
    if (!RegisterSignerKey(signerCert.get(), this, &standIn)) return false;
    *certificate = X509_dup(signerCert.get());
    *key = standIn;
    return true;
  }
  // Otherwise the first stored client certificate that loads with the P12 password is returned,
  // and release passes ownership of both objects to the caller.
  if (!offerStored) return false;
  CertFileList found;
  (void)caNames;  // the test CA names carry no domainComponent to filter by
  VQSsl::FindClientCerts(&found, static_cast<const STACK_OF(X509_NAME)*>(nullptr));
  for (CertFile& f : found) {
    X509Ptr cert;
    EvpPkeyPtr k;
    if (VQSsl::LoadCertAndKey(f.cert.get(), &cert, &k, P12Pass())) {
      *certificate = cert.release();
      *key = k.release();
      return true;
    }
  }
  return false;
}

int32_t RecordingCallback::Sign(X509*, const uint8_t* data, uint32_t length, uint8_t* output,
                                uint32_t capacity, int32_t padding) {
  // The padding is recorded even when signing then fails, so tests see every request.
  signPaddings.push_back(padding);
  if (signerFails || !signerKey) return -1;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(signerKey.get(), nullptr);
  size_t out = capacity;
  bool ok = ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1;
  // Only RSA keys take a padding setting; other key types sign without one.
  if (ok && EVP_PKEY_get_base_id(signerKey.get()) == EVP_PKEY_RSA)
    ok = EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1;
  ok = ok && EVP_PKEY_sign(ctx, output, &out, data, length) == 1;
  EVP_PKEY_CTX_free(ctx);
  // out starts at capacity, so the returned length never exceeds the output space; any failed step
  // gives -1.
  return ok ? static_cast<int32_t>(out) : -1;
}

}  // namespace tlstest
