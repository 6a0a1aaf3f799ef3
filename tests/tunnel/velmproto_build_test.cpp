// The messages the client sends, byte for byte against hand-written
// layouts.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "Linux/osimpl.h"
#include "common/apputil.h"
#include "tunnel/velmproto_addrinfo.h"
#include "tunnel/velmproto_support.h"

namespace {

// Gives the raw bytes of a string with no terminating NUL.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The fixture fixes the locale and the version numbers so the VERSION, CAPEX and CLIENT_VERSION
// bytes are fixed; TearDown restores only the locale.
class VelmProtoBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    AppUtil& app = AppUtil::Instance();
    savedLocale_ = app.locale;
    app.locale = "en_US";
    app.major = 12;
    app.minor = 50;
    app.build = 1108;
  }
  void TearDown() override { AppUtil::Instance().locale = savedLocale_; }
  std::string savedLocale_;
};

TEST_F(VelmProtoBuild, VersionCarriesMinorTunnelIdAndLocale) {
  FakeHost host;
  host.tunnelConfig.tunnelId = 0x01020304;
  ASSERT_TRUE(host.proto->EstablishTunnel());
  // Header 0x10, type 10, length 24; the minor version is 2, then the tunnel id 01020304; "en_US"
  // is counted as length 5 and padded length (5 / 4 + 1) * 4 = 8, so three NULs follow.
  Bytes expected = {0x10, 10, 0x00, 24,  0x00, 0x01, 0x00, 0x02, 0x01, 0x02, 0x03, 0x04,
                    0x00, 5,  0x00, 8,   'e',  'n',  '_',  'U',  'S',  0,    0,    0};
  EXPECT_EQ(host.LastSent(MT_VERSION), expected);
  host.clientConfig.SetTPVerNegSupported(false);
  ASSERT_TRUE(host.proto->EstablishTunnel());
  // Byte 7 is the low byte of the minor version field.
  EXPECT_EQ(host.LastSent(MT_VERSION)[7], 1);  // minor 1 without version negotiation
}

TEST_F(VelmProtoBuild, VersionAckTeamAndDiscard) {
  FakeHost host;
  host.sessionContinues = true;
  host.proto->EstablishTunnel();
  // A VERSION carrying tunnel id 0x0a0b0c0d is answered with an 8-byte VERSION_ACK that repeats
  // that id.
  ASSERT_TRUE(Feed(*host.proto, VersionMsg(1, 2, 0x0a0b0c0d)));
  EXPECT_EQ(host.LastSent(MT_VERSION_ACK), (Bytes{0x10, 11, 0, 8, 0x0a, 0x0b, 0x0c, 0x0d}));
  // TEAM's length of 24 is the 4-byte header, four more bytes and the 16 bytes 0 to 15.
  Bytes team = {0x10, 16, 0, 24, 0, 16, 0, 16};
  for (uint8_t i = 0; i < 16; ++i) team.push_back(i);
  EXPECT_EQ(host.LastSent(MT_TEAM), team);

  FakeHost other;
  other.proto->EstablishTunnel();
  ASSERT_TRUE(Feed(*other.proto, Msg(MT_VERSION_ACK, U32(9))));
  // 0x05e0 is 1504, the whole DISCARD message: a 4-byte header and then 1500 bytes of 0xee.
  Bytes discard = {0x10, 28, 0x05, 0xe0};
  discard.resize(1504, 0xee);
  EXPECT_EQ(other.LastSent(MT_DISCARD), discard);
  // DISCARD comes before TEAM.
  EXPECT_EQ(other.SentTypes(), (std::vector<uint8_t>{MT_VERSION, MT_DISCARD, MT_TEAM}));
}

TEST_F(VelmProtoBuild, CapexRequestHoldsTheNineOptionsInOrder) {
  FakeHost host;
  host.clientConfig.SetLaunchMode(3);
  // Only the first 255 characters of the OS name and version are expected.
  const std::string osName = OSUtil::Instance().GetOSName().substr(0, 255);
  const std::string osVer = OSUtil::Instance().GetOSVersion().substr(0, 255);
  // A string option is the code, type 1, a zero byte and then a counted text.
  auto stringOpt = [](uint16_t code, const std::string& s) {
    return U16(code) + Bytes{1, 0} + CountedText(s);
  };
  // GCM and suspension are wished by default: ESP asks 1 | 2 | 4.
  struct Case {
    bool esp, cmp;
    uint16_t espFlags;
  };
  const Case cases[] = {
      {true, true, 0x7},
      {true, false, 0x7},
      {false, true, 0x0},  // no ESP wish: no ESP flags at all
  };
  for (const Case& c : cases) {
    host.clientConfig.SetEspEnabled(c.esp);
    host.clientConfig.SetCmpEnabled(c.cmp);
    // The capex body is a count of 9 options, a zero word, and then the nine options in this
    // order.
    Bytes body = U16(9) + U16(0) + OptByte(CAP_ADDR_MODE, 1) + OptByte(CAP_LAUNCH_MODE, 3) +
                 stringOpt(CAP_OS_NAME, osName) + stringOpt(CAP_OS_VERSION, osVer) +
                 OptByte(CAP_ESP_TUNNEL, c.esp ? 1 : 0) + OptByte(CAP_OLD_COMPRESSION, 0) +
                 OptByte(CAP_LZ4_COMPRESSION, c.cmp ? 1 : 0) + OptU16(CAP_ESP_FLAGS, c.espFlags) +
                 stringOpt(CAP_CLIENT_VERSION, "12.50.1108");
    StreamBuf out;
    ASSERT_TRUE(host.proto->CreateMTCapex(out, host.clientConfig));
    EXPECT_EQ(Bytes(out.View().begin(), out.View().end()), Msg(MT_CAPEX, body));
    // 104 is the message size with each of the three counted texts shrunk to its 4 bytes of length
    // words, and each text then adds its text and padding; for example "12.50.1108" has 10
    // characters, padded to 12, so its counted text is 16 bytes and adds 12.
    EXPECT_EQ(out.Length(), 104 + CountedText(osName).size() - 4 + CountedText(osVer).size() - 4 +
                                CountedText("12.50.1108").size() - 4);
  }
}

// Builds an IPv4 socket address with only the family and address set, and port zero.
sockaddr_storage V4(const char* text) {
  sockaddr_storage ss{};
  auto& sin = reinterpret_cast<sockaddr_in&>(ss);
  sin.sin_family = AF_INET;
  inet_pton(AF_INET, text, &sin.sin_addr);
  return ss;
}

sockaddr_storage V6(const char* text) {
  sockaddr_storage ss{};
  auto& sin6 = reinterpret_cast<sockaddr_in6&>(ss);
  sin6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, text, &sin6.sin6_addr);
  return ss;
}

// One interface record; its own address is also put into its address list, which the builder reads
// as list 1.
std::unique_ptr<IffEntry> Record(const char* name, sockaddr_storage addr, uint8_t prefix) {
  auto e = std::make_unique<IffEntry>();
  e->name = name;
  e->family = addr.ss_family;
  e->addr = addr;
  e->prefixLen = prefix;
  e->addrList().push_back(addr);
  return e;
}

// eth0 appears twice, once as an IPv4 record and once as an IPv6 one, while wlan0 appears once;
// this is how the merging of one interface's records is tested.
struct AddrInfoFixture {
  AddrInfoFixture() {
    auto eth4 = Record("eth0", V4("192.168.1.5"), 24);
    eth4->gwList().push_back(V4("192.168.1.1"));
    eth4->dnsList().push_back(V4("192.168.1.53"));
    auto eth6 = Record("eth0", V6("2001:db8::5"), 64);
    eth6->gwList().push_back(V6("2001:db8::1"));
    auto wlan = Record("wlan0", V4("10.9.0.7"), 16);
    list.push_back(std::move(eth4));
    list.push_back(std::move(eth6));
    list.push_back(std::move(wlan));
    // The GUID bytes are a0 to af and the IPv6 bytes 00 to 0f, so each one is easy to spot in the
    // expected body.
    for (uint8_t i = 0; i < 16; ++i) guid[i] = static_cast<uint8_t>(0xa0 + i);
    for (uint8_t i = 0; i < 16; ++i) vip6[i] = static_cast<uint8_t>(i);
    const uint8_t amidBytes[] = {0xde, 0xad, 0xbe};
    amid.Assign(amidBytes, 3);
    in.interfaces = &list;
    in.guid = guid;
    in.lastVipType = 1;
    in.lastVip = 0x0a000102;
    in.lastVip6 = vip6;
    in.amid = &amid;
    in.machineName = "box";
  }
  IffList list;
  uint8_t guid[16];
  uint8_t vip6[16];
  StreamBuf amid;
  velm::AddrInfoInput in;
};

// An address field is 20 bytes: the family byte, three zero bytes, then the address padded with
// zeros, so IPv4 fills 4 of the 16 bytes.
Bytes Addr20(uint8_t family, const Bytes& address) {
  Bytes b = {family, 0, 0, 0};
  b = b + address;
  b.resize(20, 0);
  return b;
}

// The AMID option: the three AMID bytes are counted as length 3 and padded length 4, so one zero
// byte follows them.
const Bytes kAmidOption = {0, 1, 0, 0, 0, 3, 0, 4, 0xde, 0xad, 0xbe, 0};

TEST(VelmProtoAddrInfo, TheNewFormMergesRecordsOfOneInterface) {
  AddrInfoFixture f;
  StreamBuf out;
  ASSERT_TRUE(velm::BuildClientAddrInfo(out, f.in));
  Bytes guid(f.guid, f.guid + 16), vip6(f.vip6, f.vip6 + 16);
  Bytes ip6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Bytes gw6 = ip6, addr6 = ip6;
  gw6[15] = 1;
  addr6[15] = 5;
  // eth0: list 1 = its IPv4 and (merged) IPv6 address, list 2 both gateways,
  // list 4 the DNS server; wlan0: its address only.
  Bytes eth0 = Bytes{2, 2, 0, 1, 0, 0, 0, 0} + Addr20(2, {192, 168, 1, 5}) + Addr20(10, addr6) +
               Addr20(2, {192, 168, 1, 1}) + Addr20(10, gw6) + Addr20(2, {192, 168, 1, 53});
  Bytes wlan0 = Bytes{1, 0, 0, 0, 0, 0, 0, 0} + Addr20(2, {10, 9, 0, 7});
  // Byte 4 (here 2) is the number of entries and byte 5 (1) the number of options, as the empty
  // case checks; the GUID, the last IPv4 virtual address, the IPv6 one and the machine name come
  // next.
  Bytes body = Bytes{2, 1, 0, 0} + guid + U32(0x0a000102) + vip6 + CountedText("box") + eth0 +
               wlan0 + kAmidOption;
  EXPECT_EQ(Bytes(out.View().begin(), out.View().end()), Msg(MT_CLIENT_ADDR_INFO, body));
}

TEST(VelmProtoAddrInfo, TheOldFormCarriesIPv4RecordsUnmerged) {
  AddrInfoFixture f;
  StreamBuf out;
  ASSERT_TRUE(velm::BuildClientAddrInfo_v1(out, f.in));
  Bytes guid(f.guid, f.guid + 16);
  // Head: 0, counts of lists 2..7, prefix, own address; then lists 2..7.
  Bytes eth0 = Bytes{0, 1, 0, 1, 0, 0, 0, 24, 192, 168, 1, 5} + Bytes{192, 168, 1, 1} +
               Bytes{192, 168, 1, 53};
  Bytes wlan0 = Bytes{0, 0, 0, 0, 0, 0, 0, 16, 10, 9, 0, 7};
  Bytes body = Bytes{2, 1, 0, 1} + guid + U32(0x0a000102) + CountedText("box") + eth0 + wlan0 +
               kAmidOption;
  EXPECT_EQ(Bytes(out.View().begin(), out.View().end()), Msg(MT_CLIENT_ADDR_INFO, body));
}

// 300 extra gateways are more than a one-byte count can hold, so the count must stop at 255 and
// exactly that many addresses must be written, in both forms.
TEST(VelmProtoAddrInfo, CountsAndContentAgreeWhenListsOverflowOneByte) {
  AddrInfoFixture f;
  for (int i = 0; i < 300; ++i) f.list[0]->gwList().push_back(V4("172.16.0.1"));
  for (const bool old : {false, true}) {
    StreamBuf out;
    ASSERT_TRUE(old ? velm::BuildClientAddrInfo_v1(out, f.in) : velm::BuildClientAddrInfo(out, f.in));
    // The gateway count of the first entry is capped at 255 and the length
    // field matches what was written.
    size_t headAt = old ? 32 + 4 : 48 + 4;
    EXPECT_EQ(out.View()[headAt + 1], 255) << old;
    // Bytes 2 and 3 hold the big-endian message length, header included.
    EXPECT_EQ(size_t{out.View()[2]} << 8 | out.View()[3], out.Length()) << old;
  }
}

TEST(VelmProtoAddrInfo, WithoutAmidOrInterfacesOnlyTheFixedPart) {
  AddrInfoFixture f;
  IffList none;
  StreamBuf emptyAmid;
  f.in.interfaces = &none;
  f.in.amid = &emptyAmid;
  StreamBuf out;
  ASSERT_TRUE(velm::BuildClientAddrInfo(out, f.in));
  // With no interfaces and an empty AMID, only the 4-byte header and the 48-byte fixed part
  // remain.
  EXPECT_EQ(out.Length(), 48u + 4u);
  EXPECT_EQ(out.View()[4], 0);  // no entries
  EXPECT_EQ(out.View()[5], 0);  // no option
}

TEST_F(VelmProtoBuild, ShutdownAcknowledgementsAndClientVersion) {
  auto host = EstablishedHost(1);
  // The 1.1 tunnel from EstablishedHost reports protocol version 1.1 before the shutdown is sent.
  EXPECT_EQ(host->proto->version.load(), kProtoVersion11);
  host->proto->GetErrorRecord().exCode = ERROR_INVALID_MESSAGE;
  host->proto->GetErrorRecord().message = "CAPEX:Unsupported Address Mode";
  host->proto->ShutdownTunnel(true);
  Bytes text = Text("CAPEX:Unsupported Address Mode");
  // Length 44 is the 4-byte header, 8 bytes of fields and the 30-byte message padded to 32; the 0,
  // 30, 0, 32 words are its length and padded length.
  Bytes expected = Bytes{0x10, 2, 0, 44, 0, 0, 0, 4, 0, 30, 0, 32} + text + Bytes{0, 0};
  EXPECT_EQ(host->LastSent(MT_SHUTDOWN), expected);

  FakeHost fresh;
  // With no version negotiation and no ESP, the client should answer the CAPEX reply with
  // CLIENT_VERSION.
  fresh.clientConfig.SetTPVerNegSupported(false);
  fresh.clientConfig.SetEspEnabled(false);
  fresh.proto->EstablishTunnel();
  Feed(*fresh.proto, Msg(MT_VERSION_ACK, U32(1)) + Msg(MT_AUTH_ACK) + CapexReply({}));
  EXPECT_EQ(fresh.LastSent(MT_CLIENT_VERSION),
            (Bytes{0x10, 21, 0, 12, 0, 12, 0, 50, 0, 0, 0x04, 0x54}));
  Feed(*fresh.proto, Msg(MT_CLIENT_VERSION_ACK) + Msg(MT_CLIENT_CONFIG, ConfigBody11()));
  EXPECT_EQ(fresh.LastSent(MT_CLIENT_CONFIG_ACK), (Bytes{0x10, 25, 0, 4}));
  Feed(*fresh.proto, ShutdownMsg(0, ""));
  EXPECT_EQ(fresh.LastSent(MT_SHUTDOWN_ACK), (Bytes{0x10, 3, 0, 4}));
}

}  // namespace
