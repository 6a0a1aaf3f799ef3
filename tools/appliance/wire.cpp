/*
 * Frames and parses the tunnel protocol's messages. Each message starts with four bytes: version
 * nibble 1 with four flag bits, the type, and a 16-bit big-endian length that includes those four
 * bytes. MessageReader keeps received bytes in buf_ between pos_ and end_. Next hands out Messages
 * whose spans point into buf_, or into complete_ for a reassembled extended message, so a Message
 * lasts only until the buffer is compacted or the next extended message completes. MessageWriter
 * appends framed messages to out_ and splits long bodies into extended fragments; BodyWriter and
 * the Read helpers build and parse option and counted-text fields.
 */
#include "tools/appliance/wire.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace appliance {
namespace {
// Indexed by wire type number; the static_assert keeps its length equal to kTypeCount.
constexpr const char* kTypeNames[] = {
    "UNKNOWN", "DATA", "SHUTDOWN", "SHUTDOWN_ACK", "ALERT", "RESUME_REQ", "FLOW_DUMP_REQ",
    "FLOW_DUMP_RSP", "UNUSED", "RESUME_ACK", "VERSION", "VERSION_ACK", "REALM_LIST_REQ",
    "REALM_LIST_RSP", "CLIENT_IDENT", "CLIENT_IDENT_ACK", "TEAM", "AUTH_REQ", "AUTH_RSP",
    "AUTH_ACK", "CAPEX", "CLIENT_VERSION", "CLIENT_VERSION_ACK", "CLIENT_ADDR_INFO",
    "CLIENT_CONFIG", "CLIENT_CONFIG_ACK", "ECHO_REQ", "ECHO_RSP", "DISCARD", "FLOW_OFF",
    "FLOW_ON", "ESP_CONFIG", "ESP_CONFIG_ACK", "ESP_CONFIG_NACK", "APP_INFO", "APP_CHECK",
    "APP_CLOSE", "STREAM_OPEN", "STREAM_OPEN_ACK", "STREAM_DATA", "STREAM_CONTROL",
    "STREAM_CLOSE", "STREAM_DNS_REQ", "STREAM_DNS_RSP", "ESP_SUSPEND", "ESP_RESUME"};
static_assert(std::size(kTypeNames) == kTypeCount);

// Bounds the memory held for unfinished extended messages: at most this many ids open at once.
constexpr size_t kMaxPartial = 16;  // extended messages collected at once
}  // namespace

// Out-of-range types map to "UNKNOWN" instead of indexing past the table.
const char* TypeName(uint8_t type) { return type < kTypeCount ? kTypeNames[type] : "UNKNOWN"; }

// The buffer never starts smaller than 70 * 1024 bytes, which is more than the largest 16-bit
// message length.
MessageReader::MessageReader(size_t capacity) : buf_(std::max<size_t>(capacity, 70 * 1024)) {}

// Free space after end_ for reading directly into the buffer, to be followed by Commit. It
// compacts only when no tail is left, so bytes before pos_ are reclaimed lazily.
std::span<uint8_t> MessageReader::WritableTail() {
  if (end_ == buf_.size()) Compact();
  return std::span<uint8_t>(buf_).subspan(end_);
}

// Clamped, so a too-large n cannot move end_ past the buffer.
void MessageReader::Commit(size_t n) { end_ += std::min(n, buf_.size() - end_); }

bool MessageReader::Feed(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return true;
  // Compacts only when the bytes do not fit; false if they still do not fit, leaving the buffer
  // unchanged.
  if (bytes.size() > buf_.size() - end_) Compact();
  if (bytes.size() > buf_.size() - end_) return false;
  std::memcpy(buf_.data() + end_, bytes.data(), bytes.size());
  end_ += bytes.size();
  return true;
}

void MessageReader::Compact() {
  if (pos_ == 0) return;
  // Moving the unread bytes invalidates the spans of any Message already handed out from buf_.
  std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
  end_ -= pos_;
  pos_ = 0;
}

// Also clears the fault, which is otherwise sticky.
void MessageReader::Reset() {
  pos_ = end_ = 0;
  partial_.clear();
  complete_.clear();
  fault_.clear();
}

MessageReader::Result MessageReader::Failed(std::string why) {
  fault_ = std::move(why);
  return Result::kFault;
}

MessageReader::Result MessageReader::Next(Message* out) {
  // Once a fault is set, every call returns kFault until Reset.
  if (!fault_.empty()) return Result::kFault;
  for (;;) {
    SpanReader r(std::span<const uint8_t>(buf_).subspan(pos_, end_ - pos_));
    uint8_t first = 0, type = 0;
    uint16_t length = 0;
    // kNeedMore leaves pos_ untouched, so the same header is parsed again once more bytes arrive.
    if (!(r.ReadU8(&first) && r.ReadU8(&type) && r.ReadU16BE(&length))) return Result::kNeedMore;
    // Only the four header bytes go into the fault text: the rest of the
    // buffer may hold key material.
    auto bad = [&](const char* why) {
      char text[96];
      std::snprintf(text, sizeof text, "%s, header %02x %02x %02x %02x", why, first, type, length >> 8, length & 0xff);
      return Failed(text);
    };
    if (length < kHeaderSize) return bad("length below 4");
    if ((first >> 4) != 1) return bad("version nibble not 1");
    if (type >= kTypeCount) return bad("type above 45");
    // The message is taken whole, header included, and pos_ moves only once all of its length
    // bytes are present.
    SpanReader whole(std::span<const uint8_t>{});
    SpanReader all(std::span<const uint8_t>(buf_).subspan(pos_, end_ - pos_));
    if (!all.ReadReader(length, &whole)) return Result::kNeedMore;
    std::span<const uint8_t> bytes = whole.Rest();
    pos_ += length;
    const uint8_t flags = first & 0x0f;
    if (flags & kFlagExtended) {
      Result res = Fragment(bytes, flags, type, out);
      if (res == Result::kNeedMore) continue;  // a fragment that does not finish its message
      return res;
    }
    *out = Message{flags, type, false, bytes, bytes.subspan(kHeaderSize)};
    return Result::kMessage;
  }
}

// Example: a 100-byte body sent in 40-byte parts has total 112. The first fragment stores all 52
// of its bytes, header included; the next two add 40 and 20 body bytes, reaching 112 and
// completing the message.
MessageReader::Result MessageReader::Fragment(std::span<const uint8_t> whole, uint8_t flags,
                                              uint8_t type, Message* out) {
  SpanReader r(whole);
  uint8_t first = 0;
  uint16_t id = 0;
  uint32_t extSize = 0;
  // The five skipped bytes are the four-byte header and one byte ahead of the first-fragment flag.
  if (!(r.Skip(5) && r.ReadU8(&first) && r.ReadU16BE(&id) && r.ReadU32BE(&extSize)))
    return Failed("extended fragment shorter than 12 bytes (" + std::to_string(whole.size()) + ")");
  std::span<const uint8_t> part = r.Rest();
  // Widened to 64 bits, so adding the extended header to a 32-bit size cannot wrap.
  const uint64_t total = uint64_t{extSize} + kExtHeaderSize;
  auto found = partial_.find(id);
  if (first == 1) {
    if (extSize > kMaxExtBody)
      return Failed("extended message of " + std::to_string(extSize) + " bytes");
    if (found != partial_.end()) return Failed("message id " + std::to_string(id) + " started twice");
    if (partial_.size() >= kMaxPartial) return Failed("too many extended messages open");
    // The stored first fragment includes its own header, so its whole size is compared with total.
    if (whole.size() > total) return Failed("first fragment longer than its message");
    std::vector<uint8_t>& b = partial_[id];
    b.reserve(static_cast<size_t>(total));
    b.assign(whole.begin(), whole.end());
    found = partial_.find(id);
  } else {
    if (found == partial_.end()) return Failed("fragment of message id " + std::to_string(id) + " with no start");
    std::vector<uint8_t>& b = found->second;
    uint8_t startType = 0;
    uint32_t startSize = 0;
    // Type and ext size are read back from the stored first fragment's header, at offsets 1 and 8.
    SpanReader head(b);
    head.Skip(1);
    head.ReadU8(&startType);
    head.Skip(6);
    head.ReadU32BE(&startSize);
    if (startType != type) return Failed("fragment type differs from its first fragment");
    if (startSize != extSize) return Failed("fragment ext size differs from its first fragment");
    if (b.size() + part.size() > total) return Failed("fragment runs past its message");
    b.insert(b.end(), part.begin(), part.end());
  }
  if (found->second.size() < total) return Result::kNeedMore;
  // complete_ takes the reassembled bytes by swap, so the returned spans stay valid until the next
  // message completes.
  complete_.swap(found->second);
  partial_.erase(found);
  std::span<const uint8_t> done(complete_);
  *out = Message{flags, type, true, done, done.subspan(kExtHeaderSize)};
  return Result::kMessage;
}

// All BodyWriter appends are big-endian and return the writer for chaining.
BodyWriter& BodyWriter::U8(uint8_t v) {
  b_.push_back(v);
  return *this;
}
BodyWriter& BodyWriter::U16(uint16_t v) {
  b_.push_back(static_cast<uint8_t>(v >> 8));
  b_.push_back(static_cast<uint8_t>(v));
  return *this;
}
BodyWriter& BodyWriter::U32(uint32_t v) {
  U16(static_cast<uint16_t>(v >> 16));
  return U16(static_cast<uint16_t>(v));
}
BodyWriter& BodyWriter::Bytes(std::span<const uint8_t> b) {
  b_.insert(b_.end(), b.begin(), b.end());
  return *this;
}
BodyWriter& BodyWriter::Zeros(size_t n) {
  b_.insert(b_.end(), n, 0);
  return *this;
}
// 16-bit length, 16-bit padded length, the text, then zeros up to the padded size from
// TextPadding.
BodyWriter& BodyWriter::CountedText(std::string_view s) {
  const uint32_t padded = TextPadding(static_cast<uint32_t>(s.size()));
  U16(static_cast<uint16_t>(s.size())).U16(static_cast<uint16_t>(padded)).Text(s);
  return Zeros(padded - s.size());
}
// Code, type, a zero byte, then a length and padded length (32-bit for the *32 types, else
// 16-bit), the data, and zero padding; text types pad by TextPadding, the rest by BinaryPadding.
BodyWriter& BodyWriter::Option(uint16_t code, uint8_t type, std::span<const uint8_t> data) {
  const uint32_t n = static_cast<uint32_t>(data.size());
  const bool text = type == OPT_STRING || type == OPT_STRING32;
  const uint32_t padded = text ? TextPadding(n) : BinaryPadding(n);
  U16(code).U8(type).U8(0);
  if (type == OPT_STRING32 || type == OPT_BINARY32)
    U32(n).U32(padded);
  else
    U16(static_cast<uint16_t>(n)).U16(static_cast<uint16_t>(padded));
  Bytes(data);
  return Zeros(padded - n);
}

void MessageWriter::Header(uint8_t flags, uint8_t type, uint16_t length) {
  out_.push_back(static_cast<uint8_t>(0x10 | flags));
  out_.push_back(type);
  out_.push_back(static_cast<uint8_t>(length >> 8));
  out_.push_back(static_cast<uint8_t>(length));
}

bool MessageWriter::Add(uint8_t type, std::span<const uint8_t> body, uint8_t flags) {
  // With fragment_ 0 or a body that fits one fragment, a single plain message is written; false,
  // with nothing appended, if the framed length exceeds 65535.
  if (fragment_ == 0 || body.size() <= fragment_) {
    if (body.size() + kHeaderSize > 0xffff) return false;
    Header(flags, type, static_cast<uint16_t>(body.size() + kHeaderSize));
    out_.insert(out_.end(), body.begin(), body.end());
    return true;
  }
  // Every check comes before anything is appended, so a false return leaves out_ unchanged.
  if (body.size() > kMaxExtBody || fragment_ + kExtHeaderSize > 0xffff) return false;
  const uint16_t id = nextId_++;
  // Example: fragment_ 1000 and a 2500-byte body give fragments of 1000, 1000 and 500 body bytes,
  // each framed with length n + 12. All share one id and the total size, and only the first has
  // the first-fragment flag set.
  for (size_t off = 0; off < body.size(); off += fragment_) {
    const size_t n = std::min(fragment_, body.size() - off);
    Header(static_cast<uint8_t>(flags | kFlagExtended), type, static_cast<uint16_t>(n + kExtHeaderSize));
    const uint32_t ext = static_cast<uint32_t>(body.size());
    const uint8_t rest[8] = {0, static_cast<uint8_t>(off == 0 ? 1 : 0), static_cast<uint8_t>(id >> 8),
                             static_cast<uint8_t>(id), static_cast<uint8_t>(ext >> 24),
                             static_cast<uint8_t>(ext >> 16), static_cast<uint8_t>(ext >> 8),
                             static_cast<uint8_t>(ext)};
    out_.insert(out_.end(), std::begin(rest), std::end(rest));
    out_.insert(out_.end(), body.begin() + static_cast<ptrdiff_t>(off),
                body.begin() + static_cast<ptrdiff_t>(off + n));
  }
  return true;
}

// DATA is never fragmented: a payload too long for one message is refused.
bool MessageWriter::AddData(std::span<const uint8_t> payload, uint8_t flags) {
  if (payload.size() + kHeaderSize > 0xffff) return false;
  Header(flags, MT_DATA, static_cast<uint16_t>(payload.size() + kHeaderSize));
  out_.insert(out_.end(), payload.begin(), payload.end());
  return true;
}

// Appended as given, with no header or checks.
void MessageWriter::AddRaw(std::span<const uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

bool ReadOption(SpanReader* r, OptionRecord* out) {
  // Parses on a copy and advances *r only on success, so a failed parse leaves the position where
  // it was.
  SpanReader t = *r;
  OptionRecord o;
  uint8_t zero = 0;
  if (!(t.ReadU16BE(&o.code) && t.ReadU8(&o.type) && t.ReadU8(&zero))) return false;
  uint32_t length = 0;
  if (o.type == OPT_BINARY || o.type == OPT_STRING) {
    uint16_t n = 0, p = 0;
    if (!(t.ReadU16BE(&n) && t.ReadU16BE(&p))) return false;
    length = n;
    o.padded = p;
  } else if (o.type == OPT_STRING32 || o.type == OPT_BINARY32) {
    if (!(t.ReadU32BE(&length) && t.ReadU32BE(&o.padded))) return false;
  } else {
    // Any other option type is refused, because its length layout is unknown.
    return false;
  }
  std::span<const uint8_t> padded;
  if (o.padded < length || !t.ReadSpan(o.padded, &padded)) return false;
  // data is the first length bytes of the padded area; the padding is skipped with it.
  o.data = padded.first(length);
  *out = o;
  *r = t;
  return true;
}

bool ReadCountedText(SpanReader* r, std::string_view* text, uint16_t* padded) {
  SpanReader t = *r;
  uint16_t n = 0, p = 0;
  std::span<const uint8_t> area;
  // Same copy-then-commit pattern; the text view points into the reader's bytes and has no owned
  // storage.
  if (!(t.ReadU16BE(&n) && t.ReadU16BE(&p)) || p < n || !t.ReadSpan(p, &area)) return false;
  *text = std::string_view(reinterpret_cast<const char*>(area.data()), n);
  *padded = p;
  *r = t;
  return true;
}

bool OptionNumber(const OptionRecord& o, uint32_t* out) {
  // Only binary options of 1, 2 or 4 bytes convert, read big-endian; any other size is false.
  if (o.type != OPT_BINARY && o.type != OPT_BINARY32) return false;
  SpanReader r(o.data);
  uint8_t v8 = 0;
  uint16_t v16 = 0;
  switch (o.data.size()) {
    case 1:
      if (!r.ReadU8(&v8)) return false;
      *out = v8;
      return true;
    case 2:
      if (!r.ReadU16BE(&v16)) return false;
      *out = v16;
      return true;
    case 4:
      return r.ReadU32BE(out);
    default:
      return false;
  }
}

// Hex of at most max bytes, with "..." when cut; e.g. ab 01 ff with max 2 gives "ab01...".
std::string HexOf(std::span<const uint8_t> bytes, size_t max) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < bytes.size() && i < max; ++i) {
    s.push_back(kDigits[bytes[i] >> 4]);
    s.push_back(kDigits[bytes[i] & 15]);
  }
  if (bytes.size() > max) s += "...";
  return s;
}

}  // namespace appliance
