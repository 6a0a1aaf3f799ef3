// Host resources: label count and signature, refused names, the match rule
// of names, domains and wildcard names, and the host order of the lists.
#include <gtest/gtest.h>

#include <chrono>

#include "tunnel/hostpattern.h"
#include "tunnel/resource_support.h"

namespace {

constexpr uint32_t I = RES_INCLUDE, E = RES_EXCLUDE;

TEST(HostResource, LabelCountSignatureAndRefusals) {
  struct Case {
    std::string name;
    bool stored;
    unsigned labels;
    uint32_t signature;
    bool wildcard;
  };
  const std::string label63(63, 'a');
  // Each literal label i adds i << i to the signature: labels 1, 2 and 3 weigh 2, 8 and 24, so
  // mail.example.com scores 34, and a wildcard label adds nothing, so *.example.com scores 32. A
  // trailing dot still counts an empty third label, and the empty name is one empty label worth 2.
  // A label of 64 characters, or 255 labels, is refused, while 254 labels are stored.
  const Case cases[] = {
      {"mail.example.com", true, 3, 2 + 8 + 24, false},
      {"*.example.com", true, 3, 8 + 24, true},
      {"mail.*.com", true, 3, 2 + 24, true},
      {"mail.example.*", true, 3, 2 + 8, true},
      {"host?.example.com", true, 3, 8 + 24, true},
      {"a.b.", true, 3, 2 + 8 + 24, false},
      {"", true, 1, 2, false},
      {label63 + ".com", true, 2, 2 + 8, false},
      {std::string(64, 'a') + ".com", false, 0, 0, false},
      {std::string(253, 'a'), false, 0, 0, false},  // a label of 253
      {std::string(254, '.'), false, 0, 0, false},  // 255 labels would not fit the count
      {std::string(253, '.'), true, 254, 0, false}, // signature wraps; only the count matters here
  };
  for (const Case& c : cases) {
    TunnelConfig tc;
    tc.AddHostResource(I, false, c.name);
    // Names reach 254 characters, so only their length and first 20 characters go into the failure
    // message.
    ASSERT_EQ(tc.hostResources.size(), c.stored ? 1u : 0u) << c.name.size() << " " << c.name.substr(0, 20);
    if (!c.stored) continue;
    const HostResource& r = *tc.hostResources[0];
    EXPECT_EQ(r.labelCount, c.labels) << c.name;
    // With 32 or more labels the shifts wrap, so the signature is checked only for the shorter
    // names.
    if (c.labels < 32) {
      EXPECT_EQ(r.signature, c.signature) << c.name;
    }
    EXPECT_EQ(r.wildcard, c.wildcard) << c.name;
    // Every stored name is also filed in the list for its label count.
    EXPECT_EQ(tc.hostsByLabels[r.labelCount].size(), 1u);
  }
}

TEST(HostResource, LabelsPast31WeighByTheirIndexModulo32) {
  // 33 literal labels against the same name with label 32, then 33, wildcarded.
  std::string literal, star32, star33;
  // Three names of 33 labels "l", differing only in which label, if any, is "*".
  for (int i = 1; i <= 33; ++i) {
    const char* sep = i == 1 ? "" : ".";
    literal += std::string(sep) + "l";
    star32 += std::string(sep) + (i == 32 ? "*" : "l");
    star33 += std::string(sep) + (i == 33 ? "*" : "l");
  }
  TunnelConfig tc;
  tc.AddHostResource(I, false, literal);
  tc.AddHostResource(I, false, star32);
  tc.AddHostResource(I, false, star33);
  ASSERT_EQ(tc.hostResources.size(), 3u);
  EXPECT_EQ(tc.hostResources[0]->labelCount, 33u);
  // Wildcarding a label removes its weight, and past label 31 the shift uses the index modulo 32:
  // label 32 weighs 32 << 0 = 32 and label 33 weighs 33 << 1 = 66.
  EXPECT_EQ(tc.hostResources[0]->signature - tc.hostResources[1]->signature, 32u);   // 32 << 0
  EXPECT_EQ(tc.hostResources[0]->signature - tc.hostResources[2]->signature, 66u);   // 33 << 1
}

TEST(HostResource, Match) {
  struct Case {
    const char* record;
    bool domain;
    const char* host;
    bool match;
  };
  // A "*" or "?" stays inside one label and is compared without regard to case. A trailing dot on
  // the host is ignored. A domain record matches the name itself and any name ending in "." plus
  // the domain, and the empty domain matches every host.
  const Case cases[] = {
      {"*.example.com", false, "a.example.com", true},
      {"*.example.com", false, "A.EXAMPLE.COM", true},
      {"*.example.com", false, "a.b.example.com", false},
      {"*.example.com", false, "example.com", false},
      {"*.example.com", false, ".example.com", false},  // "*" stands for at least one character
      {"host?.example.com", false, "host1.example.com", true},
      {"host?.example.com", false, "host12.example.com", false},
      {"host?.example.com", false, "host.example.com", false},
      {"*a*b", false, "xaxb", true},
      {"*a*b", false, "ab", false},
      {"example.com", true, "example.com", true},
      {"example.com", true, "mail.EXAMPLE.com.", true},
      {"example.com", true, "badexample.com", false},
      {"", true, "anything.at.all", true},
      {"intranet", false, "INTRANET.", true},
      {"intranet", false, "intranet2", false},
      // Other characters of a wildcard name are themselves, never pattern syntax.
      {"a+b*.com", false, "aab1.com", false},
      {"a+b*.com", false, "a+b1.com", true},
      {"[ab]*.com", false, "a1.com", false},
      {"[ab]*.com", false, "[ab]1.com", true},
      {"(x*", false, "(xy", true},
      {"x|*", false, "x|y", true},
      {"x|*", false, "x", false},
      {"^*$", false, "^a$", true},
      {"\\d*", false, "\\dd", true},
      {"\\d*", false, "1", false},
  };
  for (const Case& c : cases) {
    HostResource r;
    r.kind = E;
    r.domain = c.domain ? 1 : 0;
    r.name = c.record;
    ASSERT_TRUE(r.InitResource()) << c.record;
    // Match returns the record's kind on a match and 0 otherwise, so E is expected only for
    // matching cases.
    EXPECT_EQ(r.Match(c.host), c.match ? E : 0u) << c.record << " ~ " << c.host;
  }
}

TEST(HostResource, GlobWorkIsBounded) {
  // A pattern that makes a backtracking regular expression take exponential time.
  const std::string pattern = "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b";
  const std::string label(63, 'a');
  const auto t0 = std::chrono::steady_clock::now();
  // Each check must fail without a backtracking blow-up; the pattern needs a "b" the 63-character
  // label never has.
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(MatchLabelGlob(pattern, label));
  // Not a timing assertion: a report of what one check costs when it fails.
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  // The elapsed time is stored as a test property in the test report rather than compared to a
  // limit.
  RecordProperty("thousand_checks_us", static_cast<int>(us.count()));
}

TEST(HostResource, HostOrderOfTheLists) {
  TunnelConfig tc;
  tc.AddHostResource(I, false, "mail.example.*");
  tc.AddHostResource(I, false, "mail.example.com");
  tc.AddHostResource(I, false, "*.example.com");
  tc.AddHostResource(E, false, "*.example.com");
  tc.AddHostResource(I, false, "mail.*.com");
  tc.AddHostResource(I, true, "example.com");
  // Both domain entries are kept, as the two-entry list below shows.
  tc.AddHostResource(I, true, "example.com");  // no duplicate test
  tc.SortResources();
  std::vector<std::string> order;
  for (const HostResource* r : tc.hostsByLabels[3]) order.push_back(r->name + (r->kind == E ? " E" : " I"));
  // Within a label count the literal name comes first, then wildcard names by falling signature:
  // *.example.com 32, mail.*.com 26, mail.example.* 10. The two records of the same name put the
  // exclude before the include.
  EXPECT_EQ(order, (std::vector<std::string>{"mail.example.com I", "*.example.com E", "*.example.com I",
                                             "mail.*.com I", "mail.example.* I"}));
  // example.com has two labels, so both domain records sit in list 2.
  EXPECT_EQ(tc.domainsByLabels[2].size(), 2u);
}

}  // namespace
