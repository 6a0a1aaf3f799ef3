#include "common/espcrypto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "espref_support.h"

namespace {

constexpr size_t kBufferSize = 1626;

std::vector<uint8_t> Payload(size_t n, uint8_t seed = 0) {
  std::vector<uint8_t> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(seed + i * 13);
  return p;
}

// Seals payload with our Encap; the datagram as sent.
std::vector<uint8_t> Seal(EspCrypto* esp, const std::vector<uint8_t>& payload, uint8_t nh) {
  std::vector<uint8_t> buffer(kBufferSize);
  if (!payload.empty())
    std::memcpy(buffer.data() + esp->PayloadOffset(), payload.data(), payload.size());
  uint32_t length = esp->Encap(buffer, static_cast<uint32_t>(payload.size()), nh);
  buffer.resize(length);
  return buffer;
}

// Opens with our Decap; answers the payload, or nothing (with nh 0) on failure.
bool Open(EspCrypto* esp, std::vector<uint8_t> datagram, std::vector<uint8_t>* payload,
          uint8_t* nh) {
  uint32_t end = esp->Decap(datagram, nh);
  if (end == 0) return false;
  payload->assign(datagram.begin() + esp->PayloadOffset(), datagram.begin() + end);
  return true;
}

class EspSuiteTest : public testing::TestWithParam<EspRefSuite> {
 protected:
  void SetUp() override {
    MakeEspConfig(GetParam(), 7, &config_);
    ASSERT_TRUE(esp_.Init(config_));
    sender_ = PeerSender(GetParam(), config_);
    receiver_ = PeerReceiver(GetParam(), config_);
  }
  EspConfig config_;
  EspCrypto esp_;
  EspRefSide sender_, receiver_;
};

TEST_P(EspSuiteTest, OurSealsOpenInTheReferenceAndBack) {
  const bool gcm = GetParam().calg >= 3;
  EXPECT_EQ(esp_.GetIvLen(), gcm ? 8u : 16u);
  EXPECT_EQ(esp_.GetIcvLen(), receiver_.IcvLength());
  uint64_t sequence = 0;
  for (size_t n : {0, 1, 13, 14, 100, 576, 1400}) {
    SCOPED_TRACE(n);
    const auto payload = Payload(n, static_cast<uint8_t>(n));
    const uint8_t nh = n % 2 ? 4 : 41;
    std::vector<uint8_t> datagram = Seal(&esp_, payload, nh);
    ++sequence;
    ASSERT_EQ(datagram.size(), esp_.DatagramLength(static_cast<uint32_t>(n)));
    EXPECT_EQ((datagram.size() - 8 - esp_.GetIvLen() - esp_.GetIcvLen()) % 16, 0u);
    std::vector<uint8_t> opened;
    uint8_t openedNh = 0;
    ASSERT_TRUE(EspRefOpen(receiver_, datagram, 0, &opened, &openedNh));
    EXPECT_EQ(opened, payload);
    EXPECT_EQ(openedNh, nh);
    EXPECT_EQ(datagram[7], static_cast<uint8_t>(sequence));

    std::vector<uint8_t> iv(sender_.IvLength(), static_cast<uint8_t>(0xa0 + n));
    std::vector<uint8_t> fromPeer =
        EspRefSeal(sender_, sequence, iv, EspRefPlaintext(payload, 255));
    ASSERT_FALSE(fromPeer.empty());
    ASSERT_TRUE(Open(&esp_, fromPeer, &opened, &openedNh));
    EXPECT_EQ(opened, payload);
    EXPECT_EQ(openedNh, 255);
  }
}

TEST_P(EspSuiteTest, IvsNeverRepeatAndCbcIvsAreNotChained) {
  std::set<std::vector<uint8_t>> seen;
  std::vector<uint8_t> previous;
  uint64_t previousGcmIv = 0;
  for (int i = 0; i < 64; ++i) {
    std::vector<uint8_t> d = Seal(&esp_, Payload(40), 4);
    std::vector<uint8_t> iv(d.begin() + 8, d.begin() + 8 + esp_.GetIvLen());
    EXPECT_TRUE(seen.insert(iv).second) << i;
    if (esp_.IsGcm()) {
      uint64_t value = 0;
      for (int b = 7; b >= 0; --b) value = (value << 8) | iv[b];
      // One counter, least significant byte first.
      if (i > 0) {
        EXPECT_EQ(value, previousGcmIv + 1);
      }
      previousGcmIv = value;
    } else if (!previous.empty()) {
      const size_t end = previous.size() - esp_.GetIcvLen();
      std::vector<uint8_t> lastBlock(previous.begin() + end - 16, previous.begin() + end);
      EXPECT_NE(iv, lastBlock) << i;
    }
    previous = d;
  }
}

TEST_P(EspSuiteTest, ResetThenInitWithTheSameKeysStartsAnotherIvSequence) {
  std::vector<uint8_t> first = Seal(&esp_, Payload(20), 4);
  esp_.Reset();
  EXPECT_FALSE(esp_.IsInited());
  ASSERT_TRUE(esp_.Init(config_));
  EXPECT_EQ(esp_.GetOutSeq(), 0u);
  std::vector<uint8_t> second = Seal(&esp_, Payload(20), 4);
  EXPECT_EQ(second[7], 1);  // sequence numbers start again
  // Same key and salt again: the IV (GCM nonce) must still differ.
  EXPECT_NE(std::vector<uint8_t>(first.begin() + 8, first.begin() + 8 + esp_.GetIvLen()),
            std::vector<uint8_t>(second.begin() + 8, second.begin() + 8 + esp_.GetIvLen()));
}

INSTANTIATE_TEST_SUITE_P(AllSuites, EspSuiteTest, testing::ValuesIn(AllEspSuites()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EspCryptoTest, DatagramSizesFollowThePadding) {
  EspConfig config;
  MakeEspConfig({1, 2, "aes128cbc_sha1"}, 1, &config);
  EspCrypto esp;
  ASSERT_TRUE(esp.Init(config));
  EXPECT_EQ(esp.DatagramLength(100), 156u);  // p = 10: 8 + 16 + 112 + 20
  std::vector<uint8_t> d = Seal(&esp, Payload(100), 4);
  ASSERT_EQ(d.size(), 156u);
  EXPECT_EQ(esp.DatagramLength(14), 8u + 16 + 16 + 20);  // 14 + 2 fills a block: no padding
}

TEST(EspCryptoTest, InitRefusesBadCodesAndKeyLengths) {
  struct Case {
    uint32_t calg, halg;
    int keyDelta;
  } cases[] = {
      {0, 2, 0}, {5, 2, 0},  // unknown ciphers
      {1, 0, 0}, {2, 6, 0},  // unknown digests for CBC
      {1, 2, -1}, {1, 2, 1}, {3, 0, 1}, {4, 0, -1},  // key material one byte off
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.calg << "/" << c.halg << "/" << c.keyDelta);
    EspConfig config;
    const uint32_t validCalg = c.calg >= 1 && c.calg <= 4 ? c.calg : 1;
    const uint32_t validHalg = c.halg >= 1 && c.halg <= 5 ? c.halg : 2;
    MakeEspConfig({validCalg, validHalg, ""}, 3, &config);
    config.calg = c.calg;
    config.halg = c.halg;
    std::vector<uint8_t> key(config.key.Data(), config.key.Data() + config.key.Length());
    key.resize(key.size() + c.keyDelta, 0x55);
    config.key.Assign(key.data(), key.size());
    EspCrypto esp;
    EXPECT_FALSE(esp.Init(config));
    EXPECT_FALSE(esp.IsInited());
    EXPECT_EQ(esp.GetIcvLen(), 0u);
    uint8_t buffer[256] = {};
    EXPECT_EQ(esp.Encap(buffer, 10, 4), 0u);
  }
}

TEST(EspCryptoTest, EncapRefusesABufferTooSmall) {
  EspConfig config;
  MakeEspConfig({3, 0, "aes128gcm"}, 1, &config);
  EspCrypto esp;
  ASSERT_TRUE(esp.Init(config));
  std::vector<uint8_t> buffer(esp.DatagramLength(100) - 1);
  EXPECT_EQ(esp.Encap(buffer, 100, 4), 0u);
  buffer.resize(buffer.size() + 1);
  EXPECT_EQ(esp.Encap(buffer, 100, 4), buffer.size());
}

// The replay window driven by whole datagrams from the reference peer: each
// row sends one 64-bit sequence number and says whether it must be taken.
TEST(EspReplayTest, WindowTable) {
  const EspRefSuite suite{3, 0, "aes128gcm"};
  EspConfig config;
  MakeEspConfig(suite, 9, &config);
  EspCrypto esp;
  ASSERT_TRUE(esp.Init(config));
  const EspRefSide peer = PeerSender(suite, config);
  const uint64_t k2p32 = 1ULL << 32;
  struct Row {
    uint64_t sequence;
    bool accepted;
    EspDropReason reason;  // when refused
  } rows[] = {
      /*  1 */ {0, false, ESP_DROP_REPLAY},             // 0 is never sent
      /*  2 */ {1, true, {}},                           // first packet
      /*  3 */ {2, true, {}},                           // in order
      /*  4 */ {3, true, {}},
      /*  5 */ {3, false, ESP_DROP_REPLAY},             // duplicate of the top
      /*  6 */ {10, true, {}},
      /*  7 */ {5, true, {}},                           // late but within the window
      /*  8 */ {5, false, ESP_DROP_REPLAY},             // duplicate below the top
      /*  9 */ {2, false, ESP_DROP_REPLAY},
      /* 10 */ {200, true, {}},                         // far ahead: window starts anew
      /* 11 */ {73, true, {}},                          // 200 - 127: the last slot
      /* 12 */ {73, false, ESP_DROP_REPLAY},
      /* 13 */ {72, false, ESP_DROP_ICV},               // too old: taken as the next block
      /* 14 */ {10, false, ESP_DROP_ICV},
      /* 15 */ {200 + 65536 + 3, true, {}},             // a jump of 2^16 + 3 is no shift of 3
      /* 16 */ {203, false, ESP_DROP_ICV},
      /* 17 */ {k2p32 - 16, true, {}},                  // just below 2^32
      /* 18 */ {k2p32 - 8, true, {}},
      /* 19 */ {k2p32 + 5, true, {}},                   // across 2^32: shift of 13
      /* 20 */ {k2p32 - 8, false, ESP_DROP_REPLAY},     // still remembered after the wrap
      /* 21 */ {k2p32 - 16, false, ESP_DROP_REPLAY},
      /* 22 */ {k2p32 - 12, true, {}},                  // reordered across the wrap
      /* 23 */ {k2p32 - 12, false, ESP_DROP_REPLAY},
      /* 24 */ {k2p32 + 5, false, ESP_DROP_REPLAY},
      /* 25 */ {k2p32 + 4, true, {}},
      /* 26 */ {k2p32 + 200, true, {}},
      /* 27 */ {k2p32 + 73, true, {}},
      /* 28 */ {2 * k2p32 + 1, true, {}},               // the next block from a high top
      /* 29 */ {k2p32 + 200, false, ESP_DROP_ICV},      // far behind now: read as block 2
  };
  uint64_t expectedTop = 0;
  int number = 0;
  for (const Row& row : rows) {
    ++number;
    SCOPED_TRACE(testing::Message() << "row " << number << " seq " << row.sequence);
    std::vector<uint8_t> iv(8, static_cast<uint8_t>(number));
    const std::vector<uint8_t> payload = Payload(30, static_cast<uint8_t>(number));
    std::vector<uint8_t> datagram =
        EspRefSeal(peer, row.sequence, iv, EspRefPlaintext(payload, 4));
    const uint64_t before = esp.GetDropCount(row.reason);
    std::vector<uint8_t> opened;
    uint8_t nh = 0;
    EXPECT_EQ(Open(&esp, datagram, &opened, &nh), row.accepted);
    if (row.accepted) {
      EXPECT_EQ(opened, payload);
      if (row.sequence > expectedTop) expectedTop = row.sequence;
    } else {
      EXPECT_EQ(nh, 0);
      EXPECT_EQ(esp.GetDropCount(row.reason), before + 1);
    }
    EXPECT_EQ(esp.GetReplayTop(), expectedTop);
  }
}

// The window at its 32-bit seams, asked directly.
TEST(EspReplayTest, BlockOfTheLowBits) {
  EspConfig config;
  MakeEspConfig({3, 0, "aes128gcm"}, 2, &config);
  EspCrypto esp;
  ASSERT_TRUE(esp.Init(config));
  uint32_t high = 99;
  // With nothing received and the high bits 0 there is no earlier block.
  EXPECT_FALSE(esp.ReplayCheck(0xFFFFFFF0u, &high));
  EXPECT_FALSE(esp.ReplayCheck(0, &high));
  ASSERT_TRUE(esp.ReplayCheck(5, &high));
  EXPECT_EQ(high, 0u);
  ASSERT_TRUE(esp.ReplayUpdate(5));
  EXPECT_FALSE(esp.ReplayUpdate(5));
  ASSERT_TRUE(esp.ReplayCheck(1000, &high));
  ASSERT_TRUE(esp.ReplayUpdate(1000));
  EXPECT_TRUE(esp.ReplayCheck(873, &high));  // T - 127: the oldest slot
  EXPECT_EQ(high, 0u);
  EXPECT_TRUE(esp.ReplayCheck(872, &high));  // below: the next block
  EXPECT_EQ(high, 1u);
}

class EspRejectTest : public testing::TestWithParam<EspRefSuite> {
 protected:
  void SetUp() override {
    MakeEspConfig(GetParam(), 5, &config_);
    ASSERT_TRUE(esp_.Init(config_));
    peer_ = PeerSender(GetParam(), config_);
  }
  std::vector<uint8_t> Good(uint64_t sequence, std::vector<uint8_t> plaintext) {
    std::vector<uint8_t> iv(peer_.IvLength(), 0x3c);
    return EspRefSeal(peer_, sequence, iv, plaintext);
  }
  void ExpectDrop(const std::vector<uint8_t>& datagram, EspDropReason reason) {
    const uint64_t before = esp_.GetDropCount(reason);
    std::vector<uint8_t> copy = datagram;
    uint8_t nh = 0xAA;
    EXPECT_EQ(esp_.Decap(copy, &nh), 0u);
    EXPECT_EQ(nh, 0);
    EXPECT_EQ(esp_.GetDropCount(reason), before + 1) << EspCrypto::DropReasonName(reason);
  }
  EspConfig config_;
  EspCrypto esp_;
  EspRefSide peer_;
};

TEST_P(EspRejectTest, EveryRejectIsCountedAndLeavesTheWindowAlone) {
  const std::vector<uint8_t> payload = Payload(50);
  const std::vector<uint8_t> good = Good(7, EspRefPlaintext(payload, 4));
  const size_t icv = esp_.GetIcvLen();

  std::vector<uint8_t> wrongSpi = good;
  wrongSpi[3] ^= 1;
  ExpectDrop(wrongSpi, ESP_DROP_SPI);

  std::vector<uint8_t> badIcv = good;
  badIcv[good.size() - 1] ^= 0x80;
  ExpectDrop(badIcv, ESP_DROP_ICV);

  std::vector<uint8_t> badCipher = good;
  badCipher[8 + esp_.GetIvLen() + 3] ^= 0x01;
  ExpectDrop(badCipher, ESP_DROP_ICV);

  std::vector<uint8_t> badSequence = good;
  badSequence[7] ^= 0x02;  // covered by the ICV
  ExpectDrop(badSequence, ESP_DROP_ICV);

  // Every length below the smallest datagram, and CBC lengths off the block.
  const size_t smallest = 8 + esp_.GetIvLen() + (esp_.IsGcm() ? 2 : 16) + icv;
  for (size_t n = 0; n < smallest; ++n) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + n);
    ExpectDrop(cut, esp_.IsGcm() || n < 8 + esp_.GetIvLen() + 2 + icv ? ESP_DROP_SHORT
                                                                      : ESP_DROP_BLOCKS);
  }
  if (!esp_.IsGcm()) {
    std::vector<uint8_t> odd = good;
    odd.insert(odd.begin() + 8 + 16, 0x00);
    ExpectDrop(odd, ESP_DROP_BLOCKS);
  }

  // None of the rejects moved the window: sequence 7 is still new.
  EXPECT_EQ(esp_.GetReplayTop(), 0u);
  std::vector<uint8_t> opened;
  uint8_t nh = 0;
  ASSERT_TRUE(Open(&esp_, good, &opened, &nh));
  EXPECT_EQ(opened, payload);
  ExpectDrop(good, ESP_DROP_REPLAY);

  // Authenticated datagrams with a bad trailer: dropped after the window took
  // their numbers.
  uint64_t sequence = 7;
  // Padding 1, 2, 4 with a correct ICV; then a pad length past the data.
  std::vector<uint8_t> plain = EspRefPlaintext(payload, 4);  // 50 + 12 + 2
  plain[plain.size() - 2 - 12 + 2] = 4;
  ExpectDrop(Good(++sequence, plain), ESP_DROP_PAD);
  std::vector<uint8_t> tooLong(16, 0);
  tooLong[14] = 15;  // 15 + 2 > 16 bytes encrypted
  for (uint8_t i = 0; i < 14; ++i) tooLong[i] = static_cast<uint8_t>(i + 1);
  ExpectDrop(Good(++sequence, tooLong), ESP_DROP_PAD);
  std::vector<uint8_t> huge = EspRefPlaintext(Payload(200), 4);
  huge[huge.size() - 2] = 200;  // within the data, above one block
  ExpectDrop(Good(++sequence, huge), ESP_DROP_PAD);

  // Low six bits neither 4 nor 41 (127 and 191: 63 with bit 6 or the top bit).
  for (uint8_t next : {0, 6, 17, 5, 254, 127, 191}) {
    ExpectDrop(Good(++sequence, EspRefPlaintext(payload, next)), ESP_DROP_NEXT_HEADER);
  }
  EXPECT_EQ(esp_.GetReplayTop(), sequence);
  ExpectDrop(Good(sequence, EspRefPlaintext(payload, 4)), ESP_DROP_REPLAY);
}

TEST_P(EspRejectTest, NextHeaderBitSixIsNotLookedAt) {
  // value, with bit 6 (0x40) set or clear, plain or compressed.
  const uint8_t accepted[] = {4, 41, 132, 169, 255, 4 | 0x40, 41 | 0x40, 132 | 0x40, 169 | 0x40};
  const std::vector<uint8_t> payload = Payload(40);
  uint64_t sequence = 0;
  for (uint8_t next : accepted) {
    SCOPED_TRACE(static_cast<int>(next));
    std::vector<uint8_t> opened;
    uint8_t nh = 0;
    ASSERT_TRUE(Open(&esp_, Good(++sequence, EspRefPlaintext(payload, next)), &opened, &nh));
    EXPECT_EQ(nh, next);
    EXPECT_EQ(opened, payload);
  }
}

INSTANTIATE_TEST_SUITE_P(CbcAndGcm, EspRejectTest,
                         testing::Values(EspRefSuite{1, 3, "aes128cbc_sha256"},
                                         EspRefSuite{2, 2, "aes256cbc_sha1"},
                                         EspRefSuite{4, 0, "aes256gcm"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EspCryptoTest, DecapBeforeInitIsCounted) {
  EspCrypto esp;
  std::vector<uint8_t> d(100, 0);
  uint8_t nh = 1;
  EXPECT_EQ(esp.Decap(d, &nh), 0u);
  EXPECT_EQ(esp.GetDropCount(ESP_DROP_NOT_INITED), 1u);
}

}  // namespace
