// The session's share of every tunnel state change (HandleTunnel), the
// StartTunnel answer on the way up, and the choice between resuming a lost
// tunnel and ending the session.
#include <algorithm>

#include "common/log.h"
#include "common/streambuf.h"
#include "common/vqclock.h"
#include "service/SessionController.h"

namespace {
constexpr int32_t kShutdownNoResume = 12;
}

int64_t SessionController::ResumeClock() { return VQClock::MonotonicNs() / 1000000000; }

void SessionController::HandleTunnelReport(TunnelState state, uint64_t generation) {
  if (!tunnel_.IsCurrentReport(generation)) {
    // Written before the tunnel thread reached the last restart's close, and
    // read after it (the IPC messages of one pass come first): its loss,
    // probe result or INIT is the ended connection's, and acting on it would
    // resume, end or start a second connection under the restarted one.
    VQLOG(LOG_I, "state<%d> gen<%lu> of an earlier connection: passed over",
          static_cast<int32_t>(state), static_cast<unsigned long>(generation));
    lastTunnelState_ = state;
    return;
  }
  HandleTunnel(state);
}

void SessionController::HandleTunnel(TunnelState state) {
  VQLOG(LOG_D, "state<%d>", static_cast<int32_t>(state));
  lastTunnelState_ = state;
  if (tunnel_.IsSuperseded()) {
    // Written before the tunnel thread reached a ReStartTunnel's records:
    // the connection it speaks of is being ended, and the restart brings
    // its own states (no interface, no CONNECTED for this one).
    VQLOG(LOG_I, "state<%d> of a restarted connection: passed over", static_cast<int32_t>(state));
    return;
  }
  bool verdict = true;
  switch (state) {
    case TunnelState::INIT: {
      // Stopped before its first report was read: nothing is started (Start
      // would clear the stop).
      if (tunnel_.IsStopAsked()) {
        VQLOG(LOG_I, "INIT after stop [%s]: not started", SessionStateName(state_));
        verdict = false;
        break;
      }
      uint16_t port = 443;
      if (server_.port >= 1 && server_.port <= 65535) port = static_cast<uint16_t>(server_.port);
      verdict = tunnel_.Start(server_.hostName, port);
      break;
    }
    case TunnelState::CONNECTING:
    case TunnelState::REACH_PROBE:
      SendTunnelStatus(1);
      break;
    case TunnelState::NEGOTIATING:
      SendTunnelStatus(2);
      break;
    case TunnelState::TUNNELCONFIG: {
      bool configured;
      {
        VQLock hold(&tunnel_.GetLock());
        configured = tunnel_.GetInterface().IffConfig();
      }
      if (!configured) {
        error_.eCode = ECODE_CONFIG;
        SendIPCErrorMsg("TunnelIffConfig Failed");
      }
      verdict = configured;
      break;
    }
    case TunnelState::CONNECTED:
      verdict = TunnelConnected();
      break;
    case TunnelState::RESUMING:
      SendTunnelStatus(4);
      break;
    case TunnelState::REACH_SUCCESS:
      VQLOG(LOG_D, "Resumption RTT<%u>", static_cast<uint32_t>(ResumeClock() - netChangeTime_));
      TunnelResume();
      verdict = false;
      break;
    case TunnelState::REACH_FAILED:
      CheckResumeTimeout();
      verdict = false;
      break;
    case TunnelState::DISCONNECTED: {
      // A run whose protocol closed before its connection reports its end
      // twice; once the session is ending, the first report's record stands
      // (by the second the resume check has emptied the protocol's).
      if (state_ != SessionState::DISCONNECT && state_ != SessionState::DISCONNECTED)
        CopyTunnelError();
      int32_t reason;
      {
        VQLock hold(&tunnel_.GetLock());
        reason = tunnel_.GetProto().GetErrorRecord().exCode;
      }
      // A stop the user asked for ends here: it is never resumed.
      const bool checkResume = reason != kShutdownNoResume && !tunnel_.IsStopAsked();
      verdict = !Disconnected(checkResume);
      break;
    }
    default:
      break;
  }
  tunnel_.Continue(verdict, state);
}

void SessionController::CopyTunnelError() {
  VQLock hold(&tunnel_.GetLock());
  const ErrorRecord& proto = tunnel_.GetProto().GetErrorRecord();
  const ErrorRecord& ended = proto.HasError() ? proto : tunnel_.GetErrorRecord();
  if (!inDisconnect_) {
    error_ = ended;
    return;
  }
  // While the user's Disconnect stops the tunnel, its end is that stop: the
  // notice tells whose record ended the session, with no error.
  error_.Clear();
  error_.type = ended.type;
}

bool SessionController::TunnelConnected() {
  proxyConfigPending_ = netChanged_ || proxyStepOwed_;
  bool result;
  if (state_ == SessionState::TUNNEL) {
    result = SendTunnelStatus(5);
  } else if (state_ == SessionState::TUNNELOFF || state_ == SessionState::DISCONNECT ||
             state_ == SessionState::DISCONNECTED) {
    // Turned off (or ending) while it came up: no answer, and the tunnel is
    // held until its stop arrives.
    VQLOG(LOG_I, "Connected after stop [%s]", SessionStateName(state_));
    return false;
  } else {
    SetState(SessionState::TUNNEL);
    StreamBuf answer;
    bool built;
    {
      VQLock hold(&tunnel_.GetLock());
      built = CreateStartTunnelAck(answer, tunnel_);
    }
    result = built && sender_->Send(answer.View());
    proxyConfigPending_ = true;
  }
  if (Logger::IsOn(LOG_D))
    Logger::Instance().Write(LOG_D, "%s:%s - NC[%u --> %u]", __FILE_NAME__, "SetNetChanged",
                             netChanged_, 0u);
  netChanged_ = false;
  proxyStepOwed_ = false;
  error_.Clear();
  VQLOG(LOG_D, "%s NetC[%u] Done[%u]", proxyConfigPending_ ? "Connect" : "Resume", netChanged_,
        result);
  return result;
}

void SessionController::TunnelResume() {
  VQLOG(LOG_I, "Disconnected, Resuming...");
  SetState(SessionState::TUNNEL);
  SendTunnelStatus(4);
  tunnel_.Resume();
}

void SessionController::CheckResumeTimeout() {
  const int64_t spent = ResumeClock() - netChangeTime_;
  VQLOG(LOG_D, "Resumption VpnSrv Not-Reachable RT-Time[%u]s", static_cast<uint32_t>(spent));
  ErrorRecord proto, tunnel;
  {
    VQLock hold(&tunnel_.GetLock());
    proto = tunnel_.GetProto().GetErrorRecord();
    tunnel = tunnel_.GetErrorRecord();
  }
  if (proto.HasError())
    proto.Log();
  else if (tunnel.HasError())
    tunnel.Log();
  if (spent <= kResumeTimeout) return;
  VQLOG(LOG_I, "Resumption Timedout[%u]s", static_cast<uint32_t>(spent));
  if (!error_.HasError()) {
    if (proto.HasError()) {
      error_ = proto;
    } else if (tunnel.HasError()) {
      error_ = tunnel;
    } else {
      error_.message.clear();
      error_.type = ErrorRecord::kTypeTunnel;
      error_.eCode = ECODE_RESUME_TIMEOUT;
    }
  }
  Disconnected(false);
}

bool SessionController::Disconnected(bool checkResume) {
  VQLOG(LOG_D, "[%s] NC[%s] checkRsm<%u>", SessionStateName(state_), netChanged_ ? "YES" : "NO",
        checkResume);
  bool result = state_ != SessionState::TUNNELOFF;
  if (checkResume && state_ == SessionState::TUNNEL) {
    const bool resumable = tunnel_.CheckResume();
    if (!resumable) {
      VQLOG(LOG_D, "Resume trigger[%s]", "NO");
    } else {
      SetState(SessionState::RESUME);
      if (tunnel_.HasNetworkChanged()) {
        VQLOG(LOG_D, "Net Changed, Reconnecting...");
        // The user interface is told here, whatever the host event monitor
        // saw (it may be off, or have spoken before the loss): it answers
        // with ReStartTunnel, and until then no probe runs.
        HandleNetworkEvent(NET_PATH_CHANGED);
      } else {
        VQLOG(LOG_D, "Net Disconnect, Resuming...");
        // A host event the user interface left unanswered while the tunnel
        // lived on is no reason to wait now: the probes below must run. A
        // ReStartTunnel it still sends is taken in RESUME all the same, and
        // the proxy step the flag stood for is still owed to CONNECTED.
        if (netChanged_) {
          proxyStepOwed_ = true;
          if (Logger::IsOn(LOG_D))
            Logger::Instance().Write(LOG_D, "%s:%s - NC[%u --> %u]", __FILE_NAME__,
                                     "SetNetChanged", netChanged_, 0u);
          netChanged_ = false;
        }
        netChangeTime_ = ResumeClock();
        lastProbeTime_ = std::max<int64_t>(0, netChangeTime_ - 4);
      }
      result = false;
      VQLOG(LOG_D, "Resume trigger[%s]", "YES");
    }
  } else if (checkResume && state_ == SessionState::RESUME) {
    result = false;
    VQLOG(LOG_D, "Resume trigger[%s]", "YES");
  } else if (checkResume) {
    VQLOG(LOG_D, "Resume trigger[%s]", state_ == SessionState::TUNNELOFF ? "YES" : "NO");
  }
  if (result) TriggerDisconnect();
  return result;
}

void SessionController::HandleChannelFault() {
  VQLOG(LOG_W, "Tunnel channel broken [%s]", SessionStateName(state_));
  if (!error_.HasError()) {
    error_.eCode = ECODE_FAILED;
    error_.message = "Tunnel channel failed";
  }
  tunnel_.UnInitialize();
  if (IsSessionActive()) TriggerDisconnect();
}
