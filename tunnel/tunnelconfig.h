// The configuration of one tunnel as the appliance sent it and the client
// derived it. For now it keeps the user's rules and knows how to reset.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class TunnelConfig {
 public:
  static constexpr uint16_t kDefaultMtu = 1492;

  TunnelConfig() = default;
  TunnelConfig(const TunnelConfig&) = delete;
  TunnelConfig& operator=(const TunnelConfig&) = delete;

  // Keeps one user rule text; parsed when the tunnel is configured.
  void AddUserRule(const std::string& rule) { userRules_.push_back(rule); }
  // Back to the state before any configuration arrived.
  void ResetTunnelConfig() {
    userRules_.clear();
    mtu_ = kDefaultMtu;
    idleTimeout_ = 0;
  }
  const std::vector<std::string>& GetUserRules() const { return userRules_; }
  uint16_t GetMtu() const { return mtu_; }
  // Seconds; 0 = no idle time-out.
  uint32_t GetIdleTimeout() const { return idleTimeout_; }

 private:
  std::vector<std::string> userRules_;
  uint16_t mtu_ = kDefaultMtu;
  uint32_t idleTimeout_ = 0;
};
