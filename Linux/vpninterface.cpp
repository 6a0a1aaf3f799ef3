#include "Linux/vpninterface.h"

#include "common/log.h"

int VpnInterface::OpenVpnIff() {
  VQLOG(LOG_D, "no tun device in this build");
  return fd_;
}

bool VpnInterface::IffConfig() {
  VQLOG(LOG_D, "Configuring[%s]<%d> without device", name_.c_str(), fd_);
  return true;
}

void VpnInterface::IffDown() { VQLOG(LOG_D, "Configuring[%s]<%d> Down", name_.c_str(), fd_); }

int VpnInterface::UpdateMtu() {
  VQLOG(LOG_D, "Configuring[%s]<%d> mtu", name_.c_str(), fd_);
  return 0;
}

bool VpnInterface::RouteViaVpn(const sockaddr_storage& address) {
  VQLOG(LOG_D, "af<%u> no device", static_cast<unsigned>(address.ss_family));
  return true;
}

bool VpnInterface::RouteViaLAN(const sockaddr_storage& address, uint32_t) {
  VQLOG(LOG_D, "af<%u> no device", static_cast<unsigned>(address.ss_family));
  return true;
}

bool VpnInterface::RouteViaLAN6(const sockaddr_storage& address) {
  VQLOG(LOG_D, "af<%u> no device", static_cast<unsigned>(address.ss_family));
  return true;
}
