/*
 * Checks that ApplyProxySettings copies into a ProxyInfo only the keys present in a ProxySettings
 * map, and stores 0 for ports out of range such as 70000 and -1. It also checks that
 * ProxyInfo::Clear resets the connection fields and that ProxyTypeName maps type numbers to names.
 */
#include "common/vqproxysettings.h"

#include <gtest/gtest.h>

namespace {

TEST(ProxySettingsTest, ApplyCopiesPresentKeysOnly) {
  ProxyInfo info;
  info.ftpHost = "keep.example";
  info.ftpPort = 2121;
  info.pacUrl = "http://old/pac";
  // The map mixes edge cases: a host with no port key, a port beyond 16 bits, and an FTP port
  // without its host key.
  const ProxySettings settings = {
      {PROXY_KEY_SETTINGS, "7"},
      {PROXY_KEY_EXCLUDED, "1"},
      {PROXY_KEY_PAC_SCRIPT, "function FindProxyForURL(u,h){return \"DIRECT\";}"},
      {PROXY_KEY_HTTP_HOST, "proxy.example"},
      {PROXY_KEY_HTTP_PORT, "3128"},
      {PROXY_KEY_HTTPS_HOST, "sproxy.example"},  // port key absent: 0
      {PROXY_KEY_SOCKS_HOST, "socks.example"},
      {PROXY_KEY_SOCKS_PORT, "70000"},  // refused, never wrapped to 4464
      {PROXY_KEY_FTP_PORT, "21"},       // no host key: not read
  };
  ApplyProxySettings(settings, &info);
  EXPECT_EQ(info.settingsNumber, 7u);
  EXPECT_TRUE(info.excluded);
  // No PAC URL key is given, so the earlier value stays.
  EXPECT_EQ(info.pacUrl, "http://old/pac");
  EXPECT_EQ(info.pacScript, settings.at(PROXY_KEY_PAC_SCRIPT));
  EXPECT_EQ(info.httpHost, "proxy.example");
  EXPECT_EQ(info.httpPort, 3128);
  EXPECT_EQ(info.httpsHost, "sproxy.example");
  EXPECT_EQ(info.httpsPort, 0);
  EXPECT_EQ(info.socksHost, "socks.example");
  // 70000 does not fit in a port, so it is stored as 0 and not truncated.
  EXPECT_EQ(info.socksPort, 0);
  // The FTP port key alone is not read: with no FTP host key, both FTP fields keep keep.example
  // and 2121.
  EXPECT_EQ(info.ftpHost, "keep.example");
  EXPECT_EQ(info.ftpPort, 2121);

  // A second call on the same record: "0" turns excluded off, and a port of -1 is also stored as
  // 0.
  ApplyProxySettings({{PROXY_KEY_EXCLUDED, "0"}, {PROXY_KEY_SOCKS_HOST, "s"}, {PROXY_KEY_SOCKS_PORT, "-1"}},
                     &info);
  EXPECT_FALSE(info.excluded);
  EXPECT_EQ(info.socksPort, 0);
}

TEST(ProxySettingsTest, ClearEmptiesTheRecord) {
  ProxyInfo info;
  info.credentials = "user:secret";
  info.viaProxy = info.direct = true;
  info.credentialAnswer = PROXY_CREDENTIAL_CANCELLED;
  info.proxyPeerLen = 16;
  info.Clear();
  EXPECT_TRUE(info.credentials.empty());
  EXPECT_FALSE(info.viaProxy);
  EXPECT_FALSE(info.direct);
  EXPECT_EQ(info.credentialAnswer, PROXY_CREDENTIAL_NONE);
  EXPECT_EQ(info.proxyPeerLen, 0u);
}

TEST(ProxySettingsTest, TypeNames) {
  EXPECT_STREQ(ProxyTypeName(PROXY_DIRECT), "DIRECT");
  EXPECT_STREQ(ProxyTypeName(PROXY_HTTP), "HTTP");
  EXPECT_STREQ(ProxyTypeName(PROXY_SOCKS), "SOCKS");
  // A number that has no type name gives an empty string, not a null pointer.
  EXPECT_STREQ(ProxyTypeName(3), "");
}

}  // namespace
