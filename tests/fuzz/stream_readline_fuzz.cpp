// Peer bytes through Stream::ReadLine, and StreamBuf operations checked
// against a plain string model.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/log.h"
#include "common/spanreader.h"
#include "common/stream.h"
#include "common/streambuf.h"

// Checked in every build type (assert vanishes under NDEBUG).
#define FUZZ_CHECK(cond) \
  do {                   \
    if (!(cond)) abort(); \
  } while (0)

namespace {

// Records the last event and its argument; -1 means no event was raised.
class NullHandler : public StreamHandler {
 public:
  void HandleEvent(Stream*, int32_t event, uint64_t arg) override {
    last = event;
    lastArg = arg;
  }
  int32_t last = -1;
  uint64_t lastArg = 0;
};

void FuzzReadLine(uint8_t maximum, std::span<const uint8_t> peer) {
  int fds[2];
  // The peer bytes go into one end of a non-blocking socket pair; a short write ends the case
  // untested.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) return;
  if (!peer.empty() && write(fds[1], peer.data(), peer.size()) != static_cast<ssize_t>(peer.size())) {
    close(fds[0]);
    close(fds[1]);
    return;
  }
  close(fds[1]);  // end of file after the bytes: ReadLine never blocks
  NullHandler handler;
  Stream stream;
  stream.SetHandler(&handler);
  stream.SetFD(fds[0]);
  const int64_t rv = stream.ReadLine(maximum, 0);
  // The answer must lie between 0 and maximum.
  FUZZ_CHECK(rv >= 0 && static_cast<uint64_t>(rv) <= maximum);
  if (rv > 0) {
    // A line read raises STREAM_READ with the same count; its first rv-1 bytes match the peer
    // bytes, and none of its rv bytes is a newline.
    FUZZ_CHECK(handler.last == STREAM_READ && handler.lastArg == static_cast<uint64_t>(rv));
    const uint8_t* line = stream.GetReadBuf().Data();
    FUZZ_CHECK(memcmp(line, peer.data(), static_cast<size_t>(rv) - 1) == 0);
    FUZZ_CHECK(memchr(line, '\n', static_cast<size_t>(rv)) == nullptr);
  } else {
    // A zero result raises no event when maximum is 0, and STREAM_ERROR otherwise.
    FUZZ_CHECK(handler.last == (maximum == 0 ? -1 : STREAM_ERROR));
  }
  stream.Close();
}

// Each operation is an opcode byte plus a little-endian 16-bit count, with op % 4 choosing append,
// consume, reserve or assign; a plain string mirrors the buffer and is compared after every step;
// for example op 4 with n 3 appends three bytes of value 4.
void FuzzStreamBuf(SpanReader& ops) {
  StreamBuf buf;
  std::string model;
  uint8_t op;
  uint16_t n;
  while (ops.ReadU8(&op) && ops.ReadU16LE(&n)) {
    switch (op % 4) {
      case 0: {
        std::string bytes(n, static_cast<char>(op));
        FUZZ_CHECK(buf.Append(bytes.data(), bytes.size()));
        model += bytes;
        break;
      }
      case 1:
        // Consume answers the bytes left, 0 once n covers everything: 5 bytes consumed by 2 leaves
        // 3.
        FUZZ_CHECK(buf.Consume(n) == (n >= model.size() ? 0u : model.size() - n));
        model.erase(0, n);
        break;
      case 2: {
        const uint8_t* before = buf.Data();
        const uint32_t capacity = buf.Capacity();
        FUZZ_CHECK(buf.Reserve(n));
        FUZZ_CHECK(buf.Room() >= n);
        // When the held length plus n already fits the old capacity, Reserve must keep the data
        // where it was; the 64-bit sum cannot overflow.
        if (static_cast<uint64_t>(buf.Length()) + n <= capacity) FUZZ_CHECK(buf.Data() == before);
        break;
      }
      default: {
        // Assign is kept to fewer than 64 bytes.
        std::string bytes(n % 64, static_cast<char>(op));
        FUZZ_CHECK(buf.Assign(bytes.data(), bytes.size()));
        model = bytes;
        break;
      }
    }
    FUZZ_CHECK(buf.Length() == model.size());
    FUZZ_CHECK(model.empty() || memcmp(buf.Data(), model.data(), model.size()) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    Logger::Instance().SetLogLevel(LOG_E);
    return true;
  }();
  (void)quiet;
  SpanReader reader(std::span<const uint8_t>(data, size));
  uint8_t mode, maximum;
  if (!reader.ReadU8(&mode) || !reader.ReadU8(&maximum)) return 0;
  // Bit 0 of the first byte picks ReadLine with up to 4096 peer bytes, or the StreamBuf model over
  // the rest of the input.
  if (mode & 1) {
    std::span<const uint8_t> peer;
    reader.ReadSpan(reader.Remaining() > 4096 ? 4096 : reader.Remaining(), &peer);
    FuzzReadLine(maximum, peer);
  } else {
    FuzzStreamBuf(reader);
  }
  return 0;
}
