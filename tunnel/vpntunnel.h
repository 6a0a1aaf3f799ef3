// The tunnel session of one SessionController.
//
// The tunnel engine is not part of this build yet: this session never starts
// its thread, so it is never active, Initialize answers false and every
// request that needs a running tunnel fails. Its interface is the one the
// session controller drives.
//
// Threads: all operations are called on the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/errorrecord.h"
#include "common/vqthread.h"
#include "tunnel/clientconfig.h"
#include "tunnel/tunnelcbhandler.h"
#include "tunnel/tunnelconfig.h"
#include "tunnel/tunnelstate.h"

class SslCallback;

class VpnTunnel {
 public:
  // handler: the session's face (not owned), which outlives the tunnel.
  explicit VpnTunnel(TunnelCBHandler* handler);
  ~VpnTunnel();
  VpnTunnel(const VpnTunnel&) = delete;
  VpnTunnel& operator=(const VpnTunnel&) = delete;

  // Starts the tunnel thread and waits for its INIT; true when initialised.
  bool Initialize();
  // Posts the connection to host:port; true when the records were posted.
  bool Start(const std::string& host, int32_t port);
  bool ReStart(bool closeTun);
  bool Resume();
  // verdict true lets the tunnel thread take its next step.
  bool Continue(bool verdict);
  // Asks the tunnel to stop, with the protocol's SHUTDOWN when sendShutdown.
  void Stop(bool sendShutdown);
  bool CheckReachable(uint32_t timeoutSec);
  // Stops the tunnel thread (by force after the wait); idempotent.
  void UnInitialize();

  bool IsState(TunnelState state) const { return GetState() == state; }
  // CONNECTING to DISCONNECTING; logs "ST[%u]" at level D.
  bool IsActive() const;
  TunnelState GetState() const { return static_cast<TunnelState>(state_.load()); }
  // The tunnel protocol is CLOSING or CLOSED (or was never opened).
  bool IsClosed() const;

  ErrorRecord& GetErrorRecord() { return error_; }
  ClientConfig& GetClientConfig() { return clientConfig_; }
  TunnelConfig& GetTunnelConfig() { return tunnelConfig_; }
  void SetSslCallback(SslCallback* callback) { sslCallback_ = callback; }
  // Serialises the main thread's direct access with the tunnel thread's work.
  VQMutex& GetLock() { return lock_; }
  bool IsInitialized() const { return initialized_; }
  TunnelCBHandler* GetHandler() const { return handler_; }

 private:
  TunnelCBHandler* handler_;  // not owned
  std::atomic<int32_t> state_{static_cast<int32_t>(TunnelState::UNKNOWN)};
  ErrorRecord error_{ErrorRecord::kTypeTunnel};
  ClientConfig clientConfig_;
  TunnelConfig tunnelConfig_;
  SslCallback* sslCallback_ = nullptr;  // not owned
  VQMutex lock_;
  bool initialized_ = false;
};
