// Alert messages from tunnel-protocol ALERT bytes, checked against an
// encoder written here from the element layout (kind, id, value length,
// stored length, value, zero padding), independent of the builders.
#include <gtest/gtest.h>

#include <string>

#include "common/streambuf.h"
#include "service/IpcUtil.h"
#include "service/SessionController.h"
#include "tests/service/session_support.h"

namespace {

// Appends v low byte first, so 0x0100 becomes 00 01 00 00.
void Le32(Bytes* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Element header: kind, id, then the value length and the stored length as 32-bit fields, 10 bytes
// in all.
Bytes Head(uint8_t kind, uint8_t id, uint32_t length, uint32_t stored) {
  Bytes b{kind, id};
  Le32(&b, length);
  Le32(&b, stored);
  return b;
}
// A one-byte value still occupies 4 stored bytes, so each byte element is 14 bytes.
Bytes EByte(uint8_t id, uint8_t v) { return Head(3, id, 1, 4) + Bytes{v, 0, 0, 0}; }
// Eight value bytes, low first, with no padding: 18 bytes per element.
Bytes EU64(uint8_t id, uint64_t v) {
  Bytes b = Head(4, id, 8, 8);
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}
Bytes EText(uint8_t id, const std::string& s) {
  // Rounds size+4 down to a multiple of 4, which always leaves at least one zero after the text:
  // "hi" and "xyz" store 4 bytes, "abcd" stores 8.
  uint32_t stored = (s.size() + 4) & ~3u;
  Bytes b = Head(2, id, s.size(), stored) + Bytes(s.begin(), s.end());
  b.resize(b.size() + stored - s.size(), 0);
  return b;
}
Bytes EList(uint8_t id, const Bytes& v) {
  // Unlike text, a list rounds its size up to a multiple of 4 with no extra zero, e.g. 5 becomes 8
  // and 8 stays 8. An empty list still stores 4 zero bytes.
  uint32_t stored = v.empty() ? 4 : (v.size() + 3) & ~3u;
  Bytes b = Head(1, id, v.size(), stored) + v;
  b.resize(b.size() + stored - v.size(), 0);
  return b;
}
// Four elements: the type, the second body byte, wireId widened to 64 bits, and the list. The
// length written after the 4-byte prefix counts the 8 header bytes plus the elements.
Bytes Alert(uint8_t type, uint8_t second, uint16_t wireId, const Bytes& list) {
  Bytes elements = EByte(0, type) + EByte(1, second) + EU64(2, wireId) + EList(3, list);
  Bytes h{0x10, 6, 0, 0};
  Le32(&h, 8 + elements.size());
  return h + elements;
}
// A tunnel-protocol message: 4-byte header (12 with the extended flag).
Bytes TP(const Bytes& body, bool extended = false) {
  Bytes h = extended ? Bytes{0x11, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0} : Bytes{0x10, 4, 0, 0};
  return h + body;
}
// CreateAlertMsg must report success for every input here, short and empty ones included. The
// StreamBuf contents are returned as plain bytes.
Bytes Make(const Bytes& alert) {
  StreamBuf out;
  EXPECT_TRUE(CreateAlertMsg(&out, alert));
  return Bytes(out.Data(), out.Data() + out.Length());
}

const Bytes kLogBody = {0, 0x22, 0x00, 0x01, 0x00, 0x03, 2, 9, 0, 0, 0, 0, 'h', 'i', 0};
const Bytes kBoxBody = {1, 0, 0x12, 0x34, 1, 2, 3, 4, 0, 0, 0, 4,  // L = 4
                        'a', 'b', 0, 0, 0, 0, 0, 0, 'C', 'a', 'p', 0};
const Bytes kAccessBody = {2, 1, 0, 5, 5, 6, 7, 2,       // two parameters
                           0, 0, 0, 4, 'a', 'b', 0, 0,   // "ab" in 4 bytes
                           0, 0, 0, 3, 'x', 'y', 'z'};   // "xyz", area ends the message

TEST(AlertMsg, ThreeKinds) {
  struct Case {
    const char* name;
    Bytes alert;
    Bytes expect;
  } cases[] = {
      {"log line, id 1 as 256, category 3 converted", TP(kLogBody),
       Alert(0, 0x22, 0x0100, EU64(0, 3) + EByte(1, 2) + EByte(2, 9) + EText(3, "hi"))},
      {"log line behind an extended header", TP(kLogBody, true),
       Alert(0, 0x22, 0x0100, EU64(0, 3) + EByte(1, 2) + EByte(2, 9) + EText(3, "hi"))},
      {"message box", TP(kBoxBody),
       Alert(1, 0, 0x3412,
             EByte(0, 1) + EByte(1, 2) + EByte(2, 3) + EByte(3, 4) + EText(4, "ab") +
                 EText(5, "Cap"))},
      {"access notice", TP(kAccessBody),
       Alert(2, 1, 0x0500,
             EByte(0, 5) + EByte(1, 6) + EByte(2, 7) + EByte(3, 2) +
                 EList(4, EText(0, "ab") + EText(0, "xyz")))},
  };
  for (const Case& c : cases) EXPECT_EQ(Make(c.alert), c.expect) << c.name;
}

TEST(AlertMsg, ShortAndOddInputs) {
  Bytes twoOfThree = kAccessBody;
  twoOfThree[7] = 3;  // says 3, holds 2
  Bytes noParams = {2, 0, 0, 0, 5, 6, 7, 0};
  Bytes cutParam = Bytes(kAccessBody.begin(), kAccessBody.end() - 1);  // second area runs past
  Bytes farCaption = kBoxBody;
  farCaption[11] = 9;  // caption at 25, beyond the end
  Bytes noZero = {0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 'a', 'b'};
  struct Case {
    const char* name;
    Bytes alert;
    Bytes expect;
  } cases[] = {
      {"unknown type 7: 68 bytes, empty list", TP({7, 1, 0, 2}), Alert(7, 1, 0x0200, {})},
      {"count above what is there", TP(twoOfThree),
       Alert(2, 1, 0x0500,
             EByte(0, 5) + EByte(1, 6) + EByte(2, 7) + EByte(3, 3) +
                 EList(4, EText(0, "ab") + EText(0, "xyz")))},
      {"no parameters", TP(noParams),
       Alert(2, 0, 0, EByte(0, 5) + EByte(1, 6) + EByte(2, 7) + EByte(3, 0) + EList(4, {}))},
      {"a parameter running past the end ends the list", TP(cutParam),
       Alert(2, 1, 0x0500,
             EByte(0, 5) + EByte(1, 6) + EByte(2, 7) + EByte(3, 2) + EList(4, EText(0, "ab")))},
      {"caption beyond the end", TP(farCaption), Alert(1, 0, 0x3412, {})},
      {"text without its zero ends with the message", TP(noZero),
       Alert(0, 0, 0, EU64(0, 1) + EByte(1, 1) + EByte(2, 1) + EText(3, "ab"))},
      {"log line without text area", TP(Bytes(kLogBody.begin(), kLogBody.begin() + 11)),
       Alert(0, 0x22, 0x0100, {})},
      {"body of three bytes: what is there is copied", TP({0, 1, 2}), Alert(0, 1, 0x0002, {})},
      {"nothing but a header", Bytes{0x10, 4, 0, 4}, Alert(0, 0, 0, {})},
      {"empty input", Bytes{}, Alert(0, 0, 0, {})},
  };
  for (const Case& c : cases) EXPECT_EQ(Make(c.alert), c.expect) << c.name;
  // 8 header bytes + two byte elements (28) + the 64-bit element (18) + an empty list (14) = 68.
  EXPECT_EQ(Make(TP({7, 1, 0, 2})).size(), 68u);
}

// Every prefix of each extended message, from empty to full, must still yield an Alert whose
// header length equals the bytes actually produced.
TEST(AlertMsg, TruncationSweepStaysInside) {
  for (const Bytes& body : {kLogBody, kBoxBody, kAccessBody}) {
    Bytes full = TP(body, true);
    for (size_t n = 0; n <= full.size(); ++n) {
      Bytes cut(full.begin(), full.begin() + n);
      Bytes out = Make(cut);
      IpcHeader h;
      ASSERT_TRUE(ReadIpcHeader(out, &h));
      EXPECT_EQ(h.totalLength, out.size());
      EXPECT_EQ(h.type, static_cast<uint8_t>(IpcType::Alert));
    }
  }
}

// HandleAlert must send exactly the bytes that CreateAlertMsg builds, once, and leave the error
// code it was given (7) as it was.
TEST(AlertMsg, HandleAlertSendsWithoutTouchingTheRecord) {
  FakeSender sender;
  SessionController controller(&sender);
  controller.GetErrorRecord().eCode = 7;
  controller.HandleAlert(TP(kLogBody));
  ASSERT_EQ(sender.sent.size(), 1u);
  EXPECT_EQ(sender.sent[0], Make(TP(kLogBody)));
  EXPECT_EQ(controller.GetErrorRecord().eCode, 7);
}

}  // namespace
