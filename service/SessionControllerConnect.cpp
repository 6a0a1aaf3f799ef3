// The Connect request: the VPN server, the user's connection wishes and the
// proxy settings of the user's system.
#include <cinttypes>
#include <cstdio>

#include "common/log.h"
#include "common/vqproxy.h"
#include "service/SessionController.h"

namespace {

constexpr const char* kAgentName = "Vantorel RXM";
constexpr size_t kAgentMax = 255;

// The user agent "<name> - <suffix>", at most 255 characters, without the
// control characters that would let the suffix start a new header line.
std::string MakeUserAgent(const std::string& suffix) {
  std::string agent = std::string(kAgentName) + " - ";
  for (char c : suffix) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) continue;
    agent.push_back(c);
  }
  if (agent.size() > kAgentMax) agent.resize(kAgentMax);
  return agent;
}

// The nested proxy list of element 6 as a new map; null without element 6.
std::unique_ptr<ProxySettings> ParseProxySettings(std::span<const uint8_t> elements) {
  std::span<const uint8_t> list;
  if (!FindList(elements, 6, &list)) return nullptr;
  auto map = std::make_unique<ProxySettings>();
  uint8_t number = 0;
  if (!FindByte(list, 1, &number)) return map;
  (*map)[PROXY_KEY_PRESENT].assign(1, '1');  // assign: GCC 12 warns falsely on = "1" here
  (*map)[PROXY_KEY_SETTINGS] = std::to_string(number);
  uint8_t excluded = 0;
  if (FindByte(list, 2, &excluded)) (*map)[PROXY_KEY_EXCLUDED] = std::to_string(excluded);
  std::string text;
  for (uint8_t id : {PROXY_KEY_PAC_URL, PROXY_KEY_PAC_SCRIPT})
    if (FindString(list, id, &text)) (*map)[id] = text;
  for (uint8_t host : {PROXY_KEY_HTTP_HOST, PROXY_KEY_HTTPS_HOST, PROXY_KEY_FTP_HOST,
                       PROXY_KEY_SOCKS_HOST}) {
    if (!FindString(list, host, &text)) continue;
    (*map)[host] = text;
    uint64_t port = 0;
    if (FindU64(list, static_cast<uint8_t>(host + 1), &port))
      (*map)[static_cast<uint16_t>(host + 1)] = std::to_string(port);
  }
  return map;
}

}  // namespace

bool SessionController::HandleIPCConnect(std::span<const uint8_t> message) {
  SetState(SessionState::LOGON);
  return LogonConnect(message);
}

bool SessionController::LogonConnect(std::span<const uint8_t> message) {
  const std::span<const uint8_t> elements = IpcMessageElements(message);
  std::string serverText;
  if (!FindString(elements, 1, &serverText)) {
    error_.eCode = ECODE_INVALID_SERVER;
    VQLOG(LOG_W, "Invalid-vpnSrv<%s>", serverText.c_str());
    return false;
  }
  serverText = serverText.substr(0, serverText.find('\0'));
  if (serverText.find("://") == std::string::npos) serverText = "https://" + serverText;
  server_ = Url();
  server_.full = serverText;
  server_.CrackUrl();
  SetTlsHost(server_.hostName);

  uint8_t value = 0;
  const bool esp = !(FindByte(elements, 3, &value) && value == 1);
  value = 0;
  const bool cmp = !(FindByte(elements, 4, &value) && value == 1);
  value = 0;
  const bool useProxy = !(FindByte(elements, 5, &value) && value == 1);
  std::string suffix = "VQ";
  FindString(elements, 2, &suffix);
  userAgent_ = MakeUserAgent(suffix);

  useProxy_ = useProxy;
  {
    VQLock hold(&tunnel_.GetLock());
    tunnel_.GetClientConfig().SetEspEnabled(esp);
    tunnel_.GetClientConfig().SetCmpEnabled(cmp);
  }
  interrogator_.SetSslCallback(this);
  VQLOG(LOG_D, "VPNServer[%s] UA[%s] ESP[%s] Z[%s] UseProxy[%s]", UrlForLog(serverText).c_str(),
        userAgent_.c_str(), esp ? "YES" : "NO", cmp ? "YES" : "NO", useProxy ? "YES" : "NO");

  if (useProxy) {
    VQProxy& proxy = VQProxy::Instance();
    proxy.SetHandler(this);
    proxy.SetUserAgent(userAgent_);
    std::unique_ptr<ProxySettings> settings = ParseProxySettings(elements);
    if (settings != nullptr) {
      // The proxy layer takes the new map before the old one is freed, so it
      // never holds a freed map.
      proxy.SetProxySettings(settings.get());
      proxySettings_.swap(settings);
      settings.reset();
    }
    proxy.ProxyDetect(serverText);
  }
  eventMonitor_.RegisterEvents();
  return SendBareAnswer(IpcType::Connect);
}
