/*
 * Runs a TLS client handshake on a TCP socket once its TCP connect completes, then sends the
 * stream's reads and writes through the embedded VQSsl. DispatchEvent installs the static OpenSSL
 * callbacks and stores the socket in the SSL's connection map. Each callback later gets the socket
 * back from that map and hands the decision to its SslCallback. A thread-local depth counter marks
 * the calling thread as inside its own handshake for exactly the length of Connect.
 */
#include "common/sslsocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <openssl/err.h>

#include <cerrno>
#include <cstring>

#include "common/log.h"
#include "common/sslcallback.h"
#include "common/transport.h"

namespace {
// Counts nested handshakes on this thread. It is a counter rather than a flag, so an inner
// handshake that ends does not clear the mark of an outer one.
thread_local int handshakeDepth = 0;

// Raises the depth for its lifetime, so the count falls back however the scope is left.
struct HandshakeMark {
  HandshakeMark() { ++handshakeDepth; }
  ~HandshakeMark() { --handshakeDepth; }
  HandshakeMark(const HandshakeMark&) = delete;
  HandshakeMark& operator=(const HandshakeMark&) = delete;
};

// The client chain goes to this connection's certificate slot only: set the
// leaf first so that the chain lands beside it, then the chain certificates.
// OpenSSL sets the same leaf and the key again when the callback returns.
bool UseClientChain(SSL* ssl, X509* leaf, STACK_OF(X509) * chain) {
  // An absent or empty chain needs nothing: the answer is true and the slot is left for OpenSSL to
  // fill from the callback's result.
  if (chain == nullptr || sk_X509_num(chain) == 0) return true;
  bool ok = SSL_use_certificate(ssl, leaf) == 1;
  // Stops at the first failure. SSL_add1_chain_cert takes its own reference, so the caller still
  // frees its stack.
  for (int i = 0; ok && i < sk_X509_num(chain); ++i) ok = SSL_add1_chain_cert(ssl, sk_X509_value(chain, i)) == 1;
  if (!ok) VQLOG_SSL("SSL_add1_chain_cert");
  // Clears whatever these calls queued, so that a failure here is not read later as an error of
  // the handshake.
  ERR_clear_error();
  return ok;
}
}  // namespace

bool SslSocket::InOwnHandshake() { return handshakeDepth > 0; }

SslSocket::SslSocket(int family) : Socket(family, SOCK_STREAM, IPPROTO_TCP, false) {}

SslSocket::~SslSocket() = default;

SslSocket* SslSocket::InitBaseSock(int family) {
  auto* s = new SslSocket(family);
  // SOCK_CLOEXEC keeps the descriptor out of child processes. On failure the half-built socket is
  // deleted and null is returned.
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    VQLOG(LOG_W, "create error<%s>", strerror(errno));
    delete s;
    return nullptr;
  }
  s->SetFD(fd);
  return s;
}

// Example: "[fe80::1%2]" loses its brackets, then the zone from '%' on, which leaves "fe80::1";
// inet_pton reads that as IPv6, so the answer is true. "mail.example" parses as neither family, so
// the answer is false.
bool SslSocket::IsAddressLiteral(const std::string& host) {
  std::string text = host;
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  const size_t zone = text.find('%');
  if (zone != std::string::npos) text.resize(zone);
  in6_addr v6;
  in_addr v4;
  return inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

void SslSocket::DispatchEvent(int32_t event, uint64_t arg) {
  // Only the TCP connect is intercepted: the handshake runs here, synchronously, before the owner
  // hears of the connection. Every other event passes through unchanged.
  if (event == STREAM_CONNECTED) {
    ssl_.SetMsgCB(SSL_MSG_CB);
    ssl_.SetInfoCB(SSL_INFO_CB);
    ssl_.SetVerifyCB(SSL_CERT_VERIFY_CB);
    ssl_.SetClientCertCB(SSL_GET_CLIENT_CERT_CB);
    ssl_.SetVerifyDomainCB(SSL_CERT_VERIFY_DMN_CB);
    // Registers this socket so that the static callbacks below can find it from the SSL alone.
    ssl_.GetConnMap()[VQSsl::CONN_SOCKET] = this;
    const std::string& host = GetRemoteHost();
    // A server name is a name: an address literal is never sent as one.
    ssl_.SetSniHost(IsAddressLiteral(host) ? std::string() : host);
    ssl_.SetVerifyHost(host);
    bool connected;
    {
      // The mark spans exactly the handshake, so InOwnHandshake is true for any signing request
      // the handshake triggers.
      HandshakeMark mark;
      connected = ssl_.Connect(this);
    }
    // A failed handshake reaches the owner as STREAM_ERROR instead of STREAM_CONNECTED.
    if (!connected) {
      event = STREAM_ERROR;
      // The argument of an error is an error number: the one recorded.
      if (arg == 0) arg = static_cast<uint64_t>(GetError().sysError);
    }
  }
  Socket::DispatchEvent(event, arg);
}

// Flags are ignored here: every read and write goes through the TLS layer.
ssize_t SslSocket::Recv(void* buffer, size_t size, int /*flags*/) { return ssl_.DecryptRecv(buffer, size); }

ssize_t SslSocket::Send(const void* data, size_t length, int /*flags*/) {
  return ssl_.EncryptSend(data, length);
}

bool SslSocket::SetNonBlocking(bool on) {
  if (!Stream::SetNonBlocking(on)) return false;
  // The TLS layer follows the stream's mode only after the descriptor's flag has actually changed.
  ssl_.SetBlocking(on ? 1 : 0);
  return true;
}

void SslSocket::Close() {
  // The TLS close runs while the descriptor is still open; the socket's close follows.
  ssl_.Disconnect();
  Socket::Close();
}

bool SslSocket::Connect(const char* host, int32_t port, int timeoutSec) {
  return Socket::Connect(host, port, timeoutSec);
}

Socket* SslSocket::Accept() {
  VQLOG(LOG_W, "accept error<%s>", strerror(EOPNOTSUPP));
  return nullptr;
}

// ---------------------------------------------------------------- callbacks

SslSocket* SslSocket::FromSsl(const SSL* ssl) {
  // Null when nothing was stored under CONN_SOCKET, and every callback below checks for that.
  return static_cast<SslSocket*>(VQSsl::GetConnObject(ssl, VQSsl::CONN_SOCKET));
}

void SslSocket::SSL_MSG_CB(int direction, int version, int contentType, const void* buffer,
                           size_t length, SSL* ssl, void* /*arg*/) {
  SslSocket* s = FromSsl(ssl);
  if (s != nullptr && s->callback_ != nullptr)
    s->callback_->HandleSslMsg(direction, version, contentType, buffer, length);
}

void SslSocket::SSL_INFO_CB(const SSL* ssl, int where, int ret) {
  SslSocket* s = FromSsl(ssl);
  if (s != nullptr && s->callback_ != nullptr) s->callback_->HandleSslInfo(where, ret);
}

int SslSocket::SSL_CERT_VERIFY_CB(SSL* ssl, int preverify, X509_STORE_CTX* context) {
  // A chain that already verified passes straight through. The callback is asked only about
  // failures, and without a socket or callback the answer is no.
  if (preverify != 0) return preverify;
  SslSocket* s = FromSsl(ssl);
  const int answer = s != nullptr && s->callback_ != nullptr && s->callback_->AcceptCertificate(context) ? 1 : 0;
  VQLOG(LOG_D, "ok<%u> nOk<%u>", static_cast<unsigned>(preverify), static_cast<unsigned>(answer));
  return answer;
}

int SslSocket::SSL_CERT_VERIFY_DMN_CB(SSL* ssl, X509* certificate) {
  SslSocket* s = FromSsl(ssl);
  const bool answer = s != nullptr && s->callback_ != nullptr && s->callback_->VerifyDomain(certificate);
  VQLOG(LOG_D, "rv<%u>", answer ? 1u : 0u);
  return answer ? 1 : 0;
}

int SslSocket::SSL_GET_CLIENT_CERT_CB(SSL* ssl, X509** certificate, EVP_PKEY** key) {
  SslSocket* s = FromSsl(ssl);
  bool answer = false;
  // A client certificate (and the outside signer) only for a server already
  // accepted: never for one whose chain is failing.
  if (s != nullptr && s->callback_ != nullptr && s->ssl_.IsServerAccepted()) {
    answer = s->callback_->GetClientCert(SSL_get_client_CA_list(ssl), certificate, key);
    if (answer) {
      // The chain is taken from the callback, added to this connection by reference, then freed
      // here.
      STACK_OF(X509)* chain = nullptr;
      s->callback_->TakeClientChain(&chain);
      // Without its chain the certificate is still offered: the server decides.
      UseClientChain(ssl, *certificate, chain);
      sk_X509_pop_free(chain, X509_free);
    }
  }
  VQLOG(LOG_D, "rv<%u>", answer ? 1u : 0u);
  return answer ? 1 : 0;
}

bool EnableVelmMux(Transport* transport, bool alpn) {
  if (transport == nullptr || transport->GetType() != TRANSPORT_TLS || transport->GetStream() == nullptr)
    return false;
  // The cast relies on the stream of a TRANSPORT_TLS transport being an SslSocket.
  static_cast<SslSocket*>(transport->GetStream())->EnableVelmMux(alpn);
  return true;
}
