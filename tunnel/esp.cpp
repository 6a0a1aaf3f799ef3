#include "tunnel/esp.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <iterator>
#include <string>

#include "common/log.h"
#include "common/spanreader.h"
#include "common/vqclock.h"
#include "common/vqpoller.h"
#include "tunnel/tunnelconfig.h"
#include "tunnel/tunnelhost.h"

namespace {

constexpr const char* kStateNames[] = {"EspIdle", "EspConnect", "EspMtuValidate", "EspRun",
                                       "EspClosed"};
static_assert(std::size(kStateNames) == kEspStateCount);

// kAllowed[from] has bit `to` set when the transition is allowed.
constexpr uint8_t Bit(EspState s) { return static_cast<uint8_t>(1u << static_cast<uint8_t>(s)); }
constexpr uint8_t kAllowed[kEspStateCount] = {
    /* EspIdle */ Bit(EspState::EspIdle) | Bit(EspState::EspConnect) | Bit(EspState::EspClosed),
    /* EspConnect */ Bit(EspState::EspMtuValidate) | Bit(EspState::EspClosed),
    /* EspMtuValidate */ Bit(EspState::EspRun) | Bit(EspState::EspClosed),
    /* EspRun */ Bit(EspState::EspConnect) | Bit(EspState::EspClosed),
    /* EspClosed */ Bit(EspState::EspIdle) | Bit(EspState::EspConnect) |
        Bit(EspState::EspMtuValidate),
};

constexpr uint8_t kProbeFill = 0xEE;
constexpr uint8_t kWireAfInet = 2;
constexpr uint8_t kWireAfInet6 = 10;
constexpr uint32_t kProtoVersion10 = 0x10000;

void PutU16BE(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// The 4-byte IPv4 address of a stored end, network order; zeros otherwise.
void Ipv4Of(const SockAddrBuf& a, uint8_t out[4]) {
  std::memset(out, 0, 4);
  if (a.Family() == AF_INET)
    std::memcpy(out, &reinterpret_cast<const sockaddr_in*>(&a.addr)->sin_addr, 4);
}

// The 16 address bytes of the wire's 1.2 layout (IPv4 in the first 4).
void Addr16Of(const SockAddrBuf& a, uint8_t out[16]) {
  std::memset(out, 0, 16);
  if (a.Family() == AF_INET6)
    std::memcpy(out, &reinterpret_cast<const sockaddr_in6*>(&a.addr)->sin6_addr, 16);
  else
    Ipv4Of(a, out);
}

uint8_t WireFamily(const SockAddrBuf& a) {
  return a.Family() == AF_INET6 ? kWireAfInet6 : a.Family() == AF_INET ? kWireAfInet : 0;
}

std::string AddrText(uint8_t family, const uint8_t addr[16]) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (family == kWireAfInet) inet_ntop(AF_INET, addr, text, sizeof(text));
  if (family == kWireAfInet6) inet_ntop(AF_INET6, addr, text, sizeof(text));
  return text;
}

}  // namespace

const char* EspStateName(EspState state) {
  auto i = static_cast<uint32_t>(state);
  return i < kEspStateCount ? kStateNames[i] : "?";
}

Esp::Esp(EspOwner* owner, TunnelHost* host) : owner_(owner), host_(host) {}

Esp::~Esp() { crypto_.Reset(); }

int64_t Esp::NowSec() { return VQClock::MonotonicNs() / 1000000000LL; }

bool Esp::SetState(EspState next) {
  const bool allowed = (kAllowed[static_cast<uint8_t>(state_)] & Bit(next)) != 0;
  VQLOG(LOG_D, "State %s --> %s<%u>", EspStateName(state_), EspStateName(next),
        allowed ? 1u : 0u);
  if (allowed) state_ = next;
  return allowed;
}

void Esp::SetEspAddress(const SockAddrBuf& local, uint16_t localPort, const SockAddrBuf& remote,
                        uint16_t remotePort) {
  local_ = local;
  localPort_ = localPort;
  remote_ = remote;
  remotePort_ = remotePort;
  if (Logger::IsOn(LOG_D)) {
    uint8_t l[16], r[16];
    Addr16Of(local, l);
    Addr16Of(remote, r);
    VQLOG(LOG_D, "s: [%s]:%u d: [%s]:%u", AddrText(WireFamily(local), l).c_str(), localPort,
          AddrText(WireFamily(remote), r).c_str(), remotePort);
  }
}

void Esp::CalcEspMtu(uint16_t m) {
  if (m >= kMinMtu && m <= kMaxMtu) {
    const uint32_t h = remote_.Family() == AF_INET6 ? 48 : 28;  // IP + UDP headers
    const uint32_t x = m - 8 - crypto_.GetIvLen() - crypto_.GetIcvLen() - h;
    const uint32_t mtu = x - (x % EspCrypto::kBlockSize + 2);
    espMtu_ = static_cast<uint16_t>(mtu & ~3u);
  }
  VQLOG(LOG_D, "in-mtu<%u> mtu<%u>", inMtu_, espMtu_);
}

void Esp::SetInMtu(uint16_t mtu) {
  if (mtu < kMinMtu || mtu > kMaxMtu) return;
  inMtu_ = mtu;
  CalcEspMtu(mtu);
}

bool Esp::StartStillValid() {
  // The nested poll passes may have closed the connection, stopped the
  // channel or dropped the UDP transport under us.
  return host_->HasEspTransport() && owner_->GetEspProtoState() == ProtoState::ESP_CONFIG &&
         state_ != EspState::EspClosed;
}

bool Esp::Start() {
  const bool can = host_->HasEspTransport();
  VQLOG(LOG_D, "can[%u] state[%s]", can ? 1u : 0u, EspStateName(state_));
  bool result = false;
  // Only a start that made the first transition owns the channel's state;
  // a refused one (a probe already under way) leaves it alone.
  if (can && SetState(EspState::EspConnect)) {
    const EspConfig& config = host_->GetTunnelConfig().espConfig;
    bool valid = crypto_.Init(config);
    if (valid) {
      CalcEspMtu(inMtu_);
      // Every version above 1.0 probes, 1.1 over IPv6 too: its 16-byte form
      // then carries zero addresses and the ports.
      const bool ipv4 = remote_.Family() == AF_INET;
      const bool natWanted =
          config.doKPrb && (owner_->GetEspProtoVersion() > kProtoVersion10 || ipv4);
      if (natWanted)
        DoProbe(EspState::EspConnect, &Esp::SendNatProbe, 6);
      else
        SetState(EspState::EspMtuValidate);
      VQLOG(LOG_D, "EspProbe state[%s] dka<%u>", EspStateName(state_), config.doKPrb ? 1u : 0u);
      valid = StartStillValid();
    }
    if (valid) {
      DoProbe(EspState::EspMtuValidate, &Esp::SendMtuProbe, 6);
      VQLOG(LOG_D, "MtuProbe state[%s]", EspStateName(state_));
      valid = StartStillValid();
    }
    if (valid && state_ == EspState::EspMtuValidate) {
      inMtu_ = kFallbackMtu;
      CalcEspMtu(kFallbackMtu);
      DoProbe(EspState::EspMtuValidate, &Esp::SendMtuProbe, 4);
      VQLOG(LOG_D, "MtuProbe-L state[%s]", EspStateName(state_));
      valid = StartStillValid();
    }
    result = valid && state_ == EspState::EspRun;
    if (result) {
      mode_ = config.mode;
    } else {
      // Back to EspClosed with the crypto reset, so that a later ESP_CONFIG
      // can start the channel again.
      Stop();
    }
  }
  owner_->SetEspEnabled(result);
  return result;
}

void Esp::DoProbe(EspState probeState, Sender sender, int tries) {
  VQPoller* poller = host_->GetTunnelPoller();
  int made = 0;
  // Each pass may end the connection (a stop, a restart while a question
  // of its TLS stream waited): the probes end with it.
  while (state_ == probeState && made < tries && StartStillValid()) {
    const int64_t t0 = VQClock::MonotonicNs() / 1000000;
    if ((this->*sender)()) {
      // Bounded by the slice: the answer arrives through Receive inside the
      // poll and changes the state.
      while (poller != nullptr && state_ == probeState && StartStillValid() &&
             VQClock::MonotonicNs() / 1000000 - t0 < kProbeSliceMs) {
        const int rc = poller->DoPoll(kProbeSliceMs);
        if (rc != 0 && rc != EINTR && rc != -EINTR) break;
      }
    }
    ++made;
  }
  VQLOG(LOG_D, "state[%s] cstate[%s] tries<%d><%d>", EspStateName(probeState),
        EspStateName(state_), tries, made);
}

void Esp::Stop() {
  VQLOG(LOG_D, "State[%s] mode[%u]", EspStateName(state_), mode_);
  if (SetState(EspState::EspClosed)) {
    local_ = SockAddrBuf();
    remote_ = SockAddrBuf();
    localPort_ = remotePort_ = 0;
    inMtu_ = espMtu_ = kDefaultMtu;
    lastSend_ = 0;
    crypto_.Reset();
  }
  // What a stopped channel still held never leaves: its transport goes too.
  sendFailures_ += out_.Count();
  out_.Clear();
  corked_ = false;
  probeDue_ = false;
  mode_ = 0;
}

void Esp::Tick() {
  if (lastSend_ + kKeepAliveSec < NowSec()) SendKA();
}

bool Esp::SendKA() {
  if (state_ != EspState::EspRun) return false;
  // Behind the datagrams already gathered, so that it never overtakes them.
  uint8_t* slot = NextSlot();
  if (slot == nullptr) return false;
  slot[0] = kKeepAliveByte;
  out_.Commit(1);
  // Only a keep-alive that left counts: a failed one is tried at the next tick.
  const bool rv = corked_ ? true : Flush();
  VQLOG(LOG_D, "S-ESP-KA");
  return rv;
}

bool Esp::SendNatProbe() {
  if (state_ != EspState::EspConnect) return false;
  uint8_t* m = fragBuf_;
  if (owner_->GetEspProtoVersion() == kProtoVersion11) {
    std::memset(m, 0, kNat11Size);
    m[0] = CTRL_NAT11;
    PutU16BE(m + 2, kNat11Size);
    Ipv4Of(local_, m + 4);
    Ipv4Of(remote_, m + 8);
    PutU16BE(m + 12, localPort_);
    PutU16BE(m + 14, remotePort_);
    return Send(m, kNat11Size, kNextControl);
  }
  std::memset(m, 0, kNat12Size);
  m[0] = CTRL_NAT12;
  PutU16BE(m + 2, kNat12Size);
  m[4] = WireFamily(local_);
  Addr16Of(local_, m + 8);
  m[24] = WireFamily(remote_);
  Addr16Of(remote_, m + 28);
  PutU16BE(m + 44, localPort_);
  PutU16BE(m + 46, remotePort_);
  return Send(m, kNat12Size, kNextControl);
}

bool Esp::SendMtuProbe() {
  if (state_ != EspState::EspMtuValidate) return false;
  return SendEchoProbe();
}

bool Esp::SendEchoProbe() {
  uint8_t* m = fragBuf_;
  const uint32_t length = espMtu_ < sizeof(fragBuf_) ? espMtu_ : sizeof(fragBuf_);
  m[0] = CTRL_ECHO_REQ;
  m[1] = 0;
  PutU16BE(m + 2, static_cast<uint16_t>(length));
  std::memset(m + kControlHeader, kProbeFill, length - kControlHeader);
  return Send(m, length, kNextControl);
}

bool Esp::ProbePath() {
  if (state_ != EspState::EspRun) return false;
  // A datagram gathered during the write would be dropped with its batch.
  if (flushing_) {
    probeDue_ = true;
    return true;
  }
  // Nothing but what the start sends: an appliance takes the length of any
  // echo request for the channel's MTU.
  return SendEchoProbe();
}

bool Esp::Receive(std::span<uint8_t> datagram) {
  const uint32_t n = static_cast<uint32_t>(datagram.size());
  if (state_ == EspState::EspClosed) {
    VQLOG(LOG_D, "Ignoring[%u - %s]", n, "EspClosed");
    return true;
  }
  const uint32_t offset = crypto_.PayloadOffset();
  if (n >= offset) {
    uint8_t nextHeader = 0;
    const uint32_t end = crypto_.Decap(datagram, &nextHeader);
    if (end == 0) {
      uint64_t count = 0;
      if (decapLog_.Count(&count))
        VQLOG(LOG_W, "Decap failed discarding<%llu>", static_cast<unsigned long long>(count));
      return DiscardMsg(n);
    }
    ++authenticated_;
    const uint32_t length = end - offset;
    VQLOG(LOG_D, "Rcv[%u - %u] dc[%u - %u]", n, offset, end, length);
    const uint8_t protocol = nextHeader & 0x3F;
    if (protocol == kNextIPv4 || protocol == kNextIPv6) {
      if (length + 4 > UINT16_MAX) return DiscardMsg(n);
      // The inbound DATA path wants 4 bytes of room before the packet: the
      // tail of the IV serves.
      owner_->ProcessInPacket(datagram.subspan(offset - 4, length + 4).data(),
                              static_cast<uint16_t>(length + 4),
                              (nextHeader & kNextCompressed) != 0);
      return true;
    }
    if (nextHeader == kNextControl) return ProcessControlMsg(datagram.subspan(offset, length));
    uint64_t count = 0;
    if (nextHeaderLog_.Count(&count))
      VQLOG(LOG_W, "Invalid nexthdr<%#x> count<%llu>", static_cast<unsigned>(nextHeader),
            static_cast<unsigned long long>(count));
    return DiscardMsg(n);
  }
  // Anyone may send these: their lines are counted.
  uint64_t count = 0;
  if (!Logger::IsOn(LOG_D) || !shortLog_.Count(&count)) return true;
  if (n == 1 && datagram[0] == kKeepAliveByte) {
    VQLOG(LOG_D, "R-ESP-KA count<%llu>", static_cast<unsigned long long>(count));
  } else if (n == 1) {
    VQLOG(LOG_D, "R-UNKWN-%u count<%llu>", static_cast<unsigned>(datagram[0]),
          static_cast<unsigned long long>(count));
  } else {
    VQLOG(LOG_D, "Ignoring[%u - %u] count<%llu>", n, offset,
          static_cast<unsigned long long>(count));
  }
  return true;
}

bool Esp::DiscardMsg(uint32_t size) {
  VQLOG(LOG_D, "size<%u>", size);
  return true;
}

bool Esp::ProcessControlMsg(std::span<const uint8_t> message) {
  SpanReader reader(message);
  uint8_t type = 0;
  uint16_t declared = 0;
  if (!reader.ReadU8(&type) || !reader.Skip(1) || !reader.ReadU16BE(&declared))
    return DiscardMsg(static_cast<uint32_t>(message.size()));
  switch (type) {
    case CTRL_NAT11:
      if (message.size() < kNat11Size) break;
      CompareNat11(message);
      EspProbeComplete(true);
      return true;
    case CTRL_NAT12:
      if (message.size() < kNat12Size) break;
      CompareNat12(message);
      EspProbeComplete(true);
      return true;
    case CTRL_DISCARD:
      VQLOG(LOG_D, "Ctrl-Discard");
      break;
    case CTRL_ECHO_REQ:
      VQLOG(LOG_D, "Ctrl-EchoReq");
      return AnswerEcho(message, declared);
    case CTRL_ECHO_RSP:
      VQLOG(LOG_D, "Ctrl-EchoRsp mtu<%u> len<%u>", espMtu_, declared);
      // The probe proves the path only when all espMtu bytes came back.
      if (declared != espMtu_ || message.size() < espMtu_) return true;
      // Only the appliance can seal it, and only our probe makes it send one:
      // a round trip of the channel.
      if (state_ == EspState::EspRun) ++pathAnswers_;
      MtuProbeComplete(true);
      return true;
    case CTRL_MTU:
      if (message.size() < kMtuMsgSize) break;
      HandleMtuMsg(message);
      return true;
    default:
      VQLOG(LOG_D, "Ctrl-Unknown");
      break;
  }
  return DiscardMsg(static_cast<uint32_t>(message.size()));
}

uint32_t Esp::MaxSendPayload() const {
  // Payload, padding and the 2 trailer bytes fill whole blocks.
  const uint32_t room = kBufferSize - crypto_.PayloadOffset() - crypto_.GetIcvLen();
  return room / EspCrypto::kBlockSize * EspCrypto::kBlockSize - 2;
}

bool Esp::AnswerEcho(std::span<const uint8_t> message, uint16_t declared) {
  // The declared length, as long as the bytes received hold it and the
  // datagram buffer has room for it; the peer may probe above our ESP MTU.
  uint32_t length = declared;
  if (length > message.size()) length = static_cast<uint32_t>(message.size());
  if (length > MaxSendPayload()) length = MaxSendPayload();
  if (length < kControlHeader) return DiscardMsg(static_cast<uint32_t>(message.size()));
  uint8_t* m = fragBuf_;
  std::memcpy(m, message.first(length).data(), length);
  m[0] = CTRL_ECHO_RSP;
  PutU16BE(m + 2, static_cast<uint16_t>(length));
  uint64_t count = 0;
  // One lost answer is the peer's to retry; it is not worth the tunnel.
  if (!Send(m, length, kNextControl) && echoLog_.Count(&count))
    VQLOG(LOG_W, "state[%s] echo answer not sent len<%u> count<%llu>", EspStateName(state_), length,
          static_cast<unsigned long long>(count));
  return true;
}

void Esp::HandleMtuMsg(std::span<const uint8_t> message) {
  SpanReader reader(message.subspan(kControlHeader));
  uint32_t value = 0;
  reader.ReadU32BE(&value);
  const uint16_t w = static_cast<uint16_t>(value);
  VQLOG(LOG_D, "Velm-mtu cmtu<%u> mtu<%u>", espMtu_, w);
  if (w < kMinMtu || w > kMaxMtu) {
    uint64_t count = 0;
    if (mtuLog_.Count(&count))
      VQLOG(LOG_W, "mtu<%u> out of range, ignored count<%llu>", w,
            static_cast<unsigned long long>(count));
    return;
  }
  if (state_ == EspState::EspRun) {
    owner_->UpdateEspMtu(w);
  } else if (owner_->GetEspProtoVersion() == kProtoVersion11) {
    SetInMtu(w);
  } else {
    espMtu_ = w;
  }
}

void Esp::CompareNat11(std::span<const uint8_t> message) {
  if (!Logger::IsOn(LOG_D)) return;
  SpanReader r(message.subspan(4));
  std::span<const uint8_t> seenLocal, seenRemote;
  uint16_t seenLocalPort = 0, seenRemotePort = 0;
  if (!r.ReadSpan(4, &seenLocal) || !r.ReadSpan(4, &seenRemote) || !r.ReadU16BE(&seenLocalPort) ||
      !r.ReadU16BE(&seenRemotePort))
    return;
  uint8_t local[4], remote[4];
  Ipv4Of(local_, local);
  Ipv4Of(remote_, remote);
  if (std::memcmp(remote, seenRemote.data(), 4) != 0 || seenRemotePort != remotePort_)
    VQLOG(LOG_D, "Remote-NAT given: %u.%u.%u.%u:%u actual: %u.%u.%u.%u:%u", remote[0], remote[1],
          remote[2], remote[3], remotePort_, seenRemote[0], seenRemote[1], seenRemote[2],
          seenRemote[3], seenRemotePort);
  if (std::memcmp(local, seenLocal.data(), 4) != 0 || seenLocalPort != localPort_)
    VQLOG(LOG_D, "Local-NAT given: %u.%u.%u.%u:%u actual: %u.%u.%u.%u:%u", local[0], local[1],
          local[2], local[3], localPort_, seenLocal[0], seenLocal[1], seenLocal[2], seenLocal[3],
          seenLocalPort);
}

void Esp::CompareNat12(std::span<const uint8_t> message) {
  if (!Logger::IsOn(LOG_D)) return;
  SpanReader r(message.subspan(4));
  uint8_t localFamily = 0, remoteFamily = 0;
  std::span<const uint8_t> localBytes, remoteBytes;
  uint16_t seenLocalPort = 0, seenRemotePort = 0;
  if (!r.ReadU8(&localFamily) || !r.Skip(3) || !r.ReadSpan(16, &localBytes) ||
      !r.ReadU8(&remoteFamily) || !r.Skip(3) || !r.ReadSpan(16, &remoteBytes) ||
      !r.ReadU16BE(&seenLocalPort) || !r.ReadU16BE(&seenRemotePort))
    return;
  uint8_t seenLocal[16], seenRemote[16];
  std::memcpy(seenLocal, localBytes.data(), 16);
  std::memcpy(seenRemote, remoteBytes.data(), 16);
  uint8_t local[16], remote[16];
  Addr16Of(local_, local);
  Addr16Of(remote_, remote);
  if (remoteFamily != WireFamily(remote_) || std::memcmp(remote, seenRemote, 16) != 0 ||
      seenRemotePort != remotePort_)
    VQLOG(LOG_D, "Remote-NAT given: [%s]:%u actual: [%s]:%u",
          AddrText(WireFamily(remote_), remote).c_str(), remotePort_,
          AddrText(remoteFamily, seenRemote).c_str(), seenRemotePort);
  if (localFamily != WireFamily(local_) || std::memcmp(local, seenLocal, 16) != 0 ||
      seenLocalPort != localPort_)
    VQLOG(LOG_D, "Local-NAT given: [%s]:%u actual: [%s]:%u",
          AddrText(WireFamily(local_), local).c_str(), localPort_,
          AddrText(localFamily, seenLocal).c_str(), seenLocalPort);
}

void Esp::EspProbeComplete(bool success) {
  VQLOG(LOG_D, "success<%u> state[%s]", success ? 1u : 0u, EspStateName(state_));
  if (state_ == EspState::EspConnect) SetState(EspState::EspMtuValidate);
}

void Esp::MtuProbeComplete(bool success) {
  VQLOG(LOG_D, "success<%u> state[%s]", success ? 1u : 0u, EspStateName(state_));
  if (state_ == EspState::EspMtuValidate && success) SetState(EspState::EspRun);
}
