/*
 * Decides, packet by packet, what crosses between the local tun device and the tunnel. FilterOut
 * and FilterOut6 take only packets from the virtual address. A packet addressed to the virtual
 * address itself goes back through WriteTun, a new connection to an excluded resource is refused
 * outside redirect-all mode, and DNS or NBNS queries go to the DNS handlers. FilterIn and
 * FilterIn6 take only packets to the virtual address, and they learn host routes from the source
 * addresses of peers under capped per-kind budgets. All four share the flow table, the budgets and
 * the drop-log counter. ResetLearntRoutes clears the budgets, which the cap warning expects to
 * happen at the next connection.
 */
#include "tunnel/packetfilter.h"

#include <arpa/inet.h>

#include <cstring>

#include "common/flowtable.h"
#include "common/log.h"
#include "common/vqclock.h"
#include "tunnel/clientconfig.h"
#include "tunnel/packetfilter_wire.h"
#include "tunnel/tunnelconfig.h"
#include "tunnel/tunnelhost.h"
#include "tunnel/velmproto.h"

using namespace pktwire;

namespace {

// Expands a four-byte address into four arguments for a "%u.%u.%u.%u" format.
#define IPQ4(b) (b)[0], (b)[1], (b)[2], (b)[3]

// Outbound datagrams to these ports and inbound ones from them are handed to the DNS handlers
// rather than simply passed.
bool IsNameServicePort(uint16_t port) { return port == kDnsPort || port == kNbnsPort; }

// Reads the address bytes in network order without checking the family. IsAddress4 checks the
// family before calling it.
const uint8_t* Ip4Bytes(const SockAddrBuf& a) {
  return reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(&a.addr)->sin_addr);
}
const uint8_t* Ip6Bytes(const SockAddrBuf& a) {
  return reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(&a.addr)->sin6_addr);
}

// The stored address is converted with ToHost32, so hostOrder must be in host byte order, as the
// route code keeps it.
bool IsAddress4(const SockAddrBuf& a, uint32_t hostOrder) {
  return a.Family() == AF_INET && ToHost32(Ip4Bytes(a)) == hostOrder;
}
bool IsAddress6(const SockAddrBuf& a, const uint8_t* address) {
  return a.Family() == AF_INET6 && std::memcmp(Ip6Bytes(a), address, 16) == 0;
}

// TCP flow bookkeeping, alike in both directions: FIN or RST ends the flow
// whatever else is set; SYN+ACK makes or refreshes it.
void TrackTcp(FlowTable* flows, const IpView& ip, std::span<const uint8_t> packet) {
  // FIN or RST is tested first, so a packet carrying SYN+ACK together with FIN still removes the
  // flow.
  if (ip.tcpFlags & (kFin | kRst)) {
    flows->RemoveFlow(packet);
  } else if ((ip.tcpFlags & (kSyn | kAck)) == (kSyn | kAck)) {
    // A full table leaves the connection without a record; nothing else
    // depends on it.
    if (Flow* flow = flows->GetFlow(packet)) flows->ReleaseFlow(flow);
  }
}

// True for SYN without ACK, the first packet of a handshake. SYN+ACK gives false, so exclusions
// apply only to new outbound connections, and routes are learnt only from connections a peer
// opens.
bool IsPureSyn(uint8_t flags) { return (flags & (kSyn | kAck)) == kSyn; }

}  // namespace

TunnelPktFilter::TunnelPktFilter(VelmProto* owner, TunnelHost* host, FlowTable* flows)
    : owner_(owner), host_(host), flows_(flows), config_(&host->GetTunnelConfig()) {
  // Reserving the longest DNS name up front lets names up to that size be built without
  // reallocating on each packet.
  nameBuf_.reserve(NS_MAXDNAME);
  lastName_.reserve(NS_MAXDNAME);
}

// Both the flow switch and the ESTABLISHED state are required. Otherwise all four filters drop
// every packet, after capturing it.
bool TunnelPktFilter::Passing() const {
  return owner_->flowOn.load(std::memory_order_relaxed) &&
         owner_->GetState() == ProtoState::ESTABLISHED;
}

bool TunnelPktFilter::LogDrop() {
  if (!Logger::IsOn(LOG_D)) return false;
  uint64_t count = 0;
  // When Count refuses, the drop goes unlogged. Otherwise the figure it reports, less this line,
  // is logged as held back: 5 gives "held back[4]".
  if (!dropLog_.Count(&count)) return false;
  if (count > 1) VQLOG(LOG_D, "drop lines held back[%llu]", static_cast<unsigned long long>(count - 1));
  return true;
}

void TunnelPktFilter::ResetLearntRoutes() {
  // Resets both the used count and the logged flag, so a new cap warning can appear once more.
  for (Budget& b : budgets_) b = Budget();
}

// This only tests the budget. Callers increment used themselves, and only after a route has
// actually been added.
bool TunnelPktFilter::BudgetLeft(RouteBudget budget) {
  static constexpr const char* kBudgetNames[] = {"back-connect", "dns"};
  static_assert(std::size(kBudgetNames) == kBudgetCount);
  Budget& b = budgets_[budget];
  if (b.used < maxLearntRoutes_) return true;
  // The warning appears once per budget until the next reset.
  if (!b.logged && Logger::IsOn(LOG_W))
    VQLOG(LOG_W, "learnt routes[%s] at cap<%u>: no more until the next connection",
          kBudgetNames[budget], maxLearntRoutes_);
  b.logged = true;
  return false;
}

bool TunnelPktFilter::MayLearnRoute(uint32_t a, RouteBudget budget) {
  const uint32_t top = a >> 24;
  if (top == 0 || top == 127 || (a & 0xffff0000u) == 0xa9fe0000u || top >= 224) return false;
  const ClientConfig& cc = host_->GetClientConfig();
  if (IsAddress4(cc.GetVpnAddress(), a) || IsAddress4(cc.GetProxyAddress(), a)) return false;
  // The budget is checked last, so refused addresses never count toward the cap or trigger its
  // warning.
  return BudgetLeft(budget);
}

bool TunnelPktFilter::MayLearnRoute6(const uint8_t* a, RouteBudget budget) {
  static const uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const uint8_t kUnspecified[16] = {};
  if (std::memcmp(a, kLoopback, 16) == 0 || std::memcmp(a, kUnspecified, 16) == 0) return false;
  // Refuses multicast ff00::/8 and link-local fe80::/10. The mask 0xc0 on the second byte keeps
  // the top two bits of the ten-bit prefix.
  if (a[0] == 0xff || (a[0] == 0xfe && (a[1] & 0xc0) == 0x80)) return false;
  const ClientConfig& cc = host_->GetClientConfig();
  if (IsAddress6(cc.GetVpnAddress(), a) || IsAddress6(cc.GetProxyAddress(), a)) return false;
  return BudgetLeft(budget);
}

void TunnelPktFilter::LearnRouteFromSource(uint32_t address) {
  // RouteIp first: it reports an address once, so the walk of the host's
  // networks runs once per new peer, not per packet.
  if (!MayLearnRoute(address, kBudgetBackConnect) || !config_->RouteIp(address) ||
      IsHostNetwork(address))
    return;
  // A slot is used only once the address has passed every test and a route is added.
  ++budgets_[kBudgetBackConnect].used;
  host_->AddHostRoute(address, true);
}

void TunnelPktFilter::LearnRouteFromSource6(const uint8_t* address) {
  // Uses the same order as the IPv4 path, so RouteIp filters repeats before the walk of the host's
  // networks.
  if (!MayLearnRoute6(address, kBudgetBackConnect) || !config_->RouteIp(address) ||
      IsHostNetwork6(address))
    return;
  ++budgets_[kBudgetBackConnect].used;
  host_->AddHostRoute6(address, true);
}

bool TunnelPktFilter::FilterOut(const uint8_t* packet, uint32_t length) {
  // The capture comes before any check, so packets that are later dropped are captured too.
  if (Logger::IsOn(LOG_P)) Logger::Instance().CapturePacket(packet, length);
  if (!Passing()) return false;
  const std::span<const uint8_t> bytes(packet, length);
  const uint8_t* vip = Ip4Bytes(config_->vip4);
  if (!config_->HasVip4()) {
    if (LogDrop()) VQLOG(LOG_D, "!vip4 Pkt-D[%u]", length);
    return false;
  }
  IpView ip;
  // false selects IPv4 parsing. The view's fields are valid only when the result is kOk.
  const ParseResult parsed = Parse(bytes, false, &ip);
  if (parsed != ParseResult::kOk) {
    if (LogDrop()) VQLOG(LOG_D, "Bad Pkt-D[%u - %u]", length, static_cast<unsigned>(parsed));
    return false;
  }
  if (std::memcmp(ip.source, vip, 4) != 0) {
    if (LogDrop()) VQLOG(LOG_D, "NonVpn Src[%u.%u.%u.%u]", IPQ4(ip.source));
    return false;
  }
  // Loopback through the virtual address never enters the tunnel. The filter returns the negation
  // of WriteTun's result.
  if (std::memcmp(ip.destination, vip, 4) == 0) return !host_->WriteTun(packet, ip.ipLength);
  const bool redirectAll = config_->mode == MODE_REDIR_ALL;
  // The lookup runs only on the branches that call this lambda. Redirect-all mode never calls it,
  // so exclusions do not apply there.
  auto excluded = [&] {
    return config_->IPResourceLookUp(ToHost32(ip.destination), true) == RES_EXCLUDE;
  };
  // Fragments carry no ports or flags to inspect, so only the address exclusion applies to them.
  if (ip.fragment) return redirectAll || !excluded();
  // Trims any bytes past the IP length the header states before flow tracking.
  const auto whole = bytes.first(ip.ipLength);
  switch (ip.protocol) {
    case kTcp:
      // Only the opening SYN to an excluded address is dropped. Other segments pass and are
      // tracked.
      if (!redirectAll && IsPureSyn(ip.tcpFlags) && excluded()) return false;
      TrackTcp(flows_, ip, whole);
      return true;
    case kUdp: {
      const Datagram d{const_cast<uint8_t*>(packet), ip.ipLength, ip.headerLength, false};
      // In redirect-all mode every name-service query goes through CheckRemoteHostDNS, and other
      // UDP passes.
      if (redirectAll) return IsNameServicePort(ip.destinationPort) ? CheckRemoteHostDNS(d) : true;
      if (excluded()) return false;
      // In split mode, a query to a destination that is not excluded is left to ProcessDNSRequest,
      // whose answer decides whether it passes.
      return IsNameServicePort(ip.destinationPort) ? ProcessDNSRequest(d) : true;
    }
    default:
      return redirectAll || !excluded();
  }
}

bool TunnelPktFilter::FilterOut6(const uint8_t* packet, uint32_t length) {
  if (Logger::IsOn(LOG_P)) Logger::Instance().CapturePacket(packet, length);
  if (!Passing()) return false;
  const std::span<const uint8_t> bytes(packet, length);
  const uint8_t* vip = Ip6Bytes(config_->vip6);
  if (!config_->HasVip6()) {
    if (LogDrop()) VQLOG(LOG_D, "!vip6 Pkt-D[%u]", length);
    return false;
  }
  IpView ip;
  const ParseResult parsed = Parse(bytes, true, &ip);
  if (parsed != ParseResult::kOk) {
    if (LogDrop()) VQLOG(LOG_D, "Bad Pkt-D[%u - %u]", length, static_cast<unsigned>(parsed));
    return false;
  }
  if (std::memcmp(ip.source, vip, 16) != 0) {
    if (LogDrop()) {
      char text[INET6_ADDRSTRLEN] = "";
      inet_ntop(AF_INET6, ip.source, text, sizeof(text));
      VQLOG(LOG_D, "NonVpn Src[%s]", text);
    }
    return false;
  }
  // Same rule as in FilterOut: a packet to the virtual address is written back to tun instead of
  // leaving.
  if (std::memcmp(ip.destination, vip, 16) == 0) return !host_->WriteTun(packet, ip.ipLength);
  const bool redirectAll = config_->mode == MODE_REDIR_ALL;
  auto excluded = [&] { return config_->IPResourceLookUp(ip.destination, true) == RES_EXCLUDE; };
  const auto whole = bytes.first(ip.ipLength);
  switch (ip.protocol) {
    case kTcp:
      if (!redirectAll && IsPureSyn(ip.tcpFlags) && excluded()) return false;
      TrackTcp(flows_, ip, whole);
      return true;
    case kUdp: {
      const Datagram d{const_cast<uint8_t*>(packet), ip.ipLength, ip.headerLength, true};
      if (redirectAll) return IsNameServicePort(ip.destinationPort) ? CheckRemoteHostDNS(d) : true;
      if (excluded()) return false;
      return IsNameServicePort(ip.destinationPort) ? ProcessDNSRequest(d) : true;
    }
    default:
      return redirectAll || !excluded();
  }
}

bool TunnelPktFilter::FilterIn(uint8_t* packet, uint32_t length) {
  if (Logger::IsOn(LOG_P)) Logger::Instance().CapturePacket(packet, length);
  if (!Passing()) return false;
  const std::span<const uint8_t> bytes(packet, length);
  IpView ip;
  const ParseResult parsed = Parse(bytes, false, &ip);
  if (parsed != ParseResult::kOk) {
    if (LogDrop()) VQLOG(LOG_D, "Bad Pkt-D[%u - %u]", length, static_cast<unsigned>(parsed));
    return false;
  }
  // An inbound packet must be addressed to the IPv4 virtual address, and without one every inbound
  // packet is dropped.
  if (!config_->HasVip4() || std::memcmp(ip.destination, Ip4Bytes(config_->vip4), 4) != 0) {
    if (LogDrop()) VQLOG(LOG_D, "NonVpn Dst[%u.%u.%u.%u]", IPQ4(ip.destination));
    return false;
  }
  // Fragments pass without flow tracking or route learning, since they carry no ports.
  if (ip.fragment) return true;
  const uint32_t source = ToHost32(ip.source);
  const uint8_t mode = config_->mode;
  switch (ip.protocol) {
    case kTcp:
      TrackTcp(flows_, ip, bytes.first(ip.ipLength));
      // In split modes a route is learnt only when a peer opens a connection, so that the reply
      // leaves through the tunnel.
      if (IsSplitMode(mode) && IsPureSyn(ip.tcpFlags)) LearnRouteFromSource(source);
      return true;
    case kUdp:
      // In redirect-all mode, UDP learns routes only once exclude rules have been seen.
      if (mode == MODE_REDIR_ALL && !config_->excludeRulesSeen) return true;
      // The route is learnt before DNS handling, so it is in place even when the response is
      // dropped.
      LearnRouteFromSource(source);
      if (IsNameServicePort(ip.sourcePort))
        return ProcessDNSResponse(Datagram{packet, ip.ipLength, ip.headerLength, false});
      return true;
    default:
      // Other protocols learn from every inbound packet, except in redirect-all mode.
      if (mode != MODE_REDIR_ALL) LearnRouteFromSource(source);
      return true;
  }
}

bool TunnelPktFilter::FilterIn6(uint8_t* packet, uint32_t length) {
  if (Logger::IsOn(LOG_P)) Logger::Instance().CapturePacket(packet, length);
  if (!Passing()) return false;
  const std::span<const uint8_t> bytes(packet, length);
  IpView ip;
  const ParseResult parsed = Parse(bytes, true, &ip);
  if (parsed != ParseResult::kOk) {
    if (LogDrop()) VQLOG(LOG_D, "Bad Pkt-D[%u - %u]", length, static_cast<unsigned>(parsed));
    return false;
  }
  if (!config_->HasVip6() || std::memcmp(ip.destination, Ip6Bytes(config_->vip6), 16) != 0) {
    if (LogDrop()) {
      char text[INET6_ADDRSTRLEN] = "";
      inet_ntop(AF_INET6, ip.destination, text, sizeof(text));
      VQLOG(LOG_D, "NonVpn Dst[%s]", text);
    }
    return false;
  }
  const uint8_t mode = config_->mode;
  switch (ip.protocol) {
    case kTcp:
      TrackTcp(flows_, ip, bytes.first(ip.ipLength));
      if (IsSplitMode(mode) && IsPureSyn(ip.tcpFlags)) LearnRouteFromSource6(ip.source);
      return true;
    case kUdp:
      // Same rule as for IPv4: in redirect-all mode, UDP learns routes only after exclude rules
      // have been seen.
      if (mode == MODE_REDIR_ALL && !config_->excludeRulesSeen) return true;
      LearnRouteFromSource6(ip.source);
      if (IsNameServicePort(ip.sourcePort))
        return ProcessDNSResponse(Datagram{packet, ip.ipLength, ip.headerLength, true});
      return true;
    default:
      // Like FilterIn, except that there is no separate fragment check before the protocol switch.
      if (mode != MODE_REDIR_ALL) LearnRouteFromSource6(ip.source);
      return true;
  }
}
