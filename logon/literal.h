// One endpoint-interrogation rule as the appliance sends it, and the list of
// rule types.
//
// Text form: name "=" type word "," ID ["," parameter]. Type words compare
// without regard to case; an unknown or missing word is type 0 ("UNKNOWN").
// Main thread only (the interrogation runs inside the DoSi handler).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One list of the rule types, in number order; the names are the type words.
#define LITERAL_TYPE_LIST(X) \
  X(UNKNOWN)                 \
  X(FILE)                    \
  X(DIRECTORY)               \
  X(REGISTRY)                \
  X(OSVERSION)               \
  X(PROCESS)                 \
  X(USERDOMAIN)              \
  X(MACHINEDOMAIN)           \
  X(PFW)                     \
  X(AVIRUS)                  \
  X(CERTIFICATE)             \
  X(EQUIPMENTID)             \
  X(OPSWATAV)                \
  X(OPSWATPFW)               \
  X(OPSWATAS)                \
  X(OPSWATANDROID)           \
  X(OPSWATAM4)               \
  X(OPSWATPFW4)

enum LiteralType : int32_t {
#define LITERAL_TYPE_ENUM(name) LT_##name,
  LITERAL_TYPE_LIST(LITERAL_TYPE_ENUM)
#undef LITERAL_TYPE_ENUM
};
inline constexpr int32_t kLiteralTypeCount = LT_OPSWATPFW4 + 1;  // 18

// The type word of a type number; "UNKNOWN" outside 0 to 17.
const char* LiteralTypeName(int32_t type);
// The type number of a word (case-insensitive, no trimming); 0 when none.
int32_t LiteralTypeFromWord(std::string_view word);

struct Literal {
  // Parses text (ParseLiteral); a rule is always made from a text.
  explicit Literal(std::string_view text);

  // Fills name, type, ID and param from the text form above and logs
  // "type<%d> literal<%s> ID<%s> param<%s>". A text without "=" sets
  // nothing; one without "," after the "=" sets only the name.
  void ParseLiteral(std::string_view text);

  int32_t type = LT_UNKNOWN;
  std::string name;
  std::string id;
  std::string param;
  bool result = false;
  bool evaluated = false;
  std::vector<std::string> subResults;
};

// Splits text at every separator character; empty pieces count, so an empty
// text gives one empty piece.
std::vector<std::string> SplitFields(std::string_view text, char separator);
