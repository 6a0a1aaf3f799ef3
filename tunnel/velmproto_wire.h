// Readers and a writer for the pieces that tunnel-protocol bodies share:
// the counted text and the option record. Readers go through SpanReader and
// answer false, the reader unchanged, when a piece does not fit what remains
// or is inconsistent (a padded length below the data length).
//
// The writer fills a block that the builder has reserved and zero-filled
// with the exact message size; writing past it sets a failure flag instead.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "common/spanreader.h"
#include "common/streambuf.h"
#include "common/vqproto.h"

namespace velm {

// u16 length n, u16 padded length, then the padded bytes. *text is the first
// n bytes up to the first zero byte.
inline bool ReadCountedText(SpanReader& r, std::string_view* text) {
  SpanReader probe = r;
  uint16_t n = 0, padded = 0;
  std::string_view raw;
  if (!probe.ReadU16BE(&n) || !probe.ReadU16BE(&padded) || padded < n) return false;
  SpanReader data(nullptr, 0);
  if (!probe.ReadReader(padded, &data) || !data.ReadText(n, &raw)) return false;
  size_t nul = raw.find('\0');
  *text = nul == std::string_view::npos ? raw : raw.substr(0, nul);
  r = probe;
  return true;
}

// One option record, in its 16-bit or 32-bit form.
struct OptionRecord {
  uint16_t code = 0;
  uint8_t dataType = 0;
  std::span<const uint8_t> data;    // the data length's bytes
  std::span<const uint8_t> record;  // the whole record, padding included
};

// The data type in the record's third byte, or false when fewer than 3
// bytes remain.
inline bool PeekOptionType(const SpanReader& r, uint8_t* dataType) {
  SpanReader probe = r;
  uint16_t code = 0;
  return probe.ReadU16BE(&code) && probe.ReadU8(dataType);
}

// False for a data type a reader stops at (2, above 4), and for a record that
// does not fit or whose padded length is below its data length.
inline bool ReadOptionRecord(SpanReader& r, OptionRecord* out) {
  SpanReader probe = r;
  const size_t start = probe.Position();
  std::span<const uint8_t> whole = probe.Rest();
  OptionRecord rec;
  uint8_t zero = 0;
  if (!probe.ReadU16BE(&rec.code) || !probe.ReadU8(&rec.dataType) || !probe.ReadU8(&zero))
    return false;
  uint32_t length = 0, padded = 0;
  if (OptHeaderSize(rec.dataType) == 8) {
    uint16_t l16 = 0, p16 = 0;
    if (!probe.ReadU16BE(&l16) || !probe.ReadU16BE(&p16)) return false;
    length = l16;
    padded = p16;
  } else if (OptHeaderSize(rec.dataType) == 12) {
    if (!probe.ReadU32BE(&length) || !probe.ReadU32BE(&padded)) return false;
  } else {
    return false;
  }
  SpanReader data(nullptr, 0);
  if (padded < length || !probe.ReadReader(padded, &data) || !data.ReadSpan(length, &rec.data))
    return false;
  rec.record = whole.first(probe.Position() - start);
  *out = rec;
  r = probe;
  return true;
}

// Big-endian writer over a reserved, zero-filled block.
class MessageWriter {
 public:
  MessageWriter(uint8_t* block, uint32_t size) : block_(block), size_(size) {}

  void U8(uint8_t v) { Put(&v, 1); }
  void U16(uint16_t v) {
    uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    Put(b, 2);
  }
  void U32(uint32_t v) {
    uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                    static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    Put(b, 4);
  }
  void Bytes(const void* data, uint32_t n) { Put(data, n); }
  // The block is zero-filled already; skipping leaves zeros.
  void Zeros(uint32_t n) { Put(nullptr, n); }
  void Header(uint8_t type, uint16_t length) {
    U8(kTPFirstByte);
    U8(type);
    U16(length);
  }
  void CountedText(std::string_view text) {
    U16(static_cast<uint16_t>(text.size()));
    U16(static_cast<uint16_t>(PaddedTextLength(static_cast<uint32_t>(text.size()))));
    Bytes(text.data(), static_cast<uint32_t>(text.size()));
    Zeros(PaddedTextLength(static_cast<uint32_t>(text.size())) - static_cast<uint32_t>(text.size()));
  }
  void OptBinary(uint16_t code, const void* data, uint32_t n) {
    U16(code);
    U8(OPT_BINARY);
    U8(0);
    U16(static_cast<uint16_t>(n));
    U16(static_cast<uint16_t>(PaddedBinaryLength(n)));
    Bytes(data, n);
    Zeros(PaddedBinaryLength(n) - n);
  }
  void OptByte(uint16_t code, uint8_t v) { OptBinary(code, &v, 1); }
  void OptU16(uint16_t code, uint16_t v) {
    uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    OptBinary(code, b, 2);
  }
  void OptString(uint16_t code, std::string_view text) {
    U16(code);
    U8(OPT_STRING);
    U8(0);
    CountedText(text);
  }

  // True when every write fitted and the block is exactly full.
  bool Complete() const { return ok_ && pos_ == size_; }
  uint32_t Position() const { return pos_; }

 private:
  void Put(const void* data, uint32_t n) {
    if (!ok_ || n > size_ - pos_) {
      ok_ = false;
      return;
    }
    if (data != nullptr && n != 0) std::memcpy(block_ + pos_, data, n);
    pos_ += n;
  }

  uint8_t* block_;
  uint32_t size_;
  uint32_t pos_ = 0;
  bool ok_ = true;
};

// A reader over the body of a received message: after the 12-byte extended
// header when flag 1 is set, else after the 4-byte header. The framing
// guarantees the message holds its header.
inline SpanReader BodyReader(std::span<const uint8_t> msg) {
  uint32_t offset = msg.empty() ? 0 : TPBodyOffset(msg[0]);
  return SpanReader(msg.size() >= offset ? msg.subspan(offset) : std::span<const uint8_t>());
}

// The send discipline: empties the buffer, reserves and zero-fills size
// bytes. Null when the reservation fails (nothing is to be sent then).
inline uint8_t* BeginMessage(StreamBuf& out, uint32_t size) {
  out.Clear();
  out.SetClearAfterUse(true);
  if (!out.Reserve(size)) return nullptr;
  std::memset(out.Tail(), 0, size);
  return out.Tail();
}

// Accounts for the message written into the block BeginMessage gave. False
// (buffer emptied) when the writer did not fill exactly size bytes.
inline bool EndMessage(StreamBuf& out, const MessageWriter& w, uint32_t size) {
  if (!w.Complete() || !out.AddLength(size)) {
    out.Clear();
    return false;
  }
  return true;
}

}  // namespace velm
