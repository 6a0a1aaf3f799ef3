/*
 * Checks the per-packet LZ4 compressor: engine set-up by type, round trips and byte counters, the
 * size threshold, a full flow table, the per-flow back-off for packets that do not gain, refusal
 * of malformed compressed input, and equality with one-shot LZ4 blocks. The fixture keeps one
 * Compressor and one FlowTable across offers, so each flow's compression state builds up from
 * packet to packet. Offer resets the output before every call, and StateOf copies a flow's state
 * out and then releases the flow.
 */
#include "common/vqcompress.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <algorithm>
#include <random>
#include <vector>

#include "common/flowtable.h"
#include "packet_support.h"

namespace {

// Output capacity given to each CompressPacket call; decompression targets use 1517.
constexpr uint32_t kEspCapacity = 1626;

class CompressorTest : public testing::Test {
 protected:
  // Threshold 100 is the size used by ThresholdAndPacketsWithoutAHeader.
  void SetUp() override { ASSERT_TRUE(compressor_.InitZEngine(8, 1, 100)); }
  // Offers one packet; answers whether it went compressed.
  bool Offer(const std::vector<uint8_t>& packet) {
    // Buffer and length are reset on each offer because CompressPacket overwrites outLength_ with
    // the block length; without the reset every later offer would have less room.
    out_.assign(kEspCapacity, 0);
    outLength_ = kEspCapacity;
    return compressor_.CompressPacket(packet, out_.data(), &outLength_, &flows_);
  }
  FlowCompState StateOf(const std::vector<uint8_t>& packet) {
    // Copies the comp state and releases the flow at once, so no lookup stays held between offers.
    Flow* f = flows_.GetFlow(packet);
    FlowCompState state = f->comp;
    flows_.ReleaseFlow(f);
    return state;
  }
  static std::vector<uint8_t> Packet(bool compressible, size_t payload = 600) {
    PacketShape shape;
    shape.compressible = compressible;
    shape.payload = payload;
    return MakePacket(shape);
  }
  Compressor compressor_;
  FlowTable flows_{64, 77};
  std::vector<uint8_t> out_;
  uint32_t outLength_ = 0;
};

TEST(CompressorSetupTest, InitZEngineTypes) {
  struct Row {
    uint16_t type;
    bool enabledAfter;
  } rows[] = {{8, true}, {5, true}, {6, false}, {5, false}, {8, true}};
  Compressor compressor;
  EXPECT_FALSE(compressor.IsEnabled());
  uint32_t threshold = 10;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    EXPECT_EQ(compressor.InitZEngine(row.type, 1, ++threshold), row.enabledAfter);
    EXPECT_EQ(compressor.GetThreshold(), threshold);
  }
}

TEST(CompressorSetupTest, DisabledDoesNothing) {
  Compressor compressor;
  FlowTable flows(8, 1);
  PacketShape shape;
  shape.payload = 500;
  const auto packet = MakePacket(shape);
  std::vector<uint8_t> out(kEspCapacity);
  uint32_t length = kEspCapacity;
  // Disabled: nothing is counted, no flow is made, and Decompress refuses without touching length.
  EXPECT_FALSE(compressor.CompressPacket(packet, out.data(), &length, &flows));
  EXPECT_EQ(compressor.UnCompressedPackets, 0u);
  EXPECT_EQ(flows.GetFlowCount(), 0u);
  EXPECT_FALSE(compressor.Decompress(packet, out.data(), &length));
  EXPECT_EQ(length, kEspCapacity);
}

TEST_F(CompressorTest, RoundTripsAndCounters) {
  uint64_t pre = 0, post = 0;
  for (int version : {4, 6}) {
    for (size_t payload : {96, 600, 1400}) {
      SCOPED_TRACE(testing::Message() << version << "/" << payload);
      PacketShape shape;
      shape.version = version;
      shape.payload = payload;
      const auto packet = MakePacket(shape);
      ASSERT_TRUE(Offer(packet));
      ASSERT_LT(outLength_, packet.size());
      pre += packet.size();
      post += outLength_;
      // Room for the largest packet tried; Decompress shrinks backLength to the bytes written.
      std::vector<uint8_t> back(1517);
      uint32_t backLength = static_cast<uint32_t>(back.size());
      ASSERT_TRUE(compressor_.Decompress(std::span(out_.data(), outLength_), back.data(),
                                         &backLength));
      back.resize(backLength);
      EXPECT_EQ(back, packet);
    }
  }
  EXPECT_EQ(compressor_.CompressedPackets, 6u);
  EXPECT_EQ(compressor_.UnCompressedPackets, 0u);
  EXPECT_EQ(compressor_.CompressedPreBytes, pre);
  EXPECT_EQ(compressor_.CompressedPostBytes, post);
  EXPECT_EQ(compressor_.DecompressedPackets, 6u);
  // The decompression counters mirror compression: post bytes are the packet sizes, pre bytes the
  // block sizes.
  EXPECT_EQ(compressor_.DecompressedPostBytes, pre);
  EXPECT_EQ(compressor_.DecompressedPreBytes, post);
}

TEST_F(CompressorTest, ThresholdAndPacketsWithoutAHeader) {
  PacketShape shape;
  shape.payload = 100 - 24 - 1;  // 99 bytes
  EXPECT_FALSE(Offer(MakePacket(shape)));
  // A packet under the threshold is refused before any flow lookup; one byte more gets it
  // compressed and creates its flow.
  EXPECT_EQ(flows_.GetFlowCount(), 0u);  // no flow touched below the threshold
  shape.payload += 1;
  EXPECT_TRUE(Offer(MakePacket(shape)));
  EXPECT_EQ(flows_.GetFlowCount(), 1u);
  std::vector<uint8_t> notIp(400, 0x5a);  // version 5
  EXPECT_FALSE(Offer(notIp));
  // Both refusals are counted: the small packet and the non-IP one.
  EXPECT_EQ(compressor_.UnCompressedPackets, 2u);
  EXPECT_EQ(compressor_.CompressedPackets, 1u);
}

TEST_F(CompressorTest, FullFlowTableSendsUncompressed) {
  // One slot: a's flow takes it, so b, differing only in source port, finds no room and goes
  // uncompressed.
  FlowTable tiny(1, 3);
  PacketShape a, b;
  a.payload = b.payload = 300;
  b.sourcePort = 999;
  out_.assign(kEspCapacity, 0);
  outLength_ = kEspCapacity;
  EXPECT_TRUE(compressor_.CompressPacket(MakePacket(a), out_.data(), &outLength_, &tiny));
  outLength_ = kEspCapacity;
  EXPECT_FALSE(compressor_.CompressPacket(MakePacket(b), out_.data(), &outLength_, &tiny));
}

// An incompressible flow goes off after 4 packets, then is tried every
// interval-th packet, the interval doubling after 3 trials up to 512.
TEST_F(CompressorTest, IncompressibleFlowBacksOff) {
  // After the four losing packets the flow is off; packets 5 to 7 pass over and packet 8 is the
  // first trial, the third trial (16) doubles the interval to 8, trials at 24, 32 and 40 make it
  // 16, and 56, 72 and 88 make it 32.
  const auto noise = Packet(false);
  struct Checkpoint {
    int packets;  // offered so far
    uint8_t on;
    uint32_t interval, trials, skipped;
  } points[] = {
      /* 1 */ {3, 1, 4, 0, 0},
      /* 2 */ {4, 0, 4, 0, 0},    // fourth in a row without gain
      /* 3 */ {7, 0, 4, 0, 3},    // three passed over
      /* 4 */ {8, 0, 4, 1, 0},    // first trial
      /* 5 */ {16, 0, 8, 0, 0},   // third trial doubles the interval
      /* 6 */ {40, 0, 16, 0, 0},
      /* 7 */ {88, 0, 32, 0, 0},
  };
  int offered = 0;
  for (const Checkpoint& p : points) {
    SCOPED_TRACE(p.packets);
    while (offered < p.packets) {
      EXPECT_FALSE(Offer(noise));
      ++offered;
    }
    FlowCompState s = StateOf(noise);
    EXPECT_EQ(s.on, p.on);
    EXPECT_EQ(s.interval, p.interval);
    EXPECT_EQ(s.trials, p.trials);
    EXPECT_EQ(s.skipped, p.skipped);
  }
  // 20000 more losing packets push the interval to its cap of 512, and no packet is ever sent
  // compressed.
  for (int i = 0; i < 20000; ++i) Offer(noise);
  EXPECT_EQ(StateOf(noise).interval, 512u);
  EXPECT_EQ(compressor_.CompressedPackets, 0u);
}

TEST_F(CompressorTest, TwoGainingTrialsSwitchTheFlowOn) {
  const auto noise = Packet(false);
  const auto text = Packet(true);  // same flow key, compressible bytes
  // Packets 1 to 4 switch the flow off and 5 to 7 pass over, so the next packet is a trial.
  for (int i = 0; i < 4 + 3; ++i) Offer(noise);  // off, three passed over
  // The trial packet gains: it goes compressed though the flow is off.
  EXPECT_TRUE(Offer(text));
  EXPECT_EQ(StateOf(text).on, 0);
  EXPECT_EQ(StateOf(text).good, 1u);
  // A trial that does not gain right after clears good: still off.
  EXPECT_FALSE(Offer(noise));
  EXPECT_EQ(StateOf(text).good, 0u);
  EXPECT_EQ(StateOf(text).on, 0);
  // Two gaining trials in a row: the second comes on the very next packet.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(Offer(text));  // passed over
  EXPECT_TRUE(Offer(text));
  // Straight after the gaining trial comes another trial; this second gain turns the flow on and
  // resets interval and trials.
  EXPECT_TRUE(Offer(text));
  FlowCompState s = StateOf(text);
  EXPECT_EQ(s.on, 1);
  EXPECT_EQ(s.interval, 4u);
  EXPECT_EQ(s.trials, 0u);
}

TEST_F(CompressorTest, BadCompressedInputIsRefused) {
  const auto packet = Packet(true, 900);
  std::vector<uint8_t> block(LZ4_compressBound(static_cast<int>(packet.size())));
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(packet.data()),
                                     reinterpret_cast<char*>(block.data()),
                                     static_cast<int>(packet.size()),
                                     static_cast<int>(block.size()));
  ASSERT_GT(n, 0);
  block.resize(n);
  struct Case {
    const char* what;
    std::vector<uint8_t> input;
    uint32_t capacity;
  } cases[] = {
      {"empty", {}, 1517},
      {"larger than the buffer once decompressed", block,
       static_cast<uint32_t>(packet.size() - 1)},
      {"cut short", std::vector<uint8_t>(block.begin(), block.begin() + n / 2), 1517},
      {"match offset 0", {0x1f, 'a', 0x00, 0x00, 0x00}, 1517},
      {"match before the output", {0x10, 'a', 0x40, 0x00, 0x50, 'b', 'c', 'd', 'e', 'f'}, 1517},
      {"literal run past the input", {0xf0, 0xff, 0xff, 'a', 'b'}, 1517},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Sixteen 0xEE guard bytes past the capacity catch any write beyond it; length must stay
    // unchanged on refusal.
    std::vector<uint8_t> out(c.capacity + 16, 0xEE);
    uint32_t length = c.capacity;
    EXPECT_FALSE(compressor_.Decompress(c.input, out.data(), &length));
    EXPECT_EQ(length, c.capacity);
    for (size_t i = c.capacity; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << "written past";
  }
  // No refused input was counted; the intact block then decodes to the full packet.
  EXPECT_EQ(compressor_.DecompressedPackets, 0u);
  uint32_t length = 1517;
  std::vector<uint8_t> out(length);
  EXPECT_TRUE(compressor_.Decompress(block, out.data(), &length));
  EXPECT_EQ(length, packet.size());
}

}  // namespace

namespace {

// The reused LZ4 state must not carry one packet into the next: every block
// is the one-shot block of its own packet, and decodes alone.
TEST(CompressorStateTest, EachBlockStandsAlone) {
  Compressor compressor;
  // Threshold 0 lets every packet through the size check.
  compressor.InitZEngine(Compressor::kLz4Compression, 1, 0);
  FlowTable flows(64, 3);
  for (size_t payload : {600u, 1400u, 600u, 64u}) {
    PacketShape shape;
    shape.payload = payload;
    // A distinct source port gives each packet its own flow, so the flow rules always try.
    shape.sourcePort = static_cast<uint16_t>(1000 + payload);
    const auto packet = MakePacket(shape);
    std::vector<uint8_t> ours(1626), oneShot(1626), back(1517);
    uint32_t length = static_cast<uint32_t>(ours.size());
    ASSERT_TRUE(compressor.CompressPacket(packet, ours.data(), &length, &flows)) << payload;
    const int expected = LZ4_compress_default(reinterpret_cast<const char*>(packet.data()),
                                              reinterpret_cast<char*>(oneShot.data()),
                                              static_cast<int>(packet.size()), 1626);
    // Equal length and bytes with a fresh one-shot compress show that no earlier packet shaped
    // this block.
    ASSERT_EQ(static_cast<int>(length), expected);
    EXPECT_TRUE(std::equal(ours.begin(), ours.begin() + length, oneShot.begin()));
    const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(ours.data()),
                                      reinterpret_cast<char*>(back.data()),
                                      static_cast<int>(length), 1517);
    ASSERT_EQ(n, static_cast<int>(packet.size()));
    EXPECT_TRUE(std::equal(packet.begin(), packet.end(), back.begin()));
  }
}

}  // namespace

namespace {

// A varied corpus against LZ4_compress_default: every block ours sends is
// its block byte for byte, and ours compresses exactly when it gains.
// Each packet is the first of its own flow, so the flow rules always try.
TEST(CompressorStateTest, VariedPacketsGiveTheOneShotBlocks) {
  Compressor compressor;
  compressor.InitZEngine(Compressor::kLz4Compression, 1, 0);
  constexpr uint32_t kPackets = 6000;
  // More slots than packets, so no lookup fails for want of room.
  FlowTable flows(kPackets + 16, 5);
  // A fixed seed makes the corpus the same on each run.
  std::mt19937 rng(2024);
  uint32_t compressed = 0;
  for (uint32_t i = 0; i < kPackets; ++i) {
    PacketShape shape;
    shape.version = (i % 3 == 0) ? 6 : 4;
    shape.protocol = (i % 5 == 0) ? 17 : 6;
    shape.source = 0x0a000000u + i;
    shape.sourcePort = static_cast<uint16_t>(1024 + i);
    shape.payload = 16 + rng() % 1400;
    shape.compressible = rng() % 2 == 0;
    shape.randomSeed = rng();
    std::vector<uint8_t> packet = MakePacket(shape);
    // Mix in stretches of repeats, text and noise at random places.
    const size_t header = shape.version == 6 ? 48 : 28;
    for (int k = rng() % 4; k > 0 && packet.size() > header + 64; --k) {
      // at is at most size − 33 and run at most 31, so a stretch ends at least 2 bytes inside the
      // packet and never touches the header.
      const size_t at = header + rng() % (packet.size() - header - 32);
      const size_t run = 8 + rng() % 24;
      const uint8_t kind = static_cast<uint8_t>(rng() % 3);
      for (size_t j = 0; j < run; ++j)
        packet[at + j] = kind == 0 ? 0 : kind == 1 ? static_cast<uint8_t>('a' + j % 7)
                                                   : static_cast<uint8_t>(rng());
    }
    std::vector<uint8_t> ours(kEspCapacity), oneShot(kEspCapacity);
    uint32_t length = kEspCapacity;
    const bool sent = compressor.CompressPacket(packet, ours.data(), &length, &flows);
    const int expected = LZ4_compress_default(reinterpret_cast<const char*>(packet.data()),
                                              reinterpret_cast<char*>(oneShot.data()),
                                              static_cast<int>(packet.size()), kEspCapacity);
    // Sent exactly when the one-shot block is non-empty and smaller than the packet.
    ASSERT_EQ(sent, expected > 0 && static_cast<size_t>(expected) < packet.size()) << i;
    if (!sent) continue;
    ++compressed;
    ASSERT_EQ(static_cast<int>(length), expected) << i;
    ASSERT_TRUE(std::equal(ours.begin(), ours.begin() + length, oneShot.begin())) << i;
  }
  // Both kinds of decision were seen.
  EXPECT_GT(compressed, kPackets / 4);
  // Some packets must also have been sent uncompressed.
  EXPECT_LT(compressed, kPackets);
}

}  // namespace
