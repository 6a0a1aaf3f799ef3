#include "service/QuorvaneConnectService.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>

#include "Linux/sockowner.h"
#include "Linux/vpninterface.h"
#include "common/apputil.h"
#include "common/log.h"
#include "common/vqcurl.h"
#include "common/vqpoller.h"
#include "common/vqssl.h"
#include "service/IpcBuffUtil.h"
#include "service/IpcUtil.h"
#include "service/QuorvaneConnect.h"
#include "service/SessionController.h"

namespace {

constexpr const char* kServiceStateNames[] = {
#define SERVICE_STATE_NAME(name) #name,
    SERVICE_STATE_LIST(SERVICE_STATE_NAME)
#undef SERVICE_STATE_NAME
};
static_assert(std::size(kServiceStateNames) == static_cast<size_t>(ServiceState::DISCONNECTED) + 1);

constexpr const char* kDefaultRootCertDir = "/usr/local/Quorvane";

// One 300 ms step of a question's wait off the main thread. A signal cuts the
// sleep short and the rest is slept; only a stop of the thread ends the wait,
// so a notification never turns into a missing answer.
bool SleepStep() {
  timespec left{0, 300000000};
  while (nanosleep(&left, &left) != 0) {
    if (errno != EINTR) {
      VQLOG(LOG_W, "nanosleep error<%s>", strerror(errno));
      return false;
    }
    if (VQThread::IsStopRequested()) return false;
  }
  return true;
}

}  // namespace

std::atomic<bool> QuorvaneConnectService::running_{false};
std::atomic<int> QuorvaneConnectService::linkFd_{-1};
std::atomic<int> QuorvaneConnectService::signal_{0};

const char* ServiceStateName(ServiceState state) {
  auto i = static_cast<size_t>(state);
  return i < std::size(kServiceStateNames) ? kServiceStateNames[i] : "UNKNOWN";
}

QuorvaneConnectService::QuorvaneConnectService() {
  for (EventFn& fn : events_) fn = &QuorvaneConnectService::HandleNothing;
  events_[STREAM_CONNECTED] = &QuorvaneConnectService::HandleConnected;
  events_[STREAM_READ] = &QuorvaneConnectService::HandleReadEvent;
  events_[STREAM_HANGUP] = &QuorvaneConnectService::NoteLinkFailure;
  events_[STREAM_ERROR] = &QuorvaneConnectService::NoteLinkFailure;
  events_[STREAM_TIMEOUT] = &QuorvaneConnectService::NoteLinkFailure;
  events_[STREAM_TICK] = &QuorvaneConnectService::HandleTick;
}

QuorvaneConnectService::~QuorvaneConnectService() {
  CloseLink();
  controller_.reset();
  link_.reset();
  VQLock hold(&waitLock_);
  awaited_.clear();
  replies_.clear();
  received_.Free();
}

void QuorvaneConnectService::SetState(ServiceState state) {
  VQLOG(LOG_D, "set-state[%s -> %s]", ServiceStateName(GetState()), ServiceStateName(state));
  state_.store(static_cast<int32_t>(state));
}

bool QuorvaneConnectService::IsMainThread() const {
  return pthread_equal(mainThread_, pthread_self()) != 0;
}

// ---------------------------------------------------------------- start

void QuorvaneConnectService::SigHandler(int signo) {
  running_.store(false);
  int fd = linkFd_.load();
  // The user interface sees the end of the stream; the loop does the rest.
  if (fd >= 0) shutdown(fd, SHUT_WR);
  signal_.store(signo);
}

bool QuorvaneConnectService::Intialize() {
  AppUtil& app = AppUtil::Instance();
  std::string rootCerts = app.progDir.empty() ? kDefaultRootCertDir : app.progDir;
  std::string home = app.GetProgramHome();
  bool rv = false;
  if (!home.empty()) {
    std::string certDir = home + "/library/certificates";
    MakeDirs(certDir);
    rv = VQSsl::Initialize(rootCerts, certDir) && VQCurl::Initialize();
  }
  VQLOG(LOG_D, "rv<%u>", rv);
  if (!rv) VQLOG(LOG_E, "Initialization failed.");
  return rv;
}

uint16_t QuorvaneConnectService::GetPortOption() {
  static const struct option kLong[] = {{"port", required_argument, nullptr, 'p'},
                                        {nullptr, 0, nullptr, 0}};
  std::string text;
  if (!AppUtil::Instance().GetArgOpt(&text, ":p:", kLong)) {
    VQLOG(LOG_E, "IPC port, undefined");
    return 0;
  }
  // Decimal digits only, and no value cut to 16 bits: a port the user did not
  // give must never be the one connected to.
  uint64_t value = 0;
  bool digits = !text.empty() && text.size() <= 10;
  for (char c : text) {
    if (c < '0' || c > '9') {
      digits = false;
      break;
    }
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (!digits) {
    VQLOG(LOG_D, "strtoul hr error<%s>", strerror(EINVAL));
    value = 0;
  }
  VQLOG(LOG_D, "IPC-port<%lu>", static_cast<unsigned long>(value));
  if (value == 0 || value > 65535) {
    VQLOG(LOG_E, "IPC port<%lu>, Invalid", static_cast<unsigned long>(value));
    return 0;
  }
  return static_cast<uint16_t>(value);
}

int QuorvaneConnectService::Start() {
  struct sigaction stop {};
  stop.sa_handler = &QuorvaneConnectService::SigHandler;
  sigemptyset(&stop.sa_mask);
  // No SA_RESTART: the poll must return EINTR so the loop sees the flag.
  // SIGHUP (a closed terminal) too: its default would end the service with
  // the host still changed.
  for (int signo : {SIGQUIT, SIGINT, SIGTERM, SIGHUP}) sigaction(signo, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // A file-size limit that could not be lifted fails the write (EFBIG, the
  // change is not made) instead of killing the service part way through it.
  signal(SIGXFSZ, SIG_IGN);
  // SIGUSR2 carries the resolver watch's notifications, which the host event
  // monitor catches while it watches; a late or stray one must not end the
  // service (its default action).
  signal(SIGUSR2, SIG_IGN);

  if (!Intialize()) return kStartupFailed;
  // A daemon killed with a tunnel up left the host changed: undo that first.
  VpnInterface::RecoverHostState();
  int rv = kStartupFailed;
  uint16_t port = GetPortOption();
  if (port != 0) {
    controller_ = std::make_unique<SessionController>(this);
    Transport* link = CreateTransport(nullptr, port, TRANSPORT_TCP, true);
    VQLOG(LOG_D, "po<%#lx> trns<%#lx>", reinterpret_cast<unsigned long>(controller_->GetMainPoller()),
          reinterpret_cast<unsigned long>(link));
    if (link != nullptr) {
      // The user interface is on this machine: never through a proxy.
      link->GetProxyInfo().direct = true;
      if (!OpenLink(controller_.get(), link)) {
        VQLOG(LOG_E, "IPC connect, Failed");
      } else {
        rv = Run();
        VQLOG(LOG_D, "Run<%d><%u>", rv, running_.load());
        if (IsStartupFailed()) rv = kStartupFailed;
      }
      Dispose();
    }
  }
  VQCurl::UnInitialize();
  VQLOG(LOG_D, "rv<%u>", static_cast<uint32_t>(rv));
  return rv;
}

bool QuorvaneConnectService::OpenLink(IpcHandler* handler, Transport* link) {
  link_.reset(link);
  handler_ = handler;
  mainThread_ = pthread_self();
  SetPoller(handler_->GetCurrentPoller());
  port_ = static_cast<uint16_t>(link->GetPort());
  Socket* stream = link->GetStream();
  SetState(ServiceState::CONNECTING);
  stream->SetHandler(this);
  stream->SetNonBlocking(true);
  // The tunnel thread writes its questions to this stream too.
  stream->DoSync();
  int on = 1;
  stream->SetSockopt(SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
  linkFd_.store(stream->GetFD());
  if (!link->Connect(kConnectTimeoutSec, nullptr, 0)) return false;
  // A connect that completed (or failed) at once has been handled already.
  return !IsStartupFailed();
}

// ---------------------------------------------------------------- loop

int QuorvaneConnectService::Run() {
  VQLOG(LOG_D, "Running...");
  running_.store(true);
  // A stop signal that came during the start-up still ends the service.
  if (signal_.load() != 0) running_.store(false);
  mainThread_ = pthread_self();
  GetPoller()->SetOwner(mainThread_);
  int rv = 0;
  while (running_.load()) {
    rv = Poll();
    if (rv == 0) {
      handler_->PostPoll();
    } else if (rv == EINTR && running_.load()) {
      VQLOG(LOG_D, "INTR, Continuing...");
    } else {
      break;
    }
    // Other streams may stay watched after the session ended.
    if (GetState() == ServiceState::DISCONNECTED) break;
  }
  GetPoller()->SetOwner(0);
  if (signal_.load() != 0) VQLOG(LOG_D, "signal<%d> occurred", signal_.load());
  VQLOG(LOG_D, "Done r[%u]<%s>", running_.load(), strerror(rv));
  return rv;
}

bool QuorvaneConnectService::HasUntakenReply() {
  VQLock hold(&waitLock_);
  return !replies_.empty();
}

int QuorvaneConnectService::Poll() {
  Socket* stream = link_ ? link_->GetStream() : nullptr;
  if (linkFailed_.exchange(false) &&
      (GetState() == ServiceState::CONNECTED || GetState() == ServiceState::CONNECTING)) {
    HandleDisconnect(linkError_.load());
    if (GetState() == ServiceState::DISCONNECTED) running_.store(false);
  }
  // Messages held back behind a reply go on once the reply was taken.
  if (GetState() == ServiceState::CONNECTED && !received_.IsEmpty()) FrameBuffered();
  while (stream == nullptr || GetPoller()->GetEvents(stream) == 0) {
    if (GetState() != ServiceState::CONNECTED) {
      handler_->Tick();
      break;
    }
    int64_t r = stream->Read(kReadSize, 0, 0);
    if (r < 0 && GetState() == ServiceState::CONNECTED && GetPoller()->GetEvents(stream) == 0) {
      // Without a buffer nothing more can be read; the link cannot go on.
      VQLOG(LOG_E, "read arm error<%s>", strerror(static_cast<int>(-r)));
      HandleDisconnect(static_cast<uint64_t>(-r));
    }
  }
  bool pending = HasUntakenReply() && received_.Length() >= kIpcHeaderSize;
  return GetPoller()->DoPoll(pending ? kReplyPollTimeoutMs : kPollTimeoutMs);
}

void QuorvaneConnectService::HandleEvent(Stream* stream, int32_t event, uint64_t arg) {
  if (!link_ || stream != link_->GetStream() || event < 0 || event >= STREAM_EVENT_COUNT) return;
  bool failure = event == STREAM_ERROR || event == STREAM_HANGUP || event == STREAM_TIMEOUT;
  if (!IsMainThread() && !failure) return;
  (this->*events_[event])(arg);
  if (GetState() == ServiceState::DISCONNECTED) running_.store(false);
}

void QuorvaneConnectService::HandleConnected(uint64_t) {
  if (GetState() != ServiceState::CONNECTING) return;
  if (!IsPeerTrusted()) {
    startupFailed_.store(true);
    CloseLink();
    SetDisconnected();
    return;
  }
  SetState(ServiceState::CONNECTED);
  // The read is armed by the next pass of the loop, not here: this event comes
  // from the stream's write path, and messages read (and handled) under its
  // write lock would keep every other thread from writing.
}

bool QuorvaneConnectService::IsPeerTrusted() {
  sockaddr_storage peer{};
  socklen_t len = sizeof(peer);
  int fd = link_->GetStream()->GetFD();
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.ss_family != AF_INET) {
    VQLOG(LOG_E, "IPC peer, Unknown error<%s>", strerror(errno));
    return false;
  }
  const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
  if (in->sin_addr.s_addr != htonl(INADDR_LOOPBACK) || ntohs(in->sin_port) != port_) {
    VQLOG(LOG_E, "IPC peer, not 127.0.0.1:%u", port_);
    return false;
  }
  sockaddr_in local{};
  len = sizeof(local);
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  uid_t uid = getuid();
  int rc = sockowner::CheckLoopbackPeer(port_, ntohs(local.sin_port), uid);
  if (rc != 0) {
    VQLOG(LOG_E, "IPC peer of port<%u> is not uid<%u>, Refused<%s>", port_,
          static_cast<unsigned>(uid), strerror(rc));
    return false;
  }
  return true;
}

void QuorvaneConnectService::HandleTick(uint64_t) { handler_->Tick(); }

void QuorvaneConnectService::NoteLinkFailure(uint64_t arg) {
  // Ended at the top of the next pass of the main loop: only the main thread
  // can end the session (it pumps the loop and stops the tunnel), and not from
  // inside a write, whose lock would be held all the while.
  linkError_.store(arg);
  linkFailed_.store(true);
}

void QuorvaneConnectService::HandleReadEvent(uint64_t count) {
  if (count < 1) {
    VQLOG(LOG_I, "Zero return State[%s]", ServiceStateName(GetState()));
    HandleDisconnect(0);
    return;
  }
  StreamBuf& in = link_->GetStream()->GetReadBuf();
  if (!received_.Append(in.Data(), in.Length())) {
    // Bytes must not vanish from the middle of the stream: end the link.
    in.Clear();
    VQLOG(LOG_E, "receive buffer error<%s>", strerror(ENOMEM));
    HandleDisconnect(ENOMEM);
    return;
  }
  in.Clear();
  FrameBuffered();
}

void QuorvaneConnectService::FrameBuffered() {
  while (received_.Length() >= kIpcHeaderSize && GetState() == ServiceState::CONNECTED) {
    IpcHeader header;
    ReadIpcHeader(received_.View(), &header);
    if (header.totalLength < kIpcHeaderSize || header.totalLength > kMaxIpcMessageSize) {
      // Nothing after such a header can be framed: the stream is lost.
      VQLOG(LOG_W, "Invalid IpcMsg len<%u>", header.totalLength);
      HandleDisconnect(EPROTO);
      return;
    }
    if (received_.Length() < header.totalLength) {
      VQLOG(LOG_D, "Partial Msg, read<%u> actLen<%u>", received_.Length(), header.totalLength);
      return;
    }
    bool awaited = false;
    {
      VQLock hold(&waitLock_);
      awaited = awaited_.count(header.ipcId) != 0;
      // A reply must reach its caller before the messages after it are handled.
      if (!awaited && !replies_.empty()) return;
    }
    auto message = std::make_unique<StreamBuf>();
    if (!message->Assign(received_.Data(), header.totalLength)) {
      VQLOG(LOG_E, "message buffer error<%s>", strerror(ENOMEM));
      HandleDisconnect(ENOMEM);
      return;
    }
    received_.Consume(header.totalLength);
    if (awaited) {
      VQLOG(LOG_D, "Match IpcID[%u]", header.ipcId);
      VQLock hold(&waitLock_);
      replies_[header.ipcId] = std::move(message);
      continue;
    }
    handler_->HandleIpc(message->View());
  }
}

void QuorvaneConnectService::HandleDisconnect(uint64_t arg) {
  VQLOG(LOG_D, "State[%s] rv<%#lx>", ServiceStateName(GetState()), static_cast<unsigned long>(arg));
  if (GetState() == ServiceState::CONNECTING) {
    // No session ever began: the start-up failed.
    startupFailed_.store(true);
    CloseLink();
    SetDisconnected();
    return;
  }
  Dispose();
}

void QuorvaneConnectService::CloseLink() {
  linkFd_.store(-1);
  if (link_ && link_->GetStream() != nullptr) link_->GetStream()->Close();
}

void QuorvaneConnectService::Dispose() {
  VQLOG(LOG_D, "r[%u - %u] doSh<%u>", running_.load(), static_cast<uint32_t>(state_.load()), 1u);
  if (GetState() != ServiceState::CONNECTED) return;
  SetState(ServiceState::DISCONNECTING);
  CloseLink();
  received_.Free();
  handler_->Dispose(true);
}

void QuorvaneConnectService::SetDisconnected() { SetState(ServiceState::DISCONNECTED); }

// ---------------------------------------------------------------- sending

bool QuorvaneConnectService::Send(std::span<const uint8_t> message) {
  if (GetState() != ServiceState::CONNECTED || !link_) return false;
  int64_t rv = link_->GetStream()->Write(message.data(), message.size(), 0, 0);
  return rv >= 0;
}

uint16_t QuorvaneConnectService::EnterFreshId() {
  // 0 is the id of every request; a second question under an awaited id would
  // take the other's answer.
  for (;;) {
    uint16_t id = 0;
    if (!VQSsl::RandBytes(reinterpret_cast<uint8_t*>(&id), sizeof(id)))
      id = static_cast<uint16_t>(random());
    if (id != 0 && awaited_.insert(id).second) return id;
  }
}

std::unique_ptr<StreamBuf> QuorvaneConnectService::SendAndWait(std::span<uint8_t> message) {
  if (GetState() != ServiceState::CONNECTED) return nullptr;
  uint16_t id;
  {
    VQLock hold(&waitLock_);
    id = EnterFreshId();
  }
  if (!SetIpcId(message, id) || !Send(message)) {
    VQLock hold(&waitLock_);
    awaited_.erase(id);
    return nullptr;
  }
  return WaitForIPC(id);
}

std::unique_ptr<StreamBuf> QuorvaneConnectService::WaitForIPC(uint16_t id) {
  VQLOG(LOG_D, "IpcID[%u]", id);
  bool onMain = handler_->GetCurrentPoller() == GetPoller() && IsMainThread();
  std::unique_ptr<StreamBuf> answer;
  while (GetState() == ServiceState::CONNECTED) {
    if (onMain) {
      int rv = Poll();
      if (rv == EINTR && running_.load()) {
        VQLOG(LOG_D, "INTR, Continuing...");
      } else if (rv != 0) {
        break;
      }
    } else if (!SleepStep() || handler_->IsQuestionVoid()) {
      // Off the main thread nobody else ends the wait: a stop of the
      // tunnel that asks must not wait for the session's own end.
      break;
    }
    VQLock hold(&waitLock_);
    auto found = replies_.find(id);
    if (found != replies_.end()) {
      VQLOG(LOG_D, "Found IpcID[%u - %#lx]", id, 0ul);
      answer = std::move(found->second);
      replies_.erase(found);
      break;
    }
  }
  VQLock hold(&waitLock_);
  awaited_.erase(id);
  replies_.erase(id);
  return answer;
}
