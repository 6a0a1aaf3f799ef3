/*
 * Keeps the client side's connection wishes and learnt addresses, and tracks the host's path
 * toward the first hop. Init reads the host's interface list using the first hop's IPv4 address of
 * interest and picks the primary record through FirstHopIff. HasNetworkChanged reads a fresh list
 * the same way and compares the chosen record field by field with SameInterface. ResetForRestart
 * copies that record out before Reset clears the list, so a restarted connection can still compare
 * against it until Init records its own. primary_ points into interfaces_, so every place that
 * replaces the list also clears primary_.
 */
#include "tunnel/clientconfig.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <cstring>

#include "common/log.h"
#include "common/socket.h"
#include "tunnel/tunnelconfig.h"

namespace {

// Only IPv4 and IPv6 first hops are examined; HasNetworkChanged and ResetForRestart do nothing for
// any other family.
bool IsInet(const SockAddrBuf& a) { return a.Family() == AF_INET || a.Family() == AF_INET6; }

// Same family, and the same 4 or 16 address bytes; two empty addresses are
// equal.
bool SameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
  // Ports are never compared. Families other than IPv4 and IPv6, such as two unset addresses, fall
  // through to true, so records with no gateway or broadcast address still match.
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET)
    return std::memcmp(&reinterpret_cast<const sockaddr_in&>(a).sin_addr,
                       &reinterpret_cast<const sockaddr_in&>(b).sin_addr, 4) == 0;
  if (a.ss_family == AF_INET6)
    return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                       &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, 16) == 0;
  return true;
}

// The name is compared ignoring case, and every address field must match, so a new default gateway
// on the same interface counts as a changed path.
bool SameInterface(const IffEntry& a, const IffEntry& b) {
  return strcasecmp(a.name.c_str(), b.name.c_str()) == 0 && a.family == b.family &&
         SameAddress(a.addr, b.addr) && a.prefixLen == b.prefixLen &&
         SameAddress(a.broadAddr, b.broadAddr) && SameAddress(a.defGateway, b.defGateway);
}

// The record of the first hop's way out. The list's primary mark follows
// the IPv4 route (an IPv6 first hop gives no IPv4 address of interest, and
// an IPv4 default route outranks an IPv6 one), so for an IPv6 first hop it
// is the record of the kernel's own route toward the hop, as the mark is for
// an IPv4 one; the mark of that family only when there is no such route.
IffEntry* FirstHopIff(IffList* list, const SockAddrBuf& firstHop) {
  // For IPv6 the kernel's route toward the hop is tried first; if no such route is found, the
  // primary mark of the family is used.
  const bool v6 = firstHop.Family() == AF_INET6;
  if (v6) {
    if (IffEntry* e = OSUtil::FindIffToward(list, 0, firstHop.Sa())) return e;
  }
  const uint8_t family = v6 ? AF_INET6 : AF_INET;
  // Stays null when no record of that family carries the primary mark; callers take null to mean
  // there is no path.
  IffEntry* found = nullptr;
  for (const auto& e : *list)
    if (e->family == family && e->primary) found = e.get();  // the last one wins
  return found;
}

}  // namespace

std::string ClientConfig::AddrText(const SockAddrBuf& address) {
  std::string text;
  SockAddrToText(address, &text, true);
  return text;
}

uint32_t ClientConfig::AddressOfInterest(const SockAddrBuf& firstHop) {
  if (firstHop.Family() != AF_INET) return 0;
  return ntohl(reinterpret_cast<const sockaddr_in*>(firstHop.Sa())->sin_addr.s_addr);
}

// The port is kept apart from the host and Reset does not clear it, so it outlives a restart.
void ClientConfig::SetVpnHost(const std::string& host, uint16_t port) {
  VQLOG(LOG_D, "host<%s:%u>", host.c_str(), port);
  vpnHost_ = host;
  vpnPort_ = port;
}

void ClientConfig::SetVpnAddress(const SockAddrBuf& address) {
  VQLOG(LOG_D, "va<%s>", AddrText(address).c_str());
  vpnAddress_ = address;
}

void ClientConfig::SetProxyHost(const std::string& host) {
  VQLOG(LOG_D, "host<%s>", host.c_str());
  proxyHost_ = host;
}

void ClientConfig::SetProxyAddress(const SockAddrBuf& address) {
  VQLOG(LOG_D, "pa<%s>", AddrText(address).c_str());
  proxyAddress_ = address;
}

// GetFirstHop switches between the proxy and appliance addresses on this flag, so it decides which
// hop Init and ResetForRestart read the path toward.
void ClientConfig::SetUsingProxy(bool on) {
  VQLOG(LOG_D, "usingProxy<%u>", on ? 1u : 0u);
  usingProxy_ = on ? 1 : 0;
}

void ClientConfig::SetLaunchMode(uint8_t mode) {
  VQLOG(LOG_D, "lnchMode<%u>", mode);
  launchMode_ = mode;
}

void ClientConfig::SetNcrMode(uint32_t mode) {
  VQLOG(LOG_D, "ncrMode<%u>", mode);
  ncrMode_ = mode;
}

void ClientConfig::SetEspEnabled(bool on) {
  VQLOG(LOG_D, "enb<%u>", on ? 1u : 0u);
  espWish_ = on ? 1 : 0;
}

void ClientConfig::SetCmpEnabled(bool on) {
  VQLOG(LOG_D, "enb<%u>", on ? 1u : 0u);
  cmpWish_ = on ? 1 : 0;
}

void ClientConfig::SetAlpnSupported(bool on) {
  VQLOG(LOG_D, "alpnSupported<%u>", on ? 1u : 0u);
  alpnSupported_ = on ? 1 : 0;
}

void ClientConfig::SetTPVerNegSupported(bool on) {
  VQLOG(LOG_D, "tpVerNegSupported<%u>", on ? 1u : 0u);
  tpVerNegSupported_ = on ? 1 : 0;
}

void ClientConfig::SetLastVipType(uint8_t type) {
  VQLOG(LOG_D, "vipType<%u>", type);
  lastVipType_ = type;
}

// The address is in host order, so the high byte prints first: 0xC0A80001 logs as 192.168.0.1.
void ClientConfig::SetLastVip(uint32_t address) {
  VQLOG(LOG_D, "lastVip<%u.%u.%u.%u>", address >> 24, (address >> 16) & 0xff,
        (address >> 8) & 0xff, address & 0xff);
  lastVip_ = address;
}

// Exactly 16 bytes are read from address16 without a length check; the text form is built only
// when level D is on.
void ClientConfig::SetLastVip6(const uint8_t* address16) {
  std::memcpy(lastVip6_.data(), address16, lastVip6_.size());
  if (Logger::IsOn(LOG_D)) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, lastVip6_.data(), text, sizeof(text));
    VQLOG(LOG_D, "lastVip<%s>", text);
  }
}

void ClientConfig::SetGUID(std::span<const uint8_t> guid) {
  // The size check comes before the copy, so a 15-byte span logs len<15> and the earlier GUID
  // stays.
  if (guid.size() != kGuidSize) {
    VQLOG(LOG_W, "Invalid GUID len<%u>", static_cast<uint32_t>(guid.size()));
    return;
  }
  std::memcpy(guid_.data(), guid.data(), kGuidSize);
}

void ClientConfig::SetSessionToken(const std::string& token) {
  // The token is the session's credential: only that it was set is logged.
  VQLOG(LOG_D, "token set len<%u>", static_cast<uint32_t>(token.size()));
  sessionToken_ = token;
}

void ClientConfig::SetClientAddrInfo(std::span<const uint8_t> block) {
  // The flag follows Assign's result, so HasClientAddrInfo is false when the block was not taken.
  hasClientAddrInfo_ = clientAddrInfo_.Assign(block.data(), block.size());
  VQLOG(LOG_D, "len<%u> ok<%u>", static_cast<uint32_t>(block.size()), hasClientAddrInfo_ ? 1u : 0u);
}

bool ClientConfig::IsEspEnabled() const {
  VQLOG(LOG_D, "UP[%u - %u]", usingProxy_, espWish_);
  // Using a proxy rules ESP out whatever the wish: usingProxy_ 1 with espWish_ 1 gives false.
  return usingProxy_ == 0 && espWish_ == 1;
}

// Only the address bytes are compared (no port or prefix), and the first record in list order that
// matches is returned.
const IffEntry* ClientConfig::FindIffByAddr(const sockaddr* address) const {
  if (address == nullptr) return nullptr;
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    if (in->sin_addr.s_addr == 0) return nullptr;
    for (const auto& e : interfaces_)
      if (e->addr.ss_family == AF_INET &&
          reinterpret_cast<const sockaddr_in&>(e->addr).sin_addr.s_addr == in->sin_addr.s_addr)
        return e.get();
    return nullptr;
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    static const in6_addr kAny = IN6ADDR_ANY_INIT;
    if (std::memcmp(&in6->sin6_addr, &kAny, 16) == 0) return nullptr;
    for (const auto& e : interfaces_)
      if (e->addr.ss_family == AF_INET6 &&
          std::memcmp(&reinterpret_cast<const sockaddr_in6&>(e->addr).sin6_addr, &in6->sin6_addr,
                      16) == 0)
        return e.get();
  }
  return nullptr;
}

// The list and primary_ are cleared before the new read so that primary_ never points into a list
// being replaced; if FirstHopIff finds nothing, primary_ stays null and a later CheckInit reads
// again.
void ClientConfig::Init(const SockAddrBuf& firstHop) {
  const bool v6 = firstHop.Family() == AF_INET6;
  interfaces_.clear();
  primary_ = nullptr;
  OSUtil::GetIffList(&interfaces_, true, AddressOfInterest(firstHop), true);
  primary_ = FirstHopIff(&interfaces_, firstHop);
  if (primary_ != nullptr) VQLOG(LOG_D, "PrimaryIff<%s>", primary_->name.c_str());
  VQLOG(LOG_D, "pf[%#lx] FH[%s - %u]", reinterpret_cast<unsigned long>(primary_),
        AddrText(firstHop).c_str(), v6 ? 1u : 0u);
}

// Once a primary is recorded, later calls do not read again even when firstHop differs.
bool ClientConfig::CheckInit(const SockAddrBuf& firstHop) {
  VQLOG(LOG_D, "firstHop[%s - %u - %#lx]", AddrText(firstHop).c_str(),
        firstHop.Family() == AF_INET6 ? 1u : 0u, reinterpret_cast<unsigned long>(primary_));
  if (primary_ == nullptr) Init(firstHop);
  return primary_ != nullptr;
}

bool ClientConfig::HasNetworkChanged(const SockAddrBuf& firstHop) const {
  const bool v6 = firstHop.Family() == AF_INET6;
  VQLOG(LOG_D, "firstHop[%s - %u - %u - %#lx]", AddrText(firstHop).c_str(), v6 ? 1u : 0u,
        IsInet(firstHop) ? 1u : 0u, reinterpret_cast<unsigned long>(primary_));
  if (!IsInet(firstHop)) return false;
  // The connection's own record comes first; the copy made by ResetForRestart is used only while
  // no connection has recorded one.
  const IffEntry* recorded = primary_ != nullptr ? primary_ : restartPath_ ? &*restartPath_ : nullptr;
  if (recorded == nullptr) return true;
  // The restart's path is compared toward the hop it was read for (the
  // caller may only know the server, not the proxy).
  const SockAddrBuf& toward = primary_ != nullptr ? firstHop : restartHop_;
  IffList fresh;
  // The same route preference as Init: asked without it, a host route toward
  // the first hop that the tunnel itself installs would look like a new
  // primary interface.
  OSUtil::GetIffList(&fresh, true, AddressOfInterest(toward), true);
  // Starts as true, so a fresh list with no record for the hop, for example after the route is
  // gone, reports a change.
  bool changed = true;
  if (const IffEntry* e = FirstHopIff(&fresh, toward)) {
    VQLOG(LOG_D, "Matching iff[%s --> %s] type[%u]", recorded->name.c_str(), e->name.c_str(),
          e->family);
    changed = !SameInterface(*recorded, *e);
  }
  VQLOG(LOG_D, "firstHop[%s] nc<%u>", AddrText(firstHop).c_str(), changed ? 1u : 0u);
  return changed;
}

void ClientConfig::InitFirstHop() {
  // Any nonzero wish becomes 1, because IsCmpWished compares with 1: a stored 5 becomes 1 and 0
  // stays 0.
  if (cmpWish_ != 0) cmpWish_ = 1;
  Init(GetFirstHop());
}

void ClientConfig::SetLastConfig(const TunnelConfig& config) {
  // lastVipType_ is 1 only when vip4 holds an IPv6 address; lastVip_ keeps an IPv4 vip4 in host
  // order and is 0 otherwise.
  lastVipType_ = config.vip4.Family() == AF_INET6 ? 1 : 0;
  lastVip_ = config.vip4.Family() == AF_INET
                 ? ntohl(reinterpret_cast<const sockaddr_in*>(config.vip4.Sa())->sin_addr.s_addr)
                 : 0;
  if (config.vip6.Family() == AF_INET6)
    std::memcpy(lastVip6_.data(), &reinterpret_cast<const sockaddr_in6*>(config.vip6.Sa())->sin6_addr,
                16);
  else
    lastVip6_.fill(0);
  // Each matching attribute overwrites the one before, so the last AMID of configuration origin
  // wins; null entries are skipped.
  for (const auto& attr : config.attributes) {
    if (attr == nullptr || attr->origin != kAttrOriginConfig || attr->code != CFG_ATTR_AM_ID)
      continue;
    amidBinary_ = attr->binary;
    amid_.Assign(attr->value.Data(), attr->value.Length());
  }
  VQLOG(LOG_D, "vipType<%u> amid<%u>", lastVipType_, amid_.Length());
}

// restartPath_ and restartHop_ are cleared here as well, which is why ResetForRestart takes the
// hop before it calls Reset.
void ClientConfig::Reset() {
  interfaces_.clear();
  primary_ = nullptr;
  restartPath_.reset();
  restartHop_ = SockAddrBuf();
  vpnHost_.clear();
  proxyHost_.clear();
  sessionToken_.clear();
  vpnAddress_ = SockAddrBuf();
  proxyAddress_ = SockAddrBuf();
  launchMode_ = 1;
  ncrMode_ = 0;
  espWish_ = 1;
  cmpWish_ = 1;
  alpnSupported_ = 0;
  tpVerNegSupported_ = 0;
  usingProxy_ = 0;
}

void ClientConfig::ResetForRestart() {
  // When the current first hop is not IPv4 or IPv6, the hop the last restart read toward is used,
  // so a restart of a restart that never connected compares against the same path.
  const SockAddrBuf hop = IsInet(GetFirstHop()) ? GetFirstHop() : restartHop_;
  Reset();
  // Without a usable hop nothing is recorded, and HasNetworkChanged then reports true until Init
  // records a path.
  if (!IsInet(hop)) return;
  restartHop_ = hop;
  IffList now;
  OSUtil::GetIffList(&now, true, AddressOfInterest(hop), true);
  // The entry is copied because now is destroyed on return; if no record is found, restartPath_
  // stays empty.
  if (const IffEntry* e = FirstHopIff(&now, hop)) restartPath_ = *e;
  VQLOG(LOG_D, "FH[%s] iff<%s>", AddrText(hop).c_str(),
        restartPath_ ? restartPath_->name.c_str() : "");
}
