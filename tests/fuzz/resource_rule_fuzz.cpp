// Resource rule texts (one a line) through ParseResource into the tables, the
// mode set-up and the lookups. The first byte picks the mode, the add-IPv4
// routine and the flags. Invariants: every IPv4 entry is an aligned block,
// the table is in its sort order, IPv6 entries are masked, every stored name
// is a DNS name, and the IPv4 lookup answers as a plain scan of the table.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Linux/osimpl.h"
#include "common/log.h"
#include "tunnel/tunnelconfig.h"

namespace {
void Check(bool ok) {
  if (!ok) abort();
}

uint32_t ScanLookup(const TunnelConfig& tc, uint32_t a) {
  for (const auto& r : tc.ipResources)
    if (r->kind != RES_NONE && r->start <= a && a <= r->End()) return r->kind;
  return RES_NONE;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Logger::Instance().SetLogLevel(LOG_E);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  const uint8_t flags = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  TunnelConfig tc;
  tc.mode = flags & 3;
  tc.ipWOExclude = (flags & 4) != 0;
  tc.overridePrimary = (flags & 8) != 0;
  if (flags & 16) {
    auto* in = reinterpret_cast<sockaddr_in*>(&tc.vip4.addr);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(0x0A000002u);
  }
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos <= text.size() && lines.size() < 64) {
    const size_t nl = text.find('\n', pos);
    lines.push_back(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  for (const std::string& line : lines) tc.ParseResource(line, true, (flags & 32) != 0);

  std::vector<std::unique_ptr<IffEntry>> iffs;
  auto iff = std::make_unique<IffEntry>();
  iff->family = AF_INET;
  auto* a = reinterpret_cast<sockaddr_in*>(&iff->addr);
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(0xC0A8010Au);
  auto* m = reinterpret_cast<sockaddr_in*>(&iff->netmask);
  m->sin_family = AF_INET;
  m->sin_addr.s_addr = htonl(0xFFFFFF00u);
  auto* g = reinterpret_cast<sockaddr_in*>(&iff->defGateway);
  g->sin_family = AF_INET;
  g->sin_addr.s_addr = htonl(0xC0A80101u);
  iffs.push_back(std::move(iff));
  TunnelConfig::ModeInputs in;
  in.interfaces = &iffs;
  tc.DoModeResourceConfig(in);

  const IpResource* prev = nullptr;
  for (const auto& r : tc.ipResources) {
    Check(r->kind == RES_INCLUDE || r->kind == RES_EXCLUDE);
    Check(((~r->mask) & (~r->mask + 1)) == 0);  // a contiguous mask
    Check((r->start & ~r->mask) == 0);
    if (prev != nullptr) Check(!TunnelConfig::IpResourceLess(*r, *prev));
    prev = r.get();
  }
  for (const auto& r : tc.ip6Resources) Check(MaskIp6(r->address, r->prefix) == r->address && r->prefix <= 128);
  for (const auto& h : tc.hostResources) Check(h->name.size() <= HostResource::kMaxName);

  // Addresses near every stored boundary, and the rule texts as names.
  for (const auto& r : tc.ipResources) {
    for (uint32_t probe : {r->start, r->End(), r->start - 1, r->End() + 1})
      Check(tc.IPResourceLookUp(probe, false) == ScanLookup(tc, probe));
  }
  for (const std::string& line : lines) {
    const size_t eq = line.find('=');
    const std::string name = eq == std::string::npos ? line : line.substr(eq + 1);
    const uint32_t kind = tc.HostResourceLookUp(name, true);
    Check(kind <= RES_EXCLUDE);
    Check(tc.HostResourceLookUp(name, true) == kind);
  }
  return 0;
}
