#include "tunnel/hostpattern.h"

#include <cstdint>

namespace {

inline char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

enum TokenType : uint8_t { TOKEN_CHAR, TOKEN_ONE, TOKEN_RUN };
struct Token {
  char c;
  TokenType type;
};

// Longest pattern label taken; a DNS label is at most 63 characters and
// every "*" becomes two tokens.
constexpr size_t kMaxPattern = 255;

}  // namespace

bool MatchLabelGlob(std::string_view pattern, std::string_view label) {
  if (pattern.size() > kMaxPattern) return false;
  // "*" is one character followed by a run of zero or more: the classic
  // matcher that backtracks only to the last run is then exact and O(n * m).
  Token toks[2 * kMaxPattern];
  size_t m = 0;
  for (char c : pattern) {
    if (c == '*') {
      toks[m++] = {0, TOKEN_ONE};
      toks[m++] = {0, TOKEN_RUN};
    } else if (c == '?') {
      toks[m++] = {0, TOKEN_ONE};
    } else {
      toks[m++] = {Lower(c), TOKEN_CHAR};
    }
  }
  size_t p = 0, s = 0, run = SIZE_MAX, mark = 0;
  while (s < label.size()) {
    if (p < m && (toks[p].type == TOKEN_ONE || (toks[p].type == TOKEN_CHAR && toks[p].c == Lower(label[s])))) {
      ++p;
      ++s;
    } else if (p < m && toks[p].type == TOKEN_RUN) {
      run = p++;
      mark = s;
    } else if (run != SIZE_MAX) {
      p = run + 1;
      s = ++mark;
    } else {
      return false;
    }
  }
  while (p < m && toks[p].type == TOKEN_RUN) ++p;
  return p == m;
}

bool MatchHostPattern(std::string_view pattern, std::string_view host) {
  for (;;) {
    const size_t pd = pattern.find('.');
    const size_t hd = host.find('.');
    if ((pd == std::string_view::npos) != (hd == std::string_view::npos)) return false;
    if (!MatchLabelGlob(pattern.substr(0, pd), host.substr(0, hd))) return false;
    if (pd == std::string_view::npos) return true;
    pattern.remove_prefix(pd + 1);
    host.remove_prefix(hd + 1);
  }
}

namespace {

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// True when the character before position end is escaped by an odd run of "\".
bool IsEscaped(std::string_view s, size_t end) {
  bool escaped = false;
  for (size_t i = end; i > 0 && s[i - 1] == '\\'; --i) escaped = !escaped;
  return escaped;
}

// Longest name the resolver library canonicalises (NS_MAXDNAME less the
// final "." and the NUL).
constexpr size_t kMaxCanonical = 1023;

}  // namespace

bool SameHostName(std::string_view a, std::string_view b) {
  if (a.size() > kMaxCanonical || b.size() > kMaxCanonical) return false;
  auto canon = [](std::string_view s) {
    while (!s.empty() && s.back() == '.' && !IsEscaped(s, s.size() - 1)) s.remove_suffix(1);
    return s;
  };
  return EqualNoCase(canon(a), canon(b));
}

bool SameDomain(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) {
    if (!s.empty() && s.back() == '.' && !IsEscaped(s, s.size() - 1)) s.remove_suffix(1);
    return s;
  };
  a = strip(a);
  b = strip(b);
  if (b.empty()) return true;
  if (b.size() > a.size()) return false;
  if (b.size() == a.size()) return EqualNoCase(a, b);
  const size_t diff = a.size() - b.size();
  if (diff < 2 || a[diff - 1] != '.' || IsEscaped(a, diff - 1)) return false;
  return EqualNoCase(a.substr(diff), b);
}
