/*
 * Implements Socket on the Stream base: creating or adopting a descriptor, turning addresses into
 * texts for the stream name, and non-blocking connect, bind, listen and accept. Connect resolves
 * through DnsCache or reuses a preset address, then either connects at once or arms write events
 * for a connect in progress. Success runs DispatchEvent(STREAM_CONNECTED), which re-reads the
 * local address through InitSock. Recv and Send retry EINTR and return any other failure as a
 * negative errno.
 */
#include "common/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "Linux/osimpl.h"
#include "common/log.h"
#include "common/vqpoller.h"

namespace {

// Longest stream name; a longer one is cut to this many characters.
constexpr size_t kMaxName = 255;

std::string StreamName(const std::string& local, int fd, const std::string& peer) {
  std::string name = "[" + local + "]-->[" + std::to_string(fd) + "]-->[" + peer + "]";
  if (name.size() > kMaxName) name.resize(kMaxName);
  return name;
}

// SO_ERROR of fd; 0 when it cannot be read (logged).
int GetSockError(int fd) {
  int soError = 0;
  socklen_t len = sizeof(soError);
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) {
    VQLOG(LOG_D, "failed<%s>", strerror(errno));
    return 0;
  }
  VQLOG(LOG_D, "SO_ERROR<%s>", strerror(soError));
  return soError;
}

// The address with its port, for log lines; empty for an unknown family or a too short length,
// since t starts empty.
std::string Text(const SockAddrBuf& a) {
  std::string t;
  SockAddrToText(a, &t, true);
  return t;
}

}  // namespace

void SockAddrToText(const sockaddr* addr, socklen_t len, std::string* text, bool withPort) {
  // A length that cannot even hold the family leaves the text as it was.
  if (addr == nullptr || len < sizeof(sa_family_t)) return;
  // One buffer sized for the longer IPv6 text serves both IP families.
  char buf[INET6_ADDRSTRLEN + 1];
  switch (addr->sa_family) {
    case AF_INET: {
      if (len < sizeof(sockaddr_in)) return;
      const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
      if (inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf)) == nullptr) return;
      *text = buf;
      if (withPort) *text += ":" + std::to_string(ntohs(in->sin_port));
      return;
    }
    case AF_INET6: {
      if (len < sizeof(sockaddr_in6)) return;
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
      if (inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof(buf)) == nullptr) return;
      *text = buf;
      // The scope id is a host-order interface index: printed as it is.
      if (withPort)
        *text += ":" + std::to_string(ntohs(in6->sin6_port)) + "@" + std::to_string(in6->sin6_scope_id);
      return;
    }
    case AF_UNIX: {
      const auto* un = reinterpret_cast<const sockaddr_un*>(addr);
      // The path is bounded by the length the kernel reported as well as by sun_path, since a path
      // filling sun_path need not end in a zero; an abstract name starts with a zero byte and
      // comes out empty.
      const size_t room = std::min<size_t>(len - offsetof(sockaddr_un, sun_path), sizeof(un->sun_path));
      text->assign(un->sun_path, strnlen(un->sun_path, room));
      return;
    }
    default:
      // Unlike the short-length cases above, which keep the text, an unknown family clears it.
      text->clear();
      return;
  }
}

Socket::Socket(int family, int type, int protocol, bool paired)
    : family_(family), type_(type), protocol_(protocol), paired_(paired) {}

Socket::~Socket() = default;

Socket* Socket::InitBaseSock(int family, int type, int protocol, int fd, bool paired) {
  Socket* s = new Socket(family, type, protocol, paired);
  // An adopted descriptor may already be bound or connected, so its addresses are read now; a
  // fresh one has none yet and gets them from Listen or the connect event.
  if (fd >= 0) {
    s->SetFD(fd);
    s->InitSock();
    return s;
  }
  // SOCK_CLOEXEC keeps the descriptor out of any program this process executes.
  const int created = socket(family, type | SOCK_CLOEXEC, protocol);
  if (created < 0) {
    VQLOG(LOG_W, "create error<%s>", strerror(errno));
    delete s;
    return nullptr;
  }
  s->SetFD(created);
  return s;
}

void Socket::BuildTexts() {
  SockAddrToText(local_, &localText_, true);
  SockAddrToText(peer_, &peerText_, true);
  SetName(StreamName(localText_, GetFD(), peerText_));
}

void Socket::SetTexts(const std::string& local, const std::string& peer) {
  localText_ = local;
  peerText_ = peer;
  SetName(StreamName(localText_, GetFD(), peerText_));
}

int Socket::InitSock() {
  // Paired ends skip the address lookup; their texts come from SetTexts.
  if (!paired_) {
    local_ = SockAddrBuf();
    socklen_t len = sizeof(local_.addr);
    // A getsockname failure is recorded, yet the texts are still built, from an empty local
    // address.
    if (getsockname(GetFD(), local_.Sa(), &len) != 0) {
      const int e = errno;
      SetError(e);
      VQLOG(LOG_W, "getsockname error<%s>", strerror(e));
    } else {
      local_.len = len;
    }
    BuildTexts();
    VQLOG(LOG_D, "Sock[%d - %s --> %s]", family_, localText_.c_str(), peerText_.c_str());
  }
  return OSUtil::InitSockHook(this);
}

void Socket::DispatchEvent(int32_t event, uint64_t arg) {
  if (event == STREAM_CONNECTED) {
    // Only once a connect has finished is the local address (and the port the kernel chose) known,
    // so texts and name are rebuilt here.
    InitSock();
  } else if (event == STREAM_ERROR) {
    // The socket's pending error replaces the event's arg whenever it is nonzero, before the base
    // class sees the event.
    const int soError = GetSockError(GetFD());
    if (soError != 0) arg = static_cast<uint64_t>(soError);
    VQLOG(LOG_I, "Using Error[%d - %d - %s]", soError, static_cast<int>(arg),
          strerror(static_cast<int>(arg)));
  }
  Stream::DispatchEvent(event, arg);
}

ssize_t Socket::Recv(void* buffer, size_t size, int flags) {
  for (;;) {
    // AF_UNIX uses read, which ignores flags; other families use recvfrom without asking for the
    // sender's address.
    const ssize_t n = family_ == AF_UNIX ? read(GetFD(), buffer, size)
                                         : recvfrom(GetFD(), buffer, size, flags, nullptr, nullptr);
    if (n >= 0) return n;
    // A negative errno lets callers tell EAGAIN from a count in one value.
    if (errno != EINTR) return -errno;
  }
}

ssize_t Socket::Send(const void* data, size_t length, int flags) {
  for (;;) {
    // An ICMP socket is never connected: its datagrams go to the peer address
    // given to Connect (a connected UDP socket takes the same address).
    const bool addressed = type_ == SOCK_DGRAM && protocol_ != IPPROTO_UDP;
    // MSG_NOSIGNAL makes sending on a closed connection fail with EPIPE instead of raising
    // SIGPIPE; the AF_UNIX write path passes no such flag.
    const ssize_t n =
        family_ == AF_UNIX ? write(GetFD(), data, length)
                           : sendto(GetFD(), data, length, flags | MSG_NOSIGNAL,
                                    addressed ? peer_.Sa() : nullptr, addressed ? peer_.len : 0);
    if (n >= 0) return n;
    if (errno != EINTR) return -errno;
  }
}

bool Socket::IsAlive() {
  // A datagram socket has no connection for Stream::IsAlive to test, so only its pending error
  // counts.
  if (type_ != SOCK_DGRAM && !Stream::IsAlive()) return false;
  int soError = 0;
  socklen_t len = sizeof(soError);
  // A failed query counts as alive; reading SO_ERROR also clears the pending error in the kernel.
  if (getsockopt(GetFD(), SOL_SOCKET, SO_ERROR, &soError, &len) != 0) return true;
  return soError == 0 || soError == EAGAIN;
}

void Socket::Close() {
  if (GetFD() == -1) return;
  // shutdown ends both directions for the peer even while another descriptor still refers to this
  // socket, before the base class closes this one.
  shutdown(GetFD(), SHUT_RDWR);
  Stream::Close();
}

bool Socket::MakeUnixAddr(const char* path, SockAddrBuf* out) {
  auto* un = reinterpret_cast<sockaddr_un*>(&out->addr);
  const size_t n = strlen(path);
  // Cutting the path would name another file: refuse what does not fit with
  // its terminating zero.
  if (n >= sizeof(un->sun_path)) {
    errno = ENAMETOOLONG;
    return false;
  }
  *out = SockAddrBuf();
  un->sun_family = AF_UNIX;
  std::memcpy(un->sun_path, path, n);
  // The length counts no terminating zero: "/tmp/a" gives 2 + 6 = 8 on Linux, where the family
  // takes two bytes.
  out->len = static_cast<uint32_t>(offsetof(sockaddr_un, sun_path) + n);
  return true;
}

void Socket::SetResolvedPeer(const char* host, int32_t port, const SockAddrBuf& addr) {
  // A null host clears the preset, so the next Connect resolves again.
  hasPreset_ = host != nullptr;
  presetHost_ = host != nullptr ? host : "";
  presetPort_ = port;
  preset_ = addr;
}

bool Socket::Connect(const char* host, int32_t port, int timeoutSec) {
  if (host == nullptr) return false;
  remoteHost_ = host;
  int rv;
  int err = 0;
  if (family_ == AF_UNIX) {
    SockAddrBuf addr;
    if (!MakeUnixAddr(host, &addr)) {
      SetError(ENAMETOOLONG);
      VQLOG(LOG_W, "socket connect@<%s> error<%s>", host, strerror(ENAMETOOLONG));
      return false;
    }
    peer_ = addr;
    VQLOG(LOG_D, "connecting to<%s><%u>", host, peer_.len);
    rv = connect(GetFD(), peer_.Sa(), peer_.len);
    // errno is taken at once, before logging can change it.
    err = rv == 0 ? 0 : errno;
  } else {
    SockAddrBuf addr;
    // The preset applies only when both host text and port match exactly; anything else is
    // resolved anew.
    if (hasPreset_ && presetHost_ == host && presetPort_ == port) {
      addr = preset_;
    } else {
      const int32_t rc = Resolve(&DnsCache::Instance(), host, port, &addr, type_, true, true);
      if (rc != 0) {
        ReplaceError(rc, 0, 0, ResolveErrorText(rc));
        VQLOG(LOG_W, "Resolve<%s> error<%s>", host, ResolveErrorText(rc));
        return false;
      }
    }
    peer_ = addr;
    VQLOG(LOG_D, "connecting to<%s> type<%u> dmn<%d->%d>", Text(peer_).c_str(),
          static_cast<unsigned>(type_), family_, peer_.Family());
    // A resolved address of the other IP family is refused here, before any connect is tried.
    if (peer_.Family() != family_) {
      // A descriptor of one family cannot reach an address of the other.
      SetError(EAFNOSUPPORT);
      VQLOG(LOG_W, "socket connect@<%s> error<%s>", host, strerror(EAFNOSUPPORT));
      return false;
    }
    if (type_ == SOCK_STREAM || protocol_ == IPPROTO_UDP) {
      // A connected UDP socket takes datagrams from its peer only, and the
      // peer's ICMP errors reach it (ECONNREFUSED for a closed port).
      rv = connect(GetFD(), peer_.Sa(), peer_.len);
      err = rv == 0 ? 0 : errno;
    } else {
      // An ICMP datagram socket stays unconnected and counts as connected at once; Send addresses
      // each datagram to peer_.
      rv = 0;
    }
  }
  VQLOG(LOG_D, "crv<%d> error<%s>", rv, strerror(err));
  // EINTR: the connect goes on in the background, as after EINPROGRESS.
  if (rv != 0 && (err == EINPROGRESS || err == EINTR)) {
    SetTimeOut(timeoutSec);
    SetModeBits(kModeConnecting);
    ArmEvents(VQPoller::kWriteEvents);
    return true;
  }
  if (rv != 0) {
    SetError(err);
    VQLOG(LOG_W, "socket connect@<%s> error<%s>", host, strerror(err));
    return false;
  }
  // Immediate success goes through the same event as a finished background connect, so InitSock
  // and the handler run either way.
  DispatchEvent(STREAM_CONNECTED, 0);
  return true;
}

Socket* Socket::Accept() {
  if (GetFD() == -1) return nullptr;
  SockAddrBuf peer;
  socklen_t len = sizeof(peer.addr);
  int fd;
  do {
    fd = accept4(GetFD(), peer.Sa(), &len, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int e = errno;
    SetError(e);
    VQLOG(LOG_W, "accept error<%s>", strerror(e));
    return nullptr;
  }
  peer.len = len;
  // The new socket takes its family from the peer address actually accepted, and is never a paired
  // end.
  Socket* s = new Socket(peer.Family(), type_, protocol_, false);
  s->peer_ = peer;
  s->SetFD(fd);
  s->InitSock();
  // The accepted socket reports to the same handler as the listener.
  s->SetHandler(GetHandler());
  return s;
}

bool Socket::Bind(const char* host, int32_t port) {
  SockAddrBuf addr;
  if (family_ == AF_UNIX) {
    if (host != nullptr) {
      if (!MakeUnixAddr(host, &addr)) {
        SetError(ENAMETOOLONG);
        VQLOG(LOG_W, "bind@[%s] len<%d> error<%s>", host, 0, strerror(ENAMETOOLONG));
        return false;
      }
      // Only a stale socket is removed; any other file stays and bind fails.
      struct stat st;
      // lstat does not follow a symbolic link, so a link at the path is neither followed nor
      // removed, and bind then fails on the existing file.
      if (lstat(host, &st) == 0 && S_ISSOCK(st.st_mode)) unlink(host);
    } else {
      addr = SockAddrBuf();
      addr.addr.ss_family = AF_UNIX;
      // A length of only the family makes Linux choose an abstract name itself.
      addr.len = sizeof(sa_family_t);  // the kernel picks an abstract name
    }
  } else if (host != nullptr) {
    const int32_t rc = Resolve(&DnsCache::Instance(), host, port, &addr, type_, true, true);
    if (rc != 0) {
      ReplaceError(rc, 0, 0, ResolveErrorText(rc));
      VQLOG(LOG_W, "Resolve<%s> error<%s>", host, ResolveErrorText(rc));
      return false;
    }
    VQLOG(LOG_D, "binding to<%s> type<%u> nDmn<%d->%d>", Text(addr).c_str(),
          static_cast<unsigned>(type_), family_, addr.Family());
  } else {
    // Only this loopback branch checks the port range: port 70000 fails with EINVAL before bind.
    if (port < 0 || port > 65535) {
      SetError(EINVAL);
      VQLOG(LOG_W, "bind@[%s] len<%d> error<%s>", "", 0, strerror(EINVAL));
      return false;
    }
    addr = SockAddrBuf();
    if (family_ == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&addr.addr);
      in->sin_family = AF_INET;
      in->sin_port = htons(static_cast<uint16_t>(port));
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.len = sizeof(sockaddr_in);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr.addr);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(static_cast<uint16_t>(port));
      in6->sin6_addr = in6addr_loopback;
      addr.len = sizeof(sockaddr_in6);
    }
  }
  if (bind(GetFD(), addr.Sa(), addr.len) != 0) {
    const int e = errno;
    SetError(e);
    VQLOG(LOG_W, "bind@[%s] len<%d> error<%s>", Text(addr).c_str(), static_cast<int>(addr.len),
          strerror(e));
    return false;
  }
  local_ = SockAddrBuf();
  socklen_t len = sizeof(local_.addr);
  // Re-reading after bind turns port 0 into the port the kernel picked; a failure leaves local_
  // empty.
  if (getsockname(GetFD(), local_.Sa(), &len) == 0) local_.len = len;
  VQLOG(LOG_D, "bound to[%s] sock<%d>", Text(local_).c_str(), GetFD());
  return true;
}

bool Socket::Listen(int backlog) {
  if (listen(GetFD(), backlog) != 0) {
    const int e = errno;
    SetError(e);
    VQLOG(LOG_W, "listen error<%s>", strerror(e));
    return false;
  }
  SetModeBits(kModeListening);
  // Read readiness of a listening socket signals a pending connection for Accept.
  ArmEvents(VQPoller::kReadEvents);
  // InitSock rebuilds the texts so the name shows the listening address.
  InitSock();
  return true;
}

int Socket::SetSockopt(int level, int name, const void* value, socklen_t length) {
  const int rv = setsockopt(GetFD(), level, name, value, length);
  if (rv != 0) {
    const int e = errno;
    SetError(e);
    long shown = 0;
    // The value is shown as an int only when at least an int's worth of bytes was passed; other
    // options log 0.
    if (value != nullptr && length >= sizeof(int)) shown = *static_cast<const int*>(value);
    VQLOG(LOG_W, "setsockopt level<%d> optname<%d> optval<%ld> optlen<%d> error<%s>", level, name,
          shown, static_cast<int>(length), strerror(e));
  }
  return rv;
}

int Socket::GetSockopt(int level, int name, void* value, socklen_t* length) {
  const int rv = getsockopt(GetFD(), level, name, value, length);
  if (rv != 0) {
    const int e = errno;
    SetError(e);
    long shown = 0;
    // As in SetSockopt, the value is shown only when length says it holds at least an int.
    if (value != nullptr && length != nullptr && *length >= sizeof(int))
      shown = *static_cast<const int*>(value);
    VQLOG(LOG_W, "gsop[%s] level<%d> optname<%d> optval<%ld> optlen<%d> error<%s>",
          GetName().c_str(), level, name, shown, length ? static_cast<int>(*length) : 0,
          strerror(e));
  }
  return rv;
}

void Socket::ProxyConnected(ProxyInfo* info, const char* host) {
  if (host != nullptr) remoteHost_ = host;
  peer_ = SockAddrBuf();
  socklen_t len = sizeof(peer_.addr);
  // A failed lookup is recorded, but the remaining steps still run, so texts are rebuilt from
  // whatever was learned.
  if (getpeername(GetFD(), peer_.Sa(), &len) != 0) {
    const int e = errno;
    SetError(e);
    VQLOG(LOG_W, "getpeername-inet error<%s>", strerror(e));
  } else {
    peer_.len = len;
    // info gets the proxy connection's peer only when getpeername succeeded.
    if (info != nullptr) {
      info->proxyPeer = peer_.addr;
      info->proxyPeerLen = peer_.len;
    }
  }
  local_ = SockAddrBuf();
  len = sizeof(local_.addr);
  if (getsockname(GetFD(), local_.Sa(), &len) != 0) {
    const int e = errno;
    SetError(e);
    VQLOG(LOG_W, "getsockname-inet error<%s>", strerror(e));
  } else {
    local_.len = len;
  }
  BuildTexts();
  // Without a handler the event has no receiver and is not dispatched; the texts are rebuilt
  // regardless.
  if (GetHandler() != nullptr) DispatchEvent(STREAM_CONNECTED, 0);
}
