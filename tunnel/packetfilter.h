// TunnelPktFilter: the check every IP packet passes between the tun device
// and the tunnel. Outbound packets (read from the tun device) pass FilterOut
// or FilterOut6 before they are sent; inbound packets (from the appliance,
// after decompression) pass FilterIn or FilterIn6 before they are written to
// the tun device. Besides the verdict the filter keeps the flow table in
// step with TCP connections, gives back-connect peers a host route into the
// tunnel, loops packets from the virtual address to itself back into the tun
// device, and intercepts the name services (UDP 53 and 137): split DNS,
// host routes from answers, local answers about the remote host.
//
// Every check answers true (send the packet on) or false (drop it, or it was
// dealt with here). The packet belongs to the caller; only an inbound DNS
// answer is changed in place (its RCODE, with the checksums). A packet that
// is not a well-formed IP packet of the check's family, or is too short for
// its transport header, is dropped. The only packets the filter makes are
// local DNS answers, written with TunnelHost::WriteTun.
//
// One filter per VelmProto, a member of it. Threads: the tunnel thread only;
// no lock of its own (GetFlow and ReleaseFlow of the flow table are paired
// inside one call).
#pragma once

#include <arpa/nameser.h>

#include <cstdint>
#include <span>
#include <string>

#include "common/log.h"
#include "common/vqdns.h"

class FlowTable;
class TunnelConfig;
class TunnelHost;
class VelmProto;

class TunnelPktFilter {
 public:
  // Host routes the filter learns until ResetLearntRoutes, for back-connect
  // peers and for DNS answers each: a flood of one never starves the other.
  static constexpr uint32_t kMaxLearntRoutes = 1024;
  enum RouteBudget : uint32_t { kBudgetBackConnect = 0, kBudgetDns = 1, kBudgetCount = 2 };

  // owner: its state and flowOn gate every check; host: the session (routes,
  // configurations, WriteTun); flows: the owner's flow table. None owned; all
  // outlive the filter. The TunnelConfig is taken from host once, here.
  TunnelPktFilter(VelmProto* owner, TunnelHost* host, FlowTable* flows);
  TunnelPktFilter(const TunnelPktFilter&) = delete;
  TunnelPktFilter& operator=(const TunnelPktFilter&) = delete;

  // length: the bytes of the packet in the buffer (at least its IP length).
  bool FilterOut(const uint8_t* packet, uint32_t length);
  bool FilterOut6(const uint8_t* packet, uint32_t length);
  bool FilterIn(uint8_t* packet, uint32_t length);
  bool FilterIn6(uint8_t* packet, uint32_t length);

  // A new tunnel (not a resumption): learnt routes count from 0 again (the
  // routes themselves live with the tun interface).
  void ResetLearntRoutes();
  uint32_t GetLearntRoutes(RouteBudget budget) const { return budgets_[budget].used; }
  // The same cap for both budgets.
  void SetMaxLearntRoutes(uint32_t max) { maxLearntRoutes_ = max; }

  // ---- name-service interception (dnsintercept*.cpp) ----
  // One UDP datagram of a name service, its IP header checked by the caller:
  // the IP version, the IP header length, and the IP length bounding it.
  struct Datagram {
    uint8_t* packet = nullptr;  // the whole IP packet
    uint32_t ipLength = 0;      // from its IP header, within the buffer
    uint32_t udpOffset = 0;     // where the UDP header starts
    bool v6 = false;
    // The DNS message: min(UDP length, IP payload) - 8 bytes after the UDP
    // header. 0 when that is below the 12-byte DNS header.
    uint32_t DnsLength() const;
    uint8_t* Dns() const { return packet + udpOffset + 8; }
  };
  // true: forward the query; false: answered locally or dropped.
  bool CheckRemoteHostDNS(const Datagram& query);
  bool ProcessDNSRequest(const Datagram& query);
  // true: forward the answer (perhaps rewritten to SERVFAIL).
  bool ProcessDNSResponse(const Datagram& answer);

  // Wire helpers, public for the tests.
  // The record of a local answer: owner name, type, class, TTL 5, RDLENGTH,
  // RDATA (address by its family: AF_INET6 gives AAAA, else A). Bytes
  // written into out, 0 when it does not fit.
  static uint32_t MakeDNSRecord(const char* owner, const SockAddrBuf& address,
                                std::span<uint8_t> out);
  static uint32_t MakeDNSRecord(const char* owner, const char* target, std::span<uint8_t> out);
  // NetBIOS name and suffix of a first-level encoded name of at least 32
  // characters; false (name empty) for a shorter one.
  static bool ExtractNBName(const char* encoded, std::string* name, uint8_t* suffix);
  // The destination for the UDP pseudo-header of an IPv4 packet: the last hop
  // of a source-route option when there is one, else the destination field
  // (network order).
  static uint32_t GetActualDest(std::span<const uint8_t> ipv4Header);

 private:
  enum Verdict : uint8_t { kDrop, kPass };

  bool Passing() const;
  // A back-connect peer or an address learnt from an answer may get a host
  // route: not the remote host, not loopback, link-local, multicast,
  // broadcast or unspecified, and the budget not used up (logged once).
  bool MayLearnRoute(uint32_t address, RouteBudget budget);
  bool MayLearnRoute6(const uint8_t* address, RouteBudget budget);
  bool BudgetLeft(RouteBudget budget);
  // The host's own network as recorded when the tunnel came up: inside a
  // connected network, one of its gateways or DNS servers. Such an address
  // never gets a learnt route, whoever names it. Walks the interface list:
  // only for an address about to be routed.
  bool IsHostNetwork(uint32_t address) const;
  bool IsHostNetwork6(const uint8_t* address) const;
  void LearnRouteFromSource(uint32_t address);
  void LearnRouteFromSource6(const uint8_t* address);
  bool LogDrop();

  // dnsintercept.cpp
  enum MatchKind : uint32_t { kMatchInclude = 1, kMatchExclude = 2 };
  bool MatchResource(ns_msg& msg, uint32_t kind, std::string* name);
  // Questions about the remote host, on a parsed query.
  bool AnswerRemoteHost(const Datagram& query, ns_msg& msg);
  void ProcessDNSRecord(ns_msg& msg, const ns_rr& rr, const std::string& name, uint32_t kind);
  void RouteFromAnswer(const std::string& name, uint32_t kind, uint32_t address);
  void RouteFromAnswer6(const std::string& name, uint32_t kind, const uint8_t* address);
  // dnsintercept_reply.cpp
  // Answers the query locally: the query's header and question, record (may
  // be empty) after the question, RCODE. False when it does not fit or the
  // write failed.
  bool SendLocalAnswer(const Datagram& query, std::span<const uint8_t> record, uint16_t ancount,
                       uint8_t rcode);
  bool SendDnsSFResponse(const Datagram& query, uint8_t rcode);
  // IP and UDP headers in front of the DNS message at reply[28] (IPv4) or
  // reply[48] (IPv6), then one WriteTun.
  bool SendUdpReply(const Datagram& query, uint8_t* reply, uint32_t dnsLength);
  bool SendUdpReply6(const Datagram& query, uint8_t* reply, uint32_t dnsLength);
  void RewriteRcode(const Datagram& answer, uint8_t rcode);

  VelmProto* owner_;  // not owned
  TunnelHost* host_;  // not owned
  FlowTable* flows_;  // not owned
  TunnelConfig* config_;  // not owned
  struct Budget {
    uint32_t used = 0;
    bool logged = false;  // the W line that it ran out
  };
  Budget budgets_[kBudgetCount];
  uint32_t maxLearntRoutes_ = kMaxLearntRoutes;
  // The dropped packets' lines: a burst a second, then a count of the rest.
  static constexpr uint32_t kDropLinesPerSecond = 20;
  LogThrottle dropLog_{kDropLinesPerSecond};
  // Names handed to the resource lookups; kept so that the packet path does
  // not allocate once it has seen a long name.
  std::string nameBuf_;
  std::string lastName_;
};
