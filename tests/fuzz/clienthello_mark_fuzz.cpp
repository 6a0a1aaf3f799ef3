// The ClientHello mark over arbitrary bytes: no read outside the input, and a
// record that is marked keeps its promises: one byte longer, the bytes before
// the count and after the methods unchanged, the count one larger with the
// mark before the former last method, record and handshake lengths grown.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "common/log.h"
#include "common/vqsslmark.h"

namespace {
void Check(bool ok) {
  if (!ok) abort();
}
}  // namespace

namespace {
void CheckOne(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  const int c = FindClientHelloCompressionList(in);
  std::vector<uint8_t> out = {0x55};
  const bool marked = MarkClientHello(in, &out);
  Check(marked == (c > 0));
  if (!marked) {
    Check(out.size() == 1 && out[0] == 0x55);
    return;
  }
  const size_t at = static_cast<size_t>(c);
  Check(at + 1 < size && data[0] == 22 && data[5] == 1);
  const size_t n = data[at];
  Check(n >= 1 && at + 1 + n <= size);
  Check(out.size() == size + 1);
  Check(std::memcmp(out.data() + 9, data + 9, at - 9) == 0);
  Check(out[at] == n + 1);
  Check(std::memcmp(out.data() + at + 1, data + at + 1, n - 1) == 0);
  Check(out[at + n] == kVelmCompressionMark && out[at + n + 1] == data[at + n]);
  Check(std::memcmp(out.data() + at + n + 2, data + at + n + 1, size - at - n - 1) == 0);
  const unsigned recordLength = (data[3] << 8) | data[4];
  Check(static_cast<unsigned>((out[3] << 8) | out[4]) == recordLength + 1);
  const unsigned h = (data[6] << 16) | (data[7] << 8) | data[8];
  Check(static_cast<unsigned>((out[6] << 16) | (out[7] << 8) | out[8]) == h + 1);
  Check(h + 4 == recordLength && recordLength + 5 <= size);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    Logger::Instance().SetLogLevel(LOG_E);
    return true;
  }();
  (void)quiet;
  CheckOne(data, size);
  // The same bytes as the body of a record whose outer lengths fit, so that
  // the fields inside the ClientHello get explored too.
  if (size <= 0xFFFB) {
    const size_t l = size + 4;
    std::vector<uint8_t> framed = {22, 3, 1, static_cast<uint8_t>(l >> 8), static_cast<uint8_t>(l), 1, 0,
                                   static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
    framed.insert(framed.end(), data, data + size);
    CheckOne(framed.data(), framed.size());
  }
  return 0;
}
