// The wait for the tun interface in its least form, for the tun interface of
// this build, which opens no device: there is never an interface to wait
// for, so the wait answers at once as if it were up (and false for no time
// at all), and the proxy set-up goes on.
#include "tunnel/tunnelconfig.h"

bool TunnelConfig::WaitForVpnIff(int seconds, uint32_t address) {
  VQLOG(LOG_D, "dIp[%u.%u.%u.%u] TL<%d>", address >> 24, (address >> 16) & 255u, (address >> 8) & 255u,
        address & 255u, seconds * 1000);
  return seconds > 0;
}
