/*
 * Encodes IPC elements and messages byte by byte, decodes a message back into its elements, and
 * supplies a scripted sender and in-memory test certificates. Every element has a 10-byte header:
 * kind, id, then little-endian value and stored lengths. Elements walks those headers and is the
 * reverse of the encoders. ScriptedSender records each question and answers through whatever
 * script is set at that moment. MakeTestCert builds and signs an X.509 certificate, either
 * self-signed or signed by a given issuer.
 */
#include "tests/service/question_support.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include "common/streambuf.h"

namespace qtest {

namespace {
void Le32(Bytes* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Reads four bytes little-endian: b[at+3] is the most significant, so bytes 5,0,0,0 give 5.
uint32_t Rd32(const Bytes& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | b[at + static_cast<size_t>(i)];
  return v;
}
}  // namespace

Bytes Head(uint8_t kind, uint8_t id, uint32_t length, uint32_t stored) {
  Bytes b{kind, id};
  Le32(&b, length);
  Le32(&b, stored);
  return b;
}
// A byte element: value length 1 and stored length 4, padded with three zeros.
Bytes EByte(uint8_t id, uint8_t v) { return Head(3, id, 1, 4) + Bytes{v, 0, 0, 0}; }
Bytes EU64(uint8_t id, uint64_t v) {
  Bytes b = Head(4, id, 8, 8);
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}
Bytes ERawNumber(uint8_t id, const Bytes& value) {
  // An empty value still gets 4 stored bytes, and other sizes round up: 5 gives 8, 4 gives 4.
  uint32_t stored = value.empty() ? 4 : (static_cast<uint32_t>(value.size()) + 3) & ~3u;
  Bytes b = Head(3, id, static_cast<uint32_t>(value.size()), stored) + value;
  b.resize(b.size() + stored - value.size(), 0);
  return b;
}
Bytes EText(uint8_t id, const std::string& s) {
  // Rounding size+4 down leaves at least one zero after the text: "" and "abc" store 4, "abcd"
  // stores 8.
  uint32_t stored = (static_cast<uint32_t>(s.size()) + 4) & ~3u;
  Bytes b = Head(2, id, static_cast<uint32_t>(s.size()), stored) + Bytes(s.begin(), s.end());
  b.resize(b.size() + stored - s.size(), 0);
  return b;
}
Bytes EBytes(uint8_t id, const Bytes& v) {
  uint32_t stored = v.empty() ? 4 : (static_cast<uint32_t>(v.size()) + 3) & ~3u;
  Bytes b = Head(1, id, static_cast<uint32_t>(v.size()), stored) + v;
  b.resize(b.size() + stored - v.size(), 0);
  return b;
}
Bytes Msg(uint8_t type, const Bytes& elements, uint16_t ipcId, uint8_t version) {
  // The header is version, type, then the IPC id as two little-endian bytes.
  Bytes h{version, type, static_cast<uint8_t>(ipcId), static_cast<uint8_t>(ipcId >> 8)};
  Le32(&h, static_cast<uint32_t>(8 + elements.size()));
  return h + elements;
}

std::vector<Element> Elements(const Bytes& message, size_t offset) {
  std::vector<Element> out;
  size_t at = offset;
  // Starts at offset, where 8 skips the header, and needs 10 bytes for each element header.
  while (at + 10 <= message.size()) {
    Element e{message[at], message[at + 1], {}, Rd32(message, at + 6)};
    uint32_t length = Rd32(message, at + 2);
    // Stops at the first element whose stored bytes run past the message or whose value length
    // exceeds its stored length, so elements after a bad one are never returned.
    if (at + 10 + e.stored > message.size() || length > e.stored) break;
    e.value.assign(message.begin() + static_cast<long>(at + 10),
                   message.begin() + static_cast<long>(at + 10 + length));
    out.push_back(std::move(e));
    // Advances by the header plus the stored length, so padding is skipped.
    at += 10 + out.back().stored;
  }
  return out;
}

std::unique_ptr<StreamBuf> ScriptedSender::SendAndWait(std::span<uint8_t> message) {
  Bytes q(message.begin(), message.end());
  Script s;
  {
    // The question is recorded and the script copied under the lock. The copy is called after the
    // lock is released, so the script runs without holding it.
    std::lock_guard<std::mutex> hold(lock);
    questions.push_back(q);
    s = script;
  }
  // With no script set the reply is null, which stands for a dropped link.
  return s ? s(q) : nullptr;
}

std::unique_ptr<StreamBuf> Reply(const Bytes& message) {
  auto b = std::make_unique<StreamBuf>();
  b->Assign(message.data(), message.size());
  return b;
}

TestCert MakeTestCert(const std::string& cn, const std::string& kind,
                      const std::vector<std::string>& dc, const TestCert* issuer,
                      const std::string& dnsSan) {
  TestCert out;
  EVP_PKEY* key = nullptr;
  // Any kind other than "rsa" or "p256" yields an Ed25519 key.
  if (kind == "rsa")
    key = EVP_RSA_gen(2048);
  else if (kind == "p256")
    key = EVP_EC_gen("P-256");
  else
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  out.key.reset(key);
  X509* x = X509_new();
  out.cert.reset(x);
  // Version value 2 is X.509 v3, which extensions such as subjectAltName require.
  X509_set_version(x, 2);
  // The static counter gives each certificate of the run its own serial, starting at 1001.
  static long serial = 1000;
  ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
  // Valid from one hour in the past, so small clock differences do not make it not yet valid,
  // until a year ahead.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  for (const std::string& d : dc)
    X509_NAME_add_entry_by_txt(name, "DC", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(d.c_str()), -1, -1, 0);
  if (!cn.empty())
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Without an issuer the issuer name is the subject itself, making the certificate self-signed.
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->cert.get()) : name);
  if (!dnsSan.empty()) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The extension context names the signing certificate as issuer and x as subject.
    X509V3_set_ctx(&ctx, issuer ? issuer->cert.get() : x, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext =
        X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, ("DNS:" + dnsSan).c_str());
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  EVP_PKEY* signer = issuer ? issuer->key.get() : key;
  // Ed25519 signs without a separate digest, so the digest must be null for that key type; other
  // keys use SHA-256.
  const EVP_MD* md = EVP_PKEY_get_base_id(signer) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  X509_sign(x, signer, md);
  return out;
}

Bytes Der(X509* cert) {
  unsigned char* der = nullptr;
  // i2d_X509 allocates the encoding. A negative result gives an empty byte vector, and the buffer
  // is freed either way.
  int n = i2d_X509(cert, &der);
  Bytes b(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  return b;
}

}  // namespace qtest
