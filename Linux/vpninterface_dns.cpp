// VpnInterface: the choice of the host's DNS configuration for the tunnel
// (none, resolv.conf, or the systemd-resolved drop-in) and its undo. The
// files themselves: hostdns.cpp.
#include <arpa/inet.h>
#include <sys/stat.h>

#include "Linux/hostchange.h"
#include "Linux/resolvconf.h"
#include "Linux/vpninterface.h"
#include "common/apputil.h"
#include "common/log.h"
#include "tunnel/tunnelconfig.h"
#include "tunnel/tunnelhost.h"

namespace {
// A regular file of that name in the program directory. As the real user:
// the directory is the user's and is created by GetProgramHome when missing.
bool HasMarkerFile(const char* name) {
  if (RaisedBracket::Depth() > 0) VQLOG(LOG_W, "marker<%s> read inside the raised bracket", name);
  std::string dir = AppUtil::Instance().GetProgramHome();
  if (dir.empty()) return false;
  struct stat st {};
  return stat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string AddrText(const SockAddrBuf& server) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (server.Family() == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(server.addr).sin_addr, buf,
              sizeof(buf));
  else if (server.Family() == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(server.addr).sin6_addr, buf,
              sizeof(buf));
  return buf;
}
}  // namespace

HostDns::Plan VpnInterface::MakeDnsPlan() {
  HostDns::Plan plan;
  if (HasMarkerFile("qrc.nodns")) {
    VQLOG(LOG_I, "Found NoDns, skipping DNS Conf");
    return plan;
  }
  const TunnelConfig& tc = host_->GetTunnelConfig();
  plan.redirectAll = tc.mode == MODE_REDIR_ALL;
  for (const auto& server : tc.dnsServers) {
    std::string text = AddrText(server);
    if (!text.empty()) plan.servers.push_back(text);
  }
  for (const auto& suffix : tc.dnsSuffixes) {
    // A suffix goes into a resolver file: a line feed or a "#" in it would
    // add or hide directives.
    if (resolvconf::IsSafeResolverText(suffix))
      plan.suffixes.push_back(suffix);
    else
      VQLOG(LOG_W, "refused suffix<%s>", suffix.c_str());
  }
  const bool sd = HasMarkerFile("qrc.sddns");
  const bool dir = IsDirectory(HostDns::DropInDir());
  VQLOG(LOG_D, "SysD[%u - %u] dc[%u - %u - %u]", sd ? 1u : 0u, dir ? 1u : 0u,
        static_cast<unsigned>(plan.servers.size()), static_cast<unsigned>(plan.suffixes.size()),
        plan.redirectAll ? 1u : 0u);
  if (plan.servers.empty()) {
    VQLOG(LOG_I, "No DNS dc<%u> sc<%u>", 0u, static_cast<unsigned>(plan.suffixes.size()));
    return plan;
  }
  plan.kind = sd && dir ? HostDns::Plan::DROP_IN : HostDns::Plan::RESOLV_CONF;
  return plan;
}

bool VpnInterface::DoOSIffConfig() {
  RaisedBracket raised;
  return dns_.Apply(plan_);
}

void VpnInterface::UndoOSIffConfig() {
  RaisedBracket raised;
  dns_.Undo();
}
