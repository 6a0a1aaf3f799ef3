// ParseMapsLine over arbitrary text: no crash, a line it refuses leaves the
// record alone, and one it takes has a non-empty range.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Linux/mappedfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  MapsLine out;
  out.inode = 7;
  if (!ParseMapsLine(line, &out)) {
    if (out.start != 0 || out.end != 0 || out.inode != 7) abort();
    return 0;
  }
  if (out.end <= out.start) abort();
  return 0;
}
