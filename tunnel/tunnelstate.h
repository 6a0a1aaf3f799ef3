// The states of the tunnel session as it reports them to the session.
#pragma once

#include <cstdint>
#include <iterator>

// Each X(name) entry expands once into the enum and once into the name table, so the two keep the
// same order and a new state gets its name from the same line.
#define TUNNEL_STATE_LIST(X) \
  X(UNKNOWN)                 \
  X(INIT)                    \
  X(CONNECTING)              \
  X(NEGOTIATING)             \
  X(TUNNELCONFIG)            \
  X(CONNECTED)               \
  X(RESUMING)                \
  X(REACH_PROBE)             \
  X(REACH_SUCCESS)           \
  X(REACH_FAILED)            \
  X(DISCONNECTING)           \
  X(DISCONNECTED)

enum class TunnelState : int32_t {
#define TUNNEL_STATE_ENUM(name) name,
  TUNNEL_STATE_LIST(TUNNEL_STATE_ENUM)
#undef TUNNEL_STATE_ENUM
};

inline constexpr const char* kTunnelStateNames[] = {
#define TUNNEL_STATE_NAME(name) #name,
    TUNNEL_STATE_LIST(TUNNEL_STATE_NAME)
#undef TUNNEL_STATE_NAME
};
// With DISCONNECTED last, the build fails unless the table holds 12 names for values 0 to 11.
static_assert(std::size(kTunnelStateNames) == static_cast<size_t>(TunnelState::DISCONNECTED) + 1);

// "UNKNOWN" for values outside the list.
inline const char* TunnelStateName(int32_t state) {
  // A negative value or one past the end, such as -1 or 12, falls back to index 0.
  return state >= 0 && static_cast<size_t>(state) < std::size(kTunnelStateNames)
             ? kTunnelStateNames[state]
             : kTunnelStateNames[0];
}
