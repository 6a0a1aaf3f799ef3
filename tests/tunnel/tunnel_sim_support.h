// Helpers of the tests that run the real tunnel session against the
// appliance simulator in this process: the simulator on a thread of its own
// (with its resumption peer, and its ESP peer when the scenario names one),
// and the smallest owner a tunnel can have.
#pragma once

#include <openssl/ssl.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/transport.h"
#include "common/uniquefd.h"
#include "common/vqproxysettings.h"
#include "common/vqpoller.h"
#include "tools/appliance/hooks.h"
#include "tools/appliance/server.h"
#include "tools/appliance/tlsconn.h"
#include "tunnel/pac_support.h"
#include "tunnel/tunnelcbhandler.h"
#include "tunnel/velmproto_support.h"
#include "tunnel/vpntunnel.h"

namespace simtest {

class ApplianceThread {
 public:
  // tune, when given, adjusts the simulator's TLS context before it serves.
  ApplianceThread(const std::vector<std::string>& lines, int connections, int timeoutMs = 10000,
                  const std::function<void(SSL_CTX*)>& tune = {});
  ~ApplianceThread() { Join(); }
  ApplianceThread(const ApplianceThread&) = delete;
  ApplianceThread& operator=(const ApplianceThread&) = delete;
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // No connection is awaited any more: the serving loop ends after the
  // current one.
  void StopListening();
  bool Ok() const { return ok_; }
  uint16_t Port() const { return port_; }
  appliance::Report& Report() { return report_; }
  // Report lines that start with prefix.
  int Count(const std::string& prefix) const;
  std::string Dump() const;

 private:
  appliance::ServerOptions options_;
  appliance::TlsServer tls_;
  appliance::Report report_;
  appliance::SessionStore store_;
  std::unique_ptr<appliance::ResumeHook> resume_;
  std::unique_ptr<appliance::EspHook> esp_;
  UniqueFd listener_;
  uint16_t port_ = 0;
  bool ok_ = false;
  std::thread thread_;
};

// A UDP port of 127.0.0.1 free a moment ago (for the ESP peer's scenario line).
uint16_t FreeUdpPort();

// The session's share, as small as it can be: every step is let through, a
// loss is resumed once.
class Owner : public TunnelCBHandler {
 public:
  Owner() { SetPoller(&main); }
  VQPoller* GetTunnelPoller() override { return &tunnel; }
  uint32_t GetPathMtu(const Socket*) override { return 1492; }
  void HandleTunnel(TunnelState state) override;
  void HandleAlert(std::span<const uint8_t>) override {}
  SessionCipher* GetCipher() override { return &cipher; }
  void HandleChannelFault() override {}

  // The tunnel's thread up, a session's settings (ESP wished with esp), and
  // a connection to the simulator at port begun.
  bool StartTunnel(SslCallback* callback, uint16_t port, bool esp = false);
  // Pumps end B until done() or about 10 s have passed.
  bool PumpUntil(const std::function<bool()>& done);
  // The reports of state s from the from-th on.
  int Count(TunnelState s, size_t from = 0) const;

  PassCipher cipher;
  VQPoller main;
  VQPoller tunnel;
  VpnTunnel* vpn = nullptr;
  std::vector<TunnelState> states;
  bool resumeOnLoss = true;
  bool resumable = false;
};

// The user's proxy settings for a tunnel's PAC download: curl ready, an
// application directory of its own, the proxy traversal in use and on.
// UsePac names a PAC file on 127.0.0.1:port. All put back at its end.
class UserPacScope {
 public:
  UserPacScope();
  ~UserPacScope();
  UserPacScope(const UserPacScope&) = delete;
  UserPacScope& operator=(const UserPacScope&) = delete;
  bool Ok() const { return ok_; }
  void UsePac(uint16_t port);

 private:
  pactest::AppDirScope app_;
  ProxyTraversal* saved_;
  bool curlOwned_;
  bool ok_ = false;
  ProxySettings settings_;
};

}  // namespace simtest
