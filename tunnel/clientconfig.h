// The client's connection wishes for one tunnel and its first-hop record.
// For now it holds only what the session reads; the tunnel engine fills it.
#pragma once

#include <cstdint>
#include <string>

class SessionCipher;

class ClientConfig {
 public:
  explicit ClientConfig(SessionCipher* cipher = nullptr) : cipher_(cipher) {}
  ClientConfig(const ClientConfig&) = delete;
  ClientConfig& operator=(const ClientConfig&) = delete;

  // The last IPv4 virtual address, host order; 0 when none is known.
  uint32_t GetLastVip() const { return lastVip_; }
  bool IsUseProxy() const { return useProxy_; }
  bool IsViaProxy() const { return viaProxy_; }
  SessionCipher* GetCipher() const { return cipher_; }

 private:
  SessionCipher* cipher_;  // not owned
  uint32_t lastVip_ = 0;
  bool useProxy_ = false;
  bool viaProxy_ = false;
};
