// The VPN session as the user interface sees it.
//
// The service hands the controller every complete IPC message (HandleIpc),
// ticks it about once a second (Tick) and ends it (Dispose). The controller
// tests each request against a permission table by session state, runs its
// handler from a handler table, reports a failed request as one Error
// message, and answers the user interface only through the service's
// IpcSender. It owns the tunnel session, the endpoint interrogator, the main
// and the tunnel poller and the 8-byte session key.
//
// Threads: everything runs on the main thread except GetCurrentPoller, the
// TunnelCBHandler services (GetTunnelPoller, GetPathMtu, GetCipher), Crypt and
// the SslCallback/ProxyHandler questions, which the tunnel thread may call.
#pragma once

#include <array>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "common/errorrecord.h"
#include "common/sessioncipher.h"
#include "common/sslcallback.h"
#include "common/url.h"
#include "common/vqpoller.h"
#include "common/vqproxysettings.h"
#include "logon/systeminterrogator.h"
#include "service/IpcUtil.h"
#include "service/hosteventmonitor.h"
#include "service/ipcsender.h"
#include "tunnel/tunnelcbhandler.h"
#include "tunnel/vpntunnel.h"

class StreamBuf;
class ClientConfig;
class TunnelConfig;
struct ssl_st;

// The StartTunnel answer from the tunnel's state; false (nothing appended)
// when out cannot grow.
bool CreateStartTunnelAck(StreamBuf& out, const TunnelConfig& tc, const ClientConfig& cc, ssl_st* ssl);
// The TLS connection's cipher description (ciphername, protocol, Kx, Au,
// Enc, Mac, export, KxBts, Ec).
void GetCipherDescription(ssl_st* ssl, std::map<std::string, std::string>* map);

#define SESSION_STATE_LIST(X) \
  X(UNKNOWN)                  \
  X(INIT)                     \
  X(CONNECTED)                \
  X(LOGON)                    \
  X(TUNNEL)                   \
  X(RESUME)                   \
  X(TUNNELOFF)                \
  X(DISCONNECT)               \
  X(DISCONNECTED)

enum class SessionState : int32_t {
#define SESSION_STATE_ENUM(name) name,
  SESSION_STATE_LIST(SESSION_STATE_ENUM)
#undef SESSION_STATE_ENUM
};
inline constexpr size_t kSessionStateCount = static_cast<size_t>(SessionState::DISCONNECTED) + 1;
// "UNKNOWN" for values outside the list.
const char* SessionStateName(SessionState state);

// The Error message for a record (type 2, version 0x10, IpcID 0): the type as
// a byte (id 1), eCode, exCode and sCode sign-extended (ids 2 to 4), the text
// (id 5). Appended to out; false (nothing appended) when it cannot grow.
bool CreateErrorMsg(StreamBuf* out, const ErrorRecord& record);
// The Alert message for a whole tunnel-protocol ALERT message. Every field is
// read inside alert; a part that does not fit gives an empty list. False
// (nothing appended) when out cannot grow.
bool CreateAlertMsg(StreamBuf* out, std::span<const uint8_t> alert);
// The Disconnect notice: the Error message for the record nested as element 2.
bool CreateDisconnectMsg(StreamBuf* out, const ErrorRecord& record);

class SessionController : public ProxyHandler,
                          public SslCallback,
                          public TunnelCBHandler,
                          public IpcHandler,
                          public SessionCipher,
                          public VpnEventSink {
 public:
  // Error codes the controller sets itself.
  enum ErrorCode : int32_t {
    ECODE_FAILED = 1,
    ECODE_VERSION = 2,
    ECODE_UNKNOWN_TYPE = 3,
    ECODE_INVALID_SERVER = 4,
    ECODE_NOT_ALLOWED = 5,
    ECODE_CONFIG = 6,
    ECODE_RESUME_TIMEOUT = 110,
  };
  static constexpr uint32_t kPathMtu = 1492;
  // The longest the disconnect waits for the tunnel to stop, in seconds.
  static constexpr int64_t kDisconnectWait = 8;

  // sender: the service's sending side (not owned), which outlives this.
  explicit SessionController(IpcSender* sender);
  ~SessionController() override;
  SessionController(const SessionController&) = delete;
  SessionController& operator=(const SessionController&) = delete;

  // ---- ProxyHandler ----
  bool UseProxy() override { return useProxy_; }
  uint32_t GetProxyCredential(ProxyInfo* info) override;

  // ---- SslCallback ----
  void HandleSslMsg(int, int, int, const void*, size_t) override {}
  void HandleSslInfo(int, int) override {}
  bool AcceptCertificate(X509_STORE_CTX* context) override;
  bool VerifyDomain(X509* certificate) override;
  bool GetClientCert(STACK_OF(X509_NAME) * caNames, X509** certificate, EVP_PKEY** key) override;
  int32_t Sign(X509* certificate, const uint8_t* data, uint32_t length, uint8_t* output,
               uint32_t capacity, int32_t padding) override;

  // ---- TunnelCBHandler ----
  VQPoller* GetTunnelPoller() override { return &tunnelPoller_; }
  uint32_t GetPathMtu(const Socket*) override { return kPathMtu; }
  void HandleTunnel(TunnelState state) override;
  // A record of an older generation than the tunnel's current one is passed
  // over: it speaks of a connection a restart has ended.
  void HandleTunnelReport(TunnelState state, uint64_t generation) override;
  void HandleAlert(std::span<const uint8_t> alert) override;
  SessionCipher* GetCipher() override { return this; }
  void HandleChannelFault() override;

  // ---- IpcHandler ----
  VQPoller* GetCurrentPoller() override;
  void HandleIpc(std::span<const uint8_t> message) override;
  void PostPoll() override {}
  void Tick() override;
  void Dispose(bool shutdownOption) override;
  bool IsQuestionVoid() const override { return EndedDuringWait(); }

  // ---- SessionCipher ----
  bool Crypt(const char* text, CryptText* out, bool encrypt) override;

  VQPoller* GetMainPoller() { return &mainPoller_; }
  SessionState GetState() const { return state_; }
  // Logs "[%s -> %s]" at level D and stores the state; every caller is trusted.
  void SetState(SessionState state);
  // CONNECTED to TUNNELOFF.
  bool IsSessionActive() const;
  // The tunnel is active, or its thread is in INIT, where a start or restart
  // asked may not have been taken yet: a stop must reach it. Decided from
  // one read of the tunnel's state.
  bool IsTunnelUnderWay() const;
  static bool IsActiveState(SessionState state);
  // Whether the permission table lets a message of this type through.
  static bool IsAllowed(SessionState state, uint32_t type);
  // Whether a message of this type is handled while a stop (TunnelOff's or
  // Disconnect's) pumps the main loop: nothing that would start a tunnel
  // again or nest a second TunnelOff.
  static bool IsAllowedWhileStopping(uint32_t type);

  ErrorRecord& GetErrorRecord() { return error_; }
  VpnTunnel& GetTunnel() { return tunnel_; }
  const Url& GetServer() const { return server_; }
  // The proxy settings of the last Connect that carried them, or null.
  const ProxySettings* GetProxySettings() const { return proxySettings_.get(); }
  const std::string& GetUserAgent() const { return userAgent_; }
  // Sends the record as an Error message (once per IPC message, never in
  // UNKNOWN), then empties its codes and text; text only labels the log line.
  void SendIPCErrorMsg(const char* text);

  // Ends the session: the tunnel is stopped (the main loop is pumped while it
  // stops), then TriggerDisconnect and Tick. Not re-entered.
  void DoDisconnect(bool sendShutdown);
  // Resets the tunnel configuration and moves to DISCONNECT; nothing once the
  // session is already ending.
  void TriggerDisconnect();

 private:
  using IpcFn = bool (SessionController::*)(std::span<const uint8_t>);

  // ---- handlers (each takes the whole message) ----
  bool HandleIPCUnhandled(std::span<const uint8_t> message);
  bool HandleIPCInit(std::span<const uint8_t> message);
  bool HandleIPCConnect(std::span<const uint8_t> message);
  bool DoSi(std::span<const uint8_t> message);
  bool HandleIPCStartTunnel(std::span<const uint8_t> message);
  bool HandleIPCReStartTunnel(std::span<const uint8_t> message);
  bool HandleIPCTunnelStatus(std::span<const uint8_t> message);
  bool CheckLogOptions(std::span<const uint8_t> message);
  bool HandleIPCTunnelOff(std::span<const uint8_t> message);
  bool HandleIPCDisconnect(std::span<const uint8_t> message);
  bool HandleIPCKeyChainOperation(std::span<const uint8_t> message);

  // ---- Connect (SessionControllerConnect.cpp) ----
  // Stores the server and the wishes, prepares the proxy layer, answers.
  bool LogonConnect(std::span<const uint8_t> message);

  // ---- tunnel control (SessionControllerTunnel*.cpp) ----
  // The 198-byte TunnelStatus notice with the status code and the
  // protocol's counters; asks for a fresh echo first.
  bool SendTunnelStatus(uint8_t status);
  // CONNECTED: the StartTunnel answer, or status 5 after a resumption.
  bool TunnelConnected();
  void TunnelResume();
  // A lost or ended tunnel: resumption or the end of the session. True when
  // the session is ending.
  bool Disconnected(bool checkResume);
  // One turn of the main loop while a stopping tunnel is waited for (defined
  // with DoDisconnect): false once the sender's poll ends the wait or
  // kDisconnectWait seconds have passed since start, true after PostPoll.
  bool PumpWhileTunnelStops(int64_t start);
  // The tunnel reads a state whose record has not been handled yet.
  bool IsTunnelRecordDue() const;
  // REACH_FAILED: gives up once the resumption has taken too long.
  void CheckResumeTimeout();
  static int64_t ResumeClock();
  // The tunnel's error records copied into the session's (under the tunnel
  // lock): the protocol's when it holds a code, else the tunnel's. During the
  // user's Disconnect only its type is taken, the codes and text left empty.
  void CopyTunnelError();
  void SetTlsHost(const std::string& host);
  // The StartTunnel answer appended to out, from the tunnel's state (defined
  // with the answer's builder); false when it could not be built.
  static bool CreateStartTunnelAck(StreamBuf& out, VpnTunnel& tunnel);
  // Reads the StartTunnel elements into the tunnel's configurations.
  void StoreStartTunnelElements(std::span<const uint8_t> elements);
  // The log-level wish of Init and Settings.
  void ApplyLogLevel(std::span<const uint8_t> message);
  // Builds and sends a header-only answer of the type.
  bool SendBareAnswer(IpcType type);
  // The probe rule of a resumption (Tick in RESUME).
  void TickResume();
  // Tick in DISCONNECT: the notice, the tunnel thread's end, DISCONNECTED.
  void FinishDisconnect();
  // Tick in TUNNEL with a proxy configuration pending: DoProxyConfig, then
  // ApplySystemProxy; a failure of the latter is reported to the user.
  void DoProxyStep();

  IpcSender* sender_;  // not owned
  VQPoller mainPoller_;
  VQPoller tunnelPoller_;
  Url server_;
  bool useProxy_ = true;
  std::unique_ptr<ProxySettings> proxySettings_;
  SystemInterrogator interrogator_;
  ErrorRecord error_{ErrorRecord::kTypeSession};
  std::array<IpcFn, kIpcTypeCount> handlers_{};
  SessionState state_ = SessionState::UNKNOWN;
  VpnTunnel tunnel_;
  // Monotonic seconds (ResumeClock): a wall-clock step must neither end a
  // resumption early nor keep it waiting.
  int64_t netChangeTime_ = 0;
  int64_t lastProbeTime_ = 0;
  // Guarded by keyLock_: Crypt reads it on the tunnel thread.
  uint8_t sessionKey_[8] = {};
  // The host the appliance's certificate must name; guarded by keyLock_
  // (VerifyDomain runs on the tunnel thread).
  std::string tlsHost_;
  mutable VQMutex keyLock_;
  // The user-agent text given to the proxy layer.
  std::string userAgent_;
  // Seconds of the resumption after which REACH_FAILED ends the session.
  static constexpr int64_t kResumeTimeout = 26;
  bool netChanged_ = false;
  // The proxy step a host event or a restart owed the next CONNECTED, kept
  // when a loss on an unchanged path clears netChanged_ to resume by probes.
  bool proxyStepOwed_ = false;
  bool proxyConfigPending_ = false;
  bool errorSent_ = false;
  bool inDisconnect_ = false;
  // Stops (TunnelOff, Disconnect) whose pump runs now, nested included.
  int stopsPumping_ = 0;
  // The state of the last tunnel record handled.
  TunnelState lastTunnelState_ = TunnelState::UNKNOWN;

  // ---- user questions (begin)
 public:
  // SslCallback: the chain of the last GetClientCert answer on this thread.
  void TakeClientChain(STACK_OF(X509) * *chain) override;

 private:
  // Shows the certificate with the verification code to the user and waits:
  // 0 reject (also when no answer came), 1 this process, 2 permanently.
  uint8_t AskCertAccept(X509* certificate, int32_t code);
  // The user interface's own certificates: the chain it sends, the key it
  // keeps (signing through SignData).
  bool GetBuiltInClientCert(STACK_OF(X509_NAME) * caNames, X509** certificate, EVP_PKEY** key);
  // The host the appliance's certificate must name, in lower case.
  std::string GetTlsHost() const;
  // Sends the question and waits for its answer (null without one), with
  // the tunnel lock's levels released when asked on the tunnel thread.
  std::unique_ptr<StreamBuf> AskUser(StreamBuf& message);
  // After a question's wait: whether the session ended meanwhile (on the
  // tunnel thread: whether its tunnel was asked to stop or to restart), so
  // that the answer must not be used.
  bool EndedDuringWait() const;
  // Set while DoSi runs: a DoSi that arrives during its waits is refused.
  bool inDoSi_ = false;
  // ---- user questions (end)

  // ---- host events (begin)
 public:
  // ---- VpnEventSink (main thread) ----
  bool GetVpnServerAddr(SockAddrBuf* address) override;
  ClientConfig& GetClientConfig() override;
  TunnelConfig& GetTunnelConfig() override;
  VQMutex& GetConfigLock() override;
  std::string GetVpnIffName() override;
  void HandleNetworkEvent(uint32_t bits) override;
  void HandlePowerEvent(uint32_t code) override;
  void HandleUserSessionEvent(uint32_t code) override;
  void HandleIdleEvent(uint32_t code, uint32_t idleSeconds) override;

  VpnEvent& GetEventMonitor() { return eventMonitor_; }
  // The SystemEvent notice (type 13, version 0x10, IpcID 0, 36 bytes): the
  // class (id 1) and the value's low byte (id 2). False (nothing appended)
  // when out cannot grow.
  static bool CreateSystemEventMsg(StreamBuf* out, uint8_t eventClass, uint8_t value);
  enum SystemEventClass : uint8_t {
    EVENT_NETWORK = 1,
    EVENT_POWER = 2,
    EVENT_USER_SESSION = 3,
    EVENT_IDLE = 4,
  };
  static constexpr uint32_t kPowerDeviceSleep = 5;

 private:
  bool SendSystemEvent(uint8_t eventClass, uint32_t value);
  // Declared after the tunnel: destroyed (its watches stopped) before it.
  VpnEvent eventMonitor_{this};
  // ---- host events (end)
};
