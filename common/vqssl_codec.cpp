// Stateless conversions of the TLS layer: Base64, the session cipher, random
// bytes, digests, DER forms of certificates and keys, texts of X.509 names.
#include <fcntl.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "common/vqcrypt.h"
#include "common/vqssl.h"
#include "common/vqsslstate.h"

namespace {
// Input step of EncryptDecrypt; its output buffer adds EVP_MAX_BLOCK_LENGTH because one update can
// emit up to a block more than it takes in.
constexpr size_t kCipherChunk = 256;
// Size of the output buffer for one decode step in Base64Decode.
constexpr size_t kDecodeChunk = 256;
// Bytes read from the file per digest update in FileHash.
constexpr size_t kHashBlock = 1024;

// Appends bytes to a BUF_MEM; false when it cannot grow.
bool Append(BUF_MEM* buf, const uint8_t* data, size_t size) {
  // Empty appends return before growing, so a null data pointer with size zero is allowed.
  if (!size) return true;
  size_t old = buf->length;
  // BUF_MEM_grow_clean answers the new length, or 0 when it cannot allocate; the bytes already
  // held are kept.
  if (BUF_MEM_grow_clean(buf, old + size) != old + size) return false;
  memcpy(buf->data + old, data, size);
  return true;
}

// Shared body of FileHash and BinHash: feed pushes the input into the context and answers 1 on
// success. digest must hold the largest digest (kMaxDigest, 64 bytes); *length is written only on
// success, and a null or unknown digestName fails at the init step.
bool Digest(const char* digestName, const char* func, const std::function<int(EVP_MD_CTX*)>& feed,
            uint8_t* digest, uint32_t* length) {
  const EVP_MD* md = digestName ? EVP_get_digestbyname(digestName) : nullptr;
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  bool ok = false;
  if (!md || !ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
    VQLOG_SSL_AS(func, "EVP_DigestInit_ex");
  } else if (feed(ctx.get()) == 1) {
    unsigned int size = 0;
    ok = EVP_DigestFinal_ex(ctx.get(), digest, &size) == 1;
    if (ok) *length = size;
  }
  ERR_clear_error();
  return ok;
}
}  // namespace

bool VQSsl::Base64Encode(const uint8_t* data, uint32_t length, std::string* out) {
  // EVP_EncodeBlock writes standard Base64 on one line, never a line break.
  if (!data || length == 0 || length > (INT_MAX / 4) * 3) return false;
  // Each group of 3 input bytes, or a final partial group, becomes 4 characters: length 5 gives 4
  // * ((5 + 2) / 3) = 8. The extra byte holds the NUL that EVP_EncodeBlock writes, which resize
  // then cuts off.
  size_t size = 4 * ((static_cast<size_t>(length) + 2) / 3);
  std::string text(size + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data,
                          static_cast<int>(length));
  if (n <= 0 || static_cast<size_t>(n) != size) return false;
  text.resize(size);
  VQLOG(LOG_D, "encode len<%d>", n + 1);
  // out is touched only on success.
  out->swap(text);
  return true;
}

bool VQSsl::Base64Decode(const char* text, BufMemPtr* out) {
  out->reset();
  if (!text) return false;
  // An empty text reaches EVP_DecodeFinal with no bytes and then fails the length check.
  size_t remaining = strlen(text);
  BufMemPtr buf(BUF_MEM_new());
  std::unique_ptr<EVP_ENCODE_CTX, sslptr::Deleter<EVP_ENCODE_CTX, EVP_ENCODE_CTX_free>> ctx(
      EVP_ENCODE_CTX_new());
  if (!buf || !ctx) return false;
  EVP_DecodeInit(ctx.get());
  const auto* in = reinterpret_cast<const unsigned char*>(text);
  // Each chunk of 256 characters decodes to at most 192 bytes plus what the
  // decoder carried over (less than one 64-character line).
  uint8_t chunk[kDecodeChunk];
  bool ok = true;
  while (ok && remaining) {
    // Feeding 192 characters while the decoder holds fewer than 64 from earlier steps yields at
    // most (192 + 63) / 4 * 3 = 189 bytes, which fits the 256-byte chunk.
    int take = static_cast<int>(remaining < 192 ? remaining : 192);
    int n = 0;
    // EVP_DecodeUpdate answers -1 on a character outside Base64; 0 and 1 both mean progress.
    ok = EVP_DecodeUpdate(ctx.get(), chunk, &n, in, take) >= 0 && n >= 0 &&
         Append(buf.get(), chunk, static_cast<size_t>(n));
    in += take;
    remaining -= static_cast<size_t>(take);
  }
  int n = 0;
  // EVP_DecodeFinal flushes the characters still held and fails when they cannot be decoded.
  ok = ok && EVP_DecodeFinal(ctx.get(), chunk, &n) == 1 && Append(buf.get(), chunk, static_cast<size_t>(n));
  ERR_clear_error();
  if (!ok || buf->length == 0) return false;
  *out = std::move(buf);
  return true;
}

// A negative count fails before reaching RAND_priv_bytes, whose count is an int; the bytes come
// from OpenSSL's private generator.
bool VQSsl::RandBytes(uint8_t* buffer, int32_t count) {
  if (!buffer || count < 0) return false;
  bool ok = RAND_priv_bytes(buffer, count) == 1;
  ERR_clear_error();
  return ok;
}

bool VQSsl::EncryptDecrypt(const BUF_MEM* input, BufMemPtr* out, const uint8_t* key,
                           int32_t keyLength, int direction, const char* cipherName,
                           const char* digestName) {
  out->reset();
  // A zero keyLength passes; the derivation then runs on the salt alone.
  if (!input || !key || keyLength < 0 || !cipherName || !digestName) return false;
  const EVP_CIPHER* cipher = EVP_get_cipherbyname(cipherName);
  const EVP_MD* md = EVP_get_digestbyname(digestName);
  if (!cipher || !md) return false;
  // Sized to the largest key and IV OpenSSL supports, so any named cipher fits.
  unsigned char derivedKey[EVP_MAX_KEY_LENGTH] = {};
  unsigned char iv[EVP_MAX_IV_LENGTH] = {};
  std::unique_ptr<EVP_CIPHER_CTX, sslptr::Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>> ctx(
      EVP_CIPHER_CTX_new());
  BufMemPtr buf(BUF_MEM_new());
  // EVP_BytesToKey with one iteration derives both the cipher key and the IV from key and
  // kSessionCipherSalt, so the same key, cipher and digest on both sides give the same pair.
  bool ok = ctx && buf &&
            EVP_BytesToKey(cipher, md, kSessionCipherSalt, key, keyLength, 1, derivedKey, iv) > 0 &&
            EVP_CipherInit_ex(ctx.get(), cipher, nullptr, derivedKey, iv, direction ? 1 : 0) == 1;
  // The context keeps its own copy once initialised, so the derived material is wiped at once,
  // also when a step above failed.
  OPENSSL_cleanse(derivedKey, sizeof(derivedKey));
  OPENSSL_cleanse(iv, sizeof(iv));
  uint8_t chunk[kCipherChunk + EVP_MAX_BLOCK_LENGTH];
  const auto* in = reinterpret_cast<const uint8_t*>(input->data);
  size_t remaining = input->length;
  while (ok && remaining) {
    size_t take = remaining < kCipherChunk ? remaining : kCipherChunk;
    int n = 0;
    ok = EVP_CipherUpdate(ctx.get(), chunk, &n, in, static_cast<int>(take)) == 1 &&
         Append(buf.get(), chunk, static_cast<size_t>(n));
    in += take;
    remaining -= take;
  }
  if (ok) {
    int n = 0;
    // The final block carries the padding; a wrong key or a cut text fails here.
    if (EVP_CipherFinal_ex(ctx.get(), chunk, &n) != 1) {
      VQLOG_SSL("ED");
      ok = false;
    } else {
      ok = Append(buf.get(), chunk, static_cast<size_t>(n));
    }
  }
  OPENSSL_cleanse(chunk, sizeof(chunk));
  ERR_clear_error();
  // An empty result counts as failure, for instance when decrypting a ciphertext that holds only
  // padding; out is set only on success. With a 16-byte block cipher and standard padding, 20
  // plain bytes encrypt to 32 and decrypt back to 20.
  if (!ok || buf->length == 0) return false;
  *out = std::move(buf);
  return true;
}

bool VQSsl::EncryptBase64(const uint8_t* plain, size_t length, std::string* out,
                          const uint8_t* key, int32_t keyLength, const char* cipher,
                          const char* digest) {
  bool ok = false;
  BufMemPtr input(BUF_MEM_new());
  BufMemPtr sealed;
  // The plain bytes are copied into a BUF_MEM because EncryptDecrypt takes one, and zero length
  // fails. The sealed size must fit the uint32_t length that Base64Encode takes.
  if (plain && length && input && Append(input.get(), plain, length) &&
      EncryptDecrypt(input.get(), &sealed, key, keyLength, 1, cipher, digest) &&
      sealed->length <= UINT32_MAX)
    ok = Base64Encode(reinterpret_cast<const uint8_t*>(sealed->data),
                      static_cast<uint32_t>(sealed->length), out);
  // The plain copy is wiped on every path, success or failure.
  if (input) OPENSSL_cleanse(input->data, input->length);
  VQLOG(LOG_D, "rv<%d>", ok ? 1 : 0);
  return ok;
}

bool VQSsl::DecryptBase64(const char* text, BufMemPtr* out, const uint8_t* key,
                          int32_t keyLength, const char* cipher, const char* digest) {
  BufMemPtr sealed;
  // Decodes the Base64 text, then decrypts the bytes with direction 0; a failure at either step
  // makes the whole call false.
  bool ok = Base64Decode(text, &sealed) &&
            EncryptDecrypt(sealed.get(), out, key, keyLength, 0, cipher, digest);
  VQLOG(LOG_D, "rv<%d>", ok ? 1 : 0);
  return ok;
}

bool VQSsl::FileHash(const char* path, const char* digestName, uint8_t* digest,
                     uint32_t* length) {
  // O_NONBLOCK keeps open from waiting on a FIFO with no writer; a null path is reported as
  // EINVAL.
  int fd = path ? open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
  if (fd < 0) {
    VQLOG(LOG_W, "fopen error<%s>", strerror(path ? errno : EINVAL));
    return false;
  }
  bool ok = Digest(
      digestName, __func__,
      [fd](EVP_MD_CTX* ctx) {
        uint8_t block[kHashBlock];
        for (;;) {
          ssize_t n = read(fd, block, sizeof(block));
          // A read interrupted by a signal is retried, not taken as an error.
          if (n < 0 && errno == EINTR) continue;
          // A failed read must not pass off the part read so far as the digest.
          if (n < 0) {
            VQLOG_AS(LOG_W, "FileHash", "read error<%s>", strerror(errno));
            return 0;
          }
          if (n == 0) return 1;
          if (EVP_DigestUpdate(ctx, block, static_cast<size_t>(n)) != 1) return 0;
        }
      },
      digest, length);
  // The descriptor is closed after the digest on every path.
  close(fd);
  return ok;
}

bool VQSsl::BinHash(const uint8_t* data, size_t size, const char* digestName, uint8_t* digest,
                    uint32_t* length) {
  // A null pointer is allowed only with size zero, which digests the empty input.
  if (!data && size) return false;
  return Digest(
      digestName, __func__,
      [data, size](EVP_MD_CTX* ctx) { return EVP_DigestUpdate(ctx, data, size); }, digest, length);
}

bool VQSsl::X509ToDerBuff(X509* certificate, BufMemPtr* out) {
  out->reset();
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the encoding; it is copied into the BUF_MEM and freed below.
  int len = certificate ? i2d_X509(certificate, &der) : -1;
  BufMemPtr buf(BUF_MEM_new());
  bool ok = len > 0 && buf && Append(buf.get(), der, static_cast<size_t>(len));
  if (len <= 0) VQLOG_SSL("i2d_X509_bio");
  OPENSSL_free(der);
  ERR_clear_error();
  if (!ok) return false;
  *out = std::move(buf);
  return true;
}

bool VQSsl::X509ToB64(X509* certificate, std::string* out) {
  BufMemPtr der;
  // DER encoding first, then Base64; the size check guards the uint32_t length that Base64Encode
  // takes.
  return X509ToDerBuff(certificate, &der) && der->length <= UINT32_MAX &&
         Base64Encode(reinterpret_cast<const uint8_t*>(der->data), static_cast<uint32_t>(der->length),
                      out);
}

bool VQSsl::DerBuffToX509(const uint8_t* der, size_t length, X509Ptr* out) {
  out->reset();
  // The d2i functions take a long length, so larger sizes are refused rather than cut. Parsing
  // reads one certificate from the start, and bytes after it are not checked.
  if (!der || length > LONG_MAX) return false;
  const uint8_t* p = der;
  out->reset(d2i_X509(nullptr, &p, static_cast<long>(length)));
  if (!*out) VQLOG_SSL("d2i_X509");
  ERR_clear_error();
  return *out != nullptr;
}

bool VQSsl::DerBuffToPrivateKey(const uint8_t* der, size_t length, EvpPkeyPtr* out) {
  out->reset();
  if (!der || length > LONG_MAX) return false;
  const uint8_t* p = der;
  out->reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(length)));
  if (!*out) VQLOG_SSL("d2i_PrivateKey");
  ERR_clear_error();
  return *out != nullptr;
}

bool VQSsl::DerBuffToRSAPublicKey(const uint8_t* der, size_t length, EvpPkeyPtr* out) {
  out->reset();
  if (!der || length > LONG_MAX) return false;
  const uint8_t* p = der;
  // With EVP_PKEY_RSA, d2i_PublicKey reads a bare PKCS#1 RSAPublicKey, not a SubjectPublicKeyInfo.
  out->reset(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(length)));
  if (!*out) VQLOG_SSL("d2i_PublicKey");
  ERR_clear_error();
  return *out != nullptr;
}

void VQSsl::GetX509NameEntry(const X509_NAME* name, int nid, std::string* out) {
  if (!name) return;
  std::string text;
  // Each call resumes after index i, so every entry of nid is visited in order; two
  // domainComponent entries corp and example give corp/example.
  for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, nid, i)) {
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
    // Entries that fail to convert to UTF-8 are skipped.
    if (len < 0) continue;
    std::string value(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
    OPENSSL_free(utf8);
    // Cuts the value at an embedded NUL, if any.
    value.resize(strnlen(value.c_str(), value.size()));
    if (!text.empty()) text += "/";
    text += value;
  }
  ERR_clear_error();
  // out is replaced even when no entry matched, which leaves it empty.
  out->swap(text);
}

void VQSsl::X509NameToStr(const X509_NAME* name, std::string* out) {
  if (!name) {
    *out = "(null)";
    return;
  }
  char line[256];
  // X509_NAME_oneline truncates to fit the 256-byte buffer, so the text has at most 255 characters
  // plus NUL; a failure gives an empty string.
  if (!X509_NAME_oneline(name, line, sizeof(line))) line[0] = '\0';
  ERR_clear_error();
  *out = line;
}
