// The user-question messages against an encoder and walker written from the
// element layout: CertAccept, ClientCert, SignData and Authentication, and
// the length rule for numbers in answers.
#include "service/userquestion.h"

#include <gtest/gtest.h>

#include "common/sessioncipher.h"
#include "common/streambuf.h"
#include "logon/authenticator.h"
#include "service/IpcUtil.h"
#include "tests/service/question_support.h"

using namespace qtest;

namespace {

// Copies the buffer's bytes into a plain vector so that tests can compare and index them.
Bytes Take(const StreamBuf& b) { return Bytes(b.Data(), b.Data() + b.Length()); }
std::string Text(const Element& e) { return std::string(e.value.begin(), e.value.end()); }

// FindAnswerNumber takes a value only when it is 1, 4 or 8 bytes long, read little-endian: {1, 2,
// 0, 0} gives 0x0201, the 8-byte row gives its low 32 bits, 5, and lengths 0, 2, 3 and 5 are not
// found.
TEST(AnswerNumber, ReadByLengthOnly) {
  struct Case {
    Bytes value;
    bool found;
    uint32_t expected;
  } cases[] = {
      {{7}, true, 7},
      {{1, 2, 0, 0}, true, 0x0201},
      {{5, 0, 0, 0, 9, 0, 0, 0}, true, 5},  // the low 32 bits of 8
      {{}, false, 0},
      {{1, 0}, false, 0},
      {{1, 0, 0}, false, 0},
      {{1, 0, 0, 0, 0}, false, 0},
  };
  for (const Case& c : cases) {
    Bytes m = Msg(4, ERawNumber(17, c.value));
    // 99 marks the output as untouched: a lookup that finds nothing must leave v as it was.
    uint32_t v = 99;
    EXPECT_EQ(FindAnswerNumber(IpcMessageElements(m), 17, &v), c.found) << c.value.size();
    EXPECT_EQ(v, c.found ? c.expected : 99u) << c.value.size();
  }
}

// A CertAccept message is type 4 with version 0x10, bytes 4 to 7 give the whole message length,
// and its 16 elements carry ids 1 to 16 in order.
TEST(CertAcceptMsg, LayoutAndFields) {
  TestCert t = MakeTestCert("vpn.example", "rsa");
  StreamBuf out;
  ASSERT_TRUE(CreateCertAcceptMsg(&out, t.cert.get(), 18));
  Bytes m = Take(out);
  ASSERT_GE(m.size(), 8u);
  EXPECT_EQ(m[0], 0x10);
  EXPECT_EQ(m[1], 4);
  EXPECT_EQ(m[4] | m[5] << 8 | m[6] << 16 | m[7] << 24, static_cast<int>(m.size()));
  std::vector<Element> e = Elements(m);
  ASSERT_EQ(e.size(), 16u);
  for (size_t i = 0; i < e.size(); ++i) EXPECT_EQ(e[i].id, i + 1);
  EXPECT_EQ(e[0].kind, 4);
  // The first element carries the 18 passed in, as an eight-byte little-endian number.
  EXPECT_EQ(e[0].value, (Bytes{18, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Text(e[1]), "vpn.example");
  EXPECT_EQ(Text(e[6]), "vpn.example");  // self-signed: the issuer is the subject
  EXPECT_TRUE(e[5].value.empty());        // no organizationalUnitName
  EXPECT_EQ(e[5].stored, 4u);
  // Only the fingerprint text's opening "SHA1[" and its closing bracket are checked, not the
  // digest itself.
  EXPECT_EQ(Text(e[12]).rfind("SHA1[", 0), 0u);
  EXPECT_EQ(Text(e[12]).back(), ']');
  EXPECT_EQ(e[15].kind, 1);
  EXPECT_EQ(e[15].value, Der(t.cert.get()));
}

// ReadCertAcceptAnswer reads the first byte of element 17: 0, 1 and 2 come back as they are, 5
// comes back as 1, and a missing element 17 (none, or only id 16) or an empty value gives 0.
TEST(CertAcceptMsg, AnswerCodes) {
  struct Case {
    Bytes elements;
    uint8_t expected;
  } cases[] = {
      {EByte(17, 0), 0}, {EByte(17, 1), 1}, {EByte(17, 2), 2}, {EByte(17, 5), 1},
      {EU64(17, 2), 2},  {Bytes{}, 0},      {EByte(16, 2), 0},
      // Only the first byte counts, whatever the value's length.
      {ERawNumber(17, {2, 0}), 2},
      {ERawNumber(17, {0, 1, 0, 0}), 0},
      {ERawNumber(17, {0, 0, 0, 0, 2, 0, 0, 0}), 0},
      {ERawNumber(17, {1, 0, 0}), 1},
      {ERawNumber(17, {}), 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ReadCertAcceptAnswer(Msg(4, c.elements)), c.expected) << testing::PrintToString(c.elements);
}

// The type-7 message holds two top elements, the second a nested list of a count and the CA texts;
// a CA name with domain components corp and example becomes "corp/example", a name without any
// gives no text, and a null stack gives a count of 0.
TEST(ClientCertMsg, CaTextsOfDomainComponents) {
  TestCert two = MakeTestCert("ca1", "rsa", {"corp", "example"});
  TestCert none = MakeTestCert("ca2", "rsa");
  X509NameStackPtr names(sk_X509_NAME_new_null());
  sk_X509_NAME_push(names.get(), X509_NAME_dup(X509_get_subject_name(two.cert.get())));
  sk_X509_NAME_push(names.get(), X509_NAME_dup(X509_get_subject_name(none.cert.get())));
  struct Case {
    STACK_OF(X509_NAME) * names;
    std::vector<std::string> texts;
  } cases[] = {{names.get(), {"corp/example"}}, {nullptr, {}}};
  for (const Case& c : cases) {
    StreamBuf out;
    ASSERT_TRUE(CreateBuiltInClientCertMsg(&out, c.names));
    Bytes m = Take(out);
    EXPECT_EQ(m[1], 7);
    std::vector<Element> top = Elements(m);
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[0].value, Bytes{1});
    std::vector<Element> list = Elements(top[1].value, 0);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].value, Bytes{static_cast<uint8_t>(c.texts.size())});
    std::vector<Element> texts = Elements(list[1].value, 0);
    ASSERT_EQ(texts.size(), c.texts.size());
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(Text(texts[i]), c.texts[i]);
  }
}

// GetX509Chain takes element 3 as a count and element 4 as a list of DER entries: it reads no more
// than the count, takes fewer when the list runs short, passes over an entry that does not parse
// ({1, 2, 3} before a valid certificate still gives 1), and gives nothing without the count or the
// list.
TEST(ClientCertMsg, ChainReadInsideTheList) {
  TestCert a = MakeTestCert("leaf", "rsa");
  TestCert b = MakeTestCert("ca", "p256");
  const Bytes two = EBytes(0, Der(a.cert.get())) + EBytes(0, Der(b.cert.get()));
  struct Case {
    Bytes elements;
    size_t expected;
  } cases[] = {
      {EU64(5, 1) + EByte(3, 2) + EBytes(4, two), 2},
      {EU64(5, 1) + EByte(3, 3) + EBytes(4, EBytes(0, Der(a.cert.get()))), 1},  // count too big
      {EU64(5, 1) + EByte(3, 1) + EBytes(4, two), 1},                            // count first
      {EU64(5, 1) + EByte(3, 2) + EBytes(4, EBytes(0, {1, 2, 3}) + EBytes(0, Der(b.cert.get()))), 1},
      {EU64(5, 1) + EBytes(4, two), 0},  // no count
      {EU64(5, 1) + EByte(3, 2), 0},     // no list
  };
  for (const Case& c : cases) {
    std::vector<X509Ptr> chain;
    GetX509Chain(Msg(7, c.elements), &chain);
    EXPECT_EQ(chain.size(), c.expected);
  }
  // The list's first entry becomes the chain's first certificate.
  std::vector<X509Ptr> chain;
  GetX509Chain(Msg(7, cases[0].elements), &chain);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(X509_cmp(chain[0].get(), a.cert.get()), 0);
  // ReadClientCertResult gives 2 when element 5 is missing and the element's value otherwise.
  EXPECT_EQ(ReadClientCertResult(Msg(7, {})), 2u);
  EXPECT_EQ(ReadClientCertResult(Msg(7, EU64(5, 1))), 1u);
}

// The expected size reads as an 8-byte header plus, per element, a 10-byte head and its value
// stored in 8, 4 and 32 bytes: 8 + 18 + 14 + 42 = 82.
TEST(SignDataMsg, LayoutAndPrefix) {
  StreamBuf out;
  const Bytes cert{1, 2, 3, 4, 5};
  const Bytes data(32, 0xab);
  ASSERT_TRUE(CreateSignDataMsg(&out, cert, 3, data));
  Bytes m = Take(out);
  EXPECT_EQ(m.size(), 8u + (10 + 8) + 14 + (10 + 32));
  std::vector<Element> e = Elements(m);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].value, cert);
  EXPECT_EQ(e[1].value, Bytes{3});
  EXPECT_EQ(e[2].value, data);

  // 64 bytes of 0x20 followed by 'T' pass; 63 of them alone, or the same bytes with one changed to
  // 0x21, fail.
  Bytes prefixed(64, 0x20);
  prefixed.push_back('T');
  EXPECT_TRUE(HasTls13SignPrefix(prefixed));
  EXPECT_FALSE(HasTls13SignPrefix(Bytes(63, 0x20)));
  prefixed[10] = 0x21;
  EXPECT_FALSE(HasTls13SignPrefix(prefixed));
  // ReadSignResult gives 2 when element 5 is missing; a four-byte 1 reads as 1.
  EXPECT_EQ(ReadSignResult(Msg(8, {})), 2u);
  EXPECT_EQ(ReadSignResult(Msg(8, ERawNumber(5, {1, 0, 0, 0}))), 1u);
}

// A cipher whose Crypt always returns false, enough to build an Authenticator without a real
// cipher.
class NoCipher : public SessionCipher {
 public:
  bool Crypt(const char*, CryptText*, bool) override { return false; }
};

// The proxy dialog gives 10 elements: the realm third, the buttons as an eight-byte 3, then a
// field count of 3 and the field list, each entry a nested list of five whose last is the shown
// flag, 0 for the message and 1 for each prompt.
TEST(AuthenticationMsg, ProxyDialogLayout) {
  NoCipher cipher;
  Authenticator auth(&cipher);
  auth.SetRealm("proxy.test");
  auth.SetTitle("T", 0);
  auth.SetButtons(3);
  auth.AddField("IDS_PROXY_AUTH_MESSAGE proxy.test", 0x4000);
  auth.AddPrompt("IDS_PROXY_AUTH_PROMPT_USERNAME", "", 0x10001, 0);
  auth.AddPrompt("IDS_PROXY_AUTH_PROMPT_PASSWORD", "", 0x20002, 0);
  StreamBuf out;
  ASSERT_TRUE(CreateAuthMsg(&out, auth, false));
  Bytes m = Take(out);
  EXPECT_EQ(m[0], 0x10);
  EXPECT_EQ(m[1], 5);
  std::vector<Element> e = Elements(m);
  ASSERT_EQ(e.size(), 10u);
  EXPECT_EQ(Text(e[2]), "proxy.test");
  EXPECT_EQ(e[3].value, (Bytes{3, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(e[5].value, Bytes{4});
  EXPECT_EQ(e[8].value, Bytes{3});
  std::vector<Element> entries = Elements(e[9].value, 0);
  ASSERT_EQ(entries.size(), 3u);
  const uint8_t shown[] = {0, 1, 1};
  for (size_t i = 0; i < 3; ++i) {
    std::vector<Element> f = Elements(entries[i].value, 0);
    ASSERT_EQ(f.size(), 5u);
    EXPECT_EQ(f[4].value, Bytes{shown[i]});
  }

  // An Authenticator with no fields still yields all 10 elements, with a count of 0 and an empty
  // list.
  Authenticator empty(&cipher);
  StreamBuf none;
  ASSERT_TRUE(CreateAuthMsg(&none, empty, false));
  std::vector<Element> ne = Elements(Take(none));
  ASSERT_EQ(ne.size(), 10u);
  EXPECT_EQ(ne[8].value, Bytes{0});
  EXPECT_TRUE(ne[9].value.empty());
  EXPECT_EQ(ne[9].stored, 4u);
}

// One field entry of a reply: flags, name, value, a zero element 4, and element 5 only when shown
// is 0 or more; the whole is wrapped as an id-0 element of the list.
Bytes Entry(uint32_t flags, const std::string& name, const std::string& value, int shown) {
  Bytes inner = EU64(1, flags) + EText(2, name) + EText(3, value) + EU64(4, 0);
  if (shown >= 0) inner = inner + EByte(5, static_cast<uint8_t>(shown));
  return EBytes(0, inner);
}

// The reply maps element 1 to the dialog type, 2 to the title, 3 to the realm and 5 to the dialog
// result, and reads fields from list 10 only while the list lasts, whatever element 9 counts.
TEST(AuthenticationMsg, ParseReply) {
  NoCipher cipher;
  Authenticator auth(&cipher);
  const Bytes entries = Entry(0x10001, "user", "alice", 1) + Entry(0x4000, "msg", "dropped", 0);
  Bytes reply = Msg(5, EU64(1, 7) + EText(2, "title") + EText(3, "realm") + EU64(5, 1) +
                           EByte(9, 5) + EBytes(10, entries));
  ParseAuthReply(reply, &auth);
  EXPECT_EQ(auth.GetTitle(), "title");
  EXPECT_EQ(auth.GetDialogType(), 7u);
  EXPECT_EQ(auth.GetRealm(), "realm");
  EXPECT_EQ(auth.GetDlgResult(), 1u);
  ASSERT_EQ(auth.GetFields().size(), 2u);  // the count says 5, the list holds 2
  EXPECT_EQ(auth.GetFields()[0]->value, "alice");
  EXPECT_TRUE(auth.GetFields()[0]->shown);
  EXPECT_EQ(auth.GetFields()[1]->value, "");  // a plain field drops its value
  EXPECT_FALSE(auth.GetFields()[1]->shown);

  // Without element 5 the dialog result stays 0; without element 9 no fields.
  ParseAuthReply(Msg(5, EBytes(10, entries)), &auth);
  EXPECT_EQ(auth.GetDlgResult(), 0u);
  EXPECT_TRUE(auth.GetFields().empty());
  EXPECT_EQ(auth.GetResult(), 4u);
}

}  // namespace
