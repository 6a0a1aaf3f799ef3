// The one service object of the process: the link to the user-interface
// program, the framing of its IPC messages, the blocking questions to the
// user, and the main thread's poll loop, whose last result is the exit status.
//
// The service opens the link itself: a TCP connection to the port of its
// command line on 127.0.0.1. Before anything is sent it makes sure that the
// listener it reached belongs to the process's real user.
//
// Threads: everything runs on the main thread except SendAndWait and Send,
// which the tunnel thread may call too. The link's stream is synchronised, the
// awaited ids and their replies have their own lock, the state is atomic and
// written only by the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>

#include "common/stream.h"
#include "common/streambuf.h"
#include "common/transport.h"
#include "common/vqthread.h"
#include "service/ipcsender.h"

#define SERVICE_STATE_LIST(X) \
  X(INIT)                     \
  X(CONNECTING)               \
  X(CONNECTED)                \
  X(DISCONNECTING)            \
  X(DISCONNECTED)

enum class ServiceState : int32_t {
#define SERVICE_STATE_ENUM(name) name,
  SERVICE_STATE_LIST(SERVICE_STATE_ENUM)
#undef SERVICE_STATE_ENUM
};
const char* ServiceStateName(ServiceState state);

class SessionController;

class QuorvaneConnectService : public StreamHandler, public IpcSender {
 public:
  static constexpr uint32_t kReadSize = 6000;
  static constexpr int kConnectTimeoutSec = 30;
  static constexpr int kPollTimeoutMs = 1000;
  // How long a pass waits while a reply is stored but not yet taken.
  static constexpr int kReplyPollTimeoutMs = 50;
  static constexpr int kStartupFailed = 22;

  QuorvaneConnectService();
  ~QuorvaneConnectService() override;
  QuorvaneConnectService(const QuorvaneConnectService&) = delete;
  QuorvaneConnectService& operator=(const QuorvaneConnectService&) = delete;

  // The whole life of the service: set-up, the link, the main loop, the end.
  // Answers the exit status: 22 for any start-up failure, else Run's result.
  int Start();
  // The main loop: 0 after an orderly end, 4 when a stop signal interrupted
  // the poll, else the failing poll's errno.
  int Run();

  // Test seam and step of Start: takes the handler (not owned; its
  // GetCurrentPoller on this thread is the main poller) and the unconnected
  // link (owned from now on), and starts the connection. False when it could
  // not be started or failed at once.
  bool OpenLink(IpcHandler* handler, Transport* link);
  // The connection failed or was refused before the session began.
  bool IsStartupFailed() const { return startupFailed_.load(); }
  ServiceState GetState() const { return static_cast<ServiceState>(state_.load()); }

  // ---- StreamHandler ----
  void HandleEvent(Stream* stream, int32_t event, uint64_t arg) override;

  // ---- IpcSender ----
  int Poll() override;
  bool Send(std::span<const uint8_t> message) override;
  std::unique_ptr<StreamBuf> SendAndWait(std::span<uint8_t> message) override;
  void SetDisconnected() override;

  // Ends the session when the link is up: the link's stream is closed and the
  // handler's Dispose runs.
  void Dispose();

 private:
  using EventFn = void (QuorvaneConnectService::*)(uint64_t);

  bool Intialize();
  // The port option: 1 to 65535 in decimal, else 0.
  static uint16_t GetPortOption();
  void SetState(ServiceState state);
  void HandleNothing(uint64_t) {}
  void HandleConnected(uint64_t arg);
  void HandleReadEvent(uint64_t count);
  void HandleTick(uint64_t arg);
  // Any thread: an error, hang-up or time-out of the link.
  void NoteLinkFailure(uint64_t arg);
  void HandleDisconnect(uint64_t arg);
  // Frames the buffered bytes into messages and hands them on.
  void FrameBuffered();
  // The connected peer is 127.0.0.1:port and its listener is the real user's.
  bool IsPeerTrusted();
  bool IsMainThread() const;
  bool HasUntakenReply();
  // Draws an id that is neither 0 nor awaited and enters it; under waitLock_.
  uint16_t EnterFreshId();
  std::unique_ptr<StreamBuf> WaitForIPC(uint16_t id);
  void CloseLink();

  static void SigHandler(int signo);

  std::unique_ptr<Transport> link_;
  uint16_t port_ = 0;
  std::atomic<int32_t> state_{static_cast<int32_t>(ServiceState::INIT)};
  std::unique_ptr<SessionController> controller_;
  IpcHandler* handler_ = nullptr;  // not owned (or controller_)
  StreamBuf received_;
  VQMutex waitLock_;  // guards awaited_ and replies_
  std::set<uint16_t> awaited_;
  std::map<uint16_t, std::unique_ptr<StreamBuf>> replies_;
  std::atomic<bool> startupFailed_{false};
  // The link reported an error, hang-up or time-out (argument in linkError_);
  // the next pass of the main loop ends it.
  std::atomic<bool> linkFailed_{false};
  std::atomic<uint64_t> linkError_{0};
  pthread_t mainThread_{};
  EventFn events_[STREAM_EVENT_COUNT];

  // Shared with the signal handler.
  static std::atomic<bool> running_;
  static std::atomic<int> linkFd_;
  static std::atomic<int> signal_;
};
