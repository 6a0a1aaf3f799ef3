// Helpers of the socket, transport and resolver tests: a handler that records
// the events it gets, and a bounded pump of a poller.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/stream.h"
#include "common/vqdns.h"
#include "common/vqpoller.h"

namespace nettest {

struct Event {
  Stream* stream;
  int32_t event;
  uint64_t arg;
};

class RecordingHandler : public StreamHandler {
 public:
  explicit RecordingHandler(VQPoller* poller) : StreamHandler(poller) {}
  void HandleEvent(Stream* stream, int32_t event, uint64_t arg) override;

  // Copies out of the stream's read buffer during STREAM_READ.
  std::string received;
  std::vector<Event> events;
  bool Has(int32_t event, Stream* stream = nullptr) const;
  // The argument of the first such event, or -1.
  int64_t ArgOf(int32_t event) const;
  // Optional extra reaction (runs after recording).
  std::function<void(Stream*, int32_t, uint64_t)> onEvent;
};

// Polls until done() or timeoutMs passed; true when done() held.
bool PumpUntil(VQPoller* poller, const std::function<bool()>& done, int timeoutMs);

// A TCP port on 127.0.0.1 that nothing listens on (bound, then released).
int32_t FreeLoopbackPort();

// An IPv4 or IPv6 socket address (by the text's form) with the port.
SockAddrBuf Addr(const char* ip, uint16_t port);

}  // namespace nettest
