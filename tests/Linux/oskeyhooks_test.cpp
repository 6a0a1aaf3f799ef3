// The private-key hooks: a registered stand-in key signs through its signer
// (RSA PKCS#1, RSA-PSS as raw RSA, ECDSA), the signature verifies under the
// certificate's key, a failing signer fails the signature, unregistered keys
// sign as without hooks, and entries end with their key.
#define OPENSSL_API_COMPAT 0x10101000L

#include "Linux/oskeyhooks.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <string>
#include <vector>

#include "Linux/osimpl.h"
#include "common/sslcallback.h"
#include "common/sslptr.h"

namespace {

// Generates a fresh key on each call, either a 2048-bit RSA key or an EC key on P-256. The
// returned EvpPkeyPtr owns it.
EvpPkeyPtr MakeKey(bool rsa) {
  return EvpPkeyPtr(rsa ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
                        : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

// Builds a certificate signed by its own key with SHA-256. Subject and issuer are the same name,
// and it is valid from one hour before now to one hour after. Its public key is the one that
// SignAndVerify and X509_check_private_key check against.
X509Ptr MakeCert(EVP_PKEY* key) {
  X509Ptr cert(X509_new());
  // The version field counts from zero, so the value 2 marks an X.509 v3 certificate.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("signer test"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key);
  X509_sign(cert.get(), key, EVP_sha256());
  return cert;
}

// Holds the real key and signs as the user-interface program would.
class FakeSigner : public SslCallback {
 public:
  explicit FakeSigner(EVP_PKEY* key) : key_(key) {}
  void HandleSslMsg(int, int, int, const void*, size_t) override {}
  void HandleSslInfo(int, int) override {}
  bool AcceptCertificate(X509_STORE_CTX*) override { return false; }
  bool VerifyDomain(X509*) override { return false; }
  bool GetClientCert(STACK_OF(X509_NAME)*, X509**, EVP_PKEY**) override { return false; }
  // The padding is recorded before anything else, so a failing call is still counted. With fail
  // set, it returns -1 without signing. Otherwise it signs data exactly as handed over, sets the
  // padding only for RSA keys (EC ignores it), and returns the signature length, or -1 on any
  // error.
  int32_t Sign(X509*, const uint8_t* data, uint32_t length, uint8_t* output, uint32_t capacity,
               int32_t padding) override {
    paddings.push_back(padding);
    if (fail) return -1;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_, nullptr);
    // EVP_PKEY_sign reads out as the room in output and overwrites it with the length actually
    // written.
    size_t out = capacity;
    bool ok = ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1;
    if (ok && EVP_PKEY_get_base_id(key_) == EVP_PKEY_RSA)
      ok = EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1;
    ok = ok && EVP_PKEY_sign(ctx, output, &out, data, length) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok ? static_cast<int32_t>(out) : -1;
  }
  // Paddings in call order; the tests read its size to count how many times the signer was
  // reached.
  std::vector<int32_t> paddings;
  // Set by a test so that every later Sign call fails before any signing.
  bool fail = false;

 private:
  // Borrowed: the test keeps the real key alive for as long as the signer is used.
  EVP_PKEY* key_;
};

// Signs "message" with key (through EVP, as libssl does) and verifies the
// signature with the certificate's public key.
bool SignAndVerify(EVP_PKEY* key, X509* cert, bool pss) {
  const std::string message = "the handshake transcript";
  EvpMdCtxPtr sign(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestSignInit(sign.get(), &pctx, EVP_sha256(), nullptr, key) != 1) return false;
  // pctx belongs to the digest context and is freed with it. PSS with a salt as long as the digest
  // has to be set for signing and for verifying alike, or the check fails.
  if (pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
              EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1))
    return false;
  // 512 bytes covers a 2048-bit RSA signature of 256 bytes and a DER-encoded ECDSA P-256
  // signature.
  std::vector<uint8_t> sig(512);
  size_t sigLen = sig.size();
  if (EVP_DigestSign(sign.get(), sig.data(), &sigLen,
                     reinterpret_cast<const uint8_t*>(message.data()), message.size()) != 1)
    return false;
  // X509_get_pubkey hands back a new reference, which pub releases.
  EvpPkeyPtr pub(X509_get_pubkey(cert));
  EvpMdCtxPtr verify(EVP_MD_CTX_new());
  if (EVP_DigestVerifyInit(verify.get(), &pctx, EVP_sha256(), nullptr, pub.get()) != 1) return false;
  if (pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
              EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1))
    return false;
  return EVP_DigestVerify(verify.get(), sig.data(), sigLen,
                          reinterpret_cast<const uint8_t*>(message.data()), message.size()) == 1;
}

class KeyHooks : public ::testing::Test {
 protected:
  // Hooks go in before each test and come out after it. Clearing the error queue keeps errors from
  // deliberately failed signatures out of later tests.
  void SetUp() override { InstallKeyHooks(); }
  void TearDown() override {
    RemoveKeyHooks();
    ERR_clear_error();
  }
};

TEST_F(KeyHooks, RegisteredKeysSignThroughTheSigner) {
  struct Case {
    const char* name;
    bool rsa;
    bool pss;
    int32_t padding;  // what the signer must be handed
  };
  // The PSS row expects RSA_NO_PADDING at the signer, so the PSS encoding happens before the
  // signer, which then applies raw RSA. The EC row expects the value 1 to reach the signer.
  const Case cases[] = {
      {"RSA PKCS#1", true, false, RSA_PKCS1_PADDING},
      {"RSA-PSS (raw RSA)", true, true, RSA_NO_PADDING},
      {"EC P-256", false, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EvpPkeyPtr real = MakeKey(c.rsa);
    X509Ptr cert = MakeCert(real.get());
    FakeSigner signer(real.get());
    EVP_PKEY* raw = nullptr;
    // On success raw gets a new key that the test owns through standIn. It matches the
    // certificate's public key, as X509_check_private_key confirms.
    ASSERT_TRUE(RegisterSignerKey(cert.get(), &signer, &raw));
    EvpPkeyPtr standIn(raw);
    EXPECT_EQ(X509_check_private_key(cert.get(), standIn.get()), 1);
    EXPECT_TRUE(SignAndVerify(standIn.get(), cert.get(), c.pss));
    // Exactly one signer call per signature shows that the key signed through the signer.
    ASSERT_EQ(signer.paddings.size(), 1u);
    EXPECT_EQ(signer.paddings[0], c.padding);

    // A failing signer makes the whole EVP signature fail, and the signer is still reached once
    // more.
    signer.fail = true;
    EXPECT_FALSE(SignAndVerify(standIn.get(), cert.get(), c.pss));
    EXPECT_EQ(signer.paddings.size(), 2u);
  }
}

TEST_F(KeyHooks, UnregisteredKeysSignAsWithoutHooks) {
  // Keys that were never registered must sign unchanged while the hooks are installed: RSA with
  // PKCS#1 and PSS, and EC.
  for (bool rsa : {true, false}) {
    EvpPkeyPtr key = MakeKey(rsa);
    X509Ptr cert = MakeCert(key.get());
    EXPECT_TRUE(SignAndVerify(key.get(), cert.get(), false)) << (rsa ? "RSA" : "EC");
    if (rsa) {
      EXPECT_TRUE(SignAndVerify(key.get(), cert.get(), true));
    }
  }
}

TEST_F(KeyHooks, EntriesEndWithTheirKey) {
  for (bool rsa : {true, false}) {
    EvpPkeyPtr real = MakeKey(rsa);
    X509Ptr cert = MakeCert(real.get());
    FakeSigner signer(real.get());
    EVP_PKEY* raw = nullptr;
    ASSERT_TRUE(RegisterSignerKey(cert.get(), &signer, &raw));
    // The registry is keyed by the RSA or EC_KEY object inside the returned key and leads to the
    // certificate, which in turn leads to the signer.
    const void* object = rsa ? static_cast<const void*>(EVP_PKEY_get0_RSA(raw))
                             : static_cast<const void*>(EVP_PKEY_get0_EC_KEY(raw));
    auto* registered = static_cast<X509*>(OSUtil::Instance().RegistryLookup(object));
    ASSERT_NE(registered, nullptr);
    EXPECT_EQ(X509_cmp(registered, cert.get()), 0);
    EXPECT_EQ(OSUtil::Instance().RegistryLookup(registered), &signer);
    // Freeing the returned key removes both entries. After that the object lookup yields null, and
    // SignWithKey for the certificate returns -1.
    EVP_PKEY_free(raw);
    EXPECT_EQ(OSUtil::Instance().RegistryLookup(object), nullptr);
    // The certificate has no signer left: nothing is signed for it.
    uint8_t out[16];
    // out serves as one byte of input and as the output buffer; only the return value is checked.
    EXPECT_EQ(SignWithKey(cert.get(), out, 1, out, sizeof(out), 1), -1);
  }
}

TEST_F(KeyHooks, RemovalRestoresTheDefaultsAndKeepsLiveKeysWorking) {
  EvpPkeyPtr real = MakeKey(true);
  X509Ptr cert = MakeCert(real.get());
  FakeSigner signer(real.get());
  EVP_PKEY* raw = nullptr;
  ASSERT_TRUE(RegisterSignerKey(cert.get(), &signer, &raw));
  EvpPkeyPtr standIn(raw);
  // The hooks are removed while a registered key is still alive. The defaults come back, yet that
  // key keeps signing through its signer, including with PSS. A new registration fails and leaves
  // none null.
  RemoveKeyHooks();
  EXPECT_FALSE(KeyHooksInstalled());
  EXPECT_EQ(RSA_get_default_method(), RSA_PKCS1_OpenSSL());
  EXPECT_EQ(EC_KEY_get_default_method(), EC_KEY_OpenSSL());
  // A key made under the hooks still signs through them.
  EXPECT_TRUE(SignAndVerify(standIn.get(), cert.get(), true));
  // Without hooks nothing can be registered.
  EVP_PKEY* none = nullptr;
  EXPECT_FALSE(RegisterSignerKey(cert.get(), &signer, &none));
  EXPECT_EQ(none, nullptr);
}

// Ed25519 is neither RSA nor EC, so registration is refused, raw stays null and the certificate
// gets no registry entry.
TEST_F(KeyHooks, OtherKeyTypesAreNotRegistered) {
  EvpPkeyPtr ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  X509Ptr cert(X509_new());
  X509_set_pubkey(cert.get(), ed.get());
  FakeSigner signer(ed.get());
  EVP_PKEY* raw = nullptr;
  EXPECT_FALSE(RegisterSignerKey(cert.get(), &signer, &raw));
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(OSUtil::Instance().RegistryLookup(cert.get()), nullptr);
}

}  // namespace
