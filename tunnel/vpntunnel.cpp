#include "tunnel/vpntunnel.h"

#include "common/log.h"

VpnTunnel::VpnTunnel(TunnelCBHandler* handler) : handler_(handler) {}

VpnTunnel::~VpnTunnel() { tunnelConfig_.ResetTunnelConfig(); }

bool VpnTunnel::Initialize() {
  VQLOG(LOG_D, "State[%s] inited<%u>", TunnelStateName(state_.load()), initialized_);
  return initialized_;
}

bool VpnTunnel::Start(const std::string& host, int32_t port) {
  VQLOG(LOG_D, "host<%s:%d> State[%s]", host.c_str(), port, TunnelStateName(state_.load()));
  return false;
}

bool VpnTunnel::ReStart(bool) { return false; }

bool VpnTunnel::Resume() {
  VQLOG(LOG_D, "State[%s]", TunnelStateName(state_.load()));
  return false;
}

bool VpnTunnel::Continue(bool verdict) {
  VQLOG(LOG_D, "State[%s - %u]", TunnelStateName(state_.load()), verdict);
  return false;
}

void VpnTunnel::Stop(bool sendShutdown) {
  VQLOG(LOG_D, "State[%s] doSh<%u>", TunnelStateName(state_.load()), sendShutdown);
}

bool VpnTunnel::CheckReachable(uint32_t timeoutSec) {
  VQLOG(LOG_D, "State[%s - %u]", TunnelStateName(state_.load()), timeoutSec);
  return false;
}

void VpnTunnel::UnInitialize() {
  VQLOG(LOG_D, "inited<%u>", initialized_);
  initialized_ = false;
}

bool VpnTunnel::IsActive() const {
  int32_t st = state_.load();
  VQLOG(LOG_D, "ST[%u]", static_cast<uint32_t>(st));
  return st >= static_cast<int32_t>(TunnelState::CONNECTING) &&
         st <= static_cast<int32_t>(TunnelState::DISCONNECTING);
}

bool VpnTunnel::IsClosed() const { return true; }
