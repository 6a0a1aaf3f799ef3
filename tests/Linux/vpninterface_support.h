// A tunnel session stand-in for the tun-interface tests: it owns the two
// configurations the interface reads and answers every other question with
// a harmless value.
#pragma once

#include <string>

#include "tunnel/clientconfig.h"
#include "tunnel/tunnelconfig.h"
#include "tunnel/tunnelhost.h"

namespace qvtest {

class FakeTunnelHost : public TunnelHost {
 public:
  ClientConfig& GetClientConfig() override { return client; }
  TunnelConfig& GetTunnelConfig() override { return config; }
  TunnelCBHandler* GetOwner() override { return nullptr; }
  bool AddHostRoute(uint32_t, bool) override { return false; }
  void AddHostRoute6(const uint8_t*, bool) override {}
  uint16_t GetSslPathMtu() override { return 1492; }
  uint16_t GetMss() override { return 1400; }
  uint16_t GetSslOverhead() override { return 0; }
  bool IsSslIPv6() override { return false; }
  bool WriteSsl(const uint8_t*, uint32_t) override { return false; }
  bool WriteTun(const uint8_t*, uint32_t) override { return false; }
  uint16_t GetEspPathMtu() override { return 1492; }
  bool WriteEsp(const uint8_t*, uint32_t) override { return false; }
  VQPoller* GetTunnelPoller() override { return nullptr; }
  void HandleVelmProto(ProtoState) override {}
  void DispatchAlert(const uint8_t*, uint32_t) override {}
  bool HasEspTransport() override { return false; }
  bool PostDisconnected() override { return false; }
  bool UpdateMtu(uint16_t) override { return false; }

  ClientConfig client;
  TunnelConfig config;
};

// A socket address of an IPv4 or IPv6 text (family 0 for anything else).
SockAddrBuf AddrBuf(const char* text);
// The configuration of the host tests: vip4 10.200.0.5 (prefix byte 40, as a
// 1.1 configuration may send it), vip6 fd00:200::5, MTU 1400, split mode,
// one name server and two suffixes (one unsafe), resources: include
// 10.200.0.0/16, excludes 203.0.113.0/24 and 198.18.0.0/24, include
// fd00:300::/64, exclude 2001:db8:9::/48. The client's interfaces are read
// toward 203.0.113.1.
void FillHostTestConfig(FakeTunnelHost* host, bool v4 = true);

}  // namespace qvtest
