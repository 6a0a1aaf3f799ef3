// The two faces through which the service and the session controller reach
// each other: the controller sends through IpcSender, the service hands it
// messages through IpcHandler.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "common/streambuf.h"

class VQPoller;

// Implemented by the service.
class IpcSender {
 public:
  virtual ~IpcSender() = default;
  // One pass of the main loop (main thread only): 0, or an errno (4 when a
  // signal interrupted the poll, 2 when nothing is left to watch).
  virtual int Poll() = 0;
  // Writes one complete message while the link is up; true when it was sent
  // or queued. Any thread.
  virtual bool Send(std::span<const uint8_t> message) = 0;
  // Gives the message a fresh IpcID, sends it and waits, without a time
  // limit, for the reply with that id; null when the link is down or goes
  // down, the send fails or the wait's poll or sleep fails. The message is
  // changed (its id). Any thread; the main thread keeps dispatching while it
  // waits.
  virtual std::unique_ptr<StreamBuf> SendAndWait(std::span<uint8_t> message) = 0;
  // The session has ended: the main loop stops.
  virtual void SetDisconnected() = 0;
};

// Implemented by the session controller. Every operation but GetCurrentPoller
// and IsQuestionVoid is called on the main thread.
class IpcHandler {
 public:
  virtual ~IpcHandler() = default;
  // The tunnel thread's poller when called on that thread, else the main one.
  virtual VQPoller* GetCurrentPoller() = 0;
  // One complete message (header and elements), valid during the call.
  virtual void HandleIpc(std::span<const uint8_t> message) = 0;
  virtual void PostPoll() = 0;
  virtual void Tick() = 0;
  // The link ended or the service stops: end the session.
  virtual void Dispose(bool shutdownOption) = 0;
  // Any thread: whether a question this thread waits on has lost its use
  // (the session ended, or on the tunnel thread its tunnel was asked to
  // stop); a wait off the main thread then ends without an answer.
  virtual bool IsQuestionVoid() const { return false; }
};
