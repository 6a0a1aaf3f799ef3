// The tunnel host of the packet-filter fuzz targets: an established protocol,
// a configuration with resources of both kinds, and a WriteTun that checks
// every local answer the filter makes.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/flowtable.h"
#include "common/log.h"
#include "common/sessioncipher.h"
#include "common/streambuf.h"
#include "tunnel/clientconfig.h"
#include "tunnel/packetfilter.h"
#include "tunnel/tunnelconfig.h"
#include "tunnel/tunnelhost.h"
#include "tunnel/velmproto.h"

namespace filterfuzz {

// Aborts the process on a failed check, so the fuzzer records the current input as a crash.
inline void Check(bool ok) {
  if (!ok) abort();
}

// Crypt hands back a strdup copy of the text for CryptText to own, ignoring the bool flag, so the
// session token in Host's constructor passes through unchanged.
class PassCipher : public SessionCipher {
 public:
  bool Crypt(const char* text, CryptText* out, bool) override {
    out->reset(strdup(text));
    return true;
  }
};

class Host : public TunnelHost {
 public:
  // ESP is switched off here and again at ESP_CONFIG in HandleVelmProto, matching WriteEsp and
  // HasEspTransport, which offer no ESP path.
  Host() {
    clientConfig.SetSessionToken("AAECAwQFBgcICQoLDA0ODw==");
    clientConfig.SetTPVerNegSupported(true);
    clientConfig.SetEspEnabled(false);
  }
  ClientConfig& GetClientConfig() override { return clientConfig; }
  TunnelConfig& GetTunnelConfig() override { return tunnelConfig; }
  TunnelCBHandler* GetOwner() override { return nullptr; }
  // The comma expression counts the request, then reports success.
  bool AddHostRoute(uint32_t, bool) override { return ++routes, true; }
  void AddHostRoute6(const uint8_t*, bool) override { ++routes; }
  uint16_t GetSslPathMtu() override { return 1492; }
  uint16_t GetMss() override { return 1452; }
  uint16_t GetSslOverhead() override { return 0; }
  bool IsSslIPv6() override { return false; }
  bool WriteSsl(const uint8_t*, uint32_t) override { return true; }
  // A local answer or a looped packet: a whole IP packet of its own length.
  bool WriteTun(const uint8_t* p, uint32_t length) override {
    // 20 is the smallest IPv4 header; an IPv4 total length (bytes 2–3) must fit in the buffer, and
    // an IPv6 payload length (bytes 4–5) plus the 40-byte fixed header must fit, so a payload
    // length of 20 needs at least 60 bytes; any other version nibble aborts.
    Check(length >= 20 && length <= 65535);
    if (p[0] >> 4 == 4)
      Check((uint32_t{p[2]} << 8 | p[3]) <= length);
    else
      Check((p[0] >> 4) == 6 && (uint32_t{p[4]} << 8 | p[5]) + 40 <= length);
    return true;
  }
  uint16_t GetEspPathMtu() override { return 1492; }
  bool WriteEsp(const uint8_t*, uint32_t) override { return false; }
  VQPoller* GetTunnelPoller() override { return nullptr; }
  // Dereferences proto, so World must set it before any call that can raise a protocol state;
  // CLOSED stops, and every other state continues the protocol.
  void HandleVelmProto(ProtoState state) override {
    if (state == ProtoState::CLOSED) return;
    if (state == ProtoState::ESP_CONFIG) proto->SetEspEnabled(false);
    proto->ContinueProto();
  }
  void DispatchAlert(const uint8_t*, uint32_t) override {}
  bool HasEspTransport() override { return false; }
  bool PostDisconnected() override { return true; }
  bool UpdateMtu(uint16_t) override { return false; }

  PassCipher cipher;
  ClientConfig clientConfig{&cipher};
  TunnelConfig tunnelConfig;
  // Left null until World assigns it right after building the protocol.
  VelmProto* proto = nullptr;
  uint32_t routes = 0;
};

// One established protocol with its filter, made once per fuzz process.
struct World {
  // The protocol is built on the host and linked back to it before EstablishTunnel, so callbacks
  // find it; kSteps and then a 40-byte configuration message whose bytes after the 4-byte header
  // are zero are fed to Receive to reach the established state.
  World() {
    Logger::Instance().SetLogLevel(LOG_E);
    proto.reset(new VelmProto(&host));
    host.proto = proto.get();
    static const uint8_t kSteps[] = {0x10, 11, 0, 8, 0, 0, 0, 7, 0x10, 19, 0, 4,
                                     0x10, 20, 0, 8, 0, 0, 0, 0};
    proto->EstablishTunnel();
    StreamBuf in;
    in.Assign(kSteps, sizeof(kSteps));
    proto->Receive(in);
    uint8_t config[40] = {0x10, 24, 0, 40};
    in.Assign(config, sizeof(config));
    proto->Receive(in);
    // The virtual addresses and resources are written straight into the tunnel configuration after
    // establishment: one included and one excluded IPv4 block with mask 0xffffff00, and one
    // included and one excluded host name.
    TunnelConfig& c = host.tunnelConfig;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&c.vip4.addr);
    v4->sin_family = AF_INET;
    inet_pton(AF_INET, "10.0.0.2", &v4->sin_addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&c.vip6.addr);
    v6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, "fd00::2", &v6->sin6_addr);
    c.AddIpResource(RES_INCLUDE, 0xc0000200u, 0xffffff00u);
    c.AddIpResource(RES_EXCLUDE, 0xc6336400u, 0xffffff00u);
    c.AddHostResource(RES_INCLUDE, true, "corp.example");
    c.AddHostResource(RES_EXCLUDE, false, "blocked.example");
    host.clientConfig.SetVpnHost("vpn.example.com", 443);
    // The filter is created last, once the protocol, host and flow table it points to are ready.
    filter.reset(new TunnelPktFilter(proto.get(), &host, &flows));
    // A setup that does not reach ESTABLISHED aborts the whole fuzz process, not just one input.
    Check(proto->GetState() == ProtoState::ESTABLISHED);
  }
  Host host;
  std::unique_ptr<VelmProto> proto;
  FlowTable flows{256, 7};
  // Declared last, so it is destroyed before the flow table, protocol and host it holds pointers
  // to.
  std::unique_ptr<TunnelPktFilter> filter;
};

// The settings a fuzz input chooses with its first byte.
inline void Configure(World& w, uint8_t bits) {
  // Bits 0–1 give the mode (0–3), bits 2, 3 and 4 set the three flags; for example 0x1d gives mode
  // 1 with all three flags on; higher bits are left for the caller.
  TunnelConfig& c = w.host.tunnelConfig;
  c.mode = bits & 3;
  c.splitDns = bits & 4;
  c.excludeRulesSeen = bits & 8;
  c.overridePrimary = bits & 16;
  w.proto->flowOn = true;
  // When the low byte of the flow count is 0xff, such as 255 or 511 flows, the static table is
  // emptied before the next packet.
  if ((w.flows.GetFlowCount() & 0xff) == 0xff) w.flows.PurgeFlows();
}

}  // namespace filterfuzz
