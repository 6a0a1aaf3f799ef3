// Resource rule texts from arbitrary bytes, with each pair of allowed
// families: no read outside the text (ASan), a refused rule leaves every table
// empty and no exclude seen, and what is stored is well formed (IPv6 prefixes
// within 128, IPv4 entries aligned blocks).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tunnel/tunnelconfig.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TunnelConfig config;
  if (size == 0) return 0;
  const bool v4 = (data[0] & 1) != 0;
  const bool v6 = (data[0] & 2) != 0;
  const std::string rule(reinterpret_cast<const char*>(data + 1), size - 1);
  config.ResetTunnelConfig();
  const bool parsed = config.ParseResource(rule, v4, v6);
  if (!parsed) {
    Check(config.ipResources.empty() && config.ip6Resources.empty() && config.hostResources.empty());
    Check(!config.excludeRulesSeen);
  }
  if (!v4) Check(config.ipResources.empty());
  if (!v6) Check(config.ip6Resources.empty());
  for (const auto& r : config.ip6Resources) Check(r->prefix <= 128);
  for (const auto& r : config.ipResources) {
    const uint32_t inv = ~r->mask;
    Check((inv & (inv + 1)) == 0 && (r->start & inv) == 0);
  }
  return 0;
}
