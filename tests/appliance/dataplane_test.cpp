// The simulator's data plane: IP packet framing of DATA bodies, the tun
// device both ways (in the sandbox), LZ4 in both directions, the ESP peer's
// share of outbound packets, and the resumption hook of a session.
#include <gtest/gtest.h>
#include <lz4.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "appliance_support.h"
#include "support/sandbox.h"
#include "tools/appliance/dataplane.h"

using namespace apptest;
using namespace appliance;

namespace {

// An IPv4 UDP packet of `total` bytes from 10.200.0.5 to 10.0.0.1.
std::vector<uint8_t> Ip4(uint16_t total) {
  // The 0xab filler is overwritten at the start by a 20-byte header: version 4 with five header
  // words, total length big-endian in bytes 2-3, TTL 64, protocol 17, checksum left zero.
  std::vector<uint8_t> p(total, 0xab);
  const uint8_t head[20] = {0x45, 0, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total), 0, 0, 0, 0, 64, 17,
                            0, 0, 10, 200, 0, 5, 10, 0, 0, 1};
  std::copy(std::begin(head), std::end(head), p.begin());
  return p;
}

// The message's spans point into one static buffer: valid until the next call.
Message DataOf(const std::vector<uint8_t>& body, uint8_t flags = 0) {
  // The 4-byte header is 0x10 or-ed with the flags, the type, and two zero length bytes.
  static std::vector<uint8_t> whole;
  whole.assign({static_cast<uint8_t>(0x10 | flags), MT_DATA, 0, 0});
  whole.insert(whole.end(), body.begin(), body.end());
  Message m;
  m.flags = flags;
  m.type = MT_DATA;
  // whole spans header and body, and body starts after the 4 header bytes, e.g. a 40-byte packet
  // gives a 44-byte whole and a 40-byte body.
  m.whole = whole;
  m.body = std::span<const uint8_t>(whole).subspan(4);
  return m;
}

TEST(ApplianceDataPlane, DeclaredIpLength) {
  // A 40-byte IPv6 header: version 6 in the top nibble and payload length 8 in bytes 4-5, so the
  // declared length is 8 + 40 = 48.
  std::vector<uint8_t> v6(40, 0);
  v6[0] = 0x60;
  v6[5] = 8;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::optional<size_t> want;
  } cases[] = {
      {"IPv4", Ip4(60), 60},
      {"IPv6: payload + 40", v6, 48},
      {"empty", {}, std::nullopt},
      {"IPv4 header cut short", Ip4(60), std::nullopt},
      {"IPv4 total length below 20", [] { auto p = Ip4(20); p[3] = 19; return p; }(), std::nullopt},
      {"IPv6 header cut short", std::vector<uint8_t>(v6.begin(), v6.begin() + 39), std::nullopt},
      {"version 5", [] { auto p = Ip4(20); p[0] = 0x55; return p; }(), std::nullopt},
  };
  // Cut after the list is built: 19 bytes is shorter than the 20-byte IPv4 header, so this case
  // expects no length.
  cases[3].bytes.resize(19);
  // Every malformed input expects nullopt; the case name is printed on a mismatch.
  for (const Case& c : cases) EXPECT_EQ(DeclaredIpLength(c.bytes), c.want) << c.name;
}

TEST(ApplianceDataPlane, DataThatIsNotOneIpPacketIsAViolation) {
  // Without a tun device nothing is delivered, but every body is still judged.
  Report report;
  TunDevice closed;
  DataPlane plane(&closed, nullptr, report);
  // With compression enabled, bodies flagged kFlagCompressed are decompressed before being judged
  // as IP packets.
  plane.SetCompression(true, std::nullopt);
  std::vector<uint8_t> cut = Ip4(40);
  // The header still declares 40 bytes, but only 30 are present.
  cut.resize(30);
  std::vector<uint8_t> trailing = Ip4(40);
  // One byte beyond a complete 40-byte packet.
  trailing.push_back(0);
  std::vector<uint8_t> block(64);
  const std::vector<uint8_t> packet = Ip4(100);
  // Compresses a 100-byte packet into at most 64 bytes, which the repeating filler allows, and
  // trims block to the compressed size.
  block.resize(LZ4_compress_default(reinterpret_cast<const char*>(packet.data()), reinterpret_cast<char*>(block.data()),
                                    static_cast<int>(packet.size()), static_cast<int>(block.size())));
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    uint8_t flags;
    size_t violations;
  } cases[] = {
      {"a whole packet", Ip4(40), 0, 0},
      {"a byte behind the packet", trailing, 0, 1},
      {"a packet cut short", cut, 0, 1},
      {"not IP", {1, 2, 3, 4}, 0, 1},
      {"a good LZ4 block", block, kFlagCompressed, 0},
      {"a broken LZ4 block", {0xff, 0xff, 0xff}, kFlagCompressed, 1},
  };
  for (const Case& c : cases) {
    // Violations are counted per case as a difference, since the report accumulates over all
    // cases.
    const size_t before = report.Violations();
    plane.FromClient(DataOf(c.body, c.flags));
    EXPECT_EQ(report.Violations() - before, c.violations) << c.name;
  }
  // Only the good LZ4 block counts as compressed input; the broken one does not.
  EXPECT_EQ(plane.Counters().compressedIn, 1u);
  EXPECT_EQ(plane.Counters().toTun, 0u);
}

// Inside the sandbox: the tun device sim0 (10.200.0.1/24, no IPv6 chatter), attached.
void AttachSimTun(TunDevice* tun) {
  // Any failing step makes the shell return nonzero and fails the assertion; the /24 address puts
  // the 10.200.0.x test addresses on this device.
  ASSERT_EQ(qvtest::Shell("ip tuntap add dev sim0 mode tun && sysctl -qw net.ipv6.conf.sim0.disable_ipv6=1 && "
                          "ip link set sim0 up && ip addr add 10.200.0.1/24 dev sim0"),
            0);
  std::string why;
  ASSERT_TRUE(tun->Open("sim0", &why)) << why;
  // Its routes lose "linkdown" once it is attached: wait (bounded).
  ASSERT_EQ(qvtest::Shell("for i in $(seq 50); do ip route show dev sim0 | grep -q linkdown || exit 0; "
                          "sleep 0.05; done; exit 1"),
            0);
}

class TakesUdp : public EspHook {
 public:
  void Configured(const EspSpec&, std::span<const uint8_t>, bool, bool) override {}
  int Fd() const override { return -1; }
  void OnReadable(PacketSink&) override {}
  // Takes only packets longer than 9 bytes whose IPv4 protocol byte, offset 9, is 17, counting
  // each; ++taken is nonzero, so a taken packet returns true.
  bool ToClient(std::span<const uint8_t> p) override { return p.size() > 9 && p[9] == 17 && ++taken; }
  void Suspend(bool) override {}
  void ConnectionEnded() override {}
  int taken = 0;
};

TEST(ApplianceDataPlane, ForwardsBothWaysThroughATunDevice) {
  qvtest::SandboxOptions options;
  options.lans = 1;
  options.needTun = true;
  options.timeoutSec = 60;
  QV_SANDBOX_RUN(options, [] {
    TunDevice tun;
    ASSERT_NO_FATAL_FAILURE(AttachSimTun(&tun));
    Report report;
    TakesUdp esp;
    DataPlane plane(&tun, &esp, report);
    // A threshold of 200 bytes, so the 28-byte echo reply below stays plain.
    plane.SetCompression(true, 200);

    // Towards the resources: an ICMP echo request to the device's own address
    // comes back from the kernel as the reply, which reads out as DATA.
    std::vector<uint8_t> echo = {0x45, 0, 0, 28, 0, 1, 0, 0, 64, 1, 0, 0, 10, 200, 0, 5, 10, 200, 0, 1,
                                 8, 0, 0xf7, 0xfe, 0, 1, 0, 0};
    // IPv4 header checksum: the one's-complement sum of the ten 16-bit header words, carry folded
    // once, inverted into bytes 10-11.
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2) sum += echo[i] << 8 | echo[i + 1];
    sum = (sum & 0xffff) + (sum >> 16);
    echo[10] = static_cast<uint8_t>(~sum >> 8);
    echo[11] = static_cast<uint8_t>(~sum);
    plane.FromClient(DataOf(echo));
    // toTun counts the echo request written to the device, not the reply.
    EXPECT_EQ(plane.Counters().toTun, 1u);

    // From the resources: a large UDP datagram goes to the ESP double, TCP-less
    // ICMP as DATA; with compress-out the large reply would be compressed.
    const int udp = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    inet_pton(AF_INET, "10.200.0.7", &to.sin_addr);
    const std::vector<uint8_t> payload(600, 'x');
    ASSERT_EQ(sendto(udp, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 600);
    close(udp);

    MessageWriter w;
    // Polls up to 100 times, 20 ms apart, about 2 s, until two packets have been read from the
    // device.
    for (int i = 0; i < 100 && plane.Counters().fromTun < 2; ++i) {
      plane.FromResources(w, 8);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(plane.Counters().fromTun, 2u);
    // The 628-byte UDP packet (600 payload plus 28 header bytes) went to TakesUdp, not into w.
    EXPECT_EQ(esp.taken, 1);
    // What went as DATA: the echo reply (28 bytes, under the threshold: plain).
    MessageReader r;
    // w holds the framed DATA messages; feeding them to a reader splits them back out.
    ASSERT_TRUE(r.Feed(w.Pending()));
    Message m;
    bool sawReply = false;
    while (r.Next(&m) == MessageReader::Result::kMessage) {
      ASSERT_EQ(m.type, MT_DATA);
      if (m.body.size() == 28 && m.body[20] == 0) sawReply = true;  // ICMP type 0
    }
    EXPECT_TRUE(sawReply);
    EXPECT_EQ(report.Violations(), 0u);
  });
}

TEST(ApplianceDataPlane, CompressesLargePacketsForTheClientWhenAsked) {
  qvtest::SandboxOptions options;
  options.lans = 1;
  options.needTun = true;
  options.timeoutSec = 60;
  QV_SANDBOX_RUN(options, [] {
    TunDevice tun;
    ASSERT_NO_FATAL_FAILURE(AttachSimTun(&tun));
    Report report;
    DataPlane plane(&tun, nullptr, report);
    // With a 200-byte threshold the 1028-byte packet goes out compressed and the 128-byte one
    // plain.
    plane.SetCompression(true, 200);
    const int udp = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    inet_pton(AF_INET, "10.200.0.7", &to.sin_addr);
    const std::vector<uint8_t> payload(1000, 'x');
    for (size_t size : {size_t{1000}, size_t{100}})
      ASSERT_EQ(sendto(udp, payload.data(), size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                static_cast<ssize_t>(size));
    close(udp);
    MessageWriter w;
    for (int i = 0; i < 100 && plane.Counters().fromTun < 2; ++i) {
      plane.FromResources(w, 8);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    MessageReader r;
    ASSERT_TRUE(r.Feed(w.Pending()));
    Message m;
    std::vector<size_t> sizes;
    // Room for the 1028-byte packet once decompressed.
    std::vector<uint8_t> out(1517);
    while (r.Next(&m) == MessageReader::Result::kMessage) {
      if (m.flags & kFlagCompressed) {
        const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(m.body.data()),
                                          reinterpret_cast<char*>(out.data()), static_cast<int>(m.body.size()),
                                          static_cast<int>(out.size()));
        // Decompressed sizes are offset by 1000000 to tell them apart from plain ones in one
        // vector; a failed decompression records 0.
        sizes.push_back(n > 0 ? static_cast<size_t>(n) + 1000000 : 0);
      } else {
        sizes.push_back(m.body.size());
      }
    }
    // 1028 bytes (UDP 1000 + 28) compressed, 128 plain.
    EXPECT_EQ(sizes, (std::vector<size_t>{1001028, 128}));
  });
}

// A resumption peer double: acknowledges every RESUME_REQ.
class AcksResume : public ResumeHook {
 public:
  // Records the size of the whole first message, header included, and answers with an empty
  // RESUME_ACK through the session.
  bool Resume(const Message& first, SessionIo& io) override {
    seenLength = first.whole.size();
    return io.SendMessage(MT_RESUME_ACK, BodyWriter{});
  }
  size_t seenLength = 0;
};

TEST(ApplianceSession, ResumeRequestGoesToTheResumptionPeer) {
  const std::vector<uint8_t> resumeBody(136, 0);
  {
    SCOPED_TRACE("no resumption peer: refused with reason 12");
    Simulator sim({"version 1.2"});
    ASSERT_TRUE(sim.Ok());
    TestClient client;
    ASSERT_TRUE(client.Connect(sim.Port(), Mark::kAlpn));
    ASSERT_TRUE(client.Send(MT_RESUME_REQ, resumeBody));
    Received m;
    ASSERT_TRUE(client.Recv(&m));
    EXPECT_EQ(m.type, MT_SHUTDOWN);
    ASSERT_GE(m.body.size(), 4u);
    // The low byte of the big-endian reason.
    EXPECT_EQ(m.body[3], 12);
    // The client answers SHUTDOWN with SHUTDOWN_ACK before closing.
    client.Send(MT_SHUTDOWN_ACK, {});
    client.Close();
    // Joined before the report is read, so the server thread has finished writing it.
    sim.Join();
    EXPECT_TRUE(sim.Report().Has("refused what=resume")) << sim.Dump();
  }
  {
    SCOPED_TRACE("a resumption peer: established again");
    AcksResume peer;
    Hooks hooks;
    hooks.resume = &peer;
    // hooks.resume points at peer, which outlives sim and its thread.
    Simulator sim({"version 1.2", "echo-data on"}, MarkPolicy::kEither, 1, 5000, hooks);
    ASSERT_TRUE(sim.Ok());
    TestClient client;
    ASSERT_TRUE(client.Connect(sim.Port(), Mark::kAlpn));
    ASSERT_TRUE(client.Send(MT_RESUME_REQ, resumeBody));
    Received m;
    ASSERT_TRUE(client.Recv(&m));
    EXPECT_EQ(m.type, MT_RESUME_ACK);
    // Served as an established tunnel: DATA is echoed.
    ASSERT_TRUE(client.Send(MT_DATA, Ip4(20)));
    ASSERT_TRUE(client.Recv(&m));
    EXPECT_EQ(m.type, MT_DATA);
    client.Close();
    sim.Join();
    // 140 is the 136-byte body plus the 4-byte header, so the hook sees the whole message.
    EXPECT_EQ(peer.seenLength, 140u);
    // The resumed session reports tunnel id 0 and resumed=1.
    EXPECT_TRUE(sim.Report().Has("established version=1.2 tunnel-id=0 esp=0 resumed=1")) << sim.Dump();
    EXPECT_EQ(sim.Report().Violations(), 0u) << sim.Dump();
  }
}

TEST(ApplianceScenario, DataPlaneAndPeerDirectives) {
  Scenario s;
  std::string error;
  for (const char* l : {"compress-out 300", "flow off", "flow on", "esp suspend", "esp resume",
                        "esp-peer drop-every 3", "resume refuse 12"})
    EXPECT_TRUE(ParseScenarioLine(l, &s, &error)) << l << ": " << error;
  EXPECT_EQ(s.compressFrom, 300u);
  EXPECT_EQ(s.hookLines, (std::vector<std::string>{"esp-peer drop-every 3", "resume refuse 12"}));
  // Four actions, in order, from flow off, flow on, esp suspend and esp resume; compress-out sets
  // a field and the two peer lines go to hookLines as text.
  ASSERT_EQ(s.actions.size(), 4u);
  EXPECT_EQ(s.actions[0].kind, ActionKind::kFlow);
  // flow off stores 0, and esp resume at index 3 stores 1.
  EXPECT_EQ(s.actions[0].num[0], 0u);
  EXPECT_EQ(s.actions[3].kind, ActionKind::kEsp);
  EXPECT_EQ(s.actions[3].num[0], 1u);
  // A missing or too-large number, an unknown word, and an extra trailing word are each rejected.
  for (const char* l : {"compress-out", "compress-out 70000", "flow sideways", "esp pause", "flow on now"})
    EXPECT_FALSE(ParseScenarioLine(l, &s, &error)) << l;
}

}  // namespace
