// rtnetlink plumbing shared by the address list, the route list and the route
// changes: one socket per request, replies read through SpanReader.
//
// A socket binds with port id 0 (the kernel picks a unique one, so concurrent
// callers in one process never collide), joins no multicast group, has a
// receive time-out, and accepts only datagrams from the kernel (sender port 0)
// that carry our port id and sequence number. A truncated datagram, a receive
// error or an NLMSG_ERROR ends the exchange.
#pragma once

#include <linux/netlink.h>

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "common/spanreader.h"

namespace netlink {

constexpr size_t kRecvBufSize = 32768;  // the kernel's largest dump chunk
constexpr int kRecvTimeoutMs = 2000;

// One netlink message header and its body (the bytes after the 16-byte header).
struct Message {
  uint16_t type = 0;
  uint16_t flags = 0;
  uint32_t seq = 0;
  uint32_t portId = 0;
  SpanReader body{nullptr, 0};
};

// Walk result of one datagram.
enum WalkResult { WALK_MORE, WALK_DONE, WALK_ERROR };

// Walks the messages of one datagram. Messages whose sequence or port id are
// not ours are skipped; fn gets every other message that is neither
// NLMSG_DONE, NLMSG_ERROR nor NLMSG_NOOP. NLMSG_DONE ends with WALK_DONE (or
// WALK_ERROR when it carries a negative status); NLMSG_ERROR with error 0 (an
// acknowledgement) ends with WALK_DONE, otherwise WALK_ERROR with *error set
// to the positive errno. A malformed message ends the datagram (WALK_MORE).
WalkResult WalkDatagram(std::span<const uint8_t> data, uint32_t seq, uint32_t portId,
                        const std::function<void(const Message&)>& fn, int* error);

// Reads the next route attribute (struct rtattr framing): type and payload.
// False at the end or on a malformed length; the reader is then unchanged.
bool ReadAttr(SpanReader* reader, uint16_t* type, SpanReader* payload);

// A netlink socket of one protocol (NETLINK_ROUTE). Not copyable; closes on
// destruction.
class Socket {
 public:
  Socket() = default;
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // 0 or a negative errno. Logs nothing; callers log with their own texts.
  int Open(int protocol = 0 /* NETLINK_ROUTE */);
  // Sends one request, after stamping its sequence number and our port id
  // into the header. 0 or a negative errno.
  int Send(std::vector<uint8_t>* request);
  // Sends a dump request of the given message type whose body is the family
  // header (rtmsg, ifaddrmsg, inet_diag_req_v2, ...). 0 or a negative errno.
  int SendDump(uint16_t type, const void* body, size_t length);
  // Receives datagrams until the exchange ends. 0 when it ended with
  // NLMSG_DONE or an acknowledgement; else a negative errno (-ETIMEDOUT when
  // the kernel went silent, -EMSGSIZE on a truncated datagram, the kernel's
  // error for NLMSG_ERROR). *recvError tells a receive failure apart from a
  // kernel error message. untilFirst: a request with a single answer (no
  // NLMSG_DONE) ends after the first datagram that held a message for fn.
  int Receive(const std::function<void(const Message&)>& fn, bool* recvError = nullptr,
              bool untilFirst = false);
  uint32_t Seq() const { return seq_; }
  uint32_t PortId() const { return portId_; }
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
  uint32_t portId_ = 0;
  uint32_t seq_ = 0;
  std::vector<uint8_t> buf_;
};

// Appends bytes of a request under construction.
void Append(std::vector<uint8_t>* out, const void* data, size_t len);
// Appends one attribute (header, payload, padding).
void AppendAttr(std::vector<uint8_t>* out, uint16_t type, const void* data, size_t len);
// Writes the total length into the request's nlmsghdr.
void FinishRequest(std::vector<uint8_t>* out);

}  // namespace netlink
