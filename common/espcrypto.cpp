/*
 * Builds and opens ESP datagrams for the data channel on OpenSSL EVP cipher and MAC contexts that
 * Init makes once and each packet only re-keys with its IV or nonce. Init, through InitGcm or
 * InitCbc, fixes the suite, the SPIs and the lengths that Encap, Decap and DatagramLength read.
 * Reset frees and wipes it all, and is also the state after a failed Init. Encap numbers each
 * datagram from outSeq_ and seals it in place. Decap runs length and SPI checks, ReplayCheck,
 * authentication, decryption, ReplayUpdate, then padding and next-header checks, counting each
 * refusal through Drop; Extend turns a 32-bit sequence number into the 64-bit one both window
 * steps share.
 */
#include "common/espcrypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/params.h>

#include <cstring>
#include <iterator>

#include "common/log.h"
#include "common/spanreader.h"
#include "common/vqclock.h"
#include "common/vqssl.h"

namespace {

// Indexed by EspDropReason, so the order must follow the enum; the assertion below catches a count
// mismatch but not a reordering.
constexpr const char* kDropNames[] = {"not-inited", "short",  "blocks",  "spi",    "replay",
                                      "icv",        "decrypt", "window", "pad",    "next-header"};
static_assert(std::size(kDropNames) == ESP_DROP_COUNT);

// Indexed by the integrity code halg; entry 0 has no digest, so InitCbc refuses code 0 as well as
// any code past the end.
constexpr const char* kDigestNames[] = {nullptr, "MD5", "SHA1", "SHA256", "SHA384", "SHA512"};
constexpr uint32_t kLogLinesPerSecond = 10;
// Padding is the bytes 1, 2, 3 ... p.
constexpr uint8_t kPadBytes[EspCrypto::kBlockSize] = {1, 2,  3,  4,  5,  6,  7,  8,
                                                      9, 10, 11, 12, 13, 14, 15, 16};

void PutU32BE(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Little-endian, the order in which the high sequence bits enter the HMAC and the GCM additional
// data.
void PutU32LE(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Puts the GCM counter into the nonce least significant byte first.
void PutU64LE(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Pad bytes that make payload, padding and the two trailer bytes fill whole 16-byte blocks: n = 29
// gives (16 - 31 % 16) % 16 = 1, and 29 + 1 + 2 = 32; n = 30 gives 0.
uint32_t PadFor(uint32_t n) {
  return (EspCrypto::kBlockSize - (n + 2) % EspCrypto::kBlockSize) % EspCrypto::kBlockSize;
}

}  // namespace

EspCrypto::EspCrypto() = default;

// 255 is judged whole; any other value only by its low six bits, so 0x04, 0x44, 0x84 and 0xC4 all
// pass as IPv4.
bool EspCrypto::IsKnownNextHeader(uint8_t value) {
  constexpr uint8_t kControl = 255, kProtocolBits = 0x3F;
  const uint8_t protocol = value & kProtocolBits;
  return value == kControl || protocol == 4 || protocol == 41;
}

EspCrypto::~EspCrypto() { Reset(); }

const char* EspCrypto::DropReasonName(EspDropReason reason) {
  return reason < ESP_DROP_COUNT ? kDropNames[reason] : "?";
}

// For example, AES-CBC with SHA-256 and n = 29: 8 + 16 + 29 + 1 + 2 + 32 = 88 bytes, with the
// encrypted part, 29 + 1 + 2, exactly two blocks.
uint32_t EspCrypto::DatagramLength(uint32_t n) const {
  return kHeaderSize + ivLen_ + n + PadFor(n) + 2 + icvLen_;
}

// The free calls take null, so Reset works on a half-built or already reset object; setting
// ivPoolUsed_ to the pool size forces a fresh random draw before the next CBC IV.
void EspCrypto::Reset() {
  EVP_CIPHER_CTX_free(encCtx_);
  EVP_CIPHER_CTX_free(decCtx_);
  EVP_MAC_CTX_free(macOut_);
  EVP_MAC_CTX_free(macIn_);
  EVP_MAC_free(mac_);
  encCtx_ = decCtx_ = nullptr;
  macOut_ = macIn_ = nullptr;
  mac_ = nullptr;
  OPENSSL_cleanse(encIv_, sizeof(encIv_));
  OPENSSL_cleanse(decNonce_, sizeof(decNonce_));
  OPENSSL_cleanse(ivPool_, sizeof(ivPool_));
  ivPoolUsed_ = sizeof(ivPool_);
  inited_ = gcm_ = false;
  ivLen_ = icvLen_ = 0;
  outSeq_ = ivCounter_ = ivStart_ = 0;
  replayTop_ = 0;
  replayBits_[0] = replayBits_[1] = 0;
  rcvSpi_ = sndSpi_ = 0;
}

bool EspCrypto::Init(const EspConfig& config) {
  // A second Init must not leak the contexts of the first, nor keep its window.
  Reset();
  const EVP_CIPHER* cipher = nullptr;
  uint32_t keyLength = 0;
  // calg picks the cipher and key length; codes 3 and 4 also set gcm_, which chooses the key
  // layout checked next.
  switch (config.calg) {
    case 1: cipher = EVP_aes_128_cbc(); keyLength = 16; break;
    case 2: cipher = EVP_aes_256_cbc(); keyLength = 32; break;
    case 3: cipher = EVP_aes_128_gcm(); keyLength = 16; gcm_ = true; break;
    case 4: cipher = EVP_aes_256_gcm(); keyLength = 32; gcm_ = true; break;
    default:
      VQLOG(LOG_W, "Invalid CA[%d]", static_cast<int>(config.calg));
      return false;
  }
  rcvSpi_ = config.rcvSpi;
  sndSpi_ = config.sndSpi;
  std::span<const uint8_t> key = config.key.View();
  // A failure partway leaves some contexts made; Reset frees them so the object is never left half
  // inited.
  bool ok = gcm_ ? InitGcm(cipher, keyLength, key) : InitCbc(cipher, keyLength, config.halg, key);
  if (!ok) Reset();
  VQLOG(LOG_D, "inited<%u> gcm<%u> ms<%u> ivs<%u> bs<%u> kl<%u> ca<%u> hl<%d>", inited_ ? 1u : 0u,
        gcm_ ? 1u : 0u, icvLen_, ivLen_, kBlockSize, keyLength, config.calg,
        static_cast<int>(config.halg));
  return inited_;
}

bool EspCrypto::InitGcm(const EVP_CIPHER* cipher, uint32_t keyLength,
                        std::span<const uint8_t> key) {
  // Key material is the outbound key, the inbound key, a 4-byte outbound salt, then a 4-byte
  // inbound salt: AES-128 needs 16 + 16 + 4 + 4 = 40 bytes.
  if (key.size() != 2 * keyLength + 8) {
    VQLOG(LOG_W, "Invalid Gcm-KL[%u]", static_cast<uint32_t>(key.size()));
    return false;
  }
  const uint8_t* outKey = key.data();
  const uint8_t* inKey = key.subspan(keyLength).data();
  // Each salt fills the first four bytes of a 12-byte nonce; the other eight are set per datagram.
  std::memcpy(encIv_, key.subspan(2 * keyLength, 4).data(), 4);
  std::memcpy(decNonce_, key.subspan(2 * keyLength + 4, 4).data(), 4);
  encCtx_ = EVP_CIPHER_CTX_new();
  decCtx_ = EVP_CIPHER_CTX_new();
  if (encCtx_ == nullptr || decCtx_ == nullptr) {
    VQLOG_SSL("EVP_CIPHER_CTX_new");
    return false;
  }
  // The cipher is chosen first and the 12-byte nonce length set, so the length is in place before
  // key and nonce are given.
  if (EVP_EncryptInit_ex(encCtx_, cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(encCtx_, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_EncryptInit_ex(encCtx_, nullptr, nullptr, outKey, encIv_) != 1) {
    VQLOG_SSL("EVP_EncryptInit_ex");
    return false;
  }
  if (EVP_DecryptInit_ex(decCtx_, cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(decCtx_, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(decCtx_, nullptr, nullptr, inKey, decNonce_) != 1) {
    VQLOG_SSL("EVP_DecryptInit_ex");
    return false;
  }
  // A random first IV: the appliance may hand out the same key and salt again
  // after a restart of the channel, and a counter starting at 1 each time
  // would then repeat nonces under that key.
  uint8_t start[8];
  if (!VQSsl::RandBytes(start, sizeof(start))) {
    VQLOG(LOG_W, "RandBytes failed");
    return false;
  }
  // The eight random bytes are read big-endian into the start counter; Encap increments before
  // each use, so the first IV sent is ivStart_ + 1.
  for (int i = 0; i < 8; ++i) ivStart_ = (ivStart_ << 8) | start[i];
  OPENSSL_cleanse(start, sizeof(start));
  ivCounter_ = ivStart_;
  icvLen_ = kGcmTagSize;
  ivLen_ = 8;
  inited_ = true;
  return true;
}

bool EspCrypto::InitCbc(const EVP_CIPHER* cipher, uint32_t keyLength, uint32_t halg,
                        std::span<const uint8_t> key) {
  const EVP_MD* md = (halg >= 1 && halg < std::size(kDigestNames))
                         ? EVP_get_digestbyname(kDigestNames[halg])
                         : nullptr;
  if (md == nullptr) {
    VQLOG(LOG_W, "Invalid CBC-MD[%d] cbcEvp[%#lx]", static_cast<int>(halg),
          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(cipher)));
    return false;
  }
  // The ICV is the full digest length, 20 for SHA-1 for instance, and each HMAC key has that same
  // length.
  uint32_t icvLen = static_cast<uint32_t>(EVP_MD_get_size(md));
  // Layout: encryption key, decryption key, outbound HMAC key, inbound HMAC key; AES-128 with
  // SHA-1 needs 2 * 16 + 2 * 20 = 72 bytes.
  if (key.size() != 2 * keyLength + 2 * icvLen) {
    VQLOG(LOG_W, "Invalid CBC-KL[%u]", static_cast<uint32_t>(key.size()));
    return false;
  }
  encCtx_ = EVP_CIPHER_CTX_new();
  decCtx_ = EVP_CIPHER_CTX_new();
  if (encCtx_ == nullptr || decCtx_ == nullptr) {
    VQLOG_SSL("EVP_CIPHER_CTX_new");
    return false;
  }
  // Cipher padding is off because Encap writes the ESP padding itself and always hands whole
  // blocks; no IV yet, since each datagram brings its own.
  if (EVP_EncryptInit_ex(encCtx_, cipher, nullptr, key.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(encCtx_, 0) != 1) {
    VQLOG_SSL("EVP_EncryptInit_ex");
    return false;
  }
  if (EVP_DecryptInit_ex(decCtx_, cipher, nullptr, key.subspan(keyLength).data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(decCtx_, 0) != 1) {
    VQLOG_SSL("EVP_DecryptInit_ex");
    return false;
  }
  // One HMAC object serves both directions; each context is keyed once here, and Mac later
  // re-initialises it with a null key, which keeps that key.
  mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac_ == nullptr) {
    VQLOG_SSL("EVP_MAC_fetch");
    return false;
  }
  OSSL_PARAM params[2] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                       const_cast<char*>(kDigestNames[halg]), 0),
      OSSL_PARAM_construct_end()};
  macOut_ = EVP_MAC_CTX_new(mac_);
  macIn_ = EVP_MAC_CTX_new(mac_);
  if (macOut_ == nullptr || macIn_ == nullptr ||
      EVP_MAC_init(macOut_, key.subspan(2 * keyLength).data(), icvLen, params) != 1 ||
      EVP_MAC_init(macIn_, key.subspan(2 * keyLength + icvLen).data(), icvLen, params) != 1) {
    VQLOG_SSL("EVP_MAC_init");
    return false;
  }
  icvLen_ = icvLen;
  ivLen_ = 16;
  inited_ = true;
  return true;
}

// Refills the 512-byte pool, 32 IVs' worth, once it is spent; each IV taken is wiped from the pool
// so no copy lingers there.
bool EspCrypto::NextCbcIv(uint8_t* iv) {
  // Each datagram gets fresh random bytes; chaining the last cipher block of
  // the previous datagram would make the IV predictable to an observer.
  if (ivPoolUsed_ + 16 > sizeof(ivPool_)) {
    if (!VQSsl::RandBytes(ivPool_, sizeof(ivPool_))) return false;
    ivPoolUsed_ = 0;
  }
  std::memcpy(iv, ivPool_ + ivPoolUsed_, 16);
  OPENSSL_cleanse(ivPool_ + ivPoolUsed_, 16);
  ivPoolUsed_ += 16;
  return true;
}

// HMAC over the given bytes followed by the four high sequence bytes; the result must be exactly
// icvLen_ bytes or the call fails.
bool EspCrypto::Mac(EVP_MAC_CTX* ctx, std::span<const uint8_t> data, uint32_t high, uint8_t* out) {
  uint8_t highBytes[4];
  PutU32LE(highBytes, high);
  size_t outLength = 0;
  return EVP_MAC_init(ctx, nullptr, 0, nullptr) == 1 &&
         EVP_MAC_update(ctx, data.data(), data.size()) == 1 &&
         EVP_MAC_update(ctx, highBytes, sizeof(highBytes)) == 1 &&
         EVP_MAC_final(ctx, out, &outLength, icvLen_) == 1 && outLength == icvLen_;
}

uint32_t EspCrypto::Encap(std::span<uint8_t> buffer, uint32_t n, uint8_t nextHeader) {
  if (!inited_) return 0;
  const uint32_t pad = PadFor(n);
  const uint32_t encStart = kHeaderSize + ivLen_;
  // Summed in 64 bits so a huge payload length cannot wrap past the size check.
  if (buffer.size() < static_cast<uint64_t>(encStart) + n + pad + 2 + icvLen_) return 0;
  const uint32_t trailerEnd = encStart + n + pad + 2;  // L
  // A full 64-bit counter ends sending under this key; only Reset, through a new Init, sets
  // outSeq_ back to 0.
  if (outSeq_ == UINT64_MAX) {
    // The sequence number must never cycle under one key.
    VQLOG(LOG_W, "SEQ exhausted %#llx", static_cast<unsigned long long>(outSeq_));
    return 0;
  }
  // Incremented before use, so the first datagram carries 1, matching Extend's refusal of 0 on the
  // receiving side.
  ++outSeq_;
  const uint32_t high = static_cast<uint32_t>(outSeq_ >> 32);
  uint8_t* d = buffer.data();
  // Copied as stored, so the SPI goes out in the byte order in which it was received.
  std::memcpy(d, &sndSpi_, 4);
  PutU32BE(d + 4, static_cast<uint32_t>(outSeq_));
  // Padding, its length and the next-header byte follow the payload and are encrypted with it.
  std::memcpy(d + encStart + n, kPadBytes, pad);
  d[trailerEnd - 2] = static_cast<uint8_t>(pad);
  d[trailerEnd - 1] = nextHeader;
  const int encLength = static_cast<int>(trailerEnd - encStart);
  int outl = 0;

  if (gcm_) {
    // The counter began at a random point; reaching one below it again would mean all 2^64 IVs
    // were used under this key.
    if (ivCounter_ + 1 == ivStart_) {
      VQLOG(LOG_W, "CTR wrapped %#llx ?", static_cast<unsigned long long>(ivCounter_));
      return 0;
    }
    ++ivCounter_;
    // Nonce is the 4-byte salt from Init then the 8-byte counter; those same 8 bytes go out as the
    // datagram's IV.
    PutU64LE(encIv_ + 4, ivCounter_);
    std::memcpy(d + kHeaderSize, encIv_ + 4, 8);
    // Additional data: SPI and low sequence bits as sent, then the unsent high bits, 12 bytes in
    // all.
    uint8_t aad[12];
    std::memcpy(aad, d, 8);
    PutU32LE(aad + 8, high);
    int finl = 0;
    // Passing only the nonce keeps cipher and key; the AAD update has no output buffer, and the
    // tag is written right after the trailer.
    if (EVP_EncryptInit_ex(encCtx_, nullptr, nullptr, nullptr, encIv_) != 1 ||
        EVP_EncryptUpdate(encCtx_, nullptr, &outl, aad, sizeof(aad)) != 1 ||
        EVP_EncryptUpdate(encCtx_, d + encStart, &outl, d + encStart, encLength) != 1 ||
        EVP_EncryptFinal_ex(encCtx_, d + encStart + outl, &finl) != 1 ||
        EVP_CIPHER_CTX_ctrl(encCtx_, EVP_CTRL_GCM_GET_TAG, kGcmTagSize, d + trailerEnd) != 1) {
      VQLOG_SSL("EVP_EncryptUpdate");
      return 0;
    }
    return trailerEnd + kGcmTagSize;
  }

  // The random IV is written straight into the datagram and handed to the cipher from there.
  if (!NextCbcIv(d + kHeaderSize)) {
    VQLOG(LOG_W, "RandBytes failed");
    return 0;
  }
  if (EVP_EncryptInit_ex(encCtx_, nullptr, nullptr, nullptr, d + kHeaderSize) != 1 ||
      EVP_EncryptUpdate(encCtx_, d + encStart, &outl, d + encStart, encLength) != 1 ||
      outl != encLength) {
    VQLOG_SSL("EVP_EncryptUpdate");
    return 0;
  }
  // The HMAC covers header, IV and ciphertext, and its output follows them.
  if (!Mac(macOut_, buffer.first(trailerEnd), high, d + trailerEnd)) {
    VQLOG_SSL("EVP_MAC_final");
    return 0;
  }
  return trailerEnd + icvLen_;
}

// Counts the refusal and answers 0, so each failing path in Decap can return it directly.
uint32_t EspCrypto::Drop(EspDropReason reason, uint8_t* nextHeader) {
  ++drops_[reason];
  *nextHeader = 0;
  return 0;
}

uint32_t EspCrypto::Decap(std::span<uint8_t> datagram, uint8_t* nextHeader) {
  *nextHeader = 0;
  if (!inited_) return Drop(ESP_DROP_NOT_INITED, nextHeader);
  // Every length is settled before any cryptography runs.
  const uint64_t length = datagram.size();
  const uint32_t encStart = kHeaderSize + ivLen_;
  // The smallest datagram taken holds header, IV, the two trailer bytes and the ICV; the upper
  // bound keeps the 32-bit arithmetic below exact.
  if (length < static_cast<uint64_t>(encStart) + 2 + icvLen_ || length > UINT32_MAX)
    return Drop(ESP_DROP_SHORT, nextHeader);
  const uint32_t icvStart = static_cast<uint32_t>(length) - icvLen_;
  const uint32_t encLength = icvStart - encStart;
  // CBC needs at least one whole block; GCM takes any length.
  if (!gcm_ && (encLength == 0 || encLength % kBlockSize != 0))
    return Drop(ESP_DROP_BLOCKS, nextHeader);

  SpanReader reader(datagram);
  uint32_t spi = 0, sequence = 0;
  std::span<const uint8_t> iv, encrypted, icv;
  reader.ReadU32LE(&spi);  // kept in the order it arrived, as rcvSpi is
  reader.ReadU32BE(&sequence);
  reader.ReadSpan(ivLen_, &iv);
  reader.ReadSpan(encLength, &encrypted);
  reader.ReadSpan(icvLen_, &icv);
  if (spi != rcvSpi_) {
    if (LogAllowed()) {
      uint32_t expected = 0, received = 0;
      // Both values are re-read big-endian only to print them.
      SpanReader(&rcvSpi_, 4).ReadU32BE(&expected);
      SpanReader(&spi, 4).ReadU32BE(&received);
      VQLOG(LOG_W, "SPI-Mismatch actual: %u received: %u", expected, received);
    }
    return Drop(ESP_DROP_SPI, nextHeader);
  }
  uint32_t high = 0;
  // The window is only looked at here, not changed, so an unauthenticated datagram cannot move it;
  // the high bits it yields enter authentication, so a wrong guess fails the ICV.
  if (!ReplayCheck(sequence, &high)) return Drop(ESP_DROP_REPLAY, nextHeader);

  uint8_t* enc = datagram.subspan(encStart, encLength).data();
  int outl = 0;
  if (gcm_) {
    // The nonce is the inbound salt plus the IV bytes the datagram carries.
    std::memcpy(decNonce_ + 4, iv.data(), 8);
    uint8_t aad[12];
    std::memcpy(aad, datagram.data(), 8);
    PutU32LE(aad + 8, high);
    uint8_t tag[kGcmTagSize];
    // Copied because the tag control takes a non-const pointer while icv is read-only.
    std::memcpy(tag, icv.data(), kGcmTagSize);
    if (EVP_DecryptInit_ex(decCtx_, nullptr, nullptr, nullptr, decNonce_) != 1 ||
        EVP_CIPHER_CTX_ctrl(decCtx_, EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag) != 1 ||
        EVP_DecryptUpdate(decCtx_, nullptr, &outl, aad, sizeof(aad)) != 1 ||
        EVP_DecryptUpdate(decCtx_, enc, &outl, enc, static_cast<int>(encLength)) != 1)
      return Drop(ESP_DROP_DECRYPT, nextHeader);
    int finl = 0;
    // The tag is checked only in the final step; the OpenSSL error queue is cleared so a failed
    // tag leaves no error entries behind.
    if (EVP_DecryptFinal_ex(decCtx_, enc + outl, &finl) != 1) {
      ERR_clear_error();
      if (LogAllowed())
        VQLOG(LOG_I, "!Tag[%u - %#lx:%#lx", static_cast<uint32_t>(length),
              static_cast<unsigned long>(high), static_cast<unsigned long>(sequence));
      return Drop(ESP_DROP_ICV, nextHeader);
    }
  } else {
    uint8_t computed[kMaxIcvSize];
    // The HMAC is checked before anything is decrypted, and CRYPTO_memcmp compares in time
    // independent of where the bytes differ.
    if (!Mac(macIn_, datagram.first(icvStart), high, computed)) {
      VQLOG_SSL("EVP_MAC_final");
      return Drop(ESP_DROP_ICV, nextHeader);
    }
    if (CRYPTO_memcmp(computed, icv.data(), icvLen_) != 0) {
      if (LogAllowed())
        VQLOG(LOG_I, "!Hmac[%u - %#lx:%#lx", static_cast<uint32_t>(length),
              static_cast<unsigned long>(high), static_cast<unsigned long>(sequence));
      return Drop(ESP_DROP_ICV, nextHeader);
    }
    uint8_t ivCopy[16];
    std::memcpy(ivCopy, iv.data(), 16);
    if (EVP_DecryptInit_ex(decCtx_, nullptr, nullptr, nullptr, ivCopy) != 1 ||
        EVP_DecryptUpdate(decCtx_, enc, &outl, enc, static_cast<int>(encLength)) != 1 ||
        static_cast<uint32_t>(outl) != encLength)
      return Drop(ESP_DROP_DECRYPT, nextHeader);
  }
  // Only now, with the datagram authenticated, is its sequence number recorded in the window.
  if (!ReplayUpdate(sequence)) return Drop(ESP_DROP_WINDOW, nextHeader);

  SpanReader plain(datagram.subspan(encStart, encLength));
  uint8_t padLength = 0, next = 0;
  // The last two plaintext bytes are the pad length and the next header; the pad length must fit
  // in one block and in the encrypted part.
  bool padOk = encLength >= 2 && plain.Skip(encLength - 2) && plain.ReadU8(&padLength) &&
               plain.ReadU8(&next) && padLength <= kBlockSize &&
               static_cast<uint32_t>(padLength) + 2 <= encLength;
  if (padOk) {
    // The padding must read 1, 2, 3 ... p exactly, as Encap writes it.
    std::span<const uint8_t> padding =
        datagram.subspan(encStart + encLength - 2 - padLength, padLength);
    padOk = std::memcmp(padding.data(), kPadBytes, padding.size()) == 0;
  }
  if (!padOk) {
    if (LogAllowed()) VQLOG(LOG_W, "Bad-Pad padLen: %u", static_cast<uint32_t>(padLength));
    return Drop(ESP_DROP_PAD, nextHeader);
  }
  if (!IsKnownNextHeader(next)) {
    if (LogAllowed()) VQLOG(LOG_W, "Invalid nexthdr<%#x>", static_cast<unsigned>(next));
    return Drop(ESP_DROP_NEXT_HEADER, nextHeader);
  }
  *nextHeader = next;
  // With encLength 32 and pad length 1 the payload is 29 bytes, and PayloadOffset() + 29 is
  // returned.
  return icvStart - 2 - padLength;
}

bool EspCrypto::Extend(uint32_t s, uint64_t* extended) const {
  // RFC 4303 Appendix A: which 2^32 block s belongs to, judged from the top
  // of the window.
  const uint32_t top = static_cast<uint32_t>(replayTop_);
  uint32_t high = static_cast<uint32_t>(replayTop_ >> 32);
  // Wraps on purpose while top is below 127: with top 5, bottom is 2^32 - 122, so an s at or above
  // it is taken from the block before the top's.
  const uint32_t bottom = top - (kWindowSize - 1);
  if (top >= kWindowSize - 1) {
    if (s < bottom) {
      if (high == UINT32_MAX) return false;
      ++high;
    }
  } else if (s >= bottom) {
    if (high == 0) return false;  // there is no block before the first
    --high;
  }
  *extended = (static_cast<uint64_t>(high) << 32) | s;
  return *extended != 0;  // sequence numbers start at 1
}

// A number above the top passes; one at or below it must lie within 128 of the top with its bit
// clear, so top 200 and s 150 test bit 50 of the first word.
bool EspCrypto::ReplayCheck(uint32_t s, uint32_t* high) {
  uint64_t extended = 0;
  bool ok = Extend(s, &extended);
  if (ok && extended <= replayTop_) {
    uint64_t diff = replayTop_ - extended;
    ok = diff < kWindowSize && (replayBits_[diff / 64] & (1ULL << (diff % 64))) == 0;
  }
  if (!ok) {
    LogRefusal("ReplayCheck", s, extended);
    return false;
  }
  *high = static_cast<uint32_t>(extended >> 32);
  return true;
}

bool EspCrypto::ReplayUpdate(uint32_t s) {
  uint64_t extended = 0;
  if (!Extend(s, &extended)) {
    LogRefusal("ReplayUpdate", s, extended);
    return false;
  }
  // Example: top 100 and new 170 give shift 70, which moves the old first word six places into the
  // second and drops the old second word; bit 0 then marks 170.
  if (extended > replayTop_) {
    // Shift by the whole 64-bit distance, so that a step across 2^32 keeps
    // the numbers just below the wrap in the window.
    uint64_t shift = extended - replayTop_;
    if (shift >= kWindowSize) {
      replayBits_[0] = 1;
      replayBits_[1] = 0;
    } else if (shift >= 64) {
      replayBits_[1] = replayBits_[0] << (shift - 64);
      replayBits_[0] = 1;
    } else {
      // shift is 1 to 63 here, so 64 - shift is a valid shift count; the bits leaving the first
      // word enter the second.
      replayBits_[1] = (replayBits_[1] << shift) | (replayBits_[0] >> (64 - shift));
      replayBits_[0] = (replayBits_[0] << shift) | 1;
    }
    replayTop_ = extended;
    return true;
  }
  // An older number inside the window only sets its own bit; the top stays.
  uint64_t diff = replayTop_ - extended;
  uint64_t mask = 1ULL << (diff % 64);
  if (diff >= kWindowSize || (replayBits_[diff / 64] & mask) != 0) {
    LogRefusal("ReplayUpdate", s, extended);
    return false;
  }
  replayBits_[diff / 64] |= mask;
  return true;
}

// At most kLogLinesPerSecond lines in each one-second window, and none unless warnings are logged.
bool EspCrypto::LogAllowed() {
  if (!Logger::IsOn(LOG_W)) return false;
  const int64_t now = VQClock::MonotonicNs();
  if (now - logWindowNs_ >= 1000000000LL) {
    logWindowNs_ = now;
    logLines_ = 0;
  }
  return logLines_++ < kLogLinesPerSecond;
}

void EspCrypto::LogRefusal(const char* func, uint32_t s, uint64_t extended) {
  if (!Logger::IsOn(LOG_I) || !LogAllowed()) return;
  // The window is printed oldest first, so the last character stands for the top.
  char pattern[kWindowSize + 1];
  for (uint32_t i = 0; i < kWindowSize; ++i) {
    uint32_t bit = kWindowSize - 1 - i;
    pattern[i] = (replayBits_[bit / 64] >> (bit % 64)) & 1 ? '1' : '0';
  }
  pattern[kWindowSize] = '\0';
  const uint32_t top = static_cast<uint32_t>(replayTop_);
  const uint64_t diff = replayTop_ >= extended ? replayTop_ - extended : 0;
  Logger::Instance().Write(
      LOG_I,
      "%s:%s - Failed \n\t\t\t\t\t\n inSeq\t: %#x\t\t\t\t\t\n B1\t\t: %#x\t\t\t\t\t\n rpLowSeq\t: "
      "%#x\t\t\t\t\t\n rpHighSeq: %#x\t\t\t\t\t\n diff\t\t: %#x\t\t\t\t\t\n result\t: "
      "%u\t\t\t\t\t\n bitpat\t: \n%s",
      __FILE_NAME__, func, s, top - (kWindowSize - 1), top,
      static_cast<uint32_t>(replayTop_ >> 32), static_cast<uint32_t>(diff), 0u, pattern);
}
