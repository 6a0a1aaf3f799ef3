// The name-service side of TunnelPktFilter: queries about the remote host,
// split DNS, host routes from answers, SERVFAIL for errors about excluded
// names. Messages are parsed in place with libresolv.
#include <arpa/inet.h>
#include <resolv.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "common/spanreader.h"
#include "tunnel/clientconfig.h"
#include "tunnel/packetfilter.h"
#include "tunnel/packetfilter_wire.h"
#include "tunnel/tunnelconfig.h"
#include "tunnel/tunnelhost.h"

using namespace pktwire;

namespace {

// The record type that questions and answers hand to ExtractNBName.
constexpr int kTypeNb = 32;
constexpr int kRcodeServFail = 2;
constexpr int kOpcodeUpdate = 5;
// The longest record a local answer carries: two full names and an address.
constexpr size_t kRecordRoom = 2 * NS_MAXCDNAME + 10 + 16;

const char* YesNo(bool v) { return v ? "YES" : "NO"; }

// Source and destination of a datagram, for the log lines.
struct Endpoints {
  // Filled only for IPv6; for IPv4 the log lines print the bytes that s4 and d4 point to.
  char source[INET6_ADDRSTRLEN] = "";
  char destination[INET6_ADDRSTRLEN] = "";
  uint16_t sourcePort = 0;
  uint16_t destinationPort = 0;
  // These point into the datagram's packet, so they are valid only while that packet is.
  const uint8_t* s4 = nullptr;
  const uint8_t* d4 = nullptr;
};

// The source address starts 12 bytes into an IPv4 header and 8 into an IPv6 one, and the
// destination follows it; the ports are the first two big-endian fields at udpOffset. Both callers
// build this only when level D is on.
Endpoints EndpointsOf(const TunnelPktFilter::Datagram& d) {
  Endpoints e;
  SpanReader ip(d.packet, d.ipLength);
  std::span<const uint8_t> source, destination;
  ip.Skip(d.v6 ? 8 : 12);
  ip.ReadSpan(d.v6 ? 16 : 4, &source);
  ip.ReadSpan(d.v6 ? 16 : 4, &destination);
  SpanReader udp(std::span<const uint8_t>(d.packet, d.ipLength).subspan(d.udpOffset));
  udp.ReadU16BE(&e.sourcePort);
  udp.ReadU16BE(&e.destinationPort);
  if (d.v6) {
    inet_ntop(AF_INET6, source.data(), e.source, sizeof(e.source));
    inet_ntop(AF_INET6, destination.data(), e.destination, sizeof(e.destination));
  } else {
    e.s4 = source.data();
    e.d4 = destination.data();
  }
  return e;
}

#define IPQ4(b) (b)[0], (b)[1], (b)[2], (b)[3]

// A zero DnsLength means the datagram is too short to hold a DNS header, so it is not parsed.
bool Parse(const TunnelPktFilter::Datagram& d, ns_msg* msg) {
  const uint32_t length = d.DnsLength();
  if (length == 0) return false;
  if (ns_initparse(d.Dns(), static_cast<int>(length), msg) < 0) {
    VQLOG(LOG_D, "initparse error<%s>", strerror(errno));
    return false;
  }
  return true;
}

// Names equal ignoring case and a final dot. glibc marks ns_samename
// deprecated, but it is the comparison that understands escaped names.
bool SameName(const char* a, const char* b) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  return ns_samename(a, b) == 1;
#pragma GCC diagnostic pop
}

// libresolv stores the root name as an empty string, so "." is given in its place for log lines
// and local records.
const char* NameOf(const ns_rr& rr) { return rr.name[0] != '\0' ? rr.name : "."; }

}  // namespace

// The UDP length field is clamped to the bytes captured past udpOffset: a field of 500 with 300
// bytes present gives 300 minus kUdpHeader. Anything shorter than the UDP header plus NS_HFIXEDSZ
// gives 0.
uint32_t TunnelPktFilter::Datagram::DnsLength() const {
  SpanReader udp(std::span<const uint8_t>(packet, ipLength).subspan(udpOffset));
  uint16_t udpLength = 0;
  if (!(udp.Skip(4) && udp.ReadU16BE(&udpLength))) return 0;
  uint32_t length = udpLength;
  if (length > ipLength - udpOffset) length = ipLength - udpOffset;
  return length >= kUdpHeader + NS_HFIXEDSZ ? length - kUdpHeader : 0;
}

// true lets the query go on; false means a local answer was sent in its place. A query that cannot
// be parsed goes on.
bool TunnelPktFilter::CheckRemoteHostDNS(const Datagram& query) {
  ns_msg msg;
  if (!Parse(query, &msg)) return true;
  return AnswerRemoteHost(query, msg);
}

// Answers locally questions about the first hop's own name: the proxy when one is used, else the
// appliance. The loop stops at the first matching question.
bool TunnelPktFilter::AnswerRemoteHost(const Datagram& query, ns_msg& msg) {
  if (ns_msg_getflag(msg, ns_f_qr) || ns_msg_count(msg, ns_s_qd) == 0) return true;
  const ClientConfig& cc = host_->GetClientConfig();
  const bool proxy = cc.IsUsingProxy();
  const std::string& hostName = proxy ? cc.GetProxyHost() : cc.GetVpnHost();
  const SockAddrBuf& address = proxy ? cc.GetProxyAddress() : cc.GetVpnAddress();
  const int family = address.Family();
  if (hostName.empty() || (family != AF_INET && family != AF_INET6)) return true;

  char reverse[32] = "";
  if (family == AF_INET) {
    const auto* b = reinterpret_cast<const uint8_t*>(
        &reinterpret_cast<const sockaddr_in*>(&address.addr)->sin_addr);
    snprintf(reverse, sizeof(reverse), "%u.%u.%u.%u.in-addr.arpa", b[3], b[2], b[1], b[0]);
  }
  uint8_t record[kRecordRoom];
  uint32_t recordLength = 0;
  bool matched = false;
  ns_rr rr;
  const int count = ns_msg_count(msg, ns_s_qd);
  for (int i = 0; i < count && !matched; ++i) {
    if (ns_parserr(&msg, ns_s_qd, i, &rr) < 0 || ns_rr_class(rr) != ns_c_in) continue;
    const int type = ns_rr_type(rr);
    if (type == ns_t_ptr) {
      if (family == AF_INET && SameName(rr.name, reverse)) {
        matched = true;
        recordLength = MakeDNSRecord(NameOf(rr), hostName.c_str(), record);
      }
    } else if ((type == ns_t_a || type == ns_t_aaaa) &&
               SameName(rr.name, hostName.c_str())) {
      matched = true;
      // A question for the other family still counts as matched, but recordLength stays 0, so a
      // local answer with no records goes back.
      if (type == ns_t_aaaa && family == AF_INET)
        VQLOG(LOG_D, "Skp4 RH[%s]", hostName.c_str());
      else if (type == ns_t_a && family == AF_INET6)
        VQLOG(LOG_D, "Skp6 RH[%s]", hostName.c_str());
      else
        recordLength = MakeDNSRecord(NameOf(rr), address, record);
    }
  }
  if (!matched) return true;
  const bool written = SendLocalAnswer(query, std::span<const uint8_t>(record, recordLength),
                                       recordLength != 0 ? 1 : 0, 0);
  // rr still holds the matched question because the loop stopped there.
  VQLOG(LOG_D, "RHDR[%s - %u - %s]", NameOf(rr), recordLength, YesNo(written));
  return !written;
}

// The remote-host check comes first. Responses and opcodes other than query and UPDATE then pass,
// and an UPDATE passes unless dynamic DNS is disabled or a NAT pool is set. A query is refused
// when its name is excluded and not supplemental, or, under split DNS, when it is not included;
// overridePrimary lets a refused query go on.
bool TunnelPktFilter::ProcessDNSRequest(const Datagram& query) {
  ns_msg msg;
  if (!Parse(query, &msg)) return true;
  if (!AnswerRemoteHost(query, msg)) return false;
  if (ns_msg_getflag(msg, ns_f_qr)) return true;
  const int opcode = ns_msg_getflag(msg, ns_f_opcode);
  if (opcode != 0) {
    if (opcode != kOpcodeUpdate) return true;
    const bool allowed = !config_->ddnsDisabled && !config_->natPool;
    if (allowed || LogDrop()) VQLOG(LOG_D, "Updt allow[%s]", YesNo(allowed));
    return allowed;
  }
  bool refused = false;
  if (MatchResource(msg, kMatchExclude, &lastName_))
    refused = !config_->IsHostSupplemental(lastName_);
  else if (config_->splitDns)
    refused = !MatchResource(msg, kMatchInclude, &lastName_);
  if (Logger::IsOn(LOG_D)) {
    const Endpoints e = EndpointsOf(query);
    if (query.v6)
      VQLOG(LOG_D, "Q[%s - %s] [%s:%u --> %s:%u]", lastName_.c_str(), YesNo(refused), e.source,
            e.sourcePort, e.destination, e.destinationPort);
    else
      VQLOG(LOG_D, "Q[%s - %s] [%u.%u.%u.%u:%u --> %u.%u.%u.%u:%u]", lastName_.c_str(),
            YesNo(refused), IPQ4(e.s4), e.sourcePort, IPQ4(e.d4), e.destinationPort);
  }
  if (!refused || config_->overridePrimary) return true;
  // A SERVFAIL that cannot be made lets the query go on rather than leave the
  // resolver waiting.
  return !SendDnsSFResponse(query, kRcodeServFail);
}

// Returns true at the first question whose name HostResourceLookUp classes as kind. A question of
// any other type ends the walk at once: true only when kind is kMatchInclude. name keeps the last
// name examined and stays empty when there are no questions.
bool TunnelPktFilter::MatchResource(ns_msg& msg, uint32_t kind, std::string* name) {
  name->clear();
  ns_rr rr;
  const int count = ns_msg_count(msg, ns_s_qd);
  for (int i = 0; i < count; ++i) {
    if (ns_parserr(&msg, ns_s_qd, i, &rr) < 0 || ns_rr_class(rr) != ns_c_in) continue;
    const int type = ns_rr_type(rr);
    if (type == kTypeNb) {
      uint8_t suffix = 0;
      ExtractNBName(rr.name, name, &suffix);
      VQLOG(LOG_D, "n[%s - %s - %X]", rr.name, name->c_str(), suffix);
    } else if (type == ns_t_a || type == ns_t_ptr || type == ns_t_aaaa) {
      name->assign(NameOf(rr));
    } else {
      VQLOG(LOG_D, "Unkn-T[%s - %d - %d]", NameOf(rr), type, static_cast<int>(kind));
      // The name examined last: an SRV or MX answer's targets in the
      // additional section route when this name is an included host.
      name->assign(NameOf(rr));
      return kind == kMatchInclude;
    }
    if (config_->HostResourceLookUp(*name, true) == kind) return true;
  }
  return false;
}

// Always returns true: responses are never dropped here, only logged, rewritten or used for
// routes. A SERVFAIL passes untouched.
bool TunnelPktFilter::ProcessDNSResponse(const Datagram& answer) {
  ns_msg msg;
  if (!Parse(answer, &msg)) return true;
  if (!ns_msg_getflag(msg, ns_f_qr)) return true;
  // Runs before the rcode check so that lastName_ is filled for the log lines and for the
  // exclusion lookup of an error answer.
  const bool included = MatchResource(msg, kMatchInclude, &lastName_);
  const int rcode = ns_msg_getflag(msg, ns_f_rcode);
  if (rcode == kRcodeServFail) return true;
  const Endpoints e = Logger::IsOn(LOG_D) ? EndpointsOf(answer) : Endpoints();
  const int questions = ns_msg_count(msg, ns_s_qd);
  if (rcode != 0) {
    const bool excluded =
        !included && config_->HostResourceLookUp(lastName_, true) == RES_EXCLUDE;
    if (answer.v6)
      VQLOG(LOG_D, "Q[%s - %d] rc[%d] [%s:%u --> %s:%u] SPF[%s]", lastName_.c_str(), questions,
            rcode, e.source, e.sourcePort, e.destination, e.destinationPort, YesNo(excluded));
    else
      VQLOG(LOG_D, "Q[%s - %d] rc[%d] [%u.%u.%u.%u:%u --> %u.%u.%u.%u:%u] SPF[%s]",
            lastName_.c_str(), questions, rcode, IPQ4(e.s4), e.sourcePort, IPQ4(e.d4),
            e.destinationPort, YesNo(excluded));
    // For example, a name-error answer (rcode 3) for an excluded name goes on as SERVFAIL.
    if (excluded) RewriteRcode(answer, kRcodeServFail);
    return true;
  }
  // With RES_NONE the records are still logged, but RouteFromAnswer adds nothing.
  uint32_t kind = RES_NONE;
  if (included)
    kind = RES_INCLUDE;
  else if (config_->HostResourceLookUp(lastName_, true) == RES_EXCLUDE)
    kind = RES_EXCLUDE;
  const int answers = ns_msg_count(msg, ns_s_an);
  const int additional = ns_msg_count(msg, ns_s_ar);
  if (answer.v6)
    VQLOG(LOG_D, "Q[%s - %d - %d - %d][%u] [%s:%u --> %s:%u]", lastName_.c_str(), questions,
          answers, additional, included ? 1u : 0u, e.source, e.sourcePort, e.destination,
          e.destinationPort);
  else
    VQLOG(LOG_D, "Q[%s - %d - %d - %d][%u] [%u.%u.%u.%u:%u --> %u.%u.%u.%u:%u]",
          lastName_.c_str(), questions, answers, additional, included ? 1u : 0u, IPQ4(e.s4),
          e.sourcePort, IPQ4(e.d4), e.destinationPort);
  // The additional section carries the addresses of SRV and MX targets: its
  // records route like the answer's, under the same filters and budget.
  ns_rr rr;
  for (int i = 0; i < answers; ++i)
    if (ns_parserr(&msg, ns_s_an, i, &rr) == 0) ProcessDNSRecord(msg, rr, lastName_, kind);
  for (int i = 0; i < additional; ++i)
    if (ns_parserr(&msg, ns_s_ar, i, &rr) == 0) ProcessDNSRecord(msg, rr, lastName_, kind);
  return true;
}

// An included name gets a route through the tunnel. An excluded name gets a route outside it only
// in redirect-all or override-primary mode with dynamic exclusions. Either way the DNS budget must
// allow it, the address must not be on the host's network and the configuration must accept it;
// used is counted only when the route is requested.
void TunnelPktFilter::RouteFromAnswer(const std::string& name, uint32_t kind, uint32_t address) {
  if (kind == RES_INCLUDE) {
    if (MayLearnRoute(address, kBudgetDns) && !IsHostNetwork(address) &&
        config_->RouteHost(name, address)) {
      ++budgets_[kBudgetDns].used;
      host_->AddHostRoute(address, true);
    }
  } else if (kind == RES_EXCLUDE) {
    if ((config_->mode == MODE_REDIR_ALL || config_->overridePrimary) &&
        config_->dynamicExclusions && MayLearnRoute(address, kBudgetDns) &&
        !IsHostNetwork(address) && config_->ExRouteHost(name, address)) {
      ++budgets_[kBudgetDns].used;
      host_->AddHostRoute(address, false);
    }
  }
}

// The IPv6 twin of RouteFromAnswer, with the same conditions and the same budget, on a 16-byte
// address.
void TunnelPktFilter::RouteFromAnswer6(const std::string& name, uint32_t kind,
                                       const uint8_t* address) {
  if (kind == RES_INCLUDE) {
    if (MayLearnRoute6(address, kBudgetDns) && !IsHostNetwork6(address) &&
        config_->RouteHost(name, address)) {
      ++budgets_[kBudgetDns].used;
      host_->AddHostRoute6(address, true);
    }
  } else if (kind == RES_EXCLUDE) {
    if ((config_->mode == MODE_REDIR_ALL || config_->overridePrimary) &&
        config_->dynamicExclusions && MayLearnRoute6(address, kBudgetDns) &&
        !IsHostNetwork6(address) && config_->ExRouteHost(name, address)) {
      ++budgets_[kBudgetDns].used;
      host_->AddHostRoute6(address, false);
    }
  }
}

// name is the question's name, not the record's, so the addresses at the end of a CNAME chain
// route by the name that was asked. Records outside class IN are ignored.
void TunnelPktFilter::ProcessDNSRecord(ns_msg& msg, const ns_rr& rr, const std::string& name,
                                       uint32_t kind) {
  if (ns_rr_class(rr) != ns_c_in) return;
  const int type = ns_rr_type(rr);
  SpanReader rdata(ns_rr_rdata(rr), ns_rr_rdlen(rr));
  std::span<const uint8_t> address;
  if (type == ns_t_a) {
    // Rdata shorter than 4 bytes is ignored without a log line.
    if (!rdata.ReadSpan(4, &address)) return;
    RouteFromAnswer(name, kind, ToHost32(address.data()));
    VQLOG(LOG_D, "n[%s --> %u.%u.%u.%u]", NameOf(rr), IPQ4(address.data()));
  } else if (type == ns_t_aaaa) {
    if (!rdata.ReadSpan(16, &address)) return;
    RouteFromAnswer6(name, kind, address.data());
    if (Logger::IsOn(LOG_D)) {
      char text[INET6_ADDRSTRLEN] = "";
      inet_ntop(AF_INET6, address.data(), text, sizeof(text));
      VQLOG(LOG_D, "n6[%s --> %s]", NameOf(rr), text);
    }
  } else if (type == kTypeNb) {
    std::string nbName;
    uint8_t suffix = 0;
    if (!ExtractNBName(rr.name, &nbName, &suffix)) return;
    VQLOG(LOG_D, "n[%s - %s - %X]", rr.name, nbName.c_str(), suffix);
    // Entries of 2 bytes of flags and a 4-byte address.
    while (rdata.Remaining() >= 6 && rdata.Skip(2) && rdata.ReadSpan(4, &address)) {
      RouteFromAnswer(name, kind, ToHost32(address.data()));
      VQLOG(LOG_D, "wn[%s - %s --> %u.%u.%u.%u]", nbName.c_str(), rr.name, IPQ4(address.data()));
    }
  } else if (type == ns_t_ns || type == ns_t_cname || type == ns_t_ptr || type == ns_t_dname) {
    // Names in these records are only logged, never routed, so nothing is done when level D is
    // off.
    if (!Logger::IsOn(LOG_D)) return;
    char expanded[NS_MAXDNAME] = "";
    // Cleared so that the errno logged belongs only to this uncompress call.
    errno = 0;
    ns_name_uncompress(ns_msg_base(msg), ns_msg_end(msg), ns_rr_rdata(rr), expanded,
                       sizeof(expanded));
    VQLOG(LOG_D, "rn[%d - %s] [%s - %d]", type, NameOf(rr), expanded, errno);
  } else {
    VQLOG(LOG_D, "Skp[%d] [%s - %d]", type, NameOf(rr), static_cast<int>(ns_rr_rdlen(rr)));
  }
}
