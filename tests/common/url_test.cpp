#include "common/url.h"

#include <gtest/gtest.h>

namespace {

struct UrlCase {
  const char* full;
  const char* scheme;
  const char* host;
  const char* hostName;
  const char* user;
  const char* password;
  const char* path;
  const char* file;
  int32_t port;
};

// Each row: the URL and every field CrackUrl must give a fresh record.
const UrlCase kCases[] = {
    // 1: everything at once, IPv6 literal with user information and a port
    {"https://u:p@[fe80::1]:8443/a/b.pac", "https", "[fe80::1]", "fe80::1", "u", "p", "/a/b.pac",
     "b.pac", 8443},
    // 2: the literal's own colons are not the separator
    {"https://[2001:db8::]:443/", "https", "[2001:db8::]", "2001:db8::", "", "", "/", "", 443},
    // 3: a literal without a port takes the scheme's
    {"https://[::1]/x", "https", "[::1]", "::1", "", "", "/x", "x", 443},
    // 4-7: default ports by scheme, any case; unknown scheme keeps 80
    {"HTTPS://vpn.example.com", "HTTPS", "vpn.example.com", "vpn.example.com", "", "", "/", "", 443},
    {"ftp://files.example.com/pub/", "ftp", "files.example.com", "files.example.com", "", "", "/pub/",
     "", 21},
    {"HtTp://h/", "HtTp", "h", "h", "", "", "/", "", 80},
    {"ws://h:/", "ws", "h", "h", "", "", "/", "", 0},
    // 8: explicit port with path
    {"http://10.0.0.1:8080/proxy.pac", "http", "10.0.0.1", "10.0.0.1", "", "", "/proxy.pac",
     "proxy.pac", 8080},
    // 9: reading stops at the second colon
    {"http://h:80:90/", "http", "h", "h", "", "", "/", "", 80},
    // 10: a port that is not a number gives 0
    {"http://h:abc/", "http", "h", "h", "", "", "/", "", 0},
    // 11-13: ports outside 1..65535 are refused (0), never wrapped
    {"http://h:70000/", "http", "h", "h", "", "", "/", "", 0},
    {"http://h:-1/", "http", "h", "h", "", "", "/", "", 0},
    {"http://h:99999999999999999999/", "http", "h", "h", "", "", "/", "", 0},
    // 14: an "@" inside the path is no user information
    {"http://h/a@b", "http", "h", "h", "", "", "/a@b", "a@b", 80},
    // 15: the user information ends at the last "@" of the authority
    {"https://a@b@evil.example:444/", "https", "evil.example", "evil.example", "a@b", "", "/", "",
     444},
    // 16-17: "?" and "#" end the authority, so an "@" after them is no user information
    {"https://good.example?@evil.example/", "https", "good.example", "good.example", "", "",
     "/?@evil.example/", "", 443},
    {"https://good.example#@evil.example", "https", "good.example", "good.example", "", "",
     "/#@evil.example", "#@evil.example", 443},
    // 18: user without password; empty password
    {"http://joe@h/", "http", "h", "h", "joe", "", "/", "", 80},
    {"http://joe:@h/", "http", "h", "h", "joe", "", "/", "", 80},
    // 20: empty authority
    {"http:///p", "http", "", "", "", "", "/p", "p", 80},
    // 21: an unclosed literal is the host name whole, no port taken from it
    {"https://[::1:443/", "https", "[::1:443", "[::1:443", "", "", "/", "", 443},
    // 22: "[" later in the authority is no literal: the first ":" separates
    {"http://a[::1]:81/", "http", "a[", "a[", "", "", "/", "", 0},
    // 23: empty scheme
    {"://h:5/", "", "h", "h", "", "", "/", "", 5},
};

TEST(UrlTest, CrackUrlTable) {
  int row = 0;
  for (const UrlCase& c : kCases) {
    ++row;
    Url u;
    u.full = c.full;
    u.CrackUrl();
    SCOPED_TRACE(testing::Message() << "row " << row << ": " << c.full);
    EXPECT_EQ(u.scheme, c.scheme);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.hostName, c.hostName);
    EXPECT_EQ(u.user, c.user);
    EXPECT_EQ(u.password, c.password);
    EXPECT_EQ(u.path, c.path);
    EXPECT_EQ(u.file, c.file);
    EXPECT_EQ(u.port, c.port);
  }
}

TEST(UrlTest, WithoutSchemeSeparatorNothingChanges) {
  Url u;
  u.full = "vpn.example.com:443/x";
  u.hostName = "keep";
  u.CrackUrl();
  EXPECT_EQ(u.hostName, "keep");
  EXPECT_EQ(u.port, 80);
  EXPECT_EQ(u.scheme, "");
  EXPECT_EQ(u.path, "");
}

TEST(UrlTest, ParsePort) {
  struct {
    const char* text;
    bool ok;
    uint16_t port;
  } cases[] = {
      {"1", true, 1},      {"65535", true, 65535}, {"443", true, 443}, {" 80", true, 80},
      {"+8", true, 8},     {"80:90", true, 80},    {"0", false, 0},    {"65536", false, 0},
      {"70000", false, 0}, {"-1", false, 0},       {"", false, 0},     {"x1", false, 0},
      {"99999999999999999999999", false, 0},
  };
  for (const auto& c : cases) {
    uint16_t port = 7;
    EXPECT_EQ(ParsePort(c.text, &port), c.ok) << c.text;
    EXPECT_EQ(port, c.ok ? c.port : 7) << c.text;
  }
}

}  // namespace
