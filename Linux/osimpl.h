// OSUtil: the one object through which the process asks the Linux host what it
// is and does host-specific work (routes, interfaces, processes, the machine
// serial), plus the process-wide object registry.
//
// Conventions of every operation here: they answer a bool, a count or a value
// and log their own failures; lists they fill are appended to, never cleared,
// and what they append belongs to the caller. None of them throws.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/vqthread.h"

// One route of OSUtil::GetRouteList.
struct RouteEntry {
  uint8_t family = 0;           // AF_INET or AF_INET6, as the route message says
  sockaddr_storage dest{};      // all zeros for a default route
  uint32_t destLen = sizeof(sockaddr_storage);
  sockaddr_storage gateway{};   // all zeros when the route has no gateway
  uint32_t gatewayLen = sizeof(sockaddr_storage);
  uint8_t prefixLen = 0;
  uint32_t mask = 0;            // IPv4 mask of prefixLen, host order
  uint32_t flags = 0;           // RTF_* route flags (0 from the netlink dump)
  bool noGateway = true;
  std::string ifName;           // empty when the route names no output interface
  // Where the route lives; the dump fills them, callers may ignore them.
  uint32_t table = 0;
  uint32_t priority = 0;
  uint8_t type = 0;             // RTN_*
};
using RouteList = std::vector<std::unique_ptr<RouteEntry>>;

// The seven address lists of an IffEntry, in wire order.
enum IffListIndex : int {
  IFF_LIST_ADDRS = 0,     // the entry's own address (a copy)
  IFF_LIST_GATEWAYS = 1,  // gateways of the host's routes through this interface
  IFF_LIST_3 = 2,         // empty on this platform
  IFF_LIST_DNS = 3,       // IPv4 name servers, primary entry only
  IFF_LIST_5 = 4,
  IFF_LIST_6 = 5,
  IFF_LIST_7 = 6,
  IFF_LIST_COUNT = 7,
};
using SockAddrList = std::vector<sockaddr_storage>;

// One address of one interface in the list of OSUtil::GetIffList.
struct IffEntry {
  uint8_t family = 0;  // AF_INET or AF_INET6
  sockaddr_storage addr{};
  uint32_t addrLen = sizeof(sockaddr_storage);
  sockaddr_storage netmask{};
  uint32_t netmaskLen = sizeof(sockaddr_storage);
  sockaddr_storage broadAddr{};  // broadcast or point-to-point peer; zeros when none
  uint32_t broadAddrLen = sizeof(sockaddr_storage);
  sockaddr_storage defGateway{};  // gateway of a default route through this interface
  uint32_t defGatewayLen = sizeof(sockaddr_storage);
  uint8_t prefixLen = 0;
  // Owned copies throughout (list 1 holds a copy of addr, so entries may be
  // copied or merged without dangling pointers).
  std::array<SockAddrList, IFF_LIST_COUNT> lists;
  std::vector<std::string> dnsSearch;  // search domains, each once; primary only
  std::string name;
  std::string name2;  // left empty here
  bool primary = false;

  SockAddrList& addrList() { return lists[IFF_LIST_ADDRS]; }
  SockAddrList& gwList() { return lists[IFF_LIST_GATEWAYS]; }
  SockAddrList& dnsList() { return lists[IFF_LIST_DNS]; }
  const SockAddrList& addrList() const { return lists[IFF_LIST_ADDRS]; }
  const SockAddrList& gwList() const { return lists[IFF_LIST_GATEWAYS]; }
  const SockAddrList& dnsList() const { return lists[IFF_LIST_DNS]; }
};
using IffList = std::vector<std::unique_ptr<IffEntry>>;

class OSUtil {
 public:
  // The process-wide instance, built during static initialisation (before
  // main) and destroyed at exit before the Logger.
  static OSUtil& Instance();

  // Reads "/etc/os-release" (through HostPaths) and uname. Tests may build
  // their own instances; the process uses Instance().
  OSUtil();
  // Test seam: an object that has read nothing yet (see ParseOsRelease/ApplyUname).
  struct NoHostFacts {};
  explicit OSUtil(NoHostFacts) {}
  ~OSUtil();
  OSUtil(const OSUtil&) = delete;
  OSUtil& operator=(const OSUtil&) = delete;

  // ---- host facts (written by the constructor, read-only afterwards) ----
  const std::string& GetOSName() const { return osName_; }
  const std::string& GetOSVersion() const { return osVersion_; }
  const std::string& GetPlatform() const { return platform_; }
  const std::string& GetKernelVersion() const { return kernelVersion_; }
  const std::string& GetMachineName() const { return machineName_; }
  bool IsX86_64() const { return x86_64_; }
  bool IsArm64() const { return arm64_; }
  bool IsSystemStore() const { return systemStore_; }  // always false on Linux

  // True for "Linux" in any case, else when name equals the OS name (any case).
  bool IsOs(const char* name) const;

  // ---- object registry: pointer-sized key (compared by identity) -> object.
  // Objects are not owned. Any thread; the lock is held for the map operation
  // only, never while the caller uses the object it got.
  void RegistryInsert(const void* key, void* object);  // replaces an existing key
  void* RegistryLookup(const void* key) const;          // nullptr when absent
  void RegistryErase(const void* key);                  // missing key: nothing

  // ---- sockets and addresses ----
  // IP_MTU_DISCOVER := IP_PMTUDISC_DONT, and on an IPv6 socket also
  // IPV6_MTU_DISCOVER := IPV6_PMTUDISC_DONT. 0, or -1 on failure (logged at W).
  static int SockNoDF(int fd);
  // SO_RCVBUFFORCE := bytes, else SO_RCVBUF (capped by the host's limit); a
  // failure is logged at I and leaves the kernel's size. The bytes granted
  // (as asked: the kernel reads back twice them), or -errno. The first
  // socket of the process granted less is told in a W line with its size.
  static int SockReceiveBuffer(int fd, int bytes);
  // IP_RECVERR := 1 on an IPv4 socket, IPV6_RECVERR := 1 on an IPv6 one:
  // every ICMP or ICMPv6 error of the peer is pending (on IPv4 not only the
  // ones the kernel deems fatal) and also queued with its origin
  // (MSG_ERRQUEUE). Nothing on another family. 0, or -1 on failure (logged
  // at W).
  static int SockErrorQueue(int fd);
  // AF_INET: 4 bytes into a cleared sockaddr_in. Any other family: 16 bytes into
  // a cleared sockaddr_in6 (family AF_INET6). Port, flow label, scope 0.
  static void MakeSockAddr(uint16_t family, const void* raw, sockaddr_storage* out);
  // The netmask of prefix (0..32 for AF_INET, 0..128 otherwise; larger values
  // are clamped).
  static void MakeNetMask(uint16_t family, uint32_t prefix, sockaddr_storage* out);
  // "%s: %s\n" on standard output with the level letter; for lines written
  // before the log file is open.
  static void ConsolePrint(int level, const char* text);

  // ---- fixed answers on Linux: each ignores whatever its caller passes ----
  template <typename... A> static bool IsTrustedByOS(A&&...) { return false; }
  template <typename... A> static int GetOSPublicCerts(A&&...) { return 0; }
  template <typename... A> static int FindOSClientCerts(A&&...) { return 0; }
  template <typename... A> static int GetOSClientCert(A&&...) { return 0; }
  template <typename... A> static bool HasOSPrivateKey(A&&...) { return false; }
  template <typename... A> static int LoadOSCertAndKey(A&&...) { return 0; }
  template <typename... A> static int KeyChainOperation(A&&...) { return 0; }
  static bool SupportsNoRouteExcludes() { return true; }
  static bool SupportsOverridePrimary() { return true; }
  static bool SupportsSupplementalDns() { return false; }
  // End of Socket::InitSock; its result becomes the caller's.
  template <typename... A> static int InitSockHook(A&&...) { return 0; }
  // After every successful VQPoller::DoPoll pass.
  template <typename... A> static void PollHook(A&&...) {}

  // ---- routes (any thread; each call has its own sockets) ----
  // Appends one entry per IPv4/IPv6 route of every table (rtnetlink dump).
  // True when the list is not empty afterwards.
  static bool GetRouteList(RouteList* list);
  // Logs the host's routes at D under the title.
  static void LogRouteList(const char* title);
  // "[ifname] [dest/prefix] [gateway] [flags] [family]".
  static std::string RouteText(const RouteEntry& route);
  // Logs "%s %s" with the title and RouteText.
  static void Log(const RouteEntry& route, const char* title);

  // Adds (add true) or deletes one route; a non-AF_INET destination goes to
  // DoNetlinkRoute6. ifName may be null. Adds pass flags 0; deletes pass the
  // RouteEntry's flags. True when the route is in place (add) or gone (delete).
  //
  // An add that finds the same route already installed leaves the host's
  // route alone and remembers it, so the matching delete leaves it too. A
  // route we did not add is never removed: when an IPv6 add clashes with a
  // different route at priority 100, ours goes in at the next free priority
  // below (99, 98, ...: it wins without removing theirs) and later deletes
  // use that priority; when none is free, or for IPv4, the add fails (W).
  bool DoRoute4(const sockaddr* dest, const sockaddr* gateway, const char* ifName,
                uint32_t prefixLen, uint32_t flags, bool add);
  // As DoRoute4 with the IPv6 priority chosen by the caller (IPv4 routes keep
  // the ioctl's metric); a clash at that priority fails instead of moving.
  bool DoRouteAtMetric(const sockaddr* dest, const sockaddr* gateway, const char* ifName,
                       uint32_t prefixLen, uint32_t flags, bool add, uint32_t metric6);
  // The IPv6 priority DoRoute4 asks for first.
  static constexpr uint32_t kRoute6Metric = 100;
  // One acknowledged RTM_NEWROUTE / RTM_DELROUTE for an IPv6 route of the main
  // table (static, priority 100, with RTA_GATEWAY whenever a non-zero gateway
  // is given). True when the kernel acknowledged it.
  static bool DoNetlinkRoute6(const sockaddr* dest, const sockaddr* gateway, const char* ifName,
                              uint32_t prefixLen, uint32_t flags, bool add);
  // Forgets what DoRoute4 remembers of routes through a device that is gone
  // (the kernel removed its routes with it; its name may come back).
  void ForgetRoutesOf(const std::string& ifName);
  size_t RouteRecordCount();

  // Appends one IffEntry per usable address of every interface that is up,
  // marks the primary entry (the interface the kernel would use to reach
  // addr, a host-order IPv4 address, when wantSpecific; else the one of the
  // main table's default route) and gives it the resolver's IPv4 name servers
  // and search domains. True when the list is not empty.
  static bool GetIffList(IffList* list, bool skipLocal, uint32_t addr, bool wantSpecific);
  // The entry of list (from index `from` on) through which the kernel would
  // reach dest, an IPv4 or IPv6 address: one of dest's family on the route's
  // device, the one holding the route's preferred source when there is one.
  // A gateway of that route becomes the entry's default gateway when it has
  // none. Null without such a route or entry.
  static IffEntry* FindIffToward(IffList* list, size_t from, const sockaddr* dest);

  // ---- processes and machine serial (main thread) ----
  // Appends one name per process under /proc (first word of its cmdline, else
  // its stat name), and with realUids each one's real user id from its
  // status file (the same index; -1 when unknown). True when /proc could be read.
  static bool GetProcessList(std::vector<std::string>* list,
                             std::vector<long>* realUids = nullptr);
  // The machine serial: DMI product_uuid, the device tree's serial number on
  // arm64, else the HAL system UUID; trimmed and cached once found.
  bool GetOSSerial(std::string* out);
  bool GetDeviceSerial(std::string* out) { return GetOSSerial(out); }
  bool GetEquipmentID(std::string* out) { return GetOSSerial(out); }

  // Test seam: parse os-release text and machine facts as the constructor does.
  void ParseOsRelease(const std::string& path);
  void ApplyUname(const char* sysname, const char* release, const char* nodename,
                  const char* machine);

 private:
  // A route an add installed (OURS, at metric), or the very route we asked
  // for met already installed (KEPT: our delete must leave it).
  struct RouteRecord {
    enum Kind { OURS, KEPT } kind = OURS;
    uint8_t family = 0;
    uint8_t dest[16] = {};
    uint8_t gateway[16] = {};
    uint32_t prefixLen = 0;
    std::string ifName;
    uint32_t metric = 0;  // IPv6 priority of the route
  };
  bool DoRouteLocked(const sockaddr* dest, const sockaddr* gateway, const char* ifName,
                     uint32_t prefixLen, uint32_t flags, bool add, uint32_t metric6,
                     bool mayLower);
  bool HandleRouteExists(const RouteRecord& key, const sockaddr* dest, const sockaddr* gateway,
                         const char* ifName, uint32_t prefixLen, bool mayLower);
  RouteRecord* FindRecord(const RouteRecord& key);
  // 0 or a negative errno; log their own failures.
  static int DoRoute4Ioctl(const sockaddr* dest, const sockaddr* gateway, const char* ifName,
                           uint32_t prefixLen, uint32_t flags, bool add);
  static bool DoNetlinkRoute6(const sockaddr* dest, const sockaddr* gateway, const char* ifName,
                              uint32_t prefixLen, uint32_t flags, bool add, int* err);
  static int SendRoute6(const sockaddr* dest, const sockaddr* gateway, const char* ifName,
                        uint32_t prefixLen, bool add, uint32_t metric);

  mutable VQMutex registryLock_;
  std::unordered_map<const void*, void*> registry_;
  std::string osName_;
  std::string osVersion_;
  std::string platform_;
  std::string kernelVersion_;
  std::string machineName_;
  std::string serial_;
  bool x86_64_ = false;
  bool arm64_ = false;
  bool systemStore_ = false;

  // Routes we added, and host routes an add found already there (kept).
  std::mutex routeLock_;
  std::vector<std::unique_ptr<RouteRecord>> routeRecords_;
};

// Prefix length of a netmask socket address; 0 (with a warning) when the
// mask is not contiguous.
uint8_t MaskToPrefix(const sockaddr* mask);
// strtoul in the given base, cut to 16/32 bits; 0 on a conversion error.
uint16_t StrToU16(const char* text, int base);
uint32_t StrToU32(const char* text, int base);
// PATH=/sbin:/usr/sbin, IFS=<newline><tab>, BASH_ENV= ; true when all three were set.
bool UnTaintEnv();
// Connects the datagram socket fd to peer and reads its path MTU (IP_MTU).
// 0 when nothing could be read.
uint16_t GetSockMtu(int fd, const sockaddr* peer, socklen_t peerLen);
