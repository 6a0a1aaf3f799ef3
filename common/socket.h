// Socket: the Stream over an AF_UNIX, IPv4 or IPv6 socket (TCP and AF_UNIX
// stream sockets, UDP and ICMP datagram sockets, ends of in-process pairs).
// It resolves names through the process-wide DnsCache, connects without
// blocking under a time-out, binds, listens, accepts, sends datagrams to a
// fixed peer and keeps text forms of both addresses for the log.
//
// Return contract: Recv and Send answer a count >= 0 or a negative errno
// (EINTR retried); the other operations answer bool, a new object or null.
// Every failing system call is recorded in the stream's error record (first
// error wins), except resolver failures, which replace it with the resolver's
// code and text. A socket is used by the thread of its handler's poller.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "common/stream.h"
#include "common/vqdns.h"
#include "common/vqproxysettings.h"

class Socket : public Stream {
 public:
  Socket(int family, int type, int protocol, bool paired);

  // A new socket adopting fd (fd >= 0; 0 is a valid descriptor) or a fresh
  // descriptor (fd -1); null when socket(2) fails. The caller owns it.
  static Socket* InitBaseSock(int family, int type, int protocol, int fd, bool paired);

  // Reads the local address, builds both texts and the name; the OS layer's
  // socket hook's result (0 on Linux).
  int InitSock();

  void DispatchEvent(int32_t event, uint64_t arg) override;
  ssize_t Recv(void* buffer, size_t size, int flags) override;
  ssize_t Send(const void* data, size_t length, int flags) override;
  ~Socket() override;
  bool IsAlive() override;
  void Close() override;

  // Connects to host:port (an AF_UNIX socket takes host as its path). True when
  // connected (STREAM_CONNECTED already dispatched) or when the connect is in
  // progress (armed with the time-out; the outcome comes as STREAM_CONNECTED,
  // STREAM_ERROR, STREAM_HANGUP or STREAM_TIMEOUT). A UDP socket connects at
  // once (only the peer's datagrams reach it; its ICMP errors are the
  // socket's); an ICMP one does not, and sends every datagram to the resolved
  // address. False on failure
  // (recorded) or without a host. Uses the address given to SetResolvedPeer
  // for the same host and port instead of resolving again.
  virtual bool Connect(const char* host, int32_t port, int timeoutSec);
  // The next connection of a listening socket, with this socket's handler;
  // null on failure. The caller owns it.
  virtual Socket* Accept();

  // host absent: the loopback address of the family (IP) or an automatic
  // name (AF_UNIX). An AF_UNIX path replaces an old file only when that file
  // is a socket. Port 0 takes the port the system chose into the local address.
  bool Bind(const char* host, int32_t port);
  bool Listen(int backlog);
  // The system call's result (0, or -1 with the failure recorded).
  int SetSockopt(int level, int name, const void* value, socklen_t length);
  int GetSockopt(int level, int name, void* value, socklen_t* length);
  // After a proxy built the connection: peer and local addresses from the
  // kernel (the peer is copied into info), texts rebuilt, STREAM_CONNECTED.
  void ProxyConnected(ProxyInfo* info, const char* host);

  // The address a caller already resolved for host:port; Connect then goes to
  // exactly that address (so the family the socket was made for holds).
  void SetResolvedPeer(const char* host, int32_t port, const SockAddrBuf& addr);
  // Overrides the address texts (the in-process pairs name their ends) and
  // rebuilds the name.
  void SetTexts(const std::string& local, const std::string& peer);

  int GetFamily() const { return family_; }
  int GetType() const { return type_; }
  int GetProtocol() const { return protocol_; }
  bool IsPaired() const { return paired_; }
  const std::string& GetRemoteHost() const { return remoteHost_; }
  const SockAddrBuf& GetLocalAddr() const { return local_; }
  const SockAddrBuf& GetPeerAddr() const { return peer_; }
  const std::string& GetLocalText() const { return localText_; }
  const std::string& GetPeerText() const { return peerText_; }

 protected:
  void BuildTexts();
  // The AF_UNIX address of path; false (ENAMETOOLONG) when it does not fit.
  static bool MakeUnixAddr(const char* path, SockAddrBuf* out);

 private:
  int family_;
  int type_;
  int protocol_;
  bool paired_;
  std::string remoteHost_;
  SockAddrBuf local_;
  SockAddrBuf peer_;
  std::string peerText_;
  std::string localText_;
  // SetResolvedPeer's address, for this host and port only.
  bool hasPreset_ = false;
  std::string presetHost_;
  int32_t presetPort_ = 0;
  SockAddrBuf preset_;
};

// Socket address to text: dotted IPv4 or IPv6 text, with the port ":%u" and
// for IPv6 "@" and the scope id as it is; the path for AF_UNIX (bounded by
// len); "" for other families. A too short length or an inet_ntop failure
// leaves the text unchanged.
void SockAddrToText(const sockaddr* addr, socklen_t len, std::string* text, bool withPort);
inline void SockAddrToText(const SockAddrBuf& addr, std::string* text, bool withPort) {
  SockAddrToText(addr.Sa(), addr.len, text, withPort);
}
