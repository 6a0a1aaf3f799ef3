// The client side of the tunnel protocol inside the TLS connection to the
// appliance: framing and reassembly of the messages read from the TLS
// stream, the protocol state machine from VERSION to ESTABLISHED and its
// close, and every message the client sends.
//
// One VelmProto lives in each VpnTunnel and serves every connection of it.
// Threads: every operation runs on the tunnel thread, except those marked
// (main), which the tunnel calls on the main thread serialised with the
// tunnel thread (under its lock). The flags and counters are atomics so that
// the main thread may read them at any time.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string_view>

#include "common/errorrecord.h"
#include "common/flowtable.h"
#include "common/streambuf.h"
#include "common/vqcompress.h"
#include "common/vqproto.h"
#include "tunnel/esp.h"
#include "tunnel/packetfilter.h"

class TunnelHost;
class ClientConfig;
class TunnelConfig;

class VelmProto : public EspOwner {
 public:
  // Seconds without an answer from the appliance after which a handshake
  // step, or a CLOSING without SHUTDOWN_ACK, ends the connection with eCode
  // ETIMEDOUT (no SHUTDOWN is sent for it).
  static constexpr int64_t kStepTimeoutSec = 30;
  // Largest reassembled message an extended first fragment may announce.
  static constexpr uint64_t kMaxExtSize = 65536;
  // Extended messages collected at the same time.
  static constexpr size_t kMaxReassembly = 16;
  // Bytes kept from reads inside a handler (the nested poll passes of the
  // ESP probes and the PAC download); past it the stream stops reading.
  static constexpr uint64_t kMaxDeferred = 256 * 1024;
  // Bytes of the session token in TEAM and RESUME_REQ.
  static constexpr uint32_t kTokenLength = 16;
  // Bytes of the DISCARD sent after VERSION_ACK.
  static constexpr uint32_t kDiscardLength = 1504;
  // LZ4 output of the send path, and the decompression buffer (written 4
  // bytes in, so that a decompressed packet keeps the header room).
  static constexpr uint32_t kCmpBufferSize = 1521;
  static constexpr uint32_t kDecompressCapacity = kCmpBufferSize - 4;
  // Keep-alive: an echo after this many seconds without TLS traffic, and a
  // stale check at most once per kStaleCheckSec.
  static constexpr int64_t kKeepAliveIdleSec = 29;
  static constexpr int64_t kStaleCheckSec = 59;

  // host: the owning tunnel (not owned); it outlives this object.
  explicit VelmProto(TunnelHost* host);
  ~VelmProto() override;
  VelmProto(const VelmProto&) = delete;
  VelmProto& operator=(const VelmProto&) = delete;

  // ---- connection ----
  // Opens a fresh connection's protocol: clears what a previous connection
  // left (receive buffer, reassembly), state INIT, sends VERSION. Answers the
  // send's result; false in ESTABLISHED.
  bool EstablishTunnel();
  // Opens a resumed connection: stops the lost connection's ESP channel,
  // sends RESUME_REQ with the old tunnel's token, addresses, servers and
  // agreed features, then DISCARD, and enters RESUMING. False (nothing sent)
  // in ESTABLISHED, without a usable token, or when a send fails.
  bool ResumeTunnel();
  // Does what the current state calls for (sends the next handshake
  // message, SHUTDOWN in CLOSING, the reset in ESTABLISHED). True unless a
  // message that the state calls for could not be sent.
  bool ContinueProto();
  // Ends the protocol: with sendShutdown the state becomes CLOSING (SHUTDOWN
  // follows through ContinueProto), else CLOSED. Nothing in CLOSING or
  // CLOSED. True when the state changed.
  bool ShutdownTunnel(bool sendShutdown);
  // (main) The tunnel's restart: CLOSED without HandleVelmProto.
  void SetClosed();
  // CLOSING or CLOSED. Logs "State[%d]" at level D.
  bool IsClosed() const;
  // (main) The resume decision after a loss: resumable when the appliance
  // asked for it (exCode ERROR_RESUME) or the protocol was not closing.
  // Either way ESP stops, the error is cleared and the state is CLOSED
  // (without HandleVelmProto), ready for the next connection.
  bool CheckResume();
  // ESP came up or went away: espEnabled, espActive and the
  // configuration's doEsp follow on.
  void SetEspEnabled(bool on) override;

  // ---- data ----
  // The TLS stream's read buffer: takes its bytes (the buffer is emptied)
  // and handles every whole message. False is fatal for the connection: a
  // bad header or a bad fragment; the tunnel disconnects. Inside a handler
  // (a nested read) the bytes wait for the message in hand; once
  // kMaxDeferred are waiting, the buffer is left full and not to be cleared
  // (the stream stops reading, the kernel pushes back) until the outer call
  // takes its bytes and hands it back emptied.
  bool Receive(StreamBuf& in);
  // The tun stream's read buffer: frames its IP packets and sends them.
  // Answers the result of the last send (true when nothing was sent). An
  // IPv4 length below 20 or beyond the tun buffer's reach, and any version
  // but 4 and 6, cost the bytes buffered, never a stall.
  bool SendPacket(StreamBuf& in);
  // One inbound packet after 4 bytes of header room (a DATA message, or a
  // packet the ESP channel decrypted): length counts the room too. Packets
  // shorter than an IP header, of another version, or that do not
  // decompress are dropped. Always true.
  // The bytes lie in a buffer of the tunnel thread's own (the receive
  // buffer, the ESP datagram buffer) that the filter may rewrite in place.
  bool ProcessInPacket(const uint8_t* message, uint16_t length, bool compressed) override;
  // The ESP channel reports a new MTU from the appliance: stored as the
  // tunnel MTU and on the tun interface when ESP is enabled.
  void UpdateEspMtu(uint16_t mtu) override;
  // The TLS stream's tick, about once a second, in every state: echoes and
  // the handshake and closing timers.
  void HandleTick();
  // (main) The first tick from now sends an ECHO_REQ.
  void RequestEcho() { echoPending.store(true, std::memory_order_relaxed); }
  bool SuspendEsp();
  void SendDeviceSleep();

  ProtoState GetState() const { return state_.load(std::memory_order_relaxed); }
  // Type 4; exCode is the SHUTDOWN reason (protocol error code).
  ErrorRecord& GetErrorRecord() { return error_; }

  // ---- flags other parts read (and ESP sets through SetEspEnabled) ----
  std::atomic<bool> flowOn{true};
  std::atomic<bool> resuming{false};
  std::atomic<bool> cmpEnabled{false};
  std::atomic<bool> espEnabled{false};
  std::atomic<bool> echoPending{false};
  std::atomic<bool> gcmEnabled{false};
  std::atomic<bool> canSuspendEsp{false};
  std::atomic<bool> espActive{false};
  std::atomic<uint32_t> version{kProtoVersion12};
  std::atomic<uint16_t> tunnelMtu{1492};
  std::atomic<uint32_t> roundTrip{0};
  std::atomic<bool> echoOutstanding{false};
  // Counters of the data path (relaxed; never reset).
  std::atomic<uint64_t> pktSent{0}, pktSentCmp{0}, pktRecv{0}, pktRecvCmp{0};
  std::atomic<uint64_t> bytesSent{0}, bytesSaved{0}, bytesRecv{0}, bytesGained{0};

  // Monotonic seconds (VQClock::MonotonicNs) of the last TLS traffic: a
  // message read, or one sent successfully.
  int64_t GetLastActivity() const { return lastActivity_; }
  // Bytes of the TLS connection left the socket: the connection is alive on
  // the way out. A message only queued behind a peer that stopped reading
  // does not count, so the keep-alive and the stale rule still run.
  void NoteSslWritten() { lastActivity_ = lastSslWritten_ = NowSeconds(); }

  // One of each per protocol object; the ESP channel and the filter use them
  // on the tunnel thread (the flow table is also safe on other threads).
  Compressor& GetCompressor() { return compressor_; }
  FlowTable& GetFlowTable() { return flows_; }
  Esp& GetEsp() { return esp_; }
  TunnelPktFilter& GetFilter() { return filter_; }

  // ---- EspOwner ----
  uint32_t GetEspProtoVersion() override { return version.load(std::memory_order_relaxed); }
  ProtoState GetEspProtoState() override { return GetState(); }
  bool IsCmpEnabled() override { return cmpEnabled.load(std::memory_order_relaxed); }
  Compressor* GetEspCompressor() override { return &compressor_; }
  FlowTable* GetEspFlowTable() override { return &flows_; }

  // The message builders write into the send buffer; the caller sends.
  bool CreateMTCapex(StreamBuf& out, ClientConfig& cc);
  bool CreateMTClientAddrInfo(StreamBuf& out, ClientConfig& cc);
  bool CreateMTClientAddrInfo_v1(StreamBuf& out, ClientConfig& cc);

 private:
  using Handler = void (VelmProto::*)(std::span<const uint8_t> msg);

  // state
  void SetState(ProtoState next);
  static bool IsAccepted(ProtoState state, uint8_t type);
  bool WaitsForAppliance() const;
  void CheckTimers(int64_t now);

  // framing (velmproto_receive.cpp)
  static bool IsTPHdrValid(const uint8_t* hdr);
  bool ReceiveExtended(std::span<const uint8_t> fragment);
  // Hands the message to its handler when the state accepts its type.
  bool Dispatch(std::span<const uint8_t> msg);
  void ResetFraming();
  // Hands a paused nested read's buffer back emptied: the stream reads again.
  void ResumePausedRead();

  // sending (velmproto_build.cpp)
  bool SendMessage(const uint8_t* bytes, uint32_t length);
  bool SendSendBuffer();
  bool SendVersion();
  bool SendVersionAck();
  bool SendTeam();
  bool SendClientVersion();
  bool SendClientAddrInfo();
  bool SendShutdown();
  bool SendEmpty(uint8_t type);
  bool SendEchoRequest();
  bool SendEchoResponse(std::span<const uint8_t> echoBody);
  bool SendCapex();
  // The 16 bytes of the session token (ClientConfig's text, decrypted and
  // Base64-decoded) into out; every intermediate copy is wiped. False when
  // there is no usable token.
  bool ReadSessionToken(uint8_t* out);
  // Resumption (velmproto_resume.cpp): the RESUME_REQ of the old tunnel
  // into a reserved, zero-filled block of exactly size bytes (the size that
  // ResumeReqSize answers); false when the writes do not fill it.
  bool CreateMTResumeReq(uint8_t* block, uint32_t size, const uint8_t* token);
  bool CreateMTResumeReq_v1(uint8_t* block, uint32_t size, const uint8_t* token);
  uint32_t ResumeReqSize();
  void SendKA();
  bool SendDiscard();

  // handlers (velmproto_handshake.cpp, velmproto_data.cpp)
  void Handle_MT_UNHANDLED(std::span<const uint8_t> msg);
  void Handle_MT_DATA(std::span<const uint8_t> msg);
  void Handle_MT_SHUTDOWN(std::span<const uint8_t> msg);
  void Handle_MT_SHUTDOWN_ACK(std::span<const uint8_t> msg);
  void Handle_MT_ALERT(std::span<const uint8_t> msg);
  void Handle_MT_FLOW_DUMP_REQ(std::span<const uint8_t> msg);
  void Handle_MT_RESUME_ACK(std::span<const uint8_t> msg);
  void Handle_MT_VERSION(std::span<const uint8_t> msg);
  void Handle_MT_VERSION_ACK(std::span<const uint8_t> msg);
  void Handle_MT_AUTH_ACK(std::span<const uint8_t> msg);
  void Handle_MT_CAPEX(std::span<const uint8_t> msg);
  void Handle_MT_CLIENT_VERSION_ACK(std::span<const uint8_t> msg);
  void Handle_MT_CLIENT_CONFIG(std::span<const uint8_t> msg);
  void Handle_MT_ECHO_REQ(std::span<const uint8_t> msg);
  void Handle_MT_ECHO_RSP(std::span<const uint8_t> msg);
  void Handle_MT_DISCARD(std::span<const uint8_t> msg);
  void Handle_MT_FLOW_OFF(std::span<const uint8_t> msg);
  void Handle_MT_FLOW_ON(std::span<const uint8_t> msg);
  void Handle_MT_ESP_CONFIG(std::span<const uint8_t> msg);
  void Handle_MT_ESP_SUSPEND(std::span<const uint8_t> msg);
  void Handle_MT_ESP_RESUME(std::span<const uint8_t> msg);

  // A short or inconsistent message: exCode 4 with the text, SHUTDOWN.
  void ProtocolError(const char* text);
  bool SetESPConfig(std::span<const uint8_t> body);
  void LogAlert(std::span<const uint8_t> body, bool* wellFormed);
  void CalcMtu();
  void EnterEstablished();
  // The clock of every timer here: monotonic seconds.
  static int64_t NowSeconds();
  bool SendDataMessage(std::span<const uint8_t> packet);
  // The packet filter's verdicts on a whole IPv4 or IPv6 packet, whether an
  // outbound one goes over ESP, and that send (velmproto_data.cpp).
  bool PassesOut(std::span<const uint8_t> packet, uint8_t ipVersion);
  bool PassesIn(std::span<const uint8_t> packet, uint8_t ipVersion);
  bool TakesEsp(std::span<const uint8_t> packet, uint8_t ipVersion);
  bool SendOverEsp(std::span<const uint8_t> packet, uint8_t ipVersion);

  TunnelHost* host_;  // not owned
  std::atomic<ProtoState> state_{ProtoState::INIT};
  ErrorRecord error_{ErrorRecord::kTypeTunnel};
  StreamBuf sendBuf_;
  StreamBuf recvBuf_;
  StreamBuf tunBuf_;
  // Bytes that arrived while a handler ran (nested poll passes).
  StreamBuf deferred_;
  // A nested read's buffer left holding its bytes, stream paused; the outer
  // Receive takes them. Not owned: the stream's, alive while it dispatches.
  StreamBuf* pausedIn_ = nullptr;
  bool inReceive_ = false;
  // Changes whenever the framing state is dropped (a new connection).
  uint64_t framingGeneration_ = 0;
  std::map<uint16_t, std::unique_ptr<StreamBuf>> reassembly_;
  int64_t lastActivity_ = 0;
  int64_t lastStaleCheck_ = 0;
  int64_t lastSslWritten_ = 0;  // bytes last left the TLS socket
  // When the current handshake step (or CLOSING) began waiting.
  int64_t stepStarted_ = 0;
  Compressor compressor_;
  FlowTable flows_;
  TunnelPktFilter filter_{this, host_, &flows_};
  // The D line of the appliance's echo requests.
  LogThrottle echoLog_;
  Esp esp_{this, host_};
  uint8_t cmpBuf_[kCmpBufferSize] = {};
  uint8_t decmpBuf_[kCmpBufferSize] = {};

  static const Handler kHandlers[kMsgTypeCount];
};
