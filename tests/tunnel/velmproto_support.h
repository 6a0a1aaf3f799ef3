// Test doubles and message helpers for the tunnel-protocol tests: a
// TunnelHost that records what the protocol writes and continues the
// protocol the way the tunnel session does, a session cipher that passes
// texts through, and builders of the appliance's messages.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/sessioncipher.h"
#include "tunnel/clientconfig.h"
#include "tunnel/tunnelconfig.h"
#include "tunnel/tunnelhost.h"
#include "tunnel/velmproto.h"

using Bytes = std::vector<uint8_t>;

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Decrypting answers the text itself; `fail` makes every call fail.
class PassCipher : public SessionCipher {
 public:
  bool Crypt(const char* text, CryptText* out, bool encrypt) override;
  bool fail = false;
};

class FakeHost : public TunnelHost {
 public:
  FakeHost();

  ClientConfig& GetClientConfig() override { return clientConfig; }
  TunnelConfig& GetTunnelConfig() override { return tunnelConfig; }
  TunnelCBHandler* GetOwner() override { return nullptr; }
  bool AddHostRoute(uint32_t, bool) override { return true; }
  void AddHostRoute6(const uint8_t*, bool) override {}
  uint16_t GetSslPathMtu() override { return pathMtu; }
  uint16_t GetMss() override { return 1452; }
  uint16_t GetSslOverhead() override { return 0; }
  bool IsSslIPv6() override { return sslIPv6; }
  bool WriteSsl(const uint8_t* data, uint32_t length) override;
  uint64_t GetSslQueued() override { return sslQueued; }
  bool WriteTun(const uint8_t* packet, uint32_t length) override;
  uint16_t GetEspPathMtu() override { return 1492; }
  bool WriteEsp(const uint8_t* datagram, uint32_t length) override {
    return onEsp ? onEsp(datagram, length) : false;
  }
  VQPoller* GetTunnelPoller() override { return nullptr; }
  // Continues the protocol as the tunnel does: at once for the protocol's
  // own steps, and (when sessionContinues) for the session's steps too; the
  // ESP step ends without ESP, as the tunnel does while ESP cannot start.
  void HandleVelmProto(ProtoState state) override;
  void DispatchAlert(const uint8_t* message, uint32_t length) override {
    alerts.emplace_back(message, message + length);
  }
  bool HasEspTransport() override { return espTransport; }
  bool PostDisconnected() override {
    ++disconnects;
    return true;
  }
  bool UpdateMtu(uint16_t mtu) override {
    mtuUpdates.push_back(mtu);
    return false;
  }

  // Types of the messages written to TLS, in order.
  std::vector<uint8_t> SentTypes() const;
  // The last message written with this type; empty when none.
  Bytes LastSent(uint8_t type) const;
  void ClearSent() { sslWrites.clear(); }

  PassCipher cipher;
  ClientConfig clientConfig{&cipher};
  TunnelConfig tunnelConfig;
  std::unique_ptr<VelmProto> proto;
  std::vector<Bytes> sslWrites;
  std::vector<Bytes> tunWrites;
  std::vector<Bytes> alerts;
  std::vector<ProtoState> states;
  // Runs first at every state change (a nested read, for example).
  std::function<void(ProtoState)> onState;
  bool sessionContinues = true;
  bool writeOk = true;
  // Written bytes leave the socket at once; false: they only queue (a peer
  // that stopped reading).
  bool bytesLeave = true;
  uint64_t sslQueued = 0;  // written while bytesLeave was false
  uint16_t pathMtu = 1492;
  bool sslIPv6 = false;
  // An ESP socket stands in when set: whether there is one, and what takes
  // the datagrams written to it.
  bool espTransport = false;
  std::function<bool(const uint8_t*, uint32_t)> onEsp;
  int disconnects = 0;
  std::vector<uint16_t> mtuUpdates;
};

// ---- appliance messages ----
Bytes U16(uint16_t v);
Bytes U32(uint32_t v);
// A plain message: 0x10, type, length, body.
Bytes Msg(uint8_t type, const Bytes& body = {});
// The fragments of an extended message whose body is cut into pieces of
// `piece` bytes; the first fragment carries mark 1.
std::vector<Bytes> Fragments(uint8_t type, uint16_t msgId, const Bytes& body, size_t piece);
// One fragment with explicit fields.
Bytes Fragment(uint8_t type, uint8_t first, uint16_t msgId, uint32_t extSize, const Bytes& data);
Bytes CountedText(const std::string& text);
Bytes OptByte(uint16_t code, uint8_t v);
Bytes OptU16(uint16_t code, uint16_t v);
Bytes OptU32(uint16_t code, uint32_t v);
Bytes VersionMsg(uint16_t major, uint16_t minor, uint32_t tunnelId);
Bytes CapexReply(const std::vector<Bytes>& options);
// The smallest configuration body of each version: every count 0.
Bytes ConfigBody12(uint32_t vip4 = 0x0a000002);
Bytes ConfigBody11(uint32_t vip4 = 0x0a000002);
Bytes ShutdownMsg(uint32_t reason, const std::string& text);

// Feeds bytes to Receive as one read.
bool Feed(VelmProto& proto, const Bytes& bytes);

// A host whose protocol has run the handshake of the given version to
// ESTABLISHED, with the sent messages cleared.
std::unique_ptr<FakeHost> EstablishedHost(uint16_t minor = 2);
