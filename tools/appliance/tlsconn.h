// The appliance's TLS side: a server context from certificate and key files,
// and one accepted connection whose ClientHello is checked for the tunnel
// protocol's mark before the TLS stack sees it. Blocking calls, each bounded
// by a timeout; one thread per connection.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/sslptr.h"
#include "common/uniquefd.h"
#include "tools/appliance/hello.h"
#include "tools/appliance/report.h"

namespace appliance {

enum class MarkPolicy { kEither, kCompression, kAlpn };

class TlsServer {
 public:
  // False with why when the files do not load or do not match.
  bool Load(const std::string& certFile, const std::string& keyFile, std::string* why);
  SSL_CTX* Context() const { return ctx_.get(); }

 private:
  SslCtxPtr ctx_;
};

class TlsConn {
 public:
  // kProbe: closed before sending a byte (a reachability probe, not a client).
  enum class AcceptResult { kOk, kUnmarked, kFailed, kProbe };

  TlsConn(const TlsServer& server, UniqueFd fd);
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  // Reads the first record, checks the mark by policy (a missing or unwanted
  // mark: kUnmarked, reported as "refused what=mark"), removes 0xEC and runs
  // the handshake. Every fault goes to the report.
  AcceptResult Accept(MarkPolicy policy, Report* report, int timeoutMs);
  // Makes the next Accept ask for a client certificate after the handshake
  // instead of in it (TLS 1.3 post-handshake authentication; any answer,
  // none included, is taken), reported as "cert-request sent". With later,
  // Accept only prepares it, and SendCertRequest sends it.
  void RequestCertAfterHandshake(bool later = false) {
    certRequest_ = true;
    certRequestLater_ = later;
  }
  // Makes the next Accept answer the ClientHello only ms milliseconds after
  // it was read, or as soon as the file untilPath exists (when not empty;
  // reported as "hello-held ms=N"): the client waits in its handshake
  // meanwhile.
  void HoldHello(uint32_t ms, const std::string& untilPath) {
    holdHelloMs_ = ms;
    holdHelloUntil_ = untilPath;
  }
  // Sends the post-handshake CertificateRequest now (the answer is read by
  // the reads that follow). False, reported, when it could not go out.
  bool SendCertRequest(Report* report, int timeoutMs);

  // > 0 bytes read, 0 when the peer closed, -ETIMEDOUT, or another negative errno.
  int Read(std::span<uint8_t> into, int timeoutMs);
  // True when every byte went out in time.
  bool Write(std::span<const uint8_t> bytes, int timeoutMs);
  // True when the socket takes more bytes within the time.
  bool WaitWritable(int timeoutMs);
  // Ends the connection without close_notify (a lost connection).
  void Abort();
  // Sends close_notify and closes.
  void Close();

  int Fd() const { return fd_.Get(); }
  // Decrypted bytes wait inside the TLS stack (a poll on Fd() would not see them).
  bool Pending() const;

  const std::string& Cipher() const { return cipher_; }
  const std::string& Version() const { return version_; }
  const HelloInfo& Hello() const { return hello_; }

 private:
  bool WaitFd(short events, int64_t deadline);
  int ReadExact(uint8_t* out, size_t n, int64_t deadline);

  UniqueFd fd_;
  SslPtr ssl_;
  HelloInfo hello_;
  std::string cipher_, version_;
  bool certRequest_ = false;
  bool certRequestLater_ = false;
  uint32_t holdHelloMs_ = 0;
  std::string holdHelloUntil_;
};

int64_t NowMs();

}  // namespace appliance
