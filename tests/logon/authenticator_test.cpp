// The dialog description: its fields, reset and value updates.
#include <gtest/gtest.h>

#include "logon/authenticator.h"

namespace {

// Each case adds one entry and reads it back as the last of GetFields, so the cases depend on
// their order. Prompts pass their last argument (7) through to extra, while fields get 0. The two
// calls with a null name at the end must be refused and must add nothing, which leaves exactly
// five entries.
TEST(Authenticator, ShownFollowsTheNotShownBit) {
  Authenticator a(nullptr);
  struct Case {
    bool prompt;
    uint32_t flags;
    bool shown;
  } cases[] = {{true, 0x20, false}, {true, 0x20002, true}, {true, 0x10001, true},
               {false, 0x4000, false}, {false, 0x1, false}};
  for (const Case& c : cases) {
    if (c.prompt) {
      ASSERT_TRUE(a.AddPrompt("p", nullptr, c.flags, 7));
    } else {
      ASSERT_TRUE(a.AddField("f", c.flags));
    }
    const AuthField& f = *a.GetFields().back();
    EXPECT_EQ(f.shown, c.shown) << std::hex << c.flags;
    EXPECT_EQ(f.value, "");
    EXPECT_EQ(f.extra, c.prompt ? 7u : 0u);
  }
  EXPECT_FALSE(a.AddPrompt(nullptr, "v", 0, 0));
  EXPECT_FALSE(a.AddField(nullptr, 0));
  EXPECT_EQ(a.GetFields().size(), 5u);
}

// The owner is the address of a local int cast to SessionCipher*. It is only compared and never
// called.
TEST(Authenticator, ResetKeepsZoneAndOwner) {
  int owner = 0;
  Authenticator a(reinterpret_cast<SessionCipher*>(&owner));
  a.SetRealm("r");
  a.SetTitle("t", 3);
  a.SetText("x");
  a.SetCommunity("c");
  a.SetZone("z");
  a.SetButtons(0x193);
  a.SetDlgResult(8);
  a.SetResult(9);
  a.AddPrompt("p", "secret", 0, 0);
  EXPECT_EQ(a.GetButtons(), 0x193u);
  EXPECT_EQ(a.GetDlgResult(), 8u);
  a.Reset();
  EXPECT_EQ(a.GetRealm(), "");
  EXPECT_EQ(a.GetTitle(), "");
  EXPECT_EQ(a.GetText(), "");
  EXPECT_EQ(a.GetCommunity(), "");
  EXPECT_EQ(a.GetDialogType(), 0u);
  EXPECT_EQ(a.GetButtons(), 0u);
  EXPECT_EQ(a.GetDlgResult(), 0u);
  // After Reset the result reads 4, not 0, unlike every other number cleared above.
  EXPECT_EQ(a.GetResult(), 4u);
  EXPECT_TRUE(a.GetFields().empty());
  EXPECT_EQ(a.GetZone(), "z");
  EXPECT_EQ(a.GetOwner(), reinterpret_cast<SessionCipher*>(&owner));
}

// A field changes only when both its flags (1) and its name match exactly. Both "user" prompts
// with flags 1 take the new value. "User" differs in case and the last prompt has flags 2, so
// those two keep "c" and "d".
TEST(Authenticator, SetFieldValueChangesEveryExactMatch) {
  Authenticator a(nullptr);
  a.AddPrompt("user", "a", 1, 0);
  a.AddPrompt("user", "b", 1, 0);
  a.AddPrompt("User", "c", 1, 0);
  a.AddPrompt("user", "d", 2, 0);
  a.SetFieldValue(1, "user", "new");
  std::vector<std::string> values;
  for (const auto& f : a.GetFields()) values.push_back(f->value);
  EXPECT_EQ(values, (std::vector<std::string>{"new", "new", "c", "d"}));
}

}  // namespace
