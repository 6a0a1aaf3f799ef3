// The IPC message format against byte arrays written by hand from the format:
// header version/type/IpcID(LE16)/total(LE32); element kind/id/value
// length(LE32)/stored length(LE32)/value/zero padding.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/streambuf.h"
#include "service/IpcBuffUtil.h"
#include "service/IpcUtil.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Built(const StreamBuf& buf) { return Bytes(buf.Data(), buf.Data() + buf.Length()); }

Bytes Message(uint8_t version, IpcType type, uint16_t id, const IpcElementList& list) {
  StreamBuf buf;
  EXPECT_TRUE(BuildIpcMessage(&buf, version, type, id, list));
  return Built(buf);
}

// ---------------------------------------------------------------- builders

TEST(IpcBuild, TextAbcWithId5) {
  IpcElementList list;
  list.AddText(5, "abc");
  const Bytes expect = {
      0x10, 0x02, 0x00, 0x00, 0x16, 0x00, 0x00, 0x00,  // v0x10, Error, id 0, total 22
      0x02, 0x05, 0x03, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00,  // text id 5, len 3, stored 4
      0x61, 0x62, 0x63, 0x00,                                      // "abc" + one zero
  };
  EXPECT_EQ(Message(kIpcVersionNotice, IpcType::Error, 0, list), expect);
}

TEST(IpcBuild, ElementRulesByKind) {
  struct Case {
    const char* what;
    void (*add)(IpcElementList*);
    Bytes element;
  };
  static const uint8_t five[] = {1, 2, 3, 4, 5};
  const Case cases[] = {
      {"empty text", [](IpcElementList* l) { l->AddText(1, ""); },
       {0x02, 0x01, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0}},
      {"text of 4", [](IpcElementList* l) { l->AddText(2, "wxyz"); },
       {0x02, 0x02, 4, 0, 0, 0, 8, 0, 0, 0, 'w', 'x', 'y', 'z', 0, 0, 0, 0}},
      {"text of 5", [](IpcElementList* l) { l->AddText(2, "vwxyz"); },
       {0x02, 0x02, 5, 0, 0, 0, 8, 0, 0, 0, 'v', 'w', 'x', 'y', 'z', 0, 0, 0}},
      {"empty bytes", [](IpcElementList* l) { l->AddBytes(3, {}); },
       {0x01, 0x03, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0}},
      {"bytes of 5", [](IpcElementList* l) { l->AddBytes(3, five); },
       {0x01, 0x03, 5, 0, 0, 0, 8, 0, 0, 0, 1, 2, 3, 4, 5, 0, 0, 0}},
      {"bytes of 4", [](IpcElementList* l) { l->AddBytes(3, std::span(five).first(4)); },
       {0x01, 0x03, 4, 0, 0, 0, 4, 0, 0, 0, 1, 2, 3, 4}},
      {"byte value", [](IpcElementList* l) { l->AddByte(9, 0xab); },
       {0x03, 0x09, 1, 0, 0, 0, 4, 0, 0, 0, 0xab, 0, 0, 0}},
      {"64-bit", [](IpcElementList* l) { l->AddU64(4, 0x0102030405060708ull); },
       {0x04, 0x04, 8, 0, 0, 0, 8, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1}},
      {"signed -1", [](IpcElementList* l) { l->AddS32(2, -1); },
       {0x04, 0x02, 8, 0, 0, 0, 8, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {"signed 7", [](IpcElementList* l) { l->AddS32(3, 7); },
       {0x04, 0x03, 8, 0, 0, 0, 8, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    IpcElementList list;
    c.add(&list);
    EXPECT_EQ(list.EncodedSize(), c.element.size()) << c.what;
    const Bytes msg = Message(kIpcVersionAnswer, IpcType::Init, 0x1234, list);
    Bytes expect = {0x11, 0x01, 0x34, 0x12, 0, 0, 0, 0};
    const uint32_t total = 8 + c.element.size();
    std::memcpy(&expect[4], &total, 4);
    expect.insert(expect.end(), c.element.begin(), c.element.end());
    EXPECT_EQ(msg, expect) << c.what;
  }
}

TEST(IpcBuild, HeaderOnlyAnswer) {
  StreamBuf buf;
  ASSERT_TRUE(BuildIpcMessage(&buf, kIpcVersionAnswer, IpcType::Settings, 0));
  EXPECT_EQ(Built(buf), (Bytes{0x11, 0x0e, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00}));
}

// The Error message of a record {type 2, eCode -1, exCode 7, sCode 0, "abcd"}:
// a real message of the protocol, 94 bytes.
TEST(IpcBuild, ErrorMessageLayout) {
  IpcElementList list;
  list.AddByte(1, 2);
  list.AddS32(2, -1);
  list.AddS32(3, 7);
  list.AddS32(4, 0);
  list.AddText(5, "abcd");
  const Bytes expect = {
      0x10, 0x02, 0x00, 0x00, 94, 0, 0, 0,                                  // header
      0x03, 0x01, 1, 0, 0, 0, 4, 0, 0, 0, 0x02, 0, 0, 0,                    // @8 type
      0x04, 0x02, 8, 0, 0, 0, 8, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,  // @22
      0x04, 0x03, 8, 0, 0, 0, 8, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0,           // @40 exCode
      0x04, 0x04, 8, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,           // @58 sCode
      0x02, 0x05, 4, 0, 0, 0, 8, 0, 0, 0, 'a', 'b', 'c', 'd', 0, 0, 0, 0,   // @76 text
  };
  EXPECT_EQ(Message(kIpcVersionNotice, IpcType::Error, 0, list), expect);
}

TEST(IpcBuild, NestedListsTwoLevels) {
  IpcElementList inner;
  inner.AddText(1, "x");  // 10 + 4
  IpcElementList middle;
  middle.AddList(0, &inner);  // 10 + 14 rounded to 16
  middle.AddByte(2, 1);       // 10 + 4
  IpcElementList top;
  top.AddList(10, &middle);  // value 40, stored 40
  const Bytes expect = {
      0x11, 0x07, 0, 0, 58, 0, 0, 0,  // header, total 8 + 50
      0x01, 0x0a, 40, 0, 0, 0, 40, 0, 0, 0,  // list id 10, value 40
      0x01, 0x00, 14, 0, 0, 0, 16, 0, 0, 0,  //   list id 0, value 14, stored 16
      0x02, 0x01, 1, 0, 0, 0, 4, 0, 0, 0, 'x', 0, 0, 0,  // text "x"
      0, 0,                                  //   padding of the inner list
      0x03, 0x02, 1, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0,  //   byte id 2
  };
  const Bytes msg = Message(kIpcVersionAnswer, IpcType::ClientCert, 0, top);
  EXPECT_EQ(msg, expect);

  // And read back through both levels.
  std::span<const uint8_t> l1, l2;
  ASSERT_TRUE(FindList(IpcMessageElements(msg), 10, &l1));
  ASSERT_TRUE(FindList(l1, 0, &l2));
  std::string text;
  EXPECT_TRUE(FindString(l2, 1, &text));
  EXPECT_EQ(text, "x");
  uint8_t b = 0;
  EXPECT_TRUE(FindByte(l1, 2, &b));
  EXPECT_EQ(b, 1);
}

TEST(IpcBuild, TooLargeAppendsNothing) {
  // 4100 references to one MiB: more than 32-bit lengths can carry. The size
  // check comes before any byte is read or reserved.
  static std::vector<uint8_t> mib(1 << 20, 0x5a);
  IpcElementList list;
  for (int i = 0; i < 4100; ++i) list.AddBytes(1, mib);
  StreamBuf buf;
  ASSERT_TRUE(buf.Append("keep", 4));
  EXPECT_FALSE(BuildIpcMessage(&buf, kIpcVersionNotice, IpcType::Alert, 0, list));
  EXPECT_EQ(Built(buf), (Bytes{'k', 'e', 'e', 'p'}));
}

TEST(IpcBuild, SetIpcId) {
  Bytes msg = {0x10, 0x04, 0, 0, 8, 0, 0, 0};
  EXPECT_TRUE(SetIpcId(msg, 0xbeef));
  EXPECT_EQ(msg, (Bytes{0x10, 0x04, 0xef, 0xbe, 8, 0, 0, 0}));
  Bytes shortMsg = {0x10, 0x04, 0};
  EXPECT_FALSE(SetIpcId(shortMsg, 1));
}

// ---------------------------------------------------------------- readers

// A message of three elements written by hand:
//   @8  text  id 1 "hi"        (value 2, stored 4)   -> 14 bytes
//   @22 u64   id 2 0x1_00000005                      -> 18 bytes
//   @40 byte  id 3 0x7f                               -> 14 bytes
const Bytes kMsg = {
    0x10, 0x0c, 0x00, 0x00, 54, 0, 0, 0,
    0x02, 0x01, 2, 0, 0, 0, 4, 0, 0, 0, 'h', 'i', 0, 0,
    0x04, 0x02, 8, 0, 0, 0, 8, 0, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0,
    0x03, 0x03, 1, 0, 0, 0, 4, 0, 0, 0, 0x7f, 0, 0, 0,
};

TEST(IpcRead, HeaderAndElements) {
  IpcHeader h;
  ASSERT_TRUE(ReadIpcHeader(kMsg, &h));
  EXPECT_EQ(h.version, 0x10);
  EXPECT_EQ(h.type, 12);
  EXPECT_EQ(h.ipcId, 0);
  EXPECT_EQ(h.totalLength, 54u);
  EXPECT_FALSE(ReadIpcHeader(std::span(kMsg).first(7), &h));

  const auto el = IpcMessageElements(kMsg);
  EXPECT_EQ(el.size(), 46u);
  std::string s;
  uint64_t v64 = 0;
  uint32_t v32 = 0;
  uint8_t b = 0;
  EXPECT_TRUE(FindString(el, 1, &s));
  EXPECT_EQ(s, "hi");
  EXPECT_TRUE(FindU64(el, 2, &v64));
  EXPECT_EQ(v64, 0x100000005ull);
  EXPECT_TRUE(FindU32(el, 2, &v32));  // the low 32 bits
  EXPECT_EQ(v32, 5u);
  EXPECT_TRUE(FindByte(el, 3, &b));
  EXPECT_EQ(b, 0x7f);
  IpcElement e;
  EXPECT_FALSE(FindElement(el, 4, &e));
  // The kind is not checked: the text read as a byte gives its first character.
  EXPECT_TRUE(FindByte(el, 1, &b));
  EXPECT_EQ(b, 'h');
  // A text read as a number is too short.
  EXPECT_FALSE(FindU64(el, 1, &v64));
}

TEST(IpcRead, MessageElementBounds) {
  struct {
    uint32_t total;
    size_t given;
    size_t expect;
  } cases[] = {
      {54, 54, 46},  // exact
      {40, 54, 32},  // the total length cuts the elements
      {90, 54, 46},  // a total beyond the bytes given is cut to them
      {8, 54, 0},    // header only: no elements
      {7, 54, 0},    // below 8
      {0, 54, 0},
  };
  for (const auto& c : cases) {
    Bytes m = kMsg;
    std::memcpy(&m[4], &c.total, 4);
    EXPECT_EQ(IpcMessageElements(std::span(m).first(c.given)).size(), c.expect) << c.total;
  }
}

TEST(IpcRead, TruncationSweep) {
  // Every prefix of the element bytes: an element is found exactly when the
  // whole of it lies inside the prefix.
  const auto all = IpcMessageElements(kMsg);
  const size_t ends[] = {14, 32, 46};  // end of elements 1, 2, 3
  for (size_t n = 0; n <= all.size(); ++n) {
    for (uint8_t id = 1; id <= 3; ++id) {
      IpcElement e;
      EXPECT_EQ(FindElement(all.first(n), id, &e), n >= ends[id - 1]) << "n=" << n << " id=" << int(id);
    }
  }
}

TEST(IpcRead, MalformedPerOffset) {
  // Two elements: id 1 text "ab" (@0), id 2 text "cd" (@14). Each case changes
  // one byte of the first element's header and says what stays findable.
  const Bytes base = {
      0x02, 0x01, 2, 0, 0, 0, 4, 0, 0, 0, 'a', 'b', 0, 0,
      0x02, 0x02, 2, 0, 0, 0, 4, 0, 0, 0, 'c', 'd', 0, 0,
  };
  struct {
    size_t offset;
    uint8_t value;
    bool first;   // id 1 found
    bool second;  // id 2 found
    const char* why;
  } cases[] = {
      {0, 0x09, true, true, "kind: never checked"},
      {1, 0x02, false, true, "id: the first element now has id 2 and is found for it"},
      {2, 19, false, true, "value length 19 > 28-10: passed over"},
      {2, 18, true, true, "value length 18 fits what remains"},
      {3, 0x01, false, true, "value length 258: passed over"},
      {4, 0x01, false, true, "value length 2^16+2: passed over"},
      {5, 0x80, false, true, "value length 2^31: passed over"},
      {6, 0x05, true, false, "stored length 5: the next header is read from the wrong place"},
      {6, 19, false, false, "stored length 19 > 18: walk stops"},
      {7, 0x01, false, false, "stored length 260: walk stops"},
      {8, 0x01, false, false, "stored length 2^16+4: walk stops"},
      {9, 0xff, false, false, "stored length near 2^32: no overflow, walk stops"},
      {6, 18, true, false, "stored length 18 swallows the second element"},
  };
  for (const auto& c : cases) {
    Bytes m = base;
    m[c.offset] = c.value;
    IpcElement e;
    const bool first = FindElement(m, 1, &e);
    EXPECT_EQ(first, c.first) << c.why;
    const bool second = FindElement(m, 2, &e);
    EXPECT_EQ(second, c.second) << c.why;
    if (c.offset == 1 && second) {
      EXPECT_EQ(e.value[0], 'a') << c.why;
    }
  }
}

TEST(IpcRead, WalkRules) {
  IpcElement e;
  // 9 bytes: no element.
  const Bytes nine = {0x02, 0x01, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(FindElement(nine, 1, &e));
  // 10 bytes with stored length 0 and value length 0: an empty element.
  const Bytes ten = {0x02, 0x01, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(FindElement(ten, 1, &e));
  EXPECT_EQ(e.valueLength, 0u);
  uint8_t b;
  EXPECT_FALSE(GetElementByte(e, &b));  // nothing to take the byte from

  // A sought id whose value length does not fit is passed over, and a later
  // element with the same id is found.
  const Bytes skip = {
      0x02, 0x07, 50, 0, 0, 0, 4, 0, 0, 0, 'x', 0, 0, 0,
      0x02, 0x07, 1, 0, 0, 0, 4, 0, 0, 0, 'y', 0, 0, 0,
  };
  std::string s;
  ASSERT_TRUE(FindString(skip, 7, &s));
  EXPECT_EQ(s, "y");

  // A stored length past the end stops the walk before a later match.
  const Bytes stop = {
      0x02, 0x01, 1, 0, 0, 0, 40, 0, 0, 0, 'x', 0, 0, 0,
      0x02, 0x07, 1, 0, 0, 0, 4, 0, 0, 0, 'y', 0, 0, 0,
  };
  EXPECT_FALSE(FindElement(stop, 7, &e));

  // Two elements with the same id: the first.
  const Bytes twice = {
      0x02, 0x07, 1, 0, 0, 0, 4, 0, 0, 0, 'a', 0, 0, 0,
      0x02, 0x07, 1, 0, 0, 0, 4, 0, 0, 0, 'b', 0, 0, 0,
  };
  ASSERT_TRUE(FindString(twice, 7, &s));
  EXPECT_EQ(s, "a");

  // A text is its value length, zero bytes included, not cut at the first zero.
  const Bytes zero = {0x02, 0x01, 3, 0, 0, 0, 4, 0, 0, 0, 'a', 0, 'b', 0};
  ASSERT_TRUE(FindString(zero, 1, &s));
  EXPECT_EQ(s, std::string("a\0b", 3));

  // Signed values come back from their low 32 bits.
  const Bytes neg = {0x04, 0x02, 8, 0, 0, 0, 8, 0, 0, 0, 0xfe, 0xff, 0xff, 0xff, 0, 0, 0, 0};
  int32_t v = 0;
  ASSERT_TRUE(FindS32(neg, 2, &v));
  EXPECT_EQ(v, -2);
}

TEST(IpcRead, NestedListEntriesOnlyInsideTheList) {
  // A list (id 10) whose value length 14 holds one entry; the entry after the
  // list's value is outside it and must not be seen through the list.
  const Bytes m = {
      0x01, 0x0a, 14, 0, 0, 0, 16, 0, 0, 0,
      0x02, 0x00, 1, 0, 0, 0, 4, 0, 0, 0, 'a', 0, 0, 0,
      0, 0,
      0x02, 0x00, 1, 0, 0, 0, 4, 0, 0, 0, 'b', 0, 0, 0,
  };
  std::span<const uint8_t> list;
  ASSERT_TRUE(FindList(m, 10, &list));
  IpcElementWalk walk(list);
  IpcElement e;
  int n = 0;
  while (walk.Next(&e)) {
    ++n;
    EXPECT_EQ(e.value[0], 'a');
  }
  EXPECT_EQ(n, 1);
  EXPECT_FALSE(walk.Next(&e));  // stays stopped
}

TEST(IpcRead, TypeNames) {
  EXPECT_STREQ(IpcTypeName(0), "Unknown");
  EXPECT_STREQ(IpcTypeName(2), "Error");
  EXPECT_STREQ(IpcTypeName(9), "DoSi");
  EXPECT_STREQ(IpcTypeName(17), "KeyChainOperation");
  EXPECT_STREQ(IpcTypeName(18), "Unknown");
  EXPECT_EQ(static_cast<int>(IpcType::KeyChainOperation), 17);
}

// Whatever the builder writes, the readers find again.
TEST(IpcRoundTrip, BuiltThenFound) {
  const std::string texts[] = {"", "a", "abc", "abcd", "abcde", std::string(300, 'z')};
  for (const std::string& t : texts) {
    IpcElementList list;
    list.AddByte(1, 9);
    list.AddText(2, t);
    list.AddBytes(3, {reinterpret_cast<const uint8_t*>(t.data()), t.size()});
    list.AddU64(4, 42);
    const Bytes msg = Message(kIpcVersionNotice, IpcType::Alert, 0, list);
    const auto el = IpcMessageElements(msg);
    std::string s, raw;
    uint32_t n = 0;
    uint8_t b = 0;
    EXPECT_TRUE(FindByte(el, 1, &b) && b == 9);
    EXPECT_TRUE(FindString(el, 2, &s));
    EXPECT_EQ(s, t);
    EXPECT_TRUE(FindString(el, 3, &raw));
    EXPECT_EQ(raw, t);
    EXPECT_TRUE(FindU32(el, 4, &n) && n == 42);
    IpcHeader h;
    ASSERT_TRUE(ReadIpcHeader(msg, &h));
    EXPECT_EQ(h.totalLength, msg.size());
  }
}

}  // namespace
