// The certificate directories: PUB_CERT (accepted server certificates, one DER
// certificate per file) and CLNT_CERT (client certificates with their keys,
// one PKCS#12 file each, protected with the store pass phrase).
#include <fcntl.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>

#include "Linux/osimpl.h"
#include "common/vqssl.h"
#include "common/vqsslstate.h"

namespace {
// PUB_CERT holds public certificates; CLNT_CERT private keys, for the user only.
constexpr mode_t kPubDirMode = 0700;  // the hosts it names are the user's business
// Public certificates need no secrecy: 0644 files inside the 0700 directory.
constexpr mode_t kPubFileMode = 0644;
constexpr mode_t kClientDirMode = 0700;
constexpr mode_t kClientFileMode = 0600;
// ReadSource fails on a larger source file rather than truncating it.
constexpr size_t kMaxSourceFile = 1 << 20;
// Bounds the climb in ChainReachesCa even when the store's issuers form a cycle of certificates
// that are not self-signed.
constexpr int kMaxChainClimb = 101;

// Reads a file to import in 4096-byte blocks. It fails when the open or a read fails, or when the
// total would pass kMaxSourceFile: a file of exactly 1 MiB passes, one byte more fails. On failure
// out may hold partial data.
bool ReadSource(const std::string& path, const char* func, std::vector<uint8_t>* out) {
  // O_NONBLOCK keeps opening a FIFO path from hanging.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    VQLOG_AS(LOG_W, func, "fopen error<%s>", strerror(errno));
    return false;
  }
  out->clear();
  uint8_t block[4096];
  bool ok = true;
  for (;;) {
    ssize_t n = read(fd, block, sizeof(block));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || out->size() + static_cast<size_t>(n) > kMaxSourceFile) {
      ok = false;
      break;
    }
    if (n == 0) break;
    out->insert(out->end(), block, block + n);
  }
  close(fd);
  return ok;
}

// The PKCS#12 file re-protected with newPass, or null when oldPass does not
// open it.
Pkcs12Ptr Reprotect(const std::vector<uint8_t>& bytes, const std::string& oldPass,
                    const std::string& newPass) {
  const uint8_t* p = bytes.data();
  Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size())));
  // A wrong oldPass fails at the MAC check, before any decryption is tried.
  if (!p12 || PKCS12_verify_mac(p12.get(), oldPass.c_str(), static_cast<int>(oldPass.size())) != 1)
    return nullptr;
  // PKCS12_newpass keeps the algorithms the file had and recomputes the MAC.
  if (PKCS12_newpass(p12.get(), oldPass.c_str(), newPass.c_str()) == 1) return p12;
  ERR_clear_error();
  // OpenSSL 3.0's PKCS12_newpass cannot re-encrypt PBES2 (AES) safes, the
  // default of every current exporter: rebuild the file from its contents
  // with the library's default (PBES2/AES-256) algorithms instead.
  vqssl::Pkcs12Content c;
  // The fallback parses with oldPass for both MAC and decryption, then keeps the certificate's
  // friendly name, if any, as the new bundle's name.
  if (!vqssl::ParsePkcs12(bytes, oldPass, oldPass, "AddClientCerts", &c)) return nullptr;
  int aliasLen = 0;
  const unsigned char* alias = X509_alias_get0(c.cert.get(), &aliasLen);
  std::string name = alias ? std::string(reinterpret_cast<const char*>(alias), static_cast<size_t>(aliasLen)) : "";
  // The zero arguments leave the algorithms and iteration counts to the library.
  return Pkcs12Ptr(PKCS12_create(newPass.c_str(), name.empty() ? nullptr : name.c_str(), c.key.get(),
                                 c.cert.get(), c.ca.get(), 0, 0, 0, 0, 0));
}

// Parses one DER certificate from the start of bytes, so a pin record after the certificate is
// ignored. A parse failure yields null with the error queue cleared.
X509Ptr ParseDer(const std::vector<uint8_t>& bytes) {
  const uint8_t* p = bytes.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(bytes.size())));
  ERR_clear_error();
  return cert;
}

// Exact X509_NAME_cmp match against any entry of list; a null name never matches.
bool NameInList(const X509_NAME* name, const STACK_OF(X509_NAME) * list) {
  if (!name) return false;
  for (int i = 0; i < sk_X509_NAME_num(list); ++i)
    if (X509_NAME_cmp(name, sk_X509_NAME_value(list, i)) == 0) return true;
  return false;
}

// FindClientCertsInternal compares an issuer with each listed CA name only through this
// domainComponent text.
std::string DcText(const X509_NAME* name) {
  std::string text;
  VQSsl::GetX509NameEntry(name, NID_domainComponent, &text);
  return text;
}

// Climbs from cert through the issuers the store knows; true when one of them
// is named in caNames. Bounded: a chain is at most 100 deep.
bool ChainReachesCa(X509_STORE* store, X509* cert, const STACK_OF(X509_NAME) * caNames) {
  // The context serves only as the lookup source for X509_STORE_CTX_get1_issuer; no verification
  // runs.
  X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store, cert, nullptr) != 1) {
    ERR_clear_error();
    return false;
  }
  X509Ptr held;
  X509* current = cert;
  bool found = false;
  for (int depth = 0; depth < kMaxChainClimb && !found; ++depth) {
    X509* issuer = nullptr;
    // get1 hands back a new reference, which owned takes over; held keeps the previous issuer
    // alive while current points at it.
    if (X509_STORE_CTX_get1_issuer(&issuer, ctx.get(), current) <= 0 || !issuer) break;
    X509Ptr owned(issuer);
    if (NameInList(X509_get_subject_name(issuer), caNames)) {
      found = true;
    } else if (X509_cmp(issuer, current) == 0) {
      break;  // a self-signed root ends the climb
    } else {
      // Moving into held frees the prior issuer, which current no longer needs.
      held = std::move(owned);
      current = held.get();
    }
  }
  ERR_clear_error();
  return found;
}

// Scans one store for a file whose certificate is identical to certificate and stops at the first
// match. Client files are PKCS#12, checked with macPass and decrypted with the store pass phrase;
// PUB_CERT files are read as DER. path is set only when a match is found.
bool FindInStore(const char* store, X509* certificate, const std::string& macPass,
                 const char* func, std::string* path) {
  std::string pass = VQSsl::GetStorePassPhrase();
  bool client = !strcmp(store, VQSsl::kClientCertDir);
  bool found = false;
  vqssl::ScanStore(vqssl::StoreDir(store), func, client ? "clientcerts" : "pubcerts",
                   [&](const std::string& file, const std::vector<uint8_t>& bytes) {
                     X509Ptr cert;
                     if (client) {
                       vqssl::Pkcs12Content content;
                       if (vqssl::ParsePkcs12(bytes, macPass, pass, func, &content))
                         cert = std::move(content.cert);
                     } else {
                       cert = ParseDer(bytes);
                     }
                     if (cert && X509_cmp(cert.get(), certificate) == 0) {
                       *path = file;
                       found = true;
                     }
                     // Returning false stops ScanStore once a match is found.
                     return !found;
                   });
  // The copy of the pass phrase is wiped before its memory is released.
  OPENSSL_cleanse(pass.data(), pass.size());
  return found;
}

// For each non-null certificate, deletes the first store file found holding it, using the store
// pass phrase as the MAC password too. The result is that of the last unlink attempted, and it
// stays false when no certificate was found.
bool RemoveFiles(const char* store, const std::vector<X509*>& certificates, const char* func) {
  std::string pass = VQSsl::GetStorePassPhrase();
  bool result = false;
  for (X509* cert : certificates) {
    std::string path;
    if (!cert || !FindInStore(store, cert, pass, func, &path)) continue;
    // errno is cleared so the log line does not show a stale value when unlink succeeds.
    errno = 0;
    result = unlink(path.c_str()) == 0;
    int error = errno;
    VQLOG_AS(LOG_D, func, "deleting certfile<%s> error<%s>", path.c_str(), strerror(error));
  }
  OPENSSL_cleanse(pass.data(), pass.size());
  return result;
}
}  // namespace

bool VQSsl::GetPubCertPath(X509* certificate, std::string* path) {
  // PUB_CERT files carry no MAC, so an empty MAC password is passed.
  return certificate && FindInStore(kPubCertDir, certificate, "", __func__, path);
}

bool VQSsl::GetClientCertPath(X509* certificate, std::string* path,
                              const std::string& passPhrase) {
  return certificate && FindInStore(kClientCertDir, certificate, passPhrase, __func__, path);
}

// Stores each readable DER certificate among paths in PUB_CERT, re-encoded with i2d_X509 so only
// the certificate is kept. A certificate already stored is written again under a new name. Returns
// true if at least one file was added.
bool VQSsl::AddPubCerts(const std::set<std::string>& paths) {
  std::string dir = vqssl::StoreDir(kPubCertDir);
  bool added = false;
  for (const std::string& source : paths) {
    // The directory is ensured on every iteration, so one removed between files is made again.
    vqssl::MakeStoreDir(dir, kPubDirMode);
    std::vector<uint8_t> bytes;
    if (!ReadSource(source, __func__, &bytes)) continue;
    const uint8_t* p = bytes.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(bytes.size())));
    unsigned char* der = nullptr;
    int len = cert ? i2d_X509(cert.get(), &der) : -1;
    std::string target;
    bool ok = len > 0 && vqssl::WriteStoreFile(dir, der, static_cast<size_t>(len), kPubFileMode,
                                               __func__, &target);
    OPENSSL_free(der);
    if (ok) {
      added = true;
      VQLOG(LOG_D, "Add pubfile<%s>", target.c_str());
    } else if (!added) {
      VQLOG_SSL("AddPubCerts");
    }
    ERR_clear_error();
  }
  return added;
}

// Imports PKCS#12 files into CLNT_CERT, opening each with its own password and re-protecting it
// with the store pass phrase. Without a pass phrase nothing is imported. Returns true if at least
// one file was stored.
bool VQSsl::AddClientCerts(const std::map<std::string, std::string>& files) {
  std::string pass = GetStorePassPhrase();
  if (pass.empty()) {
    VQLOG(LOG_W, "no store pass phrase: nothing imported");
    return false;
  }
  vqssl::EnsureProviders();
  std::string dir = vqssl::StoreDir(kClientCertDir);
  bool added = false;
  for (const auto& [source, password] : files) {
    vqssl::MakeStoreDir(dir, kClientDirMode);
    std::vector<uint8_t> bytes;
    if (!ReadSource(source, __func__, &bytes)) continue;
    Pkcs12Ptr p12 = Reprotect(bytes, password, pass);
    bool ok = p12 != nullptr;
    unsigned char* der = nullptr;
    int len = ok ? i2d_PKCS12(p12.get(), &der) : -1;
    std::string target;
    ok = len > 0 && vqssl::WriteStoreFile(dir, der, static_cast<size_t>(len), kClientFileMode,
                                          __func__, &target);
    // The encoded bundle contains the private key, so it is wiped before it is freed.
    if (der) OPENSSL_clear_free(der, static_cast<size_t>(len));
    if (ok) {
      added = true;
      VQLOG(LOG_D, "Add clntfile<%s>", target.c_str());
    } else if (!added) {
      VQLOG_SSL("AddClientCerts");
    }
    ERR_clear_error();
  }
  OPENSSL_cleanse(pass.data(), pass.size());
  return added;
}

bool VQSsl::RemovePubCerts(const std::vector<X509*>& certificates) {
  return RemoveFiles(kPubCertDir, certificates, __func__);
}

bool VQSsl::RemoveClientCerts(const std::vector<X509*>& certificates) {
  return RemoveFiles(kClientCertDir, certificates, __func__);
}

// Looks in CLNT_CERT for a bundle holding certificate with a matching private key. The bundle's
// MAC is checked with passPhrase and its contents are decrypted with the store pass phrase. When
// no bundle qualifies, it falls back to OSUtil::HasOSPrivateKey.
bool VQSsl::HasPrivateKey(X509* certificate, const std::string& passPhrase) {
  if (!certificate) return false;
  std::string pass = GetStorePassPhrase();
  bool found = false;
  vqssl::ScanStore(vqssl::StoreDir(kClientCertDir), __func__, "clientcerts",
                   [&](const std::string&, const std::vector<uint8_t>& bytes) {
                     vqssl::Pkcs12Content c;
                     if (!vqssl::ParsePkcs12(bytes, passPhrase, pass, "HasPrivateKey", &c) ||
                         X509_cmp(c.cert.get(), certificate) != 0)
                       return true;
                     found = c.key && X509_check_private_key(c.cert.get(), c.key.get()) == 1;
                     if (!found) VQLOG_SSL("HasPrivateKey");
                     ERR_clear_error();
                     // The scan stops at the first matching certificate whose key checks out; a
                     // match without a usable key logs and keeps scanning.
                     return !found;
                   });
  OPENSSL_cleanse(pass.data(), pass.size());
  if (!found) {
    found = OSUtil::HasOSPrivateKey(certificate);
    VQLOG(LOG_D, "Checking OSStore rv<%u>", found ? 1u : 0u);
  }
  return found;
}

bool VQSsl::GetOSStoreCert(const uint8_t* id, size_t length, X509Ptr* certificate,
                           EvpPkeyPtr* key) {
  return OSUtil::GetOSClientCert(id, length, certificate, key) != 0;
}

// Appends client-store certificates that pass the TLS client purpose check; with caNames, only
// those whose issuer's domainComponent text equals that of a listed name.
// OSUtil::FindOSClientCerts then appends its own matches.
void VQSsl::FindClientCertsInternal(CertFileList* out, const STACK_OF(X509_NAME) * caNames) {
  std::string pass = GetStorePassPhrase();
  vqssl::ScanStore(
      vqssl::StoreDir(kClientCertDir), __func__, "clientcerts",
      [&](const std::string& path, const std::vector<uint8_t>& bytes) {
        vqssl::Pkcs12Content c;
        if (!vqssl::ParsePkcs12(bytes, pass, pass, "FindClientCertsInternal", &c)) return true;
        X509* cert = c.cert.get();
        // Purpose 0 means the certificate is refused for TLS client use; an
        // error (-1) is no better.
        if (X509_check_purpose(cert, X509_PURPOSE_SSL_CLIENT, 0) <= 0) {
          ERR_clear_error();
          VQLOG(LOG_D, "skipping s<%s> !CP", vqssl::NameText(X509_get_subject_name(cert)).c_str());
          return true;
        }
        if (caNames) {
          const X509_NAME* issuer = X509_get_issuer_name(cert);
          if (!issuer) return true;
          std::string id = DcText(issuer);
          bool match = false;
          // Every name of the list takes part, however long the list is.
          for (int i = 0; i < sk_X509_NAME_num(caNames); ++i) {
            const X509_NAME* ca = sk_X509_NAME_value(caNames, i);
            std::string cd = DcText(ca);
            bool m = id == cd;
            VQLOG(LOG_D, "s<%s>i<%s>id<%s> c<%s>cd<%s> m<%u>",
                  vqssl::NameText(X509_get_subject_name(cert)).c_str(),
                  vqssl::NameText(issuer).c_str(), id.c_str(), vqssl::NameText(ca).c_str(),
                  cd.c_str(), m ? 1u : 0u);
            // match is ORed rather than returned early so every listed name is still logged.
            match = match || m;
          }
          if (!match) return true;
        }
        out->push_back({std::move(c.cert), path});
        return true;
      });
  OPENSSL_cleanse(pass.data(), pass.size());
  // scanned counts every entry of out, including any that were there before the call.
  size_t scanned = out->size();
  OSUtil::FindOSClientCerts(out, caNames);
  VQLOG(LOG_D, "cert count-l<%u> count<%u>", static_cast<unsigned>(scanned),
        static_cast<unsigned>(out->size()));
}

// Without caNames every candidate is returned. With caNames, a candidate is kept only if the
// issuers found among the accepted certificates lead to a listed CA, or its own issuer is listed.
void VQSsl::FindClientCerts(CertFileList* out, const STACK_OF(X509_NAME) * caNames) {
  if (!caNames) {
    FindClientCertsInternal(out, nullptr);
    return;
  }
  X509StorePtr store(X509_STORE_new());
  // When the store cannot be built, out is left unchanged.
  if (!store || !CopyAcceptedToStore(store.get())) return;
  CertFileList candidates;
  FindClientCertsInternal(&candidates, caNames);
  // before lets the log count only the entries this call added.
  size_t before = out->size();
  for (CertFile& entry : candidates) {
    X509* cert = entry.cert.get();
    bool offer = ChainReachesCa(store.get(), cert, caNames) ||
                 NameInList(X509_get_issuer_name(cert), caNames);
    VQLOG(LOG_D, "s<%s> add<%s>", vqssl::NameText(X509_get_subject_name(cert)).c_str(),
          offer ? "YES" : "NO");
    if (offer) out->push_back(std::move(entry));
  }
  VQLOG(LOG_D, "count-m<%u> count-x<%u>", static_cast<unsigned>(candidates.size()),
        static_cast<unsigned>(out->size() - before));
}

// Decodes base64Name into a one-name CA list and searches with it; nothing is appended when
// decoding fails.
void VQSsl::FindClientCerts(CertFileList* out, const char* base64Name) {
  X509NameStackPtr list = MakeCAList(base64Name);
  if (!list) return;
  FindClientCerts(out, list.get());
  VQLOG(LOG_D, "Issuer<%s> count<%u>", vqssl::NameText(sk_X509_NAME_value(list.get(), 0)).c_str(),
        static_cast<unsigned>(out->size()));
}

// Decodes base64 DER of one X509_NAME into a new stack holding a copy of it. Returns null for a
// null input, bad base64 or bad DER.
X509NameStackPtr VQSsl::MakeCAList(const char* base64Name) {
  BufMemPtr der;
  if (!base64Name || !Base64Decode(base64Name, &der)) return nullptr;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(der->data);
  X509NamePtr name(d2i_X509_NAME(nullptr, &p, static_cast<long>(der->length)));
  ERR_clear_error();
  if (!name) return nullptr;
  X509NameStackPtr list(sk_X509_NAME_new_null());
  X509NamePtr copy(X509_NAME_dup(name.get()));
  if (!list || !copy || !sk_X509_NAME_push(list.get(), copy.get())) return nullptr;
  // After a successful push the stack owns the copy, so the smart pointer must let go of it.
  copy.release();
  VQLOG(LOG_D, "Adding Issuer<%s>", vqssl::NameText(name.get()).c_str());
  return list;
}
