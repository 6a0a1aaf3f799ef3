// Protection of the ESP-over-UDP data channel: turns a payload into an ESP
// datagram (RFC 4303 layout, extended sequence numbers, 128-packet replay
// window) and checks and opens received ones, with AES-CBC + HMAC or AES-GCM
// as the appliance's ESP configuration says.
//
// Datagram: SPI(4) | sequence(4, low 32 bits) | IV(ivLen) | payload(n) |
// padding 1..p | p(1) | next header(1) | ICV(icvLen). The encrypted part runs
// from the payload through the next-header byte, a whole number of 16-byte
// blocks. The high 32 bits of the sequence number are never sent; they enter
// the HMAC (CBC) or the GCM additional data, least significant byte first.
//
// Threads: one object belongs to one ESP channel and is used on the tunnel
// thread only; Reset from the main thread must be serialised with it by the
// owner. Per packet this class allocates nothing: the contexts are made in
// Init and only re-keyed with the IV or nonce (OpenSSL 3.0's HMAC itself
// copies its digest context inside each MAC; the GCM suites allocate nothing).
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <span>

#include "common/espconfig.h"

// Why an inbound datagram was dropped; one counter each.
enum EspDropReason : uint32_t {
  ESP_DROP_NOT_INITED = 0,
  ESP_DROP_SHORT,        // shorter than header + IV + trailer + ICV
  ESP_DROP_BLOCKS,       // CBC ciphertext not a positive multiple of 16
  ESP_DROP_SPI,          // SPI is not ours
  ESP_DROP_REPLAY,       // refused by the window before authentication
  ESP_DROP_ICV,          // HMAC or GCM tag mismatch
  ESP_DROP_DECRYPT,      // the cipher call failed
  ESP_DROP_WINDOW,       // refused by the window after authentication
  ESP_DROP_PAD,          // pad length or pad bytes wrong
  ESP_DROP_NEXT_HEADER,  // next header not one the channel speaks
  ESP_DROP_COUNT
};

class EspCrypto {
 public:
  static constexpr uint32_t kHeaderSize = 8;      // SPI + sequence number
  static constexpr uint32_t kBlockSize = 16;      // padding boundary of both ciphers
  static constexpr uint32_t kWindowSize = 128;    // replay window, packets
  static constexpr uint32_t kGcmTagSize = 16;
  static constexpr uint32_t kMaxIcvSize = 64;     // SHA-512
  // Next-header values the channel speaks: 255 for its own control
  // messages, else the low six bits 4 (IPv4) or 41 (IPv6) with the top bit
  // for LZ4; bit 6 means nothing and is not looked at.
  static bool IsKnownNextHeader(uint8_t value);

  EspCrypto();
  ~EspCrypto();
  EspCrypto(const EspCrypto&) = delete;
  EspCrypto& operator=(const EspCrypto&) = delete;

  // Resets, then sets up ciphers, keys and SPIs from config. False (logged)
  // for an unknown cipher or digest code, key material of the wrong length, or
  // a failing OpenSSL call; the object is then as after Reset.
  bool Init(const EspConfig& config);

  // buffer holds the payload at PayloadOffset() on entry; the header, IV,
  // padding, trailer and ICV are written around it and the payload is
  // encrypted in place. Answers the datagram length, 0 on failure (not
  // inited, buffer smaller than DatagramLength(payloadLength), a cipher or
  // MAC failure, sequence or GCM IV space used up).
  uint32_t Encap(std::span<uint8_t> buffer, uint32_t payloadLength, uint8_t nextHeader);

  // Checks and decrypts datagram in place. Answers PayloadOffset() + payload
  // length with the payload at PayloadOffset() and *nextHeader set; 0 on any
  // failure (*nextHeader 0, the drop counted by reason). Lengths are checked
  // before any cryptography; the window changes only for an authenticated
  // datagram.
  uint32_t Decap(std::span<uint8_t> datagram, uint8_t* nextHeader);

  // Window test for the low 32 bits of an inbound sequence number, before
  // authentication: *high gets the high 32 bits it is taken to carry.
  bool ReplayCheck(uint32_t sequence, uint32_t* high);
  // Records an authenticated sequence number; false when it is refused.
  bool ReplayUpdate(uint32_t sequence);

  // Frees every OpenSSL object, wipes salts, IVs and random bytes, and returns
  // to the start values. Safe to call at any time, twice included.
  void Reset();

  bool IsInited() const { return inited_; }
  bool IsGcm() const { return gcm_; }
  uint32_t GetIvLen() const { return ivLen_; }
  uint32_t GetIcvLen() const { return icvLen_; }
  uint32_t PayloadOffset() const { return kHeaderSize + ivLen_; }
  // The datagram that a payload of n bytes becomes.
  uint32_t DatagramLength(uint32_t n) const;
  uint64_t GetOutSeq() const { return outSeq_; }
  // Highest authenticated inbound sequence number (64 bits) so far; 0 at start.
  uint64_t GetReplayTop() const { return replayTop_; }
  uint64_t GetDropCount(EspDropReason reason) const { return drops_[reason]; }
  static const char* DropReasonName(EspDropReason reason);

 private:
  bool InitGcm(const EVP_CIPHER* cipher, uint32_t keyLength, std::span<const uint8_t> key);
  bool InitCbc(const EVP_CIPHER* cipher, uint32_t keyLength, uint32_t halg,
               std::span<const uint8_t> key);
  bool NextCbcIv(uint8_t* iv);
  bool Mac(EVP_MAC_CTX* ctx, std::span<const uint8_t> data, uint32_t high, uint8_t* out);
  // The 64-bit sequence number that s stands for under the window, false
  // when it cannot be one we accept (older block than exists, zero).
  bool Extend(uint32_t s, uint64_t* extended) const;
  void LogRefusal(const char* func, uint32_t s, uint64_t extended);
  uint32_t Drop(EspDropReason reason, uint8_t* nextHeader);

  bool inited_ = false;
  bool gcm_ = false;
  EVP_CIPHER_CTX* encCtx_ = nullptr;
  EVP_CIPHER_CTX* decCtx_ = nullptr;
  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* macOut_ = nullptr;
  EVP_MAC_CTX* macIn_ = nullptr;
  uint32_t ivLen_ = 0;
  uint32_t icvLen_ = 0;
  uint8_t encIv_[16] = {};    // GCM: outbound salt + IV
  uint8_t decNonce_[16] = {};  // GCM: inbound salt + IV of the datagram
  uint64_t outSeq_ = 0;
  uint64_t ivCounter_ = 0;     // GCM: last IV used
  uint64_t ivStart_ = 0;       // GCM: random first IV - 1; reaching it again means used up
  uint64_t replayTop_ = 0;     // 64-bit T (high bits H above low bits T)
  uint64_t replayBits_[2] = {};  // bit i set: T - i accepted
  uint32_t rcvSpi_ = 0;
  uint32_t sndSpi_ = 0;
  // CBC IVs are drawn from the random generator in batches.
  uint8_t ivPool_[512] = {};
  uint32_t ivPoolUsed_ = sizeof(ivPool_);
  uint64_t drops_[ESP_DROP_COUNT] = {};
  // Drop log lines allowed per second.
  int64_t logWindowNs_ = 0;
  uint32_t logLines_ = 0;
  bool LogAllowed();
};
