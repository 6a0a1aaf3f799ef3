// The StartTunnel answer built from a tunnel's configuration: counts that
// agree with their lists, the include resources, the ESP texts and the
// optional elements.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "service/IpcUtil.h"
#include "service/SessionController.h"
#include "tunnel/clientconfig.h"
#include "tunnel/tunnelconfig.h"

namespace {

SockAddrBuf V4(const char* text) {
  SockAddrBuf b;
  auto& sin = reinterpret_cast<sockaddr_in&>(b.addr);
  sin.sin_family = AF_INET;
  inet_pton(AF_INET, text, &sin.sin_addr);
  b.len = sizeof(sockaddr_in);
  return b;
}

struct Answer {
  explicit Answer(const TunnelConfig& tc) {
    ClientConfig cc;
    EXPECT_TRUE(CreateStartTunnelAck(buf, tc, cc, nullptr));
    IpcElementWalk walk(buf.View().subspan(8));
    IpcElement e;
    while (walk.Next(&e)) {
      ids.push_back(e.id);
      elements[e.id] = e;
    }
  }
  // The nested list of an element: (id, value) of each entry.
  std::vector<std::pair<uint8_t, std::string>> List(uint8_t id) {
    std::vector<std::pair<uint8_t, std::string>> out;
    IpcElementWalk walk(elements[id].value);
    IpcElement e;
    while (walk.Next(&e)) out.emplace_back(e.id, std::string(e.value.begin(), e.value.end()));
    return out;
  }
  uint8_t Byte(uint8_t id) { return elements[id].value.empty() ? 0xff : elements[id].value[0]; }
  std::string Text(uint8_t id) { return std::string(elements[id].value.begin(), elements[id].value.end()); }

  StreamBuf buf;
  std::vector<uint8_t> ids;
  std::map<uint8_t, IpcElement> elements;
};

TEST(StartTunnelAnswer, HeaderAndElementOrderWithoutOptionalElements) {
  TunnelConfig tc;
  Answer a(tc);
  ASSERT_GE(a.buf.Length(), 8u);
  EXPECT_EQ(a.buf.View()[0], 0x11);
  EXPECT_EQ(a.buf.View()[1], 10);
  std::vector<uint8_t> expected;
  for (uint8_t id = 14; id <= 36; ++id) expected.push_back(id);
  for (uint8_t id : {42, 43, 44, 45, 46}) expected.push_back(id);
  EXPECT_EQ(a.ids, expected);
  EXPECT_EQ(a.Byte(20), 0);
  EXPECT_TRUE(a.List(21).empty());
  EXPECT_EQ(a.List(42).size(), 9u);  // no TLS connection: nine empty texts
  for (auto& [id, text] : a.List(42)) EXPECT_EQ(text, "") << int(id);
}

TEST(StartTunnelAnswer, CountsAgreeWithTheirLists) {
  TunnelConfig tc;
  for (int i = 0; i < 256; ++i) tc.dnsServers.push_back(V4("10.0.0.1"));
  tc.dnsSuffixes = {"a.test", "b.test"};
  tc.vip4 = V4("10.1.2.3");
  Answer a(tc);
  // More than one byte can count: the list is cut to what the count says.
  EXPECT_EQ(a.Byte(26), 255);
  EXPECT_EQ(a.List(27).size(), 255u);
  EXPECT_EQ(a.Byte(28), 2);
  EXPECT_EQ(a.List(29), (std::vector<std::pair<uint8_t, std::string>>{{0, "a.test"}, {0, "b.test"}}));
  EXPECT_EQ(a.Byte(20), 1);
  EXPECT_EQ(a.List(21), (std::vector<std::pair<uint8_t, std::string>>{{0, "10.1.2.3"}}));
}

TEST(StartTunnelAnswer, IncludeResourcesEspTextsAndAttributes) {
  TunnelConfig tc;
  tc.AddIpv4(RES_INCLUDE, 0x0a010000, 0xffff0000);
  tc.AddIpv4(RES_EXCLUDE, 0xc0a80000, 0xffffff00);
  tc.espConfig.doEsp = true;
  tc.espConfig.mode = 2;
  tc.espConfig.calg = 4;
  tc.espConfig.halg = 3;
  tc.ddnsDisabled = true;
  auto attr = std::make_unique<ProtoAttribute>();
  attr->code = CFG_ATTR_RUN_PROGRAM;
  attr->value.Assign("rm -rf $HOME\0junk", 17);
  tc.attributes.push_back(std::move(attr));
  Answer a(tc);
  std::vector<std::pair<uint8_t, std::string>> includes = a.List(31);
  ASSERT_EQ(includes.size(), 1u);  // the exclude is neither listed nor counted
  EXPECT_EQ(includes[0].first, 16);
  uint64_t start = 0;
  std::memcpy(&start, includes[0].second.data(), 8);
  EXPECT_EQ(start, 0x0a010000u);
  EXPECT_EQ(a.List(43), (std::vector<std::pair<uint8_t, std::string>>{{1, "2"}, {2, "4"}, {3, "3"}}));
  EXPECT_EQ(a.Byte(16), 1);
  EXPECT_EQ(a.Byte(36), 0);
  // Passed on as text up to its zero byte, never interpreted.
  EXPECT_EQ(a.Text(38), "rm -rf $HOME");
  EXPECT_EQ(a.elements.count(37), 0u);
  EXPECT_EQ(a.elements.count(41), 0u);
}

}  // namespace
