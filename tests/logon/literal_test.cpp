// Rule texts into Literals, and the interrogator's run over them.
#include <gtest/gtest.h>

#include <unistd.h>

#include "common/log.h"
#include "logon/literal.h"
#include "logon/systeminterrogator.h"

namespace {

// Each row goes through the Literal constructor. The name is the text before the first "=". The
// word between "=" and the first "," picks the type, whatever its case ("file", "OsVersion"). The
// id is the next field, and the param is everything after the second ",", kept verbatim with its
// empty fields. An unknown word gives LT_UNKNOWN but still fills id and param.
TEST(Literal, ParseTable) {
  struct Case {
    const char* text;
    int32_t type;
    const char* name;
    const char* id;
    const char* param;
  } cases[] = {
      {"no equals sign", LT_UNKNOWN, "", "", ""},
      {"r1=FILE", LT_UNKNOWN, "r1", "", ""},  // no "," after "=": only the name
      {"r1=file,7", LT_FILE, "r1", "7", ""},
      {"r1=OsVersion,7,>=,5.x", LT_OSVERSION, "r1", "7", ">=,5.x"},
      {"r1=FILE=x,7,/a", LT_UNKNOWN, "r1", "7", "/a"},  // second "=" joins the word
      {"r1= FILE,7,/a", LT_UNKNOWN, "r1", "7", "/a"},   // no trimming
      {"r1=FILE,,/a,b,,c", LT_FILE, "r1", "", "/a,b,,c"},
      {"=opswatpfw4,id", LT_OPSWATPFW4, "", "id", ""},
      {"r=NOSUCH,1,p", LT_UNKNOWN, "r", "1", "p"},
      {"", LT_UNKNOWN, "", "", ""},
  };
  // SCOPED_TRACE tags each failure with the row's text. Every freshly parsed literal must start
  // neither evaluated nor with a true result.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Literal l(c.text);
    EXPECT_EQ(l.type, c.type);
    EXPECT_EQ(l.name, c.name);
    EXPECT_EQ(l.id, c.id);
    EXPECT_EQ(l.param, c.param);
    EXPECT_FALSE(l.result);
    EXPECT_FALSE(l.evaluated);
  }
}

// Each type index from 0 up to kLiteralTypeCount must map to a word that maps back to the same
// index. Indices outside that range, high or negative, name "UNKNOWN".
TEST(Literal, TypeWordsRoundTrip) {
  for (int32_t t = 0; t < kLiteralTypeCount; ++t)
    EXPECT_EQ(LiteralTypeFromWord(LiteralTypeName(t)), t);
  EXPECT_STREQ(LiteralTypeName(18), "UNKNOWN");
  EXPECT_STREQ(LiteralTypeName(-1), "UNKNOWN");
}

// Splitting never drops empty fields: an empty string gives one empty field, and ",a,," gives
// four.
TEST(Literal, SplitKeepsEmptyFields) {
  EXPECT_EQ(SplitFields("", ','), (std::vector<std::string>{""}));
  EXPECT_EQ(SplitFields(",a,,", ','), (std::vector<std::string>{"", "a", "", ""}));
}

// The evaluator gets no settings, an install directory that does not exist and the current user.
// The caller owns the result, and each test wraps it in a unique_ptr.
Evaluator* NewQuietEvaluator() {
  return new Evaluator({}, "/nonexistent-qv-install", getuid());
}

// Run writes one character per rule in the order the rules were added. The missing directory gives
// '0', "/" gives '1' and the OPSWATANDROID rule gives '0', so the bits read "010". ReUse then
// clears the rules, bits, equipment id, recurring flag and done flag.
TEST(SystemInterrogator, RunBuildsBitsInRuleOrder) {
  SystemInterrogator si{std::unique_ptr<Evaluator>(NewQuietEvaluator())};
  si.SetRecurring(true);
  si.SetEquipmentID("eq");
  si.AddLiteral("a=DIRECTORY,1,/nonexistent-qv-dir");
  si.AddLiteral("b=DIRECTORY,2,/");
  si.AddLiteral("c=OPSWATANDROID,3,x");
  ASSERT_TRUE(si.Run());
  EXPECT_EQ(si.GetResultBits(), "010");
  EXPECT_TRUE(si.IsDone());
  for (const auto& rule : si.GetRules()) EXPECT_TRUE(rule->evaluated);

  si.ReUse();
  EXPECT_TRUE(si.GetRules().empty());
  EXPECT_TRUE(si.GetResultBits().empty());
  EXPECT_TRUE(si.GetEquipmentID().empty());
  EXPECT_FALSE(si.IsRecurring());
  EXPECT_FALSE(si.IsDone());
}

// With no rules, Run still succeeds and sets done, but leaves the bits empty.
TEST(SystemInterrogator, RunWithoutRulesOnlyMarksDone) {
  SystemInterrogator si{std::unique_ptr<Evaluator>(NewQuietEvaluator())};
  ASSERT_TRUE(si.Run());
  EXPECT_TRUE(si.IsDone());
  EXPECT_TRUE(si.GetResultBits().empty());
}

// GetRules hands out const rules, hence the const_cast to plant a marker. The marker and the bits
// "1" surviving the second Run show that the rule was not evaluated again.
TEST(SystemInterrogator, EvaluatedRuleKeepsItsOutcome) {
  SystemInterrogator si{std::unique_ptr<Evaluator>(NewQuietEvaluator())};
  si.AddLiteral("a=DIRECTORY,1,/");
  si.Run();
  // A second run (no ReUse) leaves an evaluated rule alone.
  const_cast<Literal&>(*si.GetRules()[0]).subResults.push_back("kept");
  si.Run();
  EXPECT_EQ(si.GetRules()[0]->subResults, (std::vector<std::string>{"kept"}));
  EXPECT_EQ(si.GetResultBits(), "1");
}

// At debug level the setters log only whether a value is present and its length, never the serial
// text. Clearing the equipment id logs both the old and the new lengths. The log level is restored
// before any assertion can fail.
TEST(SystemInterrogator, SerialsAreLoggedByLengthOnly) {
  SystemInterrogator si{std::unique_ptr<Evaluator>(NewQuietEvaluator())};
  const int level = Logger::Instance().GetLogLevel();
  Logger::Instance().SetLogLevel(LOG_D);
  testing::internal::CaptureStdout();
  si.SetEquipmentID("4C4C4544-0051-3510");
  si.SetDeviceSerial("4C4C4544-0051-3510");
  si.SetEquipmentID("");
  const std::string out = testing::internal::GetCapturedStdout();
  Logger::Instance().SetLogLevel(level);
  EXPECT_EQ(out.find("4C4C4544"), std::string::npos) << out;
  EXPECT_NE(out.find("eqID found<1> len<18>"), std::string::npos) << out;
  EXPECT_NE(out.find("dSrl found<1> len<18>"), std::string::npos) << out;
  EXPECT_NE(out.find("oeqID found<1> len<18> eqID found<0> len<0>"), std::string::npos) << out;
  EXPECT_TRUE(si.GetEquipmentID().empty());
  EXPECT_EQ(si.GetDeviceSerial(), "4C4C4544-0051-3510");
}

}  // namespace
