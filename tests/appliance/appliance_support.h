// Helpers of the simulator's tests: a throw-away server certificate, the
// simulator on a thread of its own, and a small tunnel-protocol client that
// writes and reads the client's messages byte by byte, independently of both
// the simulator's code and the real client's.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/sslptr.h"
#include "common/uniquefd.h"
#include "tools/appliance/server.h"

namespace apptest {

// A self-signed P-256 certificate and key in a temporary directory, made once
// per process; empty paths when that fails.
struct TestCert {
  std::string cert, key;
};
const TestCert& Cert();

// The simulator serving `connections` connections on 127.0.0.1 on its own thread.
class Simulator {
 public:
  // hooks: optional peers (test doubles), not owned.
  explicit Simulator(const std::vector<std::string>& scenarioLines, appliance::MarkPolicy mark = appliance::MarkPolicy::kEither,
                     int connections = 1, int timeoutMs = 5000, appliance::Hooks hooks = {});
  ~Simulator();
  bool Ok() const { return ok_; }
  uint16_t Port() const { return port_; }
  // Waits for the server loop to end.
  appliance::ServeResult Join();
  appliance::Report& Report() { return report_; }
  std::string Dump() const;  // every report line, for failure messages
  const appliance::SessionStore& Store() const { return store_; }

 private:
  appliance::ServerOptions options_;
  appliance::TlsServer tls_;
  UniqueFd listener_;
  uint16_t port_ = 0;
  appliance::Report report_;
  appliance::SessionStore store_;
  appliance::ServeResult result_;
  std::thread thread_;
  bool ok_ = false;
};

// Big-endian byte building for the client's messages.
struct Bytes {
  std::vector<uint8_t> b;
  Bytes& u8(uint32_t v) { b.push_back(static_cast<uint8_t>(v)); return *this; }
  Bytes& u16(uint32_t v) { return u8(v >> 8).u8(v); }
  Bytes& u32(uint32_t v) { return u16(v >> 16).u16(v); }
  Bytes& raw(const std::vector<uint8_t>& v) { b.insert(b.end(), v.begin(), v.end()); return *this; }
  Bytes& str(const std::string& s) { b.insert(b.end(), s.begin(), s.end()); return *this; }
  Bytes& zeros(size_t n) { b.insert(b.end(), n, 0); return *this; }
  // u16 length, u16 padded length (next multiple of 4 above it), text, zeros.
  Bytes& text(const std::string& s) {
    const size_t p = (s.size() / 4 + 1) * 4;
    return u16(static_cast<uint32_t>(s.size())).u16(static_cast<uint32_t>(p)).str(s).zeros(p - s.size());
  }
};

enum class Mark { kNone, kCompression, kAlpn };

struct Received {
  uint8_t first = 0, type = 0;
  std::vector<uint8_t> body;  // reassembled when extended
  bool extended = false;
};

class TestClient {
 public:
  // Connects and runs the TLS handshake with the given mark; false when the
  // server refused (closed) or the handshake failed.
  bool Connect(uint16_t port, Mark mark, const char* ipv4 = "127.0.0.1");
  // The socket's receive buffer for the next Connect (the kernel's own
  // sizing unless set): a small one opens the window after every few reads.
  void SetReceiveBuffer(int bytes) { receiveBuffer_ = bytes; }
  // Bounds every later read and write (5 s unless set).
  void SetTimeout(int ms);
  bool Send(uint8_t type, const std::vector<uint8_t>& body, uint8_t first = 0x10);
  bool SendRaw(const std::vector<uint8_t>& bytes);
  // The next message (extended ones reassembled), false at end or after 5 s.
  bool Recv(Received* out);
  void Close();

 private:
  bool ReadExact(uint8_t* out, size_t n);
  UniqueFd fd_;
  SslCtxPtr ctx_;
  SslPtr ssl_;
  int receiveBuffer_ = 0;
};

// The client's side of the handshake, as far as the simulator lets it go.
struct ClientPlan {
  uint16_t major = 1, minor = 2;
  std::array<uint8_t, 16> token{};
  uint8_t esp = 0;         // ESP_TUNNEL wish
  uint16_t espFlags = 0;
  bool espAck = false;     // answer ESP_CONFIG with ACK
  bool badCapexPadding = false;
  bool skipDiscard = false;
  uint32_t addrModeRefusal = 4;  // SHUTDOWN reason when the reply's ADDR_MODE is not 1
};
struct ClientOutcome {
  bool established = false;
  bool gotShutdown = false;
  uint32_t shutdownReason = 0;
  uint16_t minor = 0;          // negotiated
  uint32_t tunnelId = 0;
  std::vector<uint8_t> capexReply, espConfig, config;  // bodies
  bool configExtended = false;
};
ClientOutcome RunClientHandshake(TestClient& c, const ClientPlan& plan);

std::array<uint8_t, 16> TokenOf(const char* hex32);

}  // namespace apptest
