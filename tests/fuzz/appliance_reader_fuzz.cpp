// The appliance simulator's framing and its readers of the client's messages:
// any byte stream, fed in pieces, is framed without reading outside the
// buffers, and every framed message holds what its header claims.
#include <cstdint>
#include <cstdlib>

#include "tools/appliance/clientmsgs.h"
#include "tools/appliance/wire.h"

using namespace appliance;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = data[0] % 97 + 1;
  MessageReader reader(80 * 1024);
  Report report;
  for (size_t off = 1; off < size; off += piece) {
    const size_t n = size - off < piece ? size - off : piece;
    if (!reader.Feed({data + off, n})) abort();  // a piece always fits after compaction
    Message m;
    MessageReader::Result res;
    while ((res = reader.Next(&m)) == MessageReader::Result::kMessage) {
      const size_t head = m.extended ? kExtHeaderSize : kHeaderSize;
      if (m.whole.size() < head || m.body.size() != m.whole.size() - head) abort();
      if (m.body.data() != m.whole.data() + head) abort();
      if (m.extended && m.whole.size() > kMaxExtBody + kExtHeaderSize) abort();
      if (m.type >= kTypeCount) abort();
      VersionMsg v;
      TeamMsg t;
      CapexMsg c;
      ClientVersionMsg cv;
      AddrInfoMsg a;
      ShutdownMsg s;
      switch (m.type) {
        case MT_VERSION: ParseVersion(m, &v, &report); break;
        case MT_TEAM: ParseTeam(m, &t, &report); break;
        case MT_CAPEX: ParseCapex(m, &c, &report); break;
        case MT_CLIENT_VERSION: ParseClientVersion(m, &cv, &report); break;
        case MT_CLIENT_ADDR_INFO:
          ParseAddrInfo(m, false, &a, &report);
          ParseAddrInfo(m, true, &a, &report);
          if (a.entries > 255) abort();
          break;
        case MT_SHUTDOWN: ParseShutdown(m, &s, &report); break;
        default: break;
      }
    }
    if (res == MessageReader::Result::kFault) {
      if (reader.Fault().empty()) abort();
      return 0;
    }
    reader.Compact();
  }
  return 0;
}
