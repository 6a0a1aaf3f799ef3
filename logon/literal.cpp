/*
 * Maps type numbers to the type words and back, splits comma-separated text into fields, and
 * parses a rule text into a Literal. kTypeWords is built from the same LITERAL_TYPE_LIST as the
 * LiteralType enum, so a word's index is its type number, and the static_assert holds the table's
 * length to kLiteralTypeCount.
 */
#include "logon/literal.h"

#include <strings.h>

#include <iterator>

#include "common/log.h"

namespace {

constexpr const char* kTypeWords[] = {
#define LITERAL_TYPE_WORD(name) #name,
    LITERAL_TYPE_LIST(LITERAL_TYPE_WORD)
#undef LITERAL_TYPE_WORD
};
static_assert(std::size(kTypeWords) == kLiteralTypeCount);

}  // namespace

const char* LiteralTypeName(int32_t type) {
  // Any number outside 0 to 17 gets the word at index 0, "UNKNOWN".
  return type >= 0 && type < kLiteralTypeCount ? kTypeWords[type] : kTypeWords[0];
}

int32_t LiteralTypeFromWord(std::string_view word) {
  for (int32_t i = 0; i < kLiteralTypeCount; ++i) {
    std::string_view candidate(kTypeWords[i]);
    // The length test comes first, so a prefix such as "FIL" never matches "FILE"; equal-length
    // words then compare without case, so "file" gives 1.
    if (candidate.size() == word.size() &&
        strncasecmp(candidate.data(), word.data(), word.size()) == 0)
      return i;
  }
  return LT_UNKNOWN;
}

std::vector<std::string> SplitFields(std::string_view text, char separator) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      // Empty pieces count: "a,,b" gives "a", "", "b", and a trailing separator adds a final empty
      // piece.
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
}

Literal::Literal(std::string_view text) { ParseLiteral(text); }

void Literal::ParseLiteral(std::string_view text) {
  size_t equals = text.find('=');
  if (equals != std::string_view::npos) {
    name.assign(text.substr(0, equals));
    size_t comma = text.find(',', equals + 1);
    if (comma != std::string_view::npos) {
      // The type is the text between "=" and the first comma, and the ID runs to the second comma.
      // The param keeps any further commas: "r1=FILE,7,/tmp/x,>,10" gives name "r1", type 1, ID
      // "7" and param "/tmp/x,>,10".
      type = LiteralTypeFromWord(text.substr(equals + 1, comma - equals - 1));
      size_t second = text.find(',', comma + 1);
      if (second != std::string_view::npos) {
        id.assign(text.substr(comma + 1, second - comma - 1));
        param.assign(text.substr(second + 1));
      } else {
        id.assign(text.substr(comma + 1));
      }
    }
  }
  VQLOG(LOG_D, "type<%d> literal<%s> ID<%s> param<%s>", type, name.c_str(), id.c_str(),
        param.c_str());
}
