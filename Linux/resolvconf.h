// The texts of the host's resolver configuration: what is kept of an old
// "/etc/resolv.conf", the generated file that replaces it while a tunnel is
// up, the systemd-resolved drop-in, and the check that refuses appliance
// texts which could carry resolver directives. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace resolvconf {

// First line of a generated file, followed by the backup path.
inline constexpr const char* kHeader = "# Vantorel VPN Connection Generated, to restore copy from ";
inline constexpr const char* kBackupSuffix = ".Vantorel";
inline constexpr const char* kDropInName = "tessarine.conf";

// What survives of an old resolv.conf in split mode: the text of the last
// "search" line from position 6 on (its separator included; empty when
// there is none) and every "nameserver" line, whole, in order. A last line
// without a line feed counts like any other.
struct KeptLines {
  std::string search;
  std::vector<std::string> nameservers;
};
KeptLines ParseOldResolvConf(std::string_view content);

// True when the first line ends with a line feed and holds kHeader.
bool IsGenerated(std::string_view content);

// A suffix or server text goes into the files only when it is a DNS name
// (letters, digits, '-', '_', labels of 1..63 separated by single dots, an
// optional final dot, at most 253 characters) or an IPv4/IPv6 address text.
bool IsSafeResolverText(std::string_view text);

// The generated resolv.conf. servers: address texts in list order (all of
// them with redirectAll, else the first two); suffixes: as the appliance sent
// them. Callers pass only texts that passed IsSafeResolverText. *skipped
// (optional) gets the number of servers left out.
std::string BuildResolvConf(const std::string& backupPath, const std::vector<std::string>& servers,
                            const std::vector<std::string>& suffixes, bool redirectAll,
                            const KeptLines& kept, int* skipped = nullptr);

// "[Resolve]", "DNS=" with every server, "Domains=" when there are suffixes.
std::string BuildDropIn(const std::vector<std::string>& servers,
                        const std::vector<std::string>& suffixes);

}  // namespace resolvconf
