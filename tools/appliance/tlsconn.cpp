/*
 * Accepts one marked TLS connection on a non-blocking socket and then carries application bytes
 * over it, with each blocking step bounded by a deadline taken from NowMs. Accept reads the first
 * record by hand with ReadExact, has InspectClientHello check it and take the mark out, and checks
 * the mark against the policy. Only then does it hand the unmarked record to OpenSSL through a
 * memory BIO, moving the read side to the socket once that record is used up. Read, Write and
 * SendCertRequest loop on SSL_ERROR_WANT_READ/WANT_WRITE, waiting through WaitFd until their
 * deadline.
 */
#include "tools/appliance/tlsconn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstring>

#include "common/spanreader.h"

namespace appliance {
namespace {

// ALPN selection callback. It walks the client's length-prefixed protocol list and picks the entry
// that is exactly the five bytes of kAlpnId, pointing out into the client's own list. With none
// found, NOACK lets the handshake go on without ALPN instead of failing it. A truncated list
// simply ends the walk.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  SpanReader r(in, inlen);
  uint8_t n = 0;
  std::span<const uint8_t> p;
  while (r.ReadU8(&n) && r.ReadSpan(n, &p)) {
    // n is checked first so that memcmp never reads past the five bytes ReadSpan returned.
    if (n == 5 && std::memcmp(p.data(), kAlpnId, 5) == 0) {
      *out = p.data();
      *outlen = n;
      return SSL_TLSEXT_ERR_OK;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// Verification callback that accepts any client certificate. Without
// SSL_VERIFY_FAIL_IF_NO_PEER_CERT, sending no certificate is accepted too.
int AcceptAnyCert(int, X509_STORE_CTX*) { return 1; }

// Drains this thread's whole OpenSSL error queue into one "; "-joined text, so the next failure
// starts from an empty queue; gives "no detail" when nothing was queued.
std::string SslErrors() {
  std::string s;
  char buf[256];
  for (unsigned long e = ERR_get_error(); e; e = ERR_get_error()) {
    ERR_error_string_n(e, buf, sizeof buf);
    if (!s.empty()) s += "; ";
    s += buf;
  }
  return s.empty() ? "no detail" : s;
}

}  // namespace

// Monotonic milliseconds, so wall-clock changes do not move deadlines; e.g. 12 s and 345678901 ns
// give 12345.
int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// On any failure the context is dropped again, so Context() gives null afterwards.
bool TlsServer::Load(const std::string& certFile, const std::string& keyFile, std::string* why) {
  ctx_.reset(SSL_CTX_new(TLS_server_method()));
  if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_.get(), certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx_.get()) != 1) {
    *why = "certificate or key: " + SslErrors();
    ctx_.reset();
    return false;
  }
  // MOVING_WRITE_BUFFER lets a retried SSL_write pass a different buffer address than the attempt
  // that returned WANT_WRITE.
  SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
  SSL_CTX_set_mode(ctx_.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_alpn_select_cb(ctx_.get(), SelectAlpn, nullptr);
  return true;
}

// Non-blocking, so every socket call can end on EAGAIN and wait through poll up to its own
// deadline; the SSL gets its BIOs only in Accept.
TlsConn::TlsConn(const TlsServer& server, UniqueFd fd) : fd_(std::move(fd)), ssl_(SSL_new(server.Context())) {
  if (fd_.IsValid()) fcntl(fd_.Get(), F_SETFL, fcntl(fd_.Get(), F_GETFL) | O_NONBLOCK);
}

// Polls in slices of at most 1000 ms and recomputes what is left each round, so EINTR does not
// stretch the deadline. Any readiness, an error or hangup included, returns true and leaves the
// next call to see it.
bool TlsConn::WaitFd(short events, int64_t deadline) {
  for (;;) {
    const int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    pollfd p{fd_.Get(), events, 0};
    int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Reads straight from the socket, bypassing OpenSSL, until n bytes arrived. Returns n, 0 when the
// peer closed, -ETIMEDOUT, or another negative errno.
int TlsConn::ReadExact(uint8_t* out, size_t n, int64_t deadline) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = recv(fd_.Get(), out + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r == 0) {
      return 0;
    } else if (errno == EAGAIN || errno == EINTR) {
      if (!WaitFd(POLLIN, deadline)) return -ETIMEDOUT;
    } else {
      return -errno;
    }
  }
  return static_cast<int>(got);
}

TlsConn::AcceptResult TlsConn::Accept(MarkPolicy policy, Report* report, int timeoutMs) {
  // A single deadline covers reading the hello, any hold and the handshake; an immediate
  // certificate request gets only what is left.
  const int64_t deadline = NowMs() + timeoutMs;
  if (!ssl_ || !fd_.IsValid()) {
    report->Event("tls-failed why=setup");
    return AcceptResult::kFailed;
  }
  // The first record is read here, byte-exact, so that nothing behind it is
  // taken from the socket before the TLS stack owns it.
  uint8_t head[5];
  int n = ReadExact(head, sizeof head, deadline);
  // A close before any byte is treated as a probe, not as a failed client.
  if (n == 0) {
    report->Event("probe closed-before-hello");
    return AcceptResult::kProbe;
  }
  if (n < 0) {
    report->Event("tls-failed why=no-hello");
    return AcceptResult::kFailed;
  }
  // A record header is a type byte, two version bytes and a 16-bit big-endian body length; only
  // the length is taken here.
  SpanReader hr(head, sizeof head);
  uint16_t length = 0;
  hr.Skip(3);
  hr.ReadU16BE(&length);
  // Checked before the body buffer is sized, so the announced length cannot make it grow past
  // kMaxRecordBody.
  if (length > kMaxRecordBody) {
    report->Violation("first TLS record of %u bytes", length);
    return AcceptResult::kFailed;
  }
  std::vector<uint8_t> record(head, head + sizeof head);
  record.resize(sizeof head + length);
  if (length && ReadExact(record.data() + sizeof head, length, deadline) <= 0) {
    report->Event("tls-failed why=hello-cut-short");
    return AcceptResult::kFailed;
  }
  std::vector<uint8_t> unmarked;
  std::string why;
  if (!InspectClientHello(record, &hello_, &unmarked, &why)) {
    report->Violation("first record is not a ClientHello: %s", why.c_str());
    return AcceptResult::kFailed;
  }
  // The ALPN mark counts only when kAlpnId is the single protocol offered.
  const bool byCompression = hello_.markIndex >= 0;
  const bool byAlpn = hello_.alpn.size() == 1 && hello_.alpn[0] == kAlpnId;
  std::string methods;
  for (uint8_t m : hello_.compression) {
    if (!methods.empty()) methods += ',';
    methods += std::to_string(m);
  }
  report->Event("client-hello sni=%s compression=%s alpn=%zu", hello_.sni.empty() ? "-" : hello_.sni.c_str(),
                methods.c_str(), hello_.alpn.size());
  if (byCompression) {
    // The client puts the mark right before the last method (the null method).
    const size_t count = hello_.compression.size();
    // Example: with methods X, mark, 0 the count is 3, so markIndex must be 1, the last method
    // must be 0, and the mark may appear only once.
    if (static_cast<size_t>(hello_.markIndex) != count - 2 || hello_.compression.back() != 0 ||
        std::count(hello_.compression.begin(), hello_.compression.end(), kCompressionMark) != 1)
      report->Violation("compression mark misplaced: methods %s", methods.c_str());
  }
  // Offering kAlpnId among other protocols is reported but does not count as a mark.
  if (!byAlpn && std::find(hello_.alpn.begin(), hello_.alpn.end(), kAlpnId) != hello_.alpn.end())
    report->Violation("ALPN offers RIVIV among %zu protocols", hello_.alpn.size());
  // Carrying both marks is reported, but the connection still goes on under the policy.
  if (byCompression && byAlpn) report->Violation("ClientHello carries both marks");
  const bool wanted = policy == MarkPolicy::kEither        ? (byCompression || byAlpn)
                      : policy == MarkPolicy::kCompression ? byCompression
                                                           : byAlpn;
  if (!wanted) {
    report->Event("refused what=mark compression=%d alpn=%d", byCompression, byAlpn);
    return AcceptResult::kUnmarked;
  }
  report->Event("mark kind=%s", byCompression ? "compression" : "alpn");
  if (holdHelloMs_ != 0) {
    report->Event("hello-held ms=%u", holdHelloMs_);
    // Nothing is read meanwhile: the rest of the handshake waits in the socket.
    const int64_t until = NowMs() + holdHelloMs_;
    // With an until-file, polls in 1 ms steps checking whether the file exists; without one,
    // sleeps the whole rest in one poll. poll with no descriptors acts as a sleep.
    for (int64_t left = holdHelloMs_; left > 0; left = until - NowMs()) {
      if (!holdHelloUntil_.empty() && access(holdHelloUntil_.c_str(), F_OK) == 0) break;
      poll(nullptr, 0, holdHelloUntil_.empty() ? static_cast<int>(left) : 1);
    }
  }

  // The memory BIO replays the unmarked record, so OpenSSL never sees the marked bytes; writes go
  // straight to the socket BIO.
  BIO* mem = BIO_new(BIO_s_mem());
  BIO* sock = BIO_new_socket(fd_.Get(), BIO_NOCLOSE);
  if (!mem || !sock || BIO_write(mem, unmarked.data(), static_cast<int>(unmarked.size())) <= 0) {
    BIO_free(mem);
    BIO_free(sock);
    report->Event("tls-failed why=bio");
    return AcceptResult::kFailed;
  }
  // -1 makes an emptied memory BIO signal retry instead of end of file, so SSL_accept reports
  // WANT_READ once the record is consumed.
  BIO_set_mem_eof_return(mem, -1);
  SSL_set_bio(ssl_.get(), mem, sock);  // the SSL owns both from here
  // The post-handshake flag must be set before SSL_accept for SSL_verify_client_post_handshake to
  // work later.
  if (certRequest_) SSL_set_verify(ssl_.get(), SSL_VERIFY_PEER | SSL_VERIFY_POST_HANDSHAKE, AcceptAnyCert);
  bool onSocket = false;
  for (;;) {
    ERR_clear_error();
    int rc = SSL_accept(ssl_.get());
    if (rc == 1) break;
    int err = SSL_get_error(ssl_.get(), rc);
    // A WANT_READ with the memory BIO empty means the replayed record is consumed. The read side
    // then moves to the socket. The extra reference is needed because sock already serves as the
    // write BIO. onSocket keeps this to once, so later WANT_READs wait on the socket.
    if (err == SSL_ERROR_WANT_READ && !onSocket && BIO_ctrl_pending(mem) == 0) {
      BIO_up_ref(sock);
      SSL_set0_rbio(ssl_.get(), sock);  // frees the memory BIO
      onSocket = true;
      continue;
    }
    if ((err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) &&
        WaitFd(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline))
      continue;
    // A WANT_READ reaching here means WaitFd ran out of time; any other cause is described by the
    // error queue.
    report->Event("tls-failed why=handshake detail=%s", err == SSL_ERROR_WANT_READ ? "timeout" : SslErrors().c_str());
    return AcceptResult::kFailed;
  }
  cipher_ = SSL_get_cipher_name(ssl_.get());
  version_ = SSL_get_version(ssl_.get());
  const unsigned char* alpn = nullptr;
  unsigned int alpnLength = 0;
  SSL_get0_alpn_selected(ssl_.get(), &alpn, &alpnLength);
  report->Event("tls version=%s cipher=%s alpn=%s", version_.c_str(), cipher_.c_str(),
                alpnLength ? std::string(reinterpret_cast<const char*>(alpn), alpnLength).c_str() : "-");
  // With a later request, only the verify flag is set here, and sending is left to a later
  // SendCertRequest call.
  if (certRequest_ && !certRequestLater_ && !SendCertRequest(report, static_cast<int>(deadline - NowMs())))
    return AcceptResult::kFailed;
  return AcceptResult::kOk;
}

bool TlsConn::SendCertRequest(Report* report, int timeoutMs) {
  const int64_t deadline = NowMs() + timeoutMs;
  ERR_clear_error();
  // This only queues the CertificateRequest and fails unless TLS 1.3 was negotiated with the
  // post-handshake flag set; the handshake loop below writes it out.
  if (SSL_verify_client_post_handshake(ssl_.get()) != 1) {
    report->Event("cert-request failed detail=%s", SslErrors().c_str());
    return false;
  }
  // The request leaves now, not with the next answer.
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_do_handshake(ssl_.get());
    if (rc == 1) break;
    const int err = SSL_get_error(ssl_.get(), rc);
    if ((err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) &&
        WaitFd(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline))
      continue;
    report->Event("cert-request failed detail=%s", SslErrors().c_str());
    return false;
  }
  report->Event("cert-request sent");
  return true;
}

int TlsConn::Read(std::span<uint8_t> into, int timeoutMs) {
  const int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    ERR_clear_error();
    // SSL_read takes an int length, so one call reads at most 1 GiB.
    int rc = SSL_read(ssl_.get(), into.data(), static_cast<int>(std::min<size_t>(into.size(), 1 << 30)));
    if (rc > 0) return rc;
    int err = SSL_get_error(ssl_.get(), rc);
    // A close_notify from the peer ends the stream as 0, the same as a plain close.
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return 0;  // the peer went away
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (!WaitFd(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) return -ETIMEDOUT;
      continue;
    }
    // Every other failure collapses to -EIO; the error queue is left for the next ERR_clear_error.
    return -EIO;
  }
}

bool TlsConn::Write(std::span<const uint8_t> bytes, int timeoutMs) {
  const int64_t deadline = NowMs() + timeoutMs;
  size_t done = 0;
  while (done < bytes.size()) {
    ERR_clear_error();
    // Writes in chunks of at most 1 MiB, advancing by whatever SSL_write took. A false return may
    // follow bytes already sent.
    int rc = SSL_write(ssl_.get(), bytes.data() + done, static_cast<int>(std::min<size_t>(bytes.size() - done, 1 << 20)));
    if (rc > 0) {
      done += static_cast<size_t>(rc);
      continue;
    }
    int err = SSL_get_error(ssl_.get(), rc);
    if ((err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) &&
        WaitFd(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline))
      continue;
    return false;
  }
  return true;
}

bool TlsConn::WaitWritable(int timeoutMs) { return WaitFd(POLLOUT, NowMs() + timeoutMs); }

// poll on Fd() sees only socket bytes. Records OpenSSL has already decrypted and buffered show up
// only here, so a reader must check this before waiting on the socket.
bool TlsConn::Pending() const { return ssl_ && SSL_pending(ssl_.get()) > 0; }

void TlsConn::Abort() {
  // shutdown ends both directions at once, so the peer sees the TCP close with no TLS close_notify
  // before it.
  if (fd_.IsValid()) ::shutdown(fd_.Get(), SHUT_RDWR);
  fd_.Reset();
}

void TlsConn::Close() {
  // A single SSL_shutdown sends close_notify without waiting for the peer's reply before the
  // descriptor is closed.
  if (ssl_ && fd_.IsValid()) SSL_shutdown(ssl_.get());
  fd_.Reset();
}

}  // namespace appliance
