// Helpers of the TLS connection tests: the test certificates, the Python test
// TLS server as a subprocess, an in-process OpenSSL server for behaviours the
// Python one lacks (bursts, resets), and an SslCallback that records its calls.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/sslcallback.h"
#include "common/sslptr.h"
#include "vqssl_fixture.h"

namespace tlstest {

// make_test_certs.sh output, made once per process; empty when there is no
// openssl command.
const std::string& CertDir();
// The pass phrase the test PKCS#12 files are protected with.
const char* P12Pass();

// A private key from a PEM file, or null.
EvpPkeyPtr LoadKey(const std::string& path);

// The TLS layer (re)initialised with the test CA as its root store (or none),
// the store pass phrase, and a CLNT_CERT holding client.p12 (the EC client
// certificate with the client CA).
struct TlsLayer {
  ssltest::TempDir rc;
  ssltest::TempDir uc;
  bool Init(bool trustCa);
};

// tools/tls_test_server.py in a subprocess, reports in a file.
class PyServer {
 public:
  PyServer() = default;
  ~PyServer() { Stop(); }
  PyServer(const PyServer&) = delete;
  PyServer& operator=(const PyServer&) = delete;
  // Starts with --mode mode and the extra arguments; waits (bounded) for the
  // port. False when it did not come up.
  bool Start(const std::string& mode, const std::vector<std::string>& extra = {},
             const std::string& host = "127.0.0.1");
  void Stop();
  int port() const { return port_; }
  // Every report line so far.
  std::string Reports() const;
  // Waits (bounded) for a report line holding every one of the texts.
  std::string WaitFor(const std::vector<std::string>& texts, int timeoutMs = 10000) const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  ssltest::TempDir dir_;
};

// An in-process TLS server on 127.0.0.1 (server.pem of CertDir()) that runs
// one connection: handshake, then body(ssl, fd). Bounded by the caller.
class ThreadServer {
 public:
  using Body = std::function<void(SSL* ssl, int fd)>;
  explicit ThreadServer(Body body, int maxVersion = 0);
  ~ThreadServer();
  ThreadServer(const ThreadServer&) = delete;
  ThreadServer& operator=(const ThreadServer&) = delete;
  int port() const { return port_; }
  bool handshakeOk() const { return handshakeOk_.load(); }

 private:
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> handshakeOk_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Records every call; the decisions come from the fields.
class RecordingCallback : public SslCallback {
 public:
  void HandleSslMsg(int, int, int, const void*, size_t) override { ++messages; }
  void HandleSslInfo(int, int) override { ++infos; }
  bool AcceptCertificate(X509_STORE_CTX* context) override;
  bool VerifyDomain(X509* certificate) override;
  bool GetClientCert(STACK_OF(X509_NAME) * caNames, X509** certificate, EVP_PKEY** key) override;
  int32_t Sign(X509* certificate, const uint8_t* data, uint32_t length, uint8_t* output,
               uint32_t capacity, int32_t padding) override;

  // AcceptCertificate answers this and, when true, accepts the chain for the
  // process as the session controller does.
  bool acceptChain = false;
  // VerifyDomain: the certificate must name this host.
  std::string host = "vpn.test";
  // GetClientCert: a stored certificate (loaded from CLNT_CERT) or, with
  // signerCert set, that certificate registered with the outside signer.
  bool offerStored = false;
  X509Ptr signerCert;
  EvpPkeyPtr signerKey;  // held by the "user interface"
  bool signerFails = false;

  int messages = 0;
  int infos = 0;
  int acceptCalls = 0;
  int domainCalls = 0;
  int clientCertCalls = 0;
  std::vector<int32_t> signPaddings;
};

}  // namespace tlstest
