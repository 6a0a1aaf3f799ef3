/*
 * Keeps outbound datagrams in one zeroed block, slot i starting at i times the slot size, filled
 * through Next and Commit and read back by Get. SendHeaders points one header per held datagram at
 * its bytes. SegmentHeaders instead groups runs of same-sized datagrams into messages that carry
 * UDP_SEGMENT. Both rebuild the iovecs from the stored lengths, so they must follow the Commits
 * they cover.
 */
#include "common/datagrambatch.h"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <cstring>

// A zero count or size becomes 1, so no array is empty; the trailing () zero-initialises each
// array.
DatagramBatch::DatagramBatch(uint32_t slots, uint32_t slotSize)
    : slots_(slots != 0 ? slots : 1),
      slotSize_(slotSize != 0 ? slotSize : 1),
      memory_(new uint8_t[static_cast<size_t>(slots_) * slotSize_]()),
      lengths_(new uint32_t[slots_]()),
      iov_(new iovec[slots_]()),
      headers_(new mmsghdr[slots_]()),
      segments_(new uint32_t[slots_]()),
      controls_(new SegmentControl[slots_]()) {}

uint8_t* DatagramBatch::Next() {
  if (count_ == slots_) return nullptr;
  return memory_.get() + static_cast<size_t>(count_) * slotSize_;
}

void DatagramBatch::Commit(uint32_t length) {
  if (count_ == slots_) return;
  // Longer lengths are cut to the slot: with a 1500-byte slot, Commit(2000) records 1500.
  lengths_[count_++] = length < slotSize_ ? length : slotSize_;
}

std::span<uint8_t> DatagramBatch::Get(uint32_t index) {
  if (index >= count_) return {};
  return {memory_.get() + static_cast<size_t>(index) * slotSize_, lengths_[index]};
}

mmsghdr* DatagramBatch::SendHeaders(uint32_t first) {
  for (uint32_t i = first; i < count_; ++i) {
    iov_[i].iov_base = memory_.get() + static_cast<size_t>(i) * slotSize_;
    iov_[i].iov_len = lengths_[i];
    // Cleared on each call, since an earlier sendmmsg wrote msg_len into these headers.
    std::memset(&headers_[i], 0, sizeof(mmsghdr));
    headers_[i].msg_hdr.msg_iov = &iov_[i];
    headers_[i].msg_hdr.msg_iovlen = 1;
  }
  return headers_.get() + first;
}

mmsghdr* DatagramBatch::SegmentHeaders(uint32_t first, uint32_t* messages) {
  uint32_t m = 0;
  for (uint32_t i = first; i < count_;) {
    // A run: datagrams of the first one's size; only its last may be shorter.
    const uint32_t size = lengths_[i];
    uint32_t n = 0, bytes = 0;
    // With lengths 1200, 1200, 800, 1200 from first, the run holds three (the shorter 800 ends it)
    // and the next run holds one. A zero size skips the loop.
    while (i + n < count_ && n < kMaxSegments && size != 0 && bytes + lengths_[i + n] <= kMaxSegmentBytes) {
      const uint32_t length = lengths_[i + n];
      // An empty datagram would vanish inside a run: it goes alone.
      if (length > size || length == 0) break;
      bytes += length;
      ++n;
      if (length < size) break;
    }
    if (n == 0) n = 1;  // an empty datagram goes alone
    for (uint32_t k = i; k < i + n; ++k) {
      iov_[k].iov_base = memory_.get() + static_cast<size_t>(k) * slotSize_;
      iov_[k].iov_len = lengths_[k];
    }
    // Headers and controls are indexed by message from zero, not from first, while iov_ keeps
    // datagram indices.
    mmsghdr& h = headers_[m];
    std::memset(&h, 0, sizeof(h));
    h.msg_hdr.msg_iov = &iov_[i];
    h.msg_hdr.msg_iovlen = n;
    if (n > 1) {
      SegmentControl& c = controls_[m];
      std::memset(c.bytes, 0, sizeof(c.bytes));
      h.msg_hdr.msg_control = c.bytes;
      h.msg_hdr.msg_controllen = sizeof(c.bytes);
      cmsghdr* cm = CMSG_FIRSTHDR(&h.msg_hdr);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const uint16_t segment = static_cast<uint16_t>(size);
      std::memcpy(CMSG_DATA(cm), &segment, sizeof(segment));
    }
    segments_[m++] = n;
    i += n;
  }
  *messages = m;
  return headers_.get();
}
