// Proxy detection and traversal for the whole process.
//
// The session controller hands VQProxy the proxies the user interface reported
// (a ProxySettings map it keeps owning) and asks ProxyDetect whether one applies
// to the VPN server's URL; that switches proxy use on for every TCP and TLS
// Transport. Transport::Connect then asks Traverse, which copies the settings
// into the transport's ProxyInfo, picks the proxy for the transport's type and
// builds the tunnel on the transport's own socket with a connect-only libcurl
// handle: HTTP CONNECT (any proxy authentication) or SOCKS5. Credentials come
// from the ProxyHandler and are remembered per proxy for the process's life.
//
// Threads: any thread. One VQMutex guards the use flag, the user agent, the
// settings pointer and the credential map; it is held for each read or update,
// never across a handshake or a credential question.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/transport.h"
#include "common/vqproxysettings.h"
#include "common/vqthread.h"

// Appends the pieces of text between any of the separator characters, empty
// pieces included: no separator gives one piece, an empty text one empty piece,
// a trailing separator a trailing empty piece.
void SplitList(std::string_view text, std::string_view separators, std::vector<std::string>* list);

// Answers of VQProxy::ProxyConnect.
enum ProxyConnectResult : uint32_t {
  PROXY_CONNECT_OK = 0,          // the socket reaches the host through the proxy
  PROXY_CONNECT_AUTH = 1,        // the proxy wants (other) credentials
  PROXY_CONNECT_FAILED = 2,
};

class VQProxy : public ProxyTraversal {
 public:
  static constexpr const char* kDefaultUserAgent = "Vantorel RXM - UNKNOWN";
  static constexpr int kConnectTimeoutSec = 5;
  // Bound on one whole handshake: a proxy that accepts and never answers must
  // not hold the connecting thread for ever.
  static constexpr int kDefaultHandshakeTimeoutSec = 30;
  static constexpr int kMaxAttempts = 3;
  static constexpr size_t kMaxRealm = 255;

  // The process-wide instance, made on first use; it registers itself as the
  // transports' proxy layer.
  static VQProxy& Instance();

  VQProxy();
  // Empties the credential map; the settings map is not owned.
  ~VQProxy() override;
  VQProxy(const VQProxy&) = delete;
  VQProxy& operator=(const VQProxy&) = delete;

  // Not owned; null forgets the map. The owner replaces its map only while
  // holding GetLock().
  void SetProxySettings(const ProxySettings* settings);
  void SetHandler(ProxyHandler* handler);
  void SetUserAgent(const std::string& agent);
  std::string GetUserAgent();
  // Seconds one handshake may take in all (> 0).
  void SetHandshakeTimeout(int seconds);
  VQMutex& GetLock() { return lock_; }

  // Decides whether proxies are used from now on (see the implementation).
  void ProxyDetect(const std::string& url);
  // Whether the settings hold a proxy for the URL's scheme, or a SOCKS proxy.
  bool ProxyDetectInternal(const std::string& url);
  // Copies the settings into the transport's ProxyInfo; false only without
  // settings.
  bool GetProxyForTransport(Transport* transport);
  // True when the transport's socket now reaches the transport's host through
  // a proxy. The credential answer is left in the transport's ProxyInfo.
  bool Traverse(Transport* transport) override;
  bool IsProxyOn() override;
  // One handshake on the transport's socket; blocks up to the handshake
  // time-out.
  uint32_t ProxyConnect(Transport* transport);

  // Test seams.
  void SetUseProxy(bool on);
  bool HasCredential(const std::string& key);
  // Overwrites and forgets every remembered credential.
  void ClearCredentials();

 private:
  static std::string CredentialKey(const ProxyInfo& info);

  VQMutex lock_;
  bool useProxy_ = false;
  ProxyHandler* handler_ = nullptr;         // not owned
  std::string userAgent_ = kDefaultUserAgent;
  const ProxySettings* settings_ = nullptr;  // not owned
  std::unordered_map<std::string, std::string> credentials_;
  int handshakeTimeoutSec_ = kDefaultHandshakeTimeoutSec;
};

// The realm a Proxy-Authenticate line names (quotes kept, at most
// VQProxy::kMaxRealm bytes); false when the line names none.
bool ParseProxyRealm(std::string_view line, std::string* realm);
