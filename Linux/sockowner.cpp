/*
 * Decides whether the process at the other end of a loopback TCP connection belongs to a given
 * user, by dumping TCP sockets through NETLINK_SOCK_DIAG. DumpSockets asks for one family in a
 * state mask and parses each reply into a DiagSocket. DumpBoth runs it for IPv4 and then IPv6 into
 * one list. CheckLoopbackListener inspects listeners on the port, and CheckLoopbackPeer falls back
 * to the accepted connection only when no listener is found.
 */
#include "Linux/sockowner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "Linux/netlinkutil.h"
#include "common/log.h"

namespace sockowner {

bool ParseDiagMessage(SpanReader body, DiagSocket* out) {
  inet_diag_msg msg;
  if (!body.ReadStruct(&msg)) return false;
  out->family = msg.idiag_family;
  out->state = msg.idiag_state;
  // Ports arrive in network order and are kept in host order; all 16 address bytes are copied, of
  // which IPv4 uses the first four.
  out->localPort = ntohs(msg.id.idiag_sport);
  memcpy(out->localAddr, msg.id.idiag_src, sizeof(out->localAddr));
  out->remotePort = ntohs(msg.id.idiag_dport);
  memcpy(out->remoteAddr, msg.id.idiag_dst, sizeof(out->remoteAddr));
  out->uid = msg.idiag_uid;
  return true;
}

bool IsLoopback4(uint8_t family, const uint8_t* addr) {
  static const uint8_t kMappedLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  static const uint8_t kLoopback[4] = {127, 0, 0, 1};
  if (family == AF_INET) return memcmp(addr, kLoopback, 4) == 0;
  return family == AF_INET6 && memcmp(addr, kMappedLoopback, 16) == 0;
}

bool TakesLoopback4(const DiagSocket& s) {
  static const uint8_t kAny[16] = {};
  if (s.family != AF_INET && s.family != AF_INET6) return false;
  size_t n = s.family == AF_INET ? 4 : 16;
  return IsLoopback4(s.family, s.localAddr) || memcmp(s.localAddr, kAny, n) == 0;
}

namespace {

// Appends the TCP sockets of one family in the states (a bit mask) to out;
// 0 or a positive errno.
int DumpSockets(uint8_t family, uint32_t states, std::vector<DiagSocket>* out) {
  netlink::Socket nl;
  int rc = nl.Open(NETLINK_SOCK_DIAG);
  // The netlink calls report failure as a negative errno; it is flipped to the positive errno this
  // function returns.
  if (rc < 0) return -rc;
  inet_diag_req_v2 diag{};
  diag.sdiag_family = family;
  diag.sdiag_protocol = IPPROTO_TCP;
  diag.idiag_states = states;
  rc = nl.SendDump(SOCK_DIAG_BY_FAMILY, &diag, sizeof(diag));
  if (rc < 0) return -rc;
  rc = nl.Receive([&](const netlink::Message& msg) {
    DiagSocket s;
    // Messages of other types, and bodies too short for inet_diag_msg, are dropped without failing
    // the dump.
    if (msg.type == SOCK_DIAG_BY_FAMILY && ParseDiagMessage(msg.body, &s)) out->push_back(s);
  });
  return rc < 0 ? -rc : 0;
}

// Both families; a kernel without IPv6 has no IPv6 sockets to worry about.
int DumpBoth(uint32_t states, std::vector<DiagSocket>* out) {
  for (uint8_t family : {AF_INET, AF_INET6}) {
    int rc = DumpSockets(family, states, out);
    // An IPv4 failure stops before IPv6 is asked; for IPv6 only ENOENT and EAFNOSUPPORT count as
    // having no sockets.
    if (rc != 0 && !(family == AF_INET6 && (rc == ENOENT || rc == EAFNOSUPPORT))) {
      VQLOG(LOG_W, "sock-diag family<%u> error<%s>", family, strerror(rc));
      return rc;
    }
  }
  return 0;
}

}  // namespace

int CheckLoopbackListener(uint16_t port, uid_t uid) {
  std::vector<DiagSocket> listeners;
  int rc = DumpBoth(1u << TCP_LISTEN, &listeners);
  if (rc != 0) return rc;
  int found = 0;
  for (const DiagSocket& s : listeners) {
    // The state is checked again although the dump asked only for listeners.
    if (s.localPort != port || s.state != TCP_LISTEN || !TakesLoopback4(s)) continue;
    if (s.uid != uid) {
      VQLOG(LOG_E, "port<%u> listener uid<%u> is not uid<%u>", port, s.uid,
            static_cast<unsigned>(uid));
      // One foreign listener is enough for EPERM, even if one of ours listens on the same port
      // too.
      return EPERM;
    }
    ++found;
  }
  VQLOG(LOG_D, "port<%u> listeners<%d> uid<%u>", port, found, static_cast<unsigned>(uid));
  return found > 0 ? 0 : ENOENT;
}

}  // namespace sockowner

namespace sockowner {

int CheckLoopbackPeer(uint16_t port, uint16_t localPort, uid_t uid) {
  int rc = CheckLoopbackListener(port, uid);
  // Any answer but ENOENT (found, foreign owner or a kernel error) is final; only a missing
  // listener leads to the connection search.
  if (rc != ENOENT) return rc;
  // The user interface closes its listener once it accepted us.
  std::vector<DiagSocket> sockets;
  rc = DumpBoth((1u << TCP_ESTABLISHED) | (1u << TCP_CLOSE_WAIT), &sockets);
  if (rc != 0) return rc;
  for (const DiagSocket& s : sockets) {
    if (s.localPort != port || s.remotePort != localPort || !IsLoopback4(s.family, s.localAddr) ||
        !IsLoopback4(s.family, s.remoteAddr))
      continue;
    VQLOG(LOG_D, "port<%u> peer uid<%u> uid<%u>", port, s.uid, static_cast<unsigned>(uid));
    // The first matching socket decides.
    return s.uid == uid ? 0 : EPERM;
  }
  return ENOENT;
}

}  // namespace sockowner
