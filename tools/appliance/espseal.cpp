/*
 * Seals and opens ESP datagrams for the simulated appliance. Init checks the cipher and HMAC
 * codes, splits the ESP_CONFIG key material into seal and open halves and keys the OpenSSL
 * contexts once, so Seal and Open only supply a fresh IV or nonce per packet. Seal numbers each
 * outgoing datagram from an increasing 64-bit counter: the low half goes on the wire, and the high
 * half enters only the ICV or the GCM AAD. Open checks the size, the SPI and the replay window
 * before it authenticates and decrypts, and it moves the window only once both the ICV and the
 * padding pass. Clear wipes the keys and resets every counter, and Init calls it first.
 */
#include "tools/appliance/espseal.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstring>

#include "common/spanreader.h"

namespace appliance {
namespace {

// GCM tag length; CBC ICVs use the full digest size instead.
constexpr size_t kTag = 16;
// Replay window width: seen_ holds one bit per number, so this cannot exceed 64.
constexpr uint64_t kWindow = 64;

// Zeroes secret bytes before dropping them, so a cleared key does not linger in freed memory.
void Wipe(std::vector<uint8_t>* v) {
  if (!v->empty()) OPENSSL_cleanse(v->data(), v->size());
  v->clear();
}

void AppendBE32(std::vector<uint8_t>* v, uint32_t x) {
  for (int shift = 24; shift >= 0; shift -= 8) v->push_back(static_cast<uint8_t>(x >> shift));
}

// The high sequence half is fed to the ICV and AAD low byte first, unlike the big-endian header
// fields.
void LittleEndian32(uint32_t x, uint8_t out[4]) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(x >> (8 * i));
}

}  // namespace

EspSealer::~EspSealer() { Clear(); }

// The EVP free calls accept null, so this works on partly built contexts; resetting to null makes
// a second Free harmless.
void EspSealer::Contexts::Free() {
  EVP_CIPHER_CTX_free(seal);
  EVP_CIPHER_CTX_free(open);
  EVP_MAC_CTX_free(sealMac);
  EVP_MAC_CTX_free(openMac);
  *this = Contexts{};
}

// Also resets sequence and replay state, so after a new Init sealing starts again at 1 and any
// fresh number is accepted.
void EspSealer::Clear() {
  ctx_.Free();
  for (auto* v : {&sealKey_, &openKey_, &sealMac_, &openMac_, &sealSalt_, &openSalt_}) Wipe(v);
  ready_ = false;
  sent_ = highest_ = seen_ = 0;
}

bool EspSealer::Init(uint8_t cipher, uint8_t hmac, std::span<const uint8_t> key,
                     uint32_t spiToClient, uint32_t spiFromClient, std::string* error) {
  Clear();
  // Indexed by the hmac code; index 0 is never read because codes outside 1..5 are refused below.
  static const char* const kDigests[] = {"", "MD5", "SHA1", "SHA256", "SHA384", "SHA512"};
  static const size_t kDigestSizes[] = {0, 16, 20, 32, 48, 64};
  size_t keyLength = 0;
  switch (cipher) {
    case 1: cipher_ = EVP_aes_128_cbc(); keyLength = 16; gcm_ = false; break;
    case 2: cipher_ = EVP_aes_256_cbc(); keyLength = 32; gcm_ = false; break;
    case 3: cipher_ = EVP_aes_128_gcm(); keyLength = 16; gcm_ = true; break;
    case 4: cipher_ = EVP_aes_256_gcm(); keyLength = 32; gcm_ = true; break;
    default: *error = "unknown cipher"; return false;
  }
  // The per-direction second secret: a 4-byte salt for GCM, or for CBC an HMAC key as long as its
  // digest.
  size_t second = 4;
  if (!gcm_) {
    if (hmac < 1 || hmac > 5) {
      *error = "unknown hmac";
      return false;
    }
    digest_ = kDigests[hmac];
    second = kDigestSizes[hmac];
  }
  icvLength_ = gcm_ ? kTag : second;
  // Four pieces laid end to end: AES-128-CBC with SHA1 needs 2*16 + 2*20 = 72 bytes, and
  // AES-256-GCM needs 2*32 + 2*4 = 72 as well.
  if (key.size() != 2 * keyLength + 2 * second) {
    *error = "key length";
    return false;
  }
  // Client-out opens here, client-in seals here.
  openKey_.assign(key.begin(), key.begin() + keyLength);
  sealKey_.assign(key.begin() + keyLength, key.begin() + 2 * keyLength);
  auto& openSecond = gcm_ ? openSalt_ : openMac_;
  auto& sealSecond = gcm_ ? sealSalt_ : sealMac_;
  openSecond.assign(key.begin() + 2 * keyLength, key.begin() + 2 * keyLength + second);
  sealSecond.assign(key.begin() + 2 * keyLength + second, key.end());
  spiToClient_ = spiToClient;
  spiFromClient_ = spiFromClient;
  // On failure Clear frees any half-built contexts and wipes the keys just copied.
  if (!KeyContexts()) {
    Clear();
    *error = "openssl";
    return false;
  }
  ready_ = true;
  return true;
}

bool EspSealer::KeyContexts() {
  ctx_.seal = EVP_CIPHER_CTX_new();
  ctx_.open = EVP_CIPHER_CTX_new();
  if (ctx_.seal == nullptr || ctx_.open == nullptr ||
      EVP_EncryptInit_ex2(ctx_.seal, cipher_, sealKey_.data(), nullptr, nullptr) != 1 ||
      EVP_DecryptInit_ex2(ctx_.open, cipher_, openKey_.data(), nullptr, nullptr) != 1)
    return false;
  if (gcm_) return true;
  // Padding is off because Seal and Open write and check the ESP trailer themselves, so the data
  // is always whole blocks.
  if (EVP_CIPHER_CTX_set_padding(ctx_.seal, 0) != 1 || EVP_CIPHER_CTX_set_padding(ctx_.open, 0) != 1)
    return false;
  // One HMAC context per direction, both using digest_; GCM returned above and never builds them.
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) return false;
  ctx_.sealMac = EVP_MAC_CTX_new(mac);
  ctx_.openMac = EVP_MAC_CTX_new(mac);
  EVP_MAC_free(mac);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(
                             OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest_.c_str()), 0),
                         OSSL_PARAM_construct_end()};
  return ctx_.sealMac != nullptr && ctx_.openMac != nullptr &&
         EVP_MAC_init(ctx_.sealMac, sealMac_.data(), sealMac_.size(), params) == 1 &&
         EVP_MAC_init(ctx_.openMac, openMac_.data(), openMac_.size(), params) == 1;
}

// HMAC over data followed by the high 32 sequence bits; out must hold 64 bytes, the largest
// digest, and the result must be exactly icvLength_ long.
bool EspSealer::Mac(EVP_MAC_CTX* mac, std::span<const uint8_t> data, uint32_t high,
                    uint8_t* out) const {
  uint8_t highBytes[4];
  LittleEndian32(high, highBytes);
  size_t n = 0;
  // A null key starts again with the key the context was given.
  return EVP_MAC_init(mac, nullptr, 0, nullptr) == 1 && EVP_MAC_update(mac, data.data(), data.size()) == 1 &&
         EVP_MAC_update(mac, highBytes, 4) == 1 && EVP_MAC_final(mac, out, &n, 64) == 1 && n == icvLength_;
}

std::vector<uint8_t> EspSealer::Seal(std::span<const uint8_t> payload, uint8_t nh) {
  std::vector<uint8_t> d;
  // Failure is reported as an empty vector.
  if (!Seal(payload, nh, &d)) d.clear();
  return d;
}

bool EspSealer::Seal(std::span<const uint8_t> payload, uint8_t nh, std::vector<uint8_t>* out) {
  if (!ready_) return false;
  // Counted before use, so the first datagram carries 1 and never 0.
  ++sent_;
  // Only the low 32 bits go on the wire; the high half is authenticated but not sent.
  const uint32_t high = static_cast<uint32_t>(sent_ >> 32);
  std::vector<uint8_t>& d = *out;
  d.clear();
  AppendBE32(&d, spiToClient_);
  AppendBE32(&d, static_cast<uint32_t>(sent_));
  const size_t ivAt = d.size();
  d.resize(ivAt + IvLength());
  // GCM writes the 8-byte big-endian sequence number here; CBC writes 16 random bytes.
  if (gcm_) {
    // The sequence number as IV: the nonce only has to be unique under the key.
    for (int i = 0; i < 8; ++i) d[ivAt + i] = static_cast<uint8_t>(sent_ >> (56 - 8 * i));
  } else if (RAND_bytes(d.data() + ivAt, 16) != 1) {
    return false;
  }
  const size_t plainAt = d.size();
  d.insert(d.end(), payload.begin(), payload.end());
  // Pads so that the payload plus the two trailer bytes fill whole blocks: a 100-byte payload
  // gives (16 - 102 % 16) % 16 = 10, or 112 bytes in all; a 14-byte payload gives 0.
  const size_t pad = (16 - (payload.size() + 2) % 16) % 16;
  // Pad bytes count 1, 2, 3 and so on, and Open checks that pattern.
  for (size_t i = 1; i <= pad; ++i) d.push_back(static_cast<uint8_t>(i));
  d.push_back(static_cast<uint8_t>(pad));
  d.push_back(nh);
  const int plainLength = static_cast<int>(d.size() - plainAt);
  EVP_CIPHER_CTX* c = ctx_.seal;
  int n = 0;
  if (gcm_) {
    // The nonce is the 4-byte salt followed by the 8-byte IV; the AAD is the SPI and low sequence
    // number as on the wire, then the high half.
    uint8_t nonce[12];
    std::memcpy(nonce, sealSalt_.data(), 4);
    std::memcpy(nonce + 4, d.data() + ivAt, 8);
    uint8_t aad[12];
    std::memcpy(aad, d.data(), 8);
    LittleEndian32(high, aad + 8);
    // Room for the tag is made before encrypting, so no pointer into d is held across a
    // reallocation.
    d.resize(d.size() + kTag);
    // Encrypts in place; with GCM the final call yields no bytes, and the tag lands right after
    // the ciphertext.
    if (EVP_EncryptInit_ex2(c, nullptr, nullptr, nonce, nullptr) != 1 ||
        EVP_EncryptUpdate(c, nullptr, &n, aad, 12) != 1 ||
        EVP_EncryptUpdate(c, d.data() + plainAt, &n, d.data() + plainAt, plainLength) != 1 ||
        EVP_EncryptFinal_ex(c, d.data() + plainAt + n, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTag, d.data() + plainAt + plainLength) != 1)
      return false;
    return true;
  }
  // CBC encrypts in place with the IV just written; the HMAC then covers the SPI, sequence number,
  // IV and ciphertext as they go out.
  if (EVP_EncryptInit_ex2(c, nullptr, nullptr, d.data() + ivAt, nullptr) != 1 ||
      EVP_EncryptUpdate(c, d.data() + plainAt, &n, d.data() + plainAt, plainLength) != 1)
    return false;
  uint8_t icv[64];
  if (!Mac(ctx_.sealMac, d, high, icv)) return false;
  d.insert(d.end(), icv, icv + icvLength_);
  return true;
}

bool EspSealer::Accept(uint32_t low, uint64_t* full) const {
  // Of the numbers with these low bits, the one nearest the highest seen.
  const uint64_t base = highest_ & ~0xFFFFFFFFull;
  uint64_t best = base | low;
  // Also tries the 2^32 block on each side, skipping the lower one when there is none. Example:
  // with highest_ 0x100000005 and low 0xFFFFFFF0, it picks 0xFFFFFFF0 (21 below) over 0x1FFFFFFF0.
  for (int64_t step : {-1, 1}) {
    if (step < 0 && base == 0) continue;
    const uint64_t other = (base + static_cast<uint64_t>(step) * 0x100000000ull) | low;
    auto distance = [&](uint64_t x) { return x > highest_ ? x - highest_ : highest_ - x; };
    if (distance(other) < distance(best)) best = other;
  }
  // Sequence number 0 is never sealed, so it is refused.
  if (best == 0) return false;
  // Numbers above highest_ are always new; older ones must fall inside the 64-wide window with
  // their bit still clear.
  if (best <= highest_) {
    const uint64_t back = highest_ - best;
    if (back >= kWindow || (seen_ >> back) & 1) return false;
  }
  *full = best;
  return true;
}

// Open calls this only after a packet fully checks out, so broken datagrams never move the window;
// a jump of 64 or more clears all older bits.
void EspSealer::Record(uint64_t full) {
  if (full > highest_) {
    const uint64_t shift = full - highest_;
    seen_ = shift >= kWindow ? 1 : (seen_ << shift) | 1;
    highest_ = full;
  } else {
    seen_ |= 1ull << (highest_ - full);
  }
}

EspSealer::OpenResult EspSealer::Open(std::span<const uint8_t> datagram,
                                      std::vector<uint8_t>* payload, uint8_t* nh) {
  if (!ready_) return OpenResult::kShort;
  SpanReader r(datagram);
  uint32_t spi = 0, low = 0;
  std::span<const uint8_t> iv, sealed, icv;
  // Smallest datagram: header, IV, one 16-byte block and the ICV.
  if (datagram.size() < 8 + IvLength() + 16 + icvLength_) return OpenResult::kShort;
  const size_t sealedLength = datagram.size() - 8 - IvLength() - icvLength_;
  if (!r.ReadU32BE(&spi) || !r.ReadU32BE(&low) || !r.ReadSpan(IvLength(), &iv) ||
      !r.ReadSpan(sealedLength, &sealed) || !r.ReadSpan(icvLength_, &icv))
    return OpenResult::kShort;
  // Seal pads to 16-byte blocks in both modes, so any other length cannot be a well-formed
  // datagram.
  if (sealedLength % 16 != 0) return OpenResult::kShort;
  // The SPI and replay checks come before any cryptographic work.
  if (spi != spiFromClient_) return OpenResult::kSpi;
  uint64_t full = 0;
  if (!Accept(low, &full)) return OpenResult::kReplay;
  const uint32_t high = static_cast<uint32_t>(full >> 32);
  std::vector<uint8_t>& plain = *payload;
  // 16 bytes of slack for the decrypt output, trimmed to the ciphertext size below.
  plain.resize(sealed.size() + 16);
  EVP_CIPHER_CTX* c = ctx_.open;
  int n = 0, m = 0;
  // Rebuilds the nonce and AAD the way Seal does, from the client-out salt; DecryptFinal checks
  // the tag.
  if (gcm_) {
    uint8_t nonce[12], aad[12], tag[kTag];
    std::memcpy(nonce, openSalt_.data(), 4);
    std::memcpy(nonce + 4, iv.data(), 8);
    std::memcpy(aad, datagram.data(), 8);
    LittleEndian32(high, aad + 8);
    std::memcpy(tag, icv.data(), kTag);
    if (EVP_DecryptInit_ex2(c, nullptr, nullptr, nonce, nullptr) != 1 ||
        EVP_DecryptUpdate(c, nullptr, &n, aad, 12) != 1 ||
        EVP_DecryptUpdate(c, plain.data(), &n, sealed.data(), static_cast<int>(sealed.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTag, tag) != 1 ||
        EVP_DecryptFinal_ex(c, plain.data() + n, &m) != 1)
      return OpenResult::kIcv;
  } else {
    // CBC authenticates before it decrypts: the HMAC covers everything but the ICV, with the high
    // half appended, and the compare runs in constant time.
    uint8_t expected[64];
    if (!Mac(ctx_.openMac, datagram.first(datagram.size() - icvLength_), high, expected) ||
        CRYPTO_memcmp(expected, icv.data(), icvLength_) != 0)
      return OpenResult::kIcv;
    uint8_t ivCopy[16];
    std::memcpy(ivCopy, iv.data(), 16);
    if (EVP_DecryptInit_ex2(c, nullptr, nullptr, ivCopy, nullptr) != 1 ||
        EVP_DecryptUpdate(c, plain.data(), &n, sealed.data(), static_cast<int>(sealed.size())) != 1)
      return OpenResult::kIcv;
  }
  // The trailer ends the plaintext: pad bytes, the pad length, then the next header.
  plain.resize(sealed.size());
  const uint8_t pad = plain[plain.size() - 2];
  // A pad length that does not fit, or pad bytes other than 1, 2, 3..., refuse the packet before
  // the window is touched.
  if (static_cast<size_t>(pad) + 2 > plain.size()) return OpenResult::kPadding;
  for (size_t i = 0; i < pad; ++i)
    if (plain[plain.size() - 2 - pad + i] != i + 1) return OpenResult::kPadding;
  Record(full);
  *nh = plain[plain.size() - 1];
  plain.resize(plain.size() - 2 - pad);
  return OpenResult::kOk;
}

const char* EspSealer::ResultName(OpenResult r) {
  switch (r) {
    case OpenResult::kOk: return "ok";
    case OpenResult::kShort: return "short";
    case OpenResult::kSpi: return "spi";
    case OpenResult::kReplay: return "replay";
    case OpenResult::kIcv: return "icv";
    case OpenResult::kPadding: return "padding";
  }
  // Reached only for values outside the enum.
  return "?";
}

}  // namespace appliance
