// The tunnel protocol as the appliance side sees it on the wire: message
// types, the framing of the client's byte stream into messages, and the
// builders of what the appliance sends.
//
// Written on its own (it shares nothing with the client's protocol code) so
// that a misreading on either side shows up as a failure between the two.
// Everything here is single-threaded; one MessageReader and one
// MessageWriter serve one connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/spanreader.h"

namespace appliance {

enum MsgType : uint8_t {
  MT_UNKNOWN = 0, MT_DATA = 1, MT_SHUTDOWN = 2, MT_SHUTDOWN_ACK = 3, MT_ALERT = 4,
  MT_RESUME_REQ = 5, MT_FLOW_DUMP_REQ = 6, MT_FLOW_DUMP_RSP = 7, MT_RESUME_ACK = 9,
  MT_VERSION = 10, MT_VERSION_ACK = 11, MT_TEAM = 16, MT_AUTH_ACK = 19, MT_CAPEX = 20,
  MT_CLIENT_VERSION = 21, MT_CLIENT_VERSION_ACK = 22, MT_CLIENT_ADDR_INFO = 23,
  MT_CLIENT_CONFIG = 24, MT_CLIENT_CONFIG_ACK = 25, MT_ECHO_REQ = 26, MT_ECHO_RSP = 27,
  MT_DISCARD = 28, MT_FLOW_OFF = 29, MT_FLOW_ON = 30, MT_ESP_CONFIG = 31,
  MT_ESP_CONFIG_ACK = 32, MT_ESP_CONFIG_NACK = 33, MT_ESP_SUSPEND = 44, MT_ESP_RESUME = 45,
};
inline constexpr int kTypeCount = 46;
const char* TypeName(uint8_t type);  // "UNKNOWN" past the table

inline constexpr uint8_t kFlagExtended = 1;
inline constexpr uint8_t kFlagCompressed = 4;
inline constexpr size_t kHeaderSize = 4;
inline constexpr size_t kExtHeaderSize = 12;
// Largest reassembled body taken from a peer; a first fragment asking for more
// is a framing fault.
inline constexpr uint32_t kMaxExtBody = 64 * 1024;

// Option record data types.
enum OptType : uint8_t { OPT_BINARY = 0, OPT_STRING = 1, OPT_UNUSED = 2, OPT_STRING32 = 3, OPT_BINARY32 = 4 };

// One whole message. The spans point into the reader's buffers and stay valid
// until the reader is next fed or compacted.
struct Message {
  uint8_t flags = 0;
  uint8_t type = 0;
  bool extended = false;  // arrived with the extended header (reassembled)
  std::span<const uint8_t> whole;  // header included
  std::span<const uint8_t> body;
};

// Frames one connection's byte stream. Bytes are read straight into
// WritableTail() (no copy on the way in) and messages are handed out in place;
// only extended messages are copied, into their reassembly buffer.
class MessageReader {
 public:
  enum class Result { kMessage, kNeedMore, kFault };

  explicit MessageReader(size_t capacity = 256 * 1024);

  // Free room behind the unhandled bytes; Commit(n) after n bytes were put there.
  // Empty only when one unfinished message fills the buffer (cannot happen with
  // a capacity above 64 KiB, the largest plain message).
  std::span<uint8_t> WritableTail();
  void Commit(size_t n);
  // Copies bytes in (tests and the fuzzer); false when they do not fit.
  bool Feed(std::span<const uint8_t> bytes);

  // The next whole message, or kNeedMore, or kFault (Fault() says why; the
  // reader stays faulted until Reset: nothing after a bad header is trusted).
  Result Next(Message* out);
  // Moves unhandled bytes to the front; call after a batch of Next calls.
  void Compact();
  void Reset();

  const std::string& Fault() const { return fault_; }
  size_t Buffered() const { return end_ - pos_; }
  size_t PendingReassemblies() const { return partial_.size(); }

 private:
  Result Failed(std::string why);
  Result Fragment(std::span<const uint8_t> whole, uint8_t flags, uint8_t type, Message* out);

  std::vector<uint8_t> buf_;
  size_t pos_ = 0;  // first unhandled byte
  size_t end_ = 0;  // one past the last received byte
  std::map<uint16_t, std::vector<uint8_t>> partial_;
  std::vector<uint8_t> complete_;  // the last reassembled message
  std::string fault_;
};

// Builds a message body. Numbers big-endian.
class BodyWriter {
 public:
  BodyWriter& U8(uint8_t v);
  BodyWriter& U16(uint16_t v);
  BodyWriter& U32(uint32_t v);
  BodyWriter& Bytes(std::span<const uint8_t> b);
  BodyWriter& Text(std::string_view s) { return Bytes({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); }
  BodyWriter& Zeros(size_t n);
  // u16 length, u16 padded length (the smallest multiple of 4 above the
  // length), the text and its zero padding.
  BodyWriter& CountedText(std::string_view s);
  // One option record, 16-bit form for BINARY/STRING, 32-bit form otherwise.
  BodyWriter& Option(uint16_t code, uint8_t type, std::span<const uint8_t> data);
  BodyWriter& Option(uint16_t code, uint8_t type, std::string_view text) {
    return Option(code, type, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  }

  const std::vector<uint8_t>& Data() const { return b_; }
  size_t Size() const { return b_.size(); }
  void Clear() { b_.clear(); }

 private:
  std::vector<uint8_t> b_;
};

// Padded length the client writes for a counted text or STRING record of n
// bytes, and for a BINARY record.
inline uint32_t TextPadding(uint32_t n) { return (n / 4 + 1) * 4; }
inline uint32_t BinaryPadding(uint32_t n) { return n == 0 ? 4 : (n + 3) / 4 * 4; }

// Batches the appliance's outgoing messages in one buffer that is written with
// one TLS write per batch and then reused (no allocation once it has grown).
class MessageWriter {
 public:
  // Bodies longer than n bytes go out as extended fragments of n body bytes;
  // 0 sends everything plain.
  void SetFragmentSize(size_t n) { fragment_ = n; }
  // False (nothing added) when the message does not fit the 16-bit length.
  bool Add(uint8_t type, std::span<const uint8_t> body, uint8_t flags = 0);
  bool Add(uint8_t type, const BodyWriter& body) { return Add(type, body.Data()); }
  void AddRaw(std::span<const uint8_t> bytes);
  // One DATA message, always plain (the client does not reassemble DATA);
  // false when the payload does not fit the 16-bit length.
  bool AddData(std::span<const uint8_t> payload, uint8_t flags);
  size_t Size() const { return out_.size(); }

  std::span<const uint8_t> Pending() const { return out_; }
  bool Empty() const { return out_.empty(); }
  void Clear() { out_.clear(); }

 private:
  void Header(uint8_t flags, uint8_t type, uint16_t length);

  std::vector<uint8_t> out_;
  size_t fragment_ = 0;
  uint16_t nextId_ = 1;
};

// An option record read through the bounded reader.
struct OptionRecord {
  uint16_t code = 0;
  uint8_t type = 0;
  uint32_t padded = 0;
  std::span<const uint8_t> data;
};
// Reads one record; false (reader unchanged) on an unknown data type, a
// padded length below the data length, or a record that runs past the bytes.
bool ReadOption(SpanReader* r, OptionRecord* out);
// Reads a counted text; false (reader unchanged) when it does not fit or the
// padded length is below the text length. *padded gets the padded length.
bool ReadCountedText(SpanReader* r, std::string_view* text, uint16_t* padded);

// Big-endian value of a BINARY record of 1, 2 or 4 bytes; false otherwise.
bool OptionNumber(const OptionRecord& o, uint32_t* out);

std::string HexOf(std::span<const uint8_t> bytes, size_t max = 64);

}  // namespace appliance
