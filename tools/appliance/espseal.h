// The appliance's side of ESP packet protection, written from the datagram
// layout alone with OpenSSL's EVP and EVP_MAC calls; it shares no code with
// the client's EspCrypto, so that the two check each other.
//
// Keys come as the appliance sends them in ESP_CONFIG, named from the
// client's side: CBC: client-out key, client-in key, client-out HMAC key,
// client-in HMAC key; GCM: client-out key, client-in key, client-out salt,
// client-in salt. The appliance seals with the client-in half and opens with
// the client-out half. Single-threaded.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace appliance {

class EspSealer {
 public:
  EspSealer() = default;
  ~EspSealer();
  EspSealer(const EspSealer&) = delete;
  EspSealer& operator=(const EspSealer&) = delete;

  // cipher 1..4 (AES-128/256-CBC, AES-128/256-GCM), hmac 1..5 (MD5 .. SHA512,
  // CBC only). spiToClient is put on sealed datagrams, spiFromClient is
  // expected on opened ones (both as 32-bit numbers, big-endian on the wire).
  // False with *error set for an unknown code or a key of the wrong size.
  bool Init(uint8_t cipher, uint8_t hmac, std::span<const uint8_t> key, uint32_t spiToClient,
            uint32_t spiFromClient, std::string* error);
  void Clear();
  bool Ready() const { return ready_; }

  // One datagram for the client carrying payload under next header nh; empty
  // on an OpenSSL failure.
  std::vector<uint8_t> Seal(std::span<const uint8_t> payload, uint8_t nh);
  // The same into *out (its memory reused); false on an OpenSSL failure.
  bool Seal(std::span<const uint8_t> payload, uint8_t nh, std::vector<uint8_t>* out);

  enum class OpenResult { kOk, kShort, kSpi, kReplay, kIcv, kPadding };
  // Checks and opens a datagram from the client. kOk sets payload (its
  // memory reused) and nh.
  OpenResult Open(std::span<const uint8_t> datagram, std::vector<uint8_t>* payload, uint8_t* nh);
  static const char* ResultName(OpenResult r);

  size_t IvLength() const { return gcm_ ? 8 : 16; }
  size_t IcvLength() const { return icvLength_; }

 private:
  bool Mac(EVP_MAC_CTX* mac, std::span<const uint8_t> data, uint32_t high, uint8_t* out) const;
  // The 64-bit number the low 32 bits stand for, judged from the highest
  // number seen; false for a replay or one too old.
  bool Accept(uint32_t low, uint64_t* full) const;
  void Record(uint64_t full);

  // Contexts keyed once in Init: a packet only brings its IV or nonce.
  struct Contexts {
    EVP_CIPHER_CTX* seal = nullptr;
    EVP_CIPHER_CTX* open = nullptr;
    EVP_MAC_CTX* sealMac = nullptr;
    EVP_MAC_CTX* openMac = nullptr;
    void Free();
  };
  bool KeyContexts();

  Contexts ctx_;
  bool ready_ = false;
  bool gcm_ = false;
  const EVP_CIPHER* cipher_ = nullptr;
  std::string digest_;
  size_t icvLength_ = 0;
  std::vector<uint8_t> sealKey_, openKey_, sealMac_, openMac_, sealSalt_, openSalt_;
  uint32_t spiToClient_ = 0, spiFromClient_ = 0;
  uint64_t sent_ = 0;     // last sequence number sealed
  uint64_t highest_ = 0;  // highest sequence number opened
  uint64_t seen_ = 0;     // bit i: highest_ - i was opened
};

}  // namespace appliance
