// Appliance texts on their way into the resolver files, and the reader of an
// old resolv.conf. Invariants: an accepted text can never start a line or a
// comment, and the generated file holds exactly the lines it was built from.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Linux/resolvconf.h"
#include "Linux/routeindex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (resolvconf::IsSafeResolverText(text)) {
    if (text.find_first_of("\n\r\t #;", 0) != std::string::npos) abort();
    std::string file = resolvconf::BuildResolvConf("/b", {"10.0.0.1"}, {text}, true, {});
    size_t lines = 0;
    for (char c : file) lines += c == '\n';
    if (lines != 3) abort();
  }
  resolvconf::KeptLines kept = resolvconf::ParseOldResolvConf(text);
  for (const auto& line : kept.nameservers) {
    if (line.find('\n') != std::string::npos || line.compare(0, 10, "nameserver") != 0) abort();
  }
  if (kept.search.find('\n') != std::string::npos) abort();
  RouteKey key;
  if (RouteKey::FromText(text, &key)) {
    RouteKey again;
    if (!RouteKey::FromText(key.ToText(), &again) || !(again == key)) abort();
  }
  return 0;
}
