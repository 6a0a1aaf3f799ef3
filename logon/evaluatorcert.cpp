// The CERTIFICATE rule: a client certificate issued by the named authority,
// reported with its chain and, on request, a signature made with its key.
#include <openssl/err.h>
#include <openssl/evp.h>

#include <vector>

#include "common/log.h"
#include "common/sslcallback.h"
#include "common/sslptr.h"
#include "common/vqssl.h"
#include "logon/evaluator.h"

namespace {

constexpr size_t kTlsContextPrefix = 64;

// A TLS 1.3 CertificateVerify input starts with 64 spaces: a signature over
// such data could stand in for the user's key in someone else's handshake.
bool LooksLikeTlsContext(const std::string& data) {
  if (data.size() < kTlsContextPrefix) return false;
  for (size_t i = 0; i < kTlsContextPrefix; ++i)
    if (data[i] != 0x20) return false;
  return true;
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
  std::vector<X509Ptr> sentChain;  // what the session's user sent after the leaf
  if (names && callback_ != nullptr) {
    X509* c = nullptr;
    EVP_PKEY* k = nullptr;
    if (callback_->GetClientCert(names.get(), &c, &k)) {
      cert.reset(c);
      key.reset(k);
      STACK_OF(X509)* rest = nullptr;
      callback_->TakeClientChain(&rest);
      for (int i = 0; rest != nullptr && i < sk_X509_num(rest); ++i)
        sentChain.emplace_back(sk_X509_value(rest, i));
      sk_X509_free(rest);  // the certificates now belong to sentChain
    }
  } else if (names) {
    CertFileList candidates;
    VQSsl::FindClientCerts(&candidates, names.get());
    std::string pass = VQSsl::GetStorePassPhrase();
    for (CertFile& candidate : candidates) {
      if (VQSsl::LoadCertAndKey(candidate.cert.get(), &cert, &key, pass)) break;
    }
    OPENSSL_cleanse(pass.data(), pass.size());
  }

  if (cert && key && (fields[0] != "TRUE" || VQSsl::PrivateKeyMatch(cert.get(), key.get()))) {
    std::vector<X509Ptr> chain;
    VQSsl::GetCertChain(names.get(), cert.get(), &chain);
    // The user's chain is this connection's alone and never became accepted
    // certificates the search could find.
    for (X509Ptr& sent : sentChain) {
      bool listed = false;
      for (const X509Ptr& link : chain) listed = listed || X509_cmp(link.get(), sent.get()) == 0;
      if (!listed) chain.push_back(std::move(sent));
    }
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
          // Only a signer registered for the certificate signs: the key of a
          // stored certificate is not the user's to use, and signing with it
          // here would sign whatever the appliance asks.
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
