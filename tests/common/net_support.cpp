#include "net_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace nettest {

void RecordingHandler::HandleEvent(Stream* stream, int32_t event, uint64_t arg) {
  events.push_back({stream, event, arg});
  if (event == STREAM_READ && arg > 0) {
    const StreamBuf& buf = stream->GetReadBuf();
    received.append(reinterpret_cast<const char*>(buf.Data()), buf.Length());
  }
  if (onEvent) onEvent(stream, event, arg);
}

bool RecordingHandler::Has(int32_t event, Stream* stream) const {
  for (const Event& e : events)
    if (e.event == event && (stream == nullptr || e.stream == stream)) return true;
  return false;
}

int64_t RecordingHandler::ArgOf(int32_t event) const {
  for (const Event& e : events)
    if (e.event == event) return static_cast<int64_t>(e.arg);
  return -1;
}

static int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

bool PumpUntil(VQPoller* poller, const std::function<bool()>& done, int timeoutMs) {
  const int64_t end = NowMs() + timeoutMs;
  while (!done()) {
    if (NowMs() >= end) return false;
    if (poller->DoPoll(50) == ENOENT) usleep(10000);  // nothing watched yet
  }
  return true;
}

int32_t FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

}  // namespace nettest
