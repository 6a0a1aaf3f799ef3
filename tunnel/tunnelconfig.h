// The configuration of one tunnel: what the appliance sent in its capability
// reply and configuration message, and what the client derived from it (the
// resource model that decides what goes into the tunnel, the proxy and PAC
// state, the user's own rules).
//
// One object per tunnel session, held by the VpnTunnel from construction to
// destruction; between connections it is emptied with ResetTunnelConfig
// instead of being rebuilt.
//
// Threads: the tunnel thread writes almost every field. The main thread adds
// user rules before a connection starts, reads the configuration during the
// TUNNELCONFIG step (ordered by the state handshake) and otherwise reaches
// the object only under the VpnTunnel's lock. There is no lock of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/espconfig.h"
#include "common/log.h"
#include "common/spanreader.h"
#include "common/streambuf.h"
#include "common/vqdns.h"
#include "common/vqresource.h"
#include "tunnel/pacfile.h"

class VQMutex;

class Transport;
class Url;
class VQPoller;

// ---- tunnel modes (value = position in the list) ----
#define QV_TUNNEL_MODE_LIST(X)  \
  X(MODE_REDIR_ALL_NON_LOCAL)   \
  X(MODE_SPLIT_TUNNEL)          \
  X(MODE_REDIR_ALL)             \
  X(MODE_SPLIT_TUNNEL_NON_LOCAL)

enum TunnelMode : uint8_t {
#define QV_MODE_ENUM(name) name,
  QV_TUNNEL_MODE_LIST(QV_MODE_ENUM)
#undef QV_MODE_ENUM
};
inline constexpr const char* kTunnelModeNames[] = {
#define QV_MODE_NAME(name) #name,
    QV_TUNNEL_MODE_LIST(QV_MODE_NAME)
#undef QV_MODE_NAME
};
static_assert(std::size(kTunnelModeNames) == MODE_SPLIT_TUNNEL_NON_LOCAL + 1);

// A value past the list is logged as mode 0.
inline const char* TunnelModeName(uint32_t mode) {
  return mode < std::size(kTunnelModeNames) ? kTunnelModeNames[mode] : kTunnelModeNames[0];
}
inline bool IsSplitMode(uint32_t mode) {
  return mode == MODE_SPLIT_TUNNEL || mode == MODE_SPLIT_TUNNEL_NON_LOCAL;
}
inline bool IsNonLocalMode(uint32_t mode) {
  return mode == MODE_REDIR_ALL_NON_LOCAL || mode == MODE_SPLIT_TUNNEL_NON_LOCAL;
}

// ---- attribute codes of the configuration message (code = position) ----
#define QV_CFG_ATTR_LIST(X)        \
  X(CFG_ATTR_UNKNOWN)              \
  X(CFG_ATTR_AM_ID)                \
  X(CFG_ATTR_HTTP_PROXY)           \
  X(CFG_ATTR_RUN_PROGRAM)          \
  X(CFG_ATTR_RUN_PARAMETERS)       \
  X(CFG_ATTR_RUN_DIRECTORY)        \
  X(CFG_ATTR_ADDRESS_POOL)         \
  X(CFG_ATTR_NCR_PREF)             \
  X(CFG_ATTR_SHOW_ASSIST_BUTTON)   \
  X(CFG_ATTR_DISABLE_DDNS)         \
  X(CFG_ATTR_EXTENSIONS)           \
  X(CFG_ATTR_SSL_MTU)              \
  X(CFG_ATTR_RESUMPTION_DATA)      \
  X(CFG_ATTR_TUNNEL_IS_LINKED)     \
  X(CFG_ATTR_TUNNEL_IS_PRIMARY)

enum CfgAttr : uint16_t {
#define QV_CFG_ENUM(name) name,
  QV_CFG_ATTR_LIST(QV_CFG_ENUM)
#undef QV_CFG_ENUM
};
inline constexpr const char* kCfgAttrNames[] = {
#define QV_CFG_NAME(name) #name,
    QV_CFG_ATTR_LIST(QV_CFG_NAME)
#undef QV_CFG_NAME
};
static_assert(std::size(kCfgAttrNames) == 15 && CFG_ATTR_TUNNEL_IS_PRIMARY == 14);

inline const char* CfgAttrName(uint32_t code) {
  return code < std::size(kCfgAttrNames) ? kCfgAttrNames[code] : kCfgAttrNames[0];
}

// Where an attribute came from.
inline constexpr uint32_t kAttrOriginCapability = 0;
inline constexpr uint32_t kAttrOriginConfig = 1;

// One option record of the capability reply or attribute of the configuration
// message, as kept in TunnelConfig::attributes (owned by that list).
struct ProtoAttribute {
  uint32_t origin = kAttrOriginConfig;
  uint16_t code = 0;
  bool binary = false;  // data type BINARY or BINARY32
  StreamBuf value;      // the data bytes only: no padding, no added NUL
};

class TunnelConfig {
 public:
  static constexpr uint16_t kDefaultMtu = 1492;
  // Lists the StartTunnel answer counts in one byte never grow past this.
  static constexpr size_t kMaxListEntries = 255;
  // Names of the PAC files in the proxy directory.
  static constexpr const char* kLocalPacFile = ".Local.pac";
  static constexpr const char* kRipPacFile = ".RIP.pac";
  static constexpr const char* kVpnPacFile = ".VantorelConnect.pac";

  TunnelConfig();
  // Runs ResetTunnelConfig (the PAC files go too).
  ~TunnelConfig();
  TunnelConfig(const TunnelConfig&) = delete;
  TunnelConfig& operator=(const TunnelConfig&) = delete;

  // Back to the values of a new object for the next connection, and the
  // three PAC files deleted (as the real user). Only the LAN-route records,
  // which the route removal empties, are left alone.
  void ResetTunnelConfig();

  // ---- setters of the tunnel protocol engine (tunnel thread) ----
  void SetTunnelID(uint32_t id) {
    VQLOG(LOG_D, "tunnelId<%u>", id);
    tunnelId = id;
  }
  void SetCmpTH(uint32_t threshold) {
    VQLOG(LOG_D, "th<%u>", threshold);
    cmpThreshold = threshold;
  }
  void SetLz4Enabled(bool on) {
    VQLOG(LOG_D, "lz[%u --> %u]", lz4Enabled ? 1u : 0u, on ? 1u : 0u);
    lz4Enabled = on;
  }
  void SetGcmEnabled(bool on) {
    VQLOG(LOG_D, "enb<%u>", on ? 1u : 0u);
    gcmEnabled = on;
  }
  void SetCanSuspendEsp(bool on) {
    VQLOG(LOG_D, "enb<%u>", on ? 1u : 0u);
    canSuspendEsp = on;
  }
  void SetTunnelMtu(uint16_t mtu) {
    VQLOG(LOG_D, "mtu[%u - %u]", tunnelMtu, mtu);
    tunnelMtu = mtu;
  }

  // ---- the configuration message (tunnel thread) ----
  // Read a CLIENT_CONFIG body (the bytes after the protocol header) of
  // protocol version 1.2 / 1.1 into this object; they only add. Reading stops
  // at the first entry or record that does not fit the body; what was read
  // before stays. True when the body held everything its counts announce;
  // false when it was shorter than its fixed part (nothing taken) or ended
  // early.
  bool SetTunnelConfig(std::span<const uint8_t> body);
  bool SetTunnelConfig_v1(std::span<const uint8_t> body);
  // Keeps one whole option record of the capability reply (origin 0) when
  // its data is not empty. False when nothing could be kept from it: a data
  // type a reader stops at (logged "UNKNOWN DATA_TYPE[%u]") or lengths that
  // do not fit the record.
  bool GetBuffer(std::span<const uint8_t> record);
  // Applies the lines "NAME=value" of a CFG_ATTR_EXTENSIONS text. A name
  // given twice: the later line is applied and is the value kept.
  void ParseExtensionAttributes(std::string_view text);

  // ---- resource rules ----
  // Turns one rule ("KEY=value") into resource-table entries; addresses of a
  // family that is not allowed are passed over. False when the rule was
  // refused (logged); true when it parsed, even if nothing was added.
  bool ParseResource(const std::string& rule, bool ipv4Allowed, bool ipv6Allowed);
  // Keeps one user rule text, once; parsed by the mode set-up. Main thread,
  // before the connection starts.
  void AddUserRule(const std::string& rule);

  // ---- browser proxy and PAC files (tunnelconfig_pac.cpp) ----
  // The proxy directory <program home>/library/proxy (mode 0700, a looser
  // one tightened), the missing library level made as the real user. Empty when the program has no home of its
  // own (no application directory yet, or one that is not the user's).
  void GetProxyDir(std::string* out);
  // text parsed into url, "https://" put in front when it holds no "://".
  static void CrackHttpsUrl(Url* url, const std::string& text);
  // Tunnel thread, at CLIENT_CONFIG: ".Local.pac" from the user's own proxy
  // settings (downloaded from their PAC URL, or written from their script)
  // while proxy use is on; no file when neither is given or the download
  // fails. The download pumps poller (the caller's own) until it ends.
  // The overload with a copy of the transport's settings reads no field of
  // this configuration but the download time-out, so the tunnel thread runs
  // it without the tunnel lock. abandon, when given, is asked before every
  // poll pass of the download: true ends it there (no file).
  void DoLocalProxyConfig(VQPoller* poller, Transport* transport);
  void DoLocalProxyConfig(VQPoller* poller, const pac::TransportInfo& info,
                          const std::function<bool()>& abandon = {});
  // Main thread, once after the tunnel is up: only while hasProxy, fetches
  // the appliance's remote-access PAC (".RIP.pac", through the tunnel) when
  // one is named and writes the combined file. Answers the new hasProxy:
  // true when the combined file was written. The overload with a Transport
  // reads it directly; the main thread passes a copy taken under the
  // tunnel's lock instead, and that lock: this configuration is read and
  // written under it, but the remote download runs without it. A reset
  // during the download drops its result (false, no file).
  bool DoProxyConfig(VQPoller* poller, Transport* transport);
  bool DoProxyConfig(VQPoller* poller, const pac::TransportInfo& info, VQMutex* lock = nullptr);
  // The combined file of the split modes / the redirect-all modes in dir
  // (the proxy directory with its final "/"); true when it was written.
  bool DoPacMagic(const pac::TransportInfo& info, const std::string& dir);
  bool DoRAPacMagic(const pac::TransportInfo& info, const std::string& dir);
  // The split-mode file without the remote-access PAC; the new hasProxy.
  bool DoProxyConfigWORip(Transport* transport);
  // Test seams of the proxy set-up: stands in for WaitForVpnIff when set,
  // and the time-out of each PAC download in seconds.
  bool (*vpnIffWaitHook)(TunnelConfig* config, int seconds, uint32_t address) = nullptr;
  int pacDownloadTimeoutSec = pac::kDownloadTimeoutSec;

  // ---- read helpers ----
  // A virtual address is present when its address bytes are not all zero.
  bool HasVip4() const;
  bool HasVip6() const;
  // The first attribute of the configuration message with this code; null
  // when there is none.
  const ProtoAttribute* FindAttribute(uint16_t code) const;

  // ---- fields (Parts that fill them write them directly) ----
  uint32_t tunnelId = 0;
  SockAddrBuf vip4;  // AF_INET, port 0, address in network order
  SockAddrBuf vip6;  // AF_INET6, port 0
  uint32_t vip4Prefix = 0;
  uint16_t configWord = 0;  // first word of the body, host order; no meaning
  uint8_t mode = 0;         // TunnelMode in force; the mode set-up may change it
  uint8_t modeReceived = 0; // as the appliance sent it
  uint16_t tunnelMtu = kDefaultMtu;
  uint16_t sslMtu = 0;  // from CFG_ATTR_SSL_MTU; 0 = none proposed
  uint32_t idleTimeout = 0;  // seconds; 0 = no idle time-out
  uint32_t cmpThreshold = 0;
  EspConfig espConfig;
  bool lz4Enabled = false;
  bool gcmEnabled = false;
  bool canSuspendEsp = false;
  std::vector<SockAddrBuf> dnsServers;   // IPv4 and IPv6, message order
  std::vector<SockAddrBuf> winsServers;  // IPv4
  std::vector<std::string> dnsSuffixes;  // message order
  // Capability options (origin 0) followed by configuration attributes
  // (origin 1), in arrival order.
  std::vector<std::unique_ptr<ProtoAttribute>> attributes;
  std::string addressPool;
  bool natPool = false;          // addressPool begins with "NAT"
  bool userPrefAllowed = false;  // the user's mode choice and rules may apply
  bool ddnsDisabled = false;
  bool overridePrimary = false;  // the tunnel's DNS takes over from the primary interface
  bool routeDnsHosts = true;     // addresses learnt for tunnel names get host routes
  bool servFailOthers = true;    // names that are no tunnel resource get SERVFAIL
  bool splitDns = false;
  bool noProxyJs = false;
  bool proxyPrimary = true;
  bool excludeRulesSeen = false;  // an EXCLUDE_ rule was taken
  bool dynamicExclusions = true;
  bool redirectAllRule = false;   // the rule "RANGE=1.0.0.0,255.255.255.255" came
  bool hasProxy = false;          // a browser proxy configuration is in play
  std::string pacUrl;             // URL of the combined PAC file
  std::string pacJs;              // the script last written into it
  bool ripPacUsed = false;
  std::string ripPacUrl;          // the appliance's remote-access PAC
  std::vector<std::string> searchSuffixes;  // resolver search domains of the primary interface
  // Extension attributes by upper-cased name.
  std::map<std::string, std::string> extAttributes;
  // The user's rules, each text once, in the order they came.
  std::vector<std::string> userRules;

  // ---- resource model (begin)
  // The IP tables, the host resources, the lookups and the mode set-up.
  // Tables are edited on the tunnel thread while the configuration is read
  // and by DoModeResourceConfig, then only read (and the caches written) by
  // the lookups; the main thread reads the tables after TUNNELCONFIG.
  using IpTable = std::list<std::unique_ptr<IpResource>>;
  using Ip6Table = std::list<std::unique_ptr<Ip6Resource>>;
  using HostList = std::vector<HostResource*>;  // not owning

  // The local networks, first hop and proxy flag that the mode set-up reads;
  // the ClientConfig overload fills it, tests give their own interface lists.
  struct ModeInputs {
    uint32_t ncrMode = 0;  // 1 or 2: the user's mode choice; other values none
    const std::vector<std::unique_ptr<IffEntry>>* interfaces = nullptr;  // not owned
    SockAddrBuf firstHop;  // the proxy when the connection uses one, else the appliance
    bool useProxy = false; // the process-wide proxy flag
  };

  IpTable ipResources;    // table order: insertion, then IpResourceLess after set-up
  Ip6Table ip6Resources;  // insertion order
  std::vector<std::unique_ptr<HostResource>> hostResources;
  std::map<uint8_t, HostList> hostsByLabels;    // domain flag 0, by label count
  std::map<uint8_t, HostList> domainsByLabels;  // domain flag 1
  // The add-IPv4 routine: false = AddIpResource, true = AddIpResourceWOExclude.
  // Set by VELM_NO_ROUTE_EXCLUDES; not reset.
  bool ipWOExclude = false;

  // The add-IPv4 routine (kind, address, mask; host order).
  void AddIpv4(uint32_t kind, uint32_t address, uint32_t mask) {
    if (ipWOExclude)
      AddIpResourceWOExclude(kind, address, mask);
    else
      AddIpResource(kind, address, mask);
  }
  void AddIpResource(uint32_t kind, uint32_t address, uint32_t mask);
  void AddIpResourceWOExclude(uint32_t kind, uint32_t address, uint32_t mask);
  void ShatterIpResource(uint32_t kind, uint32_t address, uint32_t mask);
  // Every address from first to last as aligned blocks through the add-IPv4 routine.
  void AddIpRange(uint32_t kind, uint32_t first, uint32_t last);
  void AddIp6Resource(uint32_t kind, const uint8_t* address, uint8_t prefix);
  void AddIp6Range(uint32_t kind, const uint8_t* first, const uint8_t* last);
  void RemoveIpResourceE(uint32_t address, uint32_t mask = 0xffffffffu);
  void RemoveIp6ResourceE(const uint8_t* address, uint8_t prefix);
  // Removes every IPv4 entry lying inside [address & mask, address | ~mask].
  void RemoveIpResource(uint32_t address, uint32_t mask);
  // Larger start first, then smaller end, then include before exclude.
  static bool IpResourceLess(const IpResource& a, const IpResource& b);
  // The blocks of [first, last] as new records appended to out (no checks, no log).
  static void SplitIpRange(uint32_t kind, uint32_t first, uint32_t last,
                           std::vector<std::unique_ptr<IpResource>>* out);

  // A refused name (too long, a label too long) is logged and not stored.
  void AddHostResource(uint32_t kind, bool domain, const std::string& name);

  // Lookups (tunnel thread; they fill the caches). The IPv4 answer is that of
  // the table in its sorted order, whether or not the set-up has run yet.
  uint32_t IPResourceLookUp(uint32_t address, bool useCache);
  uint32_t IPResourceLookUp(const uint8_t* address, bool useCache);
  bool RouteIp(uint32_t address);
  bool RouteIp(const uint8_t* address);
  uint32_t HostResourceLookUp(const std::string& name, bool useCache);
  bool RouteHost(const std::string& name, uint32_t address);
  bool RouteHost(const std::string& name, const uint8_t* address);
  bool ExRouteHost(const std::string& name, uint32_t address);
  bool ExRouteHost(const std::string& name, const uint8_t* address);
  bool IsHostSupplemental(const std::string& name);

  // The mode set-up, once per configuration.
  void DoModeResourceConfig(const ClientConfig& client);
  void DoModeResourceConfig(const ModeInputs& in);
  void SplitRemoveGW(uint32_t address, uint32_t mask, uint32_t gateway);
  // Sorts the host lists (host order) and ipResources (IpResourceLess).
  void SortResources();

  // Empties the tables, the host lists, the caches and the host sets
  // (ResetTunnelConfig); the add-IPv4 routine stays.
  void ResetResourceModel();

  // Entries of the bounded lookup caches; past it a cache starts again empty.
  static constexpr size_t kMaxCacheEntries = 16384;
  size_t GetIpCacheSize() const { return ipCache_.size(); }
  size_t GetHostCacheSize() const { return hostCache_.size(); }

 private:
  using IpIndex = std::unordered_map<uint64_t, std::vector<IpTable::iterator>, SeededU64Hash>;
  using Ip6Key = std::array<uint8_t, 17>;  // masked address, prefix
  using Ip6Index = std::unordered_map<Ip6Key, std::vector<Ip6Table::iterator>, SeededBytesHash<17>>;
  using HostMap = std::unordered_map<std::string, HostList, SeededNameHash, std::equal_to<>>;

  void AppendIp(uint32_t kind, uint32_t start, uint32_t mask, const char* tag);
  void EraseIp(IpTable::iterator it);
  // The first entry (table order, kind not 0) that covers / is exactly [first, last].
  IpTable::iterator FindIpCover(uint32_t first, uint32_t last);
  IpTable::iterator FindIpExact(uint32_t first, uint32_t last);
  bool IsIpSkipped(uint32_t kind, uint32_t address, uint32_t mask, const char* func);
  void AddIpBlocks(uint32_t kind, uint32_t first, uint32_t last, bool woExclude);
  Ip6Table::iterator FindIp6Exact(const Ip6Addr& masked, uint8_t prefix);
  void EraseIp6(Ip6Table::iterator it);
  uint32_t LookUpIp4Tables(uint32_t address, uint32_t* blockMask);
  void BuildIpSegments();
  const Ip6Resource* LookUpIp6Tables(const Ip6Addr& address) const;
  void BuildHostIndex();
  uint32_t MatchHostLists(const std::string& name, uint8_t labels, const char** which);
  uint32_t MatchHostListsLinear(const std::string& name, uint8_t labels, const char** which) const;
  bool IncludesIpResource(uint32_t start, uint32_t end, uint32_t address);
  void IncludeLocalNetwork(uint32_t start, uint32_t end, uint32_t lo, uint32_t hi, uint32_t gw);
  void ExcludeFirstHop(const SockAddrBuf& hop);
  void ApplyProxyAttribute(const ProtoAttribute& attr);
  void AddCatchAll(uint32_t kind);
  void ParseUserRules();

  HashSeed seed_;
  uint64_t nextOrder_ = 0;
  IpIndex ipIndex_{0, SeededU64Hash{&seed_}};
  std::array<uint32_t, 33> ipPrefixCount_{};
  // The IPv4 answers flattened into disjoint segments for a binary search;
  // rebuilt on the first lookup after a change of the table.
  struct IpSegment {
    uint32_t blockStart, blockMask;
    uint32_t kind;  // 0: no entry covers the segment
  };
  bool ipSegmentsDirty_ = true;
  std::vector<uint32_t> segmentFrom_;
  std::vector<IpSegment> segments_;
  Ip6Index ip6Index_{0, SeededBytesHash<17>{&seed_}};
  std::array<uint32_t, 129> ip6PrefixCount_{};
  // The name index, rebuilt on the first lookup after a change.
  bool hostIndexDirty_ = true;
  std::unordered_map<std::string, HostResource*, SeededNameHash, std::equal_to<>> exactHosts_{
      0, SeededNameHash{&seed_}};
  // Wildcard host names under their most selective literal part: label count,
  // label index, then "L" and a literal label, or "P"/"S" and the literal
  // prefix/suffix of a wildcard label (whose lengths in use wildLens_ keeps).
  HostMap wildHosts_{0, SeededNameHash{&seed_}};
  std::unordered_map<uint32_t, std::array<uint64_t, 2>> wildLens_;
  std::map<uint8_t, HostList> wildNoLiteral_;
  HostMap domainIndex_{0, SeededNameHash{&seed_}};
  // Lookup caches (bounded; answers 0 included) and the once-only host sets.
  std::unordered_map<uint64_t, uint8_t, SeededU64Hash> ipCache_{0, SeededU64Hash{&seed_}};
  std::unordered_map<Ip6Addr, uint8_t, SeededBytesHash<16>> ip6Cache_{0, SeededBytesHash<16>{&seed_}};
  std::unordered_map<std::string, uint8_t, SeededNameHash, std::equal_to<>> hostCache_{
      0, SeededNameHash{&seed_}};
  std::unordered_set<uint64_t, SeededU64Hash> routedIp4_{0, SeededU64Hash{&seed_}};
  std::unordered_set<uint64_t, SeededU64Hash> excludedIp4_{0, SeededU64Hash{&seed_}};
  std::unordered_set<Ip6Addr, SeededBytesHash<16>> routedIp6_{0, SeededBytesHash<16>{&seed_}};
  std::unordered_set<Ip6Addr, SeededBytesHash<16>> excludedIp6_{0, SeededBytesHash<16>{&seed_}};

 public:
  // ---- resource model (end)

  // ---- host interface (begin)
  // Routes installed past the tunnel through the local network, one record
  // per route request (a refused one included), so that the route removal
  // of the interface's take-down finds them. Filled and emptied by
  // VpnInterface only; ResetTunnelConfig leaves them alone.
  std::vector<std::unique_ptr<IpResource>> lanRoutes;    // start AND mask, mask
  std::vector<std::unique_ptr<Ip6Resource>> lanRoutes6;  // address, prefix, text

  // An interface that is up holds vip4 or vip6. address: the host-order
  // IPv4 address the primary interface is chosen toward (0: none). Any thread.
  bool IsVpnIffUp(uint32_t address) const;
  // Polls IsVpnIffUp every 100 ms for up to seconds; true as soon as it
  // answers true. A signal does not cut the wait short. 0 seconds: false.
  // With a lock, each check is made under it (and only the check).
  bool WaitForVpnIff(int seconds, uint32_t address, VQMutex* lock = nullptr) const;
  // The remote-access PAC into ripPath (resolve, tunnel interface up, bound
  // download), called without lock held; the fields it reads are read under it.
  bool FetchRipPac(VQPoller* poller, const std::string& ripUrl, const std::string& ripPath,
                   const pac::TransportInfo& info, const std::string& bind, VQMutex* lock);
  // Counts ResetTunnelConfig calls, so that work done without the lock can
  // tell that the configuration it started from is gone.
  uint64_t resets_ = 0;
  // The host's routes hold one whose IPv4 destination is address (host order).
  bool HasRoute(uint32_t address) const;
  // ---- host interface (end)

 private:
  bool ReadConfigBody(std::span<const uint8_t> body, bool v12);
  void ApplyAttribute(const char* func, uint32_t index, const ProtoAttribute& attr);
  void ApplyExtensionAttribute(const std::string& name, const std::string& value);
  void DeletePacFiles();
  // The mode set-up's PAC location: the old combined file deleted, pacUrl set.
  void SetPacLocation();
  bool DownloadPac(VQPoller* poller, const std::string& url, const std::string& path,
                   const pac::TransportInfo& info, const std::string& bindHost, int32_t* code,
                   const std::function<bool()>& abandon = {});
};
