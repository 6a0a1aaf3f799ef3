// The answer to the user interface's StartTunnel request: the state of the
// connected tunnel, read from its TunnelConfig, its ClientConfig and its TLS
// connection. It only reads.
//
// Threads: main thread, inside the tunnel's lock-step (the tunnel thread
// waits for Continue), under the tunnel lock.
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <bit>
#include <deque>
#include <map>
#include <string>

#include "common/log.h"
#include "common/socket.h"
#include "common/streambuf.h"
#include "common/vqproxy.h"
#include "service/IpcBuffUtil.h"
#include "service/SessionController.h"
#include "tunnel/clientconfig.h"
#include "tunnel/tunnelconfig.h"

namespace {

// Lists whose size the answer carries in one byte.
constexpr size_t kMaxByteCounted = 255;
constexpr const char* kCipherKeys[] = {"ciphername", "protocol", "Kx",     "Au", "Enc",
                                       "Mac",        "export",   "KxBts", "Ec"};
constexpr const char* kEspKeys[] = {"espmode", "espciphername", "espmac"};

std::string AddressText(const SockAddrBuf& address) {
  std::string text;
  if (address.Family() == AF_INET || address.Family() == AF_INET6)
    SockAddrToText(address, &text, false);
  return text;
}

}  // namespace

// The description of the connection's current cipher, as OpenSSL gives it,
// split into its fields, plus the protocol and the peer's key exchange.
void GetCipherDescription(SSL* ssl, std::map<std::string, std::string>* map) {
  if (ssl == nullptr) return;
  if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl)) {
    char text[1025] = {};
    SSL_CIPHER_description(cipher, text, 1024);
    std::vector<std::string> pieces;
    SplitList(text, " ", &pieces);
    bool first = true;
    for (const std::string& piece : pieces) {
      if (piece.empty()) continue;
      if (first) (*map)["ciphername"] = piece;
      first = false;
      std::vector<std::string> parts;
      SplitList(piece, "=", &parts);
      if (parts.size() > 1)
        (*map)[parts[0]] = parts[1];
      else if (piece == "export")
        (*map)["export"] = "1";
    }
  }
  (*map)["protocol"] = SSL_get_version(ssl);
  EVP_PKEY* key = nullptr;
  if (SSL_get_peer_tmp_key(ssl, &key) == 1) {
    if (key != nullptr) {
      (*map)["KxBts"] = std::to_string(EVP_PKEY_get_bits(key));
      char group[64] = {};
      size_t groupLen = 0;
      if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC &&
          EVP_PKEY_get_group_name(key, group, sizeof(group), &groupLen) == 1)
        (*map)["Ec"] = group;
      EVP_PKEY_free(key);
    }
    return;
  }
  if (X509* cert = SSL_get1_peer_certificate(ssl)) {
    if (EVP_PKEY* pub = X509_get_pubkey(cert)) {
      (*map)["KxBts"] = std::to_string(EVP_PKEY_get_bits(pub));
      EVP_PKEY_free(pub);
    }
    X509_free(cert);
  }
}

bool CreateStartTunnelAck(StreamBuf& out, const TunnelConfig& tc, const ClientConfig& cc,
                          SSL* ssl) {
  // The element lists hold views: every text lives here until the build.
  std::deque<std::string> texts;
  auto keep = [&texts](std::string s) -> std::string_view { return texts.emplace_back(std::move(s)); };

  IpcElementList vips;
  uint8_t vipCount = 0;
  if (tc.HasVip4()) {
    vips.AddText(0, keep(AddressText(tc.vip4)));
    ++vipCount;
  }
  if (tc.HasVip6()) {
    vips.AddText(0, keep(AddressText(tc.vip6)));
    ++vipCount;
  }

  // The count elements are one byte: lists are cut at 255 so that the count
  // and the list agree.
  const size_t dnsCount = std::min(tc.dnsServers.size(), kMaxByteCounted);
  IpcElementList dns;
  for (size_t i = 0; i < dnsCount; ++i) {
    std::string_view text = keep(AddressText(tc.dnsServers[i]));
    VQLOG(LOG_D, "Dns[%zu][%.*s]", i, static_cast<int>(text.size()), text.data());
    dns.AddText(0, text);
  }
  const size_t suffixCount = std::min(tc.dnsSuffixes.size(), kMaxByteCounted);
  IpcElementList suffixes;
  for (size_t i = 0; i < suffixCount; ++i) suffixes.AddText(0, tc.dnsSuffixes[i]);

  IpcElementList resources;
  uint64_t includeCount = 0;
  for (const auto& r : tc.ipResources) {
    if (!r || r->kind != RES_INCLUDE) continue;
    resources.AddU64(static_cast<uint8_t>(std::popcount(r->mask)), r->start);
    ++includeCount;
  }

  std::map<std::string, std::string> cipherMap;
  GetCipherDescription(ssl, &cipherMap);
  IpcElementList cipher;
  uint8_t id = 1;
  for (const char* key : kCipherKeys) {
    auto it = cipherMap.find(key);
    cipher.AddText(id++, keep(it == cipherMap.end() ? std::string() : it->second));
  }

  const bool espInUse = tc.espConfig.doEsp;
  IpcElementList esp;
  const int32_t espValues[] = {static_cast<int32_t>(tc.espConfig.mode),
                               static_cast<int32_t>(tc.espConfig.calg),
                               static_cast<int32_t>(tc.espConfig.halg)};
  for (size_t i = 0; i < std::size(kEspKeys); ++i)
    esp.AddText(static_cast<uint8_t>(i + 1), keep(espInUse ? std::to_string(espValues[i]) : ""));

  IpcElementList extensions;
  for (const auto& [name, value] : tc.extAttributes) extensions.AddText(0, keep(name + "=" + value));

  const SockAddrBuf& firstHop = cc.IsUsingProxy() ? cc.GetProxyAddress() : cc.GetVpnAddress();

  IpcElementList e;
  e.AddByte(14, tc.lz4Enabled ? 1 : 0);
  e.AddU64(15, tc.cmpThreshold);
  e.AddByte(16, espInUse ? 1 : 0);
  e.AddByte(17, tc.FindAttribute(CFG_ATTR_HTTP_PROXY) != nullptr ? 1 : 0);
  e.AddU64(18, tc.tunnelId);
  e.AddByte(19, tc.vip4.Family() == AF_INET6 ? 1 : 0);
  e.AddByte(20, vipCount);
  e.AddList(21, &vips);
  e.AddByte(22, static_cast<uint8_t>(tc.vip4Prefix));
  e.AddByte(23, static_cast<uint8_t>(tc.configWord));
  e.AddByte(24, tc.mode);
  e.AddU64(25, tc.tunnelMtu);
  e.AddByte(26, static_cast<uint8_t>(dnsCount));
  e.AddList(27, &dns);
  e.AddByte(28, static_cast<uint8_t>(suffixCount));
  e.AddList(29, &suffixes);
  e.AddU64(30, includeCount);
  e.AddList(31, &resources);
  e.AddU64(32, tc.idleTimeout);
  e.AddText(33, tc.addressPool);
  e.AddByte(34, tc.natPool ? 1 : 0);
  e.AddByte(35, tc.modeReceived);
  e.AddByte(36, tc.ddnsDisabled ? 0 : (tc.natPool ? 0 : 1));
  // Passed on as the appliance sent them: the user interface decides what
  // to do with a program to run; the service never runs or expands them.
  for (uint16_t code : {CFG_ATTR_HTTP_PROXY, CFG_ATTR_RUN_PROGRAM, CFG_ATTR_RUN_PARAMETERS,
                        CFG_ATTR_RUN_DIRECTORY}) {
    const ProtoAttribute* attr = tc.FindAttribute(code);
    if (attr == nullptr) continue;
    std::string_view value(reinterpret_cast<const char*>(attr->value.Data()), attr->value.Length());
    e.AddText(static_cast<uint8_t>(code + 35), value.substr(0, value.find('\0')));
  }
  if (tc.hasProxy) e.AddText(41, tc.pacUrl);
  if (cc.HasClientAddrInfo() && !cc.GetClientAddrInfo().IsEmpty())
    e.AddBytes(13, cc.GetClientAddrInfo().View());
  e.AddList(42, &cipher);
  e.AddList(43, &esp);
  e.AddU64(44, tc.extAttributes.size());
  e.AddList(45, &extensions);
  e.AddText(46, keep(AddressText(firstHop)));
  return BuildIpcMessage(&out, kIpcVersionAnswer, IpcType::StartTunnel, 0, e);
}

bool SessionController::CreateStartTunnelAck(StreamBuf& out, VpnTunnel& tunnel) {
  return ::CreateStartTunnelAck(out, tunnel.GetTunnelConfig(), tunnel.GetClientConfig(),
                                tunnel.GetTunnelSsl());
}
