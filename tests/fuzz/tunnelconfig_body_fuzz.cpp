// Configuration bodies of both protocol versions from arbitrary bytes (the
// first byte picks the version): no read outside the input (ASan), lists
// never past what the answer counts, kept attribute values never longer than
// the input, and a body shorter than its fixed part changes nothing.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tunnel/tunnelconfig.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TunnelConfig config;
  if (size == 0) return 0;
  const bool v12 = (data[0] & 1) != 0;
  const std::span<const uint8_t> body(data + 1, size - 1);
  config.ResetTunnelConfig();
  config.GetBuffer(body);
  const size_t capability = config.attributes.size();
  Check(capability <= 1);
  const bool ok = v12 ? config.SetTunnelConfig(body) : config.SetTunnelConfig_v1(body);
  const size_t fixed = v12 ? 36 : 20;
  if (body.size() < fixed) Check(!ok && config.configWord == 0 && config.attributes.size() == capability);
  Check(config.dnsServers.size() <= TunnelConfig::kMaxListEntries);
  Check(config.winsServers.size() <= TunnelConfig::kMaxListEntries);
  Check(config.dnsSuffixes.size() <= TunnelConfig::kMaxListEntries);
  for (const auto& attr : config.attributes) Check(attr->value.Length() > 0 && attr->value.Length() <= body.size());
  for (const auto& suffix : config.dnsSuffixes) Check(suffix.size() < body.size());
  if (!v12) Check(!config.HasVip6());
  return 0;
}
