// Construction, the session state machine, the permission and handler tables
// and the dispatch of IPC requests.
#include "service/SessionController.h"

#include <initializer_list>

#include "common/log.h"

namespace {

// Built from the same X-macro list as SessionState, so index i holds the name of the state whose
// value is i.
constexpr const char* kSessionStateNames[] = {
#define SESSION_STATE_NAME(name) #name,
    SESSION_STATE_LIST(SESSION_STATE_NAME)
#undef SESSION_STATE_NAME
};
// kSessionStateCount is DISCONNECTED + 1, so a state added to the list after DISCONNECTED would
// leave the count short and stop the build here.
static_assert(std::size(kSessionStateNames) == kSessionStateCount);

using PermissionRow = std::array<uint32_t, kIpcTypeCount>;

// Builds a row at compile time with 1 at each listed type's index and 0 elsewhere. For example,
// Allow({Init, Disconnect}) marks exactly those two columns. A type listed twice only sets its 1
// again, and an empty list gives the all-zero DISCONNECTED row.
constexpr PermissionRow Allow(std::initializer_list<IpcType> types) {
  PermissionRow row{};
  for (IpcType t : types) row[static_cast<size_t>(t)] = 1;
  return row;
}

using T = IpcType;
// TUNNEL and RESUME share this row, so a change here changes what both states accept.
constexpr PermissionRow kTunnelRow =
    Allow({T::DoSi, T::ReStartTunnel, T::TunnelStatus, T::SystemEvent, T::Settings, T::TunnelOff,
           T::Disconnect, T::KeyChainOperation});

// Rows by SessionState, columns by IpcType: 1 = handled in that state.
constexpr std::array<PermissionRow, kSessionStateCount> kPermissions = {
    Allow({T::Init, T::Disconnect}),  // UNKNOWN
    Allow({T::Connect, T::CertAccept, T::DoSi, T::Settings, T::Disconnect,
           T::KeyChainOperation}),                                            // INIT
    Allow({T::DoSi, T::Settings, T::Disconnect, T::KeyChainOperation}),       // CONNECTED
    Allow({T::Authentication, T::DoSi, T::StartTunnel, T::ReStartTunnel, T::Settings,
           T::TunnelOff, T::Disconnect, T::KeyChainOperation}),               // LOGON
    kTunnelRow,                                                               // TUNNEL
    kTunnelRow,                                                               // RESUME
    Allow({T::Connect, T::CertAccept, T::DoSi, T::StartTunnel, T::ReStartTunnel,
           T::TunnelStatus, T::SystemEvent, T::Settings, T::TunnelOff, T::Disconnect,
           T::KeyChainOperation}),                                            // TUNNELOFF
    Allow({T::TunnelStatus, T::KeyChainOperation}),                           // DISCONNECT
    Allow({}),                                                                // DISCONNECTED
};
// Replies to the service's own questions and its notices never arrive as requests.
static_assert(kPermissions[static_cast<size_t>(SessionState::TUNNELOFF)]
                             [static_cast<size_t>(IpcType::SignData)] == 0);

}  // namespace

// A value past the list falls back to index 0, "UNKNOWN". For example, a state of 9 gives i = 9,
// which is not below 9, so the answer is "UNKNOWN".
const char* SessionStateName(SessionState state) {
  auto i = static_cast<size_t>(state);
  return i < std::size(kSessionStateNames) ? kSessionStateNames[i] : kSessionStateNames[0];
}

// Types given no entry stay null. HandleIpc treats a null handler like a failing one and sends the
// Error message.
SessionController::SessionController(IpcSender* sender) : sender_(sender), tunnel_(this) {
  SetPoller(&mainPoller_);
  handlers_.fill(nullptr);
  for (IpcType t : {T::Unknown, T::Error, T::CertAccept, T::Authentication, T::Alert,
                    T::ClientCert, T::SystemEvent})
    handlers_[static_cast<size_t>(t)] = &SessionController::HandleIPCUnhandled;
  handlers_[static_cast<size_t>(T::Init)] = &SessionController::HandleIPCInit;
  handlers_[static_cast<size_t>(T::Connect)] = &SessionController::HandleIPCConnect;
  handlers_[static_cast<size_t>(T::DoSi)] = &SessionController::DoSi;
  handlers_[static_cast<size_t>(T::StartTunnel)] = &SessionController::HandleIPCStartTunnel;
  handlers_[static_cast<size_t>(T::ReStartTunnel)] = &SessionController::HandleIPCReStartTunnel;
  handlers_[static_cast<size_t>(T::TunnelStatus)] = &SessionController::HandleIPCTunnelStatus;
  handlers_[static_cast<size_t>(T::Settings)] = &SessionController::CheckLogOptions;
  handlers_[static_cast<size_t>(T::TunnelOff)] = &SessionController::HandleIPCTunnelOff;
  handlers_[static_cast<size_t>(T::Disconnect)] = &SessionController::HandleIPCDisconnect;
  handlers_[static_cast<size_t>(T::KeyChainOperation)] =
      &SessionController::HandleIPCKeyChainOperation;
}

// The key is zeroed under keyLock_ because Crypt may read it on the tunnel thread. The volatile
// writes keep the compiler from dropping the zeroing as a store to memory that is about to die.
SessionController::~SessionController() {
  proxySettings_.reset();
  tunnel_.UnInitialize();
  interrogator_.ReUse();
  VQLock hold(&keyLock_);
  volatile uint8_t* key = sessionKey_;
  for (size_t i = 0; i < sizeof(sessionKey_); ++i) key[i] = 0;
}

// Depends on the list's order: CONNECTED, LOGON, TUNNEL, RESUME and TUNNELOFF lie between the
// bounds. Reordering SESSION_STATE_LIST changes the answer.
bool SessionController::IsActiveState(SessionState state) {
  return state >= SessionState::CONNECTED && state <= SessionState::TUNNELOFF;
}

bool SessionController::IsSessionActive() const { return IsActiveState(state_); }

// type comes from the received header and may be any 32-bit value. Both indices are checked before
// the table is read, so an out-of-range state or type is refused.
bool SessionController::IsAllowed(SessionState state, uint32_t type) {
  auto row = static_cast<size_t>(state);
  if (row >= kSessionStateCount || type >= kIpcTypeCount) return false;
  return kPermissions[row][type] != 0;
}

bool SessionController::IsAllowedWhileStopping(uint32_t type) {
  // The user's stop wins: a restart read from the stop's own pump would
  // bring the tunnel up again under it.
  return type != static_cast<uint32_t>(T::StartTunnel) &&
         type != static_cast<uint32_t>(T::ReStartTunnel) &&
         type != static_cast<uint32_t>(T::TunnelOff);
}

void SessionController::SetState(SessionState state) {
  VQLOG(LOG_D, "[%s -> %s]", SessionStateName(state_), SessionStateName(state));
  state_ = state;
}

// An owner of 0 means no thread holds the tunnel poller, so every caller gets the main poller.
// Only the owning thread gets the tunnel poller, and the test uses pthread_equal because pthread_t
// values need not compare with ==.
VQPoller* SessionController::GetCurrentPoller() {
  pthread_t self = pthread_self();
  pthread_t owner = tunnelPoller_.GetOwner();
  VQPoller* answer = (owner != 0 && pthread_equal(owner, self)) ? &tunnelPoller_ : &mainPoller_;
  VQLOG(LOG_D, "[%#lx --> %#lx - %#lx] timeOut<%u>", static_cast<unsigned long>(self),
        static_cast<unsigned long>(owner), reinterpret_cast<unsigned long>(answer), 0u);
  return answer;
}

namespace {

// Once the session is ending its record waits for the Disconnect notice: a
// request refused (or failing) meanwhile is told with a record of its own,
// and the session's is put back after it.
class SessionRecordKept {
 public:
  // When keep is set, the session's record is saved and then cleared, so that a refusal meanwhile
  // is told with a fresh record. The destructor puts the saved record back on every return path of
  // HandleIpc.
  SessionRecordKept(ErrorRecord* record, bool keep) : record_(keep ? record : nullptr) {
    if (record_ == nullptr) return;
    kept_ = *record_;
    *record_ = ErrorRecord();
  }
  ~SessionRecordKept() {
    if (record_ != nullptr) *record_ = kept_;
  }
  SessionRecordKept(const SessionRecordKept&) = delete;
  SessionRecordKept& operator=(const SessionRecordKept&) = delete;

 private:
  ErrorRecord* record_;
  ErrorRecord kept_;
};

}  // namespace

// errorSent_ is cleared so that SendIPCErrorMsg's once-per-message rule starts again for each
// message. The checks run in order: unknown type, permission table, then a stop in progress. For
// example, a TunnelOff in TUNNEL while a Disconnect's pump runs (stopsPumping_ is 1) gets
// ECODE_NOT_ALLOWED.
void SessionController::HandleIpc(std::span<const uint8_t> message) {
  errorSent_ = false;
  const SessionRecordKept kept(&error_, state_ == SessionState::DISCONNECT ||
                                            state_ == SessionState::DISCONNECTED);
  IpcHeader header;
  // A message whose header cannot be read is dropped without an Error message.
  if (!ReadIpcHeader(message, &header)) return;
  uint32_t type = header.type;
  if (type >= kIpcTypeCount) {
    VQLOG(LOG_W, "Unknown IPC<%u>", type);
    error_.eCode = ECODE_UNKNOWN_TYPE;
  } else if (!IsAllowed(state_, type)) {
    VQLOG(LOG_W, "Invalid IPC<%s> for State<%s>", IpcTypeName(type), SessionStateName(state_));
    error_.eCode = ECODE_NOT_ALLOWED;
  } else if (stopsPumping_ > 0 && !IsAllowedWhileStopping(type)) {
    VQLOG(LOG_W, "Invalid IPC<%s> while the tunnel stops [%s]", IpcTypeName(type),
          SessionStateName(state_));
    error_.eCode = ECODE_NOT_ALLOWED;
  } else {
    // Here type is below kIpcTypeCount, so the index is in range.
    IpcFn handler = handlers_[type];
    if (handler != nullptr && (this->*handler)(message)) return;
  }
  SendIPCErrorMsg("IPC Failed");
}

// Answers true, so an allowed type routed here, such as CertAccept in INIT, produces no Error
// message.
bool SessionController::HandleIPCUnhandled(std::span<const uint8_t>) {
  VQLOG(LOG_I, "Unhandled IPC");
  return true;
}

// Held under keyLock_ because VerifyDomain reads tlsHost_ on the tunnel thread.
void SessionController::SetTlsHost(const std::string& host) {
  VQLock hold(&keyLock_);
  tlsHost_ = host;
}
