// The ESP send path's gathering of one poll pass: order, batch bounds, drops
// and the datagrams that must not wait.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "esp_support.h"
#include "tunnel/esp.h"

namespace {

class EspBatchTest : public testing::Test {
 protected:
  void SetUp() override {
    host_.Prepare(3, 0);
    ASSERT_TRUE(host_.StartChannel());
    host_.espWrites.clear();
    host_.batchSizes.clear();
  }
  // Packet i of a pass: lengths differ, so that each is recognised.
  static EspBytes Packet(uint32_t i) { return Ipv4Packet(60 + i % 1000); }
  // The data packets the peer opened, in the order written.
  std::vector<EspBytes> Opened() const {
    std::vector<EspBytes> out;
    for (const PeerDatagram& d : host_.espWrites)
      if (d.opened && d.nextHeader == Esp::kNextIPv4) out.push_back(d.payload);
    return out;
  }
  ManualClock clock_;  // before the channel starts: its sends are at second 0
  FakeEspHost host_;
};

struct PassCase {
  uint32_t packets;
  std::vector<uint32_t> batches;  // the writes the pass takes
};

class EspPassTest : public EspBatchTest, public testing::WithParamInterface<PassCase> {};

TEST_P(EspPassTest, PassLeavesInBatchesInOrder) {
  const PassCase& c = GetParam();
  host_.esp->Cork();
  ASSERT_TRUE(host_.esp->IsCorked());
  for (uint32_t i = 0; i < c.packets; ++i) ASSERT_TRUE(host_.esp->SendPacket(Packet(i)));
  host_.esp->Uncork();
  EXPECT_FALSE(host_.esp->IsCorked());
  EXPECT_EQ(host_.batchSizes, c.batches);
  const std::vector<EspBytes> opened = Opened();
  ASSERT_EQ(opened.size(), c.packets);
  for (uint32_t i = 0; i < c.packets; ++i) ASSERT_EQ(opened[i], Packet(i)) << i;
  EXPECT_EQ(host_.esp->GetSendFailures(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, EspPassTest,
    testing::Values(PassCase{0, {}}, PassCase{1, {1}}, PassCase{Esp::kSendBatch - 1, {Esp::kSendBatch - 1}},
                    PassCase{Esp::kSendBatch, {Esp::kSendBatch}},
                    PassCase{Esp::kSendBatch + 1, {Esp::kSendBatch, 1}},
                    PassCase{2 * Esp::kSendBatch + 2, {Esp::kSendBatch, Esp::kSendBatch, 2}}));

TEST_F(EspBatchTest, UncorkedSendsLeaveAtOnce) {
  ASSERT_TRUE(host_.esp->SendPacket(Packet(0)));
  ASSERT_TRUE(host_.esp->SendPacket(Packet(1)));
  EXPECT_EQ(host_.batchSizes, (std::vector<uint32_t>{1, 1}));
}

TEST_F(EspBatchTest, WhatTheSocketRefusesIsDroppedAndCountedNeverSentLater) {
  host_.writesLeft = 3;
  host_.esp->Cork();
  for (uint32_t i = 0; i < 10; ++i) EXPECT_TRUE(host_.esp->SendPacket(Packet(i)));
  host_.esp->Uncork();
  EXPECT_EQ(Opened().size(), 3u);
  EXPECT_EQ(host_.esp->GetSendFailures(), 7u);
  // The socket takes datagrams again: only new ones leave.
  host_.writesLeft = -1;
  host_.writeOk = true;
  host_.espWrites.clear();
  host_.esp->Uncork();
  EXPECT_TRUE(host_.espWrites.empty());
  ASSERT_TRUE(host_.esp->SendPacket(Packet(42)));
  ASSERT_EQ(Opened().size(), 1u);
  EXPECT_EQ(Opened()[0], Packet(42));
}

TEST_F(EspBatchTest, UnsentDatagramsAreWarnedOnceASecondWithTheirCount) {
  host_.writeOk = false;
  const auto pass = [&](uint32_t packets) {
    host_.esp->Cork();
    for (uint32_t i = 0; i < packets; ++i) EXPECT_TRUE(host_.esp->SendPacket(Packet(i)));
    host_.esp->Uncork();
  };
  testing::internal::CaptureStdout();
  pass(4);  // the first drop is told at once
  pass(3);  // within the same second: counted, not told
  pass(5);
  clock_.Advance(1);
  pass(2);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(host_.esp->GetSendFailures(), 14u);
  std::vector<std::string> told;
  for (size_t at = log.find("ESP datagrams not sent<"); at != std::string::npos;
       at = log.find("ESP datagrams not sent<", at + 1))
    told.push_back(log.substr(at, log.find('>', at) + 1 - at));
  EXPECT_EQ(told, (std::vector<std::string>{"ESP datagrams not sent<4>", "ESP datagrams not sent<10>"}))
      << log;
}

TEST_F(EspBatchTest, KeepAliveQueuesBehindTheGatheredPackets) {
  host_.esp->Cork();
  ASSERT_TRUE(host_.esp->SendPacket(Packet(0)));
  ASSERT_TRUE(host_.esp->SendPacket(Packet(1)));
  clock_.Advance(Esp::kKeepAliveSec + 1);
  host_.esp->Tick();
  EXPECT_TRUE(host_.espWrites.empty());
  host_.esp->Uncork();
  ASSERT_EQ(host_.espWrites.size(), 3u);
  EXPECT_EQ(host_.espWrites[2].raw, EspBytes{Esp::kKeepAliveByte});
  // The packets of that pass left: no keep-alive for the next 19 s.
  host_.espWrites.clear();
  clock_.Advance(Esp::kKeepAliveSec);
  host_.esp->Tick();
  EXPECT_TRUE(host_.espWrites.empty());
}

TEST_F(EspBatchTest, StopDropsWhatThePassGathered) {
  host_.esp->Cork();
  for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(host_.esp->SendPacket(Packet(i)));
  host_.esp->Stop();
  EXPECT_EQ(host_.esp->GetSendFailures(), 3u);
  EXPECT_FALSE(host_.esp->IsCorked());
  host_.esp->Uncork();
  EXPECT_TRUE(host_.espWrites.empty());
}

TEST_F(EspBatchTest, ProbesOfARestartDoNotWaitForThePass) {
  // Packets gathered, then the appliance configures ESP again within the same
  // pass: the probes must leave (behind the packets) while the channel waits
  // for their answers, or the restart fails.
  host_.esp->Cork();
  ASSERT_TRUE(host_.esp->SendPacket(Packet(0)));
  host_.owner.state = ProtoState::ESP_CONFIG;
  host_.Prepare(3, 0);  // the new configuration's keys
  ASSERT_TRUE(host_.StartChannel());
  ASSERT_FALSE(host_.espWrites.empty());
  EXPECT_EQ(host_.espWrites[0].payload, Packet(0));
}

TEST_F(EspBatchTest, CorkIsRefusedUnlessRunning) {
  host_.esp->Stop();
  host_.esp->Cork();
  EXPECT_FALSE(host_.esp->IsCorked());
}

}  // namespace
