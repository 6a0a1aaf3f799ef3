// The IPv6 resource table of TunnelConfig: adds, range decomposition,
// removals and the table search. The table keeps insertion order; an index by
// (masked address, prefix) answers the duplicate test and the search probes
// each prefix length in use.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "tunnel/tunnelconfig.h"

namespace {

// The key is the 16 masked bytes followed by the prefix, so the same address at different prefixes
// gets different keys.
std::array<uint8_t, 17> Ip6IndexKey(const Ip6Addr& masked, uint8_t prefix) {
  std::array<uint8_t, 17> key;
  std::copy(masked.begin(), masked.end(), key.begin());
  key[16] = prefix;
  return key;
}

}  // namespace

Ip6Addr MaskIp6(const Ip6Addr& address, unsigned prefix) {
  Ip6Addr out = address;
  prefix = std::min(prefix, 128u);
  for (unsigned i = 0; i < 16; ++i) {
    // The prefix is counted byte by byte. For prefix 20, bytes 0 and 1 keep 0xFF, byte 2 keeps
    // 0xF0 (0xFF00 >> 4 cut to 8 bits), and every later byte becomes 0.
    const unsigned bits = prefix > i * 8 ? std::min(prefix - i * 8, 8u) : 0;
    out[i] &= static_cast<uint8_t>(0xFF00u >> bits);
  }
  return out;
}

Ip6Addr HighIp6(const Ip6Addr& address, unsigned prefix) {
  Ip6Addr out = address;
  prefix = std::min(prefix, 128u);
  for (unsigned i = 0; i < 16; ++i) {
    const unsigned bits = prefix > i * 8 ? std::min(prefix - i * 8, 8u) : 0;
    // The same count sets the host bits instead: for prefix 20, byte 2 gains 0x0F and every later
    // byte becomes 0xFF.
    out[i] |= static_cast<uint8_t>(0xFFu >> bits);
  }
  return out;
}

TunnelConfig::Ip6Table::iterator TunnelConfig::FindIp6Exact(const Ip6Addr& masked, uint8_t prefix) {
  auto slot = ip6Index_.find(Ip6IndexKey(masked, prefix));
  if (slot == ip6Index_.end()) return ip6Resources.end();
  for (auto it : slot->second)
    if ((*it)->kind != RES_NONE) return it;
  return ip6Resources.end();
}

// The record is stored masked, so its address and prefix rebuild the same key it was indexed
// under.
void TunnelConfig::EraseIp6(Ip6Table::iterator it) {
  const Ip6Resource& r = **it;
  auto slot = ip6Index_.find(Ip6IndexKey(r.address, r.prefix));
  if (slot != ip6Index_.end()) {
    auto& v = slot->second;
    v.erase(std::remove(v.begin(), v.end(), it), v.end());
    if (v.empty()) ip6Index_.erase(slot);
  }
  --ip6PrefixCount_[r.prefix];
  ip6Resources.erase(it);
}

void TunnelConfig::AddIp6Resource(uint32_t kind, const uint8_t* address, uint8_t prefix) {
  const Ip6Addr given = ToIp6Addr(address);
  // A prefix above 128 is clamped to 128.
  const uint8_t p = std::min<uint8_t>(prefix, 128);
  // Stored masked: host bits of the caller's address must not move the range.
  const Ip6Addr masked = MaskIp6(given, p);
  auto it = FindIp6Exact(masked, p);
  if (it != ip6Resources.end()) {
    // As in the IPv4 table, a non-include kind turns an exact duplicate include into an exclude.
    if ((*it)->kind == RES_INCLUDE && kind != RES_INCLUDE) {
      VQLOG(LOG_D, "Dup-IpRes-ME[%s/%u]", (*it)->text.c_str(), p);
      (*it)->SetType(RES_EXCLUDE);
    }
    return;
  }
  // The local test looks at the address as given, not the masked one.
  if (IsLocalIp6(given)) {
    VQLOG(LOG_D, "Skipping Local-IpRes<%d>[%s/%u]", static_cast<int>(kind), Ip6Text(given).c_str(), p);
    return;
  }
  auto rec = std::make_unique<Ip6Resource>();
  rec->kind = kind;
  rec->address = masked;
  rec->prefix = p;
  rec->text = Ip6Text(masked);
  // The counter is shared with the IPv4 table, so both tables draw on one sequence.
  rec->order = nextOrder_++;
  rec->Log("AddIp");
  ip6Resources.push_back(std::move(rec));
  auto pos = std::prev(ip6Resources.end());
  ip6Index_[Ip6IndexKey(masked, p)].push_back(pos);
  ++ip6PrefixCount_[p];
}

void TunnelConfig::AddIp6Range(uint32_t kind, const uint8_t* firstBytes, const uint8_t* lastBytes) {
  Ip6Addr c = ToIp6Addr(firstBytes);
  const Ip6Addr last = ToIp6Addr(lastBytes);
  while (c <= last) {  // std::array compares as a big-endian number
    // The search takes the smallest prefix from /1 up at which c is aligned and the block ends at
    // or before last; there is no /0. From :: to ::ff it finds ::/120, and c then equals last.
    unsigned p = 1;
    for (; p < 128; ++p)
      if (MaskIp6(c, p) == c && HighIp6(c, p) <= last) break;
    if (p < 128) {
      AddIp6Resource(kind, c.data(), static_cast<uint8_t>(p));
      c = HighIp6(c, p);
    } else {
      AddIp6Resource(kind, c.data(), 128);
    }
    // The return comes before the increment, so a range ending at all-ones does not wrap c to ::.
    if (c == last) return;
    // Adds one with carry from the last byte.
    for (int i = 15; i >= 0; --i)
      if (++c[i] != 0) break;
  }
}

void TunnelConfig::RemoveIp6ResourceE(const uint8_t* address, uint8_t prefix) {
  const uint8_t p = std::min<uint8_t>(prefix, 128);
  const Ip6Addr masked = MaskIp6(ToIp6Addr(address), p);
  // Removes every entry of exactly this masked range, whatever its kind.
  for (;;) {
    auto slot = ip6Index_.find(Ip6IndexKey(masked, p));
    if (slot == ip6Index_.end()) return;
    auto it = slot->second.front();
    VQLOG(LOG_D, "Match[%s/%u]", (*it)->text.c_str(), p);
    (*it)->Log("RemoveE");
    EraseIp6(it);
  }
}

const Ip6Resource* TunnelConfig::LookUpIp6Tables(const Ip6Addr& address) const {
  // First covering entry in insertion order: one probe per prefix length in use.
  const Ip6Resource* best = nullptr;
  for (unsigned p = 0; p <= 128; ++p) {
    if (ip6PrefixCount_[p] == 0) continue;
    auto slot = ip6Index_.find(Ip6IndexKey(MaskIp6(address, p), static_cast<uint8_t>(p)));
    if (slot == ip6Index_.end()) continue;
    // Slot vectors are filled in insertion order, so the first non-RES_NONE entry is that slot's
    // earliest. The earliest over all slots wins, not the longest prefix.
    for (auto it : slot->second) {
      if ((*it)->kind == RES_NONE) continue;
      if (best == nullptr || (*it)->order < best->order) best = it->get();
      break;
    }
  }
  return best;
}

bool StrToSockAddr(sockaddr_storage* sa, const char* addr, const char* port) {
  if (sa == nullptr || addr == nullptr) return false;
  const unsigned long portValue = port != nullptr ? strtoul(port, nullptr, 10) : 0;
  if (strchr(addr, '.') == nullptr) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(sa);
    in6_addr a;
    if (inet_pton(AF_INET6, addr, &a) != 1) return false;
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = a;
    // The port is not range checked and is cut to 16 bits: "70000" becomes 4464. A null port gives
    // 0.
    in6->sin6_port = htons(static_cast<uint16_t>(portValue));
    return true;
  }
  auto* in = reinterpret_cast<sockaddr_in*>(sa);
  in_addr a;
  if (inet_pton(AF_INET, addr, &a) != 1) return false;
  in->sin_family = AF_INET;
  in->sin_addr = a;
  in->sin_port = htons(static_cast<uint16_t>(portValue));
  return true;
}
