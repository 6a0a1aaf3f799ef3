// The CERTIFICATE rule: a client certificate issued by the named authority,
// reported with its chain and, on request, a signature made with its key.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <vector>

#include "common/log.h"
#include "common/sslcallback.h"
#include "common/sslptr.h"
#include "common/vqssl.h"
#include "logon/evaluator.h"

namespace {

using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, sslptr::Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;

constexpr size_t kTlsContextPrefix = 64;

// A TLS 1.3 CertificateVerify input starts with 64 spaces: a signature over
// such data could stand in for the user's key in someone else's handshake.
bool LooksLikeTlsContext(const std::string& data) {
  if (data.size() < kTlsContextPrefix) return false;
  for (size_t i = 0; i < kTlsContextPrefix; ++i)
    if (data[i] != 0x20) return false;
  return true;
}

// Signs with a private key the process holds, the way the registered signers
// do for mode 1: PKCS#1 v1.5 over the data for RSA, ECDSA over the data as
// the digest for EC. The signature's length, or -1.
int32_t SignWithLocalKey(EVP_PKEY* key, const std::string& data, uint8_t* out, size_t capacity) {
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  size_t length = capacity;
  bool ok = ctx && EVP_PKEY_sign_init(ctx.get()) == 1 &&
            (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA ||
             EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1) &&
            EVP_PKEY_sign(ctx.get(), out, &length, reinterpret_cast<const uint8_t*>(data.data()),
                          data.size()) == 1;
  ERR_clear_error();
  return ok && length <= capacity ? static_cast<int32_t>(length) : -1;
}

}  // namespace

bool Evaluator::EvaluateCertificate(Literal* rule) {
  std::vector<std::string> fields = SplitFields(rule->param, ',');
  if (fields.size() < 4) fields.resize(4);
  const std::string& issuer = fields[2];
  const std::string& toSign = fields[3];

  X509NameStackPtr names = VQSsl::MakeCAList(issuer.c_str());
  X509Ptr cert;
  EvpPkeyPtr key;
  bool keyHeld = false;  // a private key of our own, not the session's stand-in
  if (names && callback_ != nullptr) {
    X509* c = nullptr;
    EVP_PKEY* k = nullptr;
    if (callback_->GetClientCert(names.get(), &c, &k)) {
      cert.reset(c);
      key.reset(k);
    }
  } else if (names) {
    CertFileList candidates;
    VQSsl::FindClientCerts(&candidates, names.get());
    std::string pass = VQSsl::GetStorePassPhrase();
    for (CertFile& candidate : candidates) {
      if (VQSsl::LoadCertAndKey(candidate.cert.get(), &cert, &key, pass)) {
        keyHeld = true;
        break;
      }
    }
    OPENSSL_cleanse(pass.data(), pass.size());
  }

  if (cert && key && (fields[0] != "TRUE" || VQSsl::PrivateKeyMatch(cert.get(), key.get()))) {
    std::vector<X509Ptr> chain;
    VQSsl::GetCertChain(names.get(), cert.get(), &chain);
    for (X509Ptr& link : chain) {
      std::string text;
      if (VQSsl::X509ToB64(link.get(), &text)) rule->subResults.push_back(std::move(text));
    }
    if (!toSign.empty()) {
      if (toSign.size() > kMaxSignData || LooksLikeTlsContext(toSign)) {
        VQLOG(LOG_W, "sign request refused len<%u>", static_cast<unsigned>(toSign.size()));
      } else {
        EvpPkeyPtr publicKey(X509_get_pubkey(cert.get()));
        int size = publicKey ? EVP_PKEY_get_size(publicKey.get()) : 0;
        publicKey.reset();
        if (size > 0) {
          std::vector<uint8_t> signature(static_cast<size_t>(size));
          int32_t length = VQSsl::KeySign(
              cert.get(), reinterpret_cast<const uint8_t*>(toSign.data()),
              static_cast<uint32_t>(toSign.size()), signature.data(),
              static_cast<uint32_t>(signature.size()), 1);
          // A certificate of our own store has no outside signer: its key is here.
          if (length <= 0 && keyHeld)
            length = SignWithLocalKey(key.get(), toSign, signature.data(), signature.size());
          std::string text;
          if (length > 0 &&
              VQSsl::Base64Encode(signature.data(), static_cast<uint32_t>(length), &text))
            rule->subResults.push_back(std::move(text));
        }
      }
    }
  }
  rule->result = !rule->subResults.empty();
  VQLOG(LOG_D, "cert-i<%s> found<%u><%u>", issuer.c_str(), rule->result ? 1u : 0u,
        static_cast<unsigned>(rule->subResults.size()));
  ERR_clear_error();
  return true;
}
