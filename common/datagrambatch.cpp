#include "common/datagrambatch.h"

#include <cstring>

DatagramBatch::DatagramBatch(uint32_t slots, uint32_t slotSize)
    : slots_(slots != 0 ? slots : 1),
      slotSize_(slotSize != 0 ? slotSize : 1),
      memory_(new uint8_t[static_cast<size_t>(slots_) * slotSize_]()),
      lengths_(new uint32_t[slots_]()),
      iov_(new iovec[slots_]()),
      headers_(new mmsghdr[slots_]()) {}

uint8_t* DatagramBatch::Next() {
  if (count_ == slots_) return nullptr;
  return memory_.get() + static_cast<size_t>(count_) * slotSize_;
}

void DatagramBatch::Commit(uint32_t length) {
  if (count_ == slots_) return;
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
    std::memset(&headers_[i], 0, sizeof(mmsghdr));
    headers_[i].msg_hdr.msg_iov = &iov_[i];
    headers_[i].msg_hdr.msg_iovlen = 1;
  }
  return headers_.get() + first;
}
