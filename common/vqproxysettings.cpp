/*
 * Resets and fills a transport's proxy record: secrets are overwritten before they are dropped,
 * and the reported settings are copied field by field, with each port read from the key right
 * after its host key.
 */
#include "common/vqproxysettings.h"

#include <openssl/crypto.h>

#include "Linux/osimpl.h"
#include "common/url.h"

void ProxyInfo::ClearCredentials() {
  if (!credentials.empty()) OPENSSL_cleanse(credentials.data(), credentials.size());
  credentials.clear();
}

void ProxyInfo::Clear() {
  ClearCredentials();
  // Assigning through the base resets every field at once; the credentials were cleansed first so
  // their bytes do not linger in freed memory.
  static_cast<ProxyInfoFields&>(*this) = ProxyInfoFields();
}

namespace {

// A port is refused, never wrapped, when it is not 1 to 65535.
uint16_t PortOf(const ProxySettings& settings, uint16_t key) {
  uint16_t port = 0;
  auto it = settings.find(key);
  // A missing key and a text ParsePort refuses both give port 0.
  if (it == settings.end() || !ParsePort(it->second, &port)) return 0;
  return port;
}

void CopyServer(const ProxySettings& settings, uint16_t hostKey, std::string* host,
                uint16_t* port) {
  // The port key is the host key plus one, as the enum pairs them: 5 gives 6 and 11 gives 12.
  auto it = settings.find(hostKey);
  if (it == settings.end()) return;
  *host = it->second;
  *port = PortOf(settings, hostKey + 1);
}

}  // namespace

void ApplyProxySettings(const ProxySettings& settings, ProxyInfo* info) {
  if (auto it = settings.find(PROXY_KEY_SETTINGS); it != settings.end())
    info->settingsNumber = StrToU16(it->second.c_str(), 10);
  CopyServer(settings, PROXY_KEY_SOCKS_HOST, &info->socksHost, &info->socksPort);
  CopyServer(settings, PROXY_KEY_HTTPS_HOST, &info->httpsHost, &info->httpsPort);
  CopyServer(settings, PROXY_KEY_HTTP_HOST, &info->httpHost, &info->httpPort);
  CopyServer(settings, PROXY_KEY_FTP_HOST, &info->ftpHost, &info->ftpPort);
  if (auto it = settings.find(PROXY_KEY_PAC_URL); it != settings.end()) info->pacUrl = it->second;
  if (auto it = settings.find(PROXY_KEY_PAC_SCRIPT); it != settings.end())
    info->pacScript = it->second;
  // Only a value that reads as 1 sets excluded; any other value clears it.
  if (auto it = settings.find(PROXY_KEY_EXCLUDED); it != settings.end())
    info->excluded = StrToU16(it->second.c_str(), 10) == 1;
}
