// The IPC message format between the service and the user interface: the
// message types, the 8-byte header and the readers of the typed elements.
//
// Message: version (1), type (1), IpcID (2), total length (4, header included),
// then elements up to the total length. Element: kind (1), id (1), value length
// (4), stored length (4), then the value padded with zero bytes to the stored
// length. All numbers are little-endian. The builders are in IpcBuffUtil.h.
//
// Every reader takes a span over bytes it does not own and never looks outside
// it; an element is handed out only when its value lies inside the span.
#pragma once

#include <cstdint>
#include <span>
#include <string>

// One list of the message types; the names are the texts logged for them.
#define IPC_TYPE_LIST(X) \
  X(Unknown)             \
  X(Init)                \
  X(Error)               \
  X(Connect)             \
  X(CertAccept)          \
  X(Authentication)      \
  X(Alert)               \
  X(ClientCert)          \
  X(SignData)            \
  X(DoSi)                \
  X(StartTunnel)         \
  X(ReStartTunnel)       \
  X(TunnelStatus)        \
  X(SystemEvent)         \
  X(Settings)            \
  X(TunnelOff)           \
  X(Disconnect)          \
  X(KeyChainOperation)

enum class IpcType : uint8_t {
#define IPC_TYPE_ENUM(name) name,
  IPC_TYPE_LIST(IPC_TYPE_ENUM)
#undef IPC_TYPE_ENUM
};
inline constexpr uint32_t kIpcTypeCount = 18;  // types 0 to 17
// "Unknown" for every value outside 0 to 17.
const char* IpcTypeName(uint32_t type);

// Element kinds.
enum IpcKind : uint8_t {
  IPC_KIND_BYTES = 1,  // bytes, or a nested element list
  IPC_KIND_TEXT = 2,   // characters, at least one zero byte after them
  IPC_KIND_BYTE = 3,   // one unsigned byte
  IPC_KIND_U64 = 4,    // unsigned 64-bit; signed 32-bit values sign-extended
};

inline constexpr uint8_t kIpcVersionNotice = 0x10;  // messages the service starts
inline constexpr uint8_t kIpcVersionAnswer = 0x11;  // the service's answers
inline constexpr uint32_t kIpcHeaderSize = 8;
// The largest message a peer may announce, header included; a longer one ends
// the link as a malformed one does (it would be buffered whole first).
inline constexpr uint32_t kMaxIpcMessageSize = 16u << 20;
inline constexpr uint32_t kIpcElementHeaderSize = 10;

struct IpcHeader {
  uint8_t version = 0;
  uint8_t type = 0;
  uint16_t ipcId = 0;
  uint32_t totalLength = 0;
};

// False when fewer than 8 bytes are given. The total length is not checked.
bool ReadIpcHeader(std::span<const uint8_t> message, IpcHeader* out);

// The element bytes of a message: from offset 8 up to its total length, cut to
// the bytes actually given; empty when the total length is below 8.
std::span<const uint8_t> IpcMessageElements(std::span<const uint8_t> message);

// One element found by a walk. `value` views value-length bytes of the caller's
// buffer and lives as long as that buffer.
struct IpcElement {
  uint8_t kind = 0;
  uint8_t id = 0;
  uint32_t valueLength = 0;
  uint32_t storedLength = 0;
  std::span<const uint8_t> value;
};

// The walk over an element sequence (a message's elements or a nested list).
// It stops for good at fewer than 10 bytes or at an element whose 10 plus
// stored length exceeds what remains; it passes over an element whose value
// length does not fit in what remains after its header.
class IpcElementWalk {
 public:
  explicit IpcElementWalk(std::span<const uint8_t> elements) : rest_(elements) {}
  // The next element that fits; false once the walk has stopped.
  bool Next(IpcElement* out);

 private:
  std::span<const uint8_t> rest_;
};

// The first element with this id that fits, whatever its kind.
bool FindElement(std::span<const uint8_t> elements, uint8_t id, IpcElement* out);

// Value readers. A text is exactly value-length bytes (never cut at a zero).
bool GetElementString(const IpcElement& element, std::string* out);  // always true
// The first value byte; false for an empty value.
bool GetElementByte(const IpcElement& element, uint8_t* out);
// The eight value bytes (little-endian); false when fewer than 8.
bool GetElementU64(const IpcElement& element, uint64_t* out);
// The low 32 bits of the eight value bytes.
bool GetElementU32(const IpcElement& element, uint32_t* out);
bool GetElementS32(const IpcElement& element, int32_t* out);

// Find-and-read in one step; false (and *out unchanged) when the element is
// absent or its value is too short.
bool FindString(std::span<const uint8_t> elements, uint8_t id, std::string* out);
bool FindByte(std::span<const uint8_t> elements, uint8_t id, uint8_t* out);
bool FindU64(std::span<const uint8_t> elements, uint8_t id, uint64_t* out);
bool FindU32(std::span<const uint8_t> elements, uint8_t id, uint32_t* out);
bool FindS32(std::span<const uint8_t> elements, uint8_t id, int32_t* out);
// The value of the element as a nested element list, ready for a walk.
bool FindList(std::span<const uint8_t> elements, uint8_t id, std::span<const uint8_t>* out);
