// SslSocket: the stream of a TRANSPORT_TLS transport. A TCP socket whose
// stream operations run through an embedded VQSsl: the owner connects it
// through its Transport, receives STREAM_CONNECTED only once the TLS handshake
// succeeded and the server was accepted (STREAM_ERROR with the stream's error
// record otherwise), then reads and writes plain bytes.
//
// Recv/Send keep the stream contract: a count >= 0 (0 at the peer's
// close_notify) or a negative errno; -EAGAIN is would-block (a full send
// buffer included), never a failure.
//
// The decisions the TLS layer cannot take go to the socket's SslCallback (not
// owned, may be absent): without one a failing chain, a failed name check and
// a client-certificate request are all answered no.
//
// Threads: the thread of the socket's poller, which the handshake (and any
// callback that asks the user) blocks for up to 30 s.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <string>

#include "common/socket.h"
#include "common/vqssl.h"

class SslCallback;
class Transport;

class SslSocket : public Socket {
 public:
  explicit SslSocket(int family);
  // A new socket with a fresh SOCK_STREAM/TCP descriptor of family, or null.
  static SslSocket* InitBaseSock(int family);

  void DispatchEvent(int32_t event, uint64_t arg) override;
  ssize_t Recv(void* buffer, size_t size, int flags) override;
  ssize_t Send(const void* data, size_t length, int flags) override;
  ~SslSocket() override;
  bool SetNonBlocking(bool on) override;
  // TLS close (bounded, about a second at most), then the socket's close.
  void Close() override;
  bool Connect(const char* host, int32_t port, int timeoutSec) override;
  // Nothing listens for TLS in this program: always null.
  Socket* Accept() override;

  void SetCallback(SslCallback* callback) { callback_ = callback; }
  SslCallback* GetCallback() const { return callback_; }
  VQSsl& GetSsl() { return ssl_; }
  // Marks the next handshake for the tunnel protocol: ALPN "RIVIV" when alpn
  // (kept for later handshakes), else the ClientHello compression mark (used
  // up by the handshake that sends it). Call before Transport::Connect.
  void EnableVelmMux(bool alpn) { ssl_.EnableVelmMux(alpn); }

  // The VQSsl callbacks: each finds its socket and SslCallback through the
  // SSL's connection map, and answers no without them.
  static void SSL_MSG_CB(int direction, int version, int contentType, const void* buffer,
                         size_t length, SSL* ssl, void* arg);
  static void SSL_INFO_CB(const SSL* ssl, int where, int ret);
  static int SSL_CERT_VERIFY_CB(SSL* ssl, int preverify, X509_STORE_CTX* context);
  static int SSL_CERT_VERIFY_DMN_CB(SSL* ssl, X509* certificate);
  static int SSL_GET_CLIENT_CERT_CB(SSL* ssl, X509** certificate, EVP_PKEY** key);

  // True while a TLS client handshake of this program runs on the calling
  // thread (signing requests then come from our own handshake).
  static bool InOwnHandshake();

  // True when host is an IPv4 or IPv6 address literal (brackets and a zone
  // allowed): no server name is sent for those.
  static bool IsAddressLiteral(const std::string& host);

 private:
  static SslSocket* FromSsl(const SSL* ssl);

  VQSsl ssl_;
  SslCallback* callback_ = nullptr;  // not owned
};

// EnableVelmMux on a TLS transport's socket; false (nothing done) for any
// other transport.
bool EnableVelmMux(Transport* transport, bool alpn);
