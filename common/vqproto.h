// The tunnel protocol's wire vocabulary: the message types, the header
// layouts, the option record, the error codes and the protocol states.
//
// Every enumeration comes from one list, so the names logged, the tables
// indexed by code and the values on the wire cannot drift apart.
// All integers on the wire are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

// ---- message types (code = position in the list) ----
#define VQ_MSG_TYPE_LIST(X) \
  X(UNKNOWN)                \
  X(DATA)                   \
  X(SHUTDOWN)               \
  X(SHUTDOWN_ACK)           \
  X(ALERT)                  \
  X(RESUME_REQ)             \
  X(FLOW_DUMP_REQ)          \
  X(FLOW_DUMP_RSP)          \
  X(UNUSED)                 \
  X(RESUME_ACK)             \
  X(VERSION)                \
  X(VERSION_ACK)            \
  X(REALM_LIST_REQ)         \
  X(REALM_LIST_RSP)         \
  X(CLIENT_IDENT)           \
  X(CLIENT_IDENT_ACK)       \
  X(TEAM)                   \
  X(AUTH_REQ)               \
  X(AUTH_RSP)               \
  X(AUTH_ACK)               \
  X(CAPEX)                  \
  X(CLIENT_VERSION)         \
  X(CLIENT_VERSION_ACK)     \
  X(CLIENT_ADDR_INFO)       \
  X(CLIENT_CONFIG)          \
  X(CLIENT_CONFIG_ACK)      \
  X(ECHO_REQ)               \
  X(ECHO_RSP)               \
  X(DISCARD)                \
  X(FLOW_OFF)               \
  X(FLOW_ON)                \
  X(ESP_CONFIG)             \
  X(ESP_CONFIG_ACK)         \
  X(ESP_CONFIG_NACK)        \
  X(APP_INFO)               \
  X(APP_CHECK)              \
  X(APP_CLOSE)              \
  X(STREAM_OPEN)            \
  X(STREAM_OPEN_ACK)        \
  X(STREAM_DATA)            \
  X(STREAM_CONTROL)         \
  X(STREAM_CLOSE)           \
  X(STREAM_DNS_REQ)         \
  X(STREAM_DNS_RSP)         \
  X(ESP_SUSPEND)            \
  X(ESP_RESUME)

enum MsgType : uint8_t {
#define VQ_MSG_ENUM(name) MT_##name,
  VQ_MSG_TYPE_LIST(VQ_MSG_ENUM)
#undef VQ_MSG_ENUM
};

inline constexpr const char* kMsgTypeNames[] = {
#define VQ_MSG_NAME(name) #name,
    VQ_MSG_TYPE_LIST(VQ_MSG_NAME)
#undef VQ_MSG_NAME
};
inline constexpr size_t kMsgTypeCount = std::size(kMsgTypeNames);
static_assert(kMsgTypeCount == 46 && MT_ESP_RESUME == 45);

// "UNKNOWN" for codes outside the list.
inline const char* MsgTypeName(uint32_t type) {
  return type < kMsgTypeCount ? kMsgTypeNames[type] : kMsgTypeNames[0];
}

// ---- headers ----
// TPHeader: byte 0 version (high nibble) and flags (low nibble), byte 1 type,
// bytes 2-3 the length of this message, header included.
inline constexpr uint32_t kTPHeaderSize = 4;
// Extended header: the TPHeader, 1 unused byte, the first-fragment mark,
// the message id (u16) and the ext size (u32, body bytes of the whole message).
inline constexpr uint32_t kTPExtHeaderSize = 12;
inline constexpr uint8_t kTPVersion = 1;
inline constexpr uint8_t kTPFlagExtended = 0x1;
inline constexpr uint8_t kTPFlagCompressed = 0x4;
// The first byte of every message the client sends (never extended).
inline constexpr uint8_t kTPFirstByte = 0x10;
inline constexpr uint8_t kTPFirstByteCompressed = 0x14;
inline constexpr uint8_t kTPFirstFragment = 1;

inline constexpr uint8_t TPVersionOf(uint8_t b0) { return b0 >> 4; }
inline constexpr uint8_t TPFlagsOf(uint8_t b0) { return b0 & 0x0f; }
// Where the body of a received message starts.
inline constexpr uint32_t TPBodyOffset(uint8_t b0) {
  return (b0 & kTPFlagExtended) ? kTPExtHeaderSize : kTPHeaderSize;
}

// ---- option record (capability, configuration, address-info, resumption) ----
#define VQ_OPT_DATA_TYPE_LIST(X) \
  X(BINARY)                      \
  X(STRING)                      \
  X(UNUSED)                      \
  X(STRING32)                    \
  X(BINARY32)

enum OptDataType : uint8_t {
#define VQ_OPT_ENUM(name) OPT_##name,
  VQ_OPT_DATA_TYPE_LIST(VQ_OPT_ENUM)
#undef VQ_OPT_ENUM
};
inline constexpr const char* kOptDataTypeNames[] = {
#define VQ_OPT_NAME(name) #name,
    VQ_OPT_DATA_TYPE_LIST(VQ_OPT_NAME)
#undef VQ_OPT_NAME
};
static_assert(std::size(kOptDataTypeNames) == OPT_BINARY32 + 1);

// Header bytes before the data: 8 in the 16-bit form (types 0, 1), 12 in the
// 32-bit form (types 3, 4). 0 for a type a reader stops at.
inline constexpr uint32_t OptHeaderSize(uint8_t dataType) {
  return dataType == OPT_BINARY || dataType == OPT_STRING       ? 8
         : dataType == OPT_STRING32 || dataType == OPT_BINARY32 ? 12
                                                                : 0;
}
// Padded length as the client writes it: a text gets at least one NUL byte
// (the next multiple of 4 above n, and 4 when empty); binary data is rounded
// up to a multiple of 4 (4 when empty).
inline constexpr uint32_t PaddedTextLength(uint32_t n) { return (n / 4 + 1) * 4; }
inline constexpr uint32_t PaddedBinaryLength(uint32_t n) { return n == 0 ? 4 : (n + 3) / 4 * 4; }

// ---- protocol error codes (the SHUTDOWN reason, the protocol's exCode) ----
#define VQ_PROTO_ERROR_LIST(X)       \
  X(ERROR_SUCCESS)                   \
  X(ERROR_AUTH_FAILED)               \
  X(ERROR_AUTH_ERROR)                \
  X(ERROR_PROTOCOL_VERSION_MISMATCH) \
  X(ERROR_INVALID_MESSAGE)           \
  X(ERROR_TIMEDOUT)                  \
  X(ERROR_CLIENT_VIP)                \
  X(ERROR_AUTHORIZATION_FAILED)      \
  X(ERROR_AUTHORIZATION_ERROR)       \
  X(ERROR_SYSTEM)                    \
  X(ERROR_CLIENT_VERSION_MISMATCH)   \
  X(ERROR_ADDRESS_CONFLICT)          \
  X(ERROR_RESUME)                    \
  X(ERROR_SESSION_EXPIRED)

enum ProtoError : int32_t {
#define VQ_ERR_ENUM(name) name,
  VQ_PROTO_ERROR_LIST(VQ_ERR_ENUM)
#undef VQ_ERR_ENUM
};
inline constexpr const char* kProtoErrorNames[] = {
#define VQ_ERR_NAME(name) #name,
    VQ_PROTO_ERROR_LIST(VQ_ERR_NAME)
#undef VQ_ERR_NAME
};
static_assert(std::size(kProtoErrorNames) == ERROR_SESSION_EXPIRED + 1 && ERROR_RESUME == 12);

inline const char* ProtoErrorName(uint32_t code) {
  return code < std::size(kProtoErrorNames) ? kProtoErrorNames[code] : "ERROR_UNKNOWN";
}

// ---- protocol states ----
#define VQ_PROTO_STATE_LIST(X) \
  X(INIT)                      \
  X(RESUMING)                  \
  X(VERSION_NEG)               \
  X(CLIENT_IDENT)              \
  X(AUTH)                      \
  X(CAPEX)                     \
  X(CLIENT_VERSION_NEG)        \
  X(ESP_CONFIG)                \
  X(CLIENT_CONFIG)             \
  X(ESTABLISHED)               \
  X(CLOSING)                   \
  X(CLOSED)

enum class ProtoState : int32_t {
#define VQ_STATE_ENUM(name) name,
  VQ_PROTO_STATE_LIST(VQ_STATE_ENUM)
#undef VQ_STATE_ENUM
};
inline constexpr const char* kProtoStateNames[] = {
#define VQ_STATE_NAME(name) #name,
    VQ_PROTO_STATE_LIST(VQ_STATE_NAME)
#undef VQ_STATE_NAME
};
inline constexpr size_t kProtoStateCount = std::size(kProtoStateNames);
static_assert(kProtoStateCount == static_cast<size_t>(ProtoState::CLOSED) + 1);

inline const char* ProtoStateName(ProtoState state) {
  auto i = static_cast<size_t>(state);
  return i < kProtoStateCount ? kProtoStateNames[i] : "UNKNOWN";
}

// ---- capability options (CAPEX) ----
#define VQ_CAP_OPTION_LIST(X) \
  X(UNKNOWN)                  \
  X(ADDR_MODE)                \
  X(OS_NAME)                  \
  X(OS_VERSION)               \
  X(UPDATE_FLAGS)             \
  X(ESP_TUNNEL)               \
  X(OLD_COMPRESSION)          \
  X(LAUNCH_MODE)              \
  X(LZ4_COMPRESSION)          \
  X(APPVPN)                   \
  X(STREAM_TUNNEL)            \
  X(ESP_FLAGS)                \
  X(CLIENT_VERSION)

enum CapOption : uint16_t {
#define VQ_CAP_ENUM(name) CAP_##name,
  VQ_CAP_OPTION_LIST(VQ_CAP_ENUM)
#undef VQ_CAP_ENUM
};
inline constexpr const char* kCapOptionNames[] = {
#define VQ_CAP_NAME(name) #name,
    VQ_CAP_OPTION_LIST(VQ_CAP_NAME)
#undef VQ_CAP_NAME
};
static_assert(std::size(kCapOptionNames) == CAP_CLIENT_VERSION + 1);

inline const char* CapOptionName(uint32_t code) {
  return code < std::size(kCapOptionNames) ? kCapOptionNames[code] : kCapOptionNames[0];
}

// ESP_FLAGS bits: asked for with 4 (suspension), granted with 8.
inline constexpr uint16_t kEspFlagEsp = 0x1;
inline constexpr uint16_t kEspFlagGcm = 0x2;
inline constexpr uint16_t kEspFlagSuspendWish = 0x4;
inline constexpr uint16_t kEspFlagSuspendGrant = 0x8;

// Options of CLIENT_ADDR_INFO and RESUME_REQ.
inline constexpr uint16_t kAddrOptAmid = 1;

// ---- alerts ----
enum AlertKind : uint8_t { ALERT_KIND_LOG = 0, ALERT_KIND_MSGBOX = 1, ALERT_KIND_ACCESS = 2 };

#define VQ_ALERT_ID_LIST(X)      \
  X(ALERT_UNKNOWN)               \
  X(ALERT_VERSION_WARNING)       \
  X(ALERT_VERSION_ERROR)         \
  X(ALERT_ADDR_CONFLICT_WARNING) \
  X(ALERT_VERSION_FORCEUPDATE)   \
  X(ALERT_LIMITLIFETIME)         \
  X(ALERT_ACCESS)
inline constexpr const char* kAlertIdNames[] = {
#define VQ_ALERT_NAME(name) #name,
    VQ_ALERT_ID_LIST(VQ_ALERT_NAME)
#undef VQ_ALERT_NAME
};

#define VQ_ALERT_SEVERITY_LIST(X) \
  X(ALERT_S_UNKNOWN)              \
  X(ALERT_S_FATAL)                \
  X(ALERT_S_ERROR)                \
  X(ALERT_S_WARN)                 \
  X(ALERT_S_INFO)                 \
  X(ALERT_S_DEBUG)
inline constexpr const char* kAlertSeverityNames[] = {
#define VQ_ALERT_SEV_NAME(name) #name,
    VQ_ALERT_SEVERITY_LIST(VQ_ALERT_SEV_NAME)
#undef VQ_ALERT_SEV_NAME
};

// Values past the lists count as the first entry.
inline const char* AlertIdName(uint32_t id) {
  return id < std::size(kAlertIdNames) ? kAlertIdNames[id] : kAlertIdNames[0];
}
inline const char* AlertSeverityName(uint32_t s) {
  return s < std::size(kAlertSeverityNames) ? kAlertSeverityNames[s] : kAlertSeverityNames[0];
}

// ---- protocol versions (major << 16 | minor) ----
inline constexpr uint32_t kProtoVersion11 = 0x10001;
inline constexpr uint32_t kProtoVersion12 = 0x10002;
