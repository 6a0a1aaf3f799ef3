// Transport: a connection object that owns one stream (a Socket, or the TLS
// socket of the TLS layer), knows the host, port and type it was made for, and
// connects its stream directly or through the proxy layer.
//
// CreateTransport resolves a host once and the stream then connects to exactly
// that address. CreateTransportPair makes two connected in-process AF_UNIX
// transports; each end may be used by a different thread.
//
// The TLS stream and the proxy traversal belong to other layers: they plug in
// through SetTlsStreamFactory (SslSocket unless replaced; null removes it, and
// then a TLS transport cannot be made) and SetProxyTraversal (without it every
// connection is direct).
#pragma once

#include <cstdint>
#include <string>

#include "common/socket.h"
#include "common/vqproxysettings.h"

enum TransportType : int32_t {
  TRANSPORT_UNIX = 0,  // Socket AF_UNIX, SOCK_STREAM, 0
  TRANSPORT_TCP = 1,   // Socket SOCK_STREAM, TCP
  TRANSPORT_UDP = 2,   // Socket SOCK_DGRAM, UDP
  TRANSPORT_ICMP = 3,  // Socket SOCK_DGRAM, ICMP
  TRANSPORT_TLS = 4,   // the TLS layer's socket
  TRANSPORT_TYPE_COUNT = 5
};

class Transport;

// The TLS layer's stream maker: a new TLS socket of the family with a fresh
// SOCK_STREAM/TCP descriptor, or null.
using TlsStreamFactory = Socket* (*)(int family);

// The proxy layer, asked by Transport::Connect for TCP and TLS transports.
class ProxyTraversal {
 public:
  virtual ~ProxyTraversal() = default;
  // Proxy use is on now.
  virtual bool IsProxyOn() = 0;
  // Connects the transport's stream through a proxy; true when it did. May
  // record the credential answer in the transport's ProxyInfo.
  virtual bool Traverse(Transport* transport) = 0;
};

class Transport {
 public:
  // host may be null ("127.0.0.1").
  Transport(const char* host, int32_t port, TransportType type);
  // Wraps an existing stream (owned from now on): host empty, port 0.
  Transport(Socket* stream, TransportType type);
  // Clears the proxy record, closes the stream and deletes it.
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // A pair end reports STREAM_CONNECTED at once. Otherwise binds when a bind
  // host is given, tries the proxy for TCP/TLS while proxy use is on, and
  // connects directly unless the proxy connected it or the user cancelled the
  // proxy credentials. True when connected or in progress.
  bool Connect(int timeoutSec, const char* bindHost, int32_t bindPort);
  // Binds to host:port (port := the one bound) and listens for stream
  // sockets that are not AF_UNIX.
  bool Serve(int backlog);
  // The next connection of a serving TCP transport, or null.
  Transport* Accept();

  Socket* GetStream() const { return stream_; }
  ProxyInfo& GetProxyInfo() { return proxy_; }
  const std::string& GetHost() const { return host_; }
  int32_t GetPort() const { return port_; }
  TransportType GetType() const { return type_; }

  // Plug-ins of the TLS and proxy layers (process-wide; set once at start-up,
  // before any transport is made; null removes them).
  static void SetTlsStreamFactory(TlsStreamFactory factory);
  static void SetProxyTraversal(ProxyTraversal* traversal);
  static TlsStreamFactory GetTlsStreamFactory();
  static ProxyTraversal* GetProxyTraversal();

 private:
  friend Transport* CreateTransport(const char*, int32_t, TransportType, bool);
  friend bool CreateTransportPair(Transport**);
  // The proxy attempt: true when the stream was connected through a proxy.
  bool TryProxy();

  Socket* stream_ = nullptr;  // owned
  ProxyInfo proxy_;
  std::string host_;
  int32_t port_ = 0;
  TransportType type_;
};

// A new, unconnected transport without handler (the caller sets the handler,
// socket options and blocking mode, then calls Connect); null on failure or
// for an unknown type. With useNames, host is resolved once here (the
// process-wide cache, probing) and the family follows the answer; a host that
// does not resolve gives an AF_INET transport whose Connect fails.
Transport* CreateTransport(const char* host, int32_t port, TransportType type, bool useNames);
// Two connected AF_UNIX transports in pair[0] and pair[1] (the caller owns
// them); false with both null on failure.
bool CreateTransportPair(Transport** pair);
