// The tunnel protocol's receive path on arbitrary TLS bytes, cut into reads
// of varying sizes, from a fresh connection or an established one: no read
// outside a message (ASan), every message the client answers with is framed
// correctly, and the connection never stalls on bytes it refused.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "common/log.h"
#include "common/sessioncipher.h"
#include "common/streambuf.h"
#include "tunnel/clientconfig.h"
#include "tunnel/tunnelconfig.h"
#include "tunnel/tunnelhost.h"
#include "tunnel/velmproto.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

class PassCipher : public SessionCipher {
 public:
  bool Crypt(const char* text, CryptText* out, bool) override {
    out->reset(strdup(text));
    return true;
  }
};

class Host : public TunnelHost {
 public:
  Host() {
    clientConfig.SetSessionToken("AAECAwQFBgcICQoLDA0ODw==");
    clientConfig.SetTPVerNegSupported(true);
  }
  ClientConfig& GetClientConfig() override { return clientConfig; }
  TunnelConfig& GetTunnelConfig() override { return tunnelConfig; }
  TunnelCBHandler* GetOwner() override { return nullptr; }
  bool AddHostRoute(uint32_t, bool) override { return true; }
  void AddHostRoute6(const uint8_t*, bool) override {}
  uint16_t GetSslPathMtu() override { return 1492; }
  uint16_t GetMss() override { return 1452; }
  uint16_t GetSslOverhead() override { return 0; }
  bool IsSslIPv6() override { return false; }
  bool WriteSsl(const uint8_t* data, uint32_t length) override {
    // Every message the client sends: a plain header whose length is exact.
    Check(length >= 4 && (data[0] == 0x10 || data[0] == 0x14) && data[1] < kMsgTypeCount);
    Check((uint32_t{data[2]} << 8 | data[3]) == length);
    return true;
  }
  bool WriteTun(const uint8_t* packet, uint32_t length) override {
    Check(length == 0 || packet != nullptr);
    return true;
  }
  uint16_t GetEspPathMtu() override { return 1492; }
  bool WriteEsp(const uint8_t*, uint32_t) override { return false; }
  VQPoller* GetTunnelPoller() override { return nullptr; }
  void HandleVelmProto(ProtoState state) override {
    if (state == ProtoState::CLOSED) return;
    if (state == ProtoState::ESP_CONFIG) proto->SetEspEnabled(false);
    proto->ContinueProto();
  }
  void DispatchAlert(const uint8_t* message, uint32_t length) override {
    Check(length >= 4 && message[1] == MT_ALERT);
  }
  bool HasEspTransport() override { return false; }
  bool PostDisconnected() override { return true; }
  bool UpdateMtu(uint16_t) override { return false; }

  PassCipher cipher;
  ClientConfig clientConfig{&cipher};
  TunnelConfig tunnelConfig;
  VelmProto* proto = nullptr;
};

bool Feed(VelmProto& proto, const uint8_t* data, size_t n) {
  StreamBuf in;
  if (n != 0) in.Assign(data, n);
  bool ok = proto.Receive(in);
  Check(in.Length() == 0);
  return ok;
}

void Establish(VelmProto& p) {
  static const uint8_t kSteps[] = {
      0x10, 11, 0, 8, 0, 0, 0, 7,                            // VERSION_ACK
      0x10, 19, 0, 4,                                        // AUTH_ACK
      0x10, 20, 0, 8, 0, 0, 0, 0,                            // CAPEX without options
  };
  p.EstablishTunnel();
  Feed(p, kSteps, sizeof(kSteps));
  uint8_t config[40] = {0x10, 24, 0, 40};
  Feed(p, config, sizeof(config));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Logger::Instance().SetLogLevel(LOG_E);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Host host;
  host.clientConfig.SetEspEnabled((data[0] & 2) != 0);
  VelmProto proto(&host);
  host.proto = &proto;
  if (data[0] & 1)
    Establish(proto);
  else
    proto.EstablishTunnel();
  // Read sizes from 1 to 64 bytes, chosen by the second byte.
  const size_t chunk = 1 + data[1] % 64;
  const uint8_t* p = data + 2;
  size_t left = size - 2;
  while (left > 0) {
    size_t n = left < chunk ? left : chunk;
    if (!Feed(proto, p, n)) {
      // A refused read leaves nothing behind: an empty read is fine again.
      Check(Feed(proto, nullptr, 0));
    }
    p += n;
    left -= n;
  }
  proto.HandleTick();
  return 0;
}
