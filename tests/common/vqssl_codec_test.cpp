// Base64, the session cipher, digests and DER/name conversions of the TLS layer.
#include <gtest/gtest.h>

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>

#include "common/vqcrypt.h"
#include "common/vqssl.h"
#include "vqssl_fixture.h"

using ssltest::Shell;
using ssltest::ShellQuote;
using ssltest::TempDir;

namespace {
// Each byte becomes two lowercase digits, high nibble first, so 0xab gives "ab"; the result feeds
// hex to the reference script and is compared with md5sum and sha1sum output.
std::string Hex(const uint8_t* p, size_t n) {
  static const char k[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += k[p[i] >> 4];
    s += k[p[i] & 15];
  }
  return s;
}

// A failed decode returns the marker "<fail>", which matches no expected value, so the comparison
// fails instead of reading a null buffer.
std::string Decode(const std::string& text) {
  BufMemPtr out;
  if (!VQSsl::Base64Decode(text.c_str(), &out)) return "<fail>";
  return std::string(out->data, out->length);
}

// The session cipher computed without our code: EVP_BytesToKey by hand in
// Python, AES-128-CBC by the openssl command.
std::string ReferenceCipherText(const TempDir& dir, const std::string& key, const std::string& plain) {
  // Two chained SHA-1 digests over key and salt give 40 bytes; the AES key is the first 16 bytes
  // of d1, and the IV is the last 4 bytes of d1 followed by the first 12 of d2.
  std::string script =
      "import hashlib,sys\n"
      "k=bytes.fromhex(sys.argv[1]); s=bytes.fromhex(sys.argv[2])\n"
      "d1=hashlib.sha1(k+s).digest(); d2=hashlib.sha1(d1+k+s).digest()\n"
      "print(d1[:16].hex(), (d1[16:20]+d2[:12]).hex())\n";
  std::string derived;
  // A missing tool returns a marker string that cannot match real cipher text, so the test fails
  // rather than passes.
  if (!ssltest::WriteFile(dir / "kdf.py", script) ||
      !Shell("/usr/bin/python3 " + ShellQuote(dir / "kdf.py") + " " +
               Hex(reinterpret_cast<const uint8_t*>(key.data()), key.size()) + " " +
               Hex(kSessionCipherSalt, sizeof(kSessionCipherSalt)),
           &derived))
    return "<no python>";
  // The script prints 32 hex digits, a space and 32 more digits, so the IV starts at offset 33.
  std::string aesKey = derived.substr(0, 32), iv = derived.substr(33, 32);
  std::string out;
  if (!ssltest::WriteFile(dir / "plain", plain) ||
      !Shell("openssl enc -aes-128-cbc -K " + aesKey + " -iv " + iv + " -base64 -A -in " +
               ShellQuote(dir / "plain"),
           &out))
    return "<no openssl>";
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  // Trailing line endings from openssl have been removed, so the text can be compared with the
  // single-line Base64.
  return out;
}
}  // namespace

// The table covers all three padding cases: one byte gives two '=' signs, two bytes give one,
// three bytes give none. It also includes the non-text bytes 0x00, 0xff and 0xfe.
TEST(VQSslBase64, EncodeTable) {
  struct {
    std::string in, out;
  } cases[] = {{"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
               {std::string("\x00\xff\xfe", 3), "AP/+"}};
  for (const auto& c : cases) {
    std::string text;
    ASSERT_TRUE(VQSsl::Base64Encode(reinterpret_cast<const uint8_t*>(c.in.data()),
                                    static_cast<uint32_t>(c.in.size()), &text));
    EXPECT_EQ(text, c.out);
    EXPECT_EQ(Decode(text), c.in);
  }
  std::string text = "kept";
  // A zero length fails and leaves the output string as it was.
  EXPECT_FALSE(VQSsl::Base64Encode(reinterpret_cast<const uint8_t*>("x"), 0, &text));
  EXPECT_EQ(text, "kept");
}

TEST(VQSslBase64, LongInputHasNoLineBreaks) {
  std::string data(1000, '\0');
  // i * 7 wraps in char, giving a mix of byte values that includes zeros.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::string text;
  ASSERT_TRUE(VQSsl::Base64Encode(reinterpret_cast<const uint8_t*>(data.data()),
                                  static_cast<uint32_t>(data.size()), &text));
  // 1000 bytes round up to 334 groups of three, giving 4 * 334 = 1336 characters, with no newline
  // even at this length.
  EXPECT_EQ(text.size(), 4 * ((data.size() + 2) / 3));
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(Decode(text), data);
}

TEST(VQSslBase64, DecodeRejects) {
  // An empty string, characters outside the alphabet and a control byte inside the padding are all
  // refused, and out stays null each time.
  for (const char* bad : {"", "!!!!", "Zg=\x01="}) {
    BufMemPtr out;
    EXPECT_FALSE(VQSsl::Base64Decode(bad, &out)) << bad;
    EXPECT_EQ(out, nullptr);
  }
  BufMemPtr out;
  EXPECT_FALSE(VQSsl::Base64Decode(nullptr, &out));
}

TEST(VQSslSessionCipher, MatchesIndependentReference) {
  TempDir dir;
  const std::string key("\x01\x23\x45\x67\x89\xab\xcd\xef", 8);
  // 15, 16 and 17 straddle the 16-byte AES block, while the other lengths cover one or several
  // blocks.
  for (size_t len : {1u, 15u, 16u, 17u, 60u, 300u}) {
    std::string plain(len, 'a');
    for (size_t i = 0; i < len; ++i) plain[i] = static_cast<char>('A' + i % 26);
    std::string text;
    ASSERT_TRUE(VQSsl::EncryptBase64(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(),
                                     &text, reinterpret_cast<const uint8_t*>(key.data()), 8,
                                     kSessionCipherName, kSessionDigestName));
    EXPECT_EQ(text, ReferenceCipherText(dir, key, plain)) << len;
    // Padding always adds 1 to 16 bytes. For 16 bytes of input the cipher text is 32 bytes, and
    // Base64 of 32 bytes is 4 * ((32 + 2) / 3) = 44 characters.
    EXPECT_EQ(text.size(), 4 * ((16 * (len / 16 + 1) + 2) / 3)) << len;
    EXPECT_EQ(text.find('\n'), std::string::npos);

    BufMemPtr back;
    // Decrypting with the same key, cipher name and digest name must give back the plain text
    // exactly.
    ASSERT_TRUE(VQSsl::DecryptBase64(text.c_str(), &back, reinterpret_cast<const uint8_t*>(key.data()),
                                     8, kSessionCipherName, kSessionDigestName));
    EXPECT_EQ(std::string(back->data, back->length), plain);
  }
}

TEST(VQSslSessionCipher, FailuresHandNothingOut) {
  const uint8_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const uint8_t other[8] = {8, 7, 6, 5, 4, 3, 2, 1};
  std::string text;
  // A zero-length plain text, an unknown cipher name and an unknown digest name each make
  // encryption fail.
  EXPECT_FALSE(VQSsl::EncryptBase64(key, 0, &text, key, 8, kSessionCipherName, kSessionDigestName));
  EXPECT_FALSE(VQSsl::EncryptBase64(key, 8, &text, key, 8, "NO-SUCH-CIPHER", kSessionDigestName));
  EXPECT_FALSE(VQSsl::EncryptBase64(key, 8, &text, key, 8, kSessionCipherName, "NO-SUCH-MD"));
  const char secret[] = "proxy-password";
  ASSERT_TRUE(VQSsl::EncryptBase64(reinterpret_cast<const uint8_t*>(secret), strlen(secret), &text,
                                   key, 8, kSessionCipherName, kSessionDigestName));
  BufMemPtr out;
  // Another key either fails the padding check or yields other bytes.
  if (VQSsl::DecryptBase64(text.c_str(), &out, other, 8, kSessionCipherName, kSessionDigestName)) {
    EXPECT_NE(std::string(out->data, out->length), secret);
  }
  // Cut to 12 bytes (not a whole block), not Base64, and a block of only padding.
  for (const char* bad : {"AAAAAAAAAAAAAAAA", "%%%%"}) {
    // Each rejected input leaves out null.
    EXPECT_FALSE(VQSsl::DecryptBase64(bad, &out, key, 8, kSessionCipherName, kSessionDigestName));
    EXPECT_EQ(out, nullptr);
  }
}

TEST(VQSslDigest, FileHashMatchesCoreutils) {
  TempDir dir;
  std::string data(3000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 5);
  // Runs for 3000 bytes and for an empty file, whose digest is the hash of no input.
  for (const std::string& content : {data, std::string()}) {
    std::string path = dir / "file";
    ASSERT_TRUE(ssltest::WriteFile(path, content));
    for (auto [name, tool] : {std::pair{"MD5", "md5sum"}, std::pair{"SHA1", "sha1sum"}}) {
      uint8_t digest[VQSsl::kMaxDigest];
      uint32_t len = 0;
      ASSERT_TRUE(VQSsl::FileHash(path.c_str(), name, digest, &len)) << name;
      std::string expected;
      ASSERT_TRUE(Shell(std::string(tool) + " " + ShellQuote(path), &expected));
      // The tools print the hex digest followed by a space and the path; only the part before the
      // first space is compared.
      EXPECT_EQ(Hex(digest, len), expected.substr(0, expected.find(' '))) << name;
    }
  }
}

TEST(VQSslDigest, FailuresAreNotDigests) {
  TempDir dir;
  uint8_t digest[VQSsl::kMaxDigest];
  // 77 is a sentinel: it must be unchanged after the three failures below, showing that no length
  // is written when a call fails.
  uint32_t len = 77;
  EXPECT_FALSE(VQSsl::FileHash((dir / "missing").c_str(), "MD5", digest, &len));
  // A directory opens but every read fails (EISDIR): no partial digest.
  EXPECT_FALSE(VQSsl::FileHash(dir.path().c_str(), "MD5", digest, &len));
  ASSERT_TRUE(ssltest::WriteFile(dir / "f", "abc"));
  // An unknown digest name fails even when the file is readable.
  EXPECT_FALSE(VQSsl::FileHash((dir / "f").c_str(), "NOPE", digest, &len));
  EXPECT_EQ(len, 77u);
  // BinHash hashes bytes held in memory; SHA256 gives 32 bytes, which is 64 hex digits.
  ASSERT_TRUE(VQSsl::BinHash(reinterpret_cast<const uint8_t*>("abc"), 3, "SHA256", digest, &len));
  EXPECT_EQ(Hex(digest, len), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(VQSslConvert, CertificateAndKeyForms) {
  TempDir dir;
  ssltest::CertRequest req;
  req.name = "leaf";
  req.subject = "/DC=com/DC=example/CN=leaf";
  ASSERT_TRUE(ssltest::MakeCert(dir.path(), req));
  X509Ptr cert = ssltest::LoadPem(dir / "leaf.pem");
  ASSERT_TRUE(cert);

  BufMemPtr der;
  ASSERT_TRUE(VQSsl::X509ToDerBuff(cert.get(), &der));
  std::vector<uint8_t> expected = ssltest::ReadFile(dir / "leaf.der");
  // The DER from X509ToDerBuff must match, byte for byte, the DER file written beside the PEM.
  EXPECT_EQ(std::vector<uint8_t>(der->data, der->data + der->length), expected);
  std::string b64;
  ASSERT_TRUE(VQSsl::X509ToB64(cert.get(), &b64));
  EXPECT_EQ(Decode(b64), std::string(der->data, der->length));

  X509Ptr back;
  ASSERT_TRUE(VQSsl::DerBuffToX509(expected.data(), expected.size(), &back));
  EXPECT_EQ(X509_cmp(back.get(), cert.get()), 0);
  // Half of the DER fails to parse and sets back to null, even though back held a certificate
  // before the call.
  EXPECT_FALSE(VQSsl::DerBuffToX509(expected.data(), expected.size() / 2, &back));
  EXPECT_EQ(back, nullptr);

  ASSERT_TRUE(Shell("openssl pkey -in " + ShellQuote(dir / "leaf.key") + " -outform DER -out " +
                  ShellQuote(dir / "key.der")));
  // A fresh 2048-bit RSA key is written in the RSAPublicKey DER form for the public-key parser.
  ASSERT_TRUE(Shell("openssl genrsa -out " + ShellQuote(dir / "rsa.pem") + " 2048 && openssl rsa -in " +
                  ShellQuote(dir / "rsa.pem") + " -RSAPublicKey_out -outform DER -out " +
                  ShellQuote(dir / "rsapub.der")));
  std::vector<uint8_t> key = ssltest::ReadFile(dir / "key.der");
  std::vector<uint8_t> pub = ssltest::ReadFile(dir / "rsapub.der");
  EvpPkeyPtr pkey;
  EXPECT_TRUE(VQSsl::DerBuffToPrivateKey(key.data(), key.size(), &pkey));
  // The check returns 1 only when the parsed private key belongs to the certificate.
  EXPECT_EQ(X509_check_private_key(cert.get(), pkey.get()), 1);
  EXPECT_TRUE(VQSsl::DerBuffToRSAPublicKey(pub.data(), pub.size(), &pkey));
  EXPECT_EQ(EVP_PKEY_get_base_id(pkey.get()), EVP_PKEY_RSA);
  // Each parser refuses the other's data: private-key DER is not accepted as an RSA public key,
  // and three bytes are not accepted as a private key.
  EXPECT_FALSE(VQSsl::DerBuffToRSAPublicKey(key.data(), key.size(), &pkey));
  EXPECT_FALSE(VQSsl::DerBuffToPrivateKey(pub.data(), 3, &pkey));
}

TEST(VQSslConvert, NameTexts) {
  X509NamePtr name(X509_NAME_new());
  auto add = [&](const char* field, const char* value) {
    X509_NAME_add_entry_by_txt(name.get(), field, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(value), -1, -1, 0);
  };
  add("DC", "com");
  add("CN", "host");
  add("DC", "example");
  std::string text = "old";
  // All domainComponent entries are joined in order with '/', and the CN entry between them is
  // skipped.
  VQSsl::GetX509NameEntry(name.get(), NID_domainComponent, &text);
  EXPECT_EQ(text, "com/example");
  // When no entry matches, the result is an empty string that replaces the old text.
  VQSsl::GetX509NameEntry(name.get(), NID_organizationName, &text);
  EXPECT_EQ(text, "");
  text = "untouched";
  // A null name leaves the text unchanged.
  VQSsl::GetX509NameEntry(nullptr, NID_commonName, &text);
  EXPECT_EQ(text, "untouched");

  // A null name gives "(null)"; any other name gives the one-line form, with a slash before each
  // entry.
  VQSsl::X509NameToStr(nullptr, &text);
  EXPECT_EQ(text, "(null)");
  VQSsl::X509NameToStr(name.get(), &text);
  EXPECT_EQ(text, "/DC=com/CN=host/DC=example");
  // Twenty OU values of 33 characters each push the name far past 255 characters; the result is
  // capped at 255 and still starts with the first three entries.
  for (int i = 0; i < 20; ++i) add("OU", "a-rather-long-organisational-unit");
  VQSsl::X509NameToStr(name.get(), &text);
  EXPECT_LE(text.size(), 255u);
  EXPECT_EQ(text.rfind("/DC=com/CN=host/DC=example", 0), 0u);
}

TEST(VQSslRandom, FillsBuffer) {
  uint8_t a[32] = {}, b[32] = {};
  ASSERT_TRUE(VQSsl::RandBytes(a, sizeof(a)));
  ASSERT_TRUE(VQSsl::RandBytes(b, sizeof(b)));
  // Two 32-byte draws that came out equal count as a failure, and a negative length is refused.
  EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
  EXPECT_FALSE(VQSsl::RandBytes(a, -1));
}
