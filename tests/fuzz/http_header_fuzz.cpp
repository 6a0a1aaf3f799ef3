// The header lines of HTTP and proxy answers over arbitrary bytes: no crash,
// the split keeps its promises (the name holds no ":", name and value come
// from the line, only one CR LF goes), and a proxy realm is bounded.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "common/httpheader.h"
#include "common/vqproxy.h"

namespace {
void Check(bool ok) {
  if (!ok) abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> line(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string name;
  std::string value;
  const bool field = SplitHeaderLine(line, &name, &value);
  if (field) {
    Check(size <= kMaxHeaderLine);
    Check(name.find(':') == std::string::npos);
    Check(text.substr(0, name.size()) == name && text[name.size()] == ':');
    const std::string_view rest = text.substr(name.size() + 1);
    Check(value.size() == rest.size() || value.size() + 2 == rest.size());
    if (value.size() == rest.size()) Check(rest.find("\r\n") == std::string_view::npos && value == rest);
  } else {
    Check(size > kMaxHeaderLine || text.find(':') == std::string_view::npos);
  }
  if (IsHeaderEnd(line)) Check(!field && (text == "\r\n" || text == "\n"));
  std::string realm;
  if (ParseProxyRealm(text, &realm)) {
    Check(field);
    Check(realm.size() <= VQProxy::kMaxRealm);
    Check(realm.find_first_of("\r\n") == std::string::npos);
  }
  std::vector<std::string> pieces;
  SplitList(text, ":=", &pieces);
  size_t total = pieces.size() - 1;  // the separators
  for (const std::string& p : pieces) total += p.size();
  Check(total == size);
  return 0;
}
