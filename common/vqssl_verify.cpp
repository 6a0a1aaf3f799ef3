// Server-certificate checks: the accepted list, the server-name match, and the
// recording of an accepted certificate for this process or on disk.
#include <arpa/inet.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "common/vqssl.h"
#include "common/vqsslstate.h"

namespace {
constexpr mode_t kPubDirMode = 0700;  // the hosts it names are the user's business
constexpr mode_t kPubFileMode = 0644;

// Whether the certificate carries a DNS or IP subject alternative name: then
// its common name no longer speaks for it.
bool HasDnsOrIpSan(X509* certificate) {
  GeneralNamesPtr names(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    int type = sk_GENERAL_NAME_value(names.get(), i)->type;
    // Other SAN types, such as email or URI, do not count.
    if (type == GEN_DNS || type == GEN_IPADD) return true;
  }
  return false;
}

// An IP host against the certificate's first common name, compared as
// addresses (no wildcards); only for certificates without DNS or IP SANs.
bool CommonNameIsAddress(X509* certificate, int family, const unsigned char* address) {
  X509_NAME* subject = X509_get_subject_name(certificate);
  // Only the first commonName entry of the subject is considered.
  int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) return false;
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len <= 0) return false;
  std::string text(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  // A name with an embedded NUL must not pass as its prefix.
  if (text.find('\0') != std::string::npos) return false;
  unsigned char parsed[16];
  size_t size = family == AF_INET ? 4 : 16;
  return inet_pton(family, text.c_str(), parsed) == 1 && memcmp(parsed, address, size) == 0;
}
}  // namespace

// Exact match against the certificates accepted in this process, compared with X509_cmp.
bool VQSsl::IsAcceptedCert(X509* certificate) {
  if (!certificate) return false;
  VQSslState& st = GetVQSslState();
  VQLock guard(&st.listLock);
  for (const X509Ptr& known : st.accepted)
    if (X509_cmp(known.get(), certificate) == 0) return true;
  return false;
}

size_t VQSsl::GetAcceptedCount() {
  VQSslState& st = GetVQSslState();
  VQLock guard(&st.listLock);
  return st.accepted.size();
}

// Adds every accepted certificate to store under the list lock and always returns true.
bool VQSsl::CopyAcceptedToStore(X509_STORE* store) {
  VQSslState& st = GetVQSslState();
  VQLock guard(&st.listLock);
  for (const X509Ptr& known : st.accepted) X509_STORE_add_cert(store, known.get());
  ERR_clear_error();  // a duplicate entry is no failure
  return true;
}

// Returns NAME_MATCH or NAME_MISMATCH. An address is checked against IP SANs, and against the
// common name only when there is no DNS or IP SAN. A DNS name uses X509_check_host and ignores the
// subject once a SAN exists. For example, "[::1]" is stripped to "::1" and checked as IPv6.
int VQSsl::VerifyDomain(X509* certificate, const char* host) {
  if (!certificate || !host || !host[0]) return NAME_MISMATCH;
  std::string name(host);
  // An IPv6 literal may come as URLs write it.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  bool san = HasDnsOrIpSan(certificate);
  unsigned char address[16];
  // IPv4 is tried first, and family 0 marks a host name.
  int family = inet_pton(AF_INET, name.c_str(), address) == 1    ? AF_INET
               : inet_pton(AF_INET6, name.c_str(), address) == 1 ? AF_INET6
                                                                 : 0;
  bool match;
  if (family) {
    match = X509_check_ip_asc(certificate, name.c_str(), 0) == 1 ||
            (!san && CommonNameIsAddress(certificate, family, address));
  } else {
    // Patterns such as "w*.example.com" are refused, while "*.example.com" still matches.
    unsigned int flags = X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;
    if (san) flags |= X509_CHECK_FLAG_NEVER_CHECK_SUBJECT;
    match = X509_check_host(certificate, name.c_str(), name.size(), flags, nullptr) == 1;
  }
  ERR_clear_error();
  int result = match ? NAME_MATCH : NAME_MISMATCH;
  VQLOG(LOG_D, "host<%s> san<%u> ip<%u> rv<%d>", host, san ? 1u : 0u, family ? 1u : 0u, result);
  return result;
}

// Adds a copy to the accepted list, and unless it is self-issued, to the SSL context's trust
// store. With permanent it also writes the DER to PUB_CERT. The in-memory acceptance stands even
// when that write fails, but the return is then false.
bool VQSsl::AcceptCertificate(X509* certificate, bool permanent) {
  if (!certificate) return false;
  X509Ptr copy(X509_dup(certificate));
  if (!copy) {
    ERR_clear_error();
    return false;
  }
  if (!vqssl::IsSelfIssued(copy.get())) {
    if (SSL_CTX* ctx = GetContext()) X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), copy.get());
    ERR_clear_error();
  } else {
    VQLOG(LOG_D, "Skipping Root<%s>-<%s>", vqssl::NameText(X509_get_subject_name(copy.get())).c_str(),
          vqssl::NameText(X509_get_issuer_name(copy.get())).c_str());
  }
  unsigned char* der = nullptr;
  // The DER and names are taken before copy is moved into the list.
  int len = permanent ? i2d_X509(copy.get(), &der) : 0;
  std::string subject = vqssl::NameText(X509_get_subject_name(copy.get()));
  std::string issuer = vqssl::NameText(X509_get_issuer_name(copy.get()));
  {
    VQSslState& st = GetVQSslState();
    VQLock guard(&st.listLock);
    st.accepted.push_back(std::move(copy));
  }
  if (!permanent) return true;
  bool ok = false;
  if (len > 0) {
    std::string dir = vqssl::StoreDir(kPubCertDir);
    vqssl::MakeStoreDir(dir, kPubDirMode);
    std::string path;
    ok = vqssl::WriteStoreFile(dir, der, static_cast<size_t>(len), kPubFileMode, __func__, &path);
    if (ok) VQLOG(LOG_D, "pubfile<%s> s<%s> i<%s>", path.c_str(), subject.c_str(), issuer.c_str());
  } else {
    VQLOG_SSL("i2d_X509_fp");
  }
  OPENSSL_free(der);
  ERR_clear_error();
  return ok;
}

// Accepts each certificate in order, and one failure does not stop the rest. The result is true
// only if all succeeded, so an empty or null chain returns true.
bool VQSsl::AcceptCertificateChain(STACK_OF(X509) * chain, bool permanent) {
  int count = chain ? sk_X509_num(chain) : 0;
  bool all = true;
  // AcceptCertificate comes first in the && so it still runs after an earlier failure.
  for (int i = 0; i < count; ++i) all = AcceptCertificate(sk_X509_value(chain, i), permanent) && all;
  VQLOG(LOG_D, "certCount<%u> perm<%u> rv<%u>", static_cast<unsigned>(count), permanent ? 1u : 0u,
        all ? 1u : 0u);
  return all;
}

bool VQSsl::AcceptCertificateChain(const std::vector<X509*>& chain, bool permanent) {
  bool all = true;
  for (X509* cert : chain) all = AcceptCertificate(cert, permanent) && all;
  VQLOG(LOG_D, "certCount<%u> perm<%u> rv<%u>", static_cast<unsigned>(chain.size()),
        permanent ? 1u : 0u, all ? 1u : 0u);
  return all;
}

// Reports why a certificate is not trusted. A depth-zero self-signed error from context wins, then
// the validity period, then the host name; X509_cmp_current_time returns 0 on an unusable time,
// hence the field errors. When every check passes, the result is plain untrusted.
int VQSsl::CheckValidity(X509_STORE_CTX* context, X509* certificate, const char* host) {
  if (context && X509_STORE_CTX_get_error(context) == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT)
    return X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT;
  if (!certificate) return X509_V_ERR_CERT_UNTRUSTED;
  const ASN1_TIME* notBefore = X509_get0_notBefore(certificate);
  int cmp = notBefore ? X509_cmp_current_time(notBefore) : 0;
  if (cmp == 0) return X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD;
  if (cmp > 0) return X509_V_ERR_CERT_NOT_YET_VALID;
  const ASN1_TIME* notAfter = X509_get0_notAfter(certificate);
  cmp = notAfter ? X509_cmp_current_time(notAfter) : 0;
  if (cmp == 0) return X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD;
  if (cmp < 0) return X509_V_ERR_CERT_HAS_EXPIRED;
  int name = VerifyDomain(certificate, host);
  // A host mismatch returns VerifyDomain's value unchanged.
  if (name != NAME_MATCH) return name;
  return X509_V_ERR_CERT_UNTRUSTED;
}
