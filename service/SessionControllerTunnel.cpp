// The user interface's tunnel requests: StartTunnel, ReStartTunnel,
// TunnelOff and TunnelStatus.
#include <arpa/inet.h>

#include <cstring>

#include "common/log.h"
#include "common/streambuf.h"
#include "common/vqclock.h"
#include "common/vqdns.h"
#include "service/IpcBuffUtil.h"
#include "service/SessionController.h"

namespace {

// Takes up to count text entries of a nested element list, each only when it
// lies inside the list.
template <typename Fn>
void ForEachListText(std::span<const uint8_t> list, uint32_t count, Fn fn) {
  IpcElementWalk walk(list);
  IpcElement e;
  // The loop stops at count or at the end of the list, whichever comes first: a count of 5 over 3
  // entries yields 3 calls. Each text is cut at its first NUL.
  for (uint32_t i = 0; i < count && walk.Next(&e); ++i) {
    std::string text;
    GetElementString(e, &text);
    fn(i, text.substr(0, text.find('\0')));
  }
}

}  // namespace

bool SessionController::HandleIPCStartTunnel(std::span<const uint8_t> message) {
  const bool active = tunnel_.IsActive();
  VQLOG(LOG_D, "Tunnel State[%s] Active[%s]", SessionStateName(state_), active ? "YES" : "NO");
  // An active tunnel is answered with success, and none of this request's elements are stored.
  if (active) return true;
  // The request may name the server itself; without one here or from
  // Connect there is nothing to connect to.
  std::string carried;
  // A carried server counts only when the text before its first NUL is non-empty.
  const bool carriesServer = FindString(IpcMessageElements(message), 1, &carried) &&
                             !carried.substr(0, carried.find('\0')).empty();
  if (server_.hostName.empty() && !carriesServer) {
    VQLOG(LOG_W, "Invalid-vpnSrv<%s>", "");
    error_.eCode = ECODE_INVALID_SERVER;
    return false;
  }
  if (!tunnel_.Initialize()) {
    error_.eCode = ECODE_FAILED;
    return false;
  }
  // A session that was turned off goes back to LOGON, so the new tunnel's CONNECTED is answered
  // with a StartTunnel ack instead of being held.
  if (state_ == SessionState::TUNNELOFF) SetState(SessionState::LOGON);
  StoreStartTunnelElements(IpcMessageElements(message));
  return true;
}

void SessionController::StoreStartTunnelElements(std::span<const uint8_t> elements) {
  // The tunnel thread, now in INIT, uses none of this before the INIT record
  // it posted is answered; the lock orders these stores before its reads.
  VQLock hold(&tunnel_.GetLock());
  ClientConfig& cc = tunnel_.GetClientConfig();
  std::string text;
  if (FindString(elements, 1, &text)) {
    text = text.substr(0, text.find('\0'));
    if (text.find("://") == std::string::npos) text = "https://" + text;
    // The URL is rebuilt from scratch, so no port or path from an earlier server survives.
    server_ = Url();
    server_.full = text;
    server_.CrackUrl();
    SetTlsHost(server_.hostName);
  }
  if (FindString(elements, 2, &text)) cc.SetSessionToken(text.substr(0, text.find('\0')));
  // If an element is absent, the launch mode stays 1 and every other byte stays 0.
  uint8_t launchMode = 1, ncrMode = 0, alpn = 0, verNeg = 0, vipType = 0;
  FindByte(elements, 3, &launchMode);
  FindByte(elements, 4, &ncrMode);
  FindByte(elements, 5, &alpn);
  FindByte(elements, 6, &verNeg);
  FindByte(elements, 10, &vipType);
  VQLOG(LOG_D, "LM[%u] NM[%u] ALPN[%u] TPVERNEG[%u] type<%u>", launchMode, ncrMode, alpn, verNeg,
        vipType);
  cc.SetLaunchMode(launchMode);
  cc.SetNcrMode(ncrMode);
  // Only the exact value 1 enables these features; any other byte disables them.
  cc.SetAlpnSupported(alpn == 1);
  cc.SetTPVerNegSupported(verNeg == 1);
  cc.SetLastVipType(vipType);
  uint8_t vipCount = 0;
  std::span<const uint8_t> list;
  // VIPs are read only when both the count (11) and the list (12) are present.
  if (FindByte(elements, 11, &vipCount) && FindList(elements, 12, &list)) {
    VQLOG(LOG_D, "VIP cnt[%u]", vipCount);
    ForEachListText(list, vipCount, [&cc](uint32_t i, const std::string& vip) {
      VQLOG(LOG_D, "VIP [%u][%s]", i, vip.c_str());
      if (vip.find('.') == std::string::npos) {
        uint8_t addr6[16] = {};
        if (inet_pton(AF_INET6, vip.c_str(), addr6) != 1) std::memset(addr6, 0, sizeof(addr6));
        cc.SetLastVip6(addr6);
      } else {
        in_addr addr4{};
        if (inet_pton(AF_INET, vip.c_str(), &addr4) == 1) cc.SetLastVip(ntohl(addr4.s_addr));
      }
    });
  }
  IpcElement element;
  if (FindElement(elements, 7, &element)) cc.SetGUID(element.value);
  if (FindElement(elements, 13, &element)) cc.SetClientAddrInfo(element.value);
  uint32_t ruleCount = 0;
  // Rules need both the U32 count (8) and the list (9); each rule is added to the TunnelConfig in
  // list order.
  if (FindU32(elements, 8, &ruleCount) && FindList(elements, 9, &list)) {
    VQLOG(LOG_D, "LR cnt[%u]", ruleCount);
    TunnelConfig& tc = tunnel_.GetTunnelConfig();
    ForEachListText(list, ruleCount, [&tc](uint32_t i, const std::string& rule) {
      VQLOG(LOG_D, "LR [%u][%s]", i, rule.c_str());
      tc.AddUserRule(rule);
    });
  }
  tunnel_.SetSslCallback(this);
}

bool SessionController::HandleIPCReStartTunnel(std::span<const uint8_t>) {
  const bool active = tunnel_.IsActive();
  uint32_t lastVip = 0;
  {
    VQLock hold(&tunnel_.GetLock());
    lastVip = tunnel_.GetClientConfig().GetLastVip();
  }
  // A restart is taken in TUNNEL, RESUME or TUNNELOFF, or in any state once StartTunnel has
  // recorded a last IPv4 VIP.
  const bool restart = state_ == SessionState::TUNNEL || state_ == SessionState::RESUME ||
                       state_ == SessionState::TUNNELOFF || lastVip != 0;
  VQLOG(LOG_D, "[%s] NC[%s] TS[%s] TA[%s] [%u.%u.%u.%u]", SessionStateName(state_),
        netChanged_ ? "YES" : "NO", restart ? "YES" : "NO", active ? "YES" : "NO", lastVip >> 24,
        (lastVip >> 16) & 0xff, (lastVip >> 8) & 0xff, lastVip & 0xff);
  // Without a restart, the answer simply reports whether the tunnel is active. Any false answer
  // leaves ECODE_FAILED for the caller.
  bool answer = active;
  if (restart && tunnel_.Initialize()) {
    if (Logger::IsOn(LOG_D))
      Logger::Instance().Write(LOG_D, "%s:%s - NC[%u --> %u]", __FILE_NAME__, "SetNetChanged",
                               netChanged_, 1u);
    // The network is marked as changed and the DNS cache is emptied, so the restarted connection
    // resolves its names afresh.
    netChanged_ = true;
    DnsCache::Instance().Clear();
    SetState(SessionState::TUNNEL);
    answer = tunnel_.ReStart(true);
  }
  VQLOG(LOG_D, "TA[%u]", answer);
  if (!answer) error_.eCode = ECODE_FAILED;
  return answer;
}

bool SessionController::HandleIPCTunnelStatus(std::span<const uint8_t>) {
  // Status 5 is the same value TunnelConnected sends when the tunnel is already up in TUNNEL.
  return SendTunnelStatus(5);
}

bool SessionController::SendTunnelStatus(uint8_t status) {
  VelmProto& proto = tunnel_.GetProto();
  // The echo is only requested here; the round trip sent below is whatever value is stored at this
  // moment.
  proto.RequestEcho();
  // Each counter is loaded on its own, so the set of values is not one consistent snapshot.
  const auto load = [](const std::atomic<uint64_t>& v) { return v.load(std::memory_order_relaxed); };
  IpcElementList elements;
  elements.AddByte(1, status);
  elements.AddU64(2, load(proto.pktSent));
  elements.AddU64(3, load(proto.pktSentCmp));
  elements.AddU64(4, load(proto.pktRecv));
  elements.AddU64(5, load(proto.pktRecvCmp));
  elements.AddU64(6, load(proto.bytesSent));
  elements.AddU64(7, load(proto.bytesSaved));
  elements.AddU64(8, load(proto.bytesRecv));
  elements.AddU64(9, load(proto.bytesGained));
  elements.AddU64(10, proto.roundTrip.load(std::memory_order_relaxed));
  elements.AddByte(11, proto.espActive.load(std::memory_order_relaxed) ? 1 : 0);
  StreamBuf out;
  if (!BuildIpcMessage(&out, kIpcVersionAnswer, IpcType::TunnelStatus, 0, elements)) return false;
  return sender_->Send(out.View());
}

bool SessionController::HandleIPCTunnelOff(std::span<const uint8_t>) {
  VQLOG(LOG_D, "[%s]", SessionStateName(state_));
  // The stop and the wait happen only in the states from CONNECTED through TUNNELOFF.
  if (state_ >= SessionState::CONNECTED && state_ <= SessionState::TUNNELOFF) {
    const int64_t start = VQClock::Now();
    const bool tunnelState = state_ == SessionState::TUNNEL || state_ == SessionState::RESUME ||
                             state_ == SessionState::TUNNELOFF;
    // A tunnel still on its way up is stopped too, whatever the session's
    // state: it must not come up after the user turned it off.
    if (IsTunnelUnderWay()) {
      SetState(SessionState::TUNNELOFF);
      tunnel_.Stop(false);
    } else if (tunnelState) {
      Disconnected(false);
    } else {
      SetState(SessionState::TUNNELOFF);
    }
    // Until the tunnel has stopped, no restart or second TunnelOff is taken
    // from the pump (HandleIpc refuses them).
    ++stopsPumping_;
    // Keeps pumping until the tunnel is inactive or PumpWhileTunnelStops returns false, whichever
    // comes first.
    while (tunnel_.IsActive() && PumpWhileTunnelStops(start)) {
    }
    --stopsPumping_;
    VQLOG(LOG_D, "[%s] discT-D<%u>", SessionStateName(state_),
          static_cast<uint32_t>(VQClock::Now() - start));
  }
  // This runs in every state, including those outside the range above, so a TunnelOff request
  // always uninitializes the tunnel and always gets an answer.
  tunnel_.UnInitialize();
  return SendBareAnswer(IpcType::TunnelOff);
}
