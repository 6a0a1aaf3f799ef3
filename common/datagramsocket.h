// DatagramSocket: the UDP Socket of the packet path. Its reads take up to
// kBatch datagrams with one recvmmsg into buffers made once, and hand each to
// the handler as its own STREAM_READ (the read buffer holds exactly that
// datagram; a zero-length datagram is STREAM_READ 0, never end of stream).
// SendBatch writes a whole DatagramBatch with sendmmsg.
//
// The peer's errors (ICMP errors quoting the connected socket's flow, which
// anyone on the path can send) reach the socket asynchronously: the kernel
// hands a pending one to whichever call comes next, a send, a receive or
// SO_ERROR. Each reaches the handler once, as the peer's: STREAM_ERROR from a
// receive or a POLLERR, GetPeerError after a send. The socket also queues
// them with their origin (IP_RECVERR, IPV6_RECVERR), which tells a send's
// own failure from a forged error of the same errno; without it an IPv4
// socket would not hear a net or host unreachable at all. News of the path
// MTU (EMSGSIZE: the kernel fragments to the MTU it learnt) is no error.
//
// Threads and lifetime as for Socket.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>

#include "common/log.h"
#include "common/socket.h"

class DatagramBatch;

class DatagramSocket : public Socket {
 public:
  static constexpr uint32_t kBatch = 64;
  // Batches read in one readiness before the poller gets its turn back.
  static constexpr uint32_t kBatchesPerRead = 2;
  // Receive errors one read pass takes before the poller gets its turn back.
  static constexpr uint32_t kErrorsPerRead = 16;
  // Calls in a row that fail alike, none explained by the peer's error,
  // before a failure is the send's own.
  static constexpr uint32_t kOwnTries = 3;
  // Calls in a row that send nothing before the rest of a batch waits for
  // the next pass.
  static constexpr uint32_t kFailuresInRow = 32;

  // family AF_INET or AF_INET6; null when socket(2) fails. The caller owns it.
  static DatagramSocket* Create(int family);

  // Up to kBatchesPerRead batches of datagrams (each at most the read target
  // given to Read; a longer one is dropped and counted), one STREAM_READ each
  // in arrival order; then read interest stays armed. A receive error other
  // than EAGAIN is the peer's: recorded and reported as STREAM_ERROR (with
  // what the error queue holds); reading goes on in the same pass (at most
  // kErrorsPerRead errors) unless the handler closed the socket.
  void HandleRead(uint32_t events, int error) override;
  // POLLERR alone: the pending error (SO_ERROR) and the error queue, recorded
  // and reported as STREAM_ERROR. Nothing pending (a call earlier in the
  // pass took it) or only news of the path: no event.
  void HandleHangup(uint32_t events, int error) override;
  // STREAM_ERROR goes to the handler as it is: the socket's pending error was
  // taken where the error came from.
  void DispatchEvent(int32_t event, uint64_t arg) override;

  // Sends the batch's datagrams in order: the count that left (0 ..
  // Count()), or -errno when none did and the failure was the send's own.
  // EAGAIN and ENOBUFS (a full queue) end the batch there; the caller
  // decides what it means. A call that fails otherwise is tried again: the
  // peer's pending error fails the call that takes it, and the batch goes
  // on past it. A failure is the send's own only when kOwnTries calls in a
  // row fail alike with no queued error of the peer's (the socket's ICMP
  // entries) to explain them; EMSGSIZE only when the datagram (a
  // segment) is longer than the path MTU the kernel then reports, other
  // EMSGSIZE being news of the path. After kFailuresInRow calls of the
  // peer's errors in a row the rest of the batch is left. The first error
  // of the peer's taken is GetPeerError until the next SendBatch.
  // Runs of datagrams of one size leave as one message with UDP segmentation
  // offload (the same datagrams on the wire, one pass through the stack)
  // until the kernel refuses that itself; then one message each.
  int SendBatch(DatagramBatch& batch);
  // The peer's error the last SendBatch took; 0 when none.
  int GetPeerError() const { return peerError_; }
  void SetSegmentOffload(bool on) { segmentOffload_ = on; }
  bool IsSegmentOffload() const { return segmentOffload_; }
  // Datagrams longer than the read target, dropped unread (never handed on cut).
  uint64_t GetTruncated() const { return truncated_; }

 private:
  explicit DatagramSocket(int family);
  // The slots' buffers, made on the first read with the read target's size.
  bool PrepareSlots(uint32_t size);
  // POLLERR: SO_ERROR, then ReportPeerError.
  void TakeSocketError();
  // The peer's error a call took (0: none) and what the error queue holds:
  // one STREAM_ERROR with the first that is not news of the path, if any.
  // The handler may delete the socket: nothing of it is used after.
  void ReportPeerError(int taken);
  // Empties the error queue, at most kBatch entries: the count of the
  // peer's (ICMP) errors taken. The first that is not news goes to *error
  // when that is 0, and its sender to *origin when origin->len is 0; those
  // with errno match are counted in *matched when it is given.
  uint32_t TakeErrorQueue(int* error, SockAddrBuf* origin, int match, uint32_t* matched);
  // The same, for a send: the count of the peer's errors with errno match.
  uint32_t DropErrorQueue(int match);
  // SO_ERROR: the pending error, taken; 0 when none.
  int TakePendingError();
  // The send of the message at datagram first (carrying segments of them)
  // is longer than the kernel sends on this path.
  bool IsTooLongForPath(DatagramBatch& batch, uint32_t first, uint32_t segments);
  void NotePeerError(int error);

  StreamBuf slots_[kBatch];
  iovec iov_[kBatch] = {};
  mmsghdr headers_[kBatch] = {};
  uint32_t slotSize_ = 0;
  uint64_t truncated_ = 0;
  int peerError_ = 0;
  bool segmentOffload_ = true;
  LogThrottle truncatedLog_;
  LogThrottle peerErrorLog_;
  LogThrottle emptyLog_;  // reports with nothing to deliver
};
