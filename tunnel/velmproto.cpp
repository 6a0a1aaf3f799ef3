// VelmProto: construction, the tables by message type, the state machine
// and the timers that bound every wait for the appliance.
#include "tunnel/velmproto.h"

#include <cerrno>

#include "common/log.h"
#include "common/vqclock.h"
#include "Linux/osimpl.h"
#include "tunnel/tunnelconfig.h"
#include "tunnel/tunnelhost.h"

namespace {

using S = ProtoState;

constexpr uint64_t Bit(MsgType t) { return uint64_t{1} << t; }

// Messages accepted in every state but CLOSED.
constexpr uint64_t kAlways = Bit(MT_SHUTDOWN) | Bit(MT_ALERT);

// Accepted message types by state, one bit per type.
constexpr uint64_t kAccepted[kProtoStateCount] = {
    /* INIT */ kAlways | Bit(MT_VERSION) | Bit(MT_VERSION_ACK),
    /* RESUMING */ kAlways | Bit(MT_FLOW_DUMP_REQ) | Bit(MT_RESUME_ACK) | Bit(MT_ESP_CONFIG),
    /* VERSION_NEG */ kAlways | Bit(MT_AUTH_ACK),
    /* CLIENT_IDENT */ kAlways,
    /* AUTH */ kAlways | Bit(MT_CAPEX),
    /* CAPEX */ kAlways | Bit(MT_CLIENT_VERSION_ACK),
    /* CLIENT_VERSION_NEG */ kAlways | Bit(MT_CLIENT_CONFIG) | Bit(MT_ESP_CONFIG),
    /* ESP_CONFIG */ kAlways | Bit(MT_FLOW_DUMP_REQ) | Bit(MT_RESUME_ACK) | Bit(MT_CLIENT_CONFIG),
    /* CLIENT_CONFIG */ kAlways,
    /* ESTABLISHED */ kAlways | Bit(MT_DATA) | Bit(MT_ECHO_REQ) | Bit(MT_ECHO_RSP) |
        Bit(MT_DISCARD) | Bit(MT_FLOW_OFF) | Bit(MT_FLOW_ON) | Bit(MT_APP_CHECK) |
        Bit(MT_APP_CLOSE) | Bit(MT_STREAM_OPEN_ACK) | Bit(MT_STREAM_DATA) |
        Bit(MT_STREAM_CONTROL) | Bit(MT_STREAM_CLOSE) | Bit(MT_STREAM_DNS_RSP) |
        Bit(MT_ESP_SUSPEND) | Bit(MT_ESP_RESUME),
    /* CLOSING */ kAlways | Bit(MT_DATA) | Bit(MT_SHUTDOWN_ACK) | Bit(MT_STREAM_CLOSE),
    /* CLOSED */ 0,
};

}  // namespace

// Types without a handler of their own go to Handle_MT_UNHANDLED.
const VelmProto::Handler VelmProto::kHandlers[kMsgTypeCount] = {
    &VelmProto::Handle_MT_UNHANDLED,           // UNKNOWN
    &VelmProto::Handle_MT_DATA,                // DATA
    &VelmProto::Handle_MT_SHUTDOWN,            // SHUTDOWN
    &VelmProto::Handle_MT_SHUTDOWN_ACK,        // SHUTDOWN_ACK
    &VelmProto::Handle_MT_ALERT,               // ALERT
    &VelmProto::Handle_MT_UNHANDLED,           // RESUME_REQ
    &VelmProto::Handle_MT_FLOW_DUMP_REQ,       // FLOW_DUMP_REQ
    &VelmProto::Handle_MT_UNHANDLED,           // FLOW_DUMP_RSP
    &VelmProto::Handle_MT_UNHANDLED,           // UNUSED
    &VelmProto::Handle_MT_RESUME_ACK,          // RESUME_ACK
    &VelmProto::Handle_MT_VERSION,             // VERSION
    &VelmProto::Handle_MT_VERSION_ACK,         // VERSION_ACK
    &VelmProto::Handle_MT_UNHANDLED,           // REALM_LIST_REQ
    &VelmProto::Handle_MT_UNHANDLED,           // REALM_LIST_RSP
    &VelmProto::Handle_MT_UNHANDLED,           // CLIENT_IDENT
    &VelmProto::Handle_MT_UNHANDLED,           // CLIENT_IDENT_ACK
    &VelmProto::Handle_MT_UNHANDLED,           // TEAM
    &VelmProto::Handle_MT_UNHANDLED,           // AUTH_REQ
    &VelmProto::Handle_MT_UNHANDLED,           // AUTH_RSP
    &VelmProto::Handle_MT_AUTH_ACK,            // AUTH_ACK
    &VelmProto::Handle_MT_CAPEX,               // CAPEX
    &VelmProto::Handle_MT_UNHANDLED,           // CLIENT_VERSION
    &VelmProto::Handle_MT_CLIENT_VERSION_ACK,  // CLIENT_VERSION_ACK
    &VelmProto::Handle_MT_UNHANDLED,           // CLIENT_ADDR_INFO
    &VelmProto::Handle_MT_CLIENT_CONFIG,       // CLIENT_CONFIG
    &VelmProto::Handle_MT_UNHANDLED,           // CLIENT_CONFIG_ACK
    &VelmProto::Handle_MT_ECHO_REQ,            // ECHO_REQ
    &VelmProto::Handle_MT_ECHO_RSP,            // ECHO_RSP
    &VelmProto::Handle_MT_DISCARD,             // DISCARD
    &VelmProto::Handle_MT_FLOW_OFF,            // FLOW_OFF
    &VelmProto::Handle_MT_FLOW_ON,             // FLOW_ON
    &VelmProto::Handle_MT_ESP_CONFIG,          // ESP_CONFIG
    &VelmProto::Handle_MT_UNHANDLED,           // ESP_CONFIG_ACK
    &VelmProto::Handle_MT_UNHANDLED,           // ESP_CONFIG_NACK
    &VelmProto::Handle_MT_UNHANDLED,           // APP_INFO
    &VelmProto::Handle_MT_UNHANDLED,           // APP_CHECK
    &VelmProto::Handle_MT_UNHANDLED,           // APP_CLOSE
    &VelmProto::Handle_MT_UNHANDLED,           // STREAM_OPEN
    &VelmProto::Handle_MT_UNHANDLED,           // STREAM_OPEN_ACK
    &VelmProto::Handle_MT_UNHANDLED,           // STREAM_DATA
    &VelmProto::Handle_MT_UNHANDLED,           // STREAM_CONTROL
    &VelmProto::Handle_MT_UNHANDLED,           // STREAM_CLOSE
    &VelmProto::Handle_MT_UNHANDLED,           // STREAM_DNS_REQ
    &VelmProto::Handle_MT_UNHANDLED,           // STREAM_DNS_RSP
    &VelmProto::Handle_MT_ESP_SUSPEND,         // ESP_SUSPEND
    &VelmProto::Handle_MT_ESP_RESUME,          // ESP_RESUME
};

VelmProto::VelmProto(TunnelHost* host) : host_(host) {}

VelmProto::~VelmProto() {
  // The buffers wipe themselves; the map's buffers go with their owners.
  reassembly_.clear();
  flows_.PurgeFlows();
}

// Wall-clock steps (NTP, the user) must neither fire nor hold back a
// keep-alive, a stale check or a handshake timer.
int64_t VelmProto::NowSeconds() { return VQClock::MonotonicNs() / 1000000000; }

bool VelmProto::IsAccepted(ProtoState state, uint8_t type) {
  auto s = static_cast<size_t>(state);
  return s < kProtoStateCount && type < kMsgTypeCount && (kAccepted[s] & (uint64_t{1} << type));
}

void VelmProto::SetState(ProtoState next) {
  ProtoState old = GetState();
  VQLOG(LOG_D, "[%s -> %s]", ProtoStateName(old), ProtoStateName(next));
  if (next == old) return;
  state_.store(next, std::memory_order_relaxed);
  stepStarted_ = NowSeconds();
  host_->HandleVelmProto(next);
}

// States in which the client has sent its part and waits for the appliance's
// next message (or the session's short share of a step).
bool VelmProto::WaitsForAppliance() const {
  ProtoState s = GetState();
  return s != ProtoState::ESTABLISHED && s != ProtoState::CLOSED;
}

void VelmProto::CheckTimers(int64_t now) {
  if (!WaitsForAppliance() || stepStarted_ == 0 || now - stepStarted_ < kStepTimeoutSec) return;
  ProtoState s = GetState();
  VQLOG(LOG_W, "no answer in state<%s> for %llds", ProtoStateName(s),
        static_cast<long long>(now - stepStarted_));
  // The connection just ends with the time-out as its error: no SHUTDOWN
  // reason of the protocol says "the appliance did not answer", and one the
  // appliance reads as its own (5) would be a false account.
  error_.eCode = ETIMEDOUT;
  error_.exCode = 0;
  error_.message = s == ProtoState::CLOSING ? "SHUTDOWN:No acknowledgement" : "Handshake timed out";
  esp_.Stop();
  SetState(ProtoState::CLOSED);
}

bool VelmProto::ContinueProto() {
  switch (GetState()) {
    case S::INIT:
    case S::RESUMING:
    case S::CLIENT_IDENT:
    case S::CLOSED:
      return true;
    case S::VERSION_NEG:
      return SendTeam();
    case S::AUTH:
      return SendCapex();
    case S::CAPEX:
      if (version.load() == kProtoVersion11) return SendClientVersion();
      SetState(S::CLIENT_VERSION_NEG);
      return true;
    case S::CLIENT_VERSION_NEG:
      OSUtil::LogRouteList("PreTunnel");
      VQLOG(LOG_D, "doEsp<%u>", espEnabled.load() ? 1u : 0u);
      if (espEnabled.load()) return true;  // ESP_CONFIG comes next
      return SendClientAddrInfo();
    case S::ESP_CONFIG: {
      VQLOG(LOG_D, "resuming<%u> doEsp<%u - %u>", resuming.load() ? 1u : 0u,
            espEnabled.load() ? 1u : 0u, espActive.load() ? 1u : 0u);
      espActive.store(espEnabled.load());
      bool sent = SendEmpty(espEnabled.load() ? MT_ESP_CONFIG_ACK : MT_ESP_CONFIG_NACK);
      if (!sent || resuming.load()) return sent;
      return SendClientAddrInfo();
    }
    case S::CLIENT_CONFIG:
      if (!SendEmpty(MT_CLIENT_CONFIG_ACK)) return false;
      SetState(S::ESTABLISHED);
      return true;
    case S::ESTABLISHED:
      EnterEstablished();
      return true;
    case S::CLOSING:
      return SendShutdown();
  }
  return true;
}

void VelmProto::EnterEstablished() {
  VQLOG(LOG_I, "Z[%s] ESP[%s]", cmpEnabled.load() ? "ENABLED" : "DISABLED",
        espEnabled.load() ? "ENABLED" : "DISABLED");
  // Flows of an earlier connection (kept through a resumption for
  // FLOW_DUMP_REQ) say nothing about this one.
  flows_.PurgeFlows();
  error_.Clear();
  resuming.store(false);
  echoPending.store(true);
  roundTrip.store(0);
}

bool VelmProto::ShutdownTunnel(bool sendShutdown) {
  ProtoState s = GetState();
  VQLOG(LOG_D, "doSh<%u> state<%s> esp<%u>", sendShutdown ? 1u : 0u, ProtoStateName(s),
        espEnabled.load() ? 1u : 0u);
  if (s == S::CLOSING || s == S::CLOSED) return false;
  if (espEnabled.load()) esp_.Stop();
  SetState(sendShutdown ? S::CLOSING : S::CLOSED);
  return true;
}

void VelmProto::SetClosed() {
  VQLOG(LOG_D, "State[%d] Esp[%u]", static_cast<int>(GetState()), espEnabled.load() ? 1u : 0u);
  esp_.Stop();
  state_.store(S::CLOSED, std::memory_order_relaxed);
}

bool VelmProto::IsClosed() const {
  ProtoState s = GetState();
  VQLOG(LOG_D, "State[%d]", static_cast<int>(s));
  return s == S::CLOSING || s == S::CLOSED;
}

void VelmProto::SetEspEnabled(bool on) {
  VQLOG(LOG_D, "esp[%u - %u]-->[%u]", espEnabled.load() ? 1u : 0u, espActive.load() ? 1u : 0u,
        on ? 1u : 0u);
  espEnabled.store(on);
  espActive.store(on);
  host_->GetTunnelConfig().espConfig.doEsp = on;
}

void VelmProto::ProtocolError(const char* text) {
  VQLOG(LOG_W, "state<%s> error<%s>", ProtoStateName(GetState()), text);
  error_.exCode = ERROR_INVALID_MESSAGE;
  error_.message = text;
  ShutdownTunnel(true);
}

void VelmProto::HandleTick() {
  int64_t now = NowSeconds();
  CheckTimers(now);
  // With ESP the TLS connection may idle: echo in seconds 28 and 29 of every 30.
  bool due = espActive.load() ? (now % 30) > 27 : lastActivity_ + kKeepAliveIdleSec < now;
  if (due) {
    SendKA();
  } else if (echoPending.load() && GetState() == S::ESTABLISHED) {
    echoPending.store(!SendEchoRequest());
  }
  if (espEnabled.load()) esp_.Tick();
  // At most one sweep a minute; the table keeps that pace itself.
  flows_.AgeFlows();
}

void VelmProto::SendKA() {
  if (GetState() != S::ESTABLISHED) return;
  int64_t now = NowSeconds();
  if (lastStaleCheck_ + kStaleCheckSec < now) {
    lastStaleCheck_ = now;
    if (echoOutstanding.load()) {
      VQLOG(LOG_I, "Tunnel Connection Stale triggering Resume");
      host_->PostDisconnected();
      return;
    }
  }
  echoOutstanding.store(SendEchoRequest());
}
