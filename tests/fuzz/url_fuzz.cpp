// Url::CrackUrl over arbitrary text: no crash, and the split keeps its
// promises: the host holds none of the characters that end the authority or
// the user information, the literal form matches the bare name, the port is
// one a connection could use (or 0), and the path is absolute.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/url.h"

namespace {
void Check(bool ok) {
  if (!ok) abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Url u;
  u.full.assign(reinterpret_cast<const char*>(data), size);
  u.CrackUrl();
  if (u.full.find("://") == std::string::npos) {
    Check(u.scheme.empty() && u.host.empty() && u.path.empty() && u.port == 80);
    return 0;
  }
  Check(u.hostName.find_first_of("/?#@") == std::string::npos);
  Check(u.host == u.hostName || u.host == "[" + u.hostName + "]");
  Check(u.port >= 0 && u.port <= 65535);
  Check(!u.path.empty() && u.path[0] == '/');
  Check(u.path.size() >= u.file.size() &&
        u.path.compare(u.path.size() - u.file.size(), u.file.size(), u.file) == 0);
  Check(u.user.find_first_of("/?#") == std::string::npos);
  uint16_t port;
  if (ParsePort(u.full, &port)) Check(port >= 1);
  return 0;
}
