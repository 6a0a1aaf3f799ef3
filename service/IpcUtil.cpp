/*
 * Reads IPC messages from spans the caller owns, without copying. ReadIpcHeader decodes the header
 * and IpcMessageElements cuts out the element bytes. IpcElementWalk steps through those bytes by
 * stored length, and each Find function walks from the start to the first element with an id, then
 * decodes its value with a GetElement reader.
 */
#include "service/IpcUtil.h"

#include <iterator>

#include "common/spanreader.h"

namespace {

constexpr const char* kIpcTypeNames[] = {
#define IPC_TYPE_NAME(name) #name,
    IPC_TYPE_LIST(IPC_TYPE_NAME)
#undef IPC_TYPE_NAME
};
// Keeps the name list and kIpcTypeCount the same length, so every type below the count has a name.
static_assert(std::size(kIpcTypeNames) == kIpcTypeCount);

}  // namespace

const char* IpcTypeName(uint32_t type) {
  return type < kIpcTypeCount ? kIpcTypeNames[type] : kIpcTypeNames[0];
}

bool ReadIpcHeader(std::span<const uint8_t> message, IpcHeader* out) {
  SpanReader r(message);
  IpcHeader h;
  // The header is built in a local and copied out only when all 8 bytes were read, so *out stays
  // unchanged on failure.
  if (!(r.ReadU8(&h.version) && r.ReadU8(&h.type) && r.ReadU16LE(&h.ipcId) &&
        r.ReadU32LE(&h.totalLength)))
    return false;
  *out = h;
  return true;
}

std::span<const uint8_t> IpcMessageElements(std::span<const uint8_t> message) {
  IpcHeader h;
  if (!ReadIpcHeader(message, &h) || h.totalLength < kIpcHeaderSize) return {};
  SpanReader r(message);
  r.Skip(kIpcHeaderSize);
  std::span<const uint8_t> elements = r.Rest();
  const size_t declared = h.totalLength - kIpcHeaderSize;
  // A total of 20 with 30 bytes given yields 12 element bytes; with 15 bytes given, only the 7
  // present.
  return declared < elements.size() ? elements.first(declared) : elements;
}

bool IpcElementWalk::Next(IpcElement* out) {
  while (rest_.size() >= kIpcElementHeaderSize) {
    SpanReader r(rest_);
    IpcElement e;
    r.ReadU8(&e.kind);
    r.ReadU8(&e.id);
    r.ReadU32LE(&e.valueLength);
    r.ReadU32LE(&e.storedLength);
    std::span<const uint8_t> stored;
    // The stored length decides where the next element starts; one that runs
    // past the end ends the walk, since nothing after it can be located.
    if (!r.ReadSpan(e.storedLength, &stored)) {
      rest_ = {};
      return false;
    }
    // The value is read from just after the header across the whole remaining sequence: with
    // stored length 8 and value length 12, the value covers offsets 10 to 21 while the next
    // element starts at 18.
    SpanReader valueReader(rest_);
    valueReader.Skip(kIpcElementHeaderSize);
    rest_ = r.Rest();
    // The value may be longer than its stored part as long as it stays inside
    // the sequence; one that does not fit is passed over.
    if (!valueReader.ReadSpan(e.valueLength, &e.value)) continue;
    *out = e;
    return true;
  }
  // Leftover bytes shorter than a header are dropped, and later calls return false at once.
  rest_ = {};
  return false;
}

bool FindElement(std::span<const uint8_t> elements, uint8_t id, IpcElement* out) {
  IpcElementWalk walk(elements);
  IpcElement e;
  while (walk.Next(&e)) {
    // The kind is not checked; the first element with the id wins.
    if (e.id == id) {
      *out = e;
      return true;
    }
  }
  return false;
}

bool GetElementString(const IpcElement& element, std::string* out) {
  out->assign(reinterpret_cast<const char*>(element.value.data()), element.value.size());
  return true;
}

bool GetElementByte(const IpcElement& element, uint8_t* out) {
  SpanReader r(element.value);
  return r.ReadU8(out);
}

bool GetElementU64(const IpcElement& element, uint64_t* out) {
  SpanReader r(element.value);
  return r.ReadU64LE(out);
}

bool GetElementU32(const IpcElement& element, uint32_t* out) {
  uint64_t v;
  if (!GetElementU64(element, &v)) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool GetElementS32(const IpcElement& element, int32_t* out) {
  uint32_t v;
  if (!GetElementU32(element, &v)) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

bool FindString(std::span<const uint8_t> elements, uint8_t id, std::string* out) {
  IpcElement e;
  return FindElement(elements, id, &e) && GetElementString(e, out);
}

bool FindByte(std::span<const uint8_t> elements, uint8_t id, uint8_t* out) {
  IpcElement e;
  return FindElement(elements, id, &e) && GetElementByte(e, out);
}

bool FindU64(std::span<const uint8_t> elements, uint8_t id, uint64_t* out) {
  IpcElement e;
  return FindElement(elements, id, &e) && GetElementU64(e, out);
}

bool FindU32(std::span<const uint8_t> elements, uint8_t id, uint32_t* out) {
  IpcElement e;
  return FindElement(elements, id, &e) && GetElementU32(e, out);
}

bool FindS32(std::span<const uint8_t> elements, uint8_t id, int32_t* out) {
  IpcElement e;
  return FindElement(elements, id, &e) && GetElementS32(e, out);
}

bool FindList(std::span<const uint8_t> elements, uint8_t id, std::span<const uint8_t>* out) {
  IpcElement e;
  if (!FindElement(elements, id, &e)) return false;
  *out = e.value;
  return true;
}
