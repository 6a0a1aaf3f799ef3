#include "common/url.h"

#include <strings.h>

#include <cerrno>
#include <cstring>

#include "common/log.h"

namespace {

enum class NumberText { kNoDigits, kValue, kOverflow };

// Reads a decimal number the way strtol(.., 10) does (leading blanks, one sign,
// digits up to the first non-digit) without needing a terminated string.
NumberText ReadDecimal(std::string_view text, int64_t* value) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return NumberText::kNoDigits;
  // Anything past this is no port and no 32-bit number; stop counting there.
  constexpr int64_t kLimit = int64_t{1} << 40;
  int64_t v = 0;
  bool overflow = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (v < kLimit) v = v * 10 + (text[i] - '0');
    if (v >= kLimit) overflow = true;
  }
  if (overflow) return NumberText::kOverflow;
  *value = negative ? -v : v;
  return NumberText::kValue;
}

}  // namespace

bool ParsePort(std::string_view text, uint16_t* port) {
  int64_t v = 0;
  if (ReadDecimal(text, &v) != NumberText::kValue || v < 1 || v > 65535) return false;
  *port = static_cast<uint16_t>(v);
  return true;
}

void Url::CrackUrl() {
  const std::string_view whole(full);
  const size_t sep = whole.find("://");
  if (sep == std::string_view::npos) return;
  scheme.assign(whole.substr(0, sep));
  std::string_view rest = whole.substr(sep + 3);

  // The authority ends where the path, the query or the fragment begins.
  const size_t authEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authEnd);
  if (authEnd == std::string_view::npos) {
    path = "/";
  } else if (rest[authEnd] == '/') {
    path.assign(rest.substr(authEnd));
  } else {
    // "http://h?q" asks for "/?q", as libcurl sends it.
    path = "/";
    path.append(rest.substr(authEnd));
  }

  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userInfo = authority.substr(0, at);
    const size_t colon = userInfo.find(':');
    user.assign(userInfo.substr(0, colon));
    if (colon != std::string_view::npos) password.assign(userInfo.substr(colon + 1));
    authority = authority.substr(at + 1);
  }

  // An IPv6 literal: the port separator is looked for after its "]". An
  // authority that opens "[" but never closes it is taken whole as the host
  // name, so no part of a broken literal is mistaken for a port.
  bool literal = false;
  size_t portFrom = 0;
  std::string_view name;
  bool unclosed = false;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close != std::string_view::npos) {
      literal = true;
      name = authority.substr(1, close - 1);
      portFrom = close + 1;
    } else {
      unclosed = true;
    }
  }
  const size_t colon = unclosed ? std::string_view::npos : authority.find(':', portFrom);
  if (colon != std::string_view::npos) {
    if (!literal) name = authority.substr(0, colon);
    int64_t v = 0;
    const std::string_view portText = authority.substr(colon + 1);
    switch (ReadDecimal(portText, &v)) {
      case NumberText::kNoDigits:
        port = 0;
        break;
      case NumberText::kOverflow:
        VQLOG(LOG_D, "strtoul error<%s>", strerror(ERANGE));
        port = 0;
        break;
      case NumberText::kValue:
        if (v < 0 || v > 65535) {
          // Never wrapped: a port the URL does not really name reaches nobody.
          VQLOG(LOG_D, "port<%.*s> out of range", static_cast<int>(portText.size()), portText.data());
          port = 0;
        } else {
          port = static_cast<int32_t>(v);
        }
        break;
    }
  } else {
    if (!literal) name = authority;
    if (strcasecmp(scheme.c_str(), "http") == 0) {
      port = 80;
    } else if (strcasecmp(scheme.c_str(), "https") == 0) {
      port = 443;
    } else if (strcasecmp(scheme.c_str(), "ftp") == 0) {
      port = 21;
    }
  }
  hostName.assign(name);
  host = literal ? "[" + hostName + "]" : hostName;
  file = path.substr(path.rfind('/') + 1);
}

std::string UrlForLog(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t start = scheme + 3;
  const size_t end = url.find_first_of("/?#", start);
  const std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  const size_t at = authority.rfind('@');
  if (at == std::string::npos) return url;
  return url.substr(0, start) + authority.substr(at + 1) +
         (end == std::string::npos ? std::string() : url.substr(end));
}
