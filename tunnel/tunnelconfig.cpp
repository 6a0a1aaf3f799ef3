#include "tunnel/tunnelconfig.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/apputil.h"

namespace {

bool AllZero(const void* bytes, size_t n) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

}  // namespace

TunnelConfig::TunnelConfig() = default;

TunnelConfig::~TunnelConfig() { ResetTunnelConfig(); }

void TunnelConfig::ResetTunnelConfig() {
  ++resets_;
  configWord = 0;
  tunnelMtu = kDefaultMtu;
  tunnelId = 0;
  vip4Prefix = 0;
  mode = 0;
  modeReceived = 0;
  idleTimeout = 0;
  cmpThreshold = 0;
  sslMtu = 0;
  vip4 = SockAddrBuf{};
  vip6 = SockAddrBuf{};
  espConfig.Reset();
  lz4Enabled = gcmEnabled = canSuspendEsp = false;
  dnsServers.clear();
  winsServers.clear();
  dnsSuffixes.clear();
  extAttributes.clear();
  ResetResourceModel();
  ipWOExclude = false;
  // StreamBuf wipes each value as it is released.
  attributes.clear();
  userRules.clear();
  addressPool.clear();
  natPool = userPrefAllowed = ddnsDisabled = false;
  DeletePacFiles();
  hasProxy = false;
  pacUrl.clear();
  pacJs.clear();
  // Flags of one configuration must not carry over into the next one, which
  // may come from another appliance.
  overridePrimary = false;
  routeDnsHosts = true;
  servFailOthers = true;
  splitDns = false;
  noProxyJs = false;
  proxyPrimary = true;
  excludeRulesSeen = false;
  dynamicExclusions = true;
  redirectAllRule = false;
  ripPacUsed = false;
  ripPacUrl.clear();
  searchSuffixes.clear();
}

void TunnelConfig::DeletePacFiles() {
  // As the real user: the files live in the user's own directory, and a
  // raised id would let a planted link there remove a file of root's.
  // Before the command line named an application directory nothing can
  // have been written.
  std::string dir;
  GetProxyDir(&dir);
  if (dir.empty()) return;
  for (const char* name : {kLocalPacFile, kRipPacFile, kVpnPacFile}) pac::RemoveFile(dir + "/" + name);
}

bool TunnelConfig::HasVip4() const {
  if (vip4.Family() != AF_INET) return false;
  const auto* sin = reinterpret_cast<const sockaddr_in*>(&vip4.addr);
  return sin->sin_addr.s_addr != 0;
}

bool TunnelConfig::HasVip6() const {
  if (vip6.Family() != AF_INET6) return false;
  const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&vip6.addr);
  return !AllZero(&sin6->sin6_addr, sizeof(sin6->sin6_addr));
}

const ProtoAttribute* TunnelConfig::FindAttribute(uint16_t code) const {
  for (const auto& attr : attributes)
    if (attr->origin == kAttrOriginConfig && attr->code == code) return attr.get();
  return nullptr;
}

void TunnelConfig::AddUserRule(const std::string& rule) {
  VQLOG(LOG_D, "UR[%u]<%s>", static_cast<unsigned>(userRules.size()), rule.c_str());
  for (const auto& have : userRules)
    if (have == rule) return;
  userRules.push_back(rule);
}
