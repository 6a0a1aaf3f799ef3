/*
 * Builds a second ESP implementation for tests directly on OpenSSL, so its datagrams can be
 * checked against the channel's own code. MakeEspConfig fills a config with deterministic keys.
 * PeerSender and PeerReceiver each cut one direction out of that key block into an EspRefSide.
 * EspRefSeal and EspRefOpen then work only from that side. The usual order is EspRefPlaintext,
 * then EspRefSeal on one side and EspRefOpen on the other. The sequence number's high 32 bits
 * never appear in a datagram; they enter only the GCM additional data or the CBC HMAC input.
 */
#include "espref_support.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <memory>

namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Maps halg 1..5 to an OpenSSL digest name; 0 (the GCM suites) and any value past 5 give an empty
// name.
const char* DigestName(uint32_t halg) {
  static const char* names[] = {"", "MD5", "SHA1", "SHA256", "SHA384", "SHA512"};
  return halg < 6 ? names[halg] : "";
}

// Digest length in bytes, in DigestName's order, and 0 for halg 0 or out of range; it sizes the
// HMAC keys in the key block.
uint32_t DigestLength(uint32_t halg) {
  static const uint32_t sizes[] = {0, 16, 20, 32, 48, 64};
  return halg < 6 ? sizes[halg] : 0;
}

// Any keyLength other than 16 selects the 256-bit variant.
const EVP_CIPHER* Cipher(const EspRefSide& side) {
  if (side.gcm) return side.keyLength == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
  return side.keyLength == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
}

// Sequence-number high bits, least significant byte first (never sent).
void HighBytes(uint32_t high, uint8_t out[4]) {
  // Example: high 0x01020304 gives {0x04, 0x03, 0x02, 0x01}.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(high >> (8 * i));
}

std::vector<uint8_t> Hmac(const EspRefSide& side, const uint8_t* data, size_t length,
                          uint32_t high) {
  // The given bytes get the four high sequence bytes appended, so the ICV covers bits that are
  // never sent.
  std::vector<uint8_t> input(data, data + length);
  uint8_t h[4];
  HighBytes(high, h);
  input.insert(input.end(), h, h + 4);
  unsigned int outLength = 0;
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  HMAC(EVP_get_digestbyname(side.digest.c_str()), side.macKey.data(),
       static_cast<int>(side.macKey.size()), input.data(), input.size(), out.data(), &outLength);
  out.resize(outLength);
  return out;
}

// Slices one direction out of the key block laid out as the header describes. Example, AES-128-CBC
// with SHA256 (kl 16, ml 32): the client-out side takes key bytes 0..15 and MAC bytes 32..63, and
// the other side takes key 16..31 and MAC 64..95. For AES-256-GCM (kl 32) the two salts sit at 64
// and 68.
EspRefSide MakeSide(const EspRefSuite& suite, const EspConfig& config, bool clientOut) {
  EspRefSide side;
  // calg 3 and 4 are the GCM suites; calg 1 and 3 are the 128-bit ones.
  side.gcm = suite.calg >= 3;
  side.keyLength = (suite.calg == 1 || suite.calg == 3) ? 16 : 32;
  const uint8_t* k = config.key.Data();
  const uint32_t kl = side.keyLength;
  const uint32_t first = clientOut ? 0 : kl;
  side.key.assign(k + first, k + first + kl);
  if (side.gcm) {
    const uint32_t salt = 2 * kl + (clientOut ? 0 : 4);
    side.salt.assign(k + salt, k + salt + 4);
  } else {
    side.digest = DigestName(suite.halg);
    const uint32_t ml = DigestLength(suite.halg);
    const uint32_t mac = 2 * kl + (clientOut ? 0 : ml);
    side.macKey.assign(k + mac, k + mac + ml);
  }
  // The client sends with sndSpi and expects rcvSpi.
  side.spi = clientOut ? config.sndSpi : config.rcvSpi;
  return side;
}

}  // namespace

const std::vector<EspRefSuite>& AllEspSuites() {
  static const std::vector<EspRefSuite> suites = {
      {1, 1, "aes128cbc_md5"},    {1, 2, "aes128cbc_sha1"},   {1, 3, "aes128cbc_sha256"},
      {1, 4, "aes128cbc_sha384"}, {1, 5, "aes128cbc_sha512"}, {2, 1, "aes256cbc_md5"},
      {2, 2, "aes256cbc_sha1"},   {2, 3, "aes256cbc_sha256"}, {2, 4, "aes256cbc_sha384"},
      {2, 5, "aes256cbc_sha512"}, {3, 0, "aes128gcm"},        {4, 0, "aes256gcm"}};
  return suites;
}

void MakeEspConfig(const EspRefSuite& suite, uint8_t seed, EspConfig* config) {
  config->Reset();
  config->calg = suite.calg;
  config->halg = suite.halg;
  const uint8_t rcv[4] = {0xc1, 0x00, 0x00, seed};
  const uint8_t snd[4] = {0x5e, 0x00, 0x01, seed};
  // The SPI bytes are copied as they stand, so both fields hold them in wire order.
  std::memcpy(&config->rcvSpi, rcv, 4);
  std::memcpy(&config->sndSpi, snd, 4);
  const uint32_t kl = (suite.calg == 1 || suite.calg == 3) ? 16 : 32;
  // GCM needs two keys plus two 4-byte salts, and CBC needs two keys plus two HMAC keys; for
  // example, AES-256-CBC with SHA512 needs 64 + 128 = 192 bytes.
  const uint32_t total = suite.calg >= 3 ? 2 * kl + 8 : 2 * kl + 2 * DigestLength(suite.halg);
  std::vector<uint8_t> key(total);
  // Byte i is seed*31 + i*7 + 1 modulo 256, so seed 2 starts 63, 70, 77.
  for (uint32_t i = 0; i < total; ++i) key[i] = static_cast<uint8_t>(seed * 31 + i * 7 + 1);
  config->key.Assign(key.data(), key.size());
}

uint32_t EspRefSide::IcvLength() const {
  // The GCM tag is fixed at 16 bytes; for CBC the ICV is the full size OpenSSL reports for the
  // named digest.
  return gcm ? 16 : static_cast<uint32_t>(EVP_MD_get_size(EVP_get_digestbyname(digest.c_str())));
}

EspRefSide PeerSender(const EspRefSuite& suite, const EspConfig& config) {
  // The peer sends with the client-in keys and rcvSpi, so the client's inbound path can open what
  // it seals.
  return MakeSide(suite, config, false);
}

EspRefSide PeerReceiver(const EspRefSuite& suite, const EspConfig& config) {
  // The peer opens with the client-out keys and sndSpi, which matches what the client sends.
  return MakeSide(suite, config, true);
}

std::vector<uint8_t> EspRefPlaintext(const std::vector<uint8_t>& payload, uint8_t nextHeader) {
  std::vector<uint8_t> out = payload;
  // pad grows until payload, pad and the two trailer bytes fill whole 16-byte blocks: a 20-byte
  // payload gets pad 10 for 32 bytes, and an empty one gets pad 14.
  size_t pad = 0;
  while ((payload.size() + pad + 2) % 16 != 0) ++pad;
  for (size_t i = 1; i <= pad; ++i) out.push_back(static_cast<uint8_t>(i));
  out.push_back(static_cast<uint8_t>(pad));
  out.push_back(nextHeader);
  return out;
}

std::vector<uint8_t> EspRefSeal(const EspRefSide& side, uint64_t sequence,
                                const std::vector<uint8_t>& iv,
                                const std::vector<uint8_t>& plaintext) {
  std::vector<uint8_t> d;
  d.reserve(8 + iv.size() + plaintext.size() + 64);  // one block: no regrowth while it is built
  // Header: the SPI as stored, then the low 32 sequence bits big-endian.
  d.resize(8);
  std::memcpy(d.data(), &side.spi, 4);
  const uint32_t low = static_cast<uint32_t>(sequence);
  const uint32_t high = static_cast<uint32_t>(sequence >> 32);
  d[4] = static_cast<uint8_t>(low >> 24);
  d[5] = static_cast<uint8_t>(low >> 16);
  d[6] = static_cast<uint8_t>(low >> 8);
  d[7] = static_cast<uint8_t>(low);
  d.insert(d.end(), iv.begin(), iv.end());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::vector<uint8_t> cipherText(plaintext.size() + 16);
  int outl = 0, finl = 0;
  if (side.gcm) {
    // The nonce is the 4-byte salt followed by the first 8 IV bytes; the AAD is the 8-byte header
    // followed by the high sequence bytes.
    uint8_t nonce[12];
    std::memcpy(nonce, side.salt.data(), 4);
    std::memcpy(nonce + 4, iv.data(), 8);
    uint8_t aad[12];
    std::memcpy(aad, d.data(), 8);
    HighBytes(high, aad + 8);
    uint8_t tag[16];
    // An update with a null output buffer feeds the AAD without producing ciphertext; if any step
    // fails, the result is empty.
    if (EVP_EncryptInit_ex2(ctx.get(), Cipher(side), side.key.data(), nonce, nullptr) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &outl, aad, 12) != 1 ||
        EVP_EncryptUpdate(ctx.get(), cipherText.data(), &outl, plaintext.data(),
                          static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), cipherText.data() + outl, &finl) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, tag) != 1)
      return {};
    d.insert(d.end(), cipherText.begin(), cipherText.begin() + outl + finl);
    d.insert(d.end(), tag, tag + 16);
    return d;
  }
  // With padding off, a plaintext that is not a multiple of 16 bytes makes EncryptFinal fail, and
  // the result is empty.
  if (EVP_EncryptInit_ex2(ctx.get(), Cipher(side), side.key.data(), iv.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), cipherText.data(), &outl, plaintext.data(),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), cipherText.data() + outl, &finl) != 1)
    return {};
  d.insert(d.end(), cipherText.begin(), cipherText.begin() + outl + finl);
  // The HMAC covers header, IV and ciphertext (plus the high bytes) and is appended as the ICV.
  std::vector<uint8_t> icv = Hmac(side, d.data(), d.size(), high);
  d.insert(d.end(), icv.begin(), icv.end());
  return d;
}

bool EspRefOpen(const EspRefSide& side, const std::vector<uint8_t>& datagram, uint32_t high,
                std::vector<uint8_t>* payload, uint8_t* nextHeader) {
  const size_t ivLength = side.IvLength();
  const size_t icvLength = side.IcvLength();
  // At least one 16-byte block of ciphertext must follow the header and IV. Example, AES-128-CBC
  // with SHA1: a 92-byte datagram leaves 92 - 8 - 16 - 20 = 48 encrypted bytes.
  if (datagram.size() < 8 + ivLength + icvLength + 16) return false;
  if (std::memcmp(datagram.data(), &side.spi, 4) != 0) return false;
  const size_t encLength = datagram.size() - 8 - ivLength - icvLength;
  const uint8_t* iv = datagram.data() + 8;
  const uint8_t* enc = iv + ivLength;
  const uint8_t* icv = enc + encLength;
  std::vector<uint8_t> plain(encLength + 16);
  int outl = 0, finl = 0;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (side.gcm) {
    uint8_t nonce[12];
    std::memcpy(nonce, side.salt.data(), 4);
    std::memcpy(nonce + 4, iv, 8);
    uint8_t aad[12];
    std::memcpy(aad, datagram.data(), 8);
    HighBytes(high, aad + 8);
    uint8_t tag[16];
    std::memcpy(tag, icv, 16);
    // The expected tag is set before DecryptFinal, which fails when the tag does not match.
    if (EVP_DecryptInit_ex2(ctx.get(), Cipher(side), side.key.data(), nonce, nullptr) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &outl, aad, 12) != 1 ||
        EVP_DecryptUpdate(ctx.get(), plain.data(), &outl, enc, static_cast<int>(encLength)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, tag) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), plain.data() + outl, &finl) != 1)
      return false;
  } else {
    std::vector<uint8_t> expected =
        Hmac(side, datagram.data(), datagram.size() - icvLength, high);
    // The ICV is compared before any decryption happens.
    if (std::memcmp(expected.data(), icv, icvLength) != 0) return false;
    if (EVP_DecryptInit_ex2(ctx.get(), Cipher(side), side.key.data(), iv, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_DecryptUpdate(ctx.get(), plain.data(), &outl, enc, static_cast<int>(encLength)) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), plain.data() + outl, &finl) != 1)
      return false;
  }
  plain.resize(outl + finl);
  // The last two bytes are pad length and next header. For example, 32 bytes with plain[30] = 3
  // give n = 27, and bytes 27..29 must be 1, 2, 3.
  if (plain.size() < 2) return false;
  const uint8_t pad = plain[plain.size() - 2];
  if (pad + 2u > plain.size()) return false;
  const size_t n = plain.size() - 2 - pad;
  for (size_t i = 0; i < pad; ++i)
    if (plain[n + i] != i + 1) return false;
  *nextHeader = plain.back();
  payload->assign(plain.begin(), plain.begin() + n);
  return true;
}
