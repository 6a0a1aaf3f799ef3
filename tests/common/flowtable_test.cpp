/*
 * Tests FlowTable's key extraction and its locked flow lookups. KeyFromPacket is checked against a
 * table of IPv4, IPv6, ICMP, fragmented and truncated packets built by MakePacket. The other tests
 * pair each GetFlow with ReleaseFlow and mix in RemoveFlow, AgeFlows, PurgeFlows and CollectFlows.
 * FinishesElsewhere runs later table calls on a second thread, so a stripe left held shows up as a
 * five-second timeout instead of a hang.
 */
#include "common/flowtable.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "packet_support.h"

namespace {

// Ports as the key keeps them (the packet's two bytes in memory order).
uint16_t Wire(uint16_t port) {
  // Example: port 80 becomes bytes {0x00, 0x50}, which read back as 0x5000 on a little-endian
  // host.
  uint8_t b[2] = {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  uint16_t v;
  memcpy(&v, b, 2);
  return v;
}

std::vector<uint8_t> Cut(std::vector<uint8_t> p, size_t n) {
  p.resize(n);
  return p;
}

std::vector<uint8_t> WithTotalLength(std::vector<uint8_t> p, uint16_t total) {
  // Overwrites the IPv4 total length field, bytes 2 and 3, big-endian.
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  return p;
}

TEST(FlowKeyTest, KeysFromPackets) {
  PacketShape tcp;
  PacketShape options = tcp;
  // ihl 7 means a 28-byte IPv4 header, which puts 8 option bytes ahead of the ports.
  options.ihl = 7;
  PacketShape udp = tcp;
  udp.protocol = 17;
  PacketShape echo = tcp;
  echo.protocol = 1;
  // For ICMP the type sits in the first port byte, so type 8 is written as 8 << 8.
  echo.sourcePort = 8 << 8;
  PacketShape reply = echo;
  reply.sourcePort = 0;
  PacketShape timestamp = echo;
  timestamp.sourcePort = 13 << 8;
  PacketShape highType = echo;
  highType.sourcePort = 19 << 8;
  PacketShape moreFragments = udp;
  // 0x2000 sets more-fragments with offset 0, 0x00b9 gives a nonzero offset, and 0x4000 sets
  // don't-fragment alone.
  moreFragments.fragment = 0x2000;
  PacketShape laterFragment = udp;
  laterFragment.fragment = 0x00b9;
  PacketShape dontFragment = udp;
  dontFragment.fragment = 0x4000;
  PacketShape gre = tcp;
  gre.protocol = 47;
  PacketShape v6 = tcp;
  v6.version = 6;
  PacketShape v6echo = v6;
  v6echo.protocol = 58;
  v6echo.sourcePort = 128 << 8;
  PacketShape v6fragment = v6;
  v6fragment.protocol = 44;

  // In the cases, cuts at 22 (20-byte header plus 2), 30 (28 plus 2) or 43 (40 plus 3), and a
  // total length of 23, still give a key but zero ports. Fragments have zero ports unless only
  // don't-fragment is set. The ICMP destination port holds the paired type (8 and 0, 13 and 14) or
  // 0. Packets shorter than their own header, ihl below 5 and versions other than 4 and 6 are
  // rejected.
  struct Case {
    const char* what;
    std::vector<uint8_t> packet;
    bool valid;
    uint8_t protocol;
    uint16_t sourcePort, destinationPort;  // as numbers; ICMP types raw
    bool icmp;
  } cases[] = {
      {"tcp", MakePacket(tcp), true, 6, 1234, 80, false},
      {"tcp behind 8 option bytes", MakePacket(options), true, 6, 1234, 80, false},
      {"udp", MakePacket(udp), true, 17, 1234, 80, false},
      {"udp cut inside the ports", Cut(MakePacket(udp), 22), true, 17, 0, 0, false},
      {"options cut inside the ports", Cut(MakePacket(options), 30), true, 6, 0, 0, false},
      {"ip length ends inside the ports", WithTotalLength(MakePacket(udp), 23), true, 17, 0, 0,
       false},
      {"icmp echo request", MakePacket(echo), true, 1, 8, 0, true},
      {"icmp echo reply", MakePacket(reply), true, 1, 0, 8, true},
      {"icmp timestamp", MakePacket(timestamp), true, 1, 13, 14, true},
      {"icmp type 19", MakePacket(highType), true, 1, 19, 0, true},
      {"icmp without a type byte", Cut(MakePacket(echo), 20), true, 1, 0, 0, true},
      {"first fragment", MakePacket(moreFragments), true, 17, 0, 0, false},
      {"later fragment", MakePacket(laterFragment), true, 17, 0, 0, false},
      {"don't-fragment flag only", MakePacket(dontFragment), true, 17, 1234, 80, false},
      {"other protocol", MakePacket(gre), true, 47, 0, 0, false},
      {"ipv6 tcp", MakePacket(v6), true, 6, 1234, 80, false},
      {"ipv6 echo request", MakePacket(v6echo), true, 58, 128, 0, true},
      {"ipv6 cut inside the ports", Cut(MakePacket(v6), 43), true, 6, 0, 0, false},
      {"ipv6 fragment header", MakePacket(v6fragment), true, 44, 0, 0, false},
      {"ipv6 header cut", Cut(MakePacket(v6), 39), false, 0, 0, 0, false},
      {"ipv4 header cut", Cut(MakePacket(tcp), 19), false, 0, 0, 0, false},
      {"ihl 4", [] { auto p = MakePacket(PacketShape()); p[0] = 0x44; return p; }(), false, 0, 0,
       0, false},
      {"ihl past the packet", Cut(MakePacket(options), 27), false, 0, 0, 0, false},
      {"version 5", [] { auto p = MakePacket(PacketShape()); p[0] = 0x55; return p; }(), false, 0,
       0, 0, false},
      {"empty", {}, false, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FlowKey key;
    // Stops at the first case whose validity differs, since the checks below need a parsed key.
    ASSERT_EQ(FlowTable::KeyFromPacket(c.packet, &key), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(key.protocol, c.protocol);
    // TCP and UDP ports are compared in memory order through Wire; ICMP types are compared as
    // plain numbers.
    EXPECT_EQ(key.sourcePort, c.icmp ? c.sourcePort : Wire(c.sourcePort));
    EXPECT_EQ(key.destinationPort, c.icmp ? c.destinationPort : Wire(c.destinationPort));
    const bool v6 = c.packet[0] >> 4 == 6;
    EXPECT_EQ(key.family, v6 ? AF_INET6 : AF_INET);
    // The cases expect the default addresses to end in 0x01 and 0x02, at byte 3 for IPv4 and byte
    // 15 for IPv6.
    EXPECT_EQ(key.source[v6 ? 15 : 3], 0x01);
    EXPECT_EQ(key.destination[v6 ? 15 : 3], 0x02);
  }
}

TEST(FlowKeyTest, EchoReplyWithSwappedEndsIsTheRequestsKey) {
  PacketShape request;
  request.protocol = 1;
  request.sourcePort = 8 << 8;
  PacketShape reply = request;
  reply.sourcePort = 0;
  std::swap(reply.source, reply.destination);
  FlowKey a, b;
  ASSERT_TRUE(FlowTable::KeyFromPacket(MakePacket(request), &a));
  ASSERT_TRUE(FlowTable::KeyFromPacket(MakePacket(reply), &b));
  // Swapping the reply's ends back must yield the request's key, so both directions of a ping
  // share one flow.
  std::swap(b.source, b.destination);
  std::swap(b.sourcePort, b.destinationPort);
  EXPECT_TRUE(a == b);
}

// Runs fn on another thread and answers whether it finished within 5 s: a
// stripe left held would block it.
bool FinishesElsewhere(std::function<void()> fn) {
  auto done = std::async(std::launch::async, fn);
  return done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

TEST(FlowTableTest, FindAddRemoveAndPurge) {
  FlowTable table(64, 12345);
  PacketShape shape;
  const auto forward = MakePacket(shape);
  std::swap(shape.source, shape.destination);
  std::swap(shape.sourcePort, shape.destinationPort);
  // backward swaps both addresses and ports, and the count of 2 shows it becomes a separate flow.
  const auto backward = MakePacket(shape);

  Flow* first = table.GetFlow(forward);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->comp.on, 1);
  EXPECT_EQ(first->comp.interval, 4u);
  first->comp.bad = 3;
  table.ReleaseFlow(first);
  // A default packet equals forward, so the same flow comes back with comp.bad still 3.
  Flow* again = table.GetFlow(MakePacket(PacketShape()));
  EXPECT_EQ(again, first);
  EXPECT_EQ(again->comp.bad, 3u);
  table.ReleaseFlow(again);
  Flow* other = table.GetFlow(backward);
  EXPECT_NE(other, first);
  table.ReleaseFlow(other);
  EXPECT_EQ(table.GetFlowCount(), 2u);

  PacketShape unknown;
  unknown.destinationPort = 81;
  table.RemoveFlow(MakePacket(unknown));
  EXPECT_EQ(table.GetFlowCount(), 2u);
  // Each of the 64 keys hashes somewhere in the stripes; a stripe left held by an earlier call
  // would block this thread.
  EXPECT_TRUE(FinishesElsewhere([&] {
    for (uint16_t port = 0; port < 64; ++port) {
      FlowKey key;
      key.family = AF_INET;
      key.destinationPort = port;
      Flow* f = table.GetFlow(key);  // touches every stripe
      table.ReleaseFlow(f);
      table.RemoveFlow(key);
    }
  }));
  table.RemoveFlow(forward);
  EXPECT_EQ(table.GetFlowCount(), 1u);
  // A second purge on an empty table must also return, and a flow added after it starts with
  // comp.bad 0.
  table.PurgeFlows();
  EXPECT_EQ(table.GetFlowCount(), 0u);
  table.PurgeFlows();
  Flow* fresh = table.GetFlow(forward);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->comp.bad, 0u);
  table.ReleaseFlow(fresh);
  errno = 0;
  // A 10-byte packet yields no key, so GetFlow returns null with errno EINVAL.
  EXPECT_EQ(table.GetFlow(Cut(forward, 10)), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST(FlowTableTest, FullTableAnswersNoneAndHoldsNoStripe) {
  FlowTable table(8, 99);
  std::vector<std::vector<uint8_t>> packets;
  // Nine packets differ only in source port; the table built with 8 takes eight of them.
  for (uint16_t i = 0; i < 9; ++i) {
    PacketShape shape;
    shape.sourcePort = static_cast<uint16_t>(2000 + i);
    packets.push_back(MakePacket(shape));
  }
  for (int i = 0; i < 8; ++i) {
    Flow* f = table.GetFlow(packets[i]);
    ASSERT_NE(f, nullptr) << i;
    table.ReleaseFlow(f);
  }
  errno = 0;
  EXPECT_EQ(table.GetFlow(packets[8]), nullptr);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(table.GetFlowCount(), 8u);
  Flow* known = table.GetFlow(packets[3]);  // existing flows are still found
  ASSERT_NE(known, nullptr);
  table.ReleaseFlow(known);
  // After the failed add, another thread can still take every stripe; removing the never-added
  // ninth packet changes nothing.
  EXPECT_TRUE(FinishesElsewhere([&] {
    for (auto& p : packets) table.RemoveFlow(p);
  }));
  EXPECT_EQ(table.GetFlowCount(), 0u);
  Flow* now = table.GetFlow(packets[8]);
  EXPECT_NE(now, nullptr);
  table.ReleaseFlow(now);
}

TEST(FlowTableTest, AgeingFollowsTheMonotonicClock) {
  // The wall clock of the fake stands still: only monotonic time may count.
  MonotonicFake clock(700);
  FlowTable table(16, 7);
  auto packet = [](uint16_t port) {
    PacketShape shape;
    shape.sourcePort = port;
    return MakePacket(shape);
  };
  // use looks up and releases one flow at the given monotonic second, which marks it as recently
  // used.
  auto use = [&](uint16_t port, int64_t at) {
    clock.Set(at);
    table.ReleaseFlow(table.GetFlow(packet(port)));
  };
  use(1, 760);   // idle for 300 s at the first sweep
  use(2, 761);   // idle for 299 s then
  use(3, 1050);
  // A sweep needs 60 s since the last one, and a flow goes once idle for 300 s. At 1120 flow 2 is
  // 359 s idle and is removed, while flow 3, used at 1050, is only 70 s idle.
  struct Step {
    int64_t at;
    uint32_t flowsAfter;
  } steps[] = {
      /* 1 */ {759, 3},   // 59 s after the table was made: no sweep
      /* 2 */ {1060, 2},  // sweep: flow 1 goes, flow 2 stays
      /* 3 */ {1119, 2},  // 59 s after that sweep: none
      /* 4 */ {1120, 1},  // sweep: flow 2 goes, flow 3 stays
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at);
    clock.Set(step.at);
    table.AgeFlows();
    EXPECT_EQ(table.GetFlowCount(), step.flowsAfter);
  }
  Flow* survivor = table.GetFlow(packet(3));
  ASSERT_NE(survivor, nullptr);
  EXPECT_EQ(table.GetFlowCount(), 1u);  // found, not added
  table.ReleaseFlow(survivor);
}

TEST(FlowTableTest, TwoThreadsShareTheTable) {
  FlowTable table(128, 5);
  std::vector<std::vector<uint8_t>> packets;
  for (uint16_t i = 0; i < 96; ++i) {
    PacketShape shape;
    shape.sourcePort = static_cast<uint16_t>(3000 + i);
    shape.version = i % 2 ? 6 : 4;
    packets.push_back(MakePacket(shape));
  }
  auto worker = [&](int offset) {
    // Both workers step through the packets with stride 7 from different offsets, so they contend
    // on the same keys. They also remove a key every 97th round and age the table every 1000th.
    for (int round = 0; round < 4000; ++round) {
      const auto& p = packets[(round * 7 + offset) % packets.size()];
      Flow* f = table.GetFlow(p);
      if (f != nullptr) {
        f->comp.skipped++;
        table.ReleaseFlow(f);
      }
      if (round % 97 == 0) table.RemoveFlow(p);
      if (round % 1000 == 0) table.AgeFlows();
    }
  };
  std::thread a(worker, 0), b(worker, 3);
  a.join();
  b.join();
  // Only 96 distinct keys exist, so the count cannot exceed 96 whatever the interleaving.
  EXPECT_LE(table.GetFlowCount(), 96u);
  table.PurgeFlows();
  EXPECT_EQ(table.GetFlowCount(), 0u);
}

}  // namespace

namespace {

TEST(FlowTableTest, CollectFlowsCopiesTheMatchingKeys) {
  FlowTable table(64, 99);
  // The first two iterations build identical packets that share one flow, so the table ends with
  // two flows.
  for (uint32_t source : {0x0a000001u, 0x0a000001u, 0x0a000009u}) {
    PacketShape shape;
    shape.source = source;
    shape.sourcePort = static_cast<uint16_t>(1000 + (source & 0xff));
    table.ReleaseFlow(table.GetFlow(MakePacket(shape)));
  }
  std::vector<FlowKey> keys;
  table.CollectFlows([](const FlowKey& k) { return k.source[3] == 1; }, &keys);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].source[3], 1);
  keys.clear();
  table.CollectFlows([](const FlowKey&) { return true; }, &keys);
  EXPECT_EQ(keys.size(), 2u);
  // Every stripe was handed back.
  table.PurgeFlows();
  EXPECT_EQ(table.GetFlowCount(), 0u);
}

}  // namespace
