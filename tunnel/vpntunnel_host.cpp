// The services the tunnel session gives the objects it owns (TunnelHost):
// routes, MTU and overhead queries, and the writes on its three streams.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>

#include "Linux/osimpl.h"
#include "common/datagramsocket.h"
#include "common/log.h"
#include "common/sslsocket.h"
#include "common/vqproto.h"
#include "tunnel/vpntunnel.h"

bool VpnTunnel::AddHostRoute(uint32_t address, bool viaTunnel) {
  const uint32_t net = htonl(address);
  sockaddr_storage sa{};
  OSUtil::MakeSockAddr(AF_INET, &net, &sa);
  return viaTunnel ? interface_.RouteViaVpn(sa) : interface_.RouteViaLAN(sa, address);
}

void VpnTunnel::AddHostRoute6(const uint8_t* address16, bool viaTunnel) {
  sockaddr_storage sa{};
  OSUtil::MakeSockAddr(AF_INET6, address16, &sa);
  if (viaTunnel)
    interface_.RouteViaVpn(sa);
  else
    interface_.RouteViaLAN6(sa);
}

uint16_t VpnTunnel::GetSslPathMtu() {
  if (tls_ == nullptr) return kDefaultPathMtu;
  return static_cast<uint16_t>(owner_->GetPathMtu(tls_->GetStream()));
}

uint16_t VpnTunnel::GetEspPathMtu() {
  if (esp_ == nullptr) return kDefaultPathMtu;
  return static_cast<uint16_t>(owner_->GetPathMtu(esp_->GetStream()));
}

bool VpnTunnel::IsSslIPv6() {
  return tls_ != nullptr && tls_->GetStream()->GetPeerAddr().Family() == AF_INET6;
}

uint16_t VpnTunnel::GetMss() {
  uint16_t mss = 0;
  if (tls_ != nullptr &&
      (tls_->GetType() == TRANSPORT_TCP || tls_->GetType() == TRANSPORT_TLS)) {
    // The option is an int; its low 16 bits are the segment size.
    int value = 0;
    socklen_t length = sizeof(value);
    if (tls_->GetStream()->GetSockopt(IPPROTO_TCP, TCP_MAXSEG, &value, &length) == 0)
      mss = static_cast<uint16_t>(value);
  }
  const bool v6 = IsSslIPv6();
  if (mss < 1200 || mss > 1500) {
    VQLOG(LOG_D, "ignoring mss[%u]", mss);
    mss = static_cast<uint16_t>(GetSslPathMtu() - 40 - (v6 ? 20 : 0));
  }
  VQLOG(LOG_D, "mss[%u - %u]", mss, v6 ? 1u : 0u);
  return mss;
}

uint16_t VpnTunnel::GetSslOverhead() {
  auto* ssl = tls_ != nullptr ? dynamic_cast<SslSocket*>(tls_->GetStream()) : nullptr;
  SSL* conn = ssl != nullptr ? ssl->GetSsl().GetSsl() : nullptr;
  const SSL_CIPHER* cipher = conn != nullptr ? SSL_get_current_cipher(conn) : nullptr;
  if (cipher == nullptr) return 0;
  const int cipherNid = SSL_CIPHER_get_cipher_nid(cipher);
  const int digestNid = SSL_CIPHER_get_digest_nid(cipher);
  if (cipherNid == NID_undef) return 0;
  const EVP_CIPHER* evp = EVP_get_cipherbyname(OBJ_nid2sn(cipherNid));
  const EVP_MD* md = digestNid != NID_undef ? EVP_get_digestbyname(OBJ_nid2sn(digestNid)) : nullptr;
  const int macSize = md != nullptr ? EVP_MD_get_size(md) : 0;
  if (evp == nullptr) return 0;
  const int blockSize = EVP_CIPHER_get_block_size(evp);
  const bool aead = (EVP_CIPHER_get_flags(evp) & EVP_CIPH_FLAG_AEAD_CIPHER) != 0;
  uint32_t answer = static_cast<uint32_t>(macSize + 2 * blockSize);
  if (aead) {
    VQLOG(LOG_D, "AEAD[%u --> %u]", answer, 16u);
    answer = 16;
  }
  VQLOG(LOG_D, "evp[%#lx - %#lx] env[%d - %d - %u] [%u]", reinterpret_cast<unsigned long>(evp),
        reinterpret_cast<unsigned long>(md), blockSize, macSize, answer, aead ? 1u : 0u);
  return static_cast<uint16_t>(answer);
}

bool VpnTunnel::WriteSsl(const uint8_t* data, uint32_t length) {
  if (tls_ == nullptr) return false;
  Stream* stream = tls_->GetStream();
  // A packet can be lost and is retried end to end; the protocol's own
  // messages cannot. Past the bound the appliance is not reading: the
  // stale rule ends the connection, and until then packets are dropped.
  if (length >= 2 && data[1] == MT_DATA && stream->GetWriteBuf().Length() > kMaxSslQueued) {
    CountSslDrop(length);
    return false;
  }
  const bool rv = stream->Write(data, length, 0, 0) >= 0;
  NoteSslProgress();
  return rv;
}

uint64_t VpnTunnel::GetSslQueued() {
  return tls_ != nullptr ? tls_->GetStream()->GetWriteBuf().Length() : 0;
}

void VpnTunnel::HoldSslReads(StreamBuf& in) {
  const uint64_t queued = GetSslQueued();
  if (queued <= kMaxSslBacklog) return;
  // As for a paused read: the stream reads no more until the flag is back.
  in.SetClearAfterUse(false);
  if (sslReadsHeld_) return;
  sslReadsHeld_ = true;
  VQLOG(LOG_W, "TLS queue over<%llu> queued<%llu>: appliance reads held",
        static_cast<unsigned long long>(kMaxSslBacklog), static_cast<unsigned long long>(queued));
}

void VpnTunnel::ResumeSslReads(Stream* stream) {
  if (!sslReadsHeld_) return;
  const uint64_t queued = stream->GetWriteBuf().Length();
  StreamBuf& in = stream->GetReadBuf();
  // Bytes still in the read buffer belong to a paused nested read, whose
  // own Receive takes them.
  if (queued > kMaxSslBacklog / 2 || !in.IsEmpty()) return;
  sslReadsHeld_ = false;
  VQLOG(LOG_I, "TLS queue<%llu>: appliance reads resumed", static_cast<unsigned long long>(queued));
  in.SetClearAfterUse(true);
  ArmRead(stream, kReadChunk);
}

void VpnTunnel::NoteSslProgress() {
  if (tls_ == nullptr) return;
  const uint64_t sent = tls_->GetStream()->GetBytesSent();
  if (sent == sslBytesSeen_) return;
  sslBytesSeen_ = sent;
  proto_.NoteSslWritten();
}

void VpnTunnel::CountSslDrop(uint32_t length) {
  ++sslDataDropped_;
  uint64_t count = 0;
  if (sslDropLog_.Count(&count))
    VQLOG(LOG_W, "TLS queue over<%llu> DATA dropped<%llu> len<%u>",
          static_cast<unsigned long long>(kMaxSslQueued), static_cast<unsigned long long>(count),
          length);
}

bool VpnTunnel::WritePacket(Stream* stream, const uint8_t* data, uint32_t length) {
  // A packet is one write of its own: one queued behind another would be
  // merged with it into a single datagram or tun write.
  if (stream->GetFD() < 0 || !stream->GetWriteBuf().IsEmpty()) return false;
  const ssize_t n = stream->Send(data, length, 0);
  if (n == static_cast<ssize_t>(length)) return true;
  if (n < 0 && -n != EAGAIN && -n != EWOULDBLOCK)
    DeferWriteError(stream, static_cast<int>(-n), true);
  return false;
}

void VpnTunnel::DeferWriteError(Stream* stream, int error, bool ownSend) {
  stream->SetError(error);
  // Counted as they fail: the handling may come after later sends.
  if (ownSend && (error == EPERM || error == EACCES) && esp_ != nullptr && stream == esp_->GetStream())
    ++espSendRefusals_;
  deferredErrors_.push_back({stream, error, ownSend});
  if (dispatching_.empty()) RunDeferred();
}

bool VpnTunnel::WriteTun(const uint8_t* packet, uint32_t length) {
  return WritePacket(&tun_, packet, length);
}

bool VpnTunnel::WriteEsp(const uint8_t* datagram, uint32_t length) {
  if (esp_ == nullptr) return false;
  const bool sent = WritePacket(esp_->GetStream(), datagram, length);
  if (sent) espSendRefusals_ = 0;
  return sent;
}

uint32_t VpnTunnel::WriteEspBatch(DatagramBatch& batch) {
  if (esp_ == nullptr) return 0;
  auto* socket = dynamic_cast<DatagramSocket*>(esp_->GetStream());
  if (socket == nullptr) return TunnelHost::WriteEspBatch(batch);
  if (socket->GetFD() < 0 || !socket->GetWriteBuf().IsEmpty()) return 0;
  const int n = socket->SendBatch(batch);
  // The peer's error that a call took on its way: the doubt's to weigh.
  if (socket->GetPeerError() != 0) DeferWriteError(socket, socket->GetPeerError(), false);
  if (n > 0) espSendRefusals_ = 0;
  if (n >= 0) return static_cast<uint32_t>(n);
  // A full socket or device queue drops the rest of this pass; any other
  // failure is the send's own.
  if (-n != EAGAIN && -n != EWOULDBLOCK && -n != ENOBUFS) DeferWriteError(socket, -n, true);
  return 0;
}

bool VpnTunnel::UpdateMtu(uint16_t mtu) {
  const uint16_t old = tunnelConfig_.tunnelMtu;
  tunnelConfig_.SetTunnelMtu(mtu);
  bool rv = false;
  if (IsState(TunnelState::CONNECTED)) rv = interface_.UpdateMtu() != 0;
  VQLOG(LOG_D, "mtu[%u - %u --> %u] rv[%u]", static_cast<uint32_t>(state_.load()), old, mtu,
        rv ? 1u : 0u);
  return rv;
}

SSL* VpnTunnel::GetTunnelSsl() {
  auto* ssl = tls_ != nullptr ? dynamic_cast<SslSocket*>(tls_->GetStream()) : nullptr;
  return ssl != nullptr ? ssl->GetSsl().GetSsl() : nullptr;
}
