// A stand-in for the service's sending side: records every message the
// controller sends and how often it asked to stop.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/streambuf.h"
#include "common/vqpoller.h"
#include "service/IpcUtil.h"
#include "service/ipcsender.h"

using Bytes = std::vector<uint8_t>;

class SessionController;

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A little-endian 64-bit field of a message, as IPC messages carry them.
inline uint64_t U64At(const Bytes& b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | b[at + i];
  return v;
}

class FakeSender : public IpcSender {
 public:
  int Poll() override {
    ++polls;
    return pollResult;
  }
  bool Send(std::span<const uint8_t> message) override {
    sent.emplace_back(message.begin(), message.end());
    return sendResult;
  }
  std::unique_ptr<StreamBuf> SendAndWait(std::span<uint8_t>) override { return nullptr; }
  void SetDisconnected() override { ++disconnected; }

  // Types of the messages sent so far, in order.
  std::vector<uint8_t> Types() const {
    std::vector<uint8_t> t;
    for (const Bytes& m : sent) t.push_back(m.size() > 1 ? m[1] : 0xff);
    return t;
  }

  std::vector<Bytes> sent;
  int pollResult = 0;
  bool sendResult = true;
  int polls = 0;
  int disconnected = 0;
};

// A sender whose loop pass is the controller's main poll, as the service's
// is: the pumps of a stop read the tunnel's reports through it.
class PumpingSender : public FakeSender {
 public:
  int Poll() override {
    if (main != nullptr) main->PollOnce(20);
    return 0;
  }
  VQPoller* main = nullptr;
};

// A request of the given type with optional elements.
Bytes Request(IpcType type, uint8_t version = 0x10);
Bytes RequestWithByte(IpcType type, uint8_t id, uint8_t value, uint8_t version = 0x10);
Bytes RequestWithText(IpcType type, uint8_t id, const std::string& text, uint8_t version = 0x10);
Bytes RawType(uint8_t type);
// A StartTunnel to the appliance at 127.0.0.1:port (element 5: the ALPN
// mark, which a plain TLS test server needs).
Bytes StartTunnelTo(int port);
// Drops what the session has not read of the tunnel's channel, until it
// stays quiet for about 100 ms: the records of a tunnel the test set up by
// hand (its INIT would start a connection).
void DrainEndB(SessionController& controller);
