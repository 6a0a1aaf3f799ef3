// The Connect request: server, wishes, user agent and the proxy settings map.
#include <gtest/gtest.h>

#include <string>

#include "service/IpcBuffUtil.h"
#include "service/SessionController.h"
#include "service/session_support.h"

namespace {

// Each test starts from a controller that accepted Init version 0x11, with the Init answer cleared
// from the sender's record, so `sent` holds only what Connect produced.
struct Connected {
  FakeSender sender;
  SessionController controller{&sender};
  Connected() {
    controller.HandleIpc(Request(IpcType::Init, 0x11));
    sender.sent.clear();
  }
  // Wraps the elements in a Connect request with prefix 0x10 and id 0. The ASSERT only leaves this
  // helper, so a failed build still lets the calling test run on to checks that then fail.
  void Connect(const IpcElementList& elements) {
    StreamBuf m;
    ASSERT_TRUE(BuildIpcMessage(&m, 0x10, IpcType::Connect, 0, elements));
    controller.HandleIpc(std::span<const uint8_t>(m.Data(), m.Length()));
  }
};

TEST(SessionConnect, AnswerServerAndWishes) {
  struct Case {
    std::string server, wantFull;
    uint8_t noEsp, noCmp;
    bool esp, cmp;
  } cases[] = {
      {"vpn.test:8443", "https://vpn.test:8443", 2, 0, true, true},
      {"https://vpn.test/x", "https://vpn.test/x", 1, 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    Connected s;
    IpcElementList e;
    e.AddText(1, c.server);
    e.AddByte(3, c.noEsp);
    e.AddByte(4, c.noCmp);
    // Element 5 set to 1 goes with the null proxy map checked below; ProxySettingsMap leaves it
    // out and gets a map.
    e.AddByte(5, 1);
    s.Connect(e);
    ASSERT_EQ(s.sender.sent.size(), 1u);
    // The whole answer is the bare 8-byte header: prefix 0x11, type 3, id 0, total 8, no elements.
    EXPECT_EQ(s.sender.sent[0], (Bytes{0x11, 3, 0, 0, 8, 0, 0, 0}));
    EXPECT_EQ(s.controller.GetState(), SessionState::LOGON);
    EXPECT_EQ(s.controller.GetServer().full, c.wantFull);
    EXPECT_EQ(s.controller.GetServer().hostName, "vpn.test");
    ClientConfig& cc = s.controller.GetTunnel().GetClientConfig();
    EXPECT_EQ(cc.GetEspWish() == 1, c.esp);
    EXPECT_EQ(cc.IsCmpWished(), c.cmp);
    EXPECT_EQ(s.controller.GetProxySettings(), nullptr);  // proxy use off: no map
  }
}

TEST(SessionConnect, WithoutServerIsErrorFourAndLogon) {
  Connected s;
  IpcElementList e;
  e.AddByte(5, 1);
  s.Connect(e);
  ASSERT_EQ(s.sender.sent.size(), 1u);
  EXPECT_EQ(s.sender.sent[0][1], static_cast<uint8_t>(IpcType::Error));
  EXPECT_EQ(s.controller.GetState(), SessionState::LOGON);
}

TEST(SessionConnect, UserAgentLosesControlCharactersAndKeepsItsLimit) {
  Connected s;
  IpcElementList e;
  // After "\r", "\n" and "\t" are dropped, "a\r\nX: y\t" becomes "aX: y", and the 300 z's push the
  // agent past its limit, so it is cut at 255 characters.
  const std::string suffix = "a\r\nX: y\t" + std::string(300, 'z');
  e.AddText(1, "vpn.test");
  e.AddText(2, suffix);
  e.AddByte(5, 1);
  s.Connect(e);
  const std::string& ua = s.controller.GetUserAgent();
  EXPECT_EQ(ua.size(), 255u);
  EXPECT_EQ(ua.rfind("Vantorel RXM - aX: yzz", 0), 0u) << ua;
  EXPECT_EQ(ua.find_first_of("\r\n\t"), std::string::npos);
}

// Element 6 carries the proxy settings as a nested list. Its keys are the nested element ids, and
// the text 3 is always present.
TEST(SessionConnect, ProxySettingsMap) {
  struct Case {
    const char* name;
    bool withMode;      // nested element 1
    bool httpHost;      // nested element 5
    bool httpPort;      // nested element 6
    ProxySettings want;
  } cases[] = {
      {"full", true, true, true,
       {{0, "1"}, {1, "0"}, {3, "http://pac"}, {5, "proxy.test"}, {6, "3128"}}},
      {"port without host", true, false, true, {{0, "1"}, {1, "0"}, {3, "http://pac"}}},
      {"no mode element: empty", false, true, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connected s;
    IpcElementList nested;
    if (c.withMode) nested.AddByte(1, 0);
    nested.AddText(3, "http://pac");
    if (c.httpHost) nested.AddText(5, "proxy.test");
    // The port goes in as a number but comes out of the map as the text "3128". Without a host it
    // is dropped, and without the mode element the map is empty but still not null.
    if (c.httpPort) nested.AddU64(6, 3128);
    IpcElementList e;
    e.AddText(1, "vpn.test");
    e.AddList(6, &nested);
    s.Connect(e);
    ASSERT_NE(s.controller.GetProxySettings(), nullptr);
    EXPECT_EQ(*s.controller.GetProxySettings(), c.want);
  }
}

}  // namespace
