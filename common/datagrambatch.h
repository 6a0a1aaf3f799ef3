// DatagramBatch: a fixed set of outbound datagram buffers, made once, with
// the headers that one sendmmsg of the whole set needs. The send path fills
// and drains it without allocating.
//
// Not thread-safe: its owner serialises use.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <span>

class DatagramBatch {
 public:
  // slots buffers of slotSize bytes each (both at least 1).
  DatagramBatch(uint32_t slots, uint32_t slotSize);
  DatagramBatch(const DatagramBatch&) = delete;
  DatagramBatch& operator=(const DatagramBatch&) = delete;

  // The buffer of the next datagram (SlotSize bytes); null when every slot
  // holds one.
  uint8_t* Next();
  // The datagram in Next()'s buffer is length bytes long (at most SlotSize).
  void Commit(uint32_t length);
  // Forgets the datagrams held; the buffers stay.
  void Clear() { count_ = 0; }

  uint32_t Count() const { return count_; }
  uint32_t Capacity() const { return slots_; }
  uint32_t SlotSize() const { return slotSize_; }
  bool IsFull() const { return count_ == slots_; }
  std::span<uint8_t> Get(uint32_t index);

    // Headers for sendmmsg: one per held datagram, from index first on, each
  // with its own buffer and no address (the socket is connected).
  mmsghdr* SendHeaders(uint32_t first);
  // Headers for sendmmsg with UDP segmentation offload: from index first on,
  // each run of datagrams of one size (at most kMaxSegments of them and
  // kMaxSegmentBytes in all) is one message carrying UDP_SEGMENT; a run of
  // one is a plain message. *messages gets the count of headers;
  // SegmentsOf(m) the datagrams message m carries.
  static constexpr uint32_t kMaxSegments = 64;
  static constexpr uint32_t kMaxSegmentBytes = 65000;
  mmsghdr* SegmentHeaders(uint32_t first, uint32_t* messages);
  uint32_t SegmentsOf(uint32_t message) const { return segments_[message]; }

 private:
  uint32_t slots_;
  uint32_t slotSize_;
  uint32_t count_ = 0;
  std::unique_ptr<uint8_t[]> memory_;
  std::unique_ptr<uint32_t[]> lengths_;
  std::unique_ptr<iovec[]> iov_;
  std::unique_ptr<mmsghdr[]> headers_;
  // Per message of SegmentHeaders: its datagrams and its UDP_SEGMENT control.
  std::unique_ptr<uint32_t[]> segments_;
  struct SegmentControl {
    alignas(cmsghdr) uint8_t bytes[CMSG_SPACE(sizeof(uint16_t))];
  };
  std::unique_ptr<SegmentControl[]> controls_;
};
