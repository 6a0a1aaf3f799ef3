// The session's side of the tunnel. The tunnel session is never active in
// this build, so every tunnel request is refused as not yet available.
#include "common/log.h"
#include "service/SessionController.h"

bool SessionController::HandleIPCStartTunnel(std::span<const uint8_t>) {
  VQLOG(LOG_D, "Tunnel State[%s] Active[%s]", SessionStateName(state_),
        tunnel_.IsActive() ? "YES" : "NO");
  if (tunnel_.IsActive()) return true;
  return NotYetAvailable("StartTunnel");
}

bool SessionController::HandleIPCReStartTunnel(std::span<const uint8_t>) {
  return NotYetAvailable("ReStartTunnel");
}

bool SessionController::HandleIPCTunnelStatus(std::span<const uint8_t>) {
  return NotYetAvailable("TunnelStatus");
}

bool SessionController::HandleIPCTunnelOff(std::span<const uint8_t>) {
  return NotYetAvailable("TunnelOff");
}

void SessionController::HandleTunnel(TunnelState state) {
  VQLOG(LOG_D, "state<%d>", static_cast<int32_t>(state));
  tunnel_.Continue(false);
}
