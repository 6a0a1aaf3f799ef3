// The PAC writers over arbitrary outside text: every escaped text reads back
// as a JavaScript string body to exactly the text given, never ends its
// string, and holds no raw line break of any kind; a supplied script is
// always kept whole, and the script of the redirect-all modes either is the
// remote script or holds it whole.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tunnel/pacfile.h"

namespace {
void Check(bool ok) {
  if (!ok) abort();
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The body read as the inside of a double-quoted JavaScript string.
std::string Unescape(std::string_view body) {
  std::string out;
  for (size_t i = 0; i < body.size(); ++i) {
    const auto c = static_cast<unsigned char>(body[i]);
    Check(c != '"' && c != '\'' && c >= 0x20 && c != 0x7f);
    Check(!(c == 0xe2 && i + 2 < body.size() && static_cast<unsigned char>(body[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(body[i + 2]) & 0xfe) == 0xa8));
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    Check(i + 1 < body.size());
    const char e = body[++i];
    if (e == '\\' || e == '"' || e == '\'') {
      out.push_back(e);
    } else if (e == 'x') {
      Check(i + 2 < body.size() && Hex(body[i + 1]) >= 0 && Hex(body[i + 2]) >= 0);
      out.push_back(static_cast<char>(Hex(body[i + 1]) * 16 + Hex(body[i + 2])));
      i += 2;
    } else {
      Check(e == 'u' && i + 4 < body.size());
      const std::string_view code = body.substr(i + 1, 4);
      Check(code == "2028" || code == "2029");
      out.append(code == "2028" ? "\xe2\x80\xa8" : "\xe2\x80\xa9");
      i += 4;
    }
  }
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Check(Unescape(pac::JsEscape(text)) == text);

  const std::string wrapped = pac::WrapScript(text);
  Check(wrapped.find(text) != std::string::npos);
  Check(wrapped.rfind("\nvar PassThroughFunc = (function () {\n", 0) == 0);
  const std::string tail = "})();\n\n";
  Check(wrapped.size() >= tail.size() && wrapped.compare(wrapped.size() - tail.size(), tail.size(), tail) == 0);

  pac::RedirectAllInputs in;
  in.serverHost = text;
  in.viaProxy = text;
  const std::string ra = pac::RedirectAllScript(in, true, text);
  Check(ra == text || ra.find(text) != std::string::npos);
  const std::string minimal = pac::RedirectAllScript(in, false, {});
  if (!text.empty()) Check(minimal.find("\"" + pac::JsEscape(text) + "\"") != std::string::npos);
  return 0;
}
