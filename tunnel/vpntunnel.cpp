// The tunnel session's main-thread side: construction, the start and stop
// handshakes with the tunnel thread, and the requests posted to it.
#include "tunnel/vpntunnel.h"

#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "common/apputil.h"
#include "common/log.h"

VpnTunnel::VpnTunnel(TunnelCBHandler* owner)
    : StreamHandler(owner->GetTunnelPoller()),
      owner_(owner),
      thread_(&VpnTunnel::StartTunSession, this, &VpnTunnel::EndTunSession, this, "TunSession"),
      proto_(this),
      clientConfig_(owner->GetCipher()),
      interface_(this) {
  for (EventFn& fn : events_) fn = &VpnTunnel::HandleNothing;
  events_[STREAM_CONNECTED] = &VpnTunnel::HandleConnect;
  events_[STREAM_READ] = &VpnTunnel::HandleRead;
  events_[STREAM_WRITTEN] = &VpnTunnel::HandleWritten;
  events_[STREAM_HANGUP] = &VpnTunnel::HandleDisconnect;
  events_[STREAM_ERROR] = &VpnTunnel::HandleError;
  events_[STREAM_TIMEOUT] = &VpnTunnel::HandleDisconnect;
  events_[STREAM_TICK] = &VpnTunnel::HandleTick;
  tun_.SetName("TunFD");
  interface_.PrepareIff();
}

VpnTunnel::~VpnTunnel() {
  // The members the thread uses go before the thread object would join it:
  // a thread still running here is ended first.
  if (thread_.IsRunning()) {
    VQLOG(LOG_W, "TunSession still running at destruction");
    EndThread(false);
  }
  thread_.Join();
  CloseConnections(true);
  tls_.reset();
  esp_.reset();
  deferredDelete_.clear();
  ReleaseChannel();
  readers_.clear();
}

void VpnTunnel::ArmRead(Stream* stream, uint64_t maximum) {
  for (int round = 0; round < 64; ++round) {
    if (stream->GetFD() < 0 || (stream->GetMode() & Stream::kModeReadPending) != 0) return;
    // A read that paused the stream (its bytes kept, or reads held) ends the round.
    if (!stream->GetReadBuf().IsClearAfterUse()) return;
    if (stream->Read(maximum, 0, 0) <= 0) return;
  }
  // Data still came at the bound: the poller reads on (a stream with nothing
  // armed would wait for ever).
  if (stream->GetFD() >= 0 && stream->GetReadBuf().IsClearAfterUse())
    stream->Monitor(Stream::kModeReadPending);
}

std::string VpnTunnel::ProgramDir() { return AppUtil::Instance().GetProgramHome(); }

uint16_t VpnTunnel::ReadPortFile(const std::string& dir) {
  if (dir.empty()) return 0;
  std::string path = dir + "/" + kPortFile;
  int64_t value = ReadIntFile(path.c_str());
  return value >= 1 && value <= 65535 ? static_cast<uint16_t>(value) : 0;
}

bool VpnTunnel::Initialize() {
  if (!initialised_.load()) {
    // Never two threads: one from an earlier run, or one that did not answer
    // in time, is ended and joined before a new one starts.
    if (thread_.IsRunning()) EndThread(false);
    thread_.Join();
    RetireChannel();
    Transport* pair[2] = {nullptr, nullptr};
    if (!CreateTransportPair(pair)) {
      VQLOG(LOG_W, "TUNLIPC CreatePair, Failed");
      return false;
    }
    endA_.reset(pair[0]);
    endB_.reset(pair[1]);
    Socket* a = endA_->GetStream();
    Socket* b = endB_->GetStream();
    a->SetName("TUNLIPC-A");
    b->SetName("TUNLIPC-B");
    a->SetHandler(this);
    a->SetNonBlocking(true);
    b->SetHandler(owner_);
    b->DoSync();
    b->SetNonBlocking(true);
    owner_->SetEndB(b);
    channel_.Free();
    forced_.store(false);
    stopAsked_.store(false);
    const uint64_t generation = restartsAsked_.load() + 1;
    restartsAsked_.store(generation);
    restartsSeen_.store(generation);
    recordsHeld_ = false;
    ended_.store(false);
    wait_.Reset();
    // SIGUSR2 belongs to the main thread: the new thread inherits it blocked.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    const bool started = thread_.Start();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (started) {
      wait_.WaitUntil([this] { return initialised_.load() || ended_.load(); });
      if (initialised_.load()) {
        ArmRead(b, kReadChunk);
        if (DispatchCall(CALL_INIT, 0))
          wait_.WaitUntil([this] { return IsState(TunnelState::INIT) || ended_.load(); });
        if (!IsState(TunnelState::INIT)) initialised_.store(false);
      }
      if (!initialised_.load()) {
        VQLOG(LOG_W, "TunSession did not answer");
        EndThread(false);
        initialised_.store(false);
        ReleaseChannel();
      }
    } else {
      ReleaseChannel();
    }
  }
  VQLOG(LOG_D, "State[%s] inited<%u>", TunnelStateName(state_.load()), initialised_.load());
  return initialised_.load();
}

bool VpnTunnel::Start(const std::string& host, uint16_t port) {
  VQLOG(LOG_D, "srv<%s:%u>", host.c_str(), port);
  VQLock hold(&lock_);
  stopAsked_.store(false);
  clientConfig_.SetVpnHost(host, port);
  return DispatchCall(CALL_SET_STATE, static_cast<uint32_t>(TunnelState::CONNECTING)) &&
         DispatchCall(CALL_CONNECT, kConnectTimeoutSec);
}

bool VpnTunnel::ReStart(bool closeTun) {
  VQLock hold(&lock_);
  stopAsked_.store(false);
  const std::string host = clientConfig_.GetVpnHost();
  uint16_t port = ReadPortFile(ProgramDir());
  if (port == 0) port = clientConfig_.GetVpnPort();
  const std::string token = clientConfig_.GetSessionToken();
  const uint8_t launchMode = clientConfig_.GetLaunchMode();
  const uint32_t ncrMode = clientConfig_.GetNcrMode();
  const bool alpn = clientConfig_.IsAlpnSupported();
  const bool verNeg = clientConfig_.IsTPVerNegSupported();
  const bool esp = clientConfig_.IsUsingProxy() ? false : clientConfig_.GetEspWish() == 1;
  const bool cmp = clientConfig_.GetCmpWish() == 1;
  VQLOG(LOG_D, "State[%s] srv<%s:%u> lm<%u> ncr<%u> esp<%u> z<%u> tunFd<%d>",
        TunnelStateName(state_.load()), host.c_str(), port, launchMode, ncrMode, esp, cmp,
        tun_.GetFD());
  // Counted before its close is written: from here the tunnel thread's work
  // until it handles that close is the old connection's.
  restartsAsked_.fetch_add(1);
  // A handshake the thread is blocked in belongs to that connection too.
  WakeTls();
  if (!DispatchCall(CALL_CLOSE, (closeTun ? kCloseTun : 0) | kCloseRestart))
    restartsAsked_.fetch_sub(1);
  DispatchCall(CALL_SET_STATE, static_cast<uint32_t>(TunnelState::UNKNOWN));
  proto_.SetClosed();
  error_.Clear();
  // The new connection records its path toward the server only after its
  // TLS handshake: until then the host's path checks compare with this one.
  clientConfig_.ResetForRestart();
  tunnelConfig_.ResetTunnelConfig();
  clientConfig_.SetVpnHost(host, port);
  clientConfig_.SetSessionToken(token);
  clientConfig_.SetLaunchMode(launchMode);
  clientConfig_.SetNcrMode(ncrMode);
  clientConfig_.SetEspEnabled(esp);
  clientConfig_.SetCmpEnabled(cmp);
  clientConfig_.SetAlpnSupported(alpn);
  clientConfig_.SetTPVerNegSupported(verNeg);
  return DispatchCall(CALL_SET_STATE, static_cast<uint32_t>(TunnelState::CONNECTING)) &&
         DispatchCall(CALL_CONNECT, kConnectTimeoutSec);
}

bool VpnTunnel::Resume() {
  VQLOG(LOG_D, "State[%s]", TunnelStateName(state_.load()));
  return DispatchCall(CALL_SET_STATE, static_cast<uint32_t>(TunnelState::RESUMING)) &&
         DispatchCall(CALL_CONNECT, kConnectTimeoutSec);
}

void VpnTunnel::Continue(bool go, TunnelState answered) {
  VQLOG(LOG_D, "State[%s - %u]", TunnelStateName(state_.load()), go);
  if (go) DispatchCall(CALL_CONTINUE, static_cast<uint32_t>(answered));
}

void VpnTunnel::Stop(bool sendShutdown) {
  const TunnelState st = GetState();
  if (st == TunnelState::DISCONNECTED) {
    VQLOG(LOG_D, "State[%s] doSh<%u>", TunnelStateName(state_.load()), sendShutdown);
    return;
  }
  stopAsked_.store(true);
  // A connection still in its TLS handshake is ended now: the thread sits in
  // it and would take the stop only after it (WakeTls does nothing once the
  // handshake is over, so a resumption waiting for its answer still says
  // SHUTDOWN).
  if (st == TunnelState::CONNECTING || st == TunnelState::RESUMING ||
      st == TunnelState::REACH_PROBE)
    WakeTls();
  const bool early = st == TunnelState::CONNECTING || st == TunnelState::REACH_PROBE ||
                     st == TunnelState::REACH_FAILED;
  const uint32_t option = sendShutdown && !early ? 1 : 0;
  VQLOG(LOG_D, "State[%s] skp[%u]", TunnelStateName(state_.load()), 1 - option);
  DispatchCall(CALL_STOP, option);
}

bool VpnTunnel::CheckReachable(uint32_t timeoutSec) {
  VQLOG(LOG_D, "State[%s - %u]", TunnelStateName(state_.load()),
        proto_.GetErrorRecord().exCode == 12 ? 1u : 0u);
  if (IsState(TunnelState::REACH_PROBE)) {
    VQLOG(LOG_D, "Already Probing...State[%s]", TunnelStateName(state_.load()));
    return DispatchCall(false, TunnelState::REACH_FAILED);
  }
  if (DispatchCall(CALL_SET_STATE, static_cast<uint32_t>(TunnelState::REACH_PROBE)) &&
      DispatchCall(CALL_CONNECT, timeoutSec))
    return true;
  DispatchCall(CALL_SET_STATE, static_cast<uint32_t>(TunnelState::REACH_FAILED));
  return false;
}

void VpnTunnel::UnInitialize() {
  VQLOG(LOG_D, "inited<%u>", initialised_.load());
  if (initialised_.load()) {
    CallDispose();
  } else if (thread_.IsRunning()) {
    EndThread(false);
  }
  thread_.Join();
  initialised_.store(false);
  // After a forced stop the owner still has the DISCONNECTED record to read
  // from end B; otherwise nothing it could read matters any more.
  if (!forced_.load() && !owner_->IsDispatching()) ReleaseChannel();
}

bool VpnTunnel::CallDispose() {
  if (DispatchCall(CALL_DISPOSE, 0)) wait_.WaitUntil([this] { return !initialised_.load(); });
  if (initialised_.load()) {
    VQLOG(LOG_D, "Force-Stoping TunSession");
    forced_.store(true);
    EndThread(true);
    // Whatever the thread's own clean-up did not reach is closed here, now
    // that nothing else uses it.
    VQLock hold(&lock_);
    CloseConnections(true);
    tls_.reset();
    esp_.reset();
    deferredClose_.clear();
    deferredDelete_.clear();
  } else {
    // Past its loop: the join is short.
    thread_.Join();
  }
  VQLOG(LOG_D, "State[%s] in<%u> rn<%u>", TunnelStateName(state_.load()), initialised_.load(),
        running_.load());
  return !running_.load();
}

void VpnTunnel::EndThread(bool forced) {
  if (thread_.IsRunning()) {
    if (forced) forced_.store(true);
    running_.store(false);
    thread_.Stop();
    // The wake-up through the channel reaches a thread sitting in its poll
    // even when the signal came before the poll began.
    if (endB_ != nullptr && endB_->GetStream()->GetFD() >= 0) {
      const uint8_t record[kRecordHeaderSize] = {CALL_DISPOSE, 0, 0, 0, 0, kRecordHeaderSize, 0, 0, 0};
      endB_->GetStream()->Write(record, sizeof(record), 0, 0);
    }
    for (int waited = 0; thread_.IsRunning() && waited < kForcedStopMs;
         waited += kForcedStopWakeMs) {
      struct timespec span = {0, kForcedStopWakeMs * 1000000L};
      nanosleep(&span, nullptr);
      if (!thread_.IsRunning()) break;
      thread_.Kill(SIGUSR1);
      // A thread in a TLS handshake waits on its socket, not on the signal.
      WakeTls();
    }
    if (thread_.IsRunning()) VQLOG(LOG_W, "TunSession slow to end, joining");
  }
  thread_.Join();
}

void VpnTunnel::ReleaseChannel() {
  if (endB_ != nullptr && owner_->GetEndB() == endB_->GetStream()) owner_->SetEndB(nullptr);
  if (endA_ != nullptr) readers_.erase(endA_->GetStream()->GetFD());
  endA_.reset();
  endB_.reset();
  if (!owner_->IsDispatching()) retired_.clear();
}

void VpnTunnel::RetireChannel() {
  if (!owner_->IsDispatching() || endB_ == nullptr) {
    ReleaseChannel();
    return;
  }
  // A record of end B is being acted on (its read on the stack): that end
  // outlives the read, only reading stops; a later release lets it go.
  endB_->GetStream()->UnMonitor(Stream::kModeReadPending);
  if (owner_->GetEndB() == endB_->GetStream()) owner_->SetEndB(nullptr);
  if (endA_ != nullptr) readers_.erase(endA_->GetStream()->GetFD());
  retired_.push_back(std::move(endA_));
  retired_.push_back(std::move(endB_));
}

bool VpnTunnel::IsActive() const {
  const TunnelState st = static_cast<TunnelState>(state_.load());
  VQLOG(LOG_D, "ST[%u]", static_cast<uint32_t>(st));
  return IsActiveState(st);
}

void VpnTunnel::DispatchDeviceSleep() {
  VQLOG(LOG_D, "ST[%u]", static_cast<uint32_t>(state_.load()));
  if (IsState(TunnelState::CONNECTED)) DispatchCall(CALL_DEVICE_SLEEP, 0);
}

bool VpnTunnel::CheckResume() {
  VQLock hold(&lock_);
  bool resume = proto_.CheckResume();
  const TunnelState st = GetState();
  if (st == TunnelState::CONNECTING || st == TunnelState::RESUMING ||
      st == TunnelState::REACH_PROBE || st == TunnelState::REACH_FAILED || stopAsked_.load())
    resume = false;
  VQLOG(LOG_D, "State[%d] RSM[%s]", static_cast<int32_t>(st), resume ? "Yes" : "NO");
  DispatchCall(false, TunnelState::UNKNOWN);
  return resume;
}

bool VpnTunnel::HasNetworkChanged() {
  VQLock hold(&lock_);
  return clientConfig_.HasNetworkChanged(clientConfig_.GetFirstHop());
}

bool VpnTunnel::CheckInit() {
  VQLock hold(&lock_);
  return clientConfig_.CheckInit(clientConfig_.GetFirstHop());
}

bool VpnTunnel::DispatchCall(uint8_t call, uint32_t option) {
  VQLock hold(&lock_);
  // What the tunnel thread would post to itself before it reaches a pending
  // restart belongs to the connection that restart ends: it must not land
  // behind the restart's records and act on the new connection.
  if (thread_.IsSelf() && IsSuperseded()) {
    VQLOG(LOG_D, "call[%u] opt[%u] dropped: restart pending", call, option);
    return false;
  }
  Socket* b = endB_ != nullptr ? endB_->GetStream() : nullptr;
  if (b == nullptr || b->GetFD() < 0) {
    VQLOG(LOG_D, "Invalid trans[%#lx] call[%u] opt[%u] len[%u] in[%u]",
          reinterpret_cast<unsigned long>(b), call, option, 0u, initialised_.load());
    return false;
  }
  uint8_t record[kRecordHeaderSize];
  record[0] = call;
  std::memcpy(record + 1, &option, 4);
  const uint32_t total = kRecordHeaderSize;
  std::memcpy(record + 5, &total, 4);
  return b->Write(record, sizeof(record), 0, 0) >= 0;
}

bool VpnTunnel::DispatchCall(bool closeTun, TunnelState state) {
  VQLock hold(&lock_);
  return DispatchCall(CALL_CLOSE, closeTun ? kCloseTun : 0) &&
         DispatchCall(CALL_SET_STATE, static_cast<uint32_t>(state));
}
