/*
 * Test helpers that record stream events and drive a poller. RecordingHandler stores every event
 * it is handed, copies read data into received, and then calls the optional onEvent hook. Has and
 * ArgOf search the recorded list in arrival order. PumpUntil polls until a condition holds or a
 * deadline passes. Addr and FreeLoopbackPort build socket addresses and ports.
 */
#include "net_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nettest {

void RecordingHandler::HandleEvent(Stream* stream, int32_t event, uint64_t arg) {
  events.push_back({stream, event, arg});
  // Only a STREAM_READ with a positive arg appends the stream's read buffer to received; every
  // other event is recorded and nothing more.
  if (event == STREAM_READ && arg > 0) {
    const StreamBuf& buf = stream->GetReadBuf();
    received.append(reinterpret_cast<const char*>(buf.Data()), buf.Length());
  }
  if (onEvent) onEvent(stream, event, arg);
}

bool RecordingHandler::Has(int32_t event, Stream* stream) const {
  // A null stream matches events from any stream.
  for (const Event& e : events)
    if (e.event == event && (stream == nullptr || e.stream == stream)) return true;
  return false;
}

int64_t RecordingHandler::ArgOf(int32_t event) const {
  // The first recorded match wins, so an event that repeats reports its earliest arg.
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
  // done() is checked before the deadline, so a condition met on the last pass still returns true,
  // and timeoutMs 0 still tests done() once.
  while (!done()) {
    if (NowMs() >= end) return false;
    // When DoPoll reports ENOENT (nothing watched), the 10 ms sleep paces the loop so it does not
    // spin.
    if (poller->DoPoll(50) == ENOENT) usleep(10000);  // nothing watched yet
  }
  return true;
}

int32_t FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding port 0 lets the kernel pick a free port; getsockname reads it back before close
  // releases it.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

SockAddrBuf Addr(const char* ip, uint16_t port) {
  SockAddrBuf a;
  // Any colon marks the text as IPv6, e.g. "2001:db8::1". len is set to the matching struct size,
  // so callers can pass it straight to connect or bind.
  if (strchr(ip, ':') != nullptr) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &in6->sin6_addr);
    a.len = sizeof(sockaddr_in6);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&a.addr);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    inet_pton(AF_INET, ip, &in->sin_addr);
    a.len = sizeof(sockaddr_in);
  }
  return a;
}

}  // namespace nettest
