// The certificate rule against a CLNT_CERT store made by the test, and
// through a session callback.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>

#include "Linux/oskeyhooks.h"
#include "common/sslcallback.h"
#include "common/vqssl.h"
#include "logon/evaluator.h"
#include "vqssl_fixture.h"

namespace {

using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, sslptr::Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
// This text is written as rc/certstore.key and also used as the password of alice's PKCS#12 file,
// so the store that Initialize opens can read that file.
const char kStorePass[] = "00112233445566778899aabbccddeeff";

std::string B64(const std::vector<uint8_t>& bytes) {
  std::string out;
  VQSsl::Base64Encode(bytes.data(), static_cast<uint32_t>(bytes.size()), &out);
  return out;
}

// The rule parameter names an issuer as the Base64 of the DER subject name. i2d_X509_NAME with a
// null output pointer allocates the buffer, which is released with OPENSSL_free.
std::string NameB64(X509* cert) {
  unsigned char* der = nullptr;
  int len = i2d_X509_NAME(X509_get_subject_name(cert), &der);
  std::vector<uint8_t> bytes(der, der + len);
  OPENSSL_free(der);
  return B64(bytes);
}

std::string CertB64(X509* cert) {
  std::string out;
  VQSsl::X509ToB64(cert, &out);
  return out;
}

// The signature is checked over the raw data with no digest set, which matches how KeySigner::Sign
// produces it. Text that is not Base64 counts as not verifying. The error queue is cleared so that
// a failed verify leaves nothing behind for later OpenSSL calls.
bool Verifies(X509* cert, const std::string& data, const std::string& signatureB64) {
  BufMemPtr sig;
  if (!VQSsl::Base64Decode(signatureB64.c_str(), &sig)) return false;
  EvpPkeyPtr key(X509_get_pubkey(cert));
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
            EVP_PKEY_verify(ctx.get(), reinterpret_cast<const uint8_t*>(sig->data), sig->length,
                            reinterpret_cast<const uint8_t*>(data.data()), data.size()) == 1;
  ERR_clear_error();
  return ok;
}

// Answers with a copy of the given certificate and key, or nothing.
class FakeSession : public SslCallback {
 public:
  void HandleSslMsg(int, int, int, const void*, size_t) override {}
  void HandleSslInfo(int, int) override {}
  bool AcceptCertificate(X509_STORE_CTX*) override { return false; }
  bool VerifyDomain(X509*) override { return false; }
  // The method counts every call and records how many CA names were offered, or -1 when the list
  // is null. Each certificate and key it hands out gets its own reference, so the test's copies
  // stay valid after the receiver frees them.
  bool GetClientCert(STACK_OF(X509_NAME) * names, X509** cert, EVP_PKEY** key) override {
    ++asked;
    namesSeen = names ? sk_X509_NAME_num(names) : -1;
    if (!answerCert) return false;
    X509_up_ref(answerCert);
    EVP_PKEY_up_ref(answerKey);
    *cert = answerCert;
    *key = answerKey;
    return true;
  }
  // With no sent chain the result stays null. Otherwise a new stack receives a referenced copy of
  // each certificate in order, duplicates included.
  void TakeClientChain(STACK_OF(X509) * *chain) override {
    *chain = nullptr;
    if (sentChain.empty()) return;
    *chain = sk_X509_new_null();
    for (X509* c : sentChain) {
      X509_up_ref(c);
      sk_X509_push(*chain, c);
    }
  }
  // Signing always fails, so a plain FakeSession never yields a signature.
  int32_t Sign(X509*, const uint8_t*, uint32_t, uint8_t*, uint32_t, int32_t) override { return -1; }

  X509* answerCert = nullptr;
  std::vector<X509*> sentChain;  // the rest of the chain the user sent
  EVP_PKEY* answerKey = nullptr;
  int asked = 0;
  int namesSeen = 0;
};

class CertRule : public testing::Test {
 protected:
  // The CA, the other CA, and alice and bob (both signed by the CA) are made first. Then come the
  // store key in rc and alice's PKCS#12 file holding the CA in uc/CLNT_CERT. Initialize must run
  // last because it reads both directories. Any failure only clears ok_.
  static void SetUpTestSuite() {
    fx_ = new ssltest::TempDir();
    const std::string d = fx_->path();
    ok_ = ssltest::MakeCert(d, {"ca", "/CN=QV Rule CA", "", "", true}) &&
          ssltest::MakeCert(d, {"other", "/CN=QV Other CA", "", "", true}) &&
          ssltest::MakeCert(d, {"alice", "/CN=alice", "", "ca", false, "clientAuth"}) &&
          ssltest::MakeCert(d, {"bob", "/CN=bob", "", "ca", false, "clientAuth"});
    mkdir((d + "/rc").c_str(), 0755);
    mkdir((d + "/uc").c_str(), 0700);
    mkdir((d + "/uc/CLNT_CERT").c_str(), 0700);
    ok_ = ok_ && ssltest::WriteFile(d + "/rc/certstore.key", kStorePass) &&
          ssltest::MakePkcs12(d, "alice", kStorePass, false, {"ca"}, d + "/uc/CLNT_CERT/alice.p12");
    VQSsl::SetStorePassOwner(geteuid());
    ok_ = ok_ && VQSsl::Initialize(d + "/rc", d + "/uc");
  }
  static void TearDownTestSuite() {
    VQSsl::UnInitialize();
    delete fx_;
  }
  // A failed fixture makes each test fail here instead of working on missing files.
  void SetUp() override {
    if (!ok_) GTEST_FAIL() << "fixture certificates could not be made";
    alice_ = ssltest::LoadPem(*fx_ / "alice.pem");
    ca_ = ssltest::LoadPem(*fx_ / "ca.pem");
    other_ = ssltest::LoadPem(*fx_ / "other.pem");
  }
  // Evaluate must succeed even when the rule is not met. The caller receives the met flag and the
  // sub-results, which hold the Base64 certificates and any signature.
  std::vector<std::string> Rule(Evaluator& ev, const std::string& param, bool* met) {
    Literal rule("c=CERTIFICATE,1");
    rule.param = param;
    EXPECT_TRUE(ev.Evaluate(&rule));
    *met = rule.result;
    return rule.subResults;
  }
  EvpPkeyPtr Key(const std::string& name) {
    FilePtr f(fopen((*fx_ / (name + ".key")).c_str(), "r"));
    return EvpPkeyPtr(f ? PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr) : nullptr);
  }

  static ssltest::TempDir* fx_;
  static bool ok_;
  X509Ptr alice_, ca_, other_;
};
ssltest::TempDir* CertRule::fx_ = nullptr;
bool CertRule::ok_ = false;

// Signs with a key it holds, for the certificate it was registered with.
class KeySigner : public FakeSession {
 public:
  // The key is refused for any certificate it does not match. On success the method returns the
  // signature length, which EVP_PKEY_sign has bounded by the capacity; on failure it returns -1.
  // The padding of the last call is kept for the test.
  int32_t Sign(X509* cert, const uint8_t* data, uint32_t length, uint8_t* out, uint32_t capacity,
               int32_t padding) override {
    ++signs;
    lastPadding = padding;
    if (X509_check_private_key(cert, key) != 1) return -1;
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    size_t n = capacity;
    bool ok = ctx && EVP_PKEY_sign_init(ctx.get()) == 1 &&
              EVP_PKEY_sign(ctx.get(), out, &n, data, length) == 1;
    ERR_clear_error();
    return ok ? static_cast<int32_t>(n) : -1;
  }
  EVP_PKEY* key = nullptr;
  int signs = 0;
  int32_t lastPadding = 0;
};

TEST_F(CertRule, FromTheStore) {
  Evaluator ev({}, "/nonexistent", geteuid());
  const std::string issuer = NameB64(ca_.get());
  const std::string spaces(64, ' ');
  struct Case {
    std::string param;
    bool chain;
    std::string signedData;  // signed when a signer is registered; empty: never
  } cases[] = {
      {"TRUE,," + issuer, true, ""},
      {"true,anything," + issuer, true, ""},  // any other key-check text skips the check
      {"TRUE,," + issuer + ",challenge-1", true, "challenge-1"},
      {"TRUE,," + issuer + "," + spaces + "TLS 1.3, client CertificateVerify", true, ""},
      {"TRUE,," + issuer + "," + std::string(Evaluator::kMaxSignData + 1, 'x'), true, ""},
      {"TRUE,," + issuer + "," + std::string(Evaluator::kMaxSignData, 'x'), true,
       std::string(Evaluator::kMaxSignData, 'x')},
      {"TRUE,," + NameB64(other_.get()), false, ""},
      {"TRUE,,!!not base64!!", false, ""},
      {"TRUE,,Z2FyYmFnZQ==", false, ""},  // Base64, but not a DER name
      {"", false, ""},
  };
  // Without a registered signer the stored key signs nothing: the appliance
  // chooses the data. Then with a signer registered for another copy of
  // alice's certificate (as the session registers the user's).
  if (!KeyHooksInstalled()) InstallKeyHooks();
  EvpPkeyPtr aliceKey = Key("alice");
  ASSERT_TRUE(aliceKey);
  KeySigner signer;
  signer.key = aliceKey.get();
  EVP_PKEY* registeredKey = nullptr;
  // The first pass runs with no signer and the second registers one for a duplicate of alice's
  // certificate. That registration stays in force until registeredKey is freed.
  for (bool registered : {false, true}) {
    if (registered) {
      X509Ptr copy(X509_dup(alice_.get()));
      ASSERT_TRUE(RegisterSignerKey(copy.get(), &signer, &registeredKey));
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.param.substr(0, 80) + (registered ? " (signer)" : ""));
      bool met = false;
      std::vector<std::string> subs = Rule(ev, c.param, &met);
      EXPECT_EQ(met, c.chain);
      if (!c.chain) {
        EXPECT_TRUE(subs.empty());
        continue;
      }
      ASSERT_GE(subs.size(), 1u);
      EXPECT_EQ(subs[0], CertB64(alice_.get()));
      // Only cases whose signedData is not empty produce a signature, and only after registration.
      // In the second pass that means challenge-1 and the text of exactly kMaxSignData bytes, so
      // the signer is called twice in total.
      const bool signs = registered && !c.signedData.empty();
      ASSERT_EQ(subs.size(), signs ? 3u : 2u);  // alice, the CA of her file, the signature
      EXPECT_EQ(subs[1], CertB64(ca_.get()));
      if (signs) {
        EXPECT_TRUE(Verifies(alice_.get(), c.signedData, subs.back()));
      }
    }
  }
  EXPECT_EQ(signer.signs, 2);
  EXPECT_EQ(signer.lastPadding, 1);
  // Once the registration has ended, the same challenge yields only alice and the CA, and the sign
  // count stays at 2.
  EVP_PKEY_free(registeredKey);  // ends the registration
  bool met = false;
  EXPECT_EQ(Rule(ev, "TRUE,," + issuer + ",challenge-1", &met).size(), 2u);
  EXPECT_EQ(signer.signs, 2);
}

TEST_F(CertRule, ThroughTheSessionCallback) {
  Evaluator ev({}, "/nonexistent", geteuid());
  FakeSession session;
  ev.SetSslCallback(&session);
  const std::string issuer = NameB64(ca_.get());
  bool met = true;
  // The rule names one issuer, so the callback sees a list with one name.
  EXPECT_TRUE(Rule(ev, "TRUE,," + issuer, &met).empty());  // the session has none
  EXPECT_FALSE(met);
  EXPECT_EQ(session.namesSeen, 1);

  EvpPkeyPtr aliceKey = Key("alice");
  EvpPkeyPtr bobKey = Key("bob");
  ASSERT_TRUE(aliceKey && bobKey);
  session.answerCert = alice_.get();
  // With bob's key and TRUE the key check fails and nothing is reported. FALSE skips that check,
  // so the same answer is accepted with alice first.
  session.answerKey = bobKey.get();  // a key of another certificate
  EXPECT_TRUE(Rule(ev, "TRUE,," + issuer, &met).empty());
  EXPECT_FALSE(met);
  std::vector<std::string> subs = Rule(ev, "FALSE,," + issuer + ",data", &met);
  EXPECT_TRUE(met);
  ASSERT_FALSE(subs.empty());
  EXPECT_EQ(subs[0], CertB64(alice_.get()));
  // No signer is registered for the session's certificate and its key is not
  // ours to use: no signature.
  for (const std::string& s : subs) EXPECT_FALSE(Verifies(alice_.get(), "data", s));

  session.answerKey = aliceKey.get();
  subs = Rule(ev, "TRUE,," + issuer, &met);
  EXPECT_TRUE(met);
  // The callback has now been asked four times: the empty answer, bob's key with TRUE, bob's key
  // with FALSE, and alice's own key.
  EXPECT_EQ(session.asked, 4);

  // The chain the user sent is reported after the leaf, each certificate once
  // (the CA may also be known from the store).
  session.sentChain = {ca_.get(), other_.get(), ca_.get()};
  // The sent chain ca, other, ca comes back as alice, ca, other. The repeated CA is dropped and
  // the first-seen order is kept.
  subs = Rule(ev, "TRUE,," + issuer, &met);
  EXPECT_TRUE(met);
  ASSERT_EQ(subs.size(), 3u);
  EXPECT_EQ(subs[0], CertB64(alice_.get()));
  EXPECT_EQ(subs[1], CertB64(ca_.get()));
  EXPECT_EQ(subs[2], CertB64(other_.get()));
}

}  // namespace
