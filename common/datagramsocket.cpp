#include "common/datagramsocket.h"

#include <netinet/in.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/datagrambatch.h"
#include "common/log.h"

DatagramSocket::DatagramSocket(int family) : Socket(family, SOCK_DGRAM, IPPROTO_UDP, false) {}

DatagramSocket* DatagramSocket::Create(int family) {
  const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    VQLOG(LOG_W, "create error<%s>", strerror(errno));
    return nullptr;
  }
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
  for (uint32_t round = 0; round < kBatchesPerRead; ++round) {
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
      } else {
        VQLOG(LOG_I, "Stream[%s - %d] HR-Error[%s]", GetName().c_str(), GetFD(), strerror(e));
        SetError(e);
        DispatchEvent(STREAM_ERROR, static_cast<uint64_t>(e));
        // The receive that reported it cleared the error: a handler that
        // goes on with the socket keeps getting its datagrams.
        if (!guard.gone && GetFD() >= 0 && (GetMode() & kModeClosed) == 0) Monitor(kModeReadPending);
      }
      return;
    }
    for (int i = 0; i < n; ++i) {
      StreamBuf& slot = slots_[i];
      // Longer than the read target: a cut datagram is no datagram.
      if ((headers_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) {
        ++truncated_;
        VQLOG(LOG_D, "Stream[%s - %d] truncated datagram dropped<%llu>", GetName().c_str(), GetFD(),
              static_cast<unsigned long long>(truncated_));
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
  if ((events & POLLHUP) == 0) {
    int soError = 0;
    socklen_t length = sizeof(soError);
    if (getsockopt(GetFD(), SOL_SOCKET, SO_ERROR, &soError, &length) == 0 && soError != 0) {
      VQLOG(LOG_I, "Stream[%s - %d] error[%s]", GetName().c_str(), GetFD(), strerror(soError));
      SetError(soError);
      DispatchEvent(STREAM_ERROR, static_cast<uint64_t>(soError));
      return;
    }
  }
  Socket::HandleHangup(events, error);
}

int DatagramSocket::SendBatch(DatagramBatch& batch) {
  const uint32_t count = batch.Count();
  uint32_t sent = 0;
  while (sent < count) {
    uint32_t messages = count - sent;
    mmsghdr* headers = segmentOffload_ ? batch.SegmentHeaders(sent, &messages) : batch.SendHeaders(sent);
    int n;
    do {
      n = sendmmsg(GetFD(), headers, messages, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      const int e = errno;
      // A device or kernel without segmentation offload, or a path narrower
      // than a segment and its headers (EMSGSIZE for a run: a route's or a
      // learnt path MTU): one message each from now on, which the kernel
      // fragments. A single datagram's EMSGSIZE is that datagram's own.
      if (segmentOffload_ && batch.SegmentsOf(0) > 1 &&
          (e == EIO || e == EINVAL || e == ENOPROTOOPT || e == EOPNOTSUPP || e == EMSGSIZE)) {
        VQLOG(LOG_I, "Stream[%s - %d] no UDP segmentation[%s]", GetName().c_str(), GetFD(), strerror(e));
        segmentOffload_ = false;
        continue;
      }
      return sent > 0 ? static_cast<int>(sent) : -e;
    }
    if (n == 0) break;
    if (!segmentOffload_) {
      sent += static_cast<uint32_t>(n);
      continue;
    }
    for (int m = 0; m < n; ++m) sent += batch.SegmentsOf(static_cast<uint32_t>(m));
  }
  return static_cast<int>(sent);
}
