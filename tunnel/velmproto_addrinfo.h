// The two forms of CLIENT_ADDR_INFO, built from plain inputs so that the
// message does not depend on where the values come from (ClientConfig in
// the protocol, hand-made records in tests).
#pragma once

#include <cstdint>
#include <string_view>

#include "Linux/osimpl.h"
#include "common/streambuf.h"

namespace velm {

struct AddrInfoInput {
  const IffList* interfaces = nullptr;  // in the host's order
  const uint8_t* guid = nullptr;        // 16 bytes
  uint8_t lastVipType = 0;
  uint32_t lastVip = 0;                 // host order
  const uint8_t* lastVip6 = nullptr;    // 16 bytes
  const StreamBuf* amid = nullptr;      // empty: no AMID option
  std::string_view machineName;
};

// Build the whole message into out (the send discipline of every builder);
// false when the buffer cannot be reserved.
bool BuildClientAddrInfo(StreamBuf& out, const AddrInfoInput& in);
bool BuildClientAddrInfo_v1(StreamBuf& out, const AddrInfoInput& in);

}  // namespace velm
