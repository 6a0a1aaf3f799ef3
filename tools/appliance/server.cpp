/*
 * Opens a listening TCP socket and serves clients on it strictly one after another on the calling
 * thread. Each accepted socket gets TCP_NODELAY, is wrapped in a TlsConn and goes through its TLS
 * handshake under the scenario's cert-request and hold-hello settings for that connection number;
 * a session is then played by an ApplianceSession until it ends. Connection numbers are 1-based (i
 * + 1), as the scenario's connection fields are. The accepted, refused and completed counts come
 * back in a ServeResult and also close the report as a done event.
 */
#include "tools/appliance/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace appliance {
namespace {
// Upper bound on probes that are not counted against options.connections; once reached, a probe
// uses up a connection number like any other failed handshake.
constexpr int kMaxProbes = 1000;
}  // namespace

// The address is tried as IPv4 first and IPv6 second, both in the same sockaddr_storage; len
// records which form was filled, so bind and getsockname use the matching size.
UniqueFd Listen(const std::string& address, uint16_t port, uint16_t* boundPort, std::string* why) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    *why = "not an address: " + address;
    return UniqueFd();
  }
  UniqueFd fd(socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  // The first failing call in this chain stops the rest and names errno from that call.
  if (!fd.IsValid() || setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd.Get(), 8) != 0 ||
      getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    *why = std::string("listen: ") + std::strerror(errno);
    return UniqueFd();
  }
  *boundPort = ntohs(ss.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  return fd;
}

ServeResult ServeConnections(const ServerOptions& options, const TlsServer& tls, int listenFd, Report& report,
                             SessionStore& store) {
  ServeResult result;
  // Reachability probes (connections closed before a byte came) do not count,
  // up to a bound, so a probing client still gets its connections.
  int probes = 0;
  for (int i = 0; i < options.connections; ++i) {
    pollfd p{listenFd, POLLIN, 0};
    int n = 0;
    // Only EINTR retries the poll; a timeout or any other error stops the whole loop with a
    // violation, so no later connection is awaited.
    do n = poll(&p, 1, options.timeoutMs);
    while (n < 0 && errno == EINTR);
    if (n <= 0) {
      report.Violation("no connection %d within %d ms", i + 1, options.timeoutMs);
      break;
    }
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    UniqueFd fd(accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
    if (!fd.IsValid()) {
      report.Event("accept-failed error=%s", std::strerror(errno));
      break;
    }
    ++result.accepted;
    // Packets go out as soon as they are framed, as a tunnel's must.
    const int one = 1;
    setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    char text[INET6_ADDRSTRLEN] = "?";
    const void* a = peer.ss_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&peer)->sin_addr)
                                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr);
    inet_ntop(peer.ss_family, a, text, sizeof text);
    report.Event("accept connection=%d peer=%s", i + 1, text);
    TlsConn conn(tls, std::move(fd));
    const Scenario& plan = options.scenario;
    // A scenario number of 0 never equals i + 1, so 0 disables the cert request here.
    // certRequestLater tells the TLS layer whether the request is left for the session to send
    // once its trigger fires.
    const bool certRequest = plan.certRequestConnection == static_cast<uint32_t>(i + 1);
    const bool certRequestLater = plan.certRequestAfterProbes != 0 || plan.certRequestAfterMs != 0;
    if (certRequest) conn.RequestCertAfterHandshake(certRequestLater);
    if (plan.holdHelloConnection == static_cast<uint32_t>(i + 1)) conn.HoldHello(plan.holdHelloMs, plan.holdHelloUntil);
    const TlsConn::AcceptResult accepted = conn.Accept(options.mark, &report, options.timeoutMs);
    if (accepted == TlsConn::AcceptResult::kProbe && probes < kMaxProbes) {
      ++probes;
      // Undoing the loop's increment keeps a probe from using up one of options.connections, so
      // the next socket gets the same connection number.
      --i;
      continue;
    }
    // A connection rejected by the mark policy counts as refused and is aborted without any
    // session.
    if (accepted == TlsConn::AcceptResult::kUnmarked) {
      ++result.refused;
      conn.Abort();
      continue;
    }
    // Any other handshake result is dropped without a count but still uses up a connection number.
    if (accepted != TlsConn::AcceptResult::kOk) continue;
    ApplianceSession session(options.scenario, conn, report, store, options.timeoutMs, options.hooks, options.tun);
    if (certRequest && certRequestLater) session.RequestCertLater();
    // The other connections still run the handshake and then serve, but skip the scenario's
    // actions.
    if (plan.actionsConnection != 0 && plan.actionsConnection != static_cast<uint32_t>(i + 1))
      session.SkipActions();
    // kEnded adds to none of the counts.
    switch (session.Run()) {
      case Outcome::kCompleted: ++result.completed; break;
      case Outcome::kRefused: ++result.refused; break;
      case Outcome::kEnded: break;
    }
  }
  report.Event("done accepted=%d completed=%d refused=%d violations=%zu", result.accepted, result.completed,
               result.refused, report.Violations());
  return result;
}

}  // namespace appliance
