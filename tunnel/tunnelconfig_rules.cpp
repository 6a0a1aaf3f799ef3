// Resource rules ("KEY=value") of the appliance and of the user, turned into
// entries of the resource tables.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/vqproxy.h"
#include "tunnel/tunnelconfig.h"

namespace {

constexpr uint32_t kHostMask = 0xffffffffu;

// An address as the tables take it: the family, IPv4 in host order, IPv6 as
// its 16 bytes.
struct RuleAddress {
  int family = AF_UNSPEC;
  uint32_t v4 = 0;
  uint8_t v6[16] = {};
};

bool ParseAddress(const std::string& text, RuleAddress* out) {
  sockaddr_storage sa{};
  if (!StrToSockAddr(&sa, text.c_str(), "0")) return false;
  out->family = sa.ss_family;
  if (sa.ss_family == AF_INET) {
    out->v4 = ntohl(reinterpret_cast<const sockaddr_in*>(&sa)->sin_addr.s_addr);
  } else if (sa.ss_family == AF_INET6) {
    std::memcpy(out->v6, &reinterpret_cast<const sockaddr_in6*>(&sa)->sin6_addr, 16);
  } else {
    return false;
  }
  return true;
}

// A prefix length: leading blanks, then decimal digits; reading stops at the
// first other character. Texts without a digit, signs and values past the
// family's width are refused rather than bounded: a prefix shifted or cut to
// range would route addresses the rule never named.
bool ParsePrefix(const std::string& text, uint32_t maxPrefix, uint32_t* out) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i == text.size() || text[i] < '0' || text[i] > '9') {
    errno = EINVAL;
    return false;
  }
  uint32_t n = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    n = n * 10 + static_cast<uint32_t>(text[i] - '0');
    if (n > maxPrefix) {
      errno = ERANGE;
      return false;
    }
  }
  *out = n;
  return true;
}

// The prefix length of a contiguous IPv6 mask; false for any other mask.
bool MaskToPrefix6(const uint8_t mask[16], uint32_t* prefix) {
  uint32_t n = 0;
  size_t i = 0;
  for (; i < 16 && mask[i] == 0xff; ++i) n += 8;
  if (i < 16) {
    const uint8_t b = mask[i];
    // b must be ones followed by zeros: its inverse plus one is a power of two.
    const uint8_t inv = static_cast<uint8_t>(~b);
    if ((inv & (inv + 1)) != 0) return false;
    n += static_cast<uint32_t>(__builtin_popcount(b));
    for (++i; i < 16; ++i)
      if (mask[i] != 0) return false;
  }
  *prefix = n;
  return true;
}

// Logged under the operation's name, from wherever the rule failed.
bool LogParseError(const std::string& rule) {
  if (Logger::IsOn(LOG_W))
    Logger::Instance().Write(LOG_W, "%s:%s - rule<%s> parse-error<%s>", __FILE_NAME__, "ParseResource",
                             rule.c_str(), strerror(errno));
  return false;
}

}  // namespace

bool TunnelConfig::ParseResource(const std::string& rule, bool ipv4Allowed, bool ipv6Allowed) {
  std::vector<std::string> pieces;
  SplitList(rule, "=", &pieces);
  if (pieces.size() != 2) {
    VQLOG(LOG_W, "Invalid rule<%s> count<%u>", rule.c_str(), static_cast<unsigned>(pieces.size()));
    return false;
  }
  const std::string& key = pieces[0];
  const std::string& value = pieces[1];
  const uint32_t kind = key.find("EXCLUDE_") != std::string::npos ? RES_EXCLUDE : RES_INCLUDE;
  auto parseError = [&rule]() { return LogParseError(rule); };

  if (key.find("HOSTNAME") != std::string::npos) {
    RuleAddress addr;
    if (!ParseAddress(value, &addr)) {
      AddHostResource(kind, false, value);
    } else if (addr.family == AF_INET) {
      if (ipv4Allowed) AddIpv4(kind, addr.v4, kHostMask);
    } else if (ipv6Allowed) {
      AddIp6Resource(kind, addr.v6, 128);
    }
  } else if (key.find("DOMAIN") != std::string::npos) {
    AddHostResource(kind, true, value);
  } else if (key.find("SUBNET") != std::string::npos && value.find('/') != std::string::npos) {
    std::vector<std::string> parts;
    SplitList(value, "/", &parts);
    if (parts.size() != 2) {
      VQLOG(LOG_W, "Invalid rule<%s> count<%u>", key.c_str(), static_cast<unsigned>(parts.size()));
      return false;
    }
    RuleAddress addr;
    errno = EINVAL;
    if (!ParseAddress(parts[0], &addr)) return parseError();
    uint32_t prefix = 0;
    if (!ParsePrefix(parts[1], addr.family == AF_INET ? 32 : 128, &prefix)) return parseError();
    if (addr.family == AF_INET) {
      const uint32_t mask = prefix == 0 ? 0 : kHostMask << (32 - prefix);
      if (ipv4Allowed) AddIpv4(kind, addr.v4, mask);
    } else if (ipv6Allowed) {
      AddIp6Resource(kind, addr.v6, static_cast<uint8_t>(prefix));
    }
  } else if (key.find("SUBNET") != std::string::npos || key.find("RANGE") != std::string::npos) {
    std::vector<std::string> parts;
    SplitList(value, ",", &parts);
    if (parts.size() != 2) {
      VQLOG(LOG_W, "Invalid rule<%s> count<%u>", key.c_str(), static_cast<unsigned>(parts.size()));
      return false;
    }
    RuleAddress first, second;
    errno = EINVAL;
    if (!ParseAddress(parts[0], &first) || !ParseAddress(parts[1], &second)) return parseError();
    // A range or mask across families names no addresses at all.
    if (first.family != second.family) {
      errno = EAFNOSUPPORT;
      return parseError();
    }
    const bool range = key.find("RANGE") != std::string::npos;
    if (first.family == AF_INET) {
      if (ipv4Allowed) {
        if (range)
          AddIpRange(kind, first.v4, second.v4);
        else
          AddIpv4(kind, first.v4, second.v4);
      }
    } else {
      uint32_t prefix = 0;
      // The mask form is only a prefix written out; a mask with holes, or
      // none at all, would route far more than the rule names.
      if (!range && (!MaskToPrefix6(second.v6, &prefix) || prefix == 0)) {
        errno = EINVAL;
        return parseError();
      }
      if (ipv6Allowed) {
        if (range)
          AddIp6Range(kind, first.v6, second.v6);
        else
          AddIp6Resource(kind, first.v6, static_cast<uint8_t>(prefix));
      }
    }
  } else {
    VQLOG(LOG_I, "Unhandled Rule<%s>", rule.c_str());
    return false;
  }
  if (kind == RES_EXCLUDE) excludeRulesSeen = true;
  return true;
}
