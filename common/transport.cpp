/*
 * Builds and drives Transports, each of which wraps one Socket chosen by transport type and closes
 * and deletes it when destroyed. CreateTransport can resolve the host first and makes a socket of
 * the matching family. CreateTransportPair wraps both ends of a local socketpair. Connect tries
 * the process-wide proxy traversal before a direct connect; Serve binds and, for non-UNIX stream
 * sockets, listens; Accept wraps each accepted socket in a new Transport. The TLS socket factory
 * and the proxy traversal are process-wide atomic settings.
 */
#include "common/transport.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/datagramsocket.h"
#include "common/log.h"
#include "common/sslsocket.h"

namespace {

// TRANSPORT_TLS makes the TLS layer's socket unless a test plugs in another.
Socket* MakeTlsStream(int family) { return SslSocket::InitBaseSock(family); }
// A null factory makes every TRANSPORT_TLS creation fail.
std::atomic<TlsStreamFactory> gTlsFactory{MakeTlsStream};
// Null means Connect never tries a proxy.
std::atomic<ProxyTraversal*> gProxy{nullptr};

// Also given to the resolver as the socket type hint.
int SockTypeFor(TransportType type) {
  return type == TRANSPORT_UDP || type == TRANSPORT_ICMP ? SOCK_DGRAM : SOCK_STREAM;
}

}  // namespace

void Transport::SetTlsStreamFactory(TlsStreamFactory factory) { gTlsFactory.store(factory); }
void Transport::SetProxyTraversal(ProxyTraversal* traversal) { gProxy.store(traversal); }
TlsStreamFactory Transport::GetTlsStreamFactory() { return gTlsFactory.load(); }
ProxyTraversal* Transport::GetProxyTraversal() { return gProxy.load(); }

Transport::Transport(const char* host, int32_t port, TransportType type)
    : host_(host != nullptr ? host : "127.0.0.1"), port_(port), type_(type) {}

Transport::Transport(Socket* stream, TransportType type) : stream_(stream), type_(type) {}

Transport::~Transport() {
  proxy_.Clear();
  if (stream_ != nullptr) {
    stream_->Close();
    delete stream_;
  }
}

Transport* CreateTransport(const char* host, int32_t port, TransportType type, bool useNames) {
  Transport* t = new Transport(host, port, type);
  // Family stays AF_INET when names are not used or resolution fails; creation still goes ahead in
  // either case.
  int family = AF_INET;
  bool resolved = false;
  SockAddrBuf addr;
  if (type == TRANSPORT_UNIX) {
    family = AF_UNIX;
  } else if (host != nullptr && useNames) {
    if (Resolve(&DnsCache::Instance(), host, port, &addr, SockTypeFor(type), true, true) == 0) {
      family = addr.Family();
      resolved = true;
    }
  }
  VQLOG(LOG_D, "host<%s> port<%d> type<%d> dmn[%u - %d]", host != nullptr ? host : "(null)", port,
        static_cast<int>(type), useNames ? 1u : 0u, family);
  Socket* s = nullptr;
  switch (type) {
    case TRANSPORT_UNIX:
      s = Socket::InitBaseSock(AF_UNIX, SOCK_STREAM, 0, -1, false);
      break;
    case TRANSPORT_TCP:
      s = Socket::InitBaseSock(family, SOCK_STREAM, IPPROTO_TCP, -1, false);
      break;
    case TRANSPORT_UDP:
      s = DatagramSocket::Create(family);
      break;
    case TRANSPORT_ICMP:
      // The ICMP protocol number has to match the family: ICMPv6 for an IPv6 socket.
      s = Socket::InitBaseSock(family, SOCK_DGRAM, family == AF_INET6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP},
                               -1, false);
      break;
    case TRANSPORT_TLS:
      if (TlsStreamFactory make = gTlsFactory.load(); make != nullptr) s = make(family);
      break;
    default:
      VQLOG(LOG_D, "Unknown transport");
      break;
  }
  // An unknown type or a socket that could not be made frees the transport and yields null.
  if (s == nullptr) {
    delete t;
    return nullptr;
  }
  // Connect goes to the address resolved here, never to a second answer that
  // could be of the other family.
  if (resolved) s->SetResolvedPeer(host, port, addr);
  t->stream_ = s;
  return t;
}

bool CreateTransportPair(Transport** pair) {
  // Both slots start null so that the cleanup below can delete them whatever point was reached.
  pair[0] = pair[1] = nullptr;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    VQLOG(LOG_W, "socketpair-nix error<%s>", strerror(errno));
    return false;
  }
  // Descriptor 0 is a valid descriptor; only a negative one is not.
  if (fds[0] < 0 || fds[1] < 0) {
    VQLOG(LOG_I, "Invalid P0[%d] P1[%d], FrBSD ?", fds[0], fds[1]);
    if (fds[0] >= 0) close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
    return false;
  }
  bool ok = true;
  for (int i = 0; i < 2; ++i) {
    Socket* s = Socket::InitBaseSock(AF_UNIX, SOCK_STREAM, 0, fds[i], true);
    if (s == nullptr) {
      VQLOG(LOG_W, "Sock-%d error<%s>", i, strerror(errno));
      ok = false;
      break;
    }
    // Once the stream owns a descriptor it is marked -1, so the cleanup closes only descriptors
    // that were never handed over; a stream that was made closes its own when its transport is
    // deleted.
    fds[i] = -1;  // the stream owns it now
    pair[i] = new Transport(s, TRANSPORT_UNIX);
  }
  if (!ok) {
    for (int i = 0; i < 2; ++i) {
      delete pair[i];
      pair[i] = nullptr;
      if (fds[i] >= 0) close(fds[i]);
    }
    return false;
  }
  // Both ends share one random number and get the two names in swapped order, so their texts
  // mirror each other.
  const long n = random();
  const std::string left = "VQPAIR_L-" + std::to_string(n);
  const std::string right = "VQPAIR_R-" + std::to_string(n);
  pair[0]->stream_->SetTexts(left, right);
  pair[1]->stream_->SetTexts(right, left);
  return true;
}

bool Transport::TryProxy() {
  ProxyTraversal* proxy = gProxy.load();
  // No proxy is tried when none is installed, when it is switched off, or when this transport has
  // already fallen back to a direct connect.
  if (proxy == nullptr || proxy_.direct || !proxy->IsProxyOn()) return false;
  if (proxy->Traverse(this)) {
    proxy_.viaProxy = true;
    proxy_.reachedHost = host_;
    stream_->ProxyConnected(&proxy_, host_.c_str());
    return true;
  }
  // The proxy attempt used the descriptor up: the direct connect gets a fresh
  // one, and this transport never tries a proxy again.
  if (!stream_->IsPaired()) {
    const int fd = socket(stream_->GetFamily(), stream_->GetType() | SOCK_CLOEXEC,
                          stream_->GetProtocol());
    if (fd < 0) {
      VQLOG(LOG_W, "create error<%s>", strerror(errno));
    } else {
      stream_->SetFD(fd);
    }
  }
  // Set even when no fresh descriptor could be made.
  proxy_.direct = true;
  return false;
}

bool Transport::Connect(int timeoutSec, const char* bindHost, int32_t bindPort) {
  if (stream_ == nullptr) return false;
  // A paired stream is already connected: STREAM_CONNECTED is dispatched at once, and only when a
  // handler is set.
  if (stream_->IsPaired()) {
    if (stream_->GetHandler() != nullptr) stream_->DispatchEvent(STREAM_CONNECTED, 0);
    return true;
  }
  if (bindHost != nullptr && !stream_->Bind(bindHost, bindPort)) {
    VQLOG(LOG_W, "Failed binding to<%s:%d> sock<%#lx>", bindHost, bindPort,
          reinterpret_cast<unsigned long>(stream_));
    return false;
  }
  bool viaProxy = false;
  // Only non-UNIX stream sockets, which includes TLS, go through the proxy.
  if (stream_->GetType() == SOCK_STREAM && stream_->GetFamily() != AF_UNIX) viaProxy = TryProxy();
  VQLOG(LOG_D, "DC[%s] AthRslt[%u - %u]", proxy_.direct ? "YES" : "NO", proxy_.credentialAnswer,
        viaProxy ? 1u : 0u);
  if (viaProxy) return true;
  // After a cancelled credential prompt no direct connect is tried.
  if (proxy_.credentialAnswer == PROXY_CREDENTIAL_CANCELLED) {
    // The owner reports the failure from the record: a cancel must leave one.
    stream_->SetErrorRecord(EACCES, 407, 0, "Proxy authentication canceled");
    return false;
  }
  if (!stream_->Connect(host_.c_str(), port_, timeoutSec)) return false;
  VQLOG(LOG_D, "Connected to<%s> from<%s>", stream_->GetPeerText().c_str(),
        stream_->GetLocalText().c_str());
  return true;
}

bool Transport::Serve(int backlog) {
  if (stream_ == nullptr) return false;
  VQLOG(LOG_D, "bl[%s - %u - %d]", host_.c_str(), static_cast<unsigned>(port_), backlog);
  // An empty host passes null to Bind.
  if (!stream_->Bind(host_.empty() ? nullptr : host_.c_str(), port_)) {
    VQLOG(LOG_W, "Failed binding to<%s:%d> sock<%#lx>", host_.c_str(), port_,
          reinterpret_cast<unsigned long>(stream_));
    return false;
  }
  const SockAddrBuf& local = stream_->GetLocalAddr();
  // Reading the bound port back means a request for port 0 reports the port the system picked.
  if (local.Family() == AF_INET) {
    port_ = ntohs(reinterpret_cast<const sockaddr_in*>(&local.addr)->sin_port);
  } else if (local.Family() == AF_INET6) {
    port_ = ntohs(reinterpret_cast<const sockaddr_in6*>(&local.addr)->sin6_port);
  }
  VQLOG(LOG_D, "sock<%#lx> bound<%u>", reinterpret_cast<unsigned long>(stream_),
        static_cast<unsigned>(port_));
  // Datagram and UNIX sockets are served by binding alone.
  if (stream_->GetType() != SOCK_STREAM || stream_->GetFamily() == AF_UNIX) return true;
  const bool listening = stream_->Listen(backlog);
  VQLOG(LOG_D, "Serving[%u - %d]@[%s]", listening ? 1u : 0u, backlog,
        stream_->GetLocalText().c_str());
  return listening;
}

Transport* Transport::Accept() {
  // Only a non-UNIX stream socket can accept; the new transport takes this one's type.
  if (stream_ == nullptr || stream_->GetType() != SOCK_STREAM || stream_->GetFamily() == AF_UNIX)
    return nullptr;
  Socket* s = stream_->Accept();
  if (s == nullptr) return nullptr;
  return new Transport(s, type_);
}
