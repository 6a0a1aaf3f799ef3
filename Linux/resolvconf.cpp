/*
 * Builds and checks the host's resolver configuration texts using string work only.
 * ParseOldResolvConf keeps the search and nameserver lines of an earlier file, and IsGenerated
 * recognises a file made here by its first line. IsSafeResolverText gates each suffix or server
 * text, and BuildResolvConf and BuildDropIn assemble the two output formats from lists that
 * already passed it.
 */
#include "Linux/resolvconf.h"

#include <arpa/inet.h>

#include <cstring>

namespace resolvconf {
namespace {
bool StartsWith(std::string_view line, std::string_view word) {
  return line.size() >= word.size() && line.compare(0, word.size(), word) == 0;
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// The 253 limit is tested before a final dot is dropped, so it counts that dot; labels are counted
// between dots, so "a..b" fails at the second dot with label 0 and "a." passes as "a".
bool IsDnsName(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  if (text.back() == '.') text.remove_suffix(1);
  if (text.empty()) return false;
  size_t label = 0;
  for (char c : text) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!IsNameChar(c) || ++label > 63) return false;
  }
  return label > 0;
}

bool IsAddressText(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  // inet_pton stops at a NUL: "::\0\nnameserver ..." must not pass as "::".
  if (text.find('\0') != std::string_view::npos) return false;
  // inet_pton needs a NUL-terminated string; the size check above leaves room for the terminator
  // in this zeroed buffer.
  char buf[INET6_ADDRSTRLEN] = {};
  memcpy(buf, text.data(), text.size());
  uint8_t raw[16];
  return inet_pton(AF_INET, buf, raw) == 1 || inet_pton(AF_INET6, buf, raw) == 1;
}
}  // namespace

KeptLines ParseOldResolvConf(std::string_view content) {
  KeptLines kept;
  while (!content.empty()) {
    size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    content = end == std::string_view::npos ? std::string_view() : content.substr(end + 1);
    // "search" needs a space or tab right after it, so "searchx" is dropped; each later search
    // line overwrites the earlier one, so the last one wins.
    if (StartsWith(line, "search") && line.size() > 6 && (line[6] == ' ' || line[6] == '\t')) {
      kept.search.assign(line.substr(6));
    } else if (StartsWith(line, "nameserver")) {
      kept.nameservers.emplace_back(line);
    }
  }
  return kept;
}

bool IsGenerated(std::string_view content) {
  size_t end = content.find('\n');
  if (end == std::string_view::npos) return false;
  return content.substr(0, end).find(kHeader) != std::string_view::npos;
}

bool IsSafeResolverText(std::string_view text) { return IsDnsName(text) || IsAddressText(text); }

std::string BuildResolvConf(const std::string& backupPath, const std::vector<std::string>& servers,
                            const std::vector<std::string>& suffixes, bool redirectAll,
                            const KeptLines& kept, int* skipped) {
  std::string out = std::string(kHeader) + backupPath + "\n";
  if (!suffixes.empty()) {
    out += "search ";
    for (const auto& s : suffixes) out += s + " ";
    // In split mode the old search text, which starts with its own separator, follows our
    // suffixes; with no suffixes the kept search text is not written at all.
    if (!redirectAll) out += " " + kept.search;
    out += "\n";
  }
  size_t count = servers.size();
  // Split mode writes only the first two servers ahead of the kept ones: five servers give count 2
  // and *skipped 3.
  if (!redirectAll && count > 2) count = 2;
  if (skipped) *skipped = static_cast<int>(servers.size() - count);
  for (size_t i = 0; i < count; ++i) out += "nameserver " + servers[i] + "\n";
  if (!redirectAll) {
    for (const auto& line : kept.nameservers) out += line + "\n";
  }
  return out;
}

std::string BuildDropIn(const std::vector<std::string>& servers,
                        const std::vector<std::string>& suffixes) {
  std::string out = "[Resolve]\nDNS=";
  for (const auto& s : servers) out += s + " ";
  out += "\n";
  if (!suffixes.empty()) {
    out += "Domains=";
    for (const auto& s : suffixes) out += s + " ";
    out += "\n";
  }
  return out;
}

}  // namespace resolvconf
