// Esp: the ESP-over-UDP data channel beside the TLS tunnel. It starts the
// crypto from the appliance's ESP configuration, checks the path with a NAT
// probe and an MTU probe (nested passes of the tunnel poller), and then
// carries IPv4 and IPv6 packets as ESP datagrams: whole, fragmented, or
// answered locally with ICMP "too big". It answers the appliance's control
// messages and keeps the UDP path alive with a one-byte 0xFF datagram.
//
// One Esp belongs to each tunnel protocol (its EspOwner) and reaches the
// tunnel session through TunnelHost. Threads: every operation runs on the
// tunnel thread, except Stop, which the session may also call on the main
// thread serialised with the tunnel thread (never during a stream event).
#pragma once

#include <cstdint>
#include <span>

#include "common/datagrambatch.h"
#include "common/espcrypto.h"
#include "common/log.h"
#include "common/vqdns.h"
#include "common/vqproto.h"

class Compressor;
class FlowTable;
class TunnelHost;

// The channel's state; names as logged by EspStateName.
enum class EspState : uint8_t {
  EspIdle = 0,
  EspConnect = 1,      // NAT probe
  EspMtuValidate = 2,  // MTU probe
  EspRun = 3,
  EspClosed = 4,
};
inline constexpr uint32_t kEspStateCount = 5;
const char* EspStateName(EspState state);

// What the channel needs of the tunnel protocol that holds it. Implemented by
// VelmProto; every call is made on the tunnel thread.
class EspOwner {
 public:
  virtual ~EspOwner() = default;
  // Negotiated protocol version (major << 16 | minor; 0x10001 is 1.1).
  virtual uint32_t GetEspProtoVersion() = 0;
  // The protocol's state now; the channel's start gives up when it is no
  // longer ESP_CONFIG after a nested poll pass.
  virtual ProtoState GetEspProtoState() = 0;
  // LZ4 agreed for outbound packets.
  virtual bool IsCmpEnabled() = 0;
  // Compressor and flow table for the send path; null: send uncompressed.
  virtual Compressor* GetEspCompressor() = 0;
  virtual FlowTable* GetEspFlowTable() = 0;
  // ESP came up or went away: sets espEnabled, espActive and the
  // configuration's doEsp.
  virtual void SetEspEnabled(bool on) = 0;
  // One inbound packet (LZ4 block when compressed) of length - 4 bytes that
  // follows 4 bytes of header room at message; the inbound DATA path.
  virtual bool ProcessInPacket(const uint8_t* message, uint16_t length, bool compressed) = 0;
  // The appliance announced an MTU while the channel runs.
  virtual void UpdateEspMtu(uint16_t mtu) = 0;
};

class Esp {
 public:
  static constexpr uint32_t kBufferSize = 1626;  // compression and datagram buffers
  static constexpr uint32_t kSendBatch = 64;     // datagrams gathered before a write
  static constexpr uint16_t kDefaultMtu = 1492;
  static constexpr uint16_t kFallbackMtu = 1452;
  static constexpr uint16_t kMinMtu = 1200;
  static constexpr uint16_t kMaxMtu = 1500;
  static constexpr int kProbeSliceMs = 300;
  static constexpr int64_t kKeepAliveSec = 19;  // KA when lastSend + 19 < now
  static constexpr uint8_t kKeepAliveByte = 0xFF;
  // Next-header values.
  static constexpr uint8_t kNextIPv4 = 4;
  static constexpr uint8_t kNextIPv6 = 41;
  static constexpr uint8_t kNextCompressed = 128;
  static constexpr uint8_t kNextControl = 255;
  // Control message types.
  enum ControlType : uint8_t {
    CTRL_NAT11 = 0,
    CTRL_DISCARD = 1,
    CTRL_ECHO_REQ = 2,
    CTRL_ECHO_RSP = 3,
    CTRL_MTU = 4,
    CTRL_NAT12 = 5,
  };
  static constexpr uint32_t kControlHeader = 4;
  static constexpr uint32_t kNat11Size = 16;
  static constexpr uint32_t kNat12Size = 48;
  static constexpr uint32_t kMtuMsgSize = 8;

  // owner and host are not owned and outlive the channel.
  Esp(EspOwner* owner, TunnelHost* host);
  ~Esp();
  Esp(const Esp&) = delete;
  Esp& operator=(const Esp&) = delete;

  // Both ends of the connected UDP transport (ports in host order).
  void SetEspAddress(const SockAddrBuf& local, uint16_t localPort, const SockAddrBuf& remote,
                     uint16_t remotePort);
  // Starts the channel with TunnelConfig's espConfig: crypto, ESP MTU, NAT
  // and MTU probes (pumping the tunnel poller for at most about 4.8 s). True
  // when it runs; in every case the owner's SetEspEnabled gets the answer. A
  // start that fails leaves the channel EspClosed with its crypto reset, so
  // that a later start can succeed.
  bool Start();
  // Back to EspClosed: addresses cleared, MTUs 1492, crypto reset. Stopping
  // a closed channel changes only the mode.
  void Stop();

  // Outbound IP packets from the protocol's send path; false unless the
  // channel runs and the packet (or every fragment) was written.
  bool SendPacket(std::span<const uint8_t> packet);
  bool SendPacket6(std::span<const uint8_t> packet);
  // One datagram read from the UDP socket, decrypted in place. Every
  // datagram is handled or dropped (counted, rate-limited log) and the answer
  // is true: nothing the peer sends, nor an echo answer that cannot be sent,
  // ends the tunnel.
  bool Receive(std::span<uint8_t> datagram);
  // Once a second from the protocol's tick while ESP is enabled: the
  // keep-alive after 20 s without a send.
  void Tick();

  // Corked (only while the channel runs), the datagrams of the running poll
  // pass are sealed into the send batch and leave together, in order, from
  // Uncork or when kSendBatch are held. A send then answers true once its
  // datagram is queued; one that the socket does not take is dropped and
  // counted in GetSendFailures, never queued again. Uncorked, every send
  // leaves at once. The tunnel thread corks and uncorks.
  void Cork();
  void Uncork();
  bool IsCorked() const { return corked_; }
  // Datagrams gathered in the send batch that have not been written yet.
  bool HasGathered() const { return out_.Count() > 0; }

  // While the path is in doubt (an ICMP error anyone could have forged):
  // the MTU probe, as the start sends it, whose authenticated answer proves
  // the path (the appliance takes every echo request for an MTU probe). One
  // asked for during a write leaves right after it. False unless the
  // channel runs and the probe was sent, gathered or set to follow.
  bool ProbePath();
  // Datagrams that passed Decap: only the appliance can have sent them.
  uint64_t GetAuthenticated() const { return authenticated_; }
  // Answers to ProbePath's probes (whole echo responses while running): a
  // round trip, which the appliance's own datagrams alone do not show.
  uint64_t GetPathAnswers() const { return pathAnswers_; }

  // A new in-MTU from the owner (protocol 1.1): taken when within 1200..1500,
  // and the ESP MTU recomputed.
  void SetInMtu(uint16_t mtu);

  EspState GetState() const { return state_; }
  uint32_t GetMode() const { return mode_; }
  uint16_t GetEspMtu() const { return espMtu_; }
  uint16_t GetInMtu() const { return inMtu_; }
  EspCrypto& GetCrypto() { return crypto_; }
  // Datagrams that could not be sealed or written (echo answers and
  // keep-alives included).
  uint64_t GetSendFailures() const { return sendFailures_; }

  // Exposed for tests of the MTU rules: the ESP MTU for in-MTU m with the
  // current crypto and remote family; espMtu unchanged when m is out of range.
  void CalcEspMtu(uint16_t m);

 private:
  using Sender = bool (Esp::*)();

  bool SetState(EspState next);
  void DoProbe(EspState probeState, Sender sender, int tries);
  // The protocol and the transport still stand after a nested poll pass.
  bool StartStillValid();
  bool SendNatProbe();
  bool SendMtuProbe();
  bool Send(const uint8_t* payload, uint32_t length, uint8_t nextHeader);
  // The send batch's next buffer, written out first when the batch is full;
  // null when it stays full (a send from inside its write).
  uint8_t* NextSlot();
  // Writes the batch; true when every datagram of it left.
  bool Flush();
  // Datagrams not sent: counted, and told in a W line at most once a second.
  void CountUnsent(uint64_t datagrams);
  // The echo request of espMtu bytes of 0xEE: the MTU probe.
  bool SendEchoProbe();
  bool SendIpPacket(std::span<const uint8_t> packet, bool ipv6);
  bool SendKA();
  bool SendFragment(std::span<const uint8_t> packet);
  bool SendTooBig6(std::span<const uint8_t> packet);
  bool SendFragNeeded4(std::span<const uint8_t> packet);
  bool ProcessControlMsg(std::span<const uint8_t> message);
  void CompareNat11(std::span<const uint8_t> message);
  void CompareNat12(std::span<const uint8_t> message);
  bool AnswerEcho(std::span<const uint8_t> message, uint16_t declared);
  void HandleMtuMsg(std::span<const uint8_t> message);
  bool DiscardMsg(uint32_t size);
  void EspProbeComplete(bool success);
  void MtuProbeComplete(bool success);
  // The MTU the ICMP answers advertise: min(tunnel MTU, ESP MTU).
  uint16_t AdvertisedMtu();
  // The longest payload whose datagram fits the datagram buffer.
  uint32_t MaxSendPayload() const;
  static int64_t NowSec();

  EspOwner* owner_;   // not owned
  TunnelHost* host_;  // not owned
  EspCrypto crypto_;
  uint32_t mode_ = 0;
  SockAddrBuf remote_{};
  SockAddrBuf local_{};
  uint16_t remotePort_ = 0;
  uint16_t localPort_ = 0;
  uint16_t inMtu_ = kDefaultMtu;
  uint16_t espMtu_ = kDefaultMtu;
  EspState state_ = EspState::EspIdle;
  int64_t lastSend_ = 0;  // monotonic seconds
  uint64_t sendFailures_ = 0;
  uint64_t authenticated_ = 0;
  uint64_t pathAnswers_ = 0;
  // Lines of what a peer can cause per datagram: one a second, with a count.
  LogThrottle unsentLog_;
  LogThrottle decapLog_;
  LogThrottle nextHeaderLog_;
  LogThrottle echoLog_;
  LogThrottle mtuLog_;
  LogThrottle shortLog_;
  bool corked_ = false;
  bool flushing_ = false;
  bool probeDue_ = false;  // a path probe asked for during a write
  alignas(16) uint8_t cmpBuf_[kBufferSize] = {};
  // Datagrams are sealed in place in the send batch's buffers.
  DatagramBatch out_{kSendBatch, kBufferSize};
  // Fragments and ICMP answers are built here, apart from the datagram buffer.
  alignas(16) uint8_t fragBuf_[kBufferSize] = {};
};
