// Tick, disconnect and shut-down of the session.
#include <cerrno>

#include "common/log.h"
#include "common/streambuf.h"
#include "common/vqclock.h"
#include "service/SessionController.h"

void SessionController::Tick() {
  switch (state_) {
    case SessionState::TUNNEL:
      if (proxyConfigPending_) {
        proxyConfigPending_ = false;
        DoProxyStep();
      }
      eventMonitor_.PollEvents();
      break;
    case SessionState::RESUME:
      TickResume();
      break;
    case SessionState::DISCONNECT:
      eventMonitor_.UnMonitorRC();
      FinishDisconnect();
      break;
    case SessionState::DISCONNECTED:
      VQLOG(LOG_I, "Disconnect Complete");
      sender_->SetDisconnected();
      break;
    case SessionState::TUNNELOFF:
      eventMonitor_.PollEvents();
      break;
    default:
      break;
  }
}

void SessionController::TickResume() {
  int64_t now = ResumeClock();
  if (now <= netChangeTime_ + 2) {
    VQLOG(LOG_D, "Skipping R-Probe, for NC [%d < %d]", static_cast<int>(now),
          static_cast<int>(netChangeTime_ + 2));
    return;
  }
  if (now <= lastProbeTime_ + 3) return;
  lastProbeTime_ = now;
  // The user interface was told of the network change and sends ReStartTunnel.
  if (netChanged_) return;
  tunnel_.CheckReachable(3);
}

void SessionController::FinishDisconnect() {
  error_.Log();
  StreamBuf notice;
  if (CreateDisconnectMsg(&notice, error_)) sender_->Send(notice.View());
  if (Logger::IsOn(LOG_D))
    Logger::Instance().Write(LOG_D, "%s:%s - st[%u]", __FILE_NAME__, "VpnDisconnect",
                             static_cast<uint32_t>(state_));
  error_.Log();
  tunnel_.UnInitialize();
  SetState(SessionState::DISCONNECTED);
}

void SessionController::Dispose(bool shutdownOption) {
  VQLOG(LOG_D, "[%s] sh<%u>", SessionStateName(state_), shutdownOption);
  if (IsSessionActive()) {
    DoDisconnect(shutdownOption);
  } else {
    eventMonitor_.UnMonitorRC();
    sender_->SetDisconnected();
  }
}

bool SessionController::HandleIPCDisconnect(std::span<const uint8_t> message) {
  uint8_t option = 0;
  FindByte(IpcMessageElements(message), 1, &option);
  VQLOG(LOG_D, "[%s] shOpt[%u]", SessionStateName(state_), option);
  DoDisconnect(option != 1);
  return true;
}

void SessionController::DoDisconnect(bool sendShutdown) {
  VQLOG(LOG_D, "[%s] ds<%u> clsd[%u]", SessionStateName(state_), sendShutdown, tunnel_.IsClosed());
  // A second Disconnect arriving while the pump below runs must not start a
  // second stop of the tunnel or a second notice.
  if (inDisconnect_) {
    VQLOG(LOG_D, "[%s] already disconnecting", SessionStateName(state_));
    return;
  }
  inDisconnect_ = true;
  if (IsSessionActive()) {
    // The stop wins whatever the tunnel is doing: a loss that waits for its
    // resumption (or whose report is read while the stop runs, below) ends
    // the session as the user's stop, not with the loss's error.
    error_.Clear();
    int64_t start = VQClock::Now();
    bool tunnelState = state_ == SessionState::TUNNEL || state_ == SessionState::RESUME ||
                       state_ == SessionState::TUNNELOFF;
    // Any tunnel that is active is stopped, also one still on its way up in
    // LOGON, or in INIT with a start or restart not yet taken by its thread;
    // the stop the user asked for is never turned into a resumption.
    if (IsTunnelUnderWay()) {
      if (tunnelState) SetState(SessionState::TUNNEL);
      tunnel_.Stop(sendShutdown);
    }
    // Only a tunnel that is stopping can end the session's activity; without
    // one there is nothing to wait for. The state reads DISCONNECTED before
    // its record arrives: the records already posted are handled first, or
    // the notice would carry an error their handling clears.
    ++stopsPumping_;
    while (IsSessionActive() && (tunnel_.IsActive() || IsTunnelRecordDue()) &&
           PumpWhileTunnelStops(start)) {
    }
    --stopsPumping_;
    VQLOG(LOG_D, "[%s] discT<%u>", SessionStateName(state_),
          static_cast<uint32_t>(VQClock::Now() - start));
  }
  TriggerDisconnect();
  if (state_ == SessionState::DISCONNECT) Tick();
  inDisconnect_ = false;
}

bool SessionController::IsTunnelUnderWay() const {
  // One read: the tunnel thread takes a start or restart from INIT to
  // CONNECTING at any moment, and two reads could see neither.
  const TunnelState st = tunnel_.GetState();
  VQLOG(LOG_D, "ST[%u]", static_cast<uint32_t>(st));
  return st == TunnelState::INIT || VpnTunnel::IsActiveState(st);
}

bool SessionController::IsTunnelRecordDue() const {
  // Every state the tunnel stores is posted to end B after the store.
  return GetEndB() != nullptr && tunnel_.GetState() != lastTunnelState_;
}

bool SessionController::PumpWhileTunnelStops(int64_t start) {
  // A signal (a resolver-file notification among them) only wakes the poll;
  // the wait stays bounded by kDisconnectWait.
  const int rv = sender_->Poll();
  if (rv != 0 && rv != EINTR) {
    VQLOG(LOG_D, "MainD-P <Done>");
    return false;
  }
  if (VQClock::Now() - start > kDisconnectWait) {
    VQLOG(LOG_D, "MainD-P <TOut>");
    return false;
  }
  PostPoll();
  return true;
}

void SessionController::TriggerDisconnect() {
  VQLOG(LOG_D, "Disconnecting...[%u]", static_cast<uint32_t>(state_));
  // Once ending, the notice has been or will be sent exactly once.
  if (state_ == SessionState::DISCONNECT || state_ == SessionState::DISCONNECTED) return;
  {
    // The tunnel thread may still run (a stop that timed out, a lost
    // channel): it reads the configuration under this lock.
    VQLock hold(&tunnel_.GetLock());
    tunnel_.GetTunnelConfig().ResetTunnelConfig();
  }
  SetState(SessionState::DISCONNECT);
}
