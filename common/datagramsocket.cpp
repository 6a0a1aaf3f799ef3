#include "common/datagramsocket.h"

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "Linux/osimpl.h"
#include "common/datagrambatch.h"

namespace {

// What the kernel reports of a Packet Too Big: it has learnt the path MTU and
// fragments to it (path-MTU discovery is off on this socket).
bool IsPathNews(int error) { return error == EMSGSIZE; }

bool IsFullQueue(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS; }

// What only an ICMP error gives a UDP send (a pending one): never its own.
// EOPNOTSUPP is IPv4's source route failed: the kernel fails a send with it
// only for MSG_OOB, which none of ours carries.
bool IsOnlyThePeers(int error) {
  return error == ECONNREFUSED || error == EPROTO || error == ENOPROTOOPT || error == EHOSTDOWN ||
         error == ENONET || error == EOPNOTSUPP;
}

std::string OriginText(const SockAddrBuf& origin) {
  std::string text = "-";
  SockAddrToText(origin.Sa(), origin.len, &text, false);
  return text;
}

}  // namespace

DatagramSocket::DatagramSocket(int family) : Socket(family, SOCK_DGRAM, IPPROTO_UDP, false) {}

DatagramSocket* DatagramSocket::Create(int family) {
  const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    VQLOG(LOG_W, "create error<%s>", strerror(errno));
    return nullptr;
  }
  // An ICMP error may carry the errno of a send's own failure (EACCES as a
  // local rule's refusal, EHOSTUNREACH as a route's): only its queued origin
  // tells them apart. IPv4 reports a net or host unreachable only with it.
  OSUtil::SockErrorQueue(fd);
  auto* s = new DatagramSocket(family);
  s->SetFD(fd);
  return s;
}

bool DatagramSocket::PrepareSlots(uint32_t size) {
  if (size == slotSize_) return true;
  for (StreamBuf& slot : slots_) {
    slot.Free();
    if (!slot.Reserve(size)) return false;
  }
  slotSize_ = size;
  return true;
}

void DatagramSocket::HandleRead(uint32_t events, int error) {
  if ((GetMode() & kModeReadPending) == 0) {
    Socket::HandleRead(events, error);  // listening, or a read already done
    return;
  }
  VQLock hold(SyncReadLock());
  LifeGuard guard(this);
  UnMonitor(kModeReadPending);
  const uint64_t target = GetReadTarget();
  const uint32_t size = target > 65535 ? 65535u : static_cast<uint32_t>(target);
  if (size == 0 || !PrepareSlots(size)) {
    SetError(ENOMEM);
    DispatchEvent(STREAM_ERROR, ENOMEM);
    return;
  }
  // Read with an error pending, the queue would wait for a pass without
  // datagrams, the receive buffer's room meanwhile its own.
  if ((events & POLLERR) != 0) {
    TakeSocketError();
    if (guard.gone || GetFD() < 0 || (GetMode() & kModeClosed) != 0) return;
  }
  uint32_t errors = 0;
  for (uint32_t round = 0; round < kBatchesPerRead;) {
    for (uint32_t i = 0; i < kBatch; ++i) {
      slots_[i].Clear();
      iov_[i].iov_base = slots_[i].Data();
      iov_[i].iov_len = size;
      std::memset(&headers_[i], 0, sizeof(headers_[i]));
      headers_[i].msg_hdr.msg_iov = &iov_[i];
      headers_[i].msg_hdr.msg_iovlen = 1;
    }
    int n;
    do {
      n = recvmmsg(GetFD(), headers_, kBatch, MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        Monitor(kModeReadPending);
        return;
      }
      ReportPeerError(e);
      if (guard.gone || GetFD() < 0 || (GetMode() & kModeClosed) != 0) return;
      // The receive that reported it cleared it: the datagrams behind it are
      // read in this pass, a flood of errors taking only its share of it.
      if (++errors >= kErrorsPerRead) break;
      continue;
    }
    ++round;
    for (int i = 0; i < n; ++i) {
      StreamBuf& slot = slots_[i];
      // Longer than the read target: a cut datagram is no datagram.
      if ((headers_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) {
        ++truncated_;
        uint64_t count = 0;
        if (truncatedLog_.Count(&count))
          VQLOG(LOG_I, "Stream[%s - %d] truncated datagrams dropped<%llu>", GetName().c_str(),
                GetFD(), static_cast<unsigned long long>(count));
        continue;
      }
      slot.AddLength(headers_[i].msg_len < size ? headers_[i].msg_len : size);
      // The handler sees the datagram in the read buffer, without a copy.
      std::swap(GetReadBuf(), slot);
      GetReadBuf().SetClearAfterUse(true);
      const uint32_t length = GetReadBuf().Length();
      if (length > 0) ClearTimeOut();
      DispatchEvent(STREAM_READ, length);
      if (guard.gone) return;
      std::swap(GetReadBuf(), slot);
      GetReadBuf().Clear();
      // A handler that closed the stream gets no more.
      if (GetFD() < 0 || (GetMode() & kModeClosed) != 0) return;
    }
    if (static_cast<uint32_t>(n) < kBatch) break;
  }
  Monitor(kModeReadPending);
}

void DatagramSocket::HandleHangup(uint32_t events, int error) {
  if ((events & POLLHUP) != 0) {
    Socket::HandleHangup(events, error);
    return;
  }
  TakeSocketError();
}

void DatagramSocket::DispatchEvent(int32_t event, uint64_t arg) {
  if (event == STREAM_ERROR) {
    Stream::DispatchEvent(event, arg);
    return;
  }
  Socket::DispatchEvent(event, arg);
}

void DatagramSocket::TakeSocketError() { ReportPeerError(TakePendingError()); }

void DatagramSocket::ReportPeerError(int taken) {
  SockAddrBuf origin;
  origin.len = 0;
  int error = IsPathNews(taken) ? 0 : taken;
  const uint32_t queued = TakeErrorQueue(&error, &origin, 0, nullptr);
  if (error == 0) {
    // A call earlier in the pass took it: an error already taken is none.
    // Packet Too Big lands here too, as often as anyone sends one.
    uint64_t count = 0;
    if (Logger::IsOn(LOG_D) && emptyLog_.Count(&count))
      VQLOG(LOG_D, "Stream[%s - %d] nothing to deliver taken<%d> queued<%u> count<%llu>",
            GetName().c_str(), GetFD(), taken, queued, static_cast<unsigned long long>(count));
    return;
  }
  uint64_t count = 0;
  if (peerErrorLog_.Count(&count, queued > 0 ? queued : 1))
    VQLOG(LOG_I, "Stream[%s - %d] peer error[%s] from[%s] count<%llu>", GetName().c_str(), GetFD(),
          strerror(error), OriginText(origin).c_str(), static_cast<unsigned long long>(count));
  SetError(error);
  DispatchEvent(STREAM_ERROR, static_cast<uint64_t>(error));
}

uint32_t DatagramSocket::TakeErrorQueue(int* error, SockAddrBuf* origin, int match, uint32_t* matched) {
  uint32_t taken = 0;
  for (uint32_t i = 0; i < kBatch; ++i) {
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(sock_extended_err) + sizeof(sockaddr_in6))];
    msghdr m = {};
    m.msg_control = control;
    m.msg_controllen = sizeof(control);
    if (recvmsg(GetFD(), &m, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
      if (errno == EINTR) continue;
      break;  // empty (EAGAIN), or no queue on this socket
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
      const bool recvErr = (c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) ||
                           (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR);
      if (!recvErr || c->cmsg_len < CMSG_LEN(sizeof(sock_extended_err))) continue;
      sock_extended_err ee;
      std::memcpy(&ee, CMSG_DATA(c), sizeof(ee));
      // Local entries (a send's own EMSGSIZE) are not the peer's.
      if (ee.ee_origin != SO_EE_ORIGIN_ICMP && ee.ee_origin != SO_EE_ORIGIN_ICMP6) continue;
      ++taken;
      const int e = static_cast<int>(ee.ee_errno);
      if (matched != nullptr && e == match) ++*matched;
      if (IsPathNews(e)) continue;
      if (*error == 0) *error = e;
      if (origin->len != 0) continue;
      // The sender of the ICMP error follows the record.
      const size_t room = c->cmsg_len - CMSG_LEN(sizeof(ee));
      const size_t length = room < sizeof(sockaddr_in6) ? room : sizeof(sockaddr_in6);
      *origin = SockAddrBuf();
      std::memcpy(&origin->addr, CMSG_DATA(c) + sizeof(ee), length);
      origin->len = static_cast<uint32_t>(length);
    }
  }
  return taken;
}

uint32_t DatagramSocket::DropErrorQueue(int match) {
  int error = 0;
  SockAddrBuf origin;
  origin.len = 0;
  uint32_t matched = 0;
  TakeErrorQueue(&error, &origin, match, &matched);
  return matched;
}

int DatagramSocket::TakePendingError() {
  int soError = 0;
  socklen_t length = sizeof(soError);
  if (getsockopt(GetFD(), SOL_SOCKET, SO_ERROR, &soError, &length) != 0) return 0;
  return soError;
}

bool DatagramSocket::IsTooLongForPath(DatagramBatch& batch, uint32_t first, uint32_t segments) {
  const bool v6 = GetFamily() == AF_INET6;
  const int level = v6 ? IPPROTO_IPV6 : IPPROTO_IP;
  int mtu = 0;
  socklen_t length = sizeof(mtu);
  // Without the path's MTU it cannot be told from ours: the send's own.
  if (getsockopt(GetFD(), level, v6 ? IPV6_MTU : IP_MTU, &mtu, &length) != 0 || mtu <= 0) return true;
  uint32_t limit = static_cast<uint32_t>(mtu);
  if (segments <= 1) {
    // A socket that fragments sends a plain datagram of any length IP takes.
    int discover = 0;
    length = sizeof(discover);
    static_assert(IP_PMTUDISC_DO == IPV6_PMTUDISC_DO && IP_PMTUDISC_OMIT == IPV6_PMTUDISC_OMIT);
    if (getsockopt(GetFD(), level, v6 ? IPV6_MTU_DISCOVER : IP_MTU_DISCOVER, &discover, &length) == 0 &&
        (discover < IP_PMTUDISC_DO || discover == IP_PMTUDISC_OMIT))
      limit = 65535;
  }
  const uint32_t wire = static_cast<uint32_t>(batch.Get(first).size()) + 8u + (v6 ? 40u : 20u);
  return wire > limit;
}

void DatagramSocket::NotePeerError(int error) {
  if (peerError_ == 0 && error != 0 && !IsPathNews(error)) peerError_ = error;
}

int DatagramSocket::SendBatch(DatagramBatch& batch) {
  peerError_ = 0;
  const uint32_t count = batch.Count();
  uint32_t sent = 0;
  uint32_t failures = 0;  // calls in a row that sent nothing
  uint32_t unmatched = 0;  // of them, in a row, with no error of the peer's to explain them
  int failed = 0;
  while (sent < count) {
    uint32_t messages = count - sent;
    mmsghdr* headers = segmentOffload_ ? batch.SegmentHeaders(sent, &messages) : batch.SendHeaders(sent);
    const uint32_t segments = segmentOffload_ ? batch.SegmentsOf(0) : 1;
    int n;
    do {
      n = sendmmsg(GetFD(), headers, messages, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      // What failed before was the peer's pending error, which each failed
      // call took.
      if (failures > 0) NotePeerError(failed);
      failures = unmatched = 0;
      if (!segmentOffload_) {
        sent += static_cast<uint32_t>(n);
        continue;
      }
      for (int m = 0; m < n; ++m) sent += batch.SegmentsOf(static_cast<uint32_t>(m));
      continue;
    }
    if (n == 0) break;
    const int e = errno;
    if (IsFullQueue(e)) {
      if (failures > 0) NotePeerError(failed);
      return sent > 0 ? static_cast<int>(sent) : -e;
    }
    // The kernel refuses a datagram longer than the path it knows (a
    // segment, or a plain datagram on a socket that does not fragment); any
    // other EMSGSIZE is a Packet Too Big that the call took.
    if (e == EMSGSIZE && IsTooLongForPath(batch, sent, segments)) {
      if (segments > 1) {
        VQLOG(LOG_I, "Stream[%s - %d] no UDP segmentation[%s]", GetName().c_str(), GetFD(), strerror(e));
        segmentOffload_ = false;
        failures = unmatched = 0;
        continue;
      }
      return sent > 0 ? static_cast<int>(sent) : -e;
    }
    failed = e;
    ++failures;
    // The peer's error explains the failure when its queued entry (unless
    // the receive buffer was full) has this errno, when one of this errno
    // came since (taken before the next try, not to fail it), or when only
    // the peer gives it.
    const int pending = TakePendingError();
    NotePeerError(pending);
    const bool explained = DropErrorQueue(e) > 0 || pending == e || IsPathNews(e) || IsOnlyThePeers(e);
    if (explained) NotePeerError(e);
    unmatched = explained ? 0 : unmatched + 1;
    if (unmatched < kOwnTries) {
      if (failures < kFailuresInRow) continue;
      // The peer's errors all along: the rest waits for the next pass.
      return static_cast<int>(sent);
    }
    // Every try failed alike: the send's own. A device or kernel without
    // segmentation offload (EIO: a device without checksum offload on older
    // kernels, or an IPsec route; EINVAL: a segment longer than the route's
    // MTU, or too many): one message each from now on.
    if (segments > 1 && (e == EIO || e == EINVAL)) {
      VQLOG(LOG_I, "Stream[%s - %d] no UDP segmentation[%s]", GetName().c_str(), GetFD(), strerror(e));
      segmentOffload_ = false;
      failures = unmatched = 0;
      continue;
    }
    return sent > 0 ? static_cast<int>(sent) : -e;
  }
  return static_cast<int>(sent);
}
