// The simulator's framing, builders and scenario lines, without a network.
#include "tools/appliance/wire.h"

#include <gtest/gtest.h>

#include "tools/appliance/builders.h"
#include "tools/appliance/scenario.h"

using namespace appliance;

namespace {
using V = std::vector<uint8_t>;

// Joins the parts in order into one byte vector, so a stream or a case is built from whole frames.
V Cat(std::initializer_list<V> parts) {
  V out;
  for (const V& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One delivered message with its body copied into a vector of its own. Defaulted equality lets a
// whole expected list be checked with one ASSERT_EQ.
struct Seen {
  uint8_t type;
  bool extended;
  V body;
  bool operator==(const Seen&) const = default;
};

// Feeds bytes in the given pieces and collects messages; fault text on a fault.
std::vector<Seen> Drain(MessageReader& r, const std::vector<V>& pieces, std::string* fault) {
  std::vector<Seen> out;
  for (const V& p : pieces) {
    // Feed must accept every piece, empty ones included.
    EXPECT_TRUE(r.Feed(p));
    Message m;
    MessageReader::Result res;
    // Next is called until it stops returning kMessage, so a piece may yield several messages or
    // none.
    while ((res = r.Next(&m)) == MessageReader::Result::kMessage)
      out.push_back({m.type, m.extended, V(m.body.begin(), m.body.end())});
    // On a fault the messages gathered so far are returned and the reader is left faulted, so the
    // caller can still query it.
    if (res == MessageReader::Result::kFault) {
      *fault = r.Fault();
      return out;
    }
    // Compact runs only once every complete message in the piece has been taken, while a partial
    // frame may still be buffered.
    r.Compact();
  }
  return out;
}

// VERSION (20 bytes), DATA (10), and an extended CLIENT_CONFIG of 10 body
// bytes in fragments of 4, 4 and 2.
const V kVersion = {0x10, 10, 0, 20, 0, 1, 0, 2, 0, 0, 0, 0, 0, 2, 0, 4, 'e', 'n', 0, 0};
// The plain header is four bytes: 0x10, the type, and a big-endian total length that includes the
// header. Here that is type 1 and length 10, which leaves 6 body bytes.
const V kData = {0x10, 1, 0, 10, 0x45, 0, 0, 6, 1, 2};
// The extended header is 12 bytes. Bytes 4-5 are 1 only on this first fragment, and kFrag2 alone
// is refused "with no start". Bytes 6-7 are the message id (7), and bytes 8-11 hold the whole body
// size, 10. Each fragment's length is 12 plus its payload: 16, 16 and 14.
const V kFrag1 = {0x11, 24, 0, 16, 0, 1, 0, 7, 0, 0, 0, 10, 'a', 'b', 'c', 'd'};
const V kFrag2 = {0x11, 24, 0, 16, 0, 0, 0, 7, 0, 0, 0, 10, 'e', 'f', 'g', 'h'};
const V kFrag3 = {0x11, 24, 0, 14, 0, 0, 0, 7, 0, 0, 0, 10, 'i', 'j'};

TEST(ApplianceReader, SplitAtEveryOffsetGivesTheSameMessages) {
  const V stream = Cat({kVersion, kData, kFrag1, kFrag2, kFrag3});
  // The reassembled message keeps the fragments' type 24, is marked extended, and its body is the
  // three payloads joined.
  const std::vector<Seen> want = {{10, false, V(kVersion.begin() + 4, kVersion.end())},
                                  {1, false, V(kData.begin() + 4, kData.end())},
                                  {24, true, V{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'}}};
  // The stream is 20+10+16+16+14 = 76 bytes. Every first cut from 0 to 76 is tried with second
  // cuts 7 apart, so every offset splits some frame at least once. Pieces may be empty when a cut
  // falls at 0, at the end, or when both cuts coincide.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    for (size_t cut2 = cut; cut2 <= stream.size(); cut2 += 7) {
      MessageReader r;
      std::string fault;
      const std::vector<Seen> got =
          Drain(r, {V(stream.begin(), stream.begin() + cut), V(stream.begin() + cut, stream.begin() + cut2),
                    V(stream.begin() + cut2, stream.end())},
                &fault);
      ASSERT_EQ(fault, "") << "cut " << cut << "/" << cut2;
      ASSERT_EQ(got, want) << "cut " << cut << "/" << cut2;
      // Once the whole stream is read, no fragment may be left waiting and no byte buffered,
      // whatever the split.
      EXPECT_EQ(r.PendingReassemblies(), 0u);
      EXPECT_EQ(r.Buffered(), 0u);
    }
  }
}

TEST(ApplianceReader, RefusesBadFramingAndShowsOnlyTheHeader) {
  // Each case's fault is a substring of Fault(). In "ext size past the cap", bytes 8-11 read
  // 0x00010001 = 65537. In "first fragment too long", size 1 meets a 2-byte payload. In "overrun",
  // three fragments carry 12 bytes against a size of 10.
  struct Case {
    const char* name;
    V bytes;
    const char* fault;
  } cases[] = {
      {"length below 4", {0x10, 1, 0, 3, 0xAA}, "length below 4, header 10 01 00 03"},
      {"version nibble", {0x20, 1, 0, 4}, "version nibble not 1, header 20 01 00 04"},
      {"type 46", {0x10, 46, 0, 4}, "type above 45"},
      {"fragment of 11 bytes", {0x11, 24, 0, 11, 0, 1, 0, 1, 0, 0, 0}, "shorter than 12"},
      {"no start", kFrag2, "with no start"},
      {"ext size past the cap", {0x11, 24, 0, 12, 0, 1, 0, 1, 0, 1, 0, 1}, "extended message of 65537"},
      {"first fragment too long", {0x11, 24, 0, 14, 0, 1, 0, 1, 0, 0, 0, 1, 'a', 'b'}, "longer than its message"},
      {"started twice", Cat({kFrag1, kFrag1}), "started twice"},
      {"overrun", Cat({kFrag1, kFrag2, kFrag2}), "runs past"},
      {"type changes", Cat({kFrag1, V{0x11, 25, 0, 13, 0, 0, 0, 7, 0, 0, 0, 10, 'x'}}), "type differs"},
      {"ext size changes", Cat({kFrag1, V{0x11, 24, 0, 13, 0, 0, 0, 7, 0, 0, 0, 11, 'x'}}), "ext size differs"},
  };
  // Each case gets a fresh reader and its bytes arrive as one piece.
  for (const Case& c : cases) {
    MessageReader r;
    std::string fault;
    Drain(r, {c.bytes}, &fault);
    EXPECT_NE(fault.find(c.fault), std::string::npos) << c.name << ": " << fault;
    Message m;
    // A fault is sticky: later calls to Next keep returning kFault.
    EXPECT_EQ(r.Next(&m), MessageReader::Result::kFault) << c.name << " stays faulted";
  }
}

TEST(ApplianceReader, ResetForgetsUnfinishedMessages) {
  MessageReader r;
  std::string fault;
  // A first fragment is left open and two bytes of a further header stay buffered.
  Drain(r, {kFrag1, V{0x10, 1}}, &fault);
  EXPECT_EQ(r.PendingReassemblies(), 1u);
  r.Reset();
  EXPECT_EQ(r.PendingReassemblies(), 0u);
  EXPECT_EQ(r.Buffered(), 0u);
  // After Reset the two stray bytes are gone. Had they been kept, they would prefix the DATA frame
  // and corrupt it.
  EXPECT_EQ(Drain(r, {kData}, &fault).size(), 1u);
}

TEST(ApplianceWriter, FragmentsLongBodiesAndTheReaderReassemblesThem) {
  MessageWriter w;
  // A 4-byte payload limit splits the 10-byte body into 4, 4 and 2 bytes, matching kFrag1 to
  // kFrag3.
  w.SetFragmentSize(4);
  const V body = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'};
  ASSERT_TRUE(w.Add(MT_CLIENT_CONFIG, body));
  ASSERT_TRUE(w.Add(MT_AUTH_ACK, V{}));
  // An empty AUTH_ACK is a bare 4-byte header of type 19.
  V want = Cat({kFrag1, kFrag2, kFrag3, V{0x10, 19, 0, 4}});
  // The fragments start at offsets 0, 16 and 32, so their id bytes are 6-7, 22-23 and 38-39. The
  // writer numbers this message 1, where the fixtures use 7.
  for (size_t i : {6u, 7u, 22u, 23u, 38u, 39u}) want[i] = i % 2 ? 1 : 0;  // message id 1
  EXPECT_EQ(V(w.Pending().begin(), w.Pending().end()), want);
  MessageReader r;
  std::string fault;
  const std::vector<Seen> got = Drain(r, {V(w.Pending().begin(), w.Pending().end())}, &fault);
  ASSERT_EQ(got.size(), 2u) << fault;
  EXPECT_EQ(got[0], (Seen{24, true, body}));
}

TEST(ApplianceBuilders, MatchHandWrittenBytes) {
  Scenario s;
  std::string error;
  for (const char* l : {"grant esp gcm suspend lz4=1500", "configword 0x0102", "mode 1", "idle 600",
                        "dns 10.0.0.53", "suffix corp", "ext A=1"})
    ASSERT_TRUE(ParseScenarioLine(l, &s, &error)) << l << ": " << error;
  const V capex = {0, 4, 0, 0,                                  // 4 options
                   0, 1, 0, 0, 0, 1, 0, 4, 1, 0, 0, 0,          // ADDR_MODE 1
                   0, 5, 0, 0, 0, 1, 0, 4, 1, 0, 0, 0,          // ESP_TUNNEL 1
                   0, 8, 0, 0, 0, 4, 0, 4, 0, 0, 0x05, 0xdc,    // LZ4 threshold 1500
                   0, 11, 0, 0, 0, 2, 0, 4, 0, 0x0b, 0, 0};     // ESP_FLAGS 1|2|8
  // The LZ4 value 1500 is 0x05dc, the last two bytes of its option entry.
  EXPECT_EQ(CapexReply(s, 1).Data(), capex);

  const V dns12 = {2, 0, 0, 0, 10, 0, 0, 53, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // Each text record gives the text's length, then its padded size. "corp" fills 8 bytes counting
  // its 4-byte head, and "A=1" has length 3 in an area of 4.
  const V tail = {0, 4, 0, 8, 'c', 'o', 'r', 'p', 0, 0, 0, 0,   // suffix
                  0, 10, 1, 0, 0, 3, 0, 4, 'A', '=', '1', 0};   // extension attribute text
  // The configword 0x0102 opens the body as bytes 1, 2. Bytes 2, 0x58 are 600 big-endian, from the
  // idle line.
  const V v12 = Cat({{1, 2, 1, 1, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0x58, 10, 200, 0, 5}, V(16, 0), dns12, tail});
  EXPECT_EQ(ConfigBody(s.config, false).Data(), v12);
  // With true the DNS address sits as four raw bytes after the fixed fields, with no 16-byte zero
  // block and no 20-byte record.
  const V v11 = Cat({{1, 2, 1, 1, 0, 0, 1, 24, 0, 0, 0, 1, 0, 0, 2, 0x58, 10, 200, 0, 5, 10, 0, 0, 53}, tail});
  EXPECT_EQ(ConfigBody(s.config, true).Data(), v11);

  // The '|' splits caption from text. The numbers 1, 2, 3 land in bytes 3-5 of the body.
  ASSERT_TRUE(ParseScenarioLine("alert msgbox 1 2 3 Cap|Hello", &s, &error));
  const V box = {1, 0, 0, 1, 2, 3, 0, 0, 0, 5, 0, 8, 'H', 'e', 'l', 'l', 'o', 0, 0, 0,  // text area L = 8
                 0, 3, 0, 4, 'C', 'a', 'p', 0};                                         // caption at 16 + L
  EXPECT_EQ(AlertBody(s.actions.back()).Data(), box);
  ASSERT_TRUE(ParseScenarioLine("alert access 7 ab c", &s, &error));
  // The number 7 sits in byte 4 and the string count 2 in byte 7. Each string follows as length,
  // padded size 4 and text: "ab" with length 2, "c" with length 1.
  const V access = {2, 0, 0, 0, 7, 0, 0, 2, 0, 2, 0, 4, 'a', 'b', 0, 0, 0, 1, 0, 4, 'c', 0, 0, 0};
  EXPECT_EQ(AlertBody(s.actions.back()).Data(), access);
}

TEST(ApplianceBuilders, EspKeyLengthFollowsCipherAndHmac) {
  struct Case {
    uint8_t cipher, hmac;
    size_t length;
  } cases[] = {{1, 2, 2 * 16 + 2 * 20}, {2, 3, 2 * 32 + 2 * 32}, {1, 5, 2 * 16 + 2 * 64}, {3, 0, 40},
               {4, 9, 72}, {1, 0, 0}, {1, 6, 0}, {5, 1, 0}};
  for (const Case& c : cases) EXPECT_EQ(EspKeyLength(c.cipher, c.hmac), c.length) << int(c.cipher) << "/" << int(c.hmac);
}

TEST(ApplianceScenario, ParsesDirectivesAndRefusesBadOnes) {
  Scenario s;
  std::string error;
  // The list includes an indented comment and an empty line, which must also be accepted.
  for (const char* l : {"version 1.1", "tunnel-id 77", "token 00112233445566778899aabbccddeeff", "addr-mode 2",
                        "esp-config spi-in=5 port=4501 cipher=1 hmac=2 key-length=3", "vip6 fd00::5", "vip4 none",
                        "wins 10.0.0.9", "exclude fd00::1", "rule RANGE=1.0.0.0,255.255.255.255",
                        "attr 6 string NAT-pool", "attr 7 binary 01", "attr 9 2", "ssl-mtu 1400", "fragment 100",
                        "at team stall", "expect-esp nack", "   # a comment", "", "shutdown 12 resume later",
                        "expect-shutdown 4", "wait-data 3", "send 10010005ff", "alert log 1 3 2 some text"})
    EXPECT_TRUE(ParseScenarioLine(l, &s, &error)) << l << ": " << error;
  EXPECT_EQ(s.minor, 1);
  EXPECT_EQ(s.tunnelId, 77u);
  EXPECT_EQ(s.esp.port, 4501);
  EXPECT_EQ(s.esp.keyLength, 3);
  EXPECT_FALSE(s.config.hasVip4);
  // The three attr lines each add one attribute, whatever their form.
  EXPECT_EQ(s.config.attrs.size(), 3u);
  EXPECT_EQ(s.at[static_cast<size_t>(Step::kTeam)], AtWhat::kStall);
  // The lines before shutdown add no action, and the five from shutdown on add one each, in order.
  ASSERT_EQ(s.actions.size(), 5u);
  EXPECT_EQ(s.actions[0].text, "resume later");
  EXPECT_EQ(s.actions[4].text, "some text");
  // num[2] is the third number of "alert log 1 3 2".
  EXPECT_EQ(s.actions[4].num[2], 2u);

  // The post-handshake certificate request: right after the handshake, or later.
  const struct {
    const char* line;
    uint32_t connection, probes, ms;
  } requests[] = {
      {"cert-request 3", 3, 0, 0},
      {"cert-request 2 after-probes 2", 2, 2, 0},
      {"cert-request 1 after-ms 500", 1, 0, 500},
  };
  ASSERT_TRUE(ParseScenarioLine("actions-on 2", &s, &error)) << error;
  EXPECT_EQ(s.actionsConnection, 2u);
  ASSERT_TRUE(ParseScenarioLine("hold-hello 2 1500", &s, &error)) << error;
  EXPECT_EQ(s.holdHelloConnection, 2u);
  EXPECT_EQ(s.holdHelloMs, 1500u);
  EXPECT_EQ(s.holdHelloUntil, "");
  // A second hold-hello overwrites the connection, delay and path of the first.
  ASSERT_TRUE(ParseScenarioLine("hold-hello 3 20000 until /tmp/go", &s, &error)) << error;
  EXPECT_EQ(s.holdHelloConnection, 3u);
  EXPECT_EQ(s.holdHelloUntil, "/tmp/go");
  // Each cert-request line sets all three fields, so a line without a delay word puts probes and
  // ms back to 0.
  for (const auto& r : requests) {
    ASSERT_TRUE(ParseScenarioLine(r.line, &s, &error)) << r.line << ": " << error;
    EXPECT_EQ(s.certRequestConnection, r.connection) << r.line;
    EXPECT_EQ(s.certRequestAfterProbes, r.probes) << r.line;
    EXPECT_EQ(s.certRequestAfterMs, r.ms) << r.line;
  }

  // These run against the filled scenario above. They include a short version and token, an octet
  // above 255, zero counts and connections, missing values and extra words.
  for (const char* l : {"version 1", "token 0011", "grant everything", "esp-config mode=300", "dns 10.0.0.300",
                        "vip4 fd00::1", "attr x string a", "attr 7 binary 0g", "fragment 0", "at nowhere stall",
                        "alert beep", "shutdown", "echo-data maybe", "close now", "frobnicate",
                        "cert-request 0", "cert-request 2 after-probes 0", "cert-request 2 later 3",
                        "cert-request 2 after-ms 5 more", "cert-request 2 after-ms", "actions-on 0",
                        "actions-on two", "hold-hello 2", "hold-hello 0 10", "hold-hello 2 0",
                        "hold-hello 2 10 more", "hold-hello 2 10 until",
                        "hold-hello 2 10 until /a /b"})
    EXPECT_FALSE(ParseScenarioLine(l, &s, &error)) << l;
}

}  // namespace
