// The face the session controller shows the tunnel session: the handler of
// end B of the TUNLIPC pair (the records the tunnel thread posts to the main
// thread) and the few services the tunnel asks of its owner.
//
// Records read from end B (host byte order): call (1 byte), option (4), total
// length including this 9-byte header (4), then the payload. Call 10: the
// TunnelState in the option changed; its payload (8 bytes, host order) is the
// tunnel's generation the tunnel thread had reached when it wrote the record
// (a new run and each restart begin one). 11: the payload is a
// tunnel-protocol ALERT message for the user; 9: nothing.
//
// A record length below 9 or above kMaxRecordSize breaks the channel: reading
// stops and HandleChannelFault is called. Records split over reads are put
// together in a leftover buffer.
//
// Threads: the stream events and HandleTunnel/HandleAlert run on the main
// thread; GetTunnelPoller, GetPathMtu and GetCipher may be called on the
// tunnel thread.
#pragma once

#include <cstdint>
#include <span>

#include "common/sessioncipher.h"
#include "common/stream.h"
#include "common/streambuf.h"
#include "tunnel/tunnelstate.h"

class Socket;
class VQPoller;

class TunnelCBHandler : public StreamHandler {
 public:
  static constexpr uint32_t kRecordHeaderSize = 9;
  // Longer records are not records: the largest ALERT (16-bit length) and
  // the header.
  static constexpr uint32_t kMaxRecordSize = 65535 + kRecordHeaderSize;
  static constexpr uint32_t kStateRecordSize = kRecordHeaderSize + 8;
  enum RecordCall : uint8_t { CALL_IGNORED = 9, CALL_STATE = 10, CALL_ALERT = 11 };

  TunnelCBHandler();
  ~TunnelCBHandler() override = default;
  TunnelCBHandler(const TunnelCBHandler&) = delete;
  TunnelCBHandler& operator=(const TunnelCBHandler&) = delete;

  // Runs the event table's entry for the event.
  void HandleEvent(Stream* stream, int32_t event, uint64_t arg) override;

  virtual VQPoller* GetTunnelPoller() = 0;
  virtual uint32_t GetPathMtu(const Socket* socket) = 0;
  // The main thread's share of a tunnel state change.
  virtual void HandleTunnel(TunnelState state) = 0;
  // A state record as read, with the generation it was written in; an owner
  // that follows the tunnel's restarts passes over the older ones. This one
  // acts on every record.
  virtual void HandleTunnelReport(TunnelState state, uint64_t generation) {
    (void)generation;
    HandleTunnel(state);
  }
  // A whole tunnel-protocol ALERT message, valid during the call.
  virtual void HandleAlert(std::span<const uint8_t> alert) = 0;
  virtual SessionCipher* GetCipher() = 0;
  // The channel broke (a record length that cannot be, or end B failed):
  // reading has stopped and the tunnel is to be ended.
  virtual void HandleChannelFault() = 0;

  // End B (not owned); set by the tunnel thread when it makes the pair.
  void SetEndB(Stream* stream) { endB_ = stream; }
  Stream* GetEndB() const { return endB_; }
  // A record from end B is being acted on now (end B must not go).
  bool IsDispatching() const { return dispatching_ > 0; }

  // STREAM_READ of end B: frames the records held so far and acts on them.
  void HandleTunnelCBMessage(Stream* stream, uint64_t count);

 private:
  using EventFn = void (TunnelCBHandler::*)(Stream*, uint64_t);
  void HandleNothing(Stream*, uint64_t) {}
  void HandleDisconnect(Stream* stream, uint64_t arg);
  // Acts on the records in records_; stops at a partial record.
  void FrameRecords();

  // Stops reading end B (closed, failed or broken): its poll entry would
  // otherwise report the same end again at every pass.
  void StopReading(Stream* stream);

  Stream* endB_ = nullptr;  // not owned
  StreamBuf records_;
  int dispatching_ = 0;
  EventFn events_[STREAM_EVENT_COUNT];
};
