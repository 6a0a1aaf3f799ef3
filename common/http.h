// One HTTP or HTTPS exchange over libcurl, for an owner that implements
// HttpHandler.
//
// libcurl (multi interface) speaks the HTTP protocol but never touches the
// network: it is handed one end of an in-process socket pair as an already
// connected socket and is always told a plain "http://" URL with an explicit
// port and a resolve entry. The request's own Transport (TCP, or TLS through
// the TLS socket, and through a proxy when VQProxy says so) connects to the
// server, and the request relays bytes between the other pair end and that
// transport inside the owner's poll loop. So HTTPS, proxies, name resolution
// and certificate decisions stay the system's own.
//
// Only "http" and "https" URLs are fetched. Every exchange has an overall
// time-out, and the response headers and body are capped.
//
// Threads: a request lives on the thread of its owner's poller; every callback
// (stream events, libcurl callbacks, events to the owner) runs on that thread
// inside VQPoller::DoPoll or inside SendRequest. The owner must not delete the
// request from inside HandleHttp; it sets state HTTP_STATE_FINISHED instead,
// and the request then closes itself.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <unordered_map>

#include "common/stream.h"
#include "common/streambuf.h"
#include "common/transport.h"
#include "common/url.h"

class SslCallback;
class VQPoller;

enum HttpMethod : uint32_t {
  HTTP_GET = 0,
  HTTP_POST = 1,
  HTTP_HEAD = 2,
  HTTP_OPTIONS = 3,
  HTTP_PUT = 4,
  HTTP_DELETE = 5,
  HTTP_TRACE = 6,
  HTTP_CONNECT = 7,
  HTTP_METHOD_COUNT = 8
};
inline constexpr const char* kHttpMethodNames[] = {"GET", "POST",   "HEAD",  "OPTIONS",
                                                   "PUT", "DELETE", "TRACE", "CONNECT"};
static_assert(std::size(kHttpMethodNames) == HTTP_METHOD_COUNT);
inline const char* HttpMethodName(uint32_t method) {
  return method < HTTP_METHOD_COUNT ? kHttpMethodNames[method] : "";
}

// What the request tells its owner.
enum HttpEvent : int32_t {
  HTTP_EVENT_CONNECTED = 0,     // the transport reached the server (state 2)
  HTTP_EVENT_REQUEST_SENT = 1,  // bytes went out; again when the answer starts
  HTTP_EVENT_DATA = 2,          // a body chunk with status 200, or the end (done set)
  HTTP_EVENT_ERROR = 3,         // a stream of the request failed
  HTTP_EVENT_CLOSED = 4,        // a stream of the request hung up
  HTTP_EVENT_TIMEOUT = 5,       // a stream timed out, or the exchange's time-out passed
  HTTP_EVENT_COUNT = 6
};

enum HttpState : int32_t {
  HTTP_STATE_NEW = 0,
  HTTP_STATE_CONNECTING = 1,
  HTTP_STATE_CONNECTED = 2,
  HTTP_STATE_FINISHED = 3,  // set by the owner: the request closes itself
  HTTP_STATE_CLOSED = 4,
};

class HttpRequest;

class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  virtual VQPoller* GetPoller() = 0;
  virtual void HandleHttp(HttpRequest* request, int32_t event) = 0;
};

class HttpRequest : public StreamHandler {
 public:
  static constexpr const char* kDefaultUserAgent = "Vantorel RXM - UNKNOWN";
  static constexpr int kConnectTimeoutSec = 30;
  static constexpr uint64_t kReadSize = 6000;
  static constexpr int kDefaultTimeoutSec = 120;
  static constexpr uint64_t kDefaultMaxBody = 32ull << 20;
  static constexpr size_t kMaxHeaderBytes = 65536;
  static constexpr size_t kMaxHeaders = 100;
  static constexpr size_t kErrorSize = 257;

  // url: prefixed with "https://" when it holds no "://". The owner's poller
  // is asked once, here.
  HttpRequest(const std::string& url, uint32_t method, HttpHandler* owner);
  // Closes, deletes the transport and both pair ends.
  ~HttpRequest() override;
  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;

  void HandleEvent(Stream* stream, int32_t event, uint64_t arg) override;

  // Connects the transport (made on the first call); false when the URL's
  // scheme is not http or https, its port is 0, or the connect fails at once.
  bool HttpConnect();
  // Starts one exchange (after HTTP_EVENT_CONNECTED); path replaces the URL's
  // path when given. False with nothing raised when libcurl cannot start.
  bool SendRequest(const void* body, uint32_t length, const char* path);
  // As SendRequest, the body read from fd (not owned) until its end.
  bool SendStream(int fd, const char* path);
  // As SendRequest, with the request line "<method> host:port".
  bool SendConnect(const std::string& host, int32_t port);
  void SetBindHost(const std::string& host);
  // False once closed; else one DoPoll of the poller with 1000 ms, true when
  // it answered 0.
  bool PollOnce();
  // Releases libcurl, state 4, closes the transport's stream (its proxy record
  // cleared first). Nothing when already closed.
  void Close();

  // ---- owner's settings (before HttpConnect / SendRequest) ----
  void SetTlsCallback(SslCallback* callback) { tlsCallback_ = callback; }
  void SetUserAgent(const std::string& agent) { userAgent_ = agent; }
  void SetKeepAlive(bool on) { keepAlive_ = on; }
  // The first value of a name is kept.
  void AddHeader(const std::string& name, const std::string& value) { requestHeaders_.emplace(name, value); }
  // Seconds one exchange may take from HttpConnect or SendRequest on (> 0).
  void SetTimeout(int seconds);
  // Body bytes one exchange may bring (> 0).
  void SetMaxBodySize(uint64_t bytes);
  // Test seam: the transport to use instead of one made from the URL (owned).
  void SetTransport(Transport* transport);

  // ---- the exchange ----
  int32_t GetState() const { return state_; }
  // A closed request stays closed.
  void SetState(int32_t state) {
    if (state_ != HTTP_STATE_CLOSED) state_ = state;
  }
  const Url& GetUrl() const { return url_; }
  uint32_t GetMethod() const { return method_; }
  bool IsRequestWritten() const { return requestWritten_; }
  bool IsResponseStarted() const { return responseStarted_; }
  uint32_t GetRequestSize() const { return requestSize_; }
  int32_t GetResponseCode() const { return responseCode_; }
  bool IsDataSeen() const { return dataSeen_; }
  bool IsDone() const { return done_; }
  bool IsConnectionEstablished() const { return connectionEstablished_; }
  // libcurl's result of the finished exchange (0 = CURLE_OK).
  int32_t GetResult() const { return result_; }
  const std::unordered_map<std::string, std::string>& GetResponseHeaders() const {
    return responseHeaders_;
  }
  const std::unordered_map<std::string, std::string>& GetRequestHeaders() const {
    return requestHeaders_;
  }
  // Body bytes not yet taken; the owner empties it (Clear) as it takes them.
  StreamBuf& GetResponseBody() { return responseBody_; }
  Transport* GetTransport() const { return transport_; }
  const std::string& GetBindHost() const { return bindHost_; }
  // The URL and resolve entry handed to libcurl by the last exchange.
  const std::string& GetCurlUrl() const { return curlUrl_; }
  const std::string& GetCurlDns() const { return curlDns_; }
  // Connections to the relay's listener refused because they were not
  // libcurl's own (another process or user), over the request's life.
  uint32_t GetRefusedPeers() const { return refusedPeers_; }

 private:
  using EventFn = void (HttpRequest::*)(Stream* stream, uint64_t arg);
  static const EventFn kEventTable[STREAM_EVENT_COUNT];  // one handler per StreamEvent code

  // Stream events.
  void OnConnected(Stream* stream, uint64_t arg);
  void OnAccept(Stream* stream, uint64_t arg);
  void HandleRead(Stream* stream, uint64_t arg);
  void OnWritten(Stream* stream, uint64_t arg);
  void OnHangup(Stream* stream, uint64_t arg);
  void OnError(Stream* stream, uint64_t arg);
  void OnTimeout(Stream* stream, uint64_t arg);
  void OnTick(Stream* stream, uint64_t arg);

  bool StartExchange(const void* body, uint32_t length, const char* path, int fd,
                     const std::string* target);
  bool InitCurlRequest();
  std::string MakeCurlUrl(const char* path);
  std::string MakeCurlDns();
  void Perform();
  bool CleanCurlRequest();
  void ReleaseCurl();
  void DeletePair();
  // Takes the connection libcurl made to the listener as the relay end;
  // connections of any other process or user are closed unread and counted.
  void AcceptRelay();
  void Raise(int32_t event);
  // Arms a read; a read that found bytes at once re-arms for the rest.
  void ArmRead(Stream* stream);
  // Hands the transport's end of stream to libcurl once the relay queue is out.
  void ForwardEndOfStream();
  void ForwardEndOfStreamOnce();
  void CheckDeadline();
  bool IsTransportStream(const Stream* stream) const;
  bool IsRelayStream(const Stream* stream) const;

  static size_t WriteCB(char* data, size_t size, size_t count, void* request);
  static size_t HeaderCB(char* data, size_t size, size_t count, void* request);
  static size_t CurlReadCB(char* data, size_t size, size_t count, void* request);
  static curl_socket_t OpenSocketCB(void* request, curlsocktype purpose, struct curl_sockaddr* address);
  static int SockOptCB(void* request, curl_socket_t fd, curlsocktype purpose);
  static int CloseSocketCB(void* request, curl_socket_t fd);

  HttpHandler* owner_;               // not owned
  SslCallback* tlsCallback_ = nullptr;  // not owned
  Transport* transport_ = nullptr;   // owned
  std::string userAgent_ = kDefaultUserAgent;
  Url url_;
  uint32_t method_;
  bool keepAlive_ = false;
  std::unordered_map<std::string, std::string> requestHeaders_;
  bool requestWritten_ = false;
  bool responseStarted_ = false;
  uint32_t requestSize_ = 0;
  int32_t responseCode_ = 0;
  bool dataSeen_ = false;
  bool done_ = false;
  bool connectionEstablished_ = false;
  std::unordered_map<std::string, std::string> responseHeaders_;
  StreamBuf responseBody_;
  int32_t state_ = HTTP_STATE_NEW;
  int uploadFd_ = -1;  // not owned
  std::string bindHost_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* headerList_ = nullptr;
  curl_slist* resolveList_ = nullptr;
  Transport* curlEnd_ = nullptr;   // owned
  Transport* relayEnd_ = nullptr;  // owned; accepted from listenEnd_
  Transport* listenEnd_ = nullptr;  // owned; libcurl's socket connects to it
  char error_[kErrorSize] = {};
  uint32_t refusedPeers_ = 0;

  // Bounds and bookkeeping of the exchange.
  int timeoutSec_ = kDefaultTimeoutSec;
  int64_t deadlineNs_ = 0;
  uint64_t maxBody_ = kDefaultMaxBody;
  uint64_t bodyBytes_ = 0;
  size_t headerBytes_ = 0;
  int32_t result_ = 0;
  bool easyAdded_ = false;
  bool inCurl_ = false;        // inside curl_multi_perform: libcurl may not be torn down
  bool closePending_ = false;  // Close asked while inside libcurl
  bool transportEnded_ = false;
  bool forwarding_ = false;
  std::string requestTarget_;
  std::string curlUrl_;
  std::string curlDns_;
};
