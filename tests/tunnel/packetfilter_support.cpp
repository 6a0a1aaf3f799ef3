#include "packetfilter_support.h"

#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "resource_support.h"
#include "tunnel/packetfilter_wire.h"

// The replies are fed in the handshake's order, and ClearSent runs after all of them, so the
// handshake's own traffic is not in what tests later inspect.
FilterHost::FilterHost() {
  clientConfig.SetTPVerNegSupported(true);
  clientConfig.SetEspEnabled(false);
  VelmProto& p = *proto;
  p.EstablishTunnel();
  Feed(p, Msg(MT_VERSION_ACK, U32(7)));
  Feed(p, Msg(MT_AUTH_ACK));
  Feed(p, CapexReply({OptByte(CAP_ADDR_MODE, 1)}));
  Feed(p, Msg(MT_CLIENT_CONFIG, ConfigBody12()));
  ClearSent();
  // The vips are written after the handshake. The filter compares packet addresses with them:
  // outbound packets from other sources and inbound packets to other addresses are refused.
  SetVip4(&tunnelConfig, "10.0.0.2");
  SetVip6(&tunnelConfig, "fd00::2");
}

bool FilterHost::AddHostRoute(uint32_t address, bool viaTunnel) {
  routes.push_back({Ip4Text(address), viaTunnel});
  return true;
}

// The 16 address bytes are in network order, and INET6_ADDRSTRLEN is large enough for the longest
// text form.
void FilterHost::AddHostRoute6(const uint8_t* address, bool viaTunnel) {
  char text[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, address, text, sizeof(text));
  routes.push_back({text, viaTunnel});
}

// With tunOk false the packet is refused before FakeHost sees it, so it is not counted in
// tunWrites and the filter sees a failed write.
bool FilterHost::WriteTun(const uint8_t* packet, uint32_t length) {
  if (!tunOk) return false;
  return FakeHost::WriteTun(packet, length);
}

// A colon in the text selects IPv6. Only the family and the address are filled in; the port goes
// to SetVpnHost as 443. SetUsingProxy is written on every call, so a later call without proxy
// switches the client back to the direct remote.
void FilterHost::SetRemote(const char* name, const char* address, bool proxy) {
  SockAddrBuf a;
  if (strchr(address, ':') != nullptr) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&a.addr);
    s6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, address, &s6->sin6_addr);
    a.len = sizeof(sockaddr_in6);
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&a.addr);
    s4->sin_family = AF_INET;
    inet_pton(AF_INET, address, &s4->sin_addr);
    a.len = sizeof(sockaddr_in);
  }
  if (proxy) {
    clientConfig.SetProxyHost(name);
    clientConfig.SetProxyAddress(a);
  } else {
    clientConfig.SetVpnHost(name, 443);
    clientConfig.SetVpnAddress(a);
  }
  clientConfig.SetUsingProxy(proxy);
}

// TCP gets a 20-byte header with data offset 5 words (0x50), the given flags and a zero checksum.
// UDP gets 8 bytes, with length 8 plus the payload. ICMP and ICMPv6 get 8 bytes with type byte 8
// and a zero checksum. Any other protocol, such as 44, gets only the payload.
std::vector<uint8_t> BuildPacket(const PacketSpec& s) {
  using namespace pktwire;
  std::vector<uint8_t> transport;
  if (s.protocol == kTcp) {
    transport.assign(20, 0);
    PutBE16(&transport[0], s.sourcePort);
    PutBE16(&transport[2], s.destinationPort);
    transport[12] = 0x50;
    transport[13] = s.tcpFlags;
  } else if (s.protocol == kUdp) {
    transport.assign(8, 0);
    PutBE16(&transport[0], s.sourcePort);
    PutBE16(&transport[2], s.destinationPort);
    PutBE16(&transport[4], static_cast<uint16_t>(8 + s.payload.size()));
  } else if (s.protocol == kIcmp || s.protocol == kIcmp6) {
    transport.assign(8, 0);
    transport[0] = 8;
  }
  transport.insert(transport.end(), s.payload.begin(), s.payload.end());
  std::vector<uint8_t> p;
  uint8_t src[16] = {}, dst[16] = {};
  if (!s.v6) {
    inet_pton(AF_INET, s.source, src);
    inet_pton(AF_INET, s.destination, dst);
    p.assign(20, 0);
    p[0] = 0x45;
    PutBE16(&p[2], static_cast<uint16_t>(20 + transport.size()));
    PutBE16(&p[6], s.fragment);
    p[8] = 64;
    p[9] = s.protocol;
    memcpy(&p[12], src, 4);
    memcpy(&p[16], dst, 4);
    // The checksum is computed last, over a header whose checksum field is still zero and whose
    // addresses are already in place.
    PutBE16(&p[10], Ipv4HeaderChecksum(p));
  } else {
    inet_pton(AF_INET6, s.source, src);
    inet_pton(AF_INET6, s.destination, dst);
    p.assign(40, 0);
    p[0] = 0x60;
    // The IPv6 payload length excludes the 40-byte fixed header, while the IPv4 total length
    // includes its 20 bytes. For UDP with 4 payload bytes the transport is 12 bytes, so IPv4
    // carries 32 and IPv6 carries 12.
    PutBE16(&p[4], static_cast<uint16_t>(transport.size()));
    p[6] = s.protocol;
    p[7] = 64;
    memcpy(&p[8], src, 16);
    memcpy(&p[24], dst, 16);
  }
  // The UDP checksum needs both parsed addresses for its pseudo-header. It is therefore written
  // after the IP branch, but before the transport bytes are copied into the packet.
  if (s.protocol == kUdp)
    PutBE16(&transport[6], UdpChecksum(src, dst, s.v6, transport));
  p.insert(p.end(), transport.begin(), transport.end());
  return p;
}

// Returns early with *why set when python3 or its dns module is missing. The input is written to a
// mkstemp file that becomes the script's stdin, and stderr is merged into the returned text. *ok
// is true only for a normal exit with status 0, and it stays false if popen fails. The command
// text is passed to the shell exactly as written.
std::string RunOracle(const std::string& command, const std::string& input, bool* ok,
                      std::string* why) {
  *ok = false;
  if (access("/usr/bin/python3", X_OK) != 0) {
    *why = "needs /usr/bin/python3";
    return "";
  }
  if (system("/usr/bin/python3 -c 'import dns.message' >/dev/null 2>&1") != 0) {
    *why = "needs python3-dnspython";
    return "";
  }
  char path[] = "/tmp/qv-dns-oracle-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    *why = "no temporary file";
    return "";
  }
  (void)!write(fd, input.data(), input.size());
  close(fd);
  const std::string cmd = std::string("/usr/bin/python3 ") + QV_SOURCE_DIR +
                          "/tests/tunnel/dns_oracle.py " + command + " < " + path + " 2>&1";
  std::string out;
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe != nullptr) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
    const int status = pclose(pipe);
    *ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  // The temporary file is removed whether or not popen succeeded.
  unlink(path);
  return out;
}

// Writes the high nibble first, in lowercase: {0x0a, 0xff} gives "0aff".
std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// Reads two characters at a time, and an odd last character is ignored, so "abc" gives {0xab}.
// std::stoi throws on a pair that does not start with a hex digit.
std::vector<uint8_t> Unhex(const std::string& text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

namespace {

// The family is chosen by a colon, as in SetRemote; the port and every other field stay zero.
sockaddr_storage Addr(const char* text) {
  sockaddr_storage s{};
  if (strchr(text, ':') != nullptr) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&s);
    s6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &s6->sin6_addr);
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&s);
    s4->sin_family = AF_INET;
    inet_pton(AF_INET, text, &s4->sin_addr);
  }
  return s;
}

}  // namespace

// The IPv4 entry also carries a second gateway and a DNS list that mixes an IPv4 and an IPv6
// server. The IPv6 entry has only prefixLen and a default gateway, with no netmask, gateway list
// or DNS.
IffList HostLan() {
  IffList list;
  auto v4 = std::make_unique<IffEntry>();
  v4->family = AF_INET;
  v4->name = "eth0";
  v4->addr = Addr("172.16.5.10");
  v4->netmask = Addr("255.255.255.0");
  v4->prefixLen = 24;
  v4->defGateway = Addr("172.16.5.1");
  v4->gwList() = {Addr("172.16.5.1"), Addr("172.16.6.254")};
  v4->dnsList() = {Addr("9.9.9.9"), Addr("2620:fe::9")};
  list.push_back(std::move(v4));
  auto v6 = std::make_unique<IffEntry>();
  v6->family = AF_INET6;
  v6->name = "eth0";
  v6->addr = Addr("fd12:3456::10");
  v6->prefixLen = 64;
  v6->defGateway = Addr("fd12:3456::1");
  list.push_back(std::move(v6));
  return list;
}
