// Fixtures of the packet-filter tests: a tunnel host that records the routes
// and tun writes the filter makes, with its protocol ESTABLISHED, and
// builders of IPv4/IPv6 packets around a transport payload.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/flowtable.h"
#include "tunnel/packetfilter.h"
#include "velmproto_support.h"

struct RouteCall {
  std::string address;  // text
  bool viaTunnel;
  bool operator==(const RouteCall&) const = default;
};

class FilterHost : public FakeHost {
 public:
  // Runs the handshake to ESTABLISHED; vip 10.0.0.2 and fd00::2.
  FilterHost();
  bool AddHostRoute(uint32_t address, bool viaTunnel) override;
  void AddHostRoute6(const uint8_t* address, bool viaTunnel) override;
  bool WriteTun(const uint8_t* packet, uint32_t length) override;
  // The appliance (or the proxy, with proxy set) as the remote host.
  void SetRemote(const char* name, const char* address, bool proxy = false);

  std::vector<RouteCall> routes;
  bool tunOk = true;
};

struct PacketSpec {
  bool v6 = false;
  const char* source = "10.0.0.2";
  const char* destination = "192.0.2.80";
  uint8_t protocol = 6;
  uint16_t sourcePort = 40000;
  uint16_t destinationPort = 80;
  uint8_t tcpFlags = 0x10;
  uint16_t fragment = 0;  // IPv4 flags + offset
  std::vector<uint8_t> payload;
};

// The host's network as ClientConfig records it: 172.16.5.10/24 with the
// default gateway 172.16.5.1, another gateway 172.16.6.254, the DNS servers
// 9.9.9.9 and 2620:fe::9; fd12:3456::10/64 with the gateway fd12:3456::1.
IffList HostLan();

// A whole packet with correct lengths and checksums.
std::vector<uint8_t> BuildPacket(const PacketSpec& desc);
// Runs /usr/bin/python3 tests/tunnel/dns_oracle.py with the argument and
// input; answers its stdout, and *ok whether it exited 0. Empty with *ok
// false and *why set when python3 with dnspython is not there.
std::string RunOracle(const std::string& command, const std::string& input, bool* ok,
                      std::string* why);
std::string Hex(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> Unhex(const std::string& text);
