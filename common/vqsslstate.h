// Internal to the TLS layer's sources: the process-wide state behind the static
// operations of VQSsl and the file helpers the two certificate stores share.
#pragma once

#include <sys/types.h>

#include <openssl/ssl.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/sslptr.h"
#include "common/vqthread.h"

// Logs under another function's name (the operation a shared helper serves).
#define VQLOG_AS(level, func, fmt, ...)                                                    \
  do {                                                                                     \
    if (Logger::IsOn(level))                                                               \
      Logger::Instance().Write((level), "%s:%s - " fmt, __FILE_NAME__, (func), ##__VA_ARGS__); \
  } while (0)
#define VQLOG_SSL_AS(func, call) \
  do { if (Logger::IsOn(LOG_D)) LogSslFailure(__FILE_NAME__, (func), (call)); } while (0)

struct VQSslState {
  // Guards accepted; never held while a file is read or written.
  VQMutex listLock;
  std::vector<X509Ptr> accepted;
  // Server certificates the user accepted, each for one host (also guarded
  // by listLock).
  struct Pin {
    X509Ptr cert;
    std::string host;  // lower case; empty only for files of earlier versions
    uint32_t scope = 0;
  };
  std::vector<Pin> pins;
  // Guards the texts and the pass phrase (read on any thread, written by
  // Initialize/UnInitialize on the main thread).
  VQMutex textLock;
  std::string uc = "./";
  std::string rc = "./";
  std::string storePass;
  uid_t storePassOwner = 0;
  SslCtxPtr ctx;
  bool initialized = false;
  // User data of the context's password callback; nothing writes text into it,
  // so OpenSSL never prompts on a terminal.
  char keyPassword[256] = {};
};

VQSslState& GetVQSslState();

namespace vqssl {
// Loads OpenSSL's "default" and "legacy" providers once (old PKCS#12 files use
// RC2-40 and 3DES, which only the legacy provider has).
void EnsureProviders();
std::string StoreDir(const char* store);
// Creates the store directory (one level) with mode; an existing one is fine.
void MakeStoreDir(const std::string& dir, mode_t mode);
// Writes bytes to a new file of dir named by a fresh random decimal number:
// first into a temporary file, then linked in without replacing anything.
// False (nothing left behind) on any failure; *path gets the final name.
bool WriteStoreFile(const std::string& dir, const uint8_t* data, size_t size, mode_t mode,
                    const char* func, std::string* path);
// Calls visit(path, bytes) for each regular file of dir (not following links,
// entries of unknown type checked with fstatat). visit answers false to stop.
// False when the directory does not exist or cannot be opened.
bool ScanStore(const std::string& dir, const char* func, const char* kind,
               const std::function<bool(const std::string&, const std::vector<uint8_t>&)>& visit);
// Parsed content of one CLNT_CERT file.
struct Pkcs12Content {
  EvpPkeyPtr key;
  X509Ptr cert;
  X509StackPtr ca;
};
// MAC check with macPass, parse with parsePass; logs each failing step.
bool ParsePkcs12(const std::vector<uint8_t>& bytes, const std::string& macPass,
                 const std::string& parsePass, const char* func, Pkcs12Content* out);
bool IsSelfIssued(X509* certificate);
// The host record that follows the DER certificate in a PUB_CERT file: a
// marker, the scope byte, the host's length byte and the host. Readers of the
// store parse the certificate alone and pass over what follows it.
std::vector<uint8_t> EncodePinRecord(const std::string& host, uint32_t scope);
// False for bytes that are not a record (files of earlier versions carry
// none); the host is then empty and the scope the chain alone.
bool DecodePinRecord(std::span<const uint8_t> bytes, std::string* host, uint32_t* scope);
std::string NameText(const X509_NAME* name);
}  // namespace vqssl
