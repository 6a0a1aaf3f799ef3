// The DoSi exchange: reading the request into the interrogator, the answer,
// and the handler in the session controller.
#include <gtest/gtest.h>

#include <unistd.h>

#include "common/streambuf.h"
#include "logon/systeminterrogator.h"
#include "service/IpcBuffUtil.h"
#include "service/SessionController.h"
#include "service/dosimsg.h"
#include "session_support.h"

namespace {

// A raw element: kind, id, value length, stored length, then the bytes.
Bytes Element(uint8_t kind, uint8_t id, const Bytes& value, uint32_t stored) {
  // Lays out the header as kind, id, then value length and stored length each as four
  // little-endian bytes, then the value. The stored length is written as given, so a caller can
  // claim more bytes than follow.
  Bytes out{kind, id};
  for (uint32_t v : {static_cast<uint32_t>(value.size()), stored})
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  out.insert(out.end(), value.begin(), value.end());
  // Zero padding fills up to the stored length. A stored length below the value size pads nothing,
  // and the value is still written whole.
  out.resize(out.size() + (stored > value.size() ? stored - value.size() : 0));
  return out;
}
Bytes Text(const std::string& s) {
  // Rounds size+4 down to a multiple of 4, so at least one zero byte always follows the text:
  // "abc" is stored in 4 bytes, "abcd" in 8.
  return Element(2, 0, Bytes(s.begin(), s.end()), static_cast<uint32_t>((s.size() + 4) & ~3u));
}
Bytes Message(const Bytes& elements) {
  // The total counts the 8-byte header as well as the elements.
  uint32_t total = static_cast<uint32_t>(8 + elements.size());
  // Header: version 0x10, type 9, IPC id 0 in two bytes, then the total as four little-endian
  // bytes.
  Bytes m{0x10, 9, 0, 0, static_cast<uint8_t>(total), static_cast<uint8_t>(total >> 8),
          static_cast<uint8_t>(total >> 16), static_cast<uint8_t>(total >> 24)};
  return m + elements;
}
// A negative recurring or count leaves out element 1 or 2, and withList false leaves out the list
// (element 3). This lets the cases test absent fields.
Bytes Request(int recurring, int count, const Bytes& list, bool withList = true) {
  Bytes e;
  if (recurring >= 0) e = e + Element(3, 1, {static_cast<uint8_t>(recurring)}, 4);
  if (count >= 0) e = e + Element(3, 2, {static_cast<uint8_t>(count)}, 4);
  // The list's stored length is its size rounded up to a multiple of 4, so a list of whole text
  // elements gets no padding.
  if (withList) e = e + Element(1, 3, list, static_cast<uint32_t>((list.size() + 3) & ~3u));
  return Message(e);
}

std::vector<std::string> Names(const SystemInterrogator& si) {
  std::vector<std::string> out;
  // Each rule is flattened to "name|param", so a rule without a parameter shows as "name|".
  for (const auto& r : si.GetRules()) out.push_back(r->name + "|" + r->param);
  return out;
}

TEST(DoSiRequest, RulesReadTable) {
  // "b=PROCESS,2" has no third field, which the cases expect to read as an empty parameter.
  const Bytes three = Text("a=FILE,1,/x") + Text("b=PROCESS,2") + Text("c=DIRECTORY,3,/");
  // The second entry claims 400 stored bytes; one follows.
  Bytes truncated = Text("a=FILE,1,/x") + Bytes{2, 0, 1, 0, 0, 0, 0x90, 0x01, 0, 0, 'b'};
  // A 12-byte value with a zero at index 10. The expected "z|p" shows that the rule text stops at
  // that zero, and the trailing 'q' is dropped.
  Bytes withZero = Element(2, 0, {'z', '=', 'F', 'I', 'L', 'E', ',', '1', ',', 'p', 0, 'q'}, 12);
  struct Case {
    const char* what;
    Bytes request;
    bool recurring;
    std::vector<std::string> rules;
  } cases[] = {
      {"count below the entries", Request(1, 2, three), true, {"a|/x", "b|"}},
      {"count above the entries", Request(0, 9, three), false, {"a|/x", "b|", "c|/"}},
      {"count 0", Request(1, 0, three), true, {}},
      {"no count", Request(1, -1, three), true, {}},
      {"no list", Request(2, 3, {}, false), false, {}},
      {"entry beyond the list", Request(-1, 3, truncated), false, {"a|/x"}},
      {"a zero byte ends the rule", Request(1, 1, withZero), true, {"z|p"}},
      {"empty message", Message({}), false, {}},
  };
  // A single interrogator serves every case. The expectations never contain "left" and the
  // recurring flag follows each request, so each read must replace the earlier rules and flag. A
  // value of 2 and an absent element both read as not recurring.
  SystemInterrogator si;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Seeds a leftover rule before each read, so a case that yields no rules still proves the old
    // ones were cleared.
    si.AddLiteral("left=FILE,0,over");
    ReadInterrogationRequest(c.request, &si);
    EXPECT_EQ(si.IsRecurring(), c.recurring);
    EXPECT_EQ(Names(si), c.rules);
  }
}

// Answer holds the reply's top-level elements and, for each rule entry, its elements as strings in
// id order.
struct Answer {
  uint8_t recurring = 0, root = 0, count = 0;
  std::string home, separator;
  IpcElement separatorElement;
  std::vector<std::vector<std::string>> rules;  // type, name, id, param, result, evaluated, n, subs...
};

// Reads the top-level ids: 1 recurring, 4 root, 2 count, 5 home, 6 separator (both as text and as
// the raw element), and 3 the rule list. For each entry it reads ids 1 to 7, where 2 to 4 are text
// and the rest are bytes, then the texts of an optional sub-list with id 8.
Answer Read(const Bytes& m) {
  Answer a;
  std::span<const uint8_t> e = IpcMessageElements(m);
  FindByte(e, 1, &a.recurring);
  FindByte(e, 4, &a.root);
  FindByte(e, 2, &a.count);
  FindString(e, 5, &a.home);
  FindString(e, 6, &a.separator);
  FindElement(e, 6, &a.separatorElement);
  std::span<const uint8_t> list;
  // The list element is expected even when the reply carries no rules.
  EXPECT_TRUE(FindList(e, 3, &list));
  IpcElementWalk walk(list);
  IpcElement entry;
  while (walk.Next(&entry)) {
    std::vector<std::string> r;
    uint8_t b = 0;
    std::string s;
    for (uint8_t id = 1; id <= 7; ++id) {
      if (id >= 2 && id <= 4) {
        FindString(entry.value, id, &s);
        r.push_back(s);
      } else {
        FindByte(entry.value, id, &b);
        r.push_back(std::to_string(b));
      }
    }
    std::span<const uint8_t> subs;
    if (FindList(entry.value, 8, &subs)) {
      IpcElementWalk w(subs);
      IpcElement sub;
      while (w.Next(&sub)) r.push_back(std::string(sub.value.begin(), sub.value.end()));
    }
    a.rules.push_back(r);
  }
  return a;
}

TEST(DoSiRequest, HandlerAnswersEachRequestWithItsOwnRules) {
  FakeSender sender;
  SessionController controller(&sender);
  // An Init with IPC id 0x11 must come first to put the controller in INIT. The sent log is then
  // cleared, so only the DoSi reply is counted.
  controller.HandleIpc(::Request(IpcType::Init, 0x11));
  ASSERT_EQ(controller.GetState(), SessionState::INIT);
  sender.sent.clear();

  controller.HandleIpc(Request(1, 3, Text("d=DIRECTORY,7,/") + Text("n=DIRECTORY,8") +
                                         Text("x=OPSWATANDROID,9,p")));
  ASSERT_EQ(sender.sent.size(), 1u);
  const Bytes& m = sender.sent[0];
  // The reply uses the answer version 0x11 and keeps type 9.
  EXPECT_EQ(m[0], 0x11);
  EXPECT_EQ(m[1], 9);
  Answer a = Read(m);
  EXPECT_EQ(a.recurring, 1);
  // Root is reported as 1 only when the test runs with effective uid 0.
  EXPECT_EQ(a.root, geteuid() == 0 ? 1 : 0);
  EXPECT_EQ(a.separator, "/");
  // The one-character separator is stored in 4 bytes: 1 byte plus the terminating zero, rounded
  // down from 5.
  EXPECT_EQ(a.separatorElement.storedLength, 4u);
  EXPECT_EQ(a.count, 3);
  // Row fields are type, name, id, param, result, evaluated, n. The DIRECTORY rule for "/" yields
  // result 1, and the same kind without a parameter yields 0. The third kind maps to type 15.
  EXPECT_EQ(a.rules, (std::vector<std::vector<std::string>>{
                         {"2", "d", "7", "/", "1", "1", "0"},
                         {"2", "n", "8", "", "0", "1", "0"},
                         {"15", "x", "9", "p", "0", "1", "0"}}));

  sender.sent.clear();
  // The second request must be answered with its own single rule only, and an unknown kind reads
  // as type 0.
  controller.HandleIpc(Request(0, 1, Text("only=UNKNOWN,1,z")));
  ASSERT_EQ(sender.sent.size(), 1u);
  a = Read(sender.sent[0]);
  EXPECT_EQ(a.recurring, 0);
  EXPECT_EQ(a.rules, (std::vector<std::vector<std::string>>{{"0", "only", "1", "z", "0", "1", "0"}}));

  sender.sent.clear();
  // With count 0 the reply still carries the list element, but with no entries.
  controller.HandleIpc(Request(1, 0, {}));
  ASSERT_EQ(sender.sent.size(), 1u);
  a = Read(sender.sent[0]);
  EXPECT_EQ(a.recurring, 1);
  EXPECT_EQ(a.count, 0);
  EXPECT_TRUE(a.rules.empty());
}

}  // namespace
