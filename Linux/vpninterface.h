// VpnInterface: the tun interface of one tunnel session, with everything the
// service changes on the host for that tunnel: the interface's addresses,
// flags and MTU, the tunnel and LAN routes, and the DNS configuration.
//
// Every host change runs inside a RaisedBracket (the calling thread's own
// privileges; other threads stay the real user) and records its undo before
// it acts. IffConfig either keeps the interface with all of it done or, on
// any failure, undoes everything it did before it answers false. IffDown
// undoes all of it (DNS, LAN routes, then the device, which takes its
// addresses and tunnel routes with it); it is idempotent.
//
// Threads: IffConfig runs on the main thread inside the state handshake
// (the tunnel thread waits for its continue record); the host routes and
// UpdateMtu on the tunnel thread; IffDown on the tunnel thread, or on the
// main thread once the tunnel thread has ended. Never two at once (no lock).
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Linux/hostdns.h"
#include "Linux/lanchoice.h"
#include "Linux/routeindex.h"

class TunnelHost;
struct IffEntry;

class VpnInterface {
 public:
  // Where a set-up may be made to fail (test seam, SetFailAt).
  enum class Step { NONE, ADDRESS, FLAGS, MTU, ROUTES, DNS };

  // host: the tunnel session (not owned), for its configurations.
  explicit VpnInterface(TunnelHost* host) : host_(host) {}
  // Closes a descriptor still open (the session calls IffDown before).
  ~VpnInterface();
  VpnInterface(const VpnInterface&) = delete;
  VpnInterface& operator=(const VpnInterface&) = delete;

  // Once at the session's construction; nothing on this platform.
  void PrepareIff() {}
  // Opens "/dev/net/tun" and creates an interface with a kernel-chosen name.
  // The descriptor (owned by the caller until IffConfig keeps it), or -1.
  int OpenVpnIff();
  // Creates and configures the interface with its routes and DNS; true when
  // the interface is kept. A kept interface from an earlier call is taken
  // down first. Refused (false, nothing touched) while another instance owns
  // the host's changes.
  bool IffConfig();
  // Takes the interface down and restores what IffConfig and the host routes
  // changed. Without an interface it only logs.
  void IffDown();
  // Applies TunnelConfig::tunnelMtu to the interface; 0.
  int UpdateMtu();
  // Finds the interface of the control connection in ClientConfig's list.
  void RefreshVpnSockIff();
  // Host routes through the tunnel or the local network (they raise
  // themselves); true when the route is in place.
  bool RouteViaVpn(const sockaddr_storage& address);
  bool RouteViaLAN(const sockaddr_storage& address, uint32_t address4);
  bool RouteViaLAN6(const sockaddr_storage& address);
  // Hooks of the session's tick and proxy step; nothing here.
  void IffTick() {}
  bool ApplySystemProxy() { return true; }

  // Inside IffConfig / IffDown (the caller's bracket): all resource routes;
  // false only when the undo of a LAN route could not be recorded.
  bool FlashRoutes();
  // Deletes the LAN routes we installed that the host still holds exactly
  // as installed, and empties both LAN-route lists.
  void CleanRoutes();
  // The DNS configuration (plan made as the real user before the bracket).
  bool DoOSIffConfig();
  void UndoOSIffConfig();
  // The DNS plan from TunnelConfig and the marker files; reads the markers
  // as the real user (never call it inside a RaisedBracket).
  HostDns::Plan MakeDnsPlan();

  // At daemon start, before any tunnel: takes the host journal's owner lock
  // and, when it was free, undoes what a killed daemon left (its resolv.conf,
  // drop-in, LAN routes and temporary files, from the backup and the host
  // journal). While another instance holds the lock nothing is touched.
  // Raises itself.
  static void RecoverHostState();

  int GetFD() const { return fd_; }
  const std::string& GetName() const { return name_; }
  const std::string& GetVpnIffName() const { return name_; }
  uint32_t GetIndex() const { return index_; }
  TunnelHost* GetHost() const { return host_; }
  // The LAN routes installed by us and still to be removed.
  const std::vector<RouteKey>& GetInstalledLanRoutes() const { return lanInstalled_; }

  // Test seams: fail the next set-ups at step (NONE: never); the tun device's path.
  static void SetFailAt(Step step);
  static void SetTunPath(const std::string& path);

 private:
  // Inside a raised bracket: true when this process owns the host's changes
  // (taking the lock now recovers what its dead last owner left).
  static bool TakeHostOwnership();
  static void RecoverOwnedState();
  bool ConfigureDevice(int fd);
  bool Failing(Step step) const;
  // A LAN route to install: not one the host already has (an identical route
  // that was there before us is left alone and never recorded as ours).
  struct PendingRoute {
    sockaddr_storage dest{};
    sockaddr_storage gateway{};
    uint32_t prefix = 0;
    RouteKey key;
  };
  bool PrepareLanRoute(const sockaddr* dest, const LanChoice& choice, uint32_t prefix,
                       const RouteIndex& existing, PendingRoute* out) const;
  // Journals the undo of all of them, then requests them; false (nothing
  // requested) when the journal cannot be written.
  bool InstallLanRoutes(const std::vector<PendingRoute>& routes);
  // One host route past the tunnel; true when it was installed by us now.
  bool AddLanRoute(const sockaddr* dest, const LanChoice& choice, uint32_t prefix);
  void Rollback(int fd);

  TunnelHost* host_;  // not owned
  int fd_ = -1;
  std::string name_;
  uint32_t index_ = 0;
  const IffEntry* ctrl4_ = nullptr;  // into ClientConfig's list, not owned
  const IffEntry* ctrl6_ = nullptr;
  bool multiHomed_ = false;
  HostDns dns_;
  HostDns::Plan plan_;
  std::vector<RouteKey> lanInstalled_;
};
