// VpnTunnel: the tunnel session of one SessionController. It owns the tunnel
// thread "TunSession", the TUNLIPC control channel between that thread and
// the main thread, the connections to the appliance (TLS, ESP over UDP), the
// tun stream, and by value the protocol engine, the client and tunnel
// configurations and the tun interface.
//
// The control channel is an AF_UNIX stream pair. End A belongs to the tunnel
// thread, end B to the main thread (its reader is the owner, TunnelCBHandler).
// Records (host byte order): call (1 byte), option (4), total length with the
// 9-byte header (4), payload. Towards the tunnel thread (written on end B by
// the main thread, and by the tunnel thread to itself): 1 INIT, 2 connect
// (option: time-out in seconds), 3 state (option: TunnelState), 4 continue
// (option: the TunnelState answered, 0 for any), 5 device sleep, 6 close the
// connections (option bit 1: the tun device too; bit 2: a restart's close),
// 7 stop (option 1: send SHUTDOWN first), 0 and 8..255 dispose. Towards the
// main thread (end A): 10 state changed (payload: the generation it was
// written in, see IsCurrentReport), 11 ALERT message as payload.
//
// Every state change passes through that queue: the tunnel thread posts its
// own changes to itself, so they are handled in one order with the main
// thread's requests, and each reaches the owner as record 10, which the owner
// answers with Continue when the tunnel is to take its next step.
//
// A restart is asked on the main thread while the tunnel thread may sit in
// an unlocked wait of the connection it ends (a question to the user, the
// user's PAC download). Until the thread reaches the restart's close record,
// everything it does belongs to that old connection (IsSuperseded): its
// events close the old streams, it posts nothing, a nested poll holds the
// records back for the loop's own level, and questions and downloads give up.
//
// Threads: the operations under "main thread" are called by the session
// controller on the main thread only; the TunnelHost operations and every
// stream event run on the tunnel thread. The owner must call UnInitialize
// before it destroys the tunnel; the destructor does not stop the thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Linux/vpninterface.h"
#include "common/errorrecord.h"
#include "common/log.h"
#include "common/stream.h"
#include "common/streambuf.h"
#include "common/transport.h"
#include "common/vqthread.h"
#include "tunnel/clientconfig.h"
#include "tunnel/tunnelcbhandler.h"
#include "tunnel/tunnelconfig.h"
#include "tunnel/tunnelhost.h"
#include "tunnel/tunnelstate.h"
#include "tunnel/velmproto.h"

struct ssl_st;
using SSL = struct ssl_st;

class SslCallback;

class VpnTunnel : public StreamHandler, public TunnelHost {
 public:
  // Record calls of the control channel.
  enum Call : uint8_t {
    CALL_DISPOSE0 = 0,
    CALL_INIT = 1,
    CALL_CONNECT = 2,
    CALL_SET_STATE = 3,
    CALL_CONTINUE = 4,
    CALL_DEVICE_SLEEP = 5,
    CALL_CLOSE = 6,
    CALL_STOP = 7,
    CALL_DISPOSE = 8,
  };
  // Option bits of CALL_CLOSE.
  static constexpr uint32_t kCloseTun = 1;
  static constexpr uint32_t kCloseRestart = 2;
  static constexpr uint32_t kRecordHeaderSize = 9;
  // A record longer than this is not one: the channel is closed. Fits the
  // largest ALERT message (16-bit length) with the header.
  static constexpr uint32_t kMaxRecordSize = 65535 + kRecordHeaderSize;
  static constexpr uint64_t kReadChunk = 6000;
  static constexpr int kPollMs = 2000;
  static constexpr int kConnectTimeoutSec = 30;
  static constexpr uint16_t kDefaultPathMtu = 1492;
  // The ESP socket's receive queue: a download burst between two reads.
  static constexpr int kEspReceiveBuffer = 4 * 1024 * 1024;
  // After the peer's error on the ESP socket, how long the channel waits for
  // an authenticated datagram before it takes the error path: the
  // keep-alive's.
  static constexpr int64_t kEspDoubtSec = 20;
  // Bytes the TLS stream may hold unsent before DATA messages are dropped: a
  // peer that stops reading must not grow the service without bound.
  // Control messages are always queued.
  static constexpr uint64_t kMaxSslQueued = 1024 * 1024;
  // Bytes unsent past which the appliance is no longer read: each of its
  // requests queues an answer, so a peer that sends without reading would
  // grow the queue with control messages. Reads go on from half of it.
  static constexpr uint64_t kMaxSslBacklog = 4 * 1024 * 1024;
  // The port marker file in the program's directory.
  static constexpr const char* kPortFile = "qrc.vlm";
  // How long a forced stop waits for the thread to end, and how often it
  // wakes the thread again meanwhile.
  static constexpr int kForcedStopMs = 10000;
  static constexpr int kForcedStopWakeMs = 100;

  // owner: the session controller (not owned), which outlives the tunnel.
  explicit VpnTunnel(TunnelCBHandler* owner);
  ~VpnTunnel() override;
  VpnTunnel(const VpnTunnel&) = delete;
  VpnTunnel& operator=(const VpnTunnel&) = delete;

  // ---- StreamHandler (tunnel thread) ----
  // Runs the event table's entry for the event under the tunnel lock.
  void HandleEvent(Stream* stream, int32_t event, uint64_t arg) override;

  // ---- TunnelHost (tunnel thread) ----
  ClientConfig& GetClientConfig() override { return clientConfig_; }
  TunnelConfig& GetTunnelConfig() override { return tunnelConfig_; }
  TunnelCBHandler* GetOwner() override { return owner_; }
  bool AddHostRoute(uint32_t address, bool viaTunnel) override;
  void AddHostRoute6(const uint8_t* address16, bool viaTunnel) override;
  uint16_t GetSslPathMtu() override;
  uint16_t GetMss() override;
  uint16_t GetSslOverhead() override;
  bool IsSslIPv6() override;
  bool WriteSsl(const uint8_t* data, uint32_t length) override;
  uint64_t GetSslQueued() override;
  bool WriteTun(const uint8_t* packet, uint32_t length) override;
  uint16_t GetEspPathMtu() override;
  bool WriteEsp(const uint8_t* datagram, uint32_t length) override;
  uint32_t WriteEspBatch(DatagramBatch& batch) override;
  VQPoller* GetTunnelPoller() override { return owner_->GetTunnelPoller(); }
  void HandleVelmProto(ProtoState state) override;
  void DispatchAlert(const uint8_t* message, uint32_t length) override;
  bool HasEspTransport() override { return esp_ != nullptr; }
  bool PostDisconnected() override;
  bool UpdateMtu(uint16_t mtu) override;

  // ---- main thread ----
  // Starts the thread and waits (at most 2.1 s) for its channel, then posts
  // INIT and waits for it to be handled. True when the thread runs with its
  // channel; a thread that did not come up in time is ended and joined.
  bool Initialize();
  // Stores host:port and posts CONNECTING and a connect; true when written.
  bool Start(const std::string& host, uint16_t port);
  // Reconnects to the same appliance with the user's wishes kept and a fresh
  // configuration (closing the tun device with closeTun).
  bool ReStart(bool closeTun);
  // Posts RESUMING and a connect.
  bool Resume();
  // Posts the continue record when go is set, with the state whose report
  // it answers: the tunnel takes it only for a step that waits for it
  // (NEGOTIATING, TUNNELCONFIG, CONNECTED, DISCONNECTED) while still in that
  // state; a late answer must not continue the step after it. UNKNOWN:
  // whatever the state.
  void Continue(bool go, TunnelState answered = TunnelState::UNKNOWN);
  // Asks the tunnel to stop (SHUTDOWN first when sendShutdown and connected).
  void Stop(bool sendShutdown);
  // Starts a reachability probe of the appliance with the time-out.
  bool CheckReachable(uint32_t timeoutSec);
  // Ends the thread: the dispose record, a wait of 2.1 s, then the forced
  // (cooperative) stop; the thread is always joined. Nothing without one.
  void UnInitialize();
  bool IsState(TunnelState state) const { return GetState() == state; }
  // CONNECTING to DISCONNECTING; logs "ST[%u]".
  bool IsActive() const;
  // The states IsActive answers true for.
  static bool IsActiveState(TunnelState state) {
    return state >= TunnelState::CONNECTING && state <= TunnelState::DISCONNECTING;
  }
  void DispatchDeviceSleep();
  // After a reported loss: whether the session may be resumed. Closes the
  // connections (not the tun device) and resets the protocol.
  bool CheckResume();
  // ClientConfig's network checks toward the current first hop, serialised
  // with the tunnel thread.
  bool HasNetworkChanged();
  bool CheckInit();
  // Posts one record; false when it could not be written (or no thread).
  bool DispatchCall(uint8_t call, uint32_t option);
  // Record 6 with closeTun, then (when written) record 3 with state.
  bool DispatchCall(bool closeTun, TunnelState state);

  TunnelState GetState() const {
    return static_cast<TunnelState>(state_.load(std::memory_order_relaxed));
  }
  // The protocol is CLOSING or CLOSED.
  bool IsClosed() const { return proto_.IsClosed(); }
  bool IsInitialized() const { return initialised_.load(std::memory_order_acquire); }
  bool IsThreadRunning() const { return thread_.IsRunning(); }
  // Stop was asked since the last Start or ReStart.
  bool IsStopAsked() const { return stopAsked_.load(std::memory_order_relaxed); }
  // A restart was asked whose close record the tunnel thread has not handled
  // yet: the thread's current work, and every state record written before
  // that close, belong to the connection the restart ends. Any thread.
  bool IsSuperseded() const { return restartsAsked_.load() != restartsSeen_.load(); }
  // Main thread: whether a state record written in this generation speaks of
  // the current connection. A record the tunnel thread wrote before it
  // reached the last restart's close (or in an earlier run) does not, even
  // when it is read after that close.
  bool IsCurrentReport(uint64_t generation) const { return generation == restartsAsked_.load(); }
  // A question or download of the tunnel thread has lost its use: the user
  // asked to stop, or a restart ends its connection.
  bool IsWaitVoid() const { return IsStopAsked() || IsSuperseded(); }
  // Reads a stream until its read interest is armed: a read that finds data
  // dispatches it and leaves nothing armed. Stops at a failed read or end of
  // file (both reported as events), at a read that paused the stream, and
  // after a bounded number of rounds, the interest then armed.
  static void ArmRead(Stream* stream, uint64_t maximum);
  // The tunnel's connection error (type 4), of the latest connection (each
  // connect starts it empty). The owner reads it after a DISCONNECTED or
  // REACH_FAILED record, under the tunnel lock.
  ErrorRecord& GetErrorRecord() { return error_; }
  VelmProto& GetProto() { return proto_; }
  // DATA messages refused because the TLS stream held too much.
  uint64_t GetSslDataDropped() const { return sslDataDropped_; }
  // The TLS connection of the current transport, or null.
  SSL* GetTunnelSsl();
  // What the browser proxy files take of the latest connection that came up,
  // copied by the tunnel thread under the tunnel lock once that connection's
  // handshake is over (before its CONNECTED). A connect under way writes its
  // transport's proxy record without the lock, so the main thread reads this
  // copy, never the transport. The caller holds the tunnel lock.
  const pac::TransportInfo& GetConnectedProxyInfo() const { return connectedProxy_; }
  VpnInterface& GetInterface() { return interface_; }
  // Test seam: the tun stream, so that a descriptor of the caller's can stand in
  // for the device (the tunnel closes it like the device's).
  Stream& GetTunStream() { return tun_; }
  // Test seam: a connected UDP transport of the caller's stands in for the
  // ESP socket (owned by the tunnel from here).
  void AdoptEspTransport(Transport* transport) { esp_.reset(transport); }
  // Set before the first connect; handed to every TLS transport (not owned).
  void SetSslCallback(SslCallback* callback) { sslCallback_.store(callback); }
  // The tunnel lock. The tunnel thread holds it around every stream event it
  // dispatches (and releases it only around what may wait for the user:
  // Transport::Connect, the PAC download and the questions; see Unlocked);
  // the main thread holds it around every direct access to objects the
  // tunnel thread uses (posts, ReStart, CheckResume, the network checks, the
  // owner's copies of the error records and its stores into the
  // configurations). Recursive. The state, the flags and the protocol's
  // counters are atomics and need no lock.
  VQMutex& GetLock() { return lock_; }

  // Releases every level of the tunnel lock the tunnel thread holds in its
  // dispatch, for a call that may wait for the user (whom the main thread
  // answers, and the main thread may need the lock meanwhile), and takes
  // them again. On any other thread it does nothing: the caller's own
  // levels are its own.
  class Unlocked {
   public:
    explicit Unlocked(VpnTunnel* tunnel)
        : tunnel_(tunnel), depth_(tunnel->thread_.IsSelf() ? tunnel->lockDepth_ : 0) {
      if (depth_ == 0) return;
      tunnel_->lockDepth_ = 0;
      for (int i = 0; i < depth_; ++i) tunnel_->lock_.Unlock();
    }
    ~Unlocked() {
      if (depth_ == 0) return;
      for (int i = 0; i < depth_; ++i) tunnel_->lock_.Lock();
      tunnel_->lockDepth_ = depth_;
    }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

   private:
    VpnTunnel* tunnel_;
    int depth_;
  };

  // The port of the marker file in dir: the number when it is 1 or more and
  // fits 16 bits, else 0.
  static uint16_t ReadPortFile(const std::string& dir);
  // The program's directory under the application directory (made when
  // missing).
  static std::string ProgramDir();

 private:
  using EventFn = void (VpnTunnel::*)(Stream*, uint64_t);
  using ReaderFn = bool (VpnTunnel::*)(Stream*, StreamBuf&);
  struct Reader {
    Stream* stream;  // not owned; the entry's identity besides the descriptor
    ReaderFn fn;
  };

  // ---- thread body (vpntunnel_thread.cpp) ----
  static int64_t StartTunSession(void* self);
  static void EndTunSession(void* self);
  void StartTunnel();
  void Run();
  // After each poll pass of Run: the ESP datagrams the pass gathered leave.
  void EndPassEsp();
  void CleanUpRun();
  void DisposeTunnel(uint8_t call);
  bool CallDispose();
  // Stops the thread cooperatively (its stop mark, SIGUSR1 for the call it
  // blocks in, a dispose record through the channel, repeated until it has
  // ended) and joins it. forced: a forced stop of a running session.
  void EndThread(bool forced);
  // Drops both ends (and those retired earlier, unless the owner is acting
  // on a record of end B now).
  void ReleaseChannel();
  // As ReleaseChannel, except that while the owner acts on a record of end
  // B both ends are only retired: end B stops reading and stays until a
  // later release, as UnInitialize keeps it.
  void RetireChannel();
  bool TunnelReceiveMessage(Stream* stream, StreamBuf& in);
  // Handles the whole records of the channel buffer, in order.
  void HandleRecords();
  // After the outermost dispatch: the records a superseded nested dispatch
  // held back.
  void HandleHeldRecords();
  void HandleRecord(uint8_t call, uint32_t option);
  void SetState(TunnelState state);
  // Writes one record on end A (towards the owner).
  bool WriteOwnerRecord(uint8_t call, uint32_t option, std::span<const uint8_t> payload);
  // Record 10 for the state, stamped with the generation this thread has
  // reached (tunnel thread).
  bool WriteStateRecord(TunnelState state);
  void CloseTunnel();
  void CloseConnections(bool closeTun);

  // ---- connection (vpntunnel_connect.cpp) ----
  void Connect(int timeoutSec);
  void ContinueTunnel(TunnelState answered);
  void StopTunnel(bool sendShutdown);
  void HandleConnect(Stream* stream, uint64_t arg);
  void HandleRead(Stream* stream, uint64_t count);
  void HandleDisconnect(Stream* stream, uint64_t value);
  void HandleError(Stream* stream, uint64_t error);
  void HandleTick(Stream* stream, uint64_t arg);
  // The write queue emptied: held reads of the TLS stream go on (a stream
  // with no interest armed leaves the poller, and its ticks with it).
  void HandleWritten(Stream* stream, uint64_t count);
  void HandleNothing(Stream*, uint64_t) {}
  bool EspConnect();
  // An error of the ESP socket. The peer's (ownSend false: what the socket
  // reported from a receive or a POLLERR, or what a send took on its way)
  // may be forged by anyone on the path: whatever its errno it puts the path
  // in doubt (ESP kept, probed at once and each tick), and only when no
  // answer to its probes arrived within kEspDoubtSec does the error path
  // run. A send's own failure: a local refusal (EPERM, EACCES) that the next
  // send meets again, and any other error, end ESP at once (a first refusal
  // puts the path in doubt), EMSGSIZE suspends it where agreed, and what an
  // unreachable path gives a send puts it in doubt. Error 0 is none.
  void TakeEspError(Stream* stream, int error, bool ownSend);
  // STREAM_ERROR's entry for a failure of our own send (deferred).
  void HandleSendError(Stream* stream, uint64_t error);
  // What a send fails with when no route leads to the appliance now, or when
  // it (or its retry) took the peer's error: IPv4's source route failed among
  // them (EOPNOTSUPP).
  static bool IsUnreachable(int error);
  void DoubtEspPath(int error);
  void CheckEspDoubt();
  // ESP is given up: a W line with the error and its cause, and the loss of
  // the tunnel with that error (resumed without ESP).
  void EndEsp(Stream* stream, int error, const char* cause);
  bool ProtoReceive(Stream* stream, StreamBuf& in);
  bool EspReceive(Stream* stream, StreamBuf& in);
  bool ProtoSendPacket(Stream* stream, StreamBuf& in);
  void ArmTunReads();
  bool IsResuming() const;
  // The stream's error becomes the tunnel's, unless the user asked to stop:
  // the stop is what ended the connection, and the notice says so.
  void TakeStreamError(Stream* stream);
  // A stream of the connection a pending restart ends (TLS or ESP).
  bool IsSupersededStream(const Stream* stream) const;
  // After a wait without the lock: when a restart came meanwhile, the
  // stream is closed and true answered, and the caller does nothing more.
  bool GiveUpSuperseded(Stream* stream);
  // The first hop of the current connection (proxy or appliance address).
  SockAddrBuf FirstHop() const;

  // ---- readers and deferred closes ----
  void AddReader(Stream* stream, ReaderFn fn);
  void RemoveReader(Stream* stream);
  // Removes the stream's reader and closes it, after its own dispatch when
  // it is being dispatched now.
  void CloseStream(Stream* stream);
  // Drops the transport: reader removed, stream closed and the object
  // deleted (after the stream's dispatch when it is being dispatched now).
  void ReleaseTransport(std::unique_ptr<Transport>* transport);
  void RunDeferred();
  void SetTlsFd(int fd);
  // Main thread: shuts the TLS socket down so a blocked handshake returns.
  void WakeTls();
  // Sends one datagram or packet with one write; false (dropped) when the
  // descriptor would block or a write is still queued.
  bool WritePacket(Stream* stream, const uint8_t* data, uint32_t length);
  // Tells the protocol when bytes of the TLS stream left the socket since
  // the last look (on every write and every tick).
  void NoteSslProgress();
  void CountSslDrop(uint32_t length);
  // The TLS stream stops reading after this read while its queue is past
  // kMaxSslBacklog; the tick reads on once it has drained to half, and so
  // does the send that empties it.
  void HoldSslReads(StreamBuf& in);
  void ResumeSslReads(Stream* stream);
  // A write error of a packet stream: recorded, and reported as the stream's
  // event once the writer's own call has returned. ownSend: the send's own
  // failure, not the peer's error it took.
  void DeferWriteError(Stream* stream, int error, bool ownSend);
  // Runs an event's handler under the tunnel lock, then what was deferred.
  void Dispatch(Stream* stream, EventFn handler, uint64_t arg);
  TunnelCBHandler* owner_;  // not owned
  std::atomic<bool> initialised_{false};
  std::atomic<int32_t> state_{static_cast<int32_t>(TunnelState::UNKNOWN)};
  VQWait wait_{2, 100000000};
  // Made and deleted by the main thread while no tunnel thread runs.
  std::unique_ptr<Transport> endA_;
  std::unique_ptr<Transport> endB_;
  // Ends of an earlier channel whose end B was being read when it was
  // replaced (main thread).
  std::vector<std::unique_ptr<Transport>> retired_;
  StreamBuf channel_;  // tunnel thread
  VQThread thread_;
  std::atomic<bool> running_{false};
  // The current run was asked to end by force; its clean-up reports
  // DISCONNECTED to the owner.
  std::atomic<bool> forced_{false};
  // The thread function of the current run has returned.
  std::atomic<bool> ended_{true};
  // The owner asked the tunnel to stop: the loss that follows is no reason
  // to resume, and no new connection is begun. Cleared by the next Start or
  // ReStart.
  std::atomic<bool> stopAsked_{false};
  // Restarts asked (main thread, before their records are written) and
  // restarts whose close record the tunnel thread has handled. Together they
  // are the generation that stamps the state records: never reset, and one
  // step on for each run, so that no two runs share one.
  std::atomic<uint64_t> restartsAsked_{0};
  std::atomic<uint64_t> restartsSeen_{0};
  // A superseded nested dispatch left whole records in the channel buffer
  // (tunnel thread).
  bool recordsHeld_ = false;
  Stream tun_;
  // The D line of packets from tun that could not be sent (tunnel thread).
  LogThrottle sendFailLog_;
  std::unique_ptr<Transport> tls_;
  pac::TransportInfo connectedProxy_;  // under lock_
  std::unique_ptr<Transport> esp_;
  // The ESP path's doubt: since when (monotonic s; 0: none), the error, the
  // answers to the channel's path probes when it began, and whether its
  // line was written (tunnel thread).
  int64_t espDoubtSince_ = 0;
  int espDoubtError_ = 0;
  uint64_t espAnswersAtDoubt_ = 0;
  bool espDoubtTold_ = false;
  LogThrottle espDoubtLog_{1, 60};
  // ESP sends in a row refused as their own (EPERM, EACCES), counted when
  // they fail; a send that goes clears it.
  uint32_t espSendRefusals_ = 0;
  // The ESP socket's errors, which a forger may send by the thousand.
  LogThrottle espErrorLog_;
  std::map<int, Reader> readers_;
  EventFn events_[STREAM_EVENT_COUNT];
  std::atomic<SslCallback*> sslCallback_{nullptr};  // not owned
  VQMutex lock_;
  // The TLS socket's descriptor until its handshake completed, so that the
  // main thread can end a handshake the tunnel thread is blocked in (shutdown,
  // never close). Guarded by wakeLock_, which the tunnel thread holds while
  // it sets or drops it, before the socket is closed.
  VQMutex wakeLock_;
  int tlsFd_ = -1;
  int lockDepth_ = 0;  // levels of lock_ the tunnel thread holds in dispatch
  uint64_t connects_ = 0;  // connections begun (tunnel thread)
  std::vector<Stream*> dispatching_;
  std::vector<Stream*> deferredClose_;
  std::vector<std::unique_ptr<Transport>> deferredDelete_;
  struct DeferredError {
    Stream* stream;
    int error;
    bool ownSend;
  };
  std::vector<DeferredError> deferredErrors_;
  VelmProto proto_;
  ClientConfig clientConfig_;
  TunnelConfig tunnelConfig_;
  VpnInterface interface_;
  ErrorRecord error_{ErrorRecord::kTypeTunnel};
  // The TLS send queue (tunnel thread).
  uint64_t sslBytesSeen_ = 0;
  uint64_t sslDataDropped_ = 0;
  LogThrottle sslDropLog_;
  bool sslReadsHeld_ = false;
};
