// The proxy step of the session's tick: once after the tunnel came up, the
// browser proxy files are written and handed to the system's proxy settings.
#include "common/log.h"
#include "common/vqthread.h"
#include "service/SessionController.h"

void SessionController::DoProxyStep() {
  // The connection's copy is taken under the tunnel's lock (a restart's
  // connect may be writing its new transport meanwhile), and the
  // configuration is used under it, but the download runs without it: the
  // appliance's PAC comes through the tunnel, whose thread must go on
  // carrying packets (and may reconnect and refill the configuration)
  // meanwhile.
  pac::TransportInfo info;
  {
    VQLock hold(&tunnel_.GetLock());
    info = tunnel_.GetConnectedProxyInfo();
  }
  const bool written = tunnel_.GetTunnelConfig().DoProxyConfig(&mainPoller_, info, &tunnel_.GetLock());
  VQLOG(LOG_D, "Proxy[%u]", written ? 1u : 0u);
  if (written && !tunnel_.GetInterface().ApplySystemProxy()) {
    error_.eCode = ECODE_CONFIG;
    SendIPCErrorMsg("ProxyConfig Failed");
  }
}
