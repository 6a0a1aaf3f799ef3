// Test doubles for the ESP channel: a tunnel host whose UDP "socket" is an
// appliance peer living in the test (it opens what the channel writes and
// can answer the probes at once), an owner standing in for the tunnel
// protocol, and helpers that build IPv4 and IPv6 packets.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/espcrypto.h"
#include "common/vqclock.h"
#include "tunnel/esp.h"
#include "tunnel/tunnelconfig.h"
#include "tunnel/tunnelhost.h"

using EspBytes = std::vector<uint8_t>;

// Key material of the right size for the suite, SPIs 0x11111111 inbound and
// 0x22222222 outbound; `mirror` gets the appliance's view of the same keys.
void MakeChannelConfig(uint32_t calg, uint32_t halg, EspConfig* config, EspConfig* mirror);

class FakeEspOwner : public EspOwner {
 public:
  uint32_t GetEspProtoVersion() override { return version; }
  ProtoState GetEspProtoState() override { return state; }
  bool IsCmpEnabled() override { return compressor != nullptr; }
  Compressor* GetEspCompressor() override { return compressor; }
  FlowTable* GetEspFlowTable() override { return flows; }
  void SetEspEnabled(bool on) override { enabled.push_back(on); }
  bool ProcessInPacket(const uint8_t* message, uint16_t length, bool compressed) override {
    inPackets.emplace_back(message, message + length);
    inCompressed.push_back(compressed);
    return true;
  }
  void UpdateEspMtu(uint16_t mtu) override { mtuUpdates.push_back(mtu); }

  uint32_t version = kProtoVersion12;
  ProtoState state = ProtoState::ESP_CONFIG;
  // Set both for LZ4 on the send path (not owned).
  Compressor* compressor = nullptr;
  FlowTable* flows = nullptr;
  std::vector<bool> enabled;
  std::vector<EspBytes> inPackets;  // with the 4 bytes of room in front
  std::vector<bool> inCompressed;
  std::vector<uint16_t> mtuUpdates;
};

// What the appliance peer opened out of one written datagram.
struct PeerDatagram {
  EspBytes raw;      // as written
  bool opened = false;
  uint8_t nextHeader = 0;
  EspBytes payload;  // the plaintext payload when opened
};

class FakeEspHost : public TunnelHost {
 public:
  FakeEspHost();
  ClientConfig& GetClientConfig() override;
  TunnelConfig& GetTunnelConfig() override { return tunnelConfig; }
  TunnelCBHandler* GetOwner() override { return nullptr; }
  bool AddHostRoute(uint32_t, bool) override { return true; }
  void AddHostRoute6(const uint8_t*, bool) override {}
  uint16_t GetSslPathMtu() override { return 1492; }
  uint16_t GetMss() override { return 1452; }
  uint16_t GetSslOverhead() override { return 0; }
  bool IsSslIPv6() override { return false; }
  bool WriteSsl(const uint8_t*, uint32_t) override { return true; }
  bool WriteTun(const uint8_t* packet, uint32_t length) override {
    tunWrites.emplace_back(packet, packet + length);
    return true;
  }
  uint16_t GetEspPathMtu() override { return 1492; }
  // Records the datagram, opens it with the peer's keys and lets the
  // answering rules reply through Esp::Receive.
  bool WriteEsp(const uint8_t* datagram, uint32_t length) override;
  // Records the batch's size, then writes it as the session's default does
  // (or, with writeAsGiven, only the datagrams held when the write began, as
  // one sendmmsg takes them).
  uint32_t WriteEspBatch(DatagramBatch& batch) override {
    batchSizes.push_back(batch.Count());
    if (!writeAsGiven) return TunnelHost::WriteEspBatch(batch);
    const uint32_t given = batch.Count();
    uint32_t sent = 0;
    for (; sent < given; ++sent) {
      const std::span<uint8_t> d = batch.Get(sent);
      if (!WriteEsp(d.data(), static_cast<uint32_t>(d.size()))) break;
    }
    return sent;
  }
  VQPoller* GetTunnelPoller() override { return nullptr; }
  void HandleVelmProto(ProtoState) override {}
  void DispatchAlert(const uint8_t*, uint32_t) override {}
  bool HasEspTransport() override { return hasTransport; }
  bool PostDisconnected() override { return true; }
  bool UpdateMtu(uint16_t) override { return false; }

  // Installs the suite in the configuration and the peer, and the channel's
  // addresses (IPv4 or IPv6 loopback, ports 40000 and 4500).
  void Prepare(uint32_t calg, uint32_t halg, bool ipv6 = false);
  // Seals a payload as the appliance would send it to the channel.
  EspBytes PeerSeal(const EspBytes& payload, uint8_t nextHeader);
  // Start as the tunnel does it: the addresses, then Esp::Start.
  bool StartChannel();
  // Only the datagrams that opened as control messages of this type.
  std::vector<PeerDatagram> Controls(uint8_t type) const;

  TunnelConfig tunnelConfig;
  FakeEspOwner owner;
  std::unique_ptr<Esp> esp;
  EspConfig peerConfig;
  EspCrypto peer;  // the appliance's side, holding the mirrored keys
  std::vector<PeerDatagram> espWrites;
  std::vector<EspBytes> tunWrites;
  bool hasTransport = true;
  bool writeOk = true;
  bool writeAsGiven = false;
  // Writes that succeed before writeOk turns false (-1: no limit).
  int writesLeft = -1;
  std::vector<uint32_t> batchSizes;
  bool answerNat = true;
  // Echo requests of exactly this length are answered (0: any length).
  uint32_t answerEchoAt = 0;
  bool answerEcho = true;
  // Runs after every datagram the channel writes (a change of protocol state, say).
  std::function<void(const PeerDatagram&)> onWrite;
  bool ipv6 = false;
};

// A clock for keep-alive tests: both readings move only when told.
class ManualClock : public VQClockSource {
 public:
  ManualClock() { VQClock::SetSource(this); }
  ~ManualClock() override { VQClock::SetSource(nullptr); }
  int64_t WallSeconds() override { return 1700000000 + ns / 1000000000; }
  int64_t MonotonicNs() override { return ns; }
  void Advance(int64_t seconds) { ns += seconds * 1000000000; }
  int64_t ns = 1000LL * 1000000000;
};

// An IPv4 packet of total length `length`: UDP (17), addresses 10.0.0.2 ->
// 10.1.0.9, flags as given, `options` after the fixed header, payload bytes
// counting up. The header checksum is filled in.
EspBytes Ipv4Packet(uint32_t length, uint16_t flagsOffset = 0, const EspBytes& options = {});
// An IPv6 UDP packet of payload length `payload`: fd00::2 -> fd00::1:9.
EspBytes Ipv6Packet(uint32_t payload);
// The Internet checksum of bytes (0 when a filled-in checksum is right).
uint16_t InternetChecksum(const uint8_t* bytes, size_t n, uint32_t seed = 0);
