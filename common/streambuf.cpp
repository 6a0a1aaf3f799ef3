/*
 * Implements StreamBuf's storage so that no copy of its bytes outlives it. Growth allocates a
 * fresh block, copies the held bytes over and passes the old block to WipeAndFree, which
 * zero-fills it, calls the optional release hook and frees it; Free does the same for the whole
 * buffer. Assign, Append, Consume and AddLength keep the length within the capacity, and the move
 * operations leave the source with no block, so its later Free does nothing.
 */
#include "common/streambuf.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/log.h"

namespace {

// Largest size a uint32_t length or capacity can hold.
constexpr uint64_t kMaxSize = 0xFFFFFFFFULL;
constexpr uint64_t kMinCapacity = 64;

// One hook shared by every buffer in the process.
std::atomic<StreamBuf::ReleaseHook> g_releaseHook{nullptr};

// Zero-fills (not optimised away like a memset before free) and frees.
void WipeAndFree(uint8_t* data, size_t size) {
  if (data == nullptr) return;
  if (size != 0) explicit_bzero(data, size);
  StreamBuf::ReleaseHook hook = g_releaseHook.load(std::memory_order_relaxed);
  if (hook != nullptr) hook(data, size);
  free(data);
}

}  // namespace

// The source keeps its clearAfterUse_ flag but loses its block, capacity and length.
StreamBuf::StreamBuf(StreamBuf&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      length_(std::exchange(other.length_, 0)),
      clearAfterUse_(other.clearAfterUse_) {}

StreamBuf& StreamBuf::operator=(StreamBuf&& other) noexcept {
  if (this != &other) {
    // The own block is wiped and freed first; the self-move check keeps it from freeing the block
    // it is about to take.
    Free();
    data_ = std::exchange(other.data_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    length_ = std::exchange(other.length_, 0);
    clearAfterUse_ = other.clearAfterUse_;
  }
  return *this;
}

bool StreamBuf::Reserve(uint64_t n) {
  // Written as a subtraction so length plus n never wraps: length 4294967290 with n 10 fails here.
  if (n > kMaxSize - length_) return false;
  const uint64_t needed = static_cast<uint64_t>(length_) + n;
  if (needed <= capacity_) return true;
  // Geometric growth keeps appends amortised O(1); never past 32 bits.
  uint64_t grown = capacity_ < kMinCapacity ? kMinCapacity : static_cast<uint64_t>(capacity_) * 2;
  if (grown < needed) grown = needed;
  if (grown > kMaxSize) grown = kMaxSize;
  // A fresh block instead of realloc: the old block is zeroed before it goes
  // back to the allocator, so no copy of the bytes stays behind.
  uint8_t* fresh = static_cast<uint8_t*>(malloc(static_cast<size_t>(grown)));
  if (fresh == nullptr) {
    VQLOG(LOG_E, "realloc failed error<%s>", strerror(ENOMEM));
    return false;
  }
  if (length_ != 0) memcpy(fresh, data_, length_);
  // The old block is wiped over its whole capacity, not just the length, because earlier contents
  // can sit past the current length.
  WipeAndFree(data_, capacity_);
  data_ = fresh;
  capacity_ = static_cast<uint32_t>(grown);
  return true;
}

bool StreamBuf::Assign(const void* data, uint64_t n) {
  // Resetting first makes Reserve size for n alone, and a failure leaves the buffer empty.
  length_ = 0;
  if (!Reserve(n)) return false;
  if (n != 0) memcpy(data_, data, static_cast<size_t>(n));
  length_ = static_cast<uint32_t>(n);
  return true;
}

bool StreamBuf::Append(const void* data, uint64_t n) {
  if (!Reserve(n)) return false;
  if (n != 0) memcpy(data_ + length_, data, static_cast<size_t>(n));
  length_ += static_cast<uint32_t>(n);
  return true;
}

uint32_t StreamBuf::Consume(uint64_t n) {
  if (n >= length_) {
    length_ = 0;
    return 0;
  }
  const uint32_t rest = length_ - static_cast<uint32_t>(n);
  // The regions overlap, so memmove is needed: length 10 with n 3 moves the last 7 bytes to the
  // front.
  memmove(data_, data_ + n, rest);
  length_ = rest;
  return rest;
}

bool StreamBuf::AddLength(uint32_t n) {
  if (n > Room()) return false;
  length_ += n;
  return true;
}

void StreamBuf::SetReleaseHook(ReleaseHook hook) { g_releaseHook.store(hook, std::memory_order_relaxed); }

void StreamBuf::Free() {
  WipeAndFree(data_, capacity_);
  data_ = nullptr;
  capacity_ = 0;
  length_ = 0;
}
