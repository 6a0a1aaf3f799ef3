// The proxy definitions shared by the proxy layer, the transports and the
// session controller: the settings map the user interface reports, the proxy
// record every Transport carries and the interface through which the proxy
// layer asks its owner.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <unordered_map>

// Key -> text, as the user interface reported the user's proxies. Ports are
// decimal texts; a port is read whenever its host key is present (absent: 0).
using ProxySettings = std::unordered_map<uint16_t, std::string>;

enum ProxySettingsKey : uint16_t {
  PROXY_KEY_PRESENT = 0,       // "1" once the user interface sent a list
  PROXY_KEY_SETTINGS = 1,      // the settings number
  PROXY_KEY_EXCLUDED = 2,      // "1": connections bypass the proxy
  PROXY_KEY_PAC_URL = 3,
  PROXY_KEY_PAC_SCRIPT = 4,
  PROXY_KEY_HTTP_HOST = 5,
  PROXY_KEY_HTTP_PORT = 6,
  PROXY_KEY_HTTPS_HOST = 7,
  PROXY_KEY_HTTPS_PORT = 8,
  PROXY_KEY_FTP_HOST = 9,
  PROXY_KEY_FTP_PORT = 10,
  PROXY_KEY_SOCKS_HOST = 11,
  PROXY_KEY_SOCKS_PORT = 12,
};

enum ProxyType : uint32_t {
  PROXY_DIRECT = 0,
  PROXY_HTTP = 1,
  PROXY_SOCKS = 2,
};
inline constexpr const char* kProxyTypeNames[] = {"DIRECT", "HTTP", "SOCKS"};
static_assert(std::size(kProxyTypeNames) == PROXY_SOCKS + 1);
inline const char* ProxyTypeName(uint32_t type) {
  return type < std::size(kProxyTypeNames) ? kProxyTypeNames[type] : "";
}

// Answers of ProxyHandler::GetProxyCredential as the record keeps them.
enum ProxyCredentialAnswer : uint32_t {
  PROXY_CREDENTIAL_NONE = 0,
  PROXY_CREDENTIAL_GIVEN = 1,
  PROXY_CREDENTIAL_CANCELLED = 2,  // no direct attempt follows
};

// The fields of the proxy record, in record order.
struct ProxyInfoFields {
  uint32_t settingsNumber = 0;  // key 1
  std::string pacUrl;           // key 3
  std::string pacScript;        // key 4
  bool excludeSimpleHosts = false;
  std::string excludedHosts;
  std::string httpHost;  // keys 5, 6
  uint16_t httpPort = 0;
  std::string httpsHost;  // keys 7, 8
  uint16_t httpsPort = 0;
  std::string ftpHost;  // keys 9, 10
  uint16_t ftpPort = 0;
  std::string rtspHost;
  uint16_t rtspPort = 0;
  std::string socksHost;  // keys 11, 12
  uint16_t socksPort = 0;
  std::string reachedHost;  // the transport's host after a traversal
  uint32_t proxyType = PROXY_DIRECT;
  sockaddr_storage proxyPeer{};  // set by Socket::ProxyConnected
  uint32_t proxyPeerLen = 0;
  std::string proxyHost;
  uint16_t proxyPort = 0;
  bool viaProxy = false;
  bool excluded = false;  // key 2 equal to 1
  bool direct = false;    // the transport gave up on proxies for good
  std::string realm;
  uint32_t authMethods = 0;  // libcurl's proxy-auth-available bits
  std::string credentials;   // "user:password"
  uint32_t credentialAnswer = PROXY_CREDENTIAL_NONE;
};

// The proxy record of one Transport. The proxy layer fills and reads it; the
// transport clears it when it is destroyed. `credentials` holds a password:
// Clear() and the destructor overwrite it, and nothing may log it.
struct ProxyInfo : ProxyInfoFields {
  ProxyInfo() = default;
  ~ProxyInfo() { ClearCredentials(); }
  ProxyInfo(const ProxyInfo&) = default;
  ProxyInfo& operator=(const ProxyInfo&) = default;

  // Back to the empty record, the credentials' memory overwritten first.
  void Clear();
  // Overwrites and empties the credentials only.
  void ClearCredentials();
};

// Copies the reported proxies into the record: each field only when its key is
// present, a port whenever its host key is present (missing or not 1 to 65535:
// 0), the excluded flag from key 2. Other fields are left as they are.
void ApplyProxySettings(const ProxySettings& settings, ProxyInfo* info);

// What the proxy layer asks of its owner (the session controller).
class ProxyHandler {
 public:
  virtual ~ProxyHandler() = default;
  virtual bool UseProxy() = 0;
  // PROXY_CREDENTIAL_GIVEN with info->credentials set to "user:password";
  // any other value when none were given (PROXY_CREDENTIAL_CANCELLED when the
  // user cancelled or no answer came). May block the calling thread.
  virtual uint32_t GetProxyCredential(ProxyInfo* info) = 0;
};
