// A TCP listener on 127.0.0.1 at a port the kernel picks, for tests whose
// peer must take connections and hold them.
#pragma once

#include <cstdint>

#include "common/uniquefd.h"

namespace qvtest {

// The listening socket (close-on-exec) with its port in *port; an invalid
// one, *port left alone, when it cannot be made.
UniqueFd ListenOnLoopback(int backlog, uint16_t* port);

}  // namespace qvtest
