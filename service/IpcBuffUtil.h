// Builders of IPC messages (format in IpcUtil.h).
//
// An IpcElementList collects the elements of a message or of a nested list as
// views of the caller's data; nothing is copied until the message is built, so
// the data (and any nested list) must outlive the build. BuildIpcMessage
// computes the whole size first, reserves it once and then writes: when the
// size cannot be reserved (or does not fit the 32-bit lengths) nothing is
// appended and the answer is false.
//
// Writing rules: bytes and nested lists are padded to a multiple of 4 (4 when
// empty); a text gets (length + 4) rounded down to a multiple of 4, so at
// least one zero byte follows it; a byte value is stored in 4 bytes; a 64-bit
// value in 8. Padding bytes are zero.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "service/IpcUtil.h"

class StreamBuf;

// The stored length of a value of this kind and length; UINT64 so that no
// length a caller can pass overflows.
uint64_t IpcStoredLength(IpcKind kind, uint64_t valueLength);

class IpcElementList {
 public:
  IpcElementList() = default;
  IpcElementList(const IpcElementList&) = delete;
  IpcElementList& operator=(const IpcElementList&) = delete;

  void AddBytes(uint8_t id, std::span<const uint8_t> bytes);
  void AddText(uint8_t id, std::string_view text);
  void AddByte(uint8_t id, uint8_t value);
  void AddU64(uint8_t id, uint64_t value);
  // Written sign-extended to 64 bits (-1 is eight 0xff bytes).
  void AddS32(uint8_t id, int32_t value);
  // A kind-1 element whose value is the nested list (not owned, not copied).
  void AddList(uint8_t id, const IpcElementList* nested);

  // Bytes the elements occupy when written (10 plus the stored length each).
  uint64_t EncodedSize() const;
  bool Empty() const { return entries_.empty(); }

  // Appends the elements to out, which must already have room for
  // EncodedSize() bytes (BuildIpcMessage reserves it).
  void AppendTo(StreamBuf* out) const;

 private:
  struct Entry {
    IpcKind kind;
    uint8_t id;
    uint64_t number;                 // kinds 3 and 4
    std::span<const uint8_t> bytes;  // kinds 1 and 2
    const IpcElementList* nested;    // kind 1 holding a list
  };
  uint64_t ValueLength(const Entry& e) const;

  std::vector<Entry> entries_;
};

// Appends one whole message (header with its total length, then the elements)
// to out. False, with nothing appended, when the room cannot be reserved or
// the message would not fit in 32-bit lengths.
bool BuildIpcMessage(StreamBuf* out, uint8_t version, IpcType type, uint16_t ipcId,
                     const IpcElementList& elements);
// A header-only message (the 8-byte answers).
bool BuildIpcMessage(StreamBuf* out, uint8_t version, IpcType type, uint16_t ipcId);

// Writes the IpcID into a complete message's header; false when it has fewer
// than 8 bytes.
bool SetIpcId(std::span<uint8_t> message, uint16_t ipcId);
