// Helpers of the resource-model tests: address texts, table dumps, fake
// interface records, and a reference model that does every search as a plain
// scan of the table in table order, to check the indexed tables against.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Linux/osimpl.h"
#include "common/vqresource.h"
#include "tunnel/tunnelconfig.h"

// "10.1.2.3" -> host order; aborts the test program on a bad text.
uint32_t Ip4(const char* text);
Ip6Addr Ip6(const char* text);
std::string Ip4Text(uint32_t address);

// "I 10.0.0.0/8" / "E 2001:db8::/32" per entry, in table order.
std::vector<std::string> DumpIp(const TunnelConfig& config);
std::vector<std::string> DumpIp6(const TunnelConfig& config);

// One IPv4 interface record as OSUtil::GetIffList gives it.
std::unique_ptr<IffEntry> MakeIff(const char* name, const char* address, const char* netmask,
                                  const char* gateway, std::vector<const char*> dns = {},
                                  std::vector<std::string> search = {});
std::unique_ptr<IffEntry> MakeIff6(const char* name, const char* address, const char* gateway);
void SetVip4(TunnelConfig* config, const char* address);
void SetVip6(TunnelConfig* config, const char* address);

// The reference model: the tables' operations written as scans in table order.
struct RefIp {
  uint32_t kind, start, end;
};
struct RefIp6 {
  uint32_t kind;
  Ip6Addr low, high;
  uint8_t prefix;
};
struct RefHost {
  uint32_t kind;
  bool domain;
  std::string name;
  uint8_t labels;
  uint32_t signature;
  bool wildcard;
};

class ReferenceModel {
 public:
  bool woExclude = false;
  std::vector<RefIp> ip;
  std::vector<RefIp6> ip6;
  std::vector<RefHost> hosts;  // creation order

  void AddIpv4(uint32_t kind, uint32_t address, uint32_t mask);
  void AddIpResource(uint32_t kind, uint32_t address, uint32_t mask);
  void AddIpResourceWOExclude(uint32_t kind, uint32_t address, uint32_t mask);
  void ShatterIpResource(uint32_t kind, uint32_t address, uint32_t mask);
  void AddIpRange(uint32_t kind, uint32_t first, uint32_t last);
  void RemoveIpResourceE(uint32_t address, uint32_t mask);
  void RemoveIpResource(uint32_t address, uint32_t mask);
  void SortIp();
  uint32_t LookUp(uint32_t address) const;  // first covering entry in table order

  void AddIp6Resource(uint32_t kind, const Ip6Addr& address, uint8_t prefix);
  void RemoveIp6ResourceE(const Ip6Addr& address, uint8_t prefix);
  uint32_t LookUp6(const Ip6Addr& address) const;

  // Refused names are not added, as the tables do.
  void AddHostResource(uint32_t kind, bool domain, const std::string& name);
  // Steps 5 and 6 of the name lookup over the sorted label-count lists, with
  // the resolver library's own name comparisons and, for wildcard names, a
  // POSIX pattern in which every other character is escaped.
  uint32_t MatchName(const std::string& name) const;

  std::vector<std::string> Dump() const;
};
