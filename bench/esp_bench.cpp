// ESP seal and open per suite and payload size, each against the bare
// OpenSSL calls that the same datagram needs, on the same buffers with
// contexts made once. Every iteration runs a batch of our calls and a batch of
// raw calls (the order alternating) and times each batch, so both sides share
// caches, clock and machine load.
//
// Counters: ours_ns and raw_ns per packet; ratio = raw_ns / ours_ns (our
// throughput as a share of the raw library's); allocs = heap allocations per
// packet of our calls, raw_allocs those of the raw calls. OpenSSL 3.0's HMAC
// duplicates its digest context inside EVP_MAC_init and EVP_MAC_final, so the
// CBC suites allocate on both sides; GCM allocates on neither.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/espcrypto.h"
#include "common/log.h"
#include "ours_vs_raw.h"

namespace {

constexpr int kBatch = 32;
constexpr size_t kBufferSize = 1626;
constexpr uint8_t kHighZero[4] = {0, 0, 0, 0};  // high sequence bits of the first 2^32

struct Suite {
  uint32_t calg, halg, keyLength, macLength;
  const char* digest;
};
constexpr Suite kSuites[] = {
    {1, 1, 16, 16, "MD5"},    {1, 2, 16, 20, "SHA1"},   {1, 3, 16, 32, "SHA256"},
    {1, 4, 16, 48, "SHA384"}, {1, 5, 16, 64, "SHA512"}, {2, 1, 32, 16, "MD5"},
    {2, 2, 32, 20, "SHA1"},   {2, 3, 32, 32, "SHA256"}, {2, 4, 32, 48, "SHA384"},
    {2, 5, 32, 64, "SHA512"}, {3, 0, 16, 4, nullptr},   {4, 0, 32, 4, nullptr}};

// Key material for side a; mirror holds what the other end would hold.
void MakeConfigs(const Suite& s, EspConfig* a, EspConfig* mirror, std::vector<uint8_t>* key) {
  const uint32_t kl = s.keyLength, ml = s.macLength;
  key->resize(2 * kl + 2 * ml);
  for (size_t i = 0; i < key->size(); ++i) (*key)[i] = static_cast<uint8_t>(i * 29 + 5);
  std::vector<uint8_t> m(key->size());
  std::memcpy(m.data(), key->data() + kl, kl);
  std::memcpy(m.data() + kl, key->data(), kl);
  std::memcpy(m.data() + 2 * kl, key->data() + 2 * kl + ml, ml);
  std::memcpy(m.data() + 2 * kl + ml, key->data() + 2 * kl, ml);
  a->calg = mirror->calg = s.calg;
  a->halg = mirror->halg = s.halg;
  a->rcvSpi = mirror->sndSpi = 0x11223344;
  a->sndSpi = mirror->rcvSpi = 0x55667788;
  a->key.Assign(key->data(), key->size());
  mirror->key.Assign(m.data(), m.size());
}

// The bare library calls for one datagram of the same layout: fixed IV, no
// header, padding or window work.
class RawEsp {
 public:
  RawEsp(const Suite& s, const std::vector<uint8_t>& key) : gcm_(s.calg >= 3) {
    const EVP_CIPHER* cipher = s.calg == 1   ? EVP_aes_128_cbc()
                               : s.calg == 2 ? EVP_aes_256_cbc()
                               : s.calg == 3 ? EVP_aes_128_gcm()
                                             : EVP_aes_256_gcm();
    const uint32_t kl = s.keyLength;
    enc_ = EVP_CIPHER_CTX_new();
    dec_ = EVP_CIPHER_CTX_new();
    if (gcm_) {
      std::memcpy(encNonce_, key.data() + 2 * kl, 4);
      std::memcpy(decNonce_, key.data() + 2 * kl + 4, 4);
      EVP_EncryptInit_ex(enc_, cipher, nullptr, key.data(), encNonce_);
      EVP_DecryptInit_ex(dec_, cipher, nullptr, key.data() + kl, decNonce_);
      icv_ = 16;
      iv_ = 8;
      return;
    }
    EVP_EncryptInit_ex(enc_, cipher, nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(enc_, 0);
    EVP_DecryptInit_ex(dec_, cipher, nullptr, key.data() + kl, nullptr);
    EVP_CIPHER_CTX_set_padding(dec_, 0);
    mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(s.digest), 0),
        OSSL_PARAM_construct_end()};
    macOut_ = EVP_MAC_CTX_new(mac_);
    macIn_ = EVP_MAC_CTX_new(mac_);
    EVP_MAC_init(macOut_, key.data() + 2 * kl, s.macLength, params);
    EVP_MAC_init(macIn_, key.data() + 2 * kl + s.macLength, s.macLength, params);
    icv_ = s.macLength;
    iv_ = 16;
  }
  ~RawEsp() {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
    EVP_MAC_CTX_free(macOut_);
    EVP_MAC_CTX_free(macIn_);
    EVP_MAC_free(mac_);
  }

  // Encrypted part of encLength bytes at 8 + iv.
  void Seal(uint8_t* d, int encLength) {
    uint8_t* p = d + 8 + iv_;
    int outl = 0;
    if (gcm_) {
      EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, encNonce_);
      uint8_t aad[12] = {};
      std::memcpy(aad, d, 8);
      EVP_EncryptUpdate(enc_, nullptr, &outl, aad, 12);
      EVP_EncryptUpdate(enc_, p, &outl, p, encLength);
      EVP_EncryptFinal_ex(enc_, p + outl, &outl);
      EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_GCM_GET_TAG, 16, p + encLength);
      return;
    }
    EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, d + 8);
    EVP_EncryptUpdate(enc_, p, &outl, p, encLength);
    size_t macLength = 0;
    EVP_MAC_init(macOut_, nullptr, 0, nullptr);
    EVP_MAC_update(macOut_, d, 8 + iv_ + encLength);
    EVP_MAC_update(macOut_, kHighZero, 4);
    EVP_MAC_final(macOut_, p + encLength, &macLength, icv_);
  }

  bool Open(uint8_t* d, int length) {
    const int encLength = length - 8 - static_cast<int>(iv_ + icv_);
    uint8_t* p = d + 8 + iv_;
    int outl = 0;
    if (gcm_) {
      std::memcpy(decNonce_ + 4, d + 8, 8);
      EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, decNonce_);
      EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_GCM_SET_TAG, 16, p + encLength);
      uint8_t aad[12] = {};
      std::memcpy(aad, d, 8);
      EVP_DecryptUpdate(dec_, nullptr, &outl, aad, 12);
      EVP_DecryptUpdate(dec_, p, &outl, p, encLength);
      return EVP_DecryptFinal_ex(dec_, p + outl, &outl) == 1;
    }
    uint8_t computed[64];
    size_t macLength = 0;
    EVP_MAC_init(macIn_, nullptr, 0, nullptr);
    EVP_MAC_update(macIn_, d, 8 + iv_ + encLength);
    EVP_MAC_update(macIn_, kHighZero, 4);
    EVP_MAC_final(macIn_, computed, &macLength, icv_);
    bool ok = CRYPTO_memcmp(computed, p + encLength, icv_) == 0;
    EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, d + 8);
    EVP_DecryptUpdate(dec_, p, &outl, p, encLength);
    return ok;
  }

 private:
  bool gcm_;
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* macOut_ = nullptr;
  EVP_MAC_CTX* macIn_ = nullptr;
  uint8_t encNonce_[12] = {};
  uint8_t decNonce_[12] = {};
  uint32_t icv_ = 0, iv_ = 0;
};

void BM_EspSeal(benchmark::State& state) {
  Logger::Instance().SetLogLevel(LOG_E);
  const Suite& suite = kSuites[state.range(0)];
  const uint32_t n = static_cast<uint32_t>(state.range(1));
  EspConfig config, mirror;
  std::vector<uint8_t> key;
  MakeConfigs(suite, &config, &mirror, &key);
  EspCrypto esp;
  if (!esp.Init(config)) {
    state.SkipWithError("Init");
    return;
  }
  RawEsp raw(suite, key);
  std::vector<uint8_t> buffer(kBufferSize, 0x5a);
  const int encLength = static_cast<int>(esp.DatagramLength(n) - esp.PayloadOffset() - esp.GetIcvLen());
  OursVsRaw run(kBatch, true);
  for (auto _ : state) {
    run.Iterate(
        [&] {
          for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(esp.Encap(buffer, n, 4));
        },
        [&] {
          for (int i = 0; i < kBatch; ++i) raw.Seal(buffer.data(), encLength);
        });
  }
  run.Report(state);
}

void BM_EspOpen(benchmark::State& state) {
  Logger::Instance().SetLogLevel(LOG_E);
  const Suite& suite = kSuites[state.range(0)];
  const uint32_t n = static_cast<uint32_t>(state.range(1));
  EspConfig config, mirror;
  std::vector<uint8_t> key;
  MakeConfigs(suite, &config, &mirror, &key);
  EspCrypto esp, sender;
  if (!esp.Init(config) || !sender.Init(mirror)) {
    state.SkipWithError("Init");
    return;
  }
  RawEsp raw(suite, key);
  // A ring of sealed datagrams with rising sequence numbers, about 2 MB; the
  // window is started again (outside the timing) each time the ring comes round.
  const uint32_t length = esp.DatagramLength(n);
  const size_t ringSize = std::max<size_t>(kBatch, std::min<size_t>(16384, (2u << 20) / length));
  std::vector<std::vector<uint8_t>> ring(ringSize, std::vector<uint8_t>(kBufferSize, 0x33));
  for (auto& d : ring) {
    if (sender.Encap(d, n, 4) != length) {
      state.SkipWithError("Encap");
      return;
    }
  }
  std::vector<uint8_t> work(kBufferSize);
  OursVsRaw run(kBatch, true);
  uint64_t failures = 0;
  size_t next = 0;
  for (auto _ : state) {
    if (next + kBatch > ringSize) {
      esp.Init(config);
      next = 0;
    }
    run.Iterate(
        [&] {
          uint8_t nh = 0;
          for (int i = 0; i < kBatch; ++i) {
            std::memcpy(work.data(), ring[next + i].data(), length);
            if (esp.Decap(std::span<uint8_t>(work.data(), length), &nh) == 0) ++failures;
          }
        },
        [&] {
          for (int i = 0; i < kBatch; ++i) {
            std::memcpy(work.data(), ring[next + i].data(), length);
            if (!raw.Open(work.data(), static_cast<int>(length))) ++failures;
          }
        });
    next += kBatch;
  }
  if (failures != 0) state.SkipWithError("a datagram failed to open");
  run.Report(state);
}

void Args(benchmark::internal::Benchmark* b) {
  for (int s = 0; s < static_cast<int>(std::size(kSuites)); ++s)
    for (int n : {64, 576, 1024, 1400}) b->Args({s, n});
  b->ArgNames({"suite", "bytes"});
}

BENCHMARK(BM_EspSeal)->Apply(Args);
BENCHMARK(BM_EspOpen)->Apply(Args);

}  // namespace

BENCHMARK_MAIN();
