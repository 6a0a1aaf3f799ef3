// A growable byte buffer that owns its memory and never leaves a copy of its
// bytes behind: growth zero-fills the old block before freeing it, and Free
// zero-fills the whole capacity before releasing it.
//
// Sizes are 32-bit; a request that would pass 4294967295 bytes fails.
// Not thread-safe: its owner (a stream under its lock, a message builder)
// serialises use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

class StreamBuf {
 public:
  StreamBuf() = default;
  ~StreamBuf() { Free(); }
  StreamBuf(const StreamBuf&) = delete;
  StreamBuf& operator=(const StreamBuf&) = delete;
  StreamBuf(StreamBuf&& other) noexcept;
  StreamBuf& operator=(StreamBuf&& other) noexcept;

  // Makes room for n more bytes after the held ones. Grows geometrically;
  // false (buffer unchanged) when memory is short or the size would overflow.
  bool Reserve(uint64_t n);
  // Replaces the contents with n bytes; false leaves the buffer empty.
  bool Assign(const void* data, uint64_t n);
  // Adds n bytes after the held ones; false leaves the buffer unchanged.
  bool Append(const void* data, uint64_t n);
  // Drops n bytes from the front; answers the new length (0 when n >= length).
  uint32_t Consume(uint64_t n);
  // Zero-fills the whole capacity and releases it.
  void Free();
  // Length 0; the memory stays.
  void Clear() { length_ = 0; }

  uint8_t* Data() { return data_; }
  const uint8_t* Data() const { return data_; }
  uint32_t Length() const { return length_; }
  uint32_t Capacity() const { return capacity_; }
  bool IsEmpty() const { return length_ == 0; }
  // The free space after the held bytes (for reading straight into).
  uint8_t* Tail() { return data_ + length_; }
  uint32_t Room() const { return capacity_ - length_; }
  // Accounts for n bytes written into Tail(); false when n exceeds Room().
  bool AddLength(uint32_t n);
  std::span<const uint8_t> View() const { return {data_, length_}; }

  // Set on construction: a stream empties the buffer after each STREAM_READ.
  // A handler that clears it keeps the bytes and pauses reading.
  bool IsClearAfterUse() const { return clearAfterUse_; }
  void SetClearAfterUse(bool on) { clearAfterUse_ = on; }

  // Test seam: called with every block just before it is freed (after the
  // wipe). Null (the default) calls nothing.
  using ReleaseHook = void (*)(const uint8_t* block, size_t size);
  static void SetReleaseHook(ReleaseHook hook);

 private:
  uint8_t* data_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t length_ = 0;
  bool clearAfterUse_ = true;
};
