// ClientConfig: what the client side brings to one tunnel. The user's
// connection wishes (appliance host and port, launch and NCR modes, the ESP,
// GCM, ESP-suspend and compression wishes, ALPN and version-negotiation
// support, the protected session token, the GUID, the last virtual
// addresses), what the tunnel learnt of its own connection (the appliance's
// or the proxy's address, whether a proxy is used, the last AMID), and the
// host's interfaces as they were when the tunnel came up, with the primary
// interface toward the first hop (the proxy when one is used, else the
// appliance).
//
// Threads: owned by the tunnel session. The main thread writes the wishes
// before the record that lets the tunnel thread use them and calls the
// network checks; both only under the tunnel session's lock. The tunnel
// thread completes and reads the object while it connects.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "Linux/osimpl.h"
#include "common/streambuf.h"
#include "common/vqdns.h"

class SessionCipher;
class TunnelConfig;

class ClientConfig {
 public:
  static constexpr uint16_t kDefaultPort = 443;
  static constexpr size_t kGuidSize = 16;

  // cipher: the session's, which turns the session token back (not owned).
  explicit ClientConfig(SessionCipher* cipher = nullptr) : cipher_(cipher) {}
  ClientConfig(const ClientConfig&) = delete;
  ClientConfig& operator=(const ClientConfig&) = delete;

  // ---- setters (each logs its value at level D; the token only its length) ----
  void SetVpnHost(const std::string& host, uint16_t port);
  void SetVpnAddress(const SockAddrBuf& address);
  void SetProxyHost(const std::string& host);
  void SetProxyAddress(const SockAddrBuf& address);
  void SetUsingProxy(bool on);
  void SetLaunchMode(uint8_t mode);
  void SetNcrMode(uint32_t mode);
  void SetEspEnabled(bool on);
  void SetCmpEnabled(bool on);
  void SetAlpnSupported(bool on);
  void SetTPVerNegSupported(bool on);
  void SetLastVipType(uint8_t type);
  // Host byte order.
  void SetLastVip(uint32_t address);
  void SetLastVip6(const uint8_t* address16);
  // Only exactly 16 bytes are taken; other lengths are logged and ignored.
  void SetGUID(std::span<const uint8_t> guid);
  void SetSessionToken(const std::string& token);
  // The client-address-information block of the StartTunnel request.
  void SetClientAddrInfo(std::span<const uint8_t> block);

  // ---- queries ----
  // No proxy in use and ESP wished; logs "UP[%u - %u]".
  bool IsEspEnabled() const;
  // The first hop of the current connection: proxyAddress when a proxy is
  // used, else vpnAddress.
  const SockAddrBuf& GetFirstHop() const { return usingProxy_ ? proxyAddress_ : vpnAddress_; }
  // The record holding that address; null for null, 0.0.0.0, :: and other
  // families.
  const IffEntry* FindIffByAddr(const sockaddr* address) const;
  const IffEntry* GetPrimary() const { return primary_; }
  const IffList& GetInterfaces() const { return interfaces_; }

  // ---- operations ----
  // Records the host's interfaces and the primary one toward firstHop.
  void Init(const SockAddrBuf& firstHop);
  // Takes a list already read (the filter tests give the host's network
  // this way); no primary interface is chosen.
  void SetInterfaces(IffList list) {
    interfaces_ = std::move(list);
    primary_ = nullptr;
  }
  // Runs Init when no primary interface is recorded; true when one is now.
  bool CheckInit(const SockAddrBuf& firstHop);
  // Whether the host's path toward firstHop differs from the recorded one:
  // false for a first hop that is neither IPv4 nor IPv6, true when nothing
  // was recorded. Until a restarted connection records its own, the record
  // is the path a restart began with (ResetForRestart), compared toward the
  // hop it was read for. Both this and Init ask the host for the interface
  // of the most specific route toward the first hop, so that a route added
  // toward it over the same interface and gateway is no change.
  bool HasNetworkChanged(const SockAddrBuf& firstHop) const;
  // A path toward the server to compare with: the connection's, or the one
  // its restart began with.
  bool HasPathRecord() const { return primary_ != nullptr || restartPath_.has_value(); }
  // On the protocol's VERSION_NEG: the compression wish as 0 or 1, then Init
  // toward the first hop.
  void InitFirstHop();
  // On the protocol's CLIENT_CONFIG: the virtual addresses and the last AMID
  // attribute of the configuration message.
  void SetLastConfig(const TunnelConfig& config);
  // Back to the wishes of a new object, the interfaces and addresses
  // forgotten; the last virtual addresses, the address mode, the GUID, the
  // AMID, the GCM and suspension wishes and the port stay.
  void Reset();
  // Reset for a restart: the host's path toward the first hop in use (or
  // toward the last restart's, when no connection has recorded one since)
  // is read now and kept for HasNetworkChanged until Init records the new
  // connection's, so that a move of the host meanwhile is seen.
  void ResetForRestart();

  // ---- values ----
  uint8_t GetLastVipType() const { return lastVipType_; }
  uint32_t GetLastVip() const { return lastVip_; }
  const uint8_t* GetLastVip6() const { return lastVip6_.data(); }
  uint8_t GetAddrMode() const { return addrMode_; }
  const std::array<uint8_t, kGuidSize>& GetGUID() const { return guid_; }
  bool IsAmidBinary() const { return amidBinary_; }
  const StreamBuf& GetAmid() const { return amid_; }
  const std::string& GetVpnHost() const { return vpnHost_; }
  uint16_t GetVpnPort() const { return vpnPort_; }
  const SockAddrBuf& GetVpnAddress() const { return vpnAddress_; }
  const std::string& GetProxyHost() const { return proxyHost_; }
  const SockAddrBuf& GetProxyAddress() const { return proxyAddress_; }
  // Protected with the session key; the cipher turns it back.
  const std::string& GetSessionToken() const { return sessionToken_; }
  uint8_t GetLaunchMode() const { return launchMode_; }
  uint32_t GetNcrMode() const { return ncrMode_; }
  uint8_t GetEspWish() const { return espWish_; }
  uint8_t GetGcmWish() const { return gcmWish_; }
  uint8_t GetSuspendWish() const { return suspendWish_; }
  uint8_t GetCmpWish() const { return cmpWish_; }
  bool IsAlpnSupported() const { return alpnSupported_ != 0; }
  bool IsTPVerNegSupported() const { return tpVerNegSupported_ != 0; }
  bool IsUsingProxy() const { return usingProxy_ != 0; }
  const StreamBuf& GetClientAddrInfo() const { return clientAddrInfo_; }
  bool HasClientAddrInfo() const { return hasClientAddrInfo_; }
  SessionCipher* GetCipher() const { return cipher_; }
  // The same values under the names the protocol uses.
  bool IsGcmWished() const { return gcmWish_ == 1; }
  bool IsSuspendWished() const { return suspendWish_ == 1; }
  bool IsCmpWished() const { return cmpWish_ == 1; }
  const uint8_t* GetGuid() const { return guid_.data(); }
  const StreamBuf& GetAddrInfoBlock() const { return clientAddrInfo_; }

  // An address with its port as logged ("" for other families).
  static std::string AddrText(const SockAddrBuf& address);

 private:
  // The IPv4 address of interest in host order, 0 for IPv6.
  static uint32_t AddressOfInterest(const SockAddrBuf& firstHop);

  uint8_t lastVipType_ = 0;
  uint32_t lastVip_ = 0;
  std::array<uint8_t, 16> lastVip6_{};
  uint8_t addrMode_ = 1;
  std::array<uint8_t, kGuidSize> guid_{};
  bool amidBinary_ = true;
  StreamBuf amid_;
  IffList interfaces_;
  const IffEntry* primary_ = nullptr;  // into interfaces_
  // The path a restart began with, and the hop it was read toward (kept
  // for a restart of a restart that never came up).
  std::optional<IffEntry> restartPath_;
  SockAddrBuf restartHop_;
  std::string vpnHost_;
  uint16_t vpnPort_ = kDefaultPort;
  SockAddrBuf vpnAddress_;
  std::string proxyHost_;
  SockAddrBuf proxyAddress_;
  std::string sessionToken_;
  uint8_t launchMode_ = 1;
  uint32_t ncrMode_ = 0;
  uint8_t espWish_ = 1;
  uint8_t gcmWish_ = 1;
  uint8_t suspendWish_ = 1;
  uint8_t cmpWish_ = 1;
  uint8_t alpnSupported_ = 0;
  uint8_t tpVerNegSupported_ = 0;
  uint8_t usingProxy_ = 0;
  StreamBuf clientAddrInfo_;
  bool hasClientAddrInfo_ = false;
  SessionCipher* cipher_;  // not owned
};
