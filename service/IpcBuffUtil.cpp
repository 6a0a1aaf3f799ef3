/*
 * Writes IPC messages from element lists that hold only views of the caller's data.
 * BuildIpcMessage sizes the message through EncodedSize, which sums each entry's 10-byte header
 * and IpcStoredLength of its ValueLength. It reserves that room, writes the 8-byte header, then
 * has AppendTo write every entry, recursing into nested lists, so the total length matches the
 * bytes appended.
 */
#include "service/IpcBuffUtil.h"

#include <cstring>
#include <limits>

#include "common/log.h"
#include "common/streambuf.h"

namespace {

const uint8_t kZeros[8] = {};

void PutU32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

void AppendRaw(StreamBuf* out, const void* data, size_t n) {
  // Room was reserved for the whole message, so this cannot fail.
  if (n != 0) out->Append(data, n);
}

}  // namespace

uint64_t IpcStoredLength(IpcKind kind, uint64_t valueLength) {
  switch (kind) {
    case IPC_KIND_BYTES:
      // Bytes round up to a multiple of 4, and an empty value still takes 4: 0 gives 4, 5 gives 8.
      return valueLength == 0 ? 4 : (valueLength + 3) & ~uint64_t{3};
    case IPC_KIND_TEXT:
      // Adding 4 before rounding down leaves 1 to 4 zero bytes after a text: length 3 gives 4,
      // length 4 gives 8.
      return (valueLength + 4) & ~uint64_t{3};
    case IPC_KIND_BYTE:
      return 4;
    case IPC_KIND_U64:
      return 8;
  }
  return 0;
}

void IpcElementList::AddBytes(uint8_t id, std::span<const uint8_t> bytes) {
  entries_.push_back({IPC_KIND_BYTES, id, 0, bytes, nullptr});
}

void IpcElementList::AddText(uint8_t id, std::string_view text) {
  entries_.push_back({IPC_KIND_TEXT, id, 0,
                      {reinterpret_cast<const uint8_t*>(text.data()), text.size()}, nullptr});
}

void IpcElementList::AddByte(uint8_t id, uint8_t value) {
  entries_.push_back({IPC_KIND_BYTE, id, value, {}, nullptr});
}

void IpcElementList::AddU64(uint8_t id, uint64_t value) {
  entries_.push_back({IPC_KIND_U64, id, value, {}, nullptr});
}

void IpcElementList::AddS32(uint8_t id, int32_t value) {
  // Widening through int64_t copies the sign, so -2 is stored as 0xfffffffffffffffe.
  AddU64(id, static_cast<uint64_t>(static_cast<int64_t>(value)));
}

void IpcElementList::AddList(uint8_t id, const IpcElementList* nested) {
  entries_.push_back({IPC_KIND_BYTES, id, 0, {}, nested});
}

uint64_t IpcElementList::ValueLength(const Entry& e) const {
  switch (e.kind) {
    case IPC_KIND_BYTES:
      // A nested list's length is its own encoded size, found recursively.
      return e.nested ? e.nested->EncodedSize() : e.bytes.size();
    case IPC_KIND_TEXT:
      return e.bytes.size();
    case IPC_KIND_BYTE:
      return 1;
    case IPC_KIND_U64:
      return 8;
  }
  return 0;
}

uint64_t IpcElementList::EncodedSize() const {
  uint64_t total = 0;
  for (const Entry& e : entries_) total += kIpcElementHeaderSize + IpcStoredLength(e.kind, ValueLength(e));
  return total;
}

void IpcElementList::AppendTo(StreamBuf* out) const {
  for (const Entry& e : entries_) {
    const uint64_t valueLength = ValueLength(e);
    const uint64_t stored = IpcStoredLength(e.kind, valueLength);
    uint8_t head[kIpcElementHeaderSize];
    head[0] = e.kind;
    head[1] = e.id;
    // The casts keep the low 32 bits; BuildIpcMessage has already refused totals beyond 32 bits,
    // so no length is cut here.
    PutU32(head + 2, static_cast<uint32_t>(valueLength));
    PutU32(head + 6, static_cast<uint32_t>(stored));
    AppendRaw(out, head, sizeof(head));
    if (e.kind == IPC_KIND_BYTE || e.kind == IPC_KIND_U64) {
      uint8_t v[8];
      for (int i = 0; i < 8; ++i) v[i] = static_cast<uint8_t>(e.number >> (8 * i));
      // Only valueLength bytes go out: 1 for a byte, then 3 padding bytes, or all 8 for a 64-bit
      // value.
      AppendRaw(out, v, valueLength);
    } else if (e.nested) {
      e.nested->AppendTo(out);
    } else {
      AppendRaw(out, e.bytes.data(), e.bytes.size());
    }
    // At most 4 padding bytes are needed, within the 8 zero bytes of kZeros.
    AppendRaw(out, kZeros, stored - valueLength);
  }
}

bool BuildIpcMessage(StreamBuf* out, uint8_t version, IpcType type, uint16_t ipcId,
                     const IpcElementList& elements) {
  // The total includes the 8-byte header: a list holding one 3-character text gives 8 + 10 + 4 =
  // 22.
  const uint64_t total = kIpcHeaderSize + elements.EncodedSize();
  if (total > std::numeric_limits<uint32_t>::max()) {
    VQLOG(LOG_W, "type<%s> size<%llu> too large", IpcTypeName(static_cast<uint32_t>(type)),
          static_cast<unsigned long long>(total));
    return false;
  }
  // Reserving before anything is written means a failed build appends nothing.
  if (!out->Reserve(total)) return false;
  uint8_t head[kIpcHeaderSize];
  head[0] = version;
  head[1] = static_cast<uint8_t>(type);
  head[2] = static_cast<uint8_t>(ipcId);
  head[3] = static_cast<uint8_t>(ipcId >> 8);
  PutU32(head + 4, static_cast<uint32_t>(total));
  AppendRaw(out, head, sizeof(head));
  elements.AppendTo(out);
  return true;
}

bool BuildIpcMessage(StreamBuf* out, uint8_t version, IpcType type, uint16_t ipcId) {
  // An empty list makes the total exactly 8.
  const IpcElementList none;
  return BuildIpcMessage(out, version, type, ipcId, none);
}

bool SetIpcId(std::span<uint8_t> message, uint16_t ipcId) {
  if (message.size() < kIpcHeaderSize) return false;
  message[2] = static_cast<uint8_t>(ipcId);
  message[3] = static_cast<uint8_t>(ipcId >> 8);
  return true;
}
