// The ESP configuration the appliance sends in ESP_CONFIG, as the tunnel
// keeps it (TunnelConfig::espConfig) and the ESP channel and its crypto read it.
//
// Threads: filled and read on the tunnel thread; the main thread touches it
// only under the tunnel lock (restart, resumption check).
#pragma once

#include <cstdint>

#include "common/streambuf.h"

struct EspConfig {
  uint32_t rcvSpi = 0;  // network byte order, as received
  uint32_t sndSpi = 0;  // network byte order, as received
  uint16_t port = 0;    // the appliance's ESP UDP port, host byte order
  uint32_t mode = 0;    // 0 no ESP; 2 all traffic; any other value UDP only
  uint32_t calg = 0;    // cipher code
  uint32_t halg = 0;    // integrity (HMAC) code
  StreamBuf key;        // key material as sent; its length is the key length
  bool doKPrb = false;  // NAT probe wanted
  bool doEsp = false;   // ESP to be used

  // Back to the values of a new record; the key is wiped, its memory kept.
  void Reset() {
    rcvSpi = sndSpi = 0;
    port = 0;
    mode = calg = halg = 0;
    if (key.Capacity() != 0) {
      volatile uint8_t* p = key.Data();
      for (uint32_t i = 0; i < key.Capacity(); ++i) p[i] = 0;
    }
    key.Clear();
    doKPrb = doEsp = false;
  }
};
