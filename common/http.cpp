/*
 * Runs HTTP exchanges through libcurl while the bytes travel on the request's own Transport, TCP
 * or TLS. OpenSocketCB redirects libcurl's socket to a local listener of this request, and
 * AcceptRelay takes that connection as the relay end. HandleRead copies what libcurl writes there
 * to the transport, and copies server bytes back to the relay for libcurl to read during Perform.
 * Stream events arrive through HandleEvent and kEventTable, each followed by a Perform pass, and
 * outcomes reach the owner through Raise. While inCurl_ is set, Close is deferred and new
 * exchanges are refused.
 */
#include "common/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/httpheader.h"
#include "common/log.h"
#include "common/sslsocket.h"
#include "common/vqclock.h"
#include "common/vqcurl.h"
#include "common/vqdns.h"
#include "common/vqpoller.h"

namespace {

// curl_multi_perform calls in one Perform while libcurl's end still holds
// unread bytes; the rest waits for the next event.
constexpr int kMaxPerformPasses = 64;
// Rounds of handing queued relay bytes to libcurl before the end of stream.
constexpr int kMaxDrainRounds = 256;
// Connections the relay's listener takes in one go, refused ones included.
constexpr int kMaxRelayAccepts = 16;

bool IsIpLiteral(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Gives a TLS transport's socket the owner's TLS callback.
void SetTlsSocketCallback(Socket* socket, SslCallback* callback) {
  if (auto* tls = dynamic_cast<SslSocket*>(socket); tls != nullptr) tls->SetCallback(callback);
}

// A descriptor makes a stream usable: a stream that adopted a fresh
// descriptor (SetFD) may still carry the closed mode bit of the old one.
bool StreamOpen(const Stream* s) { return s != nullptr && s->GetFD() >= 0; }

}  // namespace

// Indexed by the stream event number, so the order must follow the STREAM_* values. HandleEvent
// rejects numbers outside the table.
const HttpRequest::EventFn HttpRequest::kEventTable[STREAM_EVENT_COUNT] = {
    &HttpRequest::OnConnected,  // STREAM_CONNECTED
    &HttpRequest::OnAccept,     // STREAM_ACCEPT
    &HttpRequest::HandleRead,   // STREAM_READ
    &HttpRequest::OnWritten,    // STREAM_WRITTEN
    &HttpRequest::OnHangup,     // STREAM_HANGUP
    &HttpRequest::OnError,      // STREAM_ERROR
    &HttpRequest::OnTimeout,    // STREAM_TIMEOUT
    &HttpRequest::OnTick,       // STREAM_TICK
};


HttpRequest::HttpRequest(const std::string& url, uint32_t method, HttpHandler* owner)
    : StreamHandler(owner != nullptr ? owner->GetPoller() : nullptr), owner_(owner), method_(method) {
  url_.full = url.find("://") == std::string::npos ? "https://" + url : url;
  url_.CrackUrl();
}

// Close runs first, releasing libcurl and closing the transport's stream, before the transport and
// the pair ends are deleted.
HttpRequest::~HttpRequest() {
  Close();
  delete transport_;
  transport_ = nullptr;
  DeletePair();
  responseBody_.Free();
}

// Zero or negative values keep the current timeout.
void HttpRequest::SetTimeout(int seconds) {
  if (seconds > 0) timeoutSec_ = seconds;
}

void HttpRequest::SetMaxBodySize(uint64_t bytes) {
  if (bytes > 0) maxBody_ = bytes;
}

// The request owns the transport and deletes any previous one.
void HttpRequest::SetTransport(Transport* transport) {
  delete transport_;
  transport_ = transport;
}

void HttpRequest::SetBindHost(const std::string& host) {
  VQLOG(LOG_D, "bh[%s --> %s]", bindHost_.c_str(), host.c_str());
  bindHost_ = host;
}

bool HttpRequest::IsTransportStream(const Stream* stream) const {
  return stream != nullptr && transport_ != nullptr && stream == transport_->GetStream();
}

bool HttpRequest::IsRelayStream(const Stream* stream) const {
  return stream != nullptr && relayEnd_ != nullptr && stream == relayEnd_->GetStream();
}

bool HttpRequest::HttpConnect() {
  const bool https = strcasecmp(url_.scheme.c_str(), "https") == 0;
  // The appliance names these URLs: nothing but HTTP and HTTPS is fetched.
  if (!https && strcasecmp(url_.scheme.c_str(), "http") != 0) {
    VQLOG(LOG_W, "scheme<%s> refused", url_.scheme.c_str());
    return false;
  }
  if (url_.port <= 0 || url_.port > 65535 || url_.hostName.empty()) {
    VQLOG(LOG_W, "host<%s> port<%d> refused", url_.hostName.c_str(), url_.port);
    return false;
  }
  // A transport reused after an earlier exchange gets a fresh descriptor of the same family, type
  // and protocol when its stream is not paired. A failure to create one is only logged.
  if (transport_ != nullptr) {
    Socket* s = transport_->GetStream();
    if (s != nullptr && !s->IsPaired()) {
      // SOCK_CLOEXEC keeps the descriptor out of programs started with exec.
      const int fd = socket(s->GetFamily(), s->GetType() | SOCK_CLOEXEC, s->GetProtocol());
      if (fd < 0) {
        VQLOG(LOG_W, "create error<%s>", strerror(errno));
      } else {
        s->SetFD(fd);
      }
    }
  } else {
    transport_ = CreateTransport(url_.hostName.c_str(), url_.port, https ? TRANSPORT_TLS : TRANSPORT_TCP,
                                 true);
    if (transport_ == nullptr) return false;
  }
  Socket* s = transport_->GetStream();
  if (s == nullptr) return false;
  s->SetHandler(this);
  if (transport_->GetType() == TRANSPORT_TLS) SetTlsSocketCallback(s, tlsCallback_);
  s->SetNonBlocking(true);
  if (transport_->GetType() == TRANSPORT_TCP || transport_->GetType() == TRANSPORT_TLS) {
    const int one = 1;
    s->SetSockopt(SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
  }
  state_ = HTTP_STATE_CONNECTING;
  // With timeoutSec_ 30, the deadline is now plus 30,000,000,000 ns; CheckDeadline compares
  // against it.
  deadlineNs_ = VQClock::MonotonicNs() + static_cast<int64_t>(timeoutSec_) * 1000000000LL;
  // An empty bindHost_ passes null, so no local address is bound.
  return transport_->Connect(kConnectTimeoutSec, bindHost_.empty() ? nullptr : bindHost_.c_str(), 0);
}

bool HttpRequest::SendRequest(const void* body, uint32_t length, const char* path) {
  return StartExchange(body, length, path, -1, nullptr);
}

bool HttpRequest::SendStream(int fd, const char* path) {
  return StartExchange(nullptr, 0, path, fd, nullptr);
}

// IPv6 literals are bracketed: ("::1", 443) gives "[::1]:443", and ("example.com", 443) gives
// "example.com:443".
bool HttpRequest::SendConnect(const std::string& host, int32_t port) {
  const std::string target = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                             std::to_string(port);
  return StartExchange(nullptr, 0, nullptr, -1, &target);
}

bool HttpRequest::StartExchange(const void* body, uint32_t length, const char* path, int fd,
                                const std::string* target) {
  // Refused while inside a libcurl callback, because the easy and multi handles it would replace
  // are in use.
  if (inCurl_) return false;
  requestWritten_ = false;
  responseStarted_ = false;
  requestSize_ = 0;
  responseCode_ = 0;
  dataSeen_ = false;
  done_ = false;
  responseHeaders_.clear();
  responseBody_.Clear();
  responseBody_.SetClearAfterUse(true);
  bodyBytes_ = 0;
  headerBytes_ = 0;
  result_ = 0;
  transportEnded_ = false;
  closePending_ = false;
  uploadFd_ = fd;
  requestTarget_ = target != nullptr ? *target : std::string();
  deadlineNs_ = VQClock::MonotonicNs() + static_cast<int64_t>(timeoutSec_) * 1000000000LL;

  if (!InitCurlRequest()) {
    ReleaseCurl();
    return false;
  }
  const bool viaProxy = transport_ != nullptr && transport_->GetProxyInfo().viaProxy;
  requestHeaders_.emplace("cache-control", "no-cache");
  requestHeaders_.emplace(viaProxy ? "proxy-connection" : "connection", keepAlive_ ? "keep-alive" : "close");
  for (const auto& [name, value] : requestHeaders_) {
    const std::string line = name + ":" + value;
    curl_slist* grown = curl_slist_append(headerList_, line.c_str());
    if (grown != nullptr) headerList_ = grown;
  }
  // An empty "expect:" header stops libcurl from sending its own Expect header and waiting for a
  // 100 reply.
  if (curl_slist* grown = curl_slist_append(headerList_, "expect:"); grown != nullptr) headerList_ = grown;
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headerList_);
  // An empty proxy string keeps libcurl from taking a proxy from the environment; any proxying
  // belongs to the transport.
  curl_easy_setopt(easy_, CURLOPT_PROXY, "");
  curlUrl_ = MakeCurlUrl(path);
  curl_easy_setopt(easy_, CURLOPT_URL, curlUrl_.c_str());
  if (method_ == HTTP_POST) {
    if (fd >= 0) {
      // Size -1 means unknown, so libcurl pulls the body from uploadFd_ through CurlReadCB.
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    } else {
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE, static_cast<long>(length));
      // COPYPOSTFIELDS makes libcurl keep its own copy, so body need not outlive this call.
      curl_easy_setopt(easy_, CURLOPT_COPYPOSTFIELDS, body != nullptr ? body : "");
    }
  }
  if (target != nullptr) {
    curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, HttpMethodName(method_));
    // For CONNECT, the request line carries the host:port target built by SendConnect instead of a
    // path.
    curl_easy_setopt(easy_, CURLOPT_REQUEST_TARGET, requestTarget_.c_str());
  }
  const CURLMcode added = curl_multi_add_handle(multi_, easy_);
  if (added != CURLM_OK) {
    VQLOG(LOG_W, "curl_multi_add_handle error<%s>", curl_multi_strerror(added));
    ReleaseCurl();
    return false;
  }
  // easyAdded_ tells ReleaseCurl to remove the handle from multi_ before cleanup.
  easyAdded_ = true;
  Perform();
  return true;
}

std::string HttpRequest::MakeCurlUrl(const char* path) {
  std::string url = "http://" + url_.host + ":" + std::to_string(url_.port) +
                    (path != nullptr ? std::string(path) : url_.path);
  VQLOG(LOG_D, "url<%s>", url.c_str());
  return url;
}

std::string HttpRequest::MakeCurlDns() {
  std::string entry;
  int32_t rv = 0;
  // An address literal needs no entry (and libcurl refuses one for it); after
  // a failed look-up there is no address to give.
  if (!IsIpLiteral(url_.hostName)) {
    SockAddrBuf addr;
    rv = Resolve(&DnsCache::Instance(), url_.hostName.c_str(), url_.port, &addr, SOCK_STREAM, true, true);
    if (rv == 0) {
      std::string text;
      SockAddrToText(addr, &text, false);
      if (addr.Family() == AF_INET6) text = "[" + text + "]";
      entry = url_.host + ":" + std::to_string(url_.port) + ":" + text;
    }
  }
  VQLOG(LOG_D, "url-dns<%s> rsRv<%d>", entry.c_str(), static_cast<int>(rv));
  return entry;
}

void HttpRequest::DeletePair() {
  // Each end is closed before deletion, and its pointer is nulled so later checks see it gone.
  for (Transport** end : {&curlEnd_, &relayEnd_, &listenEnd_}) {
    if (*end == nullptr) continue;
    if ((*end)->GetStream() != nullptr) (*end)->GetStream()->Close();
    delete *end;
    *end = nullptr;
  }
}

bool HttpRequest::InitCurlRequest() {
  if (!VQCurl::IsReady() || (multi_ = curl_multi_init()) == nullptr) {
    VQLOG(LOG_W, "InitMCurl failed");
    return false;
  }
  // Ends left from a previous exchange are dropped before new ones are made.
  DeletePair();
  // libcurl connects its own socket to a listener of this request: libcurl
  // then sees an ordinary connect that succeeds at once, and the accepted end
  // becomes the relay end.
  Socket* listener = Socket::InitBaseSock(AF_UNIX, SOCK_STREAM, 0, -1, false);
  Socket* curlSide = Socket::InitBaseSock(AF_UNIX, SOCK_STREAM, 0, -1, false);
  if (listener != nullptr) listenEnd_ = new Transport(listener, TRANSPORT_UNIX);
  if (curlSide != nullptr) curlEnd_ = new Transport(curlSide, TRANSPORT_UNIX);
  if (listener == nullptr || curlSide == nullptr) {
    VQLOG(LOG_W, "T-pair failed");
    return false;
  }
  listener->SetHandler(this);
  listener->SetNonBlocking(true);
  curlSide->SetNonBlocking(true);
  if (!listener->Bind(nullptr, 0) || !listener->Listen(kMaxRelayAccepts) ||
      listener->GetLocalAddr().len > sizeof(sockaddr)) {
    VQLOG(LOG_W, "T-pair failed");
    return false;
  }
  easy_ = curl_easy_init();
  if (easy_ == nullptr) {
    VQLOG(LOG_W, "curl_easy_init failed");
    return false;
  }
  curl_easy_reset(easy_);
  std::memset(error_, 0, sizeof(error_));
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_);
  curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, HeaderCB);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, WriteCB);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy_, CURLOPT_READFUNCTION, CurlReadCB);
  curl_easy_setopt(easy_, CURLOPT_READDATA, this);
  curl_easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, OpenSocketCB);
  curl_easy_setopt(easy_, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(easy_, CURLOPT_SOCKOPTFUNCTION, SockOptCB);
  curl_easy_setopt(easy_, CURLOPT_SOCKOPTDATA, this);
  curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETFUNCTION, CloseSocketCB);
  curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETDATA, this);
  // No connection is reused: each exchange gets a new pair and a new relay.
  curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT, static_cast<long>(kConnectTimeoutSec));
  // libcurl only ever sees plain HTTP on the pair; the exchange as a whole is
  // bounded, and the sizes it may bring are capped.
  curl_easy_setopt(easy_, CURLOPT_TIMEOUT, static_cast<long>(timeoutSec_));
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http");
  curl_easy_setopt(easy_, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBody_));
  curl_easy_setopt(easy_, CURLOPT_TCP_NODELAY, 0L);
  curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, 65536L);
  // CONNECT sets nothing here; StartExchange gives it a custom request and target.
  switch (method_) {
    case HTTP_GET:
      curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
      break;
    case HTTP_POST:
      curl_easy_setopt(easy_, CURLOPT_POST, 1L);
      break;
    case HTTP_HEAD:
      curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
      break;
    case HTTP_PUT:
      curl_easy_setopt(easy_, CURLOPT_UPLOAD, 1L);
      break;
    case HTTP_CONNECT:
      break;
    default:
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, HttpMethodName(method_));
      break;
  }
  curlDns_ = MakeCurlDns();
  if (!curlDns_.empty()) {
    // Freed in ReleaseCurl together with the easy handle that refers to it.
    resolveList_ = curl_slist_append(nullptr, curlDns_.c_str());
    curl_easy_setopt(easy_, CURLOPT_RESOLVE, resolveList_);
  }
  curl_easy_setopt(easy_, CURLOPT_USERAGENT, userAgent_.c_str());
  return true;
}

void HttpRequest::AcceptRelay() {
  if (relayEnd_ != nullptr || listenEnd_ == nullptr) return;
  Socket* listener = listenEnd_->GetStream();
  // The listener's name is visible to every local user: only libcurl's own
  // connection, made by this process as its user, becomes the relay end.
  // Anyone else is closed before a byte of theirs is read.
  for (int round = 0; round < kMaxRelayAccepts && StreamOpen(listener); ++round) {
    struct pollfd pending = {listener->GetFD(), POLLIN, 0};
    if (poll(&pending, 1, 0) != 1 || (pending.revents & POLLIN) == 0) return;
    Socket* relay = listener->Accept();
    if (relay == nullptr) return;
    struct ucred peer = {};
    socklen_t length = sizeof(peer);
    // The peer counts as ours only when its credentials name this process id and this effective
    // user id, and the answer has the full struct size.
    const bool ours = getsockopt(relay->GetFD(), SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
                      length == sizeof(peer) && peer.pid == getpid() && peer.uid == geteuid();
    if (!ours) {
      ++refusedPeers_;
      VQLOG(LOG_W, "relay peer pid<%d> uid<%u> refused", static_cast<int>(peer.pid),
            static_cast<unsigned>(peer.uid));
      relay->Close();
      delete relay;
      continue;
    }
    // One connection only: the listener has served its purpose.
    listener->Close();
    relay->SetTexts("VQPAIR_R", "VQPAIR_L");
    relay->SetNonBlocking(true);
    relay->SetHandler(this);
    relayEnd_ = new Transport(relay, TRANSPORT_UNIX);
    // Arms a read so the request bytes libcurl writes reach HandleRead and the transport.
    ArmRead(relay);
    return;
  }
}

void HttpRequest::ReleaseCurl() {
  // The handle is removed from multi_ before either is cleaned up; the header and resolve lists
  // are freed only after the easy handle that used them is gone.
  if (easy_ != nullptr) {
    if (multi_ != nullptr && easyAdded_) curl_multi_remove_handle(multi_, easy_);
    curl_easy_cleanup(easy_);
    easy_ = nullptr;
  }
  easyAdded_ = false;
  if (multi_ != nullptr) {
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
  }
  if (headerList_ != nullptr) {
    curl_slist_free_all(headerList_);
    headerList_ = nullptr;
  }
  if (resolveList_ != nullptr) {
    curl_slist_free_all(resolveList_);
    resolveList_ = nullptr;
  }
  // Closed now, deleted at the next exchange or with the request: this may
  // run inside one of their events.
  if (curlEnd_ != nullptr && curlEnd_->GetStream() != nullptr) curlEnd_->GetStream()->Close();
  if (relayEnd_ != nullptr && relayEnd_->GetStream() != nullptr) relayEnd_->GetStream()->Close();
  if (listenEnd_ != nullptr && listenEnd_->GetStream() != nullptr) listenEnd_->GetStream()->Close();
}

void HttpRequest::Close() {
  if (state_ == HTTP_STATE_CLOSED) return;
  // The deferred close runs at the end of Perform, once libcurl has returned.
  if (inCurl_) {
    // libcurl cannot be torn down from inside one of its callbacks.
    closePending_ = true;
    return;
  }
  ReleaseCurl();
  state_ = HTTP_STATE_CLOSED;
  if (transport_ != nullptr) {
    // Proxy state is cleared so a later HttpConnect starts without it.
    transport_->GetProxyInfo().Clear();
    if (transport_->GetStream() != nullptr) transport_->GetStream()->Close();
  }
}

bool HttpRequest::PollOnce() {
  if (state_ == HTTP_STATE_CLOSED) return false;
  CheckDeadline();
  if (state_ == HTTP_STATE_CLOSED) return false;
  VQPoller* poller = GetPoller();
  if (poller == nullptr) return false;
  // Waits up to 1000 ms for events, and answers true only when DoPoll returns 0.
  return poller->DoPoll(1000) == 0;
}

void HttpRequest::CheckDeadline() {
  // deadlineNs_ 0 means disarmed. It is zeroed before acting, so the timeout is raised once per
  // deadline.
  if (state_ == HTTP_STATE_CLOSED || deadlineNs_ == 0 || inCurl_) return;
  if (VQClock::MonotonicNs() < deadlineNs_) return;
  deadlineNs_ = 0;
  VQLOG(LOG_W, "time-out<%d> url<%s>", timeoutSec_, curlUrl_.c_str());
  if (transport_ != nullptr && transport_->GetStream() != nullptr)
    transport_->GetStream()->SetErrorRecord(ETIMEDOUT, 0, 0, strerror(ETIMEDOUT));
  Close();
  Raise(HTTP_EVENT_TIMEOUT);
}

void HttpRequest::Raise(int32_t event) {
  if (owner_ != nullptr) owner_->HandleHttp(this, event);
}

void HttpRequest::HandleEvent(Stream* stream, int32_t event, uint64_t arg) {
  if (event < 0 || event >= STREAM_EVENT_COUNT) return;
  const auto handler = kEventTable[static_cast<size_t>(event)];
  (this->*handler)(stream, arg);
  // Each event may have moved bytes to or from libcurl's end, so libcurl gets a pass after every
  // handler.
  if (state_ != HTTP_STATE_FINISHED) Perform();
  if (state_ == HTTP_STATE_FINISHED) {
    Close();
    return;
  }
  CheckDeadline();
}

void HttpRequest::ArmRead(Stream* stream) {
  if (!StreamOpen(stream) || (stream->GetMode() & Stream::kModeReadPending) != 0) return;
  // A read that finds bytes at once delivers them without leaving a read pending.
  const int64_t n = stream->Read(kReadSize, 0, 0);
  // Bytes found at once were delivered without arming: arm for the rest.
  if (n > 0 && StreamOpen(stream) && (stream->GetMode() & Stream::kModeReadPending) == 0)
    stream->Monitor(Stream::kModeReadPending);
}

void HttpRequest::OnConnected(Stream* stream, uint64_t) {
  // Both the transport and the relay are armed here, but only the transport's connect changes
  // state and tells the owner.
  ArmRead(stream);
  if (IsTransportStream(stream)) {
    state_ = HTTP_STATE_CONNECTED;
    Raise(HTTP_EVENT_CONNECTED);
  }
}

void HttpRequest::OnAccept(Stream*, uint64_t) { AcceptRelay(); }

void HttpRequest::OnTick(Stream*, uint64_t) {}

void HttpRequest::HandleRead(Stream* stream, uint64_t arg) {
  // A zero-length read is the peer's end of stream and is handled as a hang-up.
  if (arg == 0) {
    VQLOG(LOG_D, "Zero return closing");
    OnHangup(stream, 0);
    return;
  }
  StreamBuf& buffer = stream->GetReadBuf();
  if (IsTransportStream(stream)) {
    if (relayEnd_ != nullptr && StreamOpen(relayEnd_->GetStream()))
      relayEnd_->GetStream()->Write(buffer.Data(), buffer.Length(), 0, 0);
    // The first bytes from the server mark the request as sent. The request size libcurl reports
    // is recorded once per exchange, and the owner is told.
    if (!responseStarted_) {
      long size = 0;
      if (easy_ == nullptr || curl_easy_getinfo(easy_, CURLINFO_REQUEST_SIZE, &size) != CURLE_OK) size = 0;
      requestSize_ = static_cast<uint32_t>(size);
      VQLOG(LOG_D, "Rqc len[%u]", requestSize_);
      responseStarted_ = true;
      Raise(HTTP_EVENT_REQUEST_SENT);
    }
  } else if (IsRelayStream(stream)) {
    if (transport_ != nullptr && StreamOpen(transport_->GetStream()))
      transport_->GetStream()->Write(buffer.Data(), buffer.Length(), 0, 0);
  }
}

void HttpRequest::OnWritten(Stream* stream, uint64_t) {
  if (IsTransportStream(stream)) {
    requestWritten_ = true;
    Raise(HTTP_EVENT_REQUEST_SENT);
  } else if (IsRelayStream(stream) && transportEnded_) {
    ForwardEndOfStream();
  }
}

void HttpRequest::ForwardEndOfStream() {
  // The relay's own STREAM_WRITTEN comes back here: one pass at a time.
  if (relayEnd_ == nullptr || done_ || easy_ == nullptr || forwarding_) return;
  forwarding_ = true;
  ForwardEndOfStreamOnce();
  forwarding_ = false;
}

void HttpRequest::ForwardEndOfStreamOnce() {
  Socket* relay = relayEnd_->GetStream();
  // Each round lets libcurl read from its end, making room, then pushes more queued relay bytes,
  // for at most kMaxDrainRounds rounds.
  for (int round = 0; round < kMaxDrainRounds && StreamOpen(relay) && !relay->GetWriteBuf().IsEmpty();
       ++round) {
    Perform();
    // The owner may have started the next exchange from the end of this one.
    if (done_ || relayEnd_ == nullptr || relayEnd_->GetStream() != relay || !StreamOpen(relay)) return;
    relay->HandleWrite(POLLOUT, 0);
    if (relayEnd_ == nullptr || relayEnd_->GetStream() != relay) return;
  }
  // A body that ends with the connection ends at libcurl's end too.
  if (StreamOpen(relay) && relay->GetWriteBuf().IsEmpty()) {
    // Shutting down the write half gives libcurl end-of-file on its socket, and the last Perform
    // lets it finish a body delimited by the close.
    shutdown(relay->GetFD(), SHUT_WR);
    Perform();
  }
}

void HttpRequest::OnHangup(Stream* stream, uint64_t) {
  // The end is forwarded once per exchange. libcurl still gets a last pass before the request
  // closes and the owner hears CLOSED.
  if (IsTransportStream(stream) && !transportEnded_) {
    transportEnded_ = true;
    ForwardEndOfStream();
  }
  Perform();
  Close();
  Raise(HTTP_EVENT_CLOSED);
}

void HttpRequest::OnError(Stream*, uint64_t) {
  Close();
  Raise(HTTP_EVENT_ERROR);
}

void HttpRequest::OnTimeout(Stream*, uint64_t) {
  Close();
  Raise(HTTP_EVENT_TIMEOUT);
}

void HttpRequest::Perform() {
  if (done_ || multi_ == nullptr || easy_ == nullptr || !easyAdded_ || inCurl_) return;
  int running = 0;
  CURLMcode code = CURLM_OK;
  inCurl_ = true;
  // CURLM_CALL_MULTI_PERFORM asks for another call right away; an error or no running transfer
  // ends the loop.
  for (int pass = 0; pass < kMaxPerformPasses; ++pass) {
    code = curl_multi_perform(multi_, &running);
    if (code == CURLM_CALL_MULTI_PERFORM) continue;
    if (code != CURLM_OK || running == 0) break;
    // libcurl reads in slices; what is left in its end needs no new event.
    int waiting = 0;
    const int fd = curlEnd_ != nullptr && curlEnd_->GetStream() != nullptr ? curlEnd_->GetStream()->GetFD() : -1;
    // FIONREAD gives the unread bytes on libcurl's end. When it reads 0, or fails, libcurl has
    // nothing left to take, and the next event resumes it.
    if (fd < 0 || ioctl(fd, FIONREAD, &waiting) != 0 || waiting <= 0) break;
  }
  inCurl_ = false;
  // libcurl may have just connected to the listener during this pass.
  AcceptRelay();
  if (code != CURLM_OK) VQLOG(LOG_W, "curl_multi_perform error<%s>", curl_multi_strerror(code));
  if (running == 0) {
    CleanCurlRequest();
  } else if (dataSeen_ && connectionEstablished_) {
    responseCode_ = 200;
    Raise(HTTP_EVENT_DATA);
  }
  if (closePending_) {
    closePending_ = false;
    Close();
  }
}

bool HttpRequest::CleanCurlRequest() {
  if (multi_ == nullptr) return false;
  bool any = false;
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    any = true;
    long code = 0;
    curl_easy_getinfo(message->easy_handle, CURLINFO_RESPONSE_CODE, &code);
    responseCode_ = static_cast<int32_t>(code);
    result_ = static_cast<int32_t>(message->data.result);
    if (message->data.result != CURLE_OK) {
      // errno is saved before logging can change it, and goes into the transport stream's error
      // record.
      const int sysError = errno;
      // The error buffer text is preferred when libcurl filled it; otherwise the generic text for
      // the result code is used.
      const std::string text = error_[0] != '\0' ? error_ : curl_easy_strerror(message->data.result);
      VQLOG(LOG_W, "respCode<%ld> CURLE_ERROR<%d><%s>", code, static_cast<int>(message->data.result),
            text.c_str());
      if (transport_ != nullptr && transport_->GetStream() != nullptr)
        transport_->GetStream()->SetErrorRecord(sysError, result_, 0, text);
    } else {
      VQLOG(LOG_D, "CURLE_OK respCode<%ld>", code);
    }
  }
  // Only a finished transfer marks the exchange done; messages of any other kind are skipped.
  if (any) {
    dataSeen_ = true;
    done_ = true;
    // Released before the owner hears of it, so that the owner may start the
    // next exchange from its event.
    ReleaseCurl();
    Raise(HTTP_EVENT_DATA);
  }
  return any;
}

size_t HttpRequest::WriteCB(char* data, size_t size, size_t count, void* user) {
  auto* self = static_cast<HttpRequest*>(user);
  const size_t bytes = size * count;
  if (self == nullptr) return 0;
  long code = 0;
  if (self->easy_ != nullptr) curl_easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &code);
  self->responseCode_ = static_cast<int32_t>(code);
  self->dataSeen_ = true;
  self->bodyBytes_ += bytes;
  // Returning fewer bytes than given makes libcurl abort the transfer. With maxBody_ 1000, chunks
  // of 600 and 600 give 1200 and stop it at the second.
  if (self->bodyBytes_ > self->maxBody_) {
    VQLOG(LOG_W, "body<%lu> above<%lu>", static_cast<unsigned long>(self->bodyBytes_),
          static_cast<unsigned long>(self->maxBody_));
    return 0;
  }
  if (!self->responseBody_.Append(data, bytes)) return 0;
  // Each chunk of a 200 response is announced as it is stored, not only at the end.
  if (code == 200) self->Raise(HTTP_EVENT_DATA);
  return bytes;
}

size_t HttpRequest::HeaderCB(char* data, size_t size, size_t count, void* user) {
  auto* self = static_cast<HttpRequest*>(user);
  const size_t bytes = size * count;
  if (self == nullptr) return bytes;
  self->headerBytes_ += bytes;
  // The cap counts all header bytes of the exchange, and returning 0 aborts the transfer. Headers
  // beyond kMaxHeaders are dropped, not refused.
  if (self->headerBytes_ > kMaxHeaderBytes) {
    VQLOG(LOG_W, "headers<%lu> above<%lu>", static_cast<unsigned long>(self->headerBytes_),
          static_cast<unsigned long>(kMaxHeaderBytes));
    return 0;
  }
  const std::span<const uint8_t> line(reinterpret_cast<const uint8_t*>(data), bytes);
  std::string name;
  std::string value;
  if (SplitHeaderLine(line, &name, &value)) {
    if (self->responseHeaders_.size() < kMaxHeaders) self->responseHeaders_.emplace(name, value);
  } else if (HeaderLineStartsWith(line, "HTTP/1.0 200 Connection Established")) {
    self->connectionEstablished_ = true;
  } else if (IsHeaderEnd(line)) {
    self->dataSeen_ = true;
  }
  return bytes;
}

size_t HttpRequest::CurlReadCB(char* data, size_t size, size_t count, void* user) {
  auto* self = static_cast<HttpRequest*>(user);
  // With no upload descriptor, any body read aborts the transfer.
  if (self == nullptr || self->uploadFd_ == -1) return CURL_READFUNC_ABORT;
  const size_t room = std::min<size_t>(size * count, kReadSize);
  for (;;) {
    const ssize_t n = read(self->uploadFd_, data, room);
    // A return of 0 at end of file ends the upload; EINTR is retried.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    VQLOG(LOG_W, "read error<%s>", strerror(errno));
    return CURL_READFUNC_ABORT;
  }
}

curl_socket_t HttpRequest::OpenSocketCB(void* user, curlsocktype, struct curl_sockaddr* address) {
  auto* self = static_cast<HttpRequest*>(user);
  if (self == nullptr || self->curlEnd_ == nullptr || self->curlEnd_->GetStream() == nullptr ||
      self->listenEnd_ == nullptr || self->listenEnd_->GetStream() == nullptr || address == nullptr)
    return CURL_SOCKET_BAD;
  const int fd = self->curlEnd_->GetStream()->GetFD();
  const SockAddrBuf& listener = self->listenEnd_->GetStream()->GetLocalAddr();
  if (fd < 0 || listener.len > sizeof(address->addr)) return CURL_SOCKET_BAD;
  // Whatever address libcurl resolved, its socket goes to this request's
  // listener; the request's transport reaches the real server.
  address->family = AF_UNIX;
  address->socktype = SOCK_STREAM;
  address->protocol = 0;
  address->addrlen = listener.len;
  std::memcpy(&address->addr, &listener.addr, listener.len);
  return fd;
}

int HttpRequest::SockOptCB(void* user, curl_socket_t, curlsocktype) {
  auto* self = static_cast<HttpRequest*>(user);
  // CURL_SOCKOPT_OK rather than "already connected", so libcurl still performs the connect to the
  // listener.
  return self != nullptr && self->curlEnd_ != nullptr ? CURL_SOCKOPT_OK : CURL_SOCKOPT_ERROR;
}

int HttpRequest::CloseSocketCB(void* user, curl_socket_t fd) {
  auto* self = static_cast<HttpRequest*>(user);
  if (self == nullptr || self->curlEnd_ == nullptr || self->curlEnd_->GetStream() == nullptr) return 0;
  Socket* end = self->curlEnd_->GetStream();
  // Only the descriptor this request gave libcurl is closed here; any other is left open.
  if (end->GetFD() == fd) {
    self->curlEnd_->GetProxyInfo().Clear();
    end->Close();
  }
  return 0;
}
