// The simulator's server loop: a listening socket and the connections it
// serves one after the other, each played by an ApplianceSession. Runs on the
// calling thread; tests run it on a thread of their own.
#pragma once

#include <cstdint>
#include <string>

#include "common/uniquefd.h"
#include "tools/appliance/hooks.h"
#include "tools/appliance/report.h"
#include "tools/appliance/scenario.h"
#include "tools/appliance/session.h"
#include "tools/appliance/tlsconn.h"

namespace appliance {

struct ServerOptions {
  std::string cert, key;
  std::string listen = "127.0.0.1";
  uint16_t port = 0;
  MarkPolicy mark = MarkPolicy::kEither;
  int connections = 1;
  int timeoutMs = 60000;  // every wait: for a connection, a message, the end
  Scenario scenario;
  Hooks hooks;               // optional peers, not owned
  TunDevice* tun = nullptr;  // the data plane's device, not owned; null: no forwarding
};

// A listening TCP socket on address:port (IPv4 or IPv6 literal); *boundPort
// gets the port the kernel chose for port 0. Invalid with why on failure.
UniqueFd Listen(const std::string& address, uint16_t port, uint16_t* boundPort, std::string* why);

struct ServeResult {
  int accepted = 0, refused = 0, completed = 0;
};

// Accepts and plays options.connections connections on listenFd in turn.
ServeResult ServeConnections(const ServerOptions& options, const TlsServer& tls, int listenFd, Report& report,
                             SessionStore& store);

}  // namespace appliance
