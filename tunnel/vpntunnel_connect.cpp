// The tunnel thread's connection work: the TLS connect with the tunnel
// marking, the reachability probe, every stream event, the protocol's state
// changes, the ESP connect, the lock-step continuation and the stop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Linux/osimpl.h"
#include "common/log.h"
#include "common/sslsocket.h"
#include "common/vqclock.h"
#include "common/vqpoller.h"
#include "tunnel/vpntunnel.h"

namespace {

bool IsStream(const std::unique_ptr<Transport>& t, const Stream* s) {
  return t != nullptr && s != nullptr && t->GetStream() == s;
}

// Port of an IPv4 or IPv6 socket address, host order.
uint16_t PortOf(const SockAddrBuf& a) {
  if (a.Family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&a.addr)->sin_port);
  if (a.Family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&a.addr)->sin6_port);
  return 0;
}

}  // namespace

SockAddrBuf VpnTunnel::FirstHop() const { return clientConfig_.GetFirstHop(); }

bool VpnTunnel::IsResuming() const {
  VQLOG(LOG_D, "state[%u]", static_cast<uint32_t>(state_.load()));
  return IsState(TunnelState::RESUMING);
}

void VpnTunnel::TakeStreamError(Stream* stream) {
  // A voided question's refusal (a handshake that fails its signature or
  // its certificate) is the stop's doing, not the connection's fault.
  if (stopAsked_.load()) return;
  const StreamError e = stream->GetError();
  error_.eCode = e.sysError;
  error_.exCode = e.libError;
  error_.sCode = e.libDetail;
  error_.message = e.text;
}

bool VpnTunnel::IsSupersededStream(const Stream* stream) const {
  return IsSuperseded() && (IsStream(tls_, stream) || IsStream(esp_, stream));
}

bool VpnTunnel::GiveUpSuperseded(Stream* stream) {
  if (!IsSuperseded()) return false;
  VQLOG(LOG_I, "strm<%s> given up: restarted meanwhile", stream != nullptr ? stream->GetName().c_str() : "");
  CloseStream(stream);
  return true;
}

void VpnTunnel::Connect(int timeoutSec) {
  // The restart behind this record closes whatever this would open.
  if (IsSuperseded()) {
    VQLOG(LOG_D, "to<%d> skipped: restart pending", timeoutSec);
    return;
  }
  ReleaseTransport(&tls_);
  ++connects_;
  // The error of an earlier connection (a loss the owner has copied, and
  // whatever closing it left) is not this one's: a resumption stopped by the
  // user must end without one.
  error_.Clear();
  // Posted before the user's stop (a resumption, a probe, a restart), or
  // stopped while the look-up waited: no connection to the appliance after
  // the user asked to stop.
  const auto stopped = [this] {
    if (!stopAsked_.load()) return false;
    VQLOG(LOG_I, "no connect after the stop [%s]", TunnelStateName(state_.load()));
    DispatchCall(false, IsState(TunnelState::REACH_PROBE) ? TunnelState::REACH_FAILED
                                                          : TunnelState::DISCONNECTED);
    return true;
  };
  if (stopped()) return;
  uint16_t port = ReadPortFile(ProgramDir());
  if (port == 0) port = clientConfig_.GetVpnPort();
  const std::string host = clientConfig_.GetVpnHost();
  bool rv = false;
  // The look-up's reachability check may wait seconds for an address.
  std::unique_ptr<Transport> made(CreateTransport(host.c_str(), port, TRANSPORT_TLS, true));
  if (stopped()) return;
  Transport* t = made.release();
  if (t != nullptr) {
    tls_.reset(t);
    sslReadsHeld_ = false;  // a hold was the old connection's
    EnableVelmMux(t, clientConfig_.IsAlpnSupported());
    Socket* s = t->GetStream();
    s->SetHandler(this);
    if (auto* ssl = dynamic_cast<SslSocket*>(s)) ssl->SetCallback(sslCallback_.load());
    s->SetNonBlocking(true);
    const int one = 1;
    s->SetSockopt(SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
    SetTlsFd(s->GetFD());
    // The proxy's credential question and the handshake's certificate
    // questions may wait for the user, who is answered by the main thread.
    Unlocked open(this);
    rv = t->Connect(timeoutSec, nullptr, 0);
  }
  // A restart while it connected (the proxy's credential question) ends it.
  if (t != nullptr && GiveUpSuperseded(t->GetStream())) return;
  if (!rv) {
    if (tls_ != nullptr) TakeStreamError(tls_->GetStream());
    DispatchCall(false, IsState(TunnelState::REACH_PROBE) ? TunnelState::REACH_FAILED
                                                          : TunnelState::DISCONNECTED);
  }
  VQLOG(LOG_D, "host<%s:%u> to<%d> rv<%u>", host.c_str(), port, timeoutSec, rv);
}

void VpnTunnel::HandleConnect(Stream* stream, uint64_t) {
  if (endA_ != nullptr && stream == endA_->GetStream()) {
    AddReader(stream, &VpnTunnel::TunnelReceiveMessage);
    ArmRead(stream, kReadChunk);
    initialised_.store(true);
    wait_.Broadcast();
    return;
  }
  if (!IsStream(tls_, stream)) {
    if (IsStream(esp_, stream)) {
      AddReader(stream, &VpnTunnel::EspReceive);
      ArmRead(stream, kReadChunk);
    }
    return;
  }
  // The handshake is over: from here the thread waits in its poll, which
  // the stop record reaches, and a shutdown of the socket would only cut off
  // the SHUTDOWN message a stop sends.
  SetTlsFd(-1);
  if (IsState(TunnelState::REACH_PROBE)) {
    DispatchCall(false, TunnelState::REACH_SUCCESS);
    return;
  }
  AddReader(stream, &VpnTunnel::ProtoReceive);
  ArmRead(stream, kReadChunk);
  if (stream->GetFD() < 0) return;  // the first read already ended it
  // The first read may have asked the user (a client certificate wanted
  // after the handshake); a restart meanwhile reset what would start here,
  // and after a stop nothing is started: the stop's record ends the tunnel.
  if (GiveUpSuperseded(stream)) return;
  if (stopAsked_.load()) {
    VQLOG(LOG_I, "strm<%s> not started: stop asked", stream->GetName().c_str());
    CloseStream(stream);
    return;
  }
  // The tunnel's writes are whole packets, already gathered per poll pass:
  // holding a small one back until an earlier one is acknowledged (Nagle)
  // would only delay it, by up to the peer's delayed acknowledgement.
  const int one = 1;
  if (setsockopt(stream->GetFD(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0)
    VQLOG(LOG_D, "nodelay error<%s>", strerror(errno));
  // The handshake is over, and with it the proxy traversal that wrote the
  // transport's proxy record: the copy the main thread's proxy step reads.
  connectedProxy_ = pac::FromTransport(tls_.get());
  const ProxyInfo& proxy = tls_->GetProxyInfo();
  const SockAddrBuf peer = tls_->GetStream()->GetPeerAddr();
  if (proxy.viaProxy) {
    clientConfig_.SetProxyHost(proxy.proxyHost);
    clientConfig_.SetProxyAddress(peer);
  } else {
    clientConfig_.SetVpnAddress(peer);
  }
  clientConfig_.SetUsingProxy(proxy.viaProxy);
  const bool resuming = IsResuming();
  const bool started = resuming ? proto_.ResumeTunnel() : proto_.EstablishTunnel();
  if (!started) {
    // A connection on which the protocol never starts would sit idle: the
    // start failed, and the owner learns it as a loss with an error.
    VQLOG(LOG_W, "%s failed", resuming ? "ResumeTunnel" : "EstablishTunnel");
    if (!proto_.GetErrorRecord().HasError()) {
      TakeStreamError(stream);
      if (!error_.HasError()) {
        error_.eCode = ECONNABORTED;
        error_.message = "Tunnel protocol did not start";
      }
    }
    CloseStream(stream);
    WriteStateRecord(TunnelState::DISCONNECTED);
  }
}

void VpnTunnel::HandleRead(Stream* stream, uint64_t count) {
  // On the ESP socket a read of 0 is an empty datagram, which anyone may send.
  if (count == 0 && !IsStream(esp_, stream)) {
    VQLOG(LOG_D, "Zero return strm<%s><%d>", stream->GetName().c_str(), stream->GetFD());
    HandleDisconnect(stream, 0);
    return;
  }
  auto it = readers_.find(stream->GetFD());
  if (it == readers_.end() || it->second.stream != stream) {
    VQLOG(LOG_D, "UnMonitored strmfd<%d><%s>  rv<%d>", stream->GetFD(), stream->GetName().c_str(),
          static_cast<int>(count));
    return;
  }
  if ((this->*(it->second.fn))(stream, stream->GetReadBuf())) return;
  VQLOG(LOG_W, "Receive strm<%s><%d> Failed, disconnecting...", stream->GetName().c_str(),
        stream->GetFD());
  HandleDisconnect(stream, count);
}

void VpnTunnel::HandleDisconnect(Stream* stream, uint64_t value) {
  VQLOG(LOG_D, "State[%s] Est<%u> rv<%#lx>", TunnelStateName(state_.load()),
        proto_.GetState() == ProtoState::ESTABLISHED ? 1u : 0u, static_cast<unsigned long>(value));
  if (endA_ != nullptr && stream == endA_->GetStream()) {
    // Without its channel the run cannot go on.
    CloseStream(stream);
    DisposeTunnel(0);
    return;
  }
  if (stream->GetFD() < 0) return;  // closed already; its loss was reported
  // A pending restart ends this connection itself: no loss to report.
  if (GiveUpSuperseded(stream)) return;
  // After the user's stop (the end of its SHUTDOWN exchange among others)
  // the stream's error is not taken.
  TakeStreamError(stream);
  if (IsState(TunnelState::REACH_PROBE)) {
    DispatchCall(false, TunnelState::REACH_FAILED);
    return;
  }
  CloseStream(stream);
  WriteStateRecord(TunnelState::DISCONNECTED);
}

void VpnTunnel::HandleError(Stream* stream, uint64_t error) {
  if (IsStream(esp_, stream)) {
    TakeEspError(stream, static_cast<int>(error), false);
    return;
  }
  VQLOG(LOG_I, "State[%s - %s - %u] rslt[%#lx - %#lx]", TunnelStateName(state_.load()), "SSL",
        tunnelConfig_.espConfig.doEsp ? 1u : 0u, reinterpret_cast<unsigned long>(stream),
        static_cast<unsigned long>(error));
  HandleDisconnect(stream, error);
}

void VpnTunnel::HandleSendError(Stream* stream, uint64_t error) {
  if (IsStream(esp_, stream)) {
    TakeEspError(stream, static_cast<int>(error), true);
    return;
  }
  HandleError(stream, error);
}

void VpnTunnel::TakeEspError(Stream* stream, int error, bool ownSend) {
  const bool cfgEsp = tunnelConfig_.espConfig.doEsp;
  uint64_t count = 0;
  const bool told = espErrorLog_.Count(&count);
  if (told)
    VQLOG(LOG_I, "State[%s - %s - %u] rslt[%#lx - %#lx] %s count<%llu>",
          TunnelStateName(state_.load()), "Esp", cfgEsp ? 1u : 0u,
          reinterpret_cast<unsigned long>(stream), static_cast<unsigned long>(error),
          ownSend ? "send" : "peer", static_cast<unsigned long long>(count));
  if (error == 0) return;  // taken by a call before: that call reported it
  if (!IsState(TunnelState::CONNECTED)) {
    if (told)
      VQLOG(LOG_I, "ESP[%s] Skipping-Error[%#lx]", TunnelStateName(state_.load()),
            static_cast<unsigned long>(error));
    return;
  }
  if (!cfgEsp) {
    if (told)
      VQLOG(LOG_I, "!ESP[%s] Skipping-Error[%#lx]", TunnelStateName(state_.load()),
            static_cast<unsigned long>(error));
    return;
  }
  // A local rule refuses every send; a forged refusal that the socket could
  // not tell from ours (none queued beside a full receive buffer) does not
  // recur in step with them: one alone only puts the path in doubt.
  const bool refused = ownSend && (error == EPERM || error == EACCES);
  if (refused && espSendRefusals_ < 2) {
    DoubtEspPath(error);
    return;
  }
  // The service's own shortage (ENOMEM) is the one error the socket
  // reports that no ICMP message carries.
  if (!refused && (ownSend ? IsUnreachable(error) : error != ENOMEM)) {
    DoubtEspPath(error);
    return;
  }
  if (ownSend && error == EMSGSIZE && proto_.SuspendEsp()) return;
  const char* cause = !ownSend                            ? "the socket's own failure"
                      : error == EPERM || error == EACCES ? "a send refused on this host"
                      : error == EMSGSIZE                 ? "a datagram too long, no suspension"
                                                          : "a send failed";
  EndEsp(stream, error, cause);
}

bool VpnTunnel::IsUnreachable(int error) {
  return error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH ||
         error == EHOSTDOWN || error == ENONET || error == ENOPROTOOPT || error == EPROTO ||
         error == EOPNOTSUPP;
}

void VpnTunnel::DoubtEspPath(int error) {
  if (espDoubtSince_ != 0) return;  // the first error of a doubt opens it
  espDoubtSince_ = VQClock::MonotonicNs() / 1000000000LL;
  espDoubtError_ = error;
  espAnswersAtDoubt_ = proto_.GetEsp().GetPathAnswers();
  // A forger can open a doubt a second: one of them a minute is told, its
  // end too, with the count of those opened since.
  uint64_t count = 0;
  espDoubtTold_ = espDoubtLog_.Count(&count);
  if (espDoubtTold_)
    VQLOG(LOG_I, "ESP path in doubt err[%s] doubts<%llu>", strerror(error),
          static_cast<unsigned long long>(count));
  proto_.GetEsp().ProbePath();
}

void VpnTunnel::CheckEspDoubt() {
  if (espDoubtSince_ == 0) return;
  Esp& esp = proto_.GetEsp();
  // Only the answer to a probe of ours proves the path: the appliance's own
  // datagrams still arrive where every one of ours is refused.
  const bool proven = esp.GetPathAnswers() != espAnswersAtDoubt_;
  if (proven || esp_ == nullptr || !proto_.espEnabled.load() || !IsState(TunnelState::CONNECTED)) {
    if (espDoubtTold_ || !proven)
      VQLOG(LOG_I, "ESP path doubt over proven<%u> after<%lld s>", proven ? 1u : 0u,
            static_cast<long long>(VQClock::MonotonicNs() / 1000000000LL - espDoubtSince_));
    espDoubtSince_ = 0;
    return;
  }
  if (VQClock::MonotonicNs() / 1000000000LL - espDoubtSince_ < kEspDoubtSec) {
    esp.ProbePath();
    return;
  }
  char cause[64];
  snprintf(cause, sizeof(cause), "doubt not proven in %lld s",
           static_cast<long long>(kEspDoubtSec));
  EndEsp(esp_->GetStream(), espDoubtError_, cause);
}

void VpnTunnel::EndEsp(Stream* stream, int error, const char* cause) {
  VQLOG(LOG_W, "ESP switched off err[%d - %s] cause[%s]", error, strerror(error), cause);
  espDoubtSince_ = 0;
  espSendRefusals_ = 0;
  // The loss carries this error, not one the socket recorded before (a
  // forged one that a doubt outlived).
  stream->ReplaceError(error, 0, 0, strerror(error));
  proto_.SetEspEnabled(false);
  HandleDisconnect(stream, static_cast<uint64_t>(error));
}

void VpnTunnel::HandleTick(Stream* stream, uint64_t) {
  if (!IsStream(tls_, stream)) return;
  NoteSslProgress();  // queued bytes the poller sent since
  ResumeSslReads(stream);
  proto_.HandleTick();
  CheckEspDoubt();
  interface_.IffTick();
}

void VpnTunnel::HandleWritten(Stream* stream, uint64_t) {
  if (IsStream(tls_, stream)) ResumeSslReads(stream);
}

bool VpnTunnel::ProtoReceive(Stream*, StreamBuf& in) {
  if (!proto_.Receive(in)) return false;
  HoldSslReads(in);
  return true;
}

bool VpnTunnel::EspReceive(Stream*, StreamBuf& in) {
  // One read is one datagram, decrypted in place.
  const bool rv = proto_.GetEsp().Receive(std::span<uint8_t>(in.Data(), in.Length()));
  in.Clear();
  in.SetClearAfterUse(true);
  return rv;
}

bool VpnTunnel::ProtoSendPacket(Stream*, StreamBuf& in) {
  // The packets of one poll pass leave in one TLS write (Run uncorks after
  // the pass): a record and a send per packet would cost more than the packet.
  // The ESP datagrams of the pass likewise leave in one sendmmsg.
  if (proto_.GetState() == ProtoState::ESTABLISHED) {
    if (tls_ != nullptr) tls_->GetStream()->Cork();
    proto_.GetEsp().Cork();
  }
  // A stalled appliance fails every packet (each is counted where it is
  // dropped): one line a second, with the count of those held back.
  uint64_t count = 0;
  if (!proto_.SendPacket(in) && Logger::IsOn(LOG_D) && sendFailLog_.Count(&count))
    VQLOG(LOG_D, "TP Send failed state[%u - %u] held back[%llu]", static_cast<uint32_t>(state_.load()),
          esp_ != nullptr ? 1u : 0u, static_cast<unsigned long long>(count - 1));
  return true;
}

void VpnTunnel::ArmTunReads() {
  if (tun_.GetFD() < 0) return;  // no device: nothing to read
  for (int round = 0; round < 64; ++round) {
    if ((GetPoller()->GetEvents(&tun_) & VQPoller::kReadEvents) != 0) return;
    VQLOG(LOG_D, "Reading Tun...");
    if (tun_.Read(kReadChunk, 0, 0) < 0 || tun_.GetFD() < 0) return;
  }
}

void VpnTunnel::HandleVelmProto(ProtoState state) {
  VQLOG(LOG_D, "state<%d>", static_cast<int32_t>(state));
  switch (state) {
    case ProtoState::RESUMING:
      DispatchCall(CALL_SET_STATE, static_cast<uint32_t>(TunnelState::RESUMING));
      break;
    case ProtoState::VERSION_NEG:
      clientConfig_.InitFirstHop();
      DispatchCall(CALL_SET_STATE, static_cast<uint32_t>(TunnelState::NEGOTIATING));
      break;
    case ProtoState::ESP_CONFIG:
      EspConnect();
      break;
    case ProtoState::CLIENT_CONFIG: {
      // The user's own PAC may take a long download, which pumps this
      // thread's loop and may ask the user about a certificate: never with
      // the tunnel lock held, or the main thread could not answer.
      const pac::TransportInfo info = connectedProxy_;
      const uint64_t connects = connects_;
      {
        Unlocked open(this);
        // A stop or a restart ends the download at once: its poll wakes on
        // their records.
        tunnelConfig_.DoLocalProxyConfig(GetPoller(), info, [this] { return IsWaitVoid(); });
      }
      // A stop or a restart asked or handled during the download (it pumps
      // this loop) leaves nothing for this connection's set-up to do.
      if (IsWaitVoid() || connects != connects_ || proto_.GetState() != ProtoState::CLIENT_CONFIG) {
        VQLOG(LOG_I, "Tunnel stopped or restarted during the PAC download");
        break;
      }
      tunnelConfig_.DoModeResourceConfig(clientConfig_);
      clientConfig_.SetLastConfig(tunnelConfig_);
      DispatchCall(CALL_SET_STATE, static_cast<uint32_t>(TunnelState::TUNNELCONFIG));
      break;
    }
    case ProtoState::ESTABLISHED:
      error_.Clear();
      ArmTunReads();
      DispatchCall(CALL_SET_STATE, static_cast<uint32_t>(TunnelState::CONNECTED));
      break;
    case ProtoState::CLOSED:
      DispatchCall(false, TunnelState::DISCONNECTED);
      break;
    default:
      proto_.ContinueProto();
      break;
  }
}

bool VpnTunnel::EspConnect() {
  ReleaseTransport(&esp_);
  const std::string host = clientConfig_.GetVpnHost();
  const uint16_t port = tunnelConfig_.espConfig.port;
  bool rv = false;
  Transport* t = CreateTransport(host.c_str(), port, TRANSPORT_UDP, true);
  if (t != nullptr) {
    esp_.reset(t);
    Socket* s = t->GetStream();
    s->SetHandler(this);
    s->SetNonBlocking(true);
    OSUtil::SockNoDF(s->GetFD());
    // The default queue drops much of a download burst between two reads.
    OSUtil::SockReceiveBuffer(s->GetFD(), kEspReceiveBuffer);
    espDoubtSince_ = 0;
    espSendRefusals_ = 0;
    std::string bindHost;
    if (tls_ != nullptr) SockAddrToText(tls_->GetStream()->GetLocalAddr(), &bindHost, false);
    if (bindHost == "127.0.0.1") bindHost = "0.0.0.0";
    VQLOG(LOG_D, "bHost<%s>", bindHost.c_str());
    if (t->Connect(kConnectTimeoutSec, bindHost.empty() ? nullptr : bindHost.c_str(), 0)) {
      const SockAddrBuf localAddr = s->GetLocalAddr();
      const SockAddrBuf remoteAddr = s->GetPeerAddr();
      std::string local, remote;
      SockAddrToText(localAddr, &local, false);
      SockAddrToText(remoteAddr, &remote, false);
      VQLOG(LOG_D, "s: [%s]:%u d: [%s]:%u", local.c_str(), PortOf(localAddr), remote.c_str(),
            PortOf(remoteAddr));
      proto_.GetEsp().SetEspAddress(localAddr, PortOf(localAddr), remoteAddr, PortOf(remoteAddr));
      // Start pumps the poller: the transport may be gone when it returns,
      // so neither t nor s is used after it.
      rv = proto_.GetEsp().Start();
    }
    // Its probes' poll may have met a question: after a restart meanwhile
    // nothing of this connection goes on.
    if (IsSuperseded()) {
      VQLOG(LOG_I, "to<%s:%u> given up: restarted meanwhile", host.c_str(), static_cast<uint32_t>(port));
      if (esp_ != nullptr) ReleaseTransport(&esp_);
      return false;
    }
    // A socket without a channel behind it is not kept.
    if (!rv && esp_ != nullptr) ReleaseTransport(&esp_);
  }
  proto_.SetEspEnabled(rv);
  DispatchCall(CALL_CONTINUE, 0);
  VQLOG(LOG_D, "to<%s:%u> rv<%u>", host.c_str(), static_cast<uint32_t>(port), rv);
  return rv;
}

void VpnTunnel::ContinueTunnel(TunnelState answered) {
  // The owner answers every report, but only these steps wait for it. The
  // answer to any other (CONNECTING, RESUMING), or to a step the tunnel has
  // left, would continue whatever the protocol reached by the time it is
  // read (a resumption's ESP step, say).
  const bool awaited = answered == TunnelState::NEGOTIATING || answered == TunnelState::TUNNELCONFIG ||
                       answered == TunnelState::CONNECTED || answered == TunnelState::DISCONNECTED;
  if (answered != TunnelState::UNKNOWN && (!awaited || !IsState(answered))) {
    VQLOG(LOG_D, "continue of [%s] in [%s]: passed over", TunnelStateName(static_cast<int32_t>(answered)),
          TunnelStateName(state_.load()));
    return;
  }
  switch (GetState()) {
    case TunnelState::TUNNELCONFIG:
      VQLOG(LOG_D, "tunFd<%d>", interface_.GetFD());
      if (interface_.GetFD() >= 0) {
        tun_.SetFD(interface_.GetFD());
        tun_.SetName("TunFD");
        tun_.SetNonBlocking(true);
        tun_.SetHandler(this);
        AddReader(&tun_, &VpnTunnel::ProtoSendPacket);
      }
      proto_.ContinueProto();
      break;
    case TunnelState::NEGOTIATING:
    case TunnelState::CONNECTED:
    case TunnelState::RESUMING:
      proto_.ContinueProto();
      break;
    case TunnelState::DISCONNECTED:
      Stop(false);
      break;
    default:
      break;
  }
}

void VpnTunnel::StopTunnel(bool sendShutdown) {
  const bool closed = proto_.IsClosed();
  VQLOG(LOG_D, "State[%s] sh<%u> clsd<%u>", TunnelStateName(state_.load()), sendShutdown, closed);
  // A protocol that does not move to CLOSING or CLOSED (one whose connection
  // never came up) still ends in DISCONNECTED.
  if (closed || !proto_.ShutdownTunnel(sendShutdown)) DispatchCall(false, TunnelState::DISCONNECTED);
}
