/*
 * Builds the IPC request bytes the session tests send and empties the session's end of the tunnel
 * channel. Each builder fills a StreamBuf through BuildIpcMessage and copies it out with Take, so
 * the returned vector does not depend on the buffer once the builder returns.
 */
#include "tests/service/session_support.h"

#include <poll.h>
#include <unistd.h>

#include "service/IpcBuffUtil.h"
#include "service/SessionController.h"

namespace {
Bytes Take(const StreamBuf& b) { return Bytes(b.Data(), b.Data() + b.Length()); }
}  // namespace

Bytes Request(IpcType type, uint8_t version) {
  StreamBuf b;
  BuildIpcMessage(&b, version, type, 0);
  return Take(b);
}

Bytes RequestWithByte(IpcType type, uint8_t id, uint8_t value, uint8_t version) {
  IpcElementList list;
  list.AddByte(id, value);
  StreamBuf b;
  BuildIpcMessage(&b, version, type, 0, list);
  return Take(b);
}

Bytes RequestWithText(IpcType type, uint8_t id, const std::string& text, uint8_t version) {
  IpcElementList list;
  list.AddText(id, text);
  StreamBuf b;
  BuildIpcMessage(&b, version, type, 0, list);
  return Take(b);
}

Bytes StartTunnelTo(int port) {
  // The list keeps views of its values: the text must outlive the build.
  const std::string at = "127.0.0.1:" + std::to_string(port);
  IpcElementList list;
  list.AddText(1, at);
  list.AddByte(5, 1);
  StreamBuf b;
  BuildIpcMessage(&b, 0x10, IpcType::StartTunnel, 0, list);
  return Take(b);
}

// Only the eight-byte header: version 0x10, the given raw type, then bytes 4 to 7 as the total
// length 8 in little-endian, so the message has no elements and its type need not be a named
// IpcType.
Bytes RawType(uint8_t type) { return Bytes{0x10, type, 0, 0, 8, 0, 0, 0}; }

void DrainEndB(SessionController& controller) {
  if (controller.GetEndB() == nullptr) return;
  const int fd = controller.GetEndB()->GetFD();
  // A read that gets bytes sets quiet back to 0; only five polls in a row that time out or read
  // nothing end the loop, so records that keep arriving keep it draining.
  for (int quiet = 0; quiet < 5;) {
    pollfd p{fd, POLLIN, 0};
    uint8_t buf[256];
    if (poll(&p, 1, 20) == 1 && read(fd, buf, sizeof(buf)) > 0)
      quiet = 0;
    else
      ++quiet;
  }
}
