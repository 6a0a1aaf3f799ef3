// The appliance simulator's ClientHello reader: any record is read within its
// bytes, and a record it takes comes back unmarked and still well formed.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "tools/appliance/hello.h"

using namespace appliance;

namespace {
void Check(const uint8_t* data, size_t size) {
  HelloInfo info;
  std::vector<uint8_t> unmarked;
  std::string why;
  if (!InspectClientHello({data, size}, &info, &unmarked, &why)) {
    if (why.empty()) abort();
    return;
  }
  const size_t marks = static_cast<size_t>(std::count(info.compression.begin(), info.compression.end(), kCompressionMark));
  if (unmarked.size() + marks != size) abort();
  if ((info.markIndex >= 0) != (marks > 0)) abort();
  if (marks == info.compression.size()) return;  // nothing left to read as a hello
  HelloInfo again;
  std::vector<uint8_t> twice;
  if (!InspectClientHello(unmarked, &again, &twice, &why) || again.markIndex != -1 || twice != unmarked) abort();
  if (again.alpn != info.alpn || again.sni != info.sni) abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Check(data, size);
  // The same bytes as the body of a ClientHello in a record whose outer
  // lengths fit, so that the inner fields get the fuzzing.
  if (size > 0xffff - 4) return 0;
  std::vector<uint8_t> record = {22, 3, 1, static_cast<uint8_t>((size + 4) >> 8), static_cast<uint8_t>(size + 4), 1, 0,
                                 static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
  record.insert(record.end(), data, data + size);
  Check(record.data(), record.size());
  return 0;
}
