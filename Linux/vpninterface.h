// VpnInterface: the tun interface of one tunnel session, with its routes and
// the host's DNS configuration.
//
// This build holds the least form of it: no device is opened and the host
// is never touched. Every operation succeeds without effect, the descriptor
// stays -1, so the tunnel session runs its whole start and stop without a
// tun device (no packets flow between the host and the tunnel).
//
// Threads: IffConfig runs on the main thread inside the state handshake
// (the tunnel thread waits for its continue record); everything else on the
// tunnel thread, or on the main thread once the tunnel thread has ended.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

class TunnelHost;

class VpnInterface {
 public:
  // host: the tunnel session (not owned), for its configurations.
  explicit VpnInterface(TunnelHost* host) : host_(host) {}
  VpnInterface(const VpnInterface&) = delete;
  VpnInterface& operator=(const VpnInterface&) = delete;

  // Once at the session's construction; nothing on this platform.
  void PrepareIff() {}
  // The tun descriptor, or -1 when no device was opened.
  int OpenVpnIff();
  // Creates and configures the interface with its routes and DNS; true when
  // the interface is kept. Without a device: true, nothing changed.
  bool IffConfig();
  // Takes the interface down and restores what IffConfig changed.
  void IffDown();
  // Applies the tunnel MTU to the interface; 0.
  int UpdateMtu();
  // Host routes through the tunnel or the local network; true when installed
  // (or, without a device, when nothing was to be done).
  bool RouteViaVpn(const sockaddr_storage& address);
  bool RouteViaLAN(const sockaddr_storage& address, uint32_t address4);
  bool RouteViaLAN6(const sockaddr_storage& address);
  // Hooks of the session's tick and proxy step; nothing here.
  void IffTick() {}
  bool ApplySystemProxy() { return true; }

  int GetFD() const { return fd_; }
  const std::string& GetName() const { return name_; }
  TunnelHost* GetHost() const { return host_; }

 private:
  TunnelHost* host_;  // not owned
  int fd_ = -1;
  std::string name_;
};
