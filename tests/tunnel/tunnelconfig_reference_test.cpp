// The indexed tables against the reference model (plain scans in table order)
// on randomised tables and queries. A fixed seed in CI; tools/resource-property.sh
// runs many more rounds with fresh seeds through QV_RESOURCE_SEED and
// QV_RESOURCE_ROUNDS.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "tunnel/resource_support.h"

namespace {

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* v = getenv(name);
  // An unset or empty variable gives the fallback, and text that is not a number reads as 0 under
  // strtoull.
  return v != nullptr && *v != '\0' ? strtoull(v, nullptr, 10) : fallback;
}

class Random {
 public:
  explicit Random(uint64_t seed) : gen_(seed) {}
  // Uniform in 0 to n-1, so n must be at least 1.
  uint32_t Below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(gen_); }
  bool Chance(unsigned percent) { return Below(100) < percent; }
  uint32_t Kind() { return Chance(50) ? RES_INCLUDE : RES_EXCLUDE; }

 private:
  std::mt19937_64 gen_;
};

// 0 is handled apart, since shifting a 32-bit value by 32 is undefined; for example, p = 20 gives
// 0xfffff000.
uint32_t PrefixMask(unsigned p) { return p == 0 ? 0 : ~0u << (32 - p); }

// Addresses crowd into a few small regions so that ranges overlap and nest.
uint32_t RandomIp4(Random& r) {
  static const uint32_t regions[] = {Ip4("10.0.0.0"), Ip4("10.0.16.0"), Ip4("127.0.0.0"), Ip4("192.168.0.0")};
  if (r.Chance(3)) return r.Below(0xffffffffu);
  return regions[r.Below(4)] + r.Below(4096);
}

uint32_t RandomMask(Random& r) {
  // Clears one of the low 12 bits; this makes a hole only when that bit lies inside the prefix,
  // e.g. prefix 32 with bit 3 gives 0xfffffff7.
  if (r.Chance(8)) return PrefixMask(20 + r.Below(13)) & ~(1u << r.Below(12));  // a hole: non-contiguous
  // Now and then any prefix from 0 to 32, otherwise 18 to 32.
  return PrefixMask(r.Chance(5) ? r.Below(33) : 18 + r.Below(15));
}

std::vector<std::string> RefDump6(const ReferenceModel& ref) {
  std::vector<std::string> out;
  for (const RefIp6& e : ref.ip6)
    out.push_back(std::string(e.kind == RES_INCLUDE ? "I " : "E ") + Ip6Text(e.low) + "/" + std::to_string(e.prefix));
  return out;
}

Ip6Addr RandomIp6(Random& r) {
  Ip6Addr a = Ip6(r.Chance(5) ? "fe80::" : "2001:db8::");
  // Only the last two bytes vary (byte 14 from 0 to 3); an all-zero address comes up now and then.
  a[14] = static_cast<uint8_t>(r.Below(4));
  a[15] = static_cast<uint8_t>(r.Below(256));
  if (r.Chance(3)) a = Ip6Addr{};
  return a;
}

std::string RandomName(Random& r, bool pattern) {
  static const char* literal[] = {"a", "b", "ab", "ba", "Ab", "x1", "", "a-b"};
  static const char* wild[] = {"*", "?", "a*", "*b", "?b", "*a*", "a?"};
  const unsigned labels = 1 + r.Below(4);
  std::string name;
  for (unsigned i = 0; i < labels; ++i) {
    if (i > 0) name += '.';
    name += pattern && r.Chance(30) ? wild[r.Below(7)] : literal[r.Below(8)];
  }
  if (r.Chance(10)) name += '.';
  // Literal names get random capitals, so the comparison with the model covers letter case too.
  if (!pattern)
    for (char& c : name)
      if (r.Chance(20) && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return name;
}

TEST(ResourceReference, IndexedTablesAgreeWithPlainScans) {
  const uint64_t seed = EnvNumber("QV_RESOURCE_SEED", 20261215);
  const uint64_t rounds = EnvNumber("QV_RESOURCE_ROUNDS", 40);
  Random r(seed);
  for (uint64_t round = 0; round < rounds; ++round) {
    const std::string where = "seed " + std::to_string(seed) + " round " + std::to_string(round);
    TunnelConfig tc;
    ReferenceModel ref;
    // The table and the model share the same ipWOExclude setting.
    tc.ipWOExclude = ref.woExclude = r.Chance(50);
    const unsigned ops = 20 + r.Below(200);
    for (unsigned i = 0; i < ops; ++i) {
      const uint32_t kind = r.Kind();
      const uint32_t a = RandomIp4(r), m = RandomMask(r);
      // Of the operations, 60% add a masked entry, 20% add a range, 12% use RemoveIpResourceE and
      // 8% RemoveIpResource.
      const unsigned what = r.Below(100);
      if (what < 60) {
        tc.AddIpv4(kind, a, m);
        ref.AddIpv4(kind, a, m);
      } else if (what < 80) {
        const uint32_t last = a + r.Below(600);
        tc.AddIpRange(kind, a, last);
        ref.AddIpRange(kind, a, last);
      } else if (what < 92) {
        tc.RemoveIpResourceE(a, m);
        ref.RemoveIpResourceE(a, m);
      } else {
        tc.RemoveIpResource(a, m);
        ref.RemoveIpResource(a, m);
      }
      // Compared after every operation, so a failure names the first one that diverged.
      ASSERT_EQ(DumpIp(tc), ref.Dump()) << where << " op " << i;
    }
    tc.SortResources();
    ref.SortIp();
    ASSERT_EQ(DumpIp(tc), ref.Dump()) << where << " sorted";
    for (int q = 0; q < 400; ++q) {
      const uint32_t a = RandomIp4(r);
      // The second argument is random while the model takes none, so the answer must not depend on
      // it.
      ASSERT_EQ(tc.IPResourceLookUp(a, r.Chance(50)), ref.LookUp(a)) << where << " " << Ip4Text(a);
    }

    for (unsigned i = 0; i < 60; ++i) {
      const Ip6Addr a = RandomIp6(r);
      // A prefix of 200, past 128, is mixed in with 112 to 128, and both sides must treat it
      // alike.
      const uint8_t prefix = static_cast<uint8_t>(r.Chance(5) ? 200 : 112 + r.Below(17));
      if (r.Chance(85)) {
        const uint32_t kind = r.Kind();
        tc.AddIp6Resource(kind, a.data(), prefix);
        ref.AddIp6Resource(kind, a, prefix);
      } else {
        tc.RemoveIp6ResourceE(a.data(), prefix);
        ref.RemoveIp6ResourceE(a, prefix);
      }
    }
    ASSERT_EQ(DumpIp6(tc), RefDump6(ref)) << where;
    for (int q = 0; q < 300; ++q) {
      const Ip6Addr a = RandomIp6(r);
      ASSERT_EQ(tc.IPResourceLookUp(a.data(), false), ref.LookUp6(a)) << where << " " << Ip6Text(a);
    }

    const unsigned names = 5 + r.Below(60);
    for (unsigned i = 0; i < names; ++i) {
      const uint32_t kind = r.Kind();
      const bool domain = r.Chance(40);
      const std::string name = RandomName(r, true);
      tc.AddHostResource(kind, domain, name);
      ref.AddHostResource(kind, domain, name);
    }
    tc.SortResources();
    // Host lookups run in split mode, after the name table has been sorted.
    tc.mode = MODE_SPLIT_TUNNEL;
    for (int q = 0; q < 300; ++q) {
      const std::string name = RandomName(r, false);
      ASSERT_EQ(tc.HostResourceLookUp(name, false), ref.MatchName(name)) << where << " " << name;
    }
  }
}

}  // namespace
