// Resumption of a lost tunnel on a new TLS connection: RESUME_REQ in its
// two forms, the appliance's FLOW_DUMP_REQ and RESUME_ACK, and the decision
// whether a lost tunnel may be resumed at all.
//
// What a resumption presents survives the lost connection in TunnelConfig
// (tunnel id, virtual addresses, servers, the agreed features), in
// ClientConfig (launch mode, last addresses, GUID, AMID, session token) and
// in the flow table, which is purged only once ESTABLISHED is reached again.
#include <netinet/in.h>
#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "common/log.h"
#include "tunnel/clientconfig.h"
#include "tunnel/tunnelconfig.h"
#include "tunnel/tunnelhost.h"
#include "tunnel/velmproto.h"
#include "tunnel/velmproto_wire.h"

namespace {

constexpr uint8_t kResumeMarker12 = 0xff;
constexpr uint8_t kResumeOptionCount = 6;
// An AMID value too long for a 16-bit option record is sent empty.
constexpr uint32_t kMaxAmid = 1024;
constexpr uint32_t kFlowRecord11 = 16;
constexpr uint32_t kFlowRecord12 = 48;
constexpr uint32_t kServerRecord12 = 20;
// The server lists' counts are single bytes.
constexpr size_t kMaxServers = 255;

struct ResumeFeatures {
  uint8_t launchMode = 0;
  uint8_t esp = 0;
  uint8_t lz4 = 0;
  uint16_t espFlags = 0;
};

ResumeFeatures FeaturesOf(ClientConfig& cc, TunnelConfig& tc) {
  ResumeFeatures f;
  f.launchMode = cc.GetLaunchMode();
  f.esp = tc.espConfig.doEsp ? 1 : 0;
  f.lz4 = tc.lz4Enabled ? 1 : 0;
  // The features agreed for the old tunnel, not the user's wishes.
  if (f.esp)
    f.espFlags = static_cast<uint16_t>(kEspFlagEsp | (tc.gcmEnabled ? kEspFlagGcm : 0) |
                                       (tc.canSuspendEsp ? kEspFlagSuspendWish : 0));
  return f;
}

std::span<const uint8_t> AmidOf(ClientConfig& cc) {
  const StreamBuf& amid = cc.GetAmid();
  if (amid.IsEmpty() || amid.Length() > kMaxAmid) return {};
  return amid.View();
}

uint32_t OptionsSize(ClientConfig& cc) {
  return 5 * 12 + 8 + PaddedBinaryLength(static_cast<uint32_t>(AmidOf(cc).size()));
}

uint8_t ServerCount(const std::vector<SockAddrBuf>& servers) {
  return static_cast<uint8_t>(std::min(servers.size(), kMaxServers));
}

void WriteOptions(velm::MessageWriter& w, ClientConfig& cc, TunnelConfig& tc) {
  const ResumeFeatures f = FeaturesOf(cc, tc);
  w.OptByte(CAP_LAUNCH_MODE, f.launchMode);
  w.OptByte(CAP_ESP_TUNNEL, f.esp);
  w.OptByte(CAP_OLD_COMPRESSION, 0);
  w.OptByte(CAP_LZ4_COMPRESSION, f.lz4);
  w.OptU16(CAP_ESP_FLAGS, f.espFlags);
  const std::span<const uint8_t> amid = AmidOf(cc);
  w.OptBinary(kAddrOptAmid, amid.data(), static_cast<uint32_t>(amid.size()));
}

// IPv4 address bytes in network order; false for another family.
bool Ipv4Bytes(const SockAddrBuf& a, uint8_t out[4]) {
  if (a.Family() != AF_INET) return false;
  std::memcpy(out, &reinterpret_cast<const sockaddr_in*>(&a.addr)->sin_addr, 4);
  return true;
}

bool Ipv6Bytes(const SockAddrBuf& a, uint8_t out[16]) {
  if (a.Family() != AF_INET6) return false;
  std::memcpy(out, &reinterpret_cast<const sockaddr_in6*>(&a.addr)->sin6_addr, 16);
  return true;
}

// A 1.2 server record: family, three zero bytes, the address, zero padding.
void WriteServer12(velm::MessageWriter& w, const SockAddrBuf& server) {
  uint8_t bytes[16] = {};
  if (Ipv4Bytes(server, bytes)) {
    w.U8(AF_INET);
    w.Zeros(3);
    w.Bytes(bytes, 4);
    w.Zeros(12);
  } else if (Ipv6Bytes(server, bytes)) {
    w.U8(AF_INET6);
    w.Zeros(3);
    w.Bytes(bytes, 16);
  } else {
    w.Zeros(kServerRecord12);
  }
}

// A 1.1 server record: the IPv4 address (zero for any other family).
void WriteServer11(velm::MessageWriter& w, const SockAddrBuf& server) {
  uint8_t bytes[4] = {};
  Ipv4Bytes(server, bytes);
  w.Bytes(bytes, 4);
}

// Copies of the keys of every flow whose source is the address.
void CollectFlowsFrom(FlowTable& table, sa_family_t family, const uint8_t* source,
                      std::vector<FlowKey>* out) {
  const size_t n = family == AF_INET6 ? 16 : 4;
  table.CollectFlows(
      [&](const FlowKey& k) { return k.family == family && std::memcmp(k.source, source, n) == 0; },
      out);
}

}  // namespace

uint32_t VelmProto::ResumeReqSize() {
  ClientConfig& cc = host_->GetClientConfig();
  TunnelConfig& tc = host_->GetTunnelConfig();
  const uint32_t servers = ServerCount(tc.dnsServers) + ServerCount(tc.winsServers);
  if (version.load() == kProtoVersion11) return 48 + 4 * servers + OptionsSize(cc);
  return 68 + kServerRecord12 * servers + OptionsSize(cc);
}

bool VelmProto::CreateMTResumeReq(uint8_t* block, uint32_t size, const uint8_t* token) {
  ClientConfig& cc = host_->GetClientConfig();
  TunnelConfig& tc = host_->GetTunnelConfig();
  const uint8_t dns = ServerCount(tc.dnsServers), wins = ServerCount(tc.winsServers);
  velm::MessageWriter w(block, size);
  w.Header(MT_RESUME_REQ, static_cast<uint16_t>(size));
  w.U8(kResumeMarker12);
  w.U8(dns);
  w.U8(wins);
  w.U8(kResumeOptionCount);
  w.U32(version.load());
  w.U32(cc.GetLastVip());
  w.Bytes(cc.GetLastVip6(), 16);
  w.Bytes(cc.GetGuid(), ClientConfig::kGuidSize);
  w.U16(kTokenLength);
  w.U16(kTokenLength);
  w.Bytes(token, kTokenLength);
  for (size_t i = 0; i < dns; ++i) WriteServer12(w, tc.dnsServers[i]);
  for (size_t i = 0; i < wins; ++i) WriteServer12(w, tc.winsServers[i]);
  WriteOptions(w, cc, tc);
  return w.Complete();
}

bool VelmProto::CreateMTResumeReq_v1(uint8_t* block, uint32_t size, const uint8_t* token) {
  ClientConfig& cc = host_->GetClientConfig();
  TunnelConfig& tc = host_->GetTunnelConfig();
  const uint8_t dns = ServerCount(tc.dnsServers), wins = ServerCount(tc.winsServers);
  velm::MessageWriter w(block, size);
  w.Header(MT_RESUME_REQ, static_cast<uint16_t>(size));
  w.U8(cc.GetLastVipType());
  w.U8(dns);
  w.U8(wins);
  w.U8(kResumeOptionCount);
  w.U32(cc.GetLastVip());
  w.Bytes(cc.GetGuid(), ClientConfig::kGuidSize);
  w.U16(kTokenLength);
  w.U16(kTokenLength);
  w.Bytes(token, kTokenLength);
  for (size_t i = 0; i < dns; ++i) WriteServer11(w, tc.dnsServers[i]);
  for (size_t i = 0; i < wins; ++i) WriteServer11(w, tc.winsServers[i]);
  WriteOptions(w, cc, tc);
  return w.Complete();
}

bool VelmProto::ResumeTunnel() {
  VQLOG(LOG_D, "state<%s> esp<%u>", ProtoStateName(GetState()), espEnabled.load() ? 1u : 0u);
  if (GetState() == ProtoState::ESTABLISHED) return false;
  // Nothing of the lost connection's byte stream belongs to this one.
  ResetFraming();
  resuming.store(true);
  if (espEnabled.load()) esp_.Stop();
  ClientConfig& cc = host_->GetClientConfig();
  TunnelConfig& tc = host_->GetTunnelConfig();
  const ResumeFeatures f = FeaturesOf(cc, tc);
  const uint32_t size = ResumeReqSize();
  VQLOG(LOG_D,
        "lm<%u> esp<%u> gcm<%u> espSusp<%u> lzo<%u> lz4<%u> espf<%u> opt<%u> dnc<%u> winc<%u> "
        "len<%u>",
        f.launchMode, f.esp, tc.gcmEnabled ? 1u : 0u, tc.canSuspendEsp ? 1u : 0u, 0u, f.lz4,
        f.espFlags, kResumeOptionCount, ServerCount(tc.dnsServers), ServerCount(tc.winsServers),
        size);
  uint8_t* block = size <= 0xffff ? velm::BeginMessage(sendBuf_, size) : nullptr;
  if (block == nullptr) return false;
  uint8_t token[kTokenLength];
  bool sent = false;
  if (ReadSessionToken(token)) {
    const bool built = version.load() == kProtoVersion11 ? CreateMTResumeReq_v1(block, size, token)
                                                         : CreateMTResumeReq(block, size, token);
    sent = built && sendBuf_.AddLength(size) && SendSendBuffer();
  } else {
    VQLOG(LOG_W, "session token unusable, no RESUME_REQ");
  }
  OPENSSL_cleanse(token, sizeof(token));
  OPENSSL_cleanse(sendBuf_.Data(), sendBuf_.Capacity());
  sendBuf_.Clear();
  if (!sent) return false;
  SendDiscard();
  stepStarted_ = NowSeconds();
  SetState(ProtoState::RESUMING);
  return true;
}

void VelmProto::Handle_MT_FLOW_DUMP_REQ(std::span<const uint8_t> msg) {
  SpanReader body = velm::BodyReader(msg);
  uint32_t tunnelId = 0;
  if (!body.ReadU32BE(&tunnelId)) return ProtocolError("FLOW_DUMP_REQ:Short message");
  TunnelConfig& tc = host_->GetTunnelConfig();
  tc.SetTunnelID(tunnelId);
  VQLOG(LOG_D, "tunnelId<%u>", tunnelId);

  const bool v11 = version.load() == kProtoVersion11;
  uint8_t vip4[4] = {}, vip6[16] = {};
  const bool has4 = Ipv4Bytes(tc.vip4, vip4);
  const bool has6 = !v11 && Ipv6Bytes(tc.vip6, vip6);
  // The copies are taken one bucket at a time under its stripe.
  std::vector<FlowKey> flows;
  if (has4) CollectFlowsFrom(flows_, AF_INET, vip4, &flows);
  if (has6) CollectFlowsFrom(flows_, AF_INET6, vip6, &flows);

  const uint32_t record = v11 ? kFlowRecord11 : kFlowRecord12;
  // Only as many records as one message can carry.
  const size_t fit = (0xffff - 8) / record;
  if (flows.size() > fit) {
    VQLOG(LOG_W, "flows<%zu> cut to <%zu>", flows.size(), fit);
    flows.resize(fit);
  }
  const uint32_t size = 8 + record * static_cast<uint32_t>(flows.size());
  uint8_t* block = velm::BeginMessage(sendBuf_, size);
  if (block == nullptr) return;
  velm::MessageWriter w(block, size);
  w.Header(MT_FLOW_DUMP_RSP, static_cast<uint16_t>(size));
  w.U32(static_cast<uint32_t>(flows.size()));
  for (const FlowKey& k : flows) {
    if (v11) {
      // The 1.1 record carries each IPv4 address with its bytes reversed.
      const uint8_t s[4] = {k.source[3], k.source[2], k.source[1], k.source[0]};
      const uint8_t d[4] = {k.destination[3], k.destination[2], k.destination[1],
                            k.destination[0]};
      w.Bytes(s, 4);
      w.Bytes(d, 4);
    } else {
      const uint32_t n = k.family == AF_INET6 ? 16 : 4;
      w.U8(static_cast<uint8_t>(k.family));
      w.Zeros(3);
      w.Bytes(k.source, n);
      w.Zeros(16 - n);
      w.U8(static_cast<uint8_t>(k.family));
      w.Zeros(3);
      w.Bytes(k.destination, n);
      w.Zeros(16 - n);
    }
    // Ports (or ICMP types) as they stand in the packet.
    w.Bytes(&k.sourcePort, 2);
    w.Bytes(&k.destinationPort, 2);
    w.U8(k.protocol);
    w.Zeros(3);
  }
  VQLOG(LOG_D, "flows<%zu> len<%u>", flows.size(), size);
  if (velm::EndMessage(sendBuf_, w, size)) SendSendBuffer();
}

void VelmProto::Handle_MT_RESUME_ACK(std::span<const uint8_t>) {
  VQLOG(LOG_D, "esp[%u] mode[%u]", espEnabled.load() ? 1u : 0u, esp_.GetMode());
  if (espEnabled.load() && esp_.GetMode() == 0) {
    // No ESP_CONFIG started the channel on this connection.
    VQLOG(LOG_I, "Resume completed without ESP!");
    SetEspEnabled(false);
  }
  SetState(ProtoState::ESTABLISHED);
}

bool VelmProto::CheckResume() {
  const ProtoState s = GetState();
  const bool askedFor = error_.exCode == ERROR_RESUME;
  const bool resumable = askedFor || s < ProtoState::CLOSING;
  VQLOG(LOG_D, "State[%d] RSM[%s - %s] esp<%u>", static_cast<int>(s), resumable ? "Yes" : "NO",
        askedFor ? "Yes" : "NO", espEnabled.load() ? 1u : 0u);
  if (espEnabled.load()) esp_.Stop();
  error_.Clear();
  state_.store(ProtoState::CLOSED, std::memory_order_relaxed);
  return resumable;
}
