// The process-wide TLS state: client context, trust store, accepted list, the
// store pass phrase, and the context callbacks that reach the connection.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <openssl/provider.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Linux/oskeyhooks.h"
#include "Linux/osimpl.h"
#include "common/apputil.h"
#include "common/spanreader.h"
#include "common/vqssl.h"
#include "common/vqsslstate.h"

// Two locks split the shared state: textLock guards the context, the initialized flag, both
// directories and the pass-phrase fields; listLock guards the accepted list and the pins.
VQSslState& GetVQSslState() {
  // Never destroyed: OpenSSL's own exit handler may run before a static's
  // destructor, and freeing the context after it crashes. UnInitialize
  // releases what the state holds; a program that exits without it leaves
  // the rest to the process's end.
  static VQSslState* state = new VQSslState;
  return *state;
}

namespace vqssl {
namespace {
// Set once by EnsureProviders and cleared by UnloadProviders at exit.
OSSL_PROVIDER* defaultProvider = nullptr;
OSSL_PROVIDER* legacyProvider = nullptr;

// Runs before OpenSSL's own exit clean-up (registered after it), which would
// otherwise leave the legacy provider's child library context behind.
void UnloadProviders() {
  // The legacy provider is unloaded before the default one; the pointers are nulled so a second
  // call does nothing.
  if (legacyProvider) OSSL_PROVIDER_unload(legacyProvider);
  if (defaultProvider) OSSL_PROVIDER_unload(defaultProvider);
  legacyProvider = defaultProvider = nullptr;
}
}  // namespace

void EnsureProviders() {
  static std::once_flag once;
  // call_once makes repeated Initialize calls load the providers and register the exit handler
  // only once.
  std::call_once(once, [] {
    // Loading any provider explicitly stops OpenSSL from loading the default
    // one on its own, so both are named. The handles live for the process.
    defaultProvider = OSSL_PROVIDER_load(nullptr, "default");
    if (!defaultProvider) VQLOG_SSL("OSSL_PROVIDER_load");
    legacyProvider = OSSL_PROVIDER_load(nullptr, "legacy");
    if (!legacyProvider) VQLOG_SSL("OSSL_PROVIDER_load");
    // A failed load has already been logged; its queued errors are dropped so later error records
    // do not carry them.
    ERR_clear_error();
    atexit(UnloadProviders);
  });
}

bool IsSelfIssued(X509* certificate) {
  // Checking a certificate against itself tells whether it issued itself; a mismatch leaves errors
  // queued, which are cleared.
  bool self = X509_check_issued(certificate, certificate) == X509_V_OK;
  ERR_clear_error();
  return self;
}

std::string NameText(const X509_NAME* name) {
  std::string text;
  VQSsl::X509NameToStr(name, &text);
  return text;
}
}  // namespace vqssl

VQSsl::VQSsl() = default;
VQSsl::~VQSsl() = default;

void* VQSsl::GetConnObject(const SSL* ssl, int key) {
  // Index 0 holds the connMap_ that Connect attaches; a session without it, such as one from
  // Accept, gives null, as does a missing key.
  if (!ssl) return nullptr;
  auto* map = static_cast<ConnMap*>(SSL_get_ex_data(ssl, 0));
  if (!map) return nullptr;
  auto it = map->find(key);
  return it == map->end() ? nullptr : it->second;
}

bool VQSsl::IsInitialized() {
  VQSslState& st = GetVQSslState();
  VQLock guard(&st.textLock);
  return st.initialized;
}

// Returns the raw pointer; the state keeps ownership.
SSL_CTX* VQSsl::GetContext() {
  VQSslState& st = GetVQSslState();
  VQLock guard(&st.textLock);
  return st.ctx.get();
}

// A copy is returned under the lock, so callers never hold a reference into the state.
std::string VQSsl::GetRootCertDir() {
  VQSslState& st = GetVQSslState();
  VQLock guard(&st.textLock);
  return st.rc;
}

std::string VQSsl::GetUserCertDir() {
  VQSslState& st = GetVQSslState();
  VQLock guard(&st.textLock);
  return st.uc;
}

// Read once by Initialize, so it must be set before that call.
void VQSsl::SetStorePassOwner(uid_t owner) {
  VQSslState& st = GetVQSslState();
  VQLock guard(&st.textLock);
  st.storePassOwner = owner;
}

std::string VQSsl::GetStorePassPhrase() {
  VQSslState& st = GetVQSslState();
  VQLock guard(&st.textLock);
  return st.storePass;
}

bool VQSsl::ReadStorePassPhrase(const std::string& path, uid_t owner, std::string* out) {
  out->clear();
  // O_NOFOLLOW refuses a symbolic link as the final component, and O_NONBLOCK keeps the open from
  // hanging on a FIFO before the regular-file check rejects it.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    VQLOG(LOG_W, "storepass<%s> error<%s>", path.c_str(), strerror(errno));
    return false;
  }
  struct stat sb;
  // One read of up to 40 bytes: 32 hex characters plus a newline fit; a longer file fills the
  // buffer and fails the shape check.
  uint8_t bytes[40];
  ssize_t got = -1;
  const char* problem = nullptr;
  // Whoever can replace this file decides how the user's private keys are
  // protected, so only the owner of the installation may write it.
  if (fstat(fd, &sb) != 0) {
    problem = strerror(errno);
  } else if (!S_ISREG(sb.st_mode)) {
    problem = "not a regular file";
  } else if (sb.st_uid != owner) {
    problem = "wrong owner";
  } else if (sb.st_mode & (S_IWGRP | S_IWOTH)) {
    problem = "writable by others";
  } else {
    do {
      got = read(fd, bytes, sizeof(bytes));
    } while (got < 0 && errno == EINTR);
    if (got < 0) problem = strerror(errno);
  }
  close(fd);
  if (problem) {
    VQLOG(LOG_W, "storepass<%s> error<%s>", path.c_str(), problem);
    return false;
  }
  // After the text the reader must be empty or hold a single '\n', so a trailing "\r\n" fails.
  SpanReader reader(bytes, static_cast<size_t>(got));
  std::string_view text;
  uint8_t newline = 0;
  bool shaped = reader.ReadText(32, &text) &&
                (reader.Empty() || (reader.ReadU8(&newline) && newline == '\n' && reader.Empty()));
  // Each character must be a digit or a to f; uppercase hex fails.
  for (char c : text) shaped = shaped && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!shaped) {
    // The raw bytes are wiped on both the failure and the success path.
    OPENSSL_cleanse(bytes, sizeof(bytes));
    VQLOG(LOG_W, "storepass<%s> error<%s>", path.c_str(), "not 32 lowercase hex characters");
    return false;
  }
  out->assign(text);
  OPENSSL_cleanse(bytes, sizeof(bytes));
  return true;
}

bool VQSsl::Initialize(const std::string& rc, const std::string& uc) {
  VQSslState& st = GetVQSslState();
  // A second call returns true without reading the file or building a new context.
  if (IsInitialized()) return true;
  // Error strings are loaded so logged OpenSSL errors carry readable text.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  vqssl::EnsureProviders();
  InstallKeyHooks();
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) {
    errno = 0;
    VQLOG_SSL("SSL_CTX_new");
    return false;
  }
  // Protocols below TLS 1.1 are refused.
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_1_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_COMPRESSION);
  // ACCEPT_MOVING_WRITE_BUFFER lets a retry after -EAGAIN pass the same bytes at another address;
  // AUTO_RETRY makes SSL_read continue past non-application records itself instead of returning
  // want-read.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_AUTO_RETRY);
  SSL_CTX_set_msg_callback(ctx.get(), SslMsgCB);
  // A chain of up to 100 certificates is walked.
  SSL_CTX_set_verify_depth(ctx.get(), 100);
  // The chain never fails the handshake: the connection decides afterwards,
  // with the user when needed.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, SslVerifyCB);
  SSL_CTX_set_client_cert_cb(ctx.get(), SslClientCertCB);
  SSL_CTX_set_default_passwd_cb(ctx.get(), SslPasswordCB);
  // The userdata is the keyPassword array itself, so SslPasswordCB reads whatever it holds at call
  // time; Initialize zeroes it below.
  SSL_CTX_set_default_passwd_cb_userdata(ctx.get(), st.keyPassword);

  std::string pass;
  uid_t owner;
  {
    VQLock guard(&st.textLock);
    owner = st.storePassOwner;
  }
  std::string passPath = rc + "/" + kStorePassFile;
  // The file is root's; reading it is the one privileged step here.
  AppUtil::Instance().RestorePrivileges();
  ReadStorePassPhrase(passPath, owner, &pass);
  AppUtil::Instance().DropPrivileges();
  {
    VQLock guard(&st.textLock);
    st.ctx = std::move(ctx);
    st.initialized = true;
    st.rc = rc;
    st.uc = uc;
    // After the swap, pass holds the previous phrase, which the cleanse below wipes.
    st.storePass.swap(pass);
    std::memset(st.keyPassword, 0, sizeof(st.keyPassword));
  }
  OPENSSL_cleanse(pass.data(), pass.size());
  bool systemStore = OSUtil::Instance().IsSystemStore();
  VQLOG(LOG_I, "Intializing SSL[%s] ss[%u] rc[%s] uc[%s]", OPENSSL_VERSION_TEXT,
        systemStore ? 1u : 0u, rc.c_str(), uc.c_str());
  // With the system store in use, no file-based roots or accepted certificates are loaded.
  if (!systemStore) SetupSSLVerifyLocation();
  return true;
}

void VQSsl::SetupSSLVerifyLocation() {
  VQSslState& st = GetVQSslState();
  std::string rc = GetRootCertDir();
  SSL_CTX* ctx = GetContext();
  std::string file = rc + "/cert.pem";
  std::string dir = rc + "/certs";
  struct stat sb;
  // cert.pem is preferred; the certs directory is used only when the file is missing.
  if (stat(file.c_str(), &sb) == 0) {
    VQLOG(LOG_D, "using <%s> for root certificates", file.c_str());
    SSL_CTX_load_verify_locations(ctx, file.c_str(), nullptr);
  } else if (stat(dir.c_str(), &sb) == 0) {
    VQLOG(LOG_D, "using <%s>(directory) for root certificates", dir.c_str());
    SSL_CTX_load_verify_locations(ctx, nullptr, dir.c_str());
  } else {
    VQLOG(LOG_D, "no root cert store?");
  }
  // Load failures are not fatal; their queued errors are dropped.
  ERR_clear_error();

  CertFileList found;
  GetPublicCerts(&found);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  VQLock guard(&st.listLock);
  // Every certificate found joins the accepted list; pinned ones were already set aside by
  // GetPublicCerts.
  for (CertFile& entry : found) {
    // A self-issued certificate is accepted by comparison only; it must never
    // become an anchor that vouches for other certificates.
    if (!vqssl::IsSelfIssued(entry.cert.get())) X509_STORE_add_cert(store, entry.cert.get());
    st.accepted.push_back(std::move(entry.cert));
  }
  ERR_clear_error();
}

void VQSsl::GetPublicCerts(CertFileList* out) {
  size_t before = out->size();
  vqssl::ScanStore(vqssl::StoreDir(kPubCertDir), __func__, "pubcerts",
                   [out](const std::string& path, const std::vector<uint8_t>& bytes) {
                     X509Ptr cert;
                     const uint8_t* p = bytes.data();
                     // d2i_X509 advances p past the certificate, so the bytes after it are the
                     // optional pin record; a file that does not parse is skipped.
                     cert.reset(d2i_X509(nullptr, &p, static_cast<long>(bytes.size())));
                     ERR_clear_error();
                     if (!cert) return true;
                     // A file with a host record pins its certificate for that
                     // host alone: it joins neither the list nor the store.
                     std::span<const uint8_t> all(bytes);
                     std::string host;
                     uint32_t scope = 0;
                     if (vqssl::DecodePinRecord(all.subspan(static_cast<size_t>(p - bytes.data())),
                                                &host, &scope)) {
                       VQSslState& st = GetVQSslState();
                       VQLock guard(&st.listLock);
                       st.pins.push_back({std::move(cert), host, scope});
                       return true;
                     }
                     out->push_back({std::move(cert), path});
                     return true;
                   });
  // The debug line shows how many came from the store scan against the total including the
  // operating system's certificates.
  size_t scanned = out->size();
  OSUtil::GetOSPublicCerts(out);
  VQLOG(LOG_D, "cert count-l<%u> count<%u>", static_cast<unsigned>(scanned - before),
        static_cast<unsigned>(out->size() - before));
}

void VQSsl::UnInitialize() {
  VQSslState& st = GetVQSslState();
  // Certificates and the context are moved out under their locks and freed after the locks are
  // released.
  std::vector<X509Ptr> gone;
  {
    VQLock guard(&st.listLock);
    VQLOG(LOG_D, "UnIntializing count<%u>", static_cast<unsigned>(st.accepted.size()));
    gone.swap(st.accepted);
    for (VQSslState::Pin& pin : st.pins) gone.push_back(std::move(pin.cert));
    st.pins.clear();
  }
  gone.clear();
  SslCtxPtr ctx;
  bool was;
  {
    VQLock guard(&st.textLock);
    was = st.initialized;
    ctx = std::move(st.ctx);
    st.initialized = false;
    // The pass phrase is wiped before its string is cleared.
    OPENSSL_cleanse(st.storePass.data(), st.storePass.size());
    st.storePass.clear();
  }
  if (!was) VQLOG(LOG_D, "SSL Not Intialized.");
  ctx.reset();
  RemoveKeyHooks();
  VQLOG(LOG_D, " SSL UnIntialization done.");
}

int VQSsl::SslVerifyCB(int preverify, X509_STORE_CTX* context) {
  auto* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(context, SSL_get_ex_data_X509_STORE_CTX_idx()));
  VQSsl* conn = FromSsl(ssl);
  // Forwarded to the connection's own callback when there is one; otherwise OpenSSL's result is
  // returned unchanged.
  if (conn && conn->verifyCB_) return conn->verifyCB_(ssl, preverify, context);
  return preverify;
}

int VQSsl::SslClientCertCB(SSL* ssl, X509** certificate, EVP_PKEY** key) {
  VQSsl* conn = FromSsl(ssl);
  // Without a connection callback 0 is returned: no client certificate is offered.
  if (conn && conn->clientCertCB_) return conn->clientCertCB_(ssl, certificate, key);
  return 0;
}

void VQSsl::SslMsgCB(int direction, int version, int contentType, const void* buffer,
                     size_t length, SSL* ssl, void* arg) {
  VQSsl* conn = FromSsl(ssl);
  if (conn && conn->msgCB_) conn->msgCB_(direction, version, contentType, buffer, length, ssl, arg);
}

int VQSsl::SslPasswordCB(char* buffer, int size, int /*rwflag*/, void* userdata) {
  const char* text = static_cast<const char*>(userdata);
  // No pass phrase is given before Initialize, for an empty one, or for a non-positive size.
  if (!IsInitialized() || !text || !text[0] || size <= 0) return 0;
  // strnlen is bounded by the array size, so an unterminated keyPassword is not read past its end.
  size_t len = strnlen(text, sizeof(VQSslState::keyPassword));
  // Room is kept for the terminator: size 10 and a 15-character phrase copy 9 bytes, and the zero
  // fill ends the string.
  if (len > static_cast<size_t>(size - 1)) len = static_cast<size_t>(size - 1);
  std::memset(buffer, 0, static_cast<size_t>(size));
  std::memcpy(buffer, text, len);
  return static_cast<int>(len);
}
