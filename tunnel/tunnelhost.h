// TunnelHost: the face through which the objects a tunnel session owns (the
// tunnel protocol, the ESP channel, the packet filter and its DNS
// interception, the tun interface) reach that session without knowing it.
// The VpnTunnel is its only implementation.
//
// Threads: every operation is called on the tunnel thread only.
#pragma once

#include <cstdint>

#include "common/datagrambatch.h"
#include "common/vqproto.h"

class ClientConfig;
class TunnelCBHandler;
class TunnelConfig;
class VQPoller;

class TunnelHost {
 public:
  virtual ~TunnelHost() = default;

  // The session's configuration objects; never absent, owned by the session.
  virtual ClientConfig& GetClientConfig() = 0;
  virtual TunnelConfig& GetTunnelConfig() = 0;
  // The session controller given to the session (not owned).
  virtual TunnelCBHandler* GetOwner() = 0;
  // A host route for an IPv4 address (host byte order): through the tun
  // interface when viaTunnel, else through the local network. The route
  // operation's answer.
  virtual bool AddHostRoute(uint32_t address, bool viaTunnel) = 0;
  // The same for a 16-byte IPv6 address in network order.
  virtual void AddHostRoute6(const uint8_t* address16, bool viaTunnel) = 0;
  // Path MTU of the TLS connection; 1492 without one.
  virtual uint16_t GetSslPathMtu() = 0;
  // TCP maximum segment for the tunnel's packets.
  virtual uint16_t GetMss() = 0;
  // Bytes TLS adds per record with the current cipher; 0 without one.
  virtual uint16_t GetSslOverhead() = 0;
  // The TLS connection runs over IPv6; false without one.
  virtual bool IsSslIPv6() = 0;
  // One write of the bytes on the TLS stream, the tun device or the ESP
  // socket. True unless the write failed (or, for TLS and ESP, there is no
  // transport). A packet the tun device or the ESP socket cannot take now is
  // dropped, never merged with a later one.
  virtual bool WriteSsl(const uint8_t* data, uint32_t length) = 0;
  virtual bool WriteTun(const uint8_t* packet, uint32_t length) = 0;
  // Bytes the TLS stream holds that its socket has not taken yet; 0 without
  // a transport.
  virtual uint64_t GetSslQueued() { return 0; }
  // Path MTU of the ESP socket; 1492 without one.
  virtual uint16_t GetEspPathMtu() = 0;
  virtual bool WriteEsp(const uint8_t* datagram, uint32_t length) = 0;
  // The batch's datagrams in order, as one write each until one fails: the
  // count that left. What did not leave is the caller's to drop.
  virtual uint32_t WriteEspBatch(DatagramBatch& batch) {
    uint32_t sent = 0;
    while (sent < batch.Count()) {
      const std::span<uint8_t> d = batch.Get(sent);
      if (!WriteEsp(d.data(), static_cast<uint32_t>(d.size()))) break;
      ++sent;
    }
    return sent;
  }
  // The tunnel thread's poller.
  virtual VQPoller* GetTunnelPoller() = 0;
  // The protocol entered a new state.
  virtual void HandleVelmProto(ProtoState state) = 0;
  // A whole tunnel-protocol ALERT message (header included, length bytes:
  // a reassembled one is longer than its header says) for the user.
  virtual void DispatchAlert(const uint8_t* message, uint32_t length) = 0;
  virtual bool HasEspTransport() = 0;
  // Reports the loss of the connection through the session's own queue;
  // true when the record was written.
  virtual bool PostDisconnected() = 0;
  // The appliance announced a new tunnel MTU. Always false.
  virtual bool UpdateMtu(uint16_t mtu) = 0;
};
