// The one bounded reader for every wire format the program takes in.
//
// Each Read* answers false and leaves the reader unchanged when the bytes are
// not there, so reads chain with && and a short buffer can never be overrun.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

class SpanReader {
 public:
  explicit SpanReader(std::span<const uint8_t> data) : data_(data) {}
  SpanReader(const void* data, size_t size)
      : data_(static_cast<const uint8_t*>(data), size) {}

  size_t Remaining() const { return data_.size() - pos_; }
  size_t Position() const { return pos_; }
  bool Empty() const { return Remaining() == 0; }
  std::span<const uint8_t> Rest() const { return data_.subspan(pos_); }

  bool Skip(size_t n) {
    if (n > Remaining()) return false;
    pos_ += n;
    return true;
  }
  bool ReadU8(uint8_t* out) { return ReadRaw(out, 1); }
  bool ReadU16LE(uint16_t* out) { return ReadInt(out, false); }
  bool ReadU32LE(uint32_t* out) { return ReadInt(out, false); }
  bool ReadU64LE(uint64_t* out) { return ReadInt(out, false); }
  bool ReadU16BE(uint16_t* out) { return ReadInt(out, true); }
  bool ReadU32BE(uint32_t* out) { return ReadInt(out, true); }
  bool ReadU64BE(uint64_t* out) { return ReadInt(out, true); }
  // Host byte order, for kernel structures (netlink) and local records.
  template <typename T>
  bool ReadStruct(T* out) { return ReadRaw(out, sizeof(T)); }
  // A view of the next n bytes; the view lives as long as the buffer.
  bool ReadSpan(size_t n, std::span<const uint8_t>* out) {
    if (n > Remaining()) return false;
    *out = data_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  // A sub-reader over the next n bytes (a length-prefixed block).
  bool ReadReader(size_t n, SpanReader* out) {
    std::span<const uint8_t> s;
    if (!ReadSpan(n, &s)) return false;
    *out = SpanReader(s);
    return true;
  }
  bool ReadText(size_t n, std::string_view* out) {
    std::span<const uint8_t> s;
    if (!ReadSpan(n, &s)) return false;
    *out = std::string_view(reinterpret_cast<const char*>(s.data()), s.size());
    return true;
  }
  bool PeekU8(uint8_t* out) const {
    if (Remaining() < 1) return false;
    *out = data_[pos_];
    return true;
  }

 private:
  bool ReadRaw(void* out, size_t n) {
    if (n > Remaining()) return false;
    std::memcpy(out, data_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  template <typename T>
  bool ReadInt(T* out, bool big_endian) {
    uint8_t b[sizeof(T)];
    if (!ReadRaw(b, sizeof(T))) return false;
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
      size_t shift = big_endian ? (sizeof(T) - 1 - i) * 8 : i * 8;
      v |= static_cast<T>(b[i]) << shift;
    }
    *out = v;
    return true;
  }

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};
