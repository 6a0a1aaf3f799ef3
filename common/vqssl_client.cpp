// Client certificates: loading one with its key from CLNT_CERT, checking the
// key, building the issuer chain toward the appliance's CA names, and signing
// with a key an outside signer holds.
#include <openssl/err.h>

#include <string>
#include <vector>

#include "Linux/oskeyhooks.h"
#include "Linux/osimpl.h"
#include "common/log.h"
#include "common/vqssl.h"
#include "common/vqsslstate.h"

namespace {

// A trust store holding exactly the accepted certificates (anchors and
// intermediates of the chain searches), and a context set up for certificate.
struct ChainSearch {
  // Declared before context so that it is destroyed after it: members are destroyed in reverse
  // order, and the context refers to this store.
  X509StorePtr store{X509_STORE_new()};
  X509StoreCtxPtr context{X509_STORE_CTX_new()};
  bool ready = false;
  bool verified = false;

  // ready means the context was initialised over a store holding only the accepted certificates,
  // so issuer lookups work even when verification failed; verified only records the outcome. No
  // untrusted certificates are passed, so every issuer must come from the accepted list.
  explicit ChainSearch(X509* certificate) {
    if (!store || !context || !VQSsl::CopyAcceptedToStore(store.get())) return;
    if (X509_STORE_CTX_init(context.get(), store.get(), certificate, nullptr) != 1) return;
    ready = true;
    verified = X509_verify_cert(context.get()) == 1;
    // A failed verification leaves entries on OpenSSL's error queue; clearing them keeps later
    // calls on this thread from reporting them.
    ERR_clear_error();
  }
};

}  // namespace

bool VQSsl::LoadCertAndKey(X509* certificate, X509Ptr* outCertificate, EvpPkeyPtr* outKey,
                           const std::string& macPass) {
  // Both outputs are emptied first, so the scan never leaves an earlier value behind.
  outCertificate->reset();
  outKey->reset();
  if (certificate == nullptr) return false;
  const std::string storePass = GetStorePassPhrase();
  bool found = false;
  vqssl::ScanStore(vqssl::StoreDir(kClientCertDir), __func__, "clientcerts",
                   [&](const std::string& /*path*/, const std::vector<uint8_t>& bytes) {
                     vqssl::Pkcs12Content content;
                     // A file that does not open with these pass phrases is skipped; returning
                     // true lets the scan go on to the next file.
                     if (!vqssl::ParsePkcs12(bytes, macPass, storePass, "LoadCertAndKey", &content))
                       return true;
                     // Only a file holding both a key and a certificate equal to the one asked for
                     // counts.
                     if (!content.cert || !content.key || X509_cmp(content.cert.get(), certificate) != 0)
                       return true;
                     // The file's CA certificates become accepted for this
                     // process, once: loading the same file again adds nothing.
                     std::vector<X509*> fresh;
                     for (int i = 0; content.ca && i < sk_X509_num(content.ca.get()); ++i) {
                       X509* ca = sk_X509_value(content.ca.get(), i);
                       if (!IsAcceptedCert(ca)) fresh.push_back(ca);
                     }
                     // Accepted for this process only (permanent false), so nothing is written to
                     // PUB_CERT.
                     if (!fresh.empty()) AcceptCertificateChain(fresh, false);
                     *outCertificate = std::move(content.cert);
                     *outKey = std::move(content.key);
                     found = true;
                     // Returning false ends the scan at the first matching file.
                     return false;
                   });
  ERR_clear_error();
  if (found) return true;
  // Reached only when no CLNT_CERT file matched; the platform's certificate store is asked next.
  const bool os = OSUtil::LoadOSCertAndKey(certificate, outCertificate, outKey) != 0;
  VQLOG(LOG_D, "Checking OSStore rv<%u>", os ? 1u : 0u);
  return os;
}

bool VQSsl::PrivateKeyMatch(X509* certificate, EVP_PKEY* key) {
  // Both null checks come first; X509_check_private_key answers 1 only when the key belongs to the
  // certificate's public key.
  const bool match = certificate != nullptr && key != nullptr && X509_check_private_key(certificate, key) == 1;
  if (!match) VQLOG_SSL("PrivateKeyMatch");
  ERR_clear_error();
  return match;
}

// For a leaf L issued by I, which the self-signed R issued, names [I] give L, I, and names [I, R]
// give L, I, I, R: each name restarts the walk at the leaf, so shared issuers repeat. A name never
// met still leaves every issuer found, up to the self-signed root or the first certificate whose
// issuer is not accepted.
void VQSsl::GetCertChain(const STACK_OF(X509_NAME) * caNames, X509* certificate,
                         std::vector<X509Ptr>* chain) {
  if (certificate == nullptr) return;
  ChainSearch search(certificate);
  const int listed = caNames != nullptr ? sk_X509_NAME_num(caNames) : 0;
  // sk_X509_NAME_num answers -1 for a null stack; both cases become zero names, which leaves only
  // the leaf.
  const unsigned names = listed > 0 ? static_cast<unsigned>(listed) : 0;
  // Without a usable search nothing is appended, not even the leaf.
  if (search.ready) {
    VQLOG(LOG_D, "in-s<%s> ca<%u> vf<%s>", vqssl::NameText(X509_get_subject_name(certificate)).c_str(),
          names, search.verified ? "YES" : "NO");
    chain->emplace_back(X509_dup(certificate));
    for (unsigned i = 0; i < names; ++i) {
      const X509_NAME* caName = sk_X509_NAME_value(caNames, static_cast<int>(i));
      X509Ptr current(X509_dup(certificate));
      // A chain is at most as deep as the verification allows.
      for (int depth = 0; current && depth <= 100; ++depth) {
        X509* raw = nullptr;
        // X509_STORE_CTX_get1_issuer looks only in the accepted-certificate store and hands back a
        // reference that issuer then owns.
        if (X509_STORE_CTX_get1_issuer(&raw, search.context.get(), current.get()) != 1 || raw == nullptr)
          break;
        X509Ptr issuer(raw);
        const X509_NAME* subject = X509_get_subject_name(issuer.get());
        // An issuer without a subject is not appended, but the walk still climbs past it.
        if (subject != nullptr) {
          chain->emplace_back(X509_dup(issuer.get()));
          VQLOG(LOG_D, "Adding s<%s>", vqssl::NameText(subject).c_str());
          if (X509_NAME_cmp(subject, caName) == 0) {
            VQLOG(LOG_D, "Match s<%s> c<%s>", vqssl::NameText(caName).c_str(),
                  vqssl::NameText(subject).c_str());
            break;
          }
        }
        // Without this stop, a self-signed root would be found as its own issuer and repeated
        // until the depth bound.
        if (X509_cmp(issuer.get(), current.get()) == 0) break;  // a self-signed root
        current = std::move(issuer);
      }
    }
  }
  ERR_clear_error();
  VQLOG(LOG_D, "count<%u>", static_cast<unsigned>(chain->size()));
}

void VQSsl::GetCertChain(X509* certificate, std::vector<X509Ptr>* chain) {
  if (certificate == nullptr) return;
  ChainSearch search(certificate);
  if (!search.ready) return;
  // The chain X509_verify_cert built is read whether or not it verified; verified only goes to the
  // log.
  STACK_OF(X509)* verified = X509_STORE_CTX_get0_chain(search.context.get());
  const int count = verified != nullptr ? sk_X509_num(verified) : 0;
  VQLOG(LOG_D, "s<%s>c<%d> vf<%s>", vqssl::NameText(X509_get_subject_name(certificate)).c_str(),
        count, search.verified ? "YES" : "NO");
  for (int i = 0; i < count; ++i) {
    X509* member = sk_X509_value(verified, i);
    // Self-issued members are dropped wherever they stand, a self-issued leaf included; for a
    // built chain L, I, R with R self-issued the result is L, I.
    if (vqssl::IsSelfIssued(member)) {
      VQLOG(LOG_D, "Skipping root<%s>", vqssl::NameText(X509_get_subject_name(member)).c_str());
      continue;
    }
    VQLOG(LOG_D, "Adding s<%s>", vqssl::NameText(X509_get_subject_name(member)).c_str());
    chain->emplace_back(X509_dup(member));
  }
  ERR_clear_error();
}

int32_t VQSsl::KeySign(X509* certificate, const uint8_t* data, uint32_t length, uint8_t* signature,
                       uint32_t capacity, int32_t padding) {
  // Passes every argument unchanged to SignWithKey and answers its result.
  return SignWithKey(certificate, data, length, signature, capacity, padding);
}
