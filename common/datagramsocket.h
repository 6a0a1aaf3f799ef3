// DatagramSocket: the UDP Socket of the packet path. Its reads take up to
// kBatch datagrams with one recvmmsg into buffers made once, and hand each to
// the handler as its own STREAM_READ (the read buffer holds exactly that
// datagram; a zero-length datagram is STREAM_READ 0, never end of stream).
// SendBatch writes a whole DatagramBatch with sendmmsg.
//
// Threads and lifetime as for Socket.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>

#include "common/socket.h"

class DatagramBatch;

class DatagramSocket : public Socket {
 public:
  static constexpr uint32_t kBatch = 64;
  // Batches read in one readiness before the poller gets its turn back.
  static constexpr uint32_t kBatchesPerRead = 2;

  // family AF_INET or AF_INET6; null when socket(2) fails. The caller owns it.
  static DatagramSocket* Create(int family);

  // Up to kBatchesPerRead batches of datagrams (each at most the read target
  // given to Read; a longer one is dropped and counted), one STREAM_READ each
  // in arrival order; then read interest
  // stays armed. A receive error other than EAGAIN is recorded and reported as
  // STREAM_ERROR; reading goes on unless the handler closed the socket.
  void HandleRead(uint32_t events, int error) override;
  // A pending socket error (the peer's ICMP error on a connected socket)
  // comes as POLLERR alone: recorded, then STREAM_ERROR with it.
  void HandleHangup(uint32_t events, int error) override;

  // Sends the batch's datagrams in order: the count that left (0 .. Count()),
  // or -errno when none did. Datagrams after a failure are not tried; the
  // caller decides what the failure means (EAGAIN and ENOBUFS: a full queue).
  // Runs of datagrams of one size leave as one message with UDP segmentation
  // offload (the same datagrams on the wire, one pass through the stack)
  // until the kernel refuses that; then one message each.
  int SendBatch(DatagramBatch& batch);
  void SetSegmentOffload(bool on) { segmentOffload_ = on; }
  bool IsSegmentOffload() const { return segmentOffload_; }
  // Datagrams longer than the read target, dropped unread (never handed on cut).
  uint64_t GetTruncated() const { return truncated_; }

 private:
  explicit DatagramSocket(int family);
  // The slots' buffers, made on the first read with the read target's size.
  bool PrepareSlots(uint32_t size);

  StreamBuf slots_[kBatch];
  iovec iov_[kBatch] = {};
  mmsghdr headers_[kBatch] = {};
  uint32_t slotSize_ = 0;
  uint64_t truncated_ = 0;
  bool segmentOffload_ = true;
};
