/*
 * Test helpers for address and resource checks. Parsers turn address text into host-order integers
 * or 16-byte arrays and abort on bad input, and other helpers dump a TunnelConfig's IPv4 and IPv6
 * resources as text and build IffEntry records and vips. ReferenceModel keeps include and exclude
 * entries for IPv4 ranges, IPv6 prefixes and host names in plain vectors. Its IP adds merge exact
 * duplicates so that an exclude wins, and its lookups scan in vector order and return the first
 * matching kind, or 0. Dump and DumpIp render ranges through the same BlockText, so their outputs
 * compare line by line.
 */
#include "tunnel/resource_support.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <regex.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

uint32_t Ip4(const char* text) {
  in_addr a;
  if (inet_pton(AF_INET, text, &a) != 1) {
    fprintf(stderr, "bad IPv4 text %s\n", text);
    abort();
  }
  return ntohl(a.s_addr);
}

Ip6Addr Ip6(const char* text) {
  Ip6Addr a;
  if (inet_pton(AF_INET6, text, a.data()) != 1) {
    fprintf(stderr, "bad IPv6 text %s\n", text);
    abort();
  }
  return a;
}

std::string Ip4Text(uint32_t address) {
  char buf[INET_ADDRSTRLEN];
  const in_addr a{htonl(address)};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

namespace {

const char* KindLetter(uint32_t kind) { return kind == RES_INCLUDE ? "I" : kind == RES_EXCLUDE ? "E" : "?"; }

std::string BlockText(uint32_t kind, uint32_t start, uint32_t end) {
  // A range that is no aligned block is shown as "first-last".
  const uint32_t size = end - start;
  if ((size & (size + 1)) == 0 && (start & size) == 0)
    return std::string(KindLetter(kind)) + " " + Ip4Text(start) + "/" +
           std::to_string(32 - __builtin_popcount(size));
  return std::string(KindLetter(kind)) + " " + Ip4Text(start) + "-" + Ip4Text(end);
}

// A null text leaves the storage zeroed, family included.
void SetAddr(sockaddr_storage* s, const char* text) {
  memset(s, 0, sizeof *s);
  if (text == nullptr) return;
  auto* in = reinterpret_cast<sockaddr_in*>(s);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = htonl(Ip4(text));
}

void SetAddr6(sockaddr_storage* s, const char* text) {
  memset(s, 0, sizeof *s);
  if (text == nullptr) return;
  auto* in6 = reinterpret_cast<sockaddr_in6*>(s);
  in6->sin6_family = AF_INET6;
  const Ip6Addr a = Ip6(text);
  memcpy(in6->sin6_addr.s6_addr, a.data(), 16);
}

// p 0 is handled separately because a shift by 32 is undefined. MaskOf(24) is 0xffffff00.
uint32_t MaskOf(unsigned p) { return p == 0 ? 0 : ~0u << (32 - p); }

// The blocks of [first, last] as the Part's decomposition text gives them.
template <class F>
void Blocks(uint32_t first, uint32_t last, F f) {
  if (last < first) return;
  for (;;) {
    unsigned p = 1;
    while ((first & MaskOf(p)) != first || (first | ~MaskOf(p)) > last) ++p;
    f(first, MaskOf(p));
    const uint32_t end = first | ~MaskOf(p);
    if (end == last) return;
    first = end + 1;
  }
}

// True only for masks of 0 to 32 leading ones; 0xffff00ff, for example, is false.
bool Contiguous(uint32_t mask) {
  for (unsigned p = 0; p <= 32; ++p)
    if (MaskOf(p) == mask) return true;
  return false;
}

bool Local4(uint32_t a) { return a == 0 || (a >> 24) == 127 || (a >> 16) == 0xA9FE; }

// Clears every bit past prefix (high false) or sets it (high true), giving the lowest or highest
// address of the prefix. Prefixes of 128 or more leave the address unchanged.
Ip6Addr Bound6(const Ip6Addr& a, unsigned prefix, bool high) {
  Ip6Addr out = a;
  for (unsigned bit = std::min(prefix, 128u); bit < 128; ++bit) {
    const uint8_t m = static_cast<uint8_t>(0x80 >> (bit % 8));
    if (high)
      out[bit / 8] |= m;
    else
      out[bit / 8] &= static_cast<uint8_t>(~m);
  }
  return out;
}

// Matches ::, ::1 and fe80::/10.
bool Local6(const Ip6Addr& a) {
  static const Ip6Addr zero{}, one = [] {
    Ip6Addr x{};
    x[15] = 1;
    return x;
  }();
  return a == zero || a == one || (a[0] == 0xFE && (a[1] & 0xC0) == 0x80);
}

// Always returns at least one element: an empty string gives one empty label, and "a..b" gives
// three.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == sep)
      out.emplace_back();
    else
      out.back() += c;
  }
  return out;
}

// Builds an anchored, case-insensitive POSIX pattern. '?' matches one non-dot character and '*'
// matches one or more. Letters, digits, '-' and '_' stay as they are, and any other character goes
// into a one-character bracket, except '^', which is escaped because it would negate the bracket.
// A pattern that fails to compile aborts.
bool RegexMatch(const std::string& wildcard, const std::string& host) {
  std::string pattern = "^";
  for (char c : wildcard) {
    if (c == '.') {
      pattern += "\\.";
    } else if (c == '?') {
      pattern += "[^.]";
    } else if (c == '*') {
      pattern += "[^.]+";
    } else if (isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') {
      pattern += c;
    } else if (c == '^') {
      pattern += "\\^";
    } else {
      pattern += '[';
      pattern += c;
      pattern += ']';
    }
  }
  pattern += "$";
  regex_t re;
  if (regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_ICASE | REG_NOSUB) != 0) {
    fprintf(stderr, "reference pattern %s does not compile\n", pattern.c_str());
    abort();
  }
  const bool match = regexec(&re, host.c_str(), 0, nullptr, 0) == 0;
  regfree(&re);
  return match;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
bool RefMatch(const RefHost& r, const std::string& host) {
  if (r.wildcard) return RegexMatch(r.name, host);
  return (r.domain ? ns_samedomain(host.c_str(), r.name.c_str()) : ns_samename(host.c_str(), r.name.c_str())) == 1;
}
#pragma GCC diagnostic pop

}  // namespace

// Produces the same text as ReferenceModel::Dump, in the config's own order.
std::vector<std::string> DumpIp(const TunnelConfig& config) {
  std::vector<std::string> out;
  for (const auto& r : config.ipResources) out.push_back(BlockText(r->kind, r->start, r->End()));
  return out;
}

std::vector<std::string> DumpIp6(const TunnelConfig& config) {
  std::vector<std::string> out;
  for (const auto& r : config.ip6Resources)
    out.push_back(std::string(KindLetter(r->kind)) + " " + r->text + "/" + std::to_string(r->prefix));
  return out;
}

// Each DNS text becomes an IPv4 sockaddr, and the address is also put into addrList. A null
// gateway or netmask stays zeroed.
std::unique_ptr<IffEntry> MakeIff(const char* name, const char* address, const char* netmask,
                                  const char* gateway, std::vector<const char*> dns,
                                  std::vector<std::string> search) {
  auto iff = std::make_unique<IffEntry>();
  iff->family = AF_INET;
  iff->name = name;
  SetAddr(&iff->addr, address);
  SetAddr(&iff->netmask, netmask);
  SetAddr(&iff->defGateway, gateway);
  iff->addrList().push_back(iff->addr);
  for (const char* d : dns) {
    sockaddr_storage s;
    SetAddr(&s, d);
    iff->dnsList().push_back(s);
  }
  iff->dnsSearch = std::move(search);
  return iff;
}

// Fills only the address and the gateway; the entry gets no prefix, address list or DNS.
std::unique_ptr<IffEntry> MakeIff6(const char* name, const char* address, const char* gateway) {
  auto iff = std::make_unique<IffEntry>();
  iff->family = AF_INET6;
  iff->name = name;
  SetAddr6(&iff->addr, address);
  SetAddr6(&iff->defGateway, gateway);
  return iff;
}

// len is set even for a null address, which leaves a zeroed IPv4-sized vip.
void SetVip4(TunnelConfig* config, const char* address) {
  SetAddr(&config->vip4.addr, address);
  config->vip4.len = sizeof(sockaddr_in);
}

void SetVip6(TunnelConfig* config, const char* address) {
  SetAddr6(&config->vip6.addr, address);
  config->vip6.len = sizeof(sockaddr_in6);
}

// woExclude selects the shattering variant for every IPv4 add, including the recursive adds from
// AddIpRange.
void ReferenceModel::AddIpv4(uint32_t kind, uint32_t address, uint32_t mask) {
  if (woExclude)
    AddIpResourceWOExclude(kind, address, mask);
  else
    AddIpResource(kind, address, mask);
}

// A non-contiguous mask spans [address & mask, address | ~mask] and is re-added as aligned blocks.
// An exact duplicate only turns an include into an exclude, never the reverse. Local addresses are
// dropped after that check, so an existing block can still be downgraded. New blocks are appended
// at the end.
void ReferenceModel::AddIpResource(uint32_t kind, uint32_t address, uint32_t mask) {
  const uint32_t s = address & mask, e = address | ~mask;
  if (!Contiguous(mask)) {
    Blocks(s, e, [&](uint32_t b, uint32_t m) { AddIpResource(kind, b, m); });
    return;
  }
  for (RefIp& r : ip) {
    if (r.kind != 0 && r.start == s && r.end == e) {
      if (r.kind == RES_INCLUDE && kind != RES_INCLUDE) r.kind = RES_EXCLUDE;
      return;
    }
  }
  if (Local4(address)) return;
  ip.push_back({kind, s, e});
}

// A block inside any existing entry is shattered into that entry instead of being appended.
void ReferenceModel::AddIpResourceWOExclude(uint32_t kind, uint32_t address, uint32_t mask) {
  const uint32_t s = address & mask, e = address | ~mask;
  if (!Contiguous(mask)) {
    Blocks(s, e, [&](uint32_t b, uint32_t m) { AddIpResourceWOExclude(kind, b, m); });
    return;
  }
  for (const RefIp& r : ip)
    if (r.kind != 0 && r.start <= s && r.end >= e) {
      ShatterIpResource(kind, address, mask);
      return;
    }
  if (Local4(address)) return;
  ip.push_back({kind, s, e});
}

void ReferenceModel::ShatterIpResource(uint32_t kind, uint32_t address, uint32_t mask) {
  const uint32_t s = address & mask, e = address | ~mask;
  size_t i = 0;
  while (i < ip.size() && !(ip[i].kind != 0 && ip[i].start <= s && ip[i].end >= e)) ++i;
  if (i == ip.size()) return;
  const RefIp E = ip[i];
  const uint32_t emask = ~(E.start ^ E.end);
  if (s == E.start && mask == emask) {
    if (kind != E.kind && kind == RES_EXCLUDE) ip[i].kind = RES_EXCLUDE;
    return;
  }
  if (kind == E.kind) {
    if (mask == 0xffffffffu) ip.push_back({kind, s, e});
    return;
  }
  RemoveIpResourceE(E.start, emask);
  AddIpRange(kind, s, e);
  if (s > E.start) AddIpRange(E.kind, E.start, s - 1);
  if (e < E.end) AddIpRange(E.kind, e + 1, E.end);
}

void ReferenceModel::AddIpRange(uint32_t kind, uint32_t first, uint32_t last) {
  Blocks(first, last, [&](uint32_t b, uint32_t m) { AddIpv4(kind, b, m); });
}

// Removes entries equal to the block, whatever their kind.
void ReferenceModel::RemoveIpResourceE(uint32_t address, uint32_t mask) {
  const uint32_t s = address & mask, e = address | ~mask;
  ip.erase(std::remove_if(ip.begin(), ip.end(), [&](const RefIp& r) { return r.start == s && r.end == e; }),
           ip.end());
}

// Removes every entry lying inside the block, not only those equal to it.
void ReferenceModel::RemoveIpResource(uint32_t address, uint32_t mask) {
  const uint32_t s = address & mask, e = address | ~mask;
  ip.erase(std::remove_if(ip.begin(), ip.end(), [&](const RefIp& r) { return r.start >= s && r.end <= e; }),
           ip.end());
}

// Orders by higher start first, then narrower end, then include before exclude. The sort is
// stable, so ties keep their add order. After sorting, LookUp meets the covering entry with the
// greatest start first.
void ReferenceModel::SortIp() {
  std::stable_sort(ip.begin(), ip.end(), [](const RefIp& a, const RefIp& b) {
    if (a.start != b.start) return a.start > b.start;
    if (a.end != b.end) return a.end < b.end;
    return a.kind == RES_INCLUDE && b.kind != RES_INCLUDE;
  });
}

// Entries of kind 0 are skipped, and with no match the answer is 0.
uint32_t ReferenceModel::LookUp(uint32_t address) const {
  for (const RefIp& r : ip)
    if (r.kind != 0 && r.start <= address && address <= r.end) return r.kind;
  return 0;
}

// Follows the same merge rules as IPv4: the prefix is clamped to 128, an exact duplicate only
// downgrades an include to an exclude, and local addresses are dropped after that check.
void ReferenceModel::AddIp6Resource(uint32_t kind, const Ip6Addr& address, uint8_t prefix) {
  const unsigned p = std::min<unsigned>(prefix, 128);
  const Ip6Addr low = Bound6(address, p, false), high = Bound6(address, p, true);
  for (RefIp6& r : ip6)
    if (r.kind != 0 && r.low == low && r.high == high) {
      if (r.kind == RES_INCLUDE && kind != RES_INCLUDE) r.kind = RES_EXCLUDE;
      return;
    }
  if (Local6(address)) return;
  ip6.push_back({kind, low, high, static_cast<uint8_t>(p)});
}

void ReferenceModel::RemoveIp6ResourceE(const Ip6Addr& address, uint8_t prefix) {
  const Ip6Addr low = Bound6(address, prefix, false), high = Bound6(address, prefix, true);
  ip6.erase(std::remove_if(ip6.begin(), ip6.end(),
                           [&](const RefIp6& r) { return r.low == low && r.high == high; }),
            ip6.end());
}

uint32_t ReferenceModel::LookUp6(const Ip6Addr& address) const {
  for (const RefIp6& r : ip6)
    if (r.kind != 0 && r.low <= address && address <= r.high) return r.kind;
  return 0;
}

void ReferenceModel::AddHostResource(uint32_t kind, bool domain, const std::string& name) {
  if (name.size() > 253) return;
  RefHost r{kind, domain, name, 0, 0, false};
  const auto labels = Split(name, '.');
  for (uint32_t i = 1; i <= labels.size(); ++i) {
    const std::string& l = labels[i - 1];
    if (l.size() > 63) return;
    if (l.find_first_of("*?") != std::string::npos)
      r.wildcard = true;
    else
      r.signature += i << (i % 32);
  }
  r.labels = static_cast<uint8_t>(labels.size());
  hosts.push_back(r);
}

// Exact entries with the name's label count are tried first. Domain entries follow, from n−1
// labels down to 1, so a domain entry with as many labels as the name is never tried. Within each
// group a larger signature wins, and on a tie a non-include comes before an include. For a
// one-label name the domain loop does not run.
uint32_t ReferenceModel::MatchName(const std::string& name) const {
  const size_t n = Split(name, '.').size();
  auto sorted = [&](bool domain, size_t labels) {
    std::vector<const RefHost*> list;
    for (const RefHost& r : hosts)
      if (r.domain == domain && r.labels == labels) list.push_back(&r);
    std::stable_sort(list.begin(), list.end(), [](const RefHost* a, const RefHost* b) {
      if (a->signature != b->signature) return a->signature > b->signature;
      return a->kind != RES_INCLUDE && b->kind == RES_INCLUDE;
    });
    return list;
  };
  for (const RefHost* r : sorted(false, n))
    if (RefMatch(*r, name)) return r->kind;
  for (size_t k = n - 1; k >= 1; --k)
    for (const RefHost* r : sorted(true, k))
      if (RefMatch(*r, name)) return r->kind;
  return 0;
}

// Emits entries in list order, so after SortIp the lines follow lookup priority.
std::vector<std::string> ReferenceModel::Dump() const {
  std::vector<std::string> out;
  for (const RefIp& r : ip) out.push_back(BlockText(r.kind, r.start, r.end));
  return out;
}
