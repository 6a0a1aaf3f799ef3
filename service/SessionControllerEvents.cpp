// The session's answers to the host event monitor: the VPN server's address,
// the tunnel's configurations, and the network, power, user-session and idle
// events, each told to the user interface in a SystemEvent notice.
#include <netdb.h>

#include <cstring>

#include "common/log.h"
#include "common/vqclock.h"
#include "common/vqproxy.h"
#include "service/IpcBuffUtil.h"
#include "service/SessionController.h"

namespace {

// The tun interface's name; the seam to the interface layer.
std::string TunInterfaceName(VpnInterface& tun) { return tun.GetName(); }

// An address literal needs no resolver and no probe.
bool ParseNumericHost(const std::string& host, int32_t port, SockAddrBuf* out) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* answer = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &answer) != 0 || answer == nullptr)
    return false;
  const bool fits = answer->ai_addrlen <= sizeof(out->addr);
  if (fits) {
    std::memcpy(&out->addr, answer->ai_addr, answer->ai_addrlen);
    out->len = answer->ai_addrlen;
  }
  freeaddrinfo(answer);
  return fits;
}

void SetPort(SockAddrBuf* address, uint16_t port) {
  if (address->Family() == AF_INET)
    reinterpret_cast<sockaddr_in*>(&address->addr)->sin_port = htons(port);
  else if (address->Family() == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(&address->addr)->sin6_port = htons(port);
}

}  // namespace

bool SessionController::CreateSystemEventMsg(StreamBuf* out, uint8_t eventClass, uint8_t value) {
  IpcElementList elements;
  elements.AddByte(1, eventClass);
  elements.AddByte(2, value);
  return BuildIpcMessage(out, kIpcVersionNotice, IpcType::SystemEvent, 0, elements);
}

bool SessionController::SendSystemEvent(uint8_t eventClass, uint32_t value) {
  StreamBuf out;
  if (!CreateSystemEventMsg(&out, eventClass, static_cast<uint8_t>(value & 0xff))) return false;
  sender_->Send(out.View());
  return true;
}

ClientConfig& SessionController::GetClientConfig() { return tunnel_.GetClientConfig(); }

TunnelConfig& SessionController::GetTunnelConfig() { return tunnel_.GetTunnelConfig(); }

VQMutex& SessionController::GetConfigLock() { return tunnel_.GetLock(); }

std::string SessionController::GetVpnIffName() {
  VQLock hold(&tunnel_.GetLock());
  return TunInterfaceName(tunnel_.GetInterface());
}

bool SessionController::GetVpnServerAddr(SockAddrBuf* address) {
  // The main thread answers the user interface between these checks, so no
  // step here waits for the resolver or a reachability probe: an address
  // literal is taken as it is, a proxy's or the appliance's address as the
  // tunnel recorded it for its connection, a name from the cache (without
  // the cache's probe). A name known nowhere yet skips this pass's checks.
  if (server_.hostName.empty()) return false;
  const int32_t port = server_.port > 0 ? server_.port : 443;
  if (tunnel_.IsActive()) {
    VQLock hold(&tunnel_.GetLock());
    const ClientConfig& cc = tunnel_.GetClientConfig();
    const SockAddrBuf& hop = cc.IsUsingProxy() && VQProxy::Instance().IsProxyOn()
                                 ? cc.GetProxyAddress()
                                 : cc.GetVpnAddress();
    if ((hop.Family() == AF_INET || hop.Family() == AF_INET6) && hop.len <= address->len) {
      *address = hop;
      return true;
    }
  }
  const std::string& host = server_.hostName;
  if (ParseNumericHost(host, port, address)) return true;
  std::string key = host;
  for (char& c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  SockAddrBuf cached;
  if (!DnsCache::Instance().Lookup(key, &cached) || cached.len > address->len) return false;
  SetPort(&cached, static_cast<uint16_t>(port));
  *address = cached;
  return true;
}

void SessionController::HandleNetworkEvent(uint32_t bits) {
  VQLOG(LOG_D, "Net Changed<%u> C[%s]", bits, IsSessionActive() ? "YES" : "NO");
  if (bits == 0) return;
  const bool active = state_ >= SessionState::CONNECTED && state_ <= SessionState::TUNNELOFF;
  if ((bits & NET_ADDR_RENEWED) != 0 && active && !tunnel_.HasNetworkChanged()) {
    VQLOG(LOG_D, "DHCP Renew, Skip ?");
    return;
  }
  VQLOG(LOG_D, "Net Changed, Reconnecting...");
  if (!SendSystemEvent(EVENT_NETWORK, bits)) return;
  if (Logger::IsOn(LOG_D))
    Logger::Instance().Write(LOG_D, "%s:%s - NC[%u --> %u]", __FILE_NAME__, "SetNetChanged",
                             netChanged_, 1u);
  netChanged_ = true;
  DnsCache::Instance().Clear();
}

void SessionController::HandlePowerEvent(uint32_t code) {
  VQLOG(LOG_D, "Power Changed<%u>", code);
  if (code == 0) return;
  if (code == kPowerDeviceSleep) tunnel_.DispatchDeviceSleep();
  SendSystemEvent(EVENT_POWER, code);
}

void SessionController::HandleUserSessionEvent(uint32_t code) {
  VQLOG(LOG_D, "US Changed<%u>", code);
  if (code != 0) SendSystemEvent(EVENT_USER_SESSION, code);
}

void SessionController::HandleIdleEvent(uint32_t code, uint32_t) {
  VQLOG(LOG_D, "Idle Tout<%u>", code);
  if (code != 0) SendSystemEvent(EVENT_IDLE, code);
}
