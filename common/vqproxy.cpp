/*
 * Carries a transport's socket through an HTTP or SOCKS5 proxy, and decides from the reported
 * settings whether proxies are used at all. Traverse picks the proxy for the transport's type from
 * the settings copied into its ProxyInfo. It then calls ProxyConnect up to kMaxAttempts times,
 * asking the ProxyHandler for credentials after each authentication demand and remembering the
 * ones that worked for each proxy. ProxyConnect runs one connect-only libcurl handshake whose
 * callbacks share a HandshakeContext: they give libcurl the transport's own descriptor, leave it
 * open afterwards and pick up the proxy's realm. The singleton registers itself with Transport on
 * first use and unregisters when destroyed.
 */
#include "common/vqproxy.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <strings.h>

#include "common/httpheader.h"
#include "common/log.h"
#include "common/url.h"
#include "common/vqcurl.h"

namespace {

// Header bytes one proxy answer may bring before the handshake is abandoned.
constexpr size_t kMaxProxyHeaderBytes = 65536;

// What the handshake callbacks work on.
struct HandshakeContext {
  // Borrowed for one ProxyConnect call; each callback that reads the context refuses or returns
  // early when it is null.
  Transport* transport = nullptr;  // not owned
  // Counts OpenSocketCB calls, so the first call hands over the transport's descriptor and each
  // later call renews it.
  int opened = 0;                  // sockets handed to libcurl so far
  // Running total over the whole handshake, including every proxy answer before a retry with
  // credentials; checked against kMaxProxyHeaderBytes.
  size_t headerBytes = 0;
};

// A host in URL notation: an IPv6 literal goes in brackets.
std::string UrlHost(const std::string& host) {
  if (host.find(':') != std::string::npos && (host.empty() || host.front() != '['))
    return "[" + host + "]";
  return host;
}

// Gives the stream a fresh descriptor of the same kind; the old one is closed.
void RenewSocket(Socket* s) {
  if (s == nullptr || s->IsPaired()) return;
  // Family, type and protocol are copied from the stream, so the new descriptor fits the address
  // family libcurl is told to resolve; SOCK_CLOEXEC keeps it out of child processes.
  const int fd = socket(s->GetFamily(), s->GetType() | SOCK_CLOEXEC, s->GetProtocol());
  // On failure SetFD is not called, so the stream keeps its old descriptor and only a warning is
  // logged.
  if (fd < 0) {
    VQLOG(LOG_W, "create error<%s>", strerror(errno));
    return;
  }
  s->SetFD(fd);
}

// The proxy's first answer on a socket libcurl is handed the transport's own
// descriptor; when libcurl opens again (a proxy that closed after its 407 and
// is now asked with credentials) it gets a fresh one in the same stream.
curl_socket_t OpenSocketCB(void* data, curlsocktype, struct curl_sockaddr*) {
  auto* ctx = static_cast<HandshakeContext*>(data);
  if (ctx == nullptr || ctx->transport == nullptr || ctx->transport->GetStream() == nullptr)
    return CURL_SOCKET_BAD;
  Socket* s = ctx->transport->GetStream();
  // Post-increment: the first call sees 0 and hands over the existing descriptor; the second sees
  // 1 and renews it first, and so on.
  if (ctx->opened++ > 0) RenewSocket(s);
  // A negative descriptor makes libcurl give up on this connection.
  return s->GetFD() < 0 ? CURL_SOCKET_BAD : s->GetFD();
}

// Returning CURL_SOCKOPT_OK lets libcurl connect the handed-over socket itself; without a
// transport the handshake is aborted.
int SockOptCB(void* data, curl_socket_t, curlsocktype) {
  auto* ctx = static_cast<HandshakeContext*>(data);
  return ctx != nullptr && ctx->transport != nullptr ? CURL_SOCKOPT_OK : CURL_SOCKOPT_ERROR;
}

// The socket stays with the transport.
int CloseSocketCB(void*, curl_socket_t) { return 0; }

// Claims every byte so that libcurl sees no write error; nothing is kept.
size_t DiscardCB(char*, size_t size, size_t count, void*) { return size * count; }

// No request body exists, so any read libcurl tries ends the transfer.
size_t AbortReadCB(char*, size_t, size_t, void*) { return CURL_READFUNC_ABORT; }

size_t ProxyHeaderCB(char* buffer, size_t size, size_t count, void* data) {
  const size_t bytes = size * count;
  auto* ctx = static_cast<HandshakeContext*>(data);
  if (ctx == nullptr || ctx->transport == nullptr) return bytes;
  ctx->headerBytes += bytes;
  // A return different from the byte count makes libcurl fail the transfer, so headers over 64 KiB
  // in all end the handshake.
  if (ctx->headerBytes > kMaxProxyHeaderBytes) return 0;
  std::string realm;
  // libcurl delivers one header line per call, so each line naming a realm overwrites the one
  // before and the last one wins.
  if (ParseProxyRealm(std::string_view(buffer, bytes), &realm)) {
    ctx->transport->GetProxyInfo().realm = realm;
    VQLOG(LOG_D, "Using ProxyRealm<%s>", realm.c_str());
  }
  return bytes;
}

// Overwrites a text that held a secret, then empties it.
void Cleanse(std::string* text) {
  // OPENSSL_cleanse is a write the compiler may not drop, so the secret's bytes are gone before
  // the buffer can be freed or reused.
  if (!text->empty()) OPENSSL_cleanse(text->data(), text->size());
  text->clear();
}

}  // namespace

// Each character of separators counts on its own, so ", " splits "a, b" into "a", "" and "b".
void SplitList(std::string_view text, std::string_view separators, std::vector<std::string>* list) {
  size_t start = 0;
  for (;;) {
    const size_t end = text.find_first_of(separators, start);
    if (end == std::string_view::npos) {
      list->emplace_back(text.substr(start));
      return;
    }
    list->emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}

bool ParseProxyRealm(std::string_view line, std::string* realm) {
  std::string name;
  std::string value;
  // SplitHeaderLine takes raw bytes, so the view is reinterpreted in place without copying.
  const auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(line.data()), line.size());
  if (!SplitHeaderLine(bytes, &name, &value)) return false;
  const size_t equals = value.find('=');
  if (equals == std::string::npos) return false;
  // Only the text before the first "=" is searched, case-sensitively, for "realm". Example: in a
  // value of Basic realm="corp" the "=" sits at index 11, "Basic realm" holds "realm", and "corp"
  // is kept with its quotes.
  if (std::string_view(value).substr(0, equals).find("realm") == std::string_view::npos) return false;
  // The realm is shown to the user: bounded, and only up to the line's end.
  std::string found = value.substr(equals + 1);
  if (const size_t eol = found.find_first_of("\r\n"); eol != std::string::npos) found.resize(eol);
  if (found.size() > VQProxy::kMaxRealm) found.resize(VQProxy::kMaxRealm);
  *realm = found;
  return true;
}

namespace {
// Points at the instance registered with Transport, or is null; it lets the destructor tell
// whether it is the registered one.
std::atomic<VQProxy*> gRegistered{nullptr};
}

VQProxy& VQProxy::Instance() {
  static VQProxy instance;
  // A function-local static is initialised once and thread-safely, so registration happens exactly
  // once even when threads race to the first call.
  static const bool registered = [] {
    gRegistered.store(&instance);
    Transport::SetProxyTraversal(&instance);
    return true;
  }();
  (void)registered;
  return instance;
}

VQProxy::VQProxy() = default;

VQProxy::~VQProxy() {
  // Runs before the members are destroyed, so lock_ can still be taken here.
  ClearCredentials();
  settings_ = nullptr;
  // No transport may reach the process-wide instance once it is gone.
  VQProxy* self = this;
  // Clears the registration only while it still points at this object, so destroying any other
  // VQProxy leaves the registered one in place.
  if (gRegistered.compare_exchange_strong(self, nullptr)) Transport::SetProxyTraversal(nullptr);
}

void VQProxy::SetProxySettings(const ProxySettings* settings) {
  VQLock hold(&lock_);
  settings_ = settings;
}

void VQProxy::SetHandler(ProxyHandler* handler) {
  VQLock hold(&lock_);
  handler_ = handler;
}

void VQProxy::SetUserAgent(const std::string& agent) {
  VQLock hold(&lock_);
  userAgent_ = agent;
}

std::string VQProxy::GetUserAgent() {
  VQLock hold(&lock_);
  return userAgent_;
}

void VQProxy::SetHandshakeTimeout(int seconds) {
  VQLock hold(&lock_);
  // Zero or negative values are ignored and the previous time-out stays.
  if (seconds > 0) handshakeTimeoutSec_ = seconds;
}

void VQProxy::SetUseProxy(bool on) {
  VQLock hold(&lock_);
  useProxy_ = on;
}

bool VQProxy::IsProxyOn() {
  VQLock hold(&lock_);
  return useProxy_;
}

bool VQProxy::HasCredential(const std::string& key) {
  VQLock hold(&lock_);
  return credentials_.count(key) != 0;
}

void VQProxy::ClearCredentials() {
  VQLock hold(&lock_);
  // Each secret is overwritten before the map frees its string.
  for (auto& entry : credentials_) Cleanse(&entry.second);
  credentials_.clear();
}

void VQProxy::ProxyDetect(const std::string& url) {
  // Without libcurl ready, nothing changes and useProxy_ keeps its value.
  if (!VQCurl::IsReady()) return;
  ProxyHandler* handler;
  {
    VQLock hold(&lock_);
    handler = handler_;
  }
  if (handler == nullptr) {
    VQLOG(LOG_I, "No Proxy Handler");
    return;
  }
  // Asked without the lock: the handler may take its own locks.
  if (handler->UseProxy()) {
    // Only reached when the handler wants proxies; otherwise useProxy_ keeps whatever an earlier
    // detection or SetUseProxy left.
    const bool found = ProxyDetectInternal(url);
    VQLock hold(&lock_);
    useProxy_ = found;
  }
  VQLOG(LOG_D, "UseProxy<%u>", IsProxyOn() ? 1u : 0u);
}

bool VQProxy::ProxyDetectInternal(const std::string& url) {
  // Takes lock_ itself, so callers must not hold it; while it is held, the owner cannot swap the
  // map out from under the lookup.
  VQLock hold(&lock_);
  if (settings_ == nullptr) return false;
  Url parsed;
  parsed.full = url.find("://") == std::string::npos ? "https://" + url : url;
  parsed.CrackUrl();
  uint16_t key = 0;
  if (strcasecmp(parsed.scheme.c_str(), "HTTPS") == 0) {
    key = PROXY_KEY_HTTPS_HOST;
  } else if (strcasecmp(parsed.scheme.c_str(), "HTTP") == 0) {
    key = PROXY_KEY_HTTP_HOST;
  } else if (strcasecmp(parsed.scheme.c_str(), "FTP") == 0) {
    key = PROXY_KEY_FTP_HOST;
  }
  // An unknown scheme leaves key 0 and goes straight to the SOCKS check, so a SOCKS proxy alone
  // switches proxies on.
  if (key != 0 && settings_->count(key) != 0) {
    VQLOG(LOG_D, "Found Proxy for<%s>", url.c_str());
    return true;
  }
  VQLOG(LOG_D, "No *tp* proxy set");
  return settings_->count(PROXY_KEY_SOCKS_HOST) != 0;
}

bool VQProxy::GetProxyForTransport(Transport* transport) {
  bool rv = false;
  {
    VQLock hold(&lock_);
    if (settings_ != nullptr && transport != nullptr) {
      // Fields whose keys are absent keep the values an earlier call left in the record.
      ApplyProxySettings(*settings_, &transport->GetProxyInfo());
      rv = true;
    }
  }
  if (rv) VQLOG(LOG_D, "rv<%u>", 1u);
  return rv;
}

std::string VQProxy::CredentialKey(const ProxyInfo& info) {
  return std::string(ProxyTypeName(info.proxyType)) + "[" + info.proxyHost + ":" +
         std::to_string(info.proxyPort) + "]";
}

bool VQProxy::Traverse(Transport* transport) {
  if (transport == nullptr || !IsProxyOn()) return false;
  if (!GetProxyForTransport(transport)) {
    VQLOG(LOG_D, "No Proxy Found");
    return false;
  }
  ProxyInfo& info = transport->GetProxyInfo();
  // direct stays set from an earlier traversal that found no proxy for a TCP or TLS transport, so
  // later calls stop here.
  if (info.excluded || info.direct) {
    VQLOG(LOG_D, "Proxy-Direct Excluded<%u>", info.excluded ? 1u : 0u);
    return false;
  }
  // Reset first so that a transport type other than TCP or TLS ends below as direct, without
  // setting info.direct.
  info.proxyType = PROXY_DIRECT;
  const TransportType type = transport->GetType();
  if (type == TRANSPORT_TCP || type == TRANSPORT_TLS) {
    // A plain TCP transport uses the HTTP proxy and a TLS transport the HTTPS proxy; either falls
    // back to SOCKS when its host is empty.
    const std::string& host = type == TRANSPORT_TCP ? info.httpHost : info.httpsHost;
    const uint16_t port = type == TRANSPORT_TCP ? info.httpPort : info.httpsPort;
    if (!host.empty()) {
      info.proxyType = PROXY_HTTP;
      info.proxyHost = host;
      info.proxyPort = port;
    } else if (!info.socksHost.empty()) {
      info.proxyType = PROXY_SOCKS;
      info.proxyHost = info.socksHost;
      info.proxyPort = info.socksPort;
    } else {
      // No proxy fits, so the record is marked direct for good and later traversals return at
      // once.
      info.direct = true;
    }
  } else {
    VQLOG(LOG_D, "Unhandled transport<%u>", static_cast<unsigned>(type));
  }
  VQLOG(LOG_D, "type[%s] proxyHost<%s> proxyPort<%d>", ProxyTypeName(info.proxyType),
        info.proxyHost.c_str(), static_cast<int>(info.proxyPort));
  if (info.proxyType == PROXY_DIRECT) return false;

  const std::string key = CredentialKey(info);
  // ProxyHeaderCB replaces this with the proxy's own realm when an answer names one.
  info.realm = key;
  {
    VQLock hold(&lock_);
    // Credentials that worked before for this proxy are tried on the first attempt, so the user is
    // not asked again.
    if (auto it = credentials_.find(key); it != credentials_.end()) info.credentials = it->second;
  }
  bool rv = false;
  // With kMaxAttempts 3: attempt 0 gets AUTH and the handler gives credentials, so the socket is
  // renewed and attempt 1 tries them. If attempt 2 also gets AUTH, the handler is still asked and
  // its answer is kept in the record, but the loop ends without another handshake.
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    const uint32_t result = ProxyConnect(transport);
    VQLOG(LOG_D, "ProxyConnect[%d] ST[%d]", attempt, static_cast<int>(result));
    if (result == PROXY_CONNECT_OK) {
      VQLock hold(&lock_);
      // Stored even when empty, so a proxy that needed no login also gets an entry; the old secret
      // is overwritten before it is replaced.
      std::string& kept = credentials_[key];
      Cleanse(&kept);
      kept = info.credentials;
      rv = true;
      break;
    }
    // Any failure other than an authentication demand ends the loop without asking the user.
    if (result != PROXY_CONNECT_AUTH) break;
    // The refused credentials are wiped before the handler writes new ones into the record.
    info.ClearCredentials();
    ProxyHandler* handler;
    {
      VQLock hold(&lock_);
      handler = handler_;
    }
    // The question may block for the user's answer: no lock held.
    info.credentialAnswer = handler != nullptr ? handler->GetProxyCredential(&info)
                                               : static_cast<uint32_t>(PROXY_CREDENTIAL_NONE);
    if (info.credentialAnswer != PROXY_CREDENTIAL_GIVEN || attempt == kMaxAttempts - 1) break;
    // The proxy may have closed the connection after refusing, so the next handshake starts on a
    // fresh descriptor in the same stream.
    RenewSocket(transport->GetStream());
  }
  VQLOG(LOG_D, "Proxy [%s:%d] ar[%d] rv[%u]", info.proxyHost.c_str(),
        static_cast<int>(info.proxyPort), static_cast<int>(info.credentialAnswer), rv ? 1u : 0u);
  return rv;
}

uint32_t VQProxy::ProxyConnect(Transport* transport) {
  if (transport == nullptr || transport->GetStream() == nullptr) return PROXY_CONNECT_FAILED;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return PROXY_CONNECT_FAILED;
  ProxyInfo& info = transport->GetProxyInfo();
  const bool socks = info.proxyType == PROXY_SOCKS;
  HandshakeContext ctx;
  ctx.transport = transport;
  char error[CURL_ERROR_SIZE + 1] = {};
  std::string agent;
  // Copied under lock_ and used without it, since curl_easy_perform blocks for up to timeoutSec.
  int timeoutSec;
  {
    VQLock hold(&lock_);
    agent = userAgent_;
    timeoutSec = handshakeTimeoutSec_;
  }
  // Names the target for the CONNECT or SOCKS request; with CONNECT_ONLY no HTTP request is sent
  // to it.
  const std::string url = "http://" + UrlHost(transport->GetHost()) + ":" +
                          std::to_string(transport->GetPort());
  const std::string proxyHost = UrlHost(info.proxyHost);
  // Name and password travel separately: a password may hold ":".
  std::string user;
  std::string password;
  // Split at the first colon: "u:p:q" gives user "u" and password "p:q"; text without a colon is
  // all user, with an empty password.
  if (!info.credentials.empty()) {
    const size_t colon = info.credentials.find(':');
    user = info.credentials.substr(0, colon);
    if (colon != std::string::npos) password = info.credentials.substr(colon + 1);
  }
  const int family = transport->GetStream()->GetFamily();

  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, ProxyHeaderCB);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ctx);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardCB);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ctx);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, AbortReadCB);
  curl_easy_setopt(curl, CURLOPT_READDATA, &ctx);
  // The open, option and close callbacks together make libcurl work on the transport's socket and
  // leave it open for the transport after cleanup.
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, OpenSocketCB);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &ctx);
  curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, SockOptCB);
  curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, &ctx);
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, CloseSocketCB);
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, &ctx);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_PROXY, proxyHost.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXYPORT, static_cast<long>(info.proxyPort));
  // libcurl stops once the tunnel is up, leaving the connected socket to the transport.
  curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(kConnectTimeoutSec));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(timeoutSec));
  // The proxy's address must fit the socket the transport was made for.
  curl_easy_setopt(curl, CURLOPT_IPRESOLVE,
                   family == AF_INET6 ? CURL_IPRESOLVE_V6 : CURL_IPRESOLVE_V4);
  if (socks) {
    curl_easy_setopt(curl, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_SOCKS5));
  } else {
    // An HTTP/1.0 CONNECT tunnel; CURLAUTH_ANY lets libcurl choose among the methods the proxy
    // offers.
    curl_easy_setopt(curl, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP_1_0));
    curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
  }
  // When both parts are empty no login is set at all, so the first attempt goes without
  // credentials.
  if (!user.empty() || !password.empty()) {
    curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, user.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, password.c_str());
  }

  const CURLcode code = curl_easy_perform(curl);
  long connectCode = 0;
  // Stays 0 when no CONNECT answer arrived, such as after a connect failure, and then leads to
  // PROXY_CONNECT_FAILED.
  curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  VQLOG(LOG_D, "ccode<%ld> cnctcode<%ld> error<%s>", static_cast<long>(code), connectCode, error);
  uint32_t result = PROXY_CONNECT_FAILED;
  if (socks) {
    // A SOCKS handshake sets no reply code: libcurl's result decides, and a
    // refused or missing login asks for credentials as a 407 does.
    long proxyError = CURLPX_OK;
    curl_easy_getinfo(curl, CURLINFO_PROXY_ERROR, &proxyError);
    if (code == CURLE_OK) {
      result = PROXY_CONNECT_OK;
    } else if (proxyError == CURLPX_USER_REJECTED || proxyError == CURLPX_NO_AUTH) {
      VQLOG(LOG_D, "Proxy AuthTypes<%ld>", proxyError);
      result = PROXY_CONNECT_AUTH;
    }
  } else if (connectCode == 200) {
    // A 200 together with a libcurl error, such as a time-out, still counts as a failure.
    result = code == CURLE_OK ? PROXY_CONNECT_OK : PROXY_CONNECT_FAILED;
  } else if (connectCode == 407 || connectCode == 401) {
    // Some proxies (tinyproxy) refuse wrong credentials on a CONNECT with 401:
    // only the proxy can have answered, so it is the same question again.
    long methods = 0;
    curl_easy_getinfo(curl, CURLINFO_PROXYAUTH_AVAIL, &methods);
    // The offered methods are left in the record alongside the AUTH answer.
    info.authMethods = static_cast<uint32_t>(methods);
    VQLOG(LOG_D, "Proxy AuthTypes<%ld>", methods);
    result = PROXY_CONNECT_AUTH;
  } else {
    VQLOG(LOG_D, "Unhandled CC<%ld>", connectCode);
  }
  // Cleanup closes nothing, because CloseSocketCB keeps the descriptor; the local copies of the
  // secret are wiped afterwards.
  curl_easy_cleanup(curl);
  Cleanse(&user);
  Cleanse(&password);
  return result;
}
