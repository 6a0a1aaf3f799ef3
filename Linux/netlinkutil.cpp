/*
 * Builds rtnetlink requests and reads their replies. A request is a zeroed header, a body and
 * attributes added with Append and AppendAttr, with its length written by FinishRequest.
 * Socket::Send then stamps a fresh sequence number and the socket's port id into it.
 * Socket::Receive passes each datagram to WalkDatagram, which drops messages of another sequence
 * or port and hands data messages to the caller's callback. Open must come first, and Receive
 * matches only the last Send's sequence.
 */
#include "Linux/netlinkutil.h"

#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace netlink {
namespace {
constexpr size_t kHeaderSize = 16;  // struct nlmsghdr

// Rounds up to netlink's 4-byte alignment: 17 gives 20, and 20 stays 20.
size_t Pad4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

// Shared by every Socket in the process; the atomic add gives each Send a distinct number, even
// across threads.
std::atomic<uint32_t> g_nextSeq{1};
}  // namespace

WalkResult WalkDatagram(std::span<const uint8_t> data, uint32_t seq, uint32_t portId,
                        const std::function<void(const Message&)>& fn, int* error) {
  SpanReader reader(data);
  while (reader.Remaining() >= kHeaderSize) {
    uint32_t len = 0;
    Message msg;
    if (!(reader.ReadU32LE(&len) && reader.ReadU16LE(&msg.type) && reader.ReadU16LE(&msg.flags) &&
          reader.ReadU32LE(&msg.seq) && reader.ReadU32LE(&msg.portId))) {
      break;
    }
    // len includes the header. A length shorter than the header, or one running past the datagram,
    // stops the walk with WALK_MORE and drops the rest.
    if (len < kHeaderSize || len - kHeaderSize > reader.Remaining()) break;
    if (!reader.ReadReader(len - kHeaderSize, &msg.body)) break;
    // Skips padding to the next 4-byte boundary, capped at what is left, since the datagram's last
    // message may end unpadded.
    reader.Skip(std::min(Pad4(len) - len, reader.Remaining()));
    // A foreign message is fully consumed before this check, so the walk resumes at the next one.
    if (msg.seq != seq || msg.portId != portId) continue;

    if (msg.type == NLMSG_DONE) {
      // A dump may end with a negative status (e.g. -EINTR on an interrupted dump).
      int32_t status = 0;
      uint32_t raw = 0;
      // The status is the body's first 4 bytes; a body too short to hold them counts as success.
      if (msg.body.ReadU32LE(&raw)) status = static_cast<int32_t>(raw);
      if (status < 0) {
        // Kernel errors lie in -4095..-1; anything else is malformed.
        *error = status > -4096 ? -status : EPROTO;
        return WALK_ERROR;
      }
      return WALK_DONE;
    }
    if (msg.type == NLMSG_ERROR) {
      uint32_t raw = 0;
      if (!msg.body.ReadU32LE(&raw)) {
        *error = EPROTO;
        return WALK_ERROR;
      }
      int32_t code = static_cast<int32_t>(raw);
      if (code == 0) return WALK_DONE;
      // Kernel errors are negative; anything else is a malformed message.
      *error = code < 0 && code > -4096 ? -code : EPROTO;
      return WALK_ERROR;
    }
    // Overrun and no-op messages carry nothing for the callback.
    if (msg.type == NLMSG_NOOP || msg.type == NLMSG_OVERRUN) continue;
    fn(msg);
  }
  return WALK_MORE;
}

bool ReadAttr(SpanReader* reader, uint16_t* type, SpanReader* payload) {
  // Works on a copy, so a failed read leaves *reader where it was.
  SpanReader probe = *reader;
  uint16_t len = 0, t = 0;
  if (!(probe.ReadU16LE(&len) && probe.ReadU16LE(&t))) return false;
  if (len < 4 || static_cast<size_t>(len - 4) > probe.Remaining()) return false;
  SpanReader body(nullptr, 0);
  if (!probe.ReadReader(len - 4, &body)) return false;
  probe.Skip(std::min(Pad4(len) - len, probe.Remaining()));
  *reader = probe;
  *type = t;
  *payload = body;
  return true;
}

Socket::~Socket() {
  if (fd_ >= 0) close(fd_);
}

int Socket::Open(int protocol) {
  // An already open socket is kept with its port id, so repeated calls are harmless.
  if (fd_ >= 0) return 0;
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
  if (fd < 0) return -errno;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_pid = 0;     // kernel-chosen: unique per socket
  local.nl_groups = 0;  // no notifications mixed into our replies
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    int e = errno;
    close(fd);
    return -e;
  }
  socklen_t len = sizeof(local);
  // Reads back the port id the kernel assigned; Send stamps it, and WalkDatagram matches it.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    int e = errno;
    close(fd);
    return -e;
  }
  // 2000 ms becomes 2 s and 0 µs; after that long, recvmsg fails with EAGAIN, which Receive
  // reports as -ETIMEDOUT.
  timeval tv{kRecvTimeoutMs / 1000, (kRecvTimeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  fd_ = fd;
  portId_ = local.nl_pid;
  return 0;
}

int Socket::Send(std::vector<uint8_t>* request) {
  if (fd_ < 0) return -EBADF;
  if (request->size() < kHeaderSize) return -EINVAL;
  seq_ = g_nextSeq.fetch_add(1, std::memory_order_relaxed);
  nlmsghdr hdr;
  memcpy(&hdr, request->data(), sizeof(hdr));
  hdr.nlmsg_seq = seq_;
  hdr.nlmsg_pid = portId_;
  memcpy(request->data(), &hdr, sizeof(hdr));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (int tries = 0; tries < 100; ++tries) {
    ssize_t n = sendto(fd_, request->data(), request->size(), 0,
                       reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel));
    // A short send is reported as -EMSGSIZE; each EINTR retries, up to 100 tries.
    if (n >= 0) return static_cast<size_t>(n) == request->size() ? 0 : -EMSGSIZE;
    if (errno != EINTR) return -errno;
  }
  return -EINTR;
}

int Socket::SendDump(uint16_t type, const void* body, size_t length) {
  std::vector<uint8_t> request(sizeof(nlmsghdr), 0);
  nlmsghdr nh{};
  nh.nlmsg_type = type;
  nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  memcpy(request.data(), &nh, sizeof(nh));
  Append(&request, body, length);
  FinishRequest(&request);
  return Send(&request);
}

int Socket::Receive(const std::function<void(const Message&)>& fn, bool* recvError,
                    bool untilFirst) {
  if (recvError) *recvError = false;
  if (fd_ < 0) return -EBADF;
  buf_.resize(kRecvBufSize);
  // The time-out bounds each receive; the deadline bounds the whole exchange
  // even when unrelated datagrams keep arriving.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    sockaddr_nl from{};
    iovec iov{buf_.data(), buf_.size()};
    msghdr mh{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof(from);
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    ssize_t n = recvmsg(fd_, &mh, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (recvError) *recvError = true;
      return errno == EAGAIN || errno == EWOULDBLOCK ? -ETIMEDOUT : -errno;
    }
    if (mh.msg_flags & MSG_TRUNC) {
      if (recvError) *recvError = true;
      return -EMSGSIZE;
    }
    // The deadline still bounds the wait while only such datagrams arrive.
    if (from.nl_pid != 0) continue;  // only the kernel answers our requests
    int error = 0;
    bool got = false;
    auto counted = [&](const Message& m) {
      got = true;
      fn(m);
    };
    WalkResult r = WalkDatagram(std::span<const uint8_t>(buf_.data(), static_cast<size_t>(n)),
                                seq_, portId_, counted, &error);
    if (r == WALK_DONE) return 0;
    if (r == WALK_ERROR) return -error;
    // With untilFirst, a datagram that delivered at least one message ends a reply that has no
    // NLMSG_DONE.
    if (untilFirst && got) return 0;
  }
  if (recvError) *recvError = true;
  return -ETIMEDOUT;
}

void Append(std::vector<uint8_t>* out, const void* data, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  out->insert(out->end(), p, p + len);
}

void AppendAttr(std::vector<uint8_t>* out, uint16_t type, const void* data, size_t len) {
  rtattr rta;
  // RTA_LENGTH adds the 4-byte rtattr header: a 6-byte payload gives rta_len 10, and the request
  // is then padded by 2 bytes.
  rta.rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
  rta.rta_type = type;
  Append(out, &rta, sizeof(rta));
  Append(out, data, len);
  out->resize(Pad4(out->size()), 0);
}

void FinishRequest(std::vector<uint8_t>* out) {
  uint32_t len = static_cast<uint32_t>(out->size());
  // nlmsg_len is the header's first field, in host byte order.
  memcpy(out->data(), &len, sizeof(len));
}

}  // namespace netlink
