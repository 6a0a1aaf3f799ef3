// One TLS client connection: the handshake with the tunnel-protocol mark and
// the server-certificate decision, then the record layer of the owning socket.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <openssl/err.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <vector>

#include "common/log.h"
#include "common/stream.h"
#include "common/vqclock.h"
#include "common/vqssl.h"
#include "common/vqsslmark.h"

namespace {

// Each wait on the socket lasts at most this long, so deadlines and state are checked again at
// least every 100 ms.
constexpr int kPollStepMs = 100;
constexpr int64_t kNsPerMs = 1000000;
// Disconnect's whole budget for the close_notify exchange: one second.
constexpr int64_t kCloseNs = 1000 * kNsPerMs;
// Upper bound on the "SSL: reason" text stored in the owner's error record; longer text is cut.
constexpr size_t kMaxErrorText = 255;
// A read wait also wakes on priority and out-of-band data.
constexpr short kReadEvents = POLLIN | POLLPRI | POLLRDBAND;

// Both names are tested because they may be distinct values on some platforms.
bool IsRetry(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

// The one pattern of a failed OpenSSL step, under the caller's function name.
void LogSslStep(const char* func, const char* call, int savedErrno, int sslError) {
  // Only peeks at the OpenSSL error queue, so the entries stay for whoever reads them next; with
  // debug logging off it returns before any formatting.
  if (!Logger::IsOn(LOG_D)) return;
  char first[256] = "";
  char last[256] = "";
  const unsigned long f = ERR_peek_error();
  const unsigned long l = ERR_peek_last_error();
  ERR_error_string_n(f, first, sizeof(first));
  ERR_error_string_n(l, last, sizeof(last));
  Logger::Instance().Write(LOG_D,
                           "%s:%s - \"%s\" failed fErr<%d><%s> \n\t\t\tlErr<%d><%s> \n\t\t\t"
                           "syserror<%s> gerr<%d>",
                           __FILE_NAME__, func, call, static_cast<int>(f), first,
                           static_cast<int>(l), last, strerror(savedErrno), sslError);
}

// Milliseconds until deadlineNs, at most one poll step; 0 once it passed.
int StepMs(int64_t deadlineNs) {
  const int64_t left = deadlineNs - VQClock::MonotonicNs();
  if (left <= 0) return 0;
  // The +1 keeps a positive remainder from rounding to 0, which callers read as timed out: 250.3
  // ms left gives 251, capped to 100; 0.4 ms left gives 1; a passed deadline gives 0.
  return static_cast<int>(std::min<int64_t>(left / kNsPerMs + 1, kPollStepMs));
}

// An RAII switch of a descriptor to non-blocking for a bounded operation.
class NonBlockingScope {
 public:
  // Saves the original flags and sets O_NONBLOCK only when it was off; a negative descriptor or a
  // failed F_GETFL leaves flags_ at -1, which makes the destructor do nothing.
  explicit NonBlockingScope(int fd) : fd_(fd) {
    flags_ = fd_ >= 0 ? fcntl(fd_, F_GETFL) : -1;
    if (flags_ >= 0 && (flags_ & O_NONBLOCK) == 0) fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
  }
  // Restores the saved flags only when the constructor changed them, so a descriptor that was
  // already non-blocking is left as it was.
  ~NonBlockingScope() {
    if (flags_ >= 0 && (flags_ & O_NONBLOCK) == 0) fcntl(fd_, F_SETFL, flags_);
  }
  // Not copyable, so exactly one object restores the flags.
  NonBlockingScope(const NonBlockingScope&) = delete;
  NonBlockingScope& operator=(const NonBlockingScope&) = delete;

 private:
  int fd_;
  int flags_;
};

}  // namespace

// ---------------------------------------------------------------- failures

int VQSsl::SetSslError(const char* step, int savedErrno, int sslError) {
  // The code the caller answers: never a would-block, never "no error".
  const int code = IsRetry(savedErrno) ? EINVAL : (savedErrno != 0 ? savedErrno : EPROTO);
  // Only the first failure is recorded: a record already on the owner keeps the earliest cause,
  // and later failures just log and set errno. Code examples: EAGAIN becomes EINVAL, errno 0
  // becomes EPROTO, ECONNRESET stays ECONNRESET.
  if (owner_ != nullptr && !owner_->HasError()) {
    // The newest entry in the queue, from the step that just failed.
    const unsigned long e = ERR_peek_last_error();
    std::string text;
    int32_t library = 0;
    if (e != 0) {
      const char* reason = ERR_reason_error_string(e);
      text = std::string("SSL: ") + (reason != nullptr ? reason : "unknown error");
      if (text.size() > kMaxErrorText) text.resize(kMaxErrorText);
      // In OpenSSL 3 a set top bit marks a system error whose number sits in the low 31 bits; any
      // other entry keeps its low 23 bits, the reason code.
      library = (e & 0x80000000UL) != 0 ? static_cast<int32_t>(e & 0x7FFFFFFF)
                                         : static_cast<int32_t>(e & 0x7FFFFF);
    } else {
      // With no OpenSSL entry, the text describes the errno-derived code instead.
      text = strerror(code);
    }
    owner_->SetErrorRecord(code, library, 0, text);
  }
  // Logged whether or not a record was written.
  LogSslStep(__func__, step, savedErrno, sslError);
  // errno carries the same code for callers that only look at errno after a false or negative
  // result.
  errno = code;
  return code;
}

// ---------------------------------------------------------------- set-up

void VQSsl::EnableVelmMux(bool alpn) {
  // The two ways are exclusive: with alpn the hello carries the protocol list set in Connect and
  // is sent unchanged; without it, SetFD routes the first flight through memory so the hello can
  // be marked. Connect and SetFD read both flags, so this must come before Connect.
  markHello_ = alpn ? 0 : 1;
  alpn_ = alpn ? 1 : 0;
  VQLOG(LOG_D, "[%u - %u]", markHello_, alpn_);
}

void VQSsl::SetFD(Stream* stream) {
  // The owner is recorded even when there is no session, so a later error record still has
  // somewhere to go.
  owner_ = stream;
  if (!ssl_) return;
  // In mark mode the session gets two memory BIOs; DoVelmClientHelloMux calls SetFD again after
  // clearing markHello_, which then attaches the socket.
  if (markHello_ != 0) {
    // The first flight goes to memory, where the ClientHello is marked
    // before it leaves the host.
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    // Either allocation can fail on its own, so both are freed here; SSL_set_bio takes ownership
    // only once it is called.
    if (in == nullptr || out == nullptr) {
      BIO_free(in);
      BIO_free(out);
      SetSslError("SetFD", ENOMEM, 0);
      return;
    }
    SSL_set_bio(ssl_.get(), in, out);
    return;
  }
  // SSL_set_fd answers 1 on success; errno is saved at once because the calls that follow may
  // change it.
  const bool set = SSL_set_fd(ssl_.get(), stream->GetFD()) == 1;
  const int saved = errno;
  if (set) {
    BIO_set_nbio(SSL_get_rbio(ssl_.get()), nonBlocking_);
    BIO_set_nbio(SSL_get_wbio(ssl_.get()), nonBlocking_);
  } else {
    SetSslError("SetFD", saved, 0);
  }
}

bool VQSsl::WaitForFD(bool wantRead, int timeoutMs) {
  // Returns false only when there is no descriptor or poll fails with something other than EINTR.
  if (owner_ == nullptr || owner_->GetFD() < 0) return false;
  pollfd p{};
  p.fd = owner_->GetFD();
  p.events = wantRead ? kReadEvents : static_cast<short>(POLLOUT);
  if (poll(&p, 1, timeoutMs) < 0 && errno != EINTR) {
    VQLOG(LOG_W, "poll-read<%u> error<%s>", wantRead ? 1u : 0u, strerror(errno));
    return false;
  }
  // Ready, hung up or timed out: the next OpenSSL call finds out which.
  return true;
}

// ---------------------------------------------------------------- handshake

bool VQSsl::Connect(Stream* stream) {
  if (ssl_) VQLOG(LOG_D, "renewing ssl<%#lx>", reinterpret_cast<unsigned long>(ssl_.get()));
  // The old session is freed and the state, the server judgment and the mark failure are reset, so
  // a new handshake inherits none of the previous outcome.
  ssl_.reset();
  state_ = SSL_STATE_NONE;
  judged_ = JUDGE_PENDING;
  markFailed_ = false;
  owner_ = stream;
  // Null when Initialize has not run or UnInitialize has cleared it; SSL_new is then skipped and
  // the failure is recorded as ENOMEM.
  SSL_CTX* ctx = GetContext();
  if (ctx != nullptr) ssl_.reset(SSL_new(ctx));
  if (ssl_) {
    SSL* ssl = ssl_.get();
    SSL_set_info_callback(ssl, SslInfoCB);
    // An empty sniHost_ passes null, so the hello carries no server name.
    char* name = sniHost_.empty() ? nullptr : const_cast<char*>(sniHost_.c_str());
    SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, name);
    // SSL_set_alpn_protos answers 0 on success.
    if (alpn_ != 0 && SSL_set_alpn_protos(ssl, kVelmAlpn, sizeof(kVelmAlpn)) != 0) {
      VQLOG(LOG_I, "Velm Alpn[RIVIV] Failed!");
      // A failed ALPN set-up only logs; the handshake goes on without the list, and its queued
      // error is dropped so it is not blamed later.
      ERR_clear_error();
    }
    // Must run before the handshake: in mark mode it installs the memory BIOs that catch the
    // hello.
    SetFD(stream);
    // The map is attached as ex_data index 0, which is how the static callbacks and GetConnObject
    // find this object from the SSL pointer.
    connMap_[CONN_VQSSL] = this;
    SSL_set_connect_state(ssl);
    SSL_set_ex_data(ssl, 0, &connMap_);
    // Lets a TLS 1.3 server ask for a client certificate after the handshake.
    SSL_set_post_handshake_auth(ssl, 1);
    state_ = SSL_STATE_HANDSHAKING;
    // The server is judged only after a completed handshake; a failed one leaves judged_ pending,
    // so the branch below is taken only for a rejection.
    if (SSLConnect() && IsServerAccepted()) {
      state_ = SSL_STATE_CONNECTED;
    } else if (judged_ == JUDGE_REJECTED) {
      // The handshake completed with a server we do not accept.
      errno = EINVAL;
      // ReplaceError overwrites whatever the handshake recorded, so the user sees the
      // untrusted-certificate reason.
      stream->ReplaceError(EINVAL, X509_V_ERR_CERT_UNTRUSTED, 0,
                           std::string("SSL: ") + X509_verify_cert_error_string(X509_V_ERR_CERT_UNTRUSTED));
    }
    // A failed handshake is over: nothing may read or write on it.
    if (state_ != SSL_STATE_CONNECTED) state_ = SSL_STATE_CLOSED;
  } else {
    // The owner learns of the failure from the record, so it must hold one.
    SetSslError("SSL_new", ENOMEM, 0);
  }
  VQLOG(LOG_D, "SNI[%s]<%#lx> state[%u]", sniHost_.c_str(), reinterpret_cast<unsigned long>(ssl_.get()),
        static_cast<unsigned>(state_));
  return state_ == SSL_STATE_CONNECTED;
}

bool VQSsl::SSLConnect() {
  VQLOG(LOG_D, "version<%s> state<%u - %u - %u>", ssl_ ? SSL_get_version(ssl_.get()) : "",
        static_cast<unsigned>(state_), markHello_, alpn_);
  return DoHandshake(false);
}

bool VQSsl::SSLAccept() {
  VQLOG(LOG_D, "version<%s> state<%u>", ssl_ ? SSL_get_version(ssl_.get()) : "",
        static_cast<unsigned>(state_));
  return DoHandshake(true);
}

bool VQSsl::DoHandshake(bool accept) {
  // Both callers set state_ to handshaking first; without a session or owner the call fails
  // without recording anything.
  if (!ssl_ || owner_ == nullptr) return false;
  const char* call = accept ? "SSL_accept" : "SSL_connect";
  // Bounded whatever the descriptor's mode: a blocking read would wait forever.
  NonBlockingScope nonBlocking(owner_->GetFD());
  const int64_t startNs = VQClock::MonotonicNs();
  // Kept in a member because DoVelmClientHelloMux, run from the info callback inside SSL_connect,
  // spends the same budget on its writes.
  deadlineNs_ = startNs + kHandshakeTimeoutNs;
  int g = SSL_ERROR_NONE;
  int saved = 0;
  for (;;) {
    // Checked on each turn: a state outside handshaking to closing, such as CLOSED, ends the
    // attempt without a new error record.
    if (state_ < SSL_STATE_HANDSHAKING || state_ > SSL_STATE_CLOSING) return false;
    // Cleared before each call so SSL_get_error and the saved errno describe only this call.
    ERR_clear_error();
    errno = 0;
    const int r = accept ? SSL_accept(ssl_.get()) : SSL_connect(ssl_.get());
    if (r == 1) {
      if (!accept) {
        char description[128] = "";
        const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_.get());
        if (cipher != nullptr) SSL_CIPHER_description(cipher, description, sizeof(description));
        VQLOG(LOG_D, "Cnct-Version[%s] Cipher[%s]", SSL_get_version(ssl_.get()), description);
      }
      return true;
    }
    // Saved before logging, which may change errno.
    saved = errno;
    g = SSL_get_error(ssl_.get(), r);
    VQLOG(LOG_D, "rv[%d] sslrv[%d] Rsn[%s]", r, g, strerror(saved));
    // Set by DoVelmClientHelloMux during the SSL_connect call just made.
    if (markFailed_) {
      // The mark could not be applied: the recorded failure stands.
      return false;
    }
    if (markHello_ != 0) {
      // Still on the memory BIOs: the ClientHello never reached the mark.
      VQLOG(LOG_I, "Failed to set VelmHelloMux");
      SetSslError("DoVelmClientHelloMux", EPROTO, 0);
      return false;
    }
    bool goOn = false;
    bool wantRead = true;
    // Want-read and want-write wait for the matching direction and retry; a system-call failure
    // retries only on would-block; anything else leaves the loop for SetSslError.
    if (g == SSL_ERROR_WANT_READ || g == SSL_ERROR_WANT_WRITE) {
      wantRead = g == SSL_ERROR_WANT_READ;
      goOn = true;
    } else if (g == SSL_ERROR_SYSCALL) {
      goOn = IsRetry(saved);
      VQLOG(LOG_D, "SSL_ERROR_SYSCALL rt<%u> rv<%d> err<%s>", goOn ? 1u : 0u, r, strerror(saved));
    } else {
      VQLOG(LOG_W, "SSL_ERROR_SSL rv<%d>", g);
    }
    if (!goOn) break;
    const int stepMs = StepMs(deadlineNs_);
    // The timeout is recorded here rather than through SetSslError so the code is ETIMEDOUT, not
    // the last errno; an existing record still wins.
    if (stepMs == 0) {
      VQLOG(LOG_D, "%s Timeout<%ld><%ld>", call, static_cast<long>(startNs / 1000000000),
            static_cast<long>(VQClock::MonotonicNs() / 1000000000));
      if (!owner_->HasError()) {
        const unsigned long e = ERR_peek_last_error();
        std::string text = strerror(ETIMEDOUT);
        int32_t library = 0;
        if (e != 0) {
          const char* reason = ERR_reason_error_string(e);
          text = std::string("SSL: ") + (reason != nullptr ? reason : "unknown error");
          // Only the low 23 bits, the reason code, are kept here.
          library = static_cast<int32_t>(e & 0x7FFFFF);
        }
        owner_->SetErrorRecord(ETIMEDOUT, library, 0, text);
      }
      errno = ETIMEDOUT;
      return false;
    }
    // A poll failure ends the loop and records the last OpenSSL result.
    if (!WaitForFD(wantRead, stepMs)) break;
  }
  SetSslError(call, saved, g);
  return false;
}

// ---------------------------------------------------------------- the decision

bool VQSsl::IsServerAccepted() {
  // The verdict is computed once per session; later calls return the cached result.
  if (judged_ != JUDGE_PENDING) return judged_ == JUDGE_ACCEPTED;
  if (!ssl_) return false;
  SSL* ssl = ssl_.get();
  // get1 takes a reference that X509Ptr releases; no peer certificate means rejection.
  X509Ptr peer(SSL_get1_peer_certificate(ssl));
  bool accepted = false;
  if (peer) {
    // The context verifies with SSL_VERIFY_NONE, so the chain result is only looked at here, after
    // the handshake.
    const long result = SSL_get_verify_result(ssl);
    if (result != X509_V_OK) {
      // A chain that failed to verify is accepted only when the certificate is on the accepted
      // list or pinned for verifyHost_.
      accepted = IsAcceptedCert(peer.get()) || IsPinnedFor(peer.get(), verifyHost_, PIN_CHAIN);
      VQLOG(LOG_D, "Invalid-cert crv<%d> accepted<%u>", static_cast<int>(result), accepted ? 1u : 0u);
      // Accepting a certificate once does not make it stand for every host.
      if (accepted && VerifyDomain(peer.get(), verifyHost_.c_str()) != NAME_MATCH) {
        accepted = verifyDomainCB_ != nullptr && verifyDomainCB_(ssl, peer.get()) != 0;
        VQLOG(LOG_D, "Name-match accepted<%u> ssl<%#lx>", accepted ? 1u : 0u,
              reinterpret_cast<unsigned long>(ssl));
      }
    } else {
      // A chain that verified still needs verifyDomainCB_ to approve it; with no callback set the
      // server is rejected.
      accepted = verifyDomainCB_ != nullptr && verifyDomainCB_(ssl, peer.get()) != 0;
      VQLOG(LOG_D, "Name-match accepted<%u> ssl<%#lx>", accepted ? 1u : 0u,
            reinterpret_cast<unsigned long>(ssl));
    }
  }
  // Leftover verification errors are dropped so they do not end up in later error records.
  ERR_clear_error();
  judged_ = accepted ? JUDGE_ACCEPTED : JUDGE_REJECTED;
  return accepted;
}

// ---------------------------------------------------------------- the mark

void VQSsl::DoVelmClientHelloMux() {
  // Runs from SslInfoCB inside SSL_connect, once the ClientHello sits in the memory write BIO;
  // each failure sets markFailed_, which DoHandshake checks after SSL_connect returns.
  if (!ssl_ || owner_ == nullptr) return;
  BIO* out = SSL_get_wbio(ssl_.get());
  // The bytes pending in the write BIO are the whole first flight.
  const int n = out != nullptr ? static_cast<int>(BIO_ctrl_pending(out)) : 0;
  if (n < 1) {
    VQLOG(LOG_I, "Invalid Len[%d]", n);
    VQLOG(LOG_I, "Failed to set VelmHelloMux");
    SetSslError("DoVelmClientHelloMux", EPROTO, 0);
    markFailed_ = true;
    return;
  }
  // Cleared before any further step so DoHandshake knows the mark was reached and a repeated
  // callback does not start it again.
  markHello_ = 0;
  std::vector<uint8_t> hello(static_cast<size_t>(n));
  // A short read fails the mark; the buffer was sized for exactly n bytes.
  if (BIO_read(out, hello.data(), n) != n) {
    SetSslError("velmMux-BIO_read", EIO, 0);
    VQLOG(LOG_I, "Failed to set VelmHelloMux");
    markFailed_ = true;
    return;
  }
  std::vector<uint8_t> marked;
  if (!MarkClientHello(hello, &marked)) {
    SetSslError("DoVelmClientHelloMux", EPROTO, 0);
    VQLOG(LOG_I, "Failed to set VelmHelloMux");
    markFailed_ = true;
    return;
  }
  // All n + 1 bytes leave now, outside OpenSSL, within the handshake's time.
  std::span<const uint8_t> rest(marked);
  while (!rest.empty()) {
    // Written to the socket directly, bypassing OpenSSL; a partial write advances the span and the
    // loop goes on with the rest.
    const ssize_t w = write(owner_->GetFD(), rest.data(), rest.size());
    if (w > 0) {
      rest = rest.subspan(static_cast<size_t>(w));
      continue;
    }
    // A write that returns 0 counts as EIO.
    const int e = w < 0 ? errno : EIO;
    if (e == EINTR) continue;
    // Only would-block waits for POLLOUT within the handshake deadline; any other error gets
    // stepMs 0 and fails at once, as does a would-block after the deadline, which is reported as
    // ETIMEDOUT.
    const int stepMs = IsRetry(e) ? StepMs(deadlineNs_) : 0;
    if (stepMs == 0 || !WaitForFD(false, stepMs)) {
      SetSslError("VelmMux_write", IsRetry(e) ? ETIMEDOUT : e, 0);
      VQLOG(LOG_I, "Failed to set VelmHelloMux");
      markFailed_ = true;
      return;
    }
  }
  // The server's answer comes from the socket.
  SetFD(owner_);
}

void VQSsl::SslInfoCB(const SSL* ssl, int where, int ret) {
  // A null result from FromSsl ends the callback, so the user's callback is not called either.
  VQSsl* self = FromSsl(ssl);
  if (self == nullptr) return;
  if (where == SSL_CB_HANDSHAKE_DONE) {
    VQLOG(LOG_D, "Using SSL[%s]", SSL_get_version(ssl));
  } else if (where == SSL_CB_CONNECT_LOOP) {
    // Right after the ClientHello went into the write BIO.
    if (ret == 1 && SSL_get_state(ssl) == TLS_ST_CW_CLNT_HELLO) {
      VQLOG(LOG_D, "Using CHSSL[%s]", SSL_get_version(ssl));
      // The mark runs only in mark mode.
      if (self->markHello_ != 0) self->DoVelmClientHelloMux();
    }
  } else if (where == SSL_CB_HANDSHAKE_START) {
    // The cipher list is walked only when debug logging is on.
    if (Logger::IsOn(LOG_D)) {
      STACK_OF(SSL_CIPHER)* ciphers = SSL_get_ciphers(ssl);
      if (ciphers != nullptr) {
        const int count = sk_SSL_CIPHER_num(ciphers);
        VQLOG(LOG_D, "====== AVAILABLE SSL CIPHERS = %d ======", count);
        for (int i = 0; i < count; ++i)
          VQLOG(LOG_D, "SSL_CIPHER[%d] = %s", i, SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i)));
      }
    }
  } else {
    VQLOG(LOG_D, "Wh[%#lx - (%d)] ST[%s]", static_cast<unsigned long>(where), ret,
          SSL_state_string_long(ssl));
  }
  // The user's callback sees every event, after this one's own handling.
  if (self->infoCB_ != nullptr) self->infoCB_(ssl, where, ret);
}

// ---------------------------------------------------------------- records

ssize_t VQSsl::EncryptSend(const void* data, size_t length) {
  // Errors come back as negative errno values; a positive value is the byte count.
  if (state_ == SSL_STATE_HANDSHAKING) {
    VQLOG(LOG_D, "Send > connecting ?");
    return -EINPROGRESS;
  }
  if (state_ != SSL_STATE_CONNECTED || !ssl_) return -ENOTCONN;
  // An empty write returns 0 without touching OpenSSL.
  if (length == 0) return 0;
  // SSL_write takes an int, so a length above INT32_MAX is cut to INT32_MAX and the caller sends
  // the remainder in a later call.
  const int len = static_cast<int>(std::min<size_t>(length, INT32_MAX));
  // At most one poll step per call is spent waiting for the peer.
  bool waitedForRead = false;
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int w = SSL_write(ssl_.get(), data, len);
    if (w > 0) {
      VQLOG(LOG_D, "S[%d - %d]", w, len);
      return w;
    }
    const int saved = errno;
    const int g = SSL_get_error(ssl_.get(), w);
    VQLOG(LOG_D, "rv[%d] sslrv[%d] Rsn[%s]", w, g, strerror(saved));
    switch (g) {
      case SSL_ERROR_WANT_WRITE:
        // A full send buffer: the stream waits for POLLOUT and sends the same
        // bytes again (OpenSSL keeps what it already framed).
        return -EAGAIN;
      case SSL_ERROR_WANT_READ:
        // The peer must speak first (renegotiation); give it one poll step
        // so that the stream's retry does not spin.
        if (!waitedForRead && WaitForFD(true, kPollStepMs)) {
          waitedForRead = true;
          continue;
        }
        return -EAGAIN;
      case SSL_ERROR_SYSCALL:
        VQLOG(LOG_D, "SSL_ERROR_SYSCALL rt<%u> rv<%d> err<%s>", IsRetry(saved) ? 1u : 0u, w,
              strerror(saved));
        if (IsRetry(saved)) return -EAGAIN;
        break;
      case SSL_ERROR_ZERO_RETURN:
        VQLOG(LOG_D, "SSL_ERROR_ZERO_RETURN rv<%d>", w);
        break;
      default:
        VQLOG(LOG_W, "SSL_ERROR_SSL rv<%d>", g);
        break;
    }
    // A close_notify with errno 0 becomes EPIPE; other failures pass the saved errno, where 0
    // turns into EPROTO inside SetSslError.
    return -SetSslError("SSL_write", g == SSL_ERROR_ZERO_RETURN && saved == 0 ? EPIPE : saved, g);
  }
}

ssize_t VQSsl::DecryptRecv(void* buffer, size_t size) {
  if (state_ == SSL_STATE_HANDSHAKING) {
    VQLOG(LOG_D, "Recv > connecting ?");
    return -EINPROGRESS;
  }
  if (state_ != SSL_STATE_CONNECTED || !ssl_) return -ENOTCONN;
  // A zero-size buffer is an error, so a return of 0 keeps meaning end of stream.
  if (size == 0) return -ENOBUFS;
  // Capped to the int that SSL_read takes; a larger buffer is not filled past INT32_MAX.
  const int len = static_cast<int>(std::min<size_t>(size, INT32_MAX));
  ERR_clear_error();
  errno = 0;
  // Plaintext OpenSSL already holds comes first, without touching the socket.
  const int n = SSL_read(ssl_.get(), buffer, len);
  if (n > 0) {
    VQLOG(LOG_D, "R[%d - %d]", len, n);
    return n;
  }
  const int saved = errno;
  const int g = SSL_get_error(ssl_.get(), n);
  switch (g) {
    case SSL_ERROR_WANT_READ:
      return -EAGAIN;
    case SSL_ERROR_WANT_WRITE:
      // A post-handshake message must go out first; OpenSSL sends it with the
      // next read or write.
      return -EAGAIN;
    case SSL_ERROR_SYSCALL:
      VQLOG(LOG_D, "SSL_ERROR_SYSCALL rt<%u> rv<%d> err<%s>", IsRetry(saved) ? 1u : 0u, n,
            strerror(saved));
      if (IsRetry(saved)) return -EAGAIN;
      break;
    case SSL_ERROR_ZERO_RETURN:
      // close_notify: the end of the stream. The peer ended the session, so
      // the owner gets a code for it (the user is told why the link ended),
      // but nothing is logged as a failure.
      VQLOG(LOG_D, "SSL_ERROR_ZERO_RETURN rv<%d>", n);
      SetSslError("SSL_read", saved, g);
      return 0;
    default:
      VQLOG(LOG_W, "SSL_ERROR_SSL rv<%d>", g);
      break;
  }
  // A system-call failure that left errno at 0 is reported as ECONNRESET; other failures pass the
  // saved errno to SetSslError.
  return -SetSslError("SSL_read", saved == 0 && g == SSL_ERROR_SYSCALL ? ECONNRESET : saved, g);
}

void VQSsl::Disconnect() {
  // A close exchange is tried only when a session could have begun; otherwise the state just
  // becomes CLOSED.
  if (state_ >= SSL_STATE_HANDSHAKING && state_ <= SSL_STATE_CLOSING && ssl_ && owner_ != nullptr) {
    state_ = SSL_STATE_CLOSING;
    // Bounded like the handshake: the wait for the peer's close_notify lasts at most kCloseNs.
    NonBlockingScope nonBlocking(owner_->GetFD());
    const int64_t deadline = VQClock::MonotonicNs() + kCloseNs;
    bool sent = false;
    for (;;) {
      ERR_clear_error();
      errno = 0;
      const int r = SSL_shutdown(ssl_.get());
      // 1 means both close_notify messages have been exchanged.
      if (r == 1) break;
      const int stepMs = StepMs(deadline);
      if (r == 0) {
        // Our close_notify is out; the peer's may follow within the second.
        if (stepMs == 0) break;
        VQLOG(LOG_D, "shutdown(0) retrying..");
        // The first 0 retries SSL_shutdown at once; later ones first wait for the socket to become
        // readable, so the loop does not spin.
        if (sent && !WaitForFD(true, stepMs)) break;
        sent = true;
        continue;
      }
      const int saved = errno;
      const int g = SSL_get_error(ssl_.get(), r);
      VQLOG(LOG_D, "rv[%d] sslrv[%d] Rsn[%s]", r, g, strerror(saved));
      bool retry = false;
      if (g == SSL_ERROR_WANT_READ || g == SSL_ERROR_WANT_WRITE) {
        // Waits in the direction OpenSSL asked for, while budget remains.
        retry = stepMs > 0 && WaitForFD(g == SSL_ERROR_WANT_READ, stepMs);
      } else if (g == SSL_ERROR_SYSCALL) {
        VQLOG(LOG_D, "SSL_ERROR_SYSCALL rv<%d> err<%s>", r, strerror(saved));
        retry = IsRetry(saved) && stepMs > 0 && WaitForFD(true, stepMs);
      } else if (g == SSL_ERROR_ZERO_RETURN) {
        VQLOG(LOG_D, "SSL_ERROR_ZERO_RETURN rv<%d>", r);
      } else {
        VQLOG(LOG_W, "SSL_ERROR_SSL rv<%d>", g);
      }
      if (!retry) {
        // A failed close only logs: it never overwrites the owner's error record.
        LogSslStep(__func__, "SSL_shutdown", saved, g);
        break;
      }
    }
  }
  ERR_clear_error();
  // Every path ends CLOSED, so later sends and receives answer ENOTCONN.
  state_ = SSL_STATE_CLOSED;
}

// ---------------------------------------------------------------- server side

bool VQSsl::Accept(Stream* stream) {
  if (ssl_) VQLOG(LOG_D, "renewing ssl<%#lx>", reinterpret_cast<unsigned long>(ssl_.get()));
  // The same reset as Connect, without the server judgment and the mark failure, which only the
  // client path reads.
  ssl_.reset();
  state_ = SSL_STATE_NONE;
  owner_ = stream;
  markHello_ = 0;  // the mark belongs to a client's hello
  SSL_CTX* ctx = GetContext();
  if (ctx != nullptr) ssl_.reset(SSL_new(ctx));
  if (ssl_) {
    SSL_set_info_callback(ssl_.get(), SslInfoCB);
    // With markHello_ cleared, SetFD attaches the socket directly.
    SetFD(stream);
    state_ = SSL_STATE_HANDSHAKING;
    if (SSLAccept()) {
      state_ = SSL_STATE_CONNECTED;
    } else {
      // A failed handshake still runs the bounded close, which leaves the state CLOSED.
      Disconnect();
    }
  }
  VQLOG(LOG_D, "state<%u> ssl<%#lx>", static_cast<unsigned>(state_),
        reinterpret_cast<unsigned long>(ssl_.get()));
  return state_ == SSL_STATE_CONNECTED;
}
