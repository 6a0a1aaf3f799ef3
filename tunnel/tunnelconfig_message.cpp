// The CLIENT_CONFIG body of both protocol versions, the typed attribute
// records (shared with the capability reply) and the extension attributes.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "Linux/osimpl.h"
#include "common/socket.h"
#include "common/vqproto.h"
#include "common/vqproxy.h"
#include "tunnel/tunnelconfig.h"

// The log lines of the shared body reader carry the name of the operation
// that called it, as the two readers differ only in their layout.
#define CFGLOG(func, level, fmt, ...)                                                      \
  do {                                                                                     \
    if (Logger::IsOn(level))                                                               \
      Logger::Instance().Write((level), "%s:%s - " fmt, __FILE_NAME__, (func), ##__VA_ARGS__); \
  } while (0)

namespace {

// The /32 mask given to each single IPv4 address added as a resource.
constexpr uint32_t kHostMask = 0xffffffffu;
// Fixed header sizes, used only in the short-body log. Both forms have ten bytes of word, mode,
// counts and prefix, two for the attribute count, four of idle timeout and four of vip4; 1.2 adds
// sixteen of vip6.
constexpr size_t kFixedV12 = 36;  // header fields, vip4 and vip6
constexpr size_t kFixedV11 = 20;  // header fields and vip4
constexpr size_t kAddrEntryV12 = 20;

// kStopType is a data type outside the four known ones. At kStopType the config reader ends its
// attribute loop and still succeeds, while kShort fails the whole body.
enum class RecordStatus { kOk, kStopType, kShort };

// data points into the caller's body bytes, so the view lasts only as long as those bytes do.
struct OptionRecordView {
  uint16_t code = 0;
  uint8_t dataType = 0;
  std::span<const uint8_t> data;
};

// One option record at the reader's position. kOk moves the reader past the
// padded data; the other answers leave it where it was.
RecordStatus ReadOptionRecord(SpanReader& reader, OptionRecordView* out) {
  // Record layout: u16 code, u8 data type, one byte whose value is not checked, then a data length
  // and a padded length. The two lengths are 16-bit for BINARY and STRING and 32-bit for the two
  // 32 types. Example: a BINARY record with length 3 and padded 4 spans 12 bytes and yields 3 data
  // bytes.
  SpanReader r = reader;
  uint8_t zero = 0;
  if (!(r.ReadU16BE(&out->code) && r.ReadU8(&out->dataType) && r.ReadU8(&zero)))
    return RecordStatus::kShort;
  uint64_t dataLength = 0;
  uint64_t paddedLength = 0;
  if (out->dataType == OPT_BINARY || out->dataType == OPT_STRING) {
    uint16_t n = 0, padded = 0;
    if (!(r.ReadU16BE(&n) && r.ReadU16BE(&padded))) return RecordStatus::kShort;
    dataLength = n;
    paddedLength = padded;
  } else if (out->dataType == OPT_STRING32 || out->dataType == OPT_BINARY32) {
    uint32_t n = 0, padded = 0;
    if (!(r.ReadU32BE(&n) && r.ReadU32BE(&padded))) return RecordStatus::kShort;
    dataLength = n;
    paddedLength = padded;
  } else {
    // code and dataType are already filled in, so the caller can log the unknown type.
    return RecordStatus::kStopType;
  }
  std::span<const uint8_t> padded;
  // A padded length smaller than the data length counts as short. The padding bytes are skipped
  // without being looked at.
  if (paddedLength < dataLength || !r.ReadSpan(paddedLength, &padded)) return RecordStatus::kShort;
  out->data = padded.first(dataLength);
  reader = r;
  return RecordStatus::kOk;
}

bool IsBinaryType(uint8_t dataType) { return dataType == OPT_BINARY || dataType == OPT_BINARY32; }

// A counted text: u16 length (not trusted), u16 padded length, then the
// padded bytes, which must hold the text's closing NUL.
bool ReadCountedText(SpanReader& reader, std::string* out) {
  SpanReader r = reader;
  uint16_t length = 0, padded = 0;
  std::span<const uint8_t> bytes;
  if (!(r.ReadU16BE(&length) && r.ReadU16BE(&padded) && r.ReadSpan(padded, &bytes))) return false;
  // The text ends at the first NUL in the padded bytes, and the u16 length plays no part. Example:
  // padded 8 holding "corp" and four NULs gives "corp". With no NUL at all the read fails and the
  // reader stays put.
  const void* nul = std::memchr(bytes.data(), 0, bytes.size());
  if (nul == nullptr) return false;
  out->assign(reinterpret_cast<const char*>(bytes.data()),
              static_cast<const uint8_t*>(nul) - bytes.data());
  reader = r;
  return true;
}

// The four bytes go unchanged into sin_addr, already in network order; no port is set.
SockAddrBuf Ipv4Record(const uint8_t* netOrder) {
  SockAddrBuf rec;
  auto* sin = reinterpret_cast<sockaddr_in*>(&rec.addr);
  sin->sin_family = AF_INET;
  std::memcpy(&sin->sin_addr, netOrder, 4);
  rec.len = sizeof(sockaddr_in);
  return rec;
}

SockAddrBuf Ipv6Record(const uint8_t* bytes) {
  SockAddrBuf rec;
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&rec.addr);
  sin6->sin6_family = AF_INET6;
  std::memcpy(&sin6->sin6_addr, bytes, 16);
  rec.len = sizeof(sockaddr_in6);
  return rec;
}

uint32_t HostOrder(const uint8_t* netOrder) {
  return (uint32_t{netOrder[0]} << 24) | (uint32_t{netOrder[1]} << 16) |
         (uint32_t{netOrder[2]} << 8) | netOrder[3];
}

std::string Ipv6Text(const uint8_t* bytes) {
  char text[INET6_ADDRSTRLEN] = "";
  inet_ntop(AF_INET6, bytes, text, sizeof(text));
  return text;
}

std::string AddressText(const SockAddrBuf& rec) {
  std::string text;
  SockAddrToText(rec, &text, false);
  return text;
}

// Zero is handled apart because shifting a 32-bit value by 32 is undefined. Example: 24 gives
// 0xffffff00. Prefixes above 32 must be clamped by the caller, as the 1.1 log does.
uint32_t PrefixToMask(uint32_t prefix) { return prefix == 0 ? 0 : kHostMask << (32 - prefix); }

const char* YesNo(bool on) { return on ? "YES" : "NO"; }

// Appends to a list the StartTunnel answer counts in one byte.
template <typename T>
bool AppendCapped(std::vector<T>* list, T value) {
  // A full list drops the value and returns false. Callers only log this, and any resource already
  // added for the value stays.
  if (list->size() >= TunnelConfig::kMaxListEntries) return false;
  list->push_back(std::move(value));
  return true;
}

// Non-numeric text gives 0, and leading digits are kept, so "1x" reads as 1.
long NumberOf(const std::string& value) { return std::strtol(value.c_str(), nullptr, 10); }

}  // namespace

bool TunnelConfig::SetTunnelConfig(std::span<const uint8_t> body) { return ReadConfigBody(body, true); }

bool TunnelConfig::SetTunnelConfig_v1(std::span<const uint8_t> body) { return ReadConfigBody(body, false); }

// Reads the fixed header, then the DNS, WINS and exclude address lists, the DNS suffixes, the
// resource rules and the option attributes, each sized by a header count. Nothing is stored until
// the whole fixed header has been read. After that, fields, resources and list entries are stored
// as they come, so a later failure returns false with them still in place.
bool TunnelConfig::ReadConfigBody(std::span<const uint8_t> body, bool v12) {
  const char* func = v12 ? "SetTunnelConfig" : "SetTunnelConfig_v1";
  SpanReader r(body);
  uint16_t word = 0, resCount = 0, attrCount = 0;
  uint8_t mode8 = 0, dnsCount = 0, winsCount = 0, exCount = 0, sufCount = 0, prefix = 0;
  uint32_t idle = 0;
  std::span<const uint8_t> v4, v6;
  // Header: u16 config word, u8 mode, u8 counts for DNS, WINS, excludes and suffixes, u8 prefix,
  // u16 resource count.
  bool fixedOk = r.ReadU16BE(&word) && r.ReadU8(&mode8) && r.ReadU8(&dnsCount) && r.ReadU8(&winsCount) &&
                 r.ReadU8(&exCount) && r.ReadU8(&sufCount) && r.ReadU8(&prefix) && r.ReadU16BE(&resCount);
  // The attribute count is one byte plus an unused byte in 1.2 and a u16 in 1.1, so both forms
  // spend two bytes on it.
  if (fixedOk && v12) {
    uint8_t a = 0, unused = 0;
    fixedOk = r.ReadU8(&a) && r.ReadU8(&unused);
    attrCount = a;
  } else if (fixedOk) {
    fixedOk = r.ReadU16BE(&attrCount);
  }
  fixedOk = fixedOk && r.ReadU32BE(&idle) && r.ReadSpan(4, &v4) && (!v12 || r.ReadSpan(16, &v6));
  if (!fixedOk) {
    CFGLOG(func, LOG_W, "short body<%u> needs<%u>", static_cast<unsigned>(body.size()),
           static_cast<unsigned>(v12 ? kFixedV12 : kFixedV11));
    return false;
  }

  configWord = word;
  // modeReceived keeps the mode as sent, while mode may later be switched by the user's choice in
  // DoModeResourceConfig.
  mode = modeReceived = mode8;
  idleTimeout = idle;
  vip4 = Ipv4Record(v4.data());
  // The 1.2 form takes vip4 as a single host whatever its prefix byte says. The 1.1 form keeps the
  // prefix byte as sent.
  vip4Prefix = v12 ? 32 : prefix;
  if (v12) {
    vip6 = Ipv6Record(v6.data());
    CFGLOG(func, LOG_D, "TuniFF mode[%s] vip4[%s] vip6[%s] iTO<%u> <%u><%u><%u>", TunnelModeName(mode),
           AddressText(vip4).c_str(), AddressText(vip6).c_str(), idleTimeout, mode, modeReceived, configWord);
  } else {
    // The clamp only shapes the log; vip4Prefix keeps the value sent. Example: prefix 24 logs the
    // mask 255.255.255.0.
    const uint32_t mask = PrefixToMask(vip4Prefix > 32 ? 32 : vip4Prefix);
    CFGLOG(func, LOG_D, "TuniFF mode[%s] [%u.%u.%u.%u/%u.%u.%u.%u] iTO<%u> <%u><%u><%u>", TunnelModeName(mode),
           v4[0], v4[1], v4[2], v4[3], mask >> 24, (mask >> 16) & 0xff, (mask >> 8) & 0xff, mask & 0xff,
           idleTimeout, mode, modeReceived, configWord);
  }
  // The 1.1 form carries IPv4 only and takes every address as it comes.
  const bool v4Allowed = v12 ? HasVip4() : true;
  // In 1.2 an address is taken only when the matching HasVip4 or HasVip6 answers true. Other
  // addresses are logged as skipped and read past.
  const bool v6Allowed = v12 ? HasVip6() : false;

  // Address entries: 20 bytes (family, 3 unread, 16 address) in 1.2, a bare
  // IPv4 address in 1.1.
  enum class List { kDns, kWins, kExclude };
  // Each taken address becomes a host resource (/32 or /128): an exclude for the exclude list and
  // an include otherwise. DNS and WINS addresses also join their server lists. False means the
  // body ended inside the list.
  auto readAddresses = [&](List list, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      std::span<const uint8_t> entry;
      if (!r.ReadSpan(v12 ? kAddrEntryV12 : 4, &entry)) {
        CFGLOG(func, LOG_W, "entry[%u] of %u does not fit", i, count);
        return false;
      }
      // WINS entries are IPv4 whatever their family byte says. For the other 1.2 lists, any family
      // value other than AF_INET is read as IPv6.
      const bool ipv4 = !v12 || list == List::kWins || entry[0] == AF_INET;
      const uint8_t* addr = v12 ? entry.data() + 4 : entry.data();
      const bool take = !v12 || (ipv4 ? v4Allowed : v6Allowed);
      const char* verb = v12 ? (take ? "Adding " : "Skipping ") : "";
      const char* tag = list == List::kDns ? "Dns" : list == List::kWins ? "Wins" : "ExC";
      if (ipv4)
        CFGLOG(func, LOG_D, "%s%s[%u]<%u.%u.%u.%u>", verb, tag, i, addr[0], addr[1], addr[2], addr[3]);
      else
        CFGLOG(func, LOG_D, "%s%s[%u]<%s>", verb, tag, i, Ipv6Text(addr).c_str());
      if (!take) continue;
      const uint32_t kind = list == List::kExclude ? RES_EXCLUDE : RES_INCLUDE;
      if (ipv4)
        AddIpv4(kind, HostOrder(addr), kHostMask);
      else
        AddIp6Resource(kind, addr, 128);
      if (list == List::kExclude) continue;
      std::vector<SockAddrBuf>* servers = list == List::kDns ? &dnsServers : &winsServers;
      if (!AppendCapped(servers, ipv4 ? Ipv4Record(addr) : Ipv6Record(addr)))
        CFGLOG(func, LOG_D, "%s[%u] not kept: list full", tag, i);
    }
    return true;
  };

  CFGLOG(func, LOG_D, "Dns C<%u>", dnsCount);
  if (!readAddresses(List::kDns, dnsCount)) return false;
  CFGLOG(func, LOG_D, "Wins C<%u>", winsCount);
  if (!readAddresses(List::kWins, winsCount)) return false;
  CFGLOG(func, LOG_D, "ExC C<%u>", exCount);
  if (!readAddresses(List::kExclude, exCount)) return false;

  CFGLOG(func, LOG_D, "Suff C<%u>", sufCount);
  for (uint32_t i = 0; i < sufCount; ++i) {
    std::string suffix;
    if (!ReadCountedText(r, &suffix)) {
      CFGLOG(func, LOG_W, "Suf[%u] of %u does not fit", i, sufCount);
      return false;
    }
    CFGLOG(func, LOG_D, "Suf[%u]<%s>", i, suffix.c_str());
    // The suffix becomes an include host resource even when the suffix list is already full.
    AddHostResource(RES_INCLUDE, true, suffix);
    if (!AppendCapped(&dnsSuffixes, suffix)) CFGLOG(func, LOG_D, "Suf[%u] not kept: list full", i);
  }

  CFGLOG(func, LOG_D, "Res C<%u>", resCount);
  for (uint32_t i = 0; i < resCount; ++i) {
    std::string rule;
    if (!ReadCountedText(r, &rule)) {
      CFGLOG(func, LOG_W, "Res[%u] of %u does not fit", i, resCount);
      return false;
    }
    ParseResource(rule, v4Allowed, v6Allowed);
    if (rule == "RANGE=1.0.0.0,255.255.255.255") redirectAllRule = true;
  }

  CFGLOG(func, LOG_D, "Opt C<%u>", attrCount);
  // Records with no data are skipped without being stored. Every other record is stored with the
  // config origin before ApplyAttribute reads it back.
  for (uint32_t i = 0; i < attrCount; ++i) {
    OptionRecordView rec;
    const RecordStatus status = ReadOptionRecord(r, &rec);
    // An unknown data type ends the loop: the remaining records are ignored and the body still
    // counts as read.
    if (status == RecordStatus::kStopType) {
      CFGLOG(func, LOG_D, "UNKNOWN DATA_TYPE[%u]", rec.dataType);
      break;
    }
    if (status == RecordStatus::kShort) {
      CFGLOG(func, LOG_W, "Attr[%u] of %u does not fit", i, attrCount);
      return false;
    }
    if (rec.data.empty()) continue;
    auto attr = std::make_unique<ProtoAttribute>();
    attr->origin = kAttrOriginConfig;
    attr->code = rec.code;
    attr->binary = IsBinaryType(rec.dataType);
    if (!attr->value.Assign(rec.data.data(), rec.data.size())) {
      CFGLOG(func, LOG_W, "Attr[%u] out of memory", i);
      return false;
    }
    attributes.push_back(std::move(attr));
    // The address lists are already filled at this point, which TUNNEL_IS_PRIMARY relies on when
    // it checks dnsServers.
    ApplyAttribute(func, i, *attributes.back());
  }
  return true;
}

// Codes that are only logged keep their value in attributes, where FindAttribute can find it
// (HTTP_PROXY in particular). ADDRESS_POOL and EXTENSIONS take only string types, and NCR_PREF,
// DISABLE_DDNS and TUNNEL_IS_PRIMARY only binary types. SSL_MTU takes either.
void TunnelConfig::ApplyAttribute(const char* func, uint32_t index, const ProtoAttribute& attr) {
  const auto value = attr.value.View();
  // A view over the stored bytes with no closing NUL assumed; it lasts as long as attr.
  const std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
  switch (attr.code) {
    case CFG_ATTR_AM_ID:
      CFGLOG(func, LOG_D, "Attr[%u]<AM_ID>", index);
      break;
    case CFG_ATTR_HTTP_PROXY:
      CFGLOG(func, LOG_D, "Attr[%u]<HTTP_PROXY>", index);
      break;
    // Forwarded to the user interface as they came: the service never runs,
    // expands or interprets them.
    case CFG_ATTR_RUN_PROGRAM:
      CFGLOG(func, LOG_D, "Attr[%u]<RUN_PROGRAM>", index);
      break;
    case CFG_ATTR_RUN_PARAMETERS:
      CFGLOG(func, LOG_D, "Attr[%u]<RUN_PARAMETERS>", index);
      break;
    case CFG_ATTR_RUN_DIRECTORY:
      CFGLOG(func, LOG_D, "Attr[%u]<RUN_DIRECTORY>", index);
      break;
    case CFG_ATTR_SHOW_ASSIST_BUTTON:
      CFGLOG(func, LOG_D, "Attr[%u]<ASSIST_BUTTON>", index);
      break;
    case CFG_ATTR_ADDRESS_POOL:
      if (attr.binary) break;
      addressPool.assign(text);
      // NAT is matched case-sensitively at the start of the pool text.
      natPool = addressPool.starts_with("NAT");
      CFGLOG(func, LOG_D, "Attr[%u]ADDRESS_POOL[%s] NAT[%s]", index, addressPool.c_str(), YesNo(natPool));
      break;
    case CFG_ATTR_NCR_PREF:
      if (!attr.binary) break;
      // Only a first byte of exactly 1 turns the flag on; 0, 2 or an empty value turn it off.
      userPrefAllowed = !value.empty() && value[0] == 1;
      CFGLOG(func, LOG_D, "Attr[%u]USER PREF[%s]", index, YesNo(userPrefAllowed));
      break;
    case CFG_ATTR_DISABLE_DDNS:
      if (!attr.binary) break;
      // VELM_DISABLE_DDNS in the extensions sets the same flag, so whichever is applied last wins.
      ddnsDisabled = !value.empty() && value[0] == 1;
      CFGLOG(func, LOG_D, "Attr[%u]Disable-DDNS[%s]", index, YesNo(ddnsDisabled));
      break;
    case CFG_ATTR_EXTENSIONS: {
      CFGLOG(func, LOG_D, "Attr[%u]<EXTENSIONS>", index);
      if (attr.binary) break;
      ParseExtensionAttributes(text);
      const std::string shown(text);
      CFGLOG(func, LOG_D, "Attr[%u]EXT ATTR[%s]", index, shown.c_str());
      break;
    }
    case CFG_ATTR_SSL_MTU:
      // One byte cannot hold an MTU; such a value proposes nothing.
      if (value.size() < 2) {
        CFGLOG(func, LOG_D, "Attr[%u] SSL_MTU short<%u>", index, static_cast<unsigned>(value.size()));
        break;
      }
      // Big-endian, and bytes after the second are ignored. Example: 0x05 0xDC gives 1500.
      sslMtu = static_cast<uint16_t>((value[0] << 8) | value[1]);
      CFGLOG(func, LOG_D, "Attr[%u] SSL_MTU[%u]", index, sslMtu);
      break;
    case CFG_ATTR_TUNNEL_IS_PRIMARY: {
      if (!attr.binary) break;
      const bool oP = !value.empty() && value[0] == 1;
      // Needs platform support, the flag and at least one DNS server from the address lists.
      overridePrimary = OSUtil::SupportsOverridePrimary() && oP && !dnsServers.empty();
      CFGLOG(func, LOG_D, "Override-Primary[%u - %s] oP<%u> dnC<%u>", OSUtil::SupportsOverridePrimary() ? 1u : 0u,
             YesNo(overridePrimary), oP ? 1u : 0u, static_cast<unsigned>(dnsServers.size()));
      break;
    }
    default:
      CFGLOG(func, LOG_D, "Attr[%u] Unhandled[%u]", index, attr.code);
      break;
  }
}

// Reads one capability reply record. Unlike the config loop, an unknown data type is a failure
// here. An empty value succeeds without storing anything, and bytes after the record are not
// looked at.
bool TunnelConfig::GetBuffer(std::span<const uint8_t> record) {
  SpanReader r(record);
  OptionRecordView rec;
  const RecordStatus status = ReadOptionRecord(r, &rec);
  if (status == RecordStatus::kStopType) {
    VQLOG(LOG_D, "UNKNOWN DATA_TYPE[%u]", rec.dataType);
    return false;
  }
  if (status == RecordStatus::kShort) {
    VQLOG(LOG_W, "record<%u> does not fit", static_cast<unsigned>(record.size()));
    return false;
  }
  if (rec.data.empty()) return true;
  auto attr = std::make_unique<ProtoAttribute>();
  attr->origin = kAttrOriginCapability;
  attr->code = rec.code;
  attr->binary = IsBinaryType(rec.dataType);
  if (!attr->value.Assign(rec.data.data(), rec.data.size())) return false;
  attributes.push_back(std::move(attr));
  return true;
}

// The text is newline-separated name=value lines, and a line that SplitList does not break into
// exactly two pieces is skipped. Names are upper-cased before lookup; values are kept as sent.
void TunnelConfig::ParseExtensionAttributes(std::string_view text) {
  std::vector<std::string> lines;
  SplitList(text, "\n", &lines);
  for (const auto& line : lines) {
    std::vector<std::string> pieces;
    SplitList(line, "=", &pieces);
    if (pieces.size() != 2) continue;
    std::string name = pieces[0];
    for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The value shown to the user is the one in force: a later line for a
    // name replaces the earlier one, as it does for the flag it sets.
    extAttributes.insert_or_assign(name, pieces[1]);
    ApplyExtensionAttribute(name, pieces[1]);
  }
}

// Values go through strtol, and the flags differ in their test. DISABLE_DDNS and OVERRIDE_PRIMARY
// turn on above 0, and SPLIT_DNS and RIP_NO_PJS only at exactly 1. DONOT_ROUTE_DNS,
// NO_PROXY_PRIMARY and DISABLE_DYNAMIC_EXCLUSIONS turn their setting off only at exactly 1.
// Example: VELM_DONOT_ROUTE_DNS=2 leaves routeDnsHosts true.
void TunnelConfig::ApplyExtensionAttribute(const std::string& name, const std::string& value) {
  const char* func = "ParseExtensionAttributes";
  const long number = NumberOf(value);
  if (name == "VELM_DISABLE_DDNS") {
    ddnsDisabled = number > 0;
    CFGLOG(func, LOG_D, "Disable-DDNS[%s]", YesNo(ddnsDisabled));
  } else if (name == "VELM_DNSSUFFIX_MODE") {
    CFGLOG(func, LOG_D, "DNSSuffixMode[%d]", static_cast<int>(number));
  } else if (name == "VELM_OVERRIDE_PRIMARY") {
    const bool oP = number > 0 && OSUtil::SupportsOverridePrimary();
    // As with the TUNNEL_IS_PRIMARY attribute, at least one DNS server must already have been
    // read.
    overridePrimary = oP && !dnsServers.empty();
    CFGLOG(func, LOG_D, "Override-Primary<%s>[%s] oP<%u> dnC<%u>", value.c_str(), YesNo(overridePrimary),
           oP ? 1u : 0u, static_cast<unsigned>(dnsServers.size()));
  } else if (name == "VELM_DONOT_ROUTE_DNS") {
    routeDnsHosts = number != 1;
    CFGLOG(func, LOG_D, "DnsRoute[%s]", YesNo(routeDnsHosts));
  } else if (name == "VELM_ENABLE_SPLIT_DNS") {
    splitDns = number == 1;
    CFGLOG(func, LOG_D, "SplitDnsOn[%s]", YesNo(splitDns));
  } else if (name == "VELM_HELP_URL") {
    CFGLOG(func, LOG_D, "HelpUrl[%s]", value.c_str());
  } else if (name == "VELM_RIP_NO_PJS") {
    noProxyJs = number == 1;
    CFGLOG(func, LOG_D, "NoProxyJS[%s]", YesNo(noProxyJs));
  } else if (name == "VELM_NO_PROXY_PRIMARY") {
    proxyPrimary = number != 1;
    CFGLOG(func, LOG_D, "ProxyPrimary[%s]", YesNo(proxyPrimary));
  } else if (name == "VELM_NO_ROUTE_EXCLUDES") {
    const bool capable = OSUtil::SupportsNoRouteExcludes();
    // This can only set ipWOExclude, never clear it. Without platform support the value is logged
    // and has no effect.
    if (number == 1 && capable) ipWOExclude = true;
    CFGLOG(func, LOG_D, "NoREX[%u - %s]", capable ? 1u : 0u, YesNo(number == 1));
  } else if (name == "VELM_DISABLE_DYNAMIC_EXCLUSIONS") {
    dynamicExclusions = number != 1;
    CFGLOG(func, LOG_D, "DynamicExclusionsOn[%s]", YesNo(dynamicExclusions));
  } else {
    CFGLOG(func, LOG_D, "Unhandled Ext-Attr[%s = %s]", name.c_str(), value.c_str());
  }
}
