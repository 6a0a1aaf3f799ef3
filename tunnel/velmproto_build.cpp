// VelmProto's send path and the fixed messages the client sends: VERSION
// (with the opening of a fresh connection), TEAM, VERSION_ACK,
// CLIENT_VERSION, SHUTDOWN, the four-byte acknowledgements, ECHO, DISCARD.
//
// Every builder follows one discipline: the send buffer holds one message at
// a time, reserved and zero-filled at its exact size; a failed reservation
// sends nothing and answers false.
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>

#include "common/apputil.h"
#include "common/log.h"
#include "common/sessioncipher.h"
#include "common/vqclock.h"
#include "common/vqdns.h"
#include "common/vqssl.h"
#include "tunnel/clientconfig.h"
#include "tunnel/tunnelconfig.h"
#include "tunnel/tunnelhost.h"
#include "tunnel/velmproto.h"
#include "tunnel/velmproto_wire.h"

bool VelmProto::SendMessage(const uint8_t* bytes, uint32_t length) {
  // The activity time is the host's to move (NoteSslWritten), once bytes
  // have left the socket: a message taken into the stream's queue is not yet
  // traffic.
  return host_->WriteSsl(bytes, length);
}

bool VelmProto::SendSendBuffer() {
  return !sendBuf_.IsEmpty() && SendMessage(sendBuf_.Data(), sendBuf_.Length());
}

bool VelmProto::SendVersion() {
  const std::string& locale = AppUtil::Instance().locale;
  std::string_view text(locale.data(), std::min<size_t>(locale.size(), 255));
  uint32_t size = 16 + PaddedTextLength(static_cast<uint32_t>(text.size()));
  uint8_t* block = velm::BeginMessage(sendBuf_, size);
  if (block == nullptr) return false;
  velm::MessageWriter w(block, size);
  w.Header(MT_VERSION, static_cast<uint16_t>(size));
  w.U16(1);
  w.U16(static_cast<uint16_t>(version.load() & 0xffff));
  w.U32(host_->GetTunnelConfig().tunnelId);
  w.CountedText(text);
  return velm::EndMessage(sendBuf_, w, size) && SendSendBuffer();
}

bool VelmProto::SendVersionAck() {
  uint8_t* block = velm::BeginMessage(sendBuf_, 8);
  if (block == nullptr) return false;
  velm::MessageWriter w(block, 8);
  w.Header(MT_VERSION_ACK, 8);
  w.U32(host_->GetTunnelConfig().tunnelId);
  return velm::EndMessage(sendBuf_, w, 8) && SendSendBuffer();
}

bool VelmProto::SendClientVersion() {
  const AppUtil& app = AppUtil::Instance();
  uint8_t* block = velm::BeginMessage(sendBuf_, 12);
  if (block == nullptr) return false;
  velm::MessageWriter w(block, 12);
  w.Header(MT_CLIENT_VERSION, 12);
  w.U16(static_cast<uint16_t>(app.major));
  w.U16(static_cast<uint16_t>(app.minor));
  w.U32(app.build);
  return velm::EndMessage(sendBuf_, w, 12) && SendSendBuffer();
}

bool VelmProto::SendShutdown() {
  // The message length is 16 bits: a text beyond 1 KiB is cut.
  std::string_view text(error_.message.data(), std::min<size_t>(error_.message.size(), 1024));
  uint32_t size = 12 + PaddedTextLength(static_cast<uint32_t>(text.size()));
  uint8_t* block = velm::BeginMessage(sendBuf_, size);
  if (block == nullptr) return false;
  velm::MessageWriter w(block, size);
  w.Header(MT_SHUTDOWN, static_cast<uint16_t>(size));
  w.U32(static_cast<uint32_t>(error_.exCode));
  w.CountedText(text);
  return velm::EndMessage(sendBuf_, w, size) && SendSendBuffer();
}

bool VelmProto::SendEmpty(uint8_t type) {
  uint8_t* block = velm::BeginMessage(sendBuf_, kTPHeaderSize);
  if (block == nullptr) return false;
  velm::MessageWriter w(block, kTPHeaderSize);
  w.Header(type, kTPHeaderSize);
  return velm::EndMessage(sendBuf_, w, kTPHeaderSize) && SendSendBuffer();
}

bool VelmProto::SendEchoRequest() {
  uint32_t now = GetCurrentTimeMs();
  uint32_t id = 0;
  VQSsl::RandBytes(reinterpret_cast<uint8_t*>(&id), sizeof(id));
  uint8_t* block = velm::BeginMessage(sendBuf_, 12);
  if (block == nullptr) return false;
  velm::MessageWriter w(block, 12);
  w.Header(MT_ECHO_REQ, 12);
  w.U32(now);
  w.U32(id);
  bool sent = velm::EndMessage(sendBuf_, w, 12) && SendSendBuffer();
  VQLOG(LOG_D, "T = %lu ID = %lu S[%u]", static_cast<unsigned long>(now),
        static_cast<unsigned long>(id), sent ? 1u : 0u);
  return sent;
}

bool VelmProto::SendEchoResponse(std::span<const uint8_t> echoBody) {
  uint8_t* block = velm::BeginMessage(sendBuf_, 12);
  if (block == nullptr) return false;
  velm::MessageWriter w(block, 12);
  w.Header(MT_ECHO_RSP, 12);
  w.Bytes(echoBody.data(), static_cast<uint32_t>(std::min<size_t>(echoBody.size(), 8)));
  return velm::EndMessage(sendBuf_, w, 12) && SendSendBuffer();
}

bool VelmProto::SendDiscard() {
  uint8_t* block = velm::BeginMessage(sendBuf_, kDiscardLength);
  if (block == nullptr) return false;
  velm::MessageWriter w(block, kDiscardLength);
  w.Header(MT_DISCARD, kDiscardLength);
  std::memset(block + kTPHeaderSize, 0xee, kDiscardLength - kTPHeaderSize);
  w.Zeros(kDiscardLength - kTPHeaderSize);
  return velm::EndMessage(sendBuf_, w, kDiscardLength) && SendSendBuffer();
}

// ---- the opening of a fresh connection and the session token ----
// The token is a secret: its plain text and its 16 bytes are wiped as soon as
// TEAM is written, and so is the send buffer once sent.

namespace {

constexpr uint32_t kTeamLength = 24;

}  // namespace

bool VelmProto::EstablishTunnel() {
  VQLOG(LOG_D, "state<%s>", ProtoStateName(GetState()));
  if (GetState() == ProtoState::ESTABLISHED) return false;
  // Nothing of the last connection's byte stream belongs to this one.
  ResetFraming();
  // Learnt routes live with the tun interface and the host journal, which
  // a resumption keeps: they count per tunnel, not per connection.
  filter_.ResetLearntRoutes();
  SetState(ProtoState::INIT);
  stepStarted_ = NowSeconds();
  resuming.store(false);
  version.store(host_->GetClientConfig().IsTPVerNegSupported() ? kProtoVersion12
                                                                : kProtoVersion11);
  return SendVersion();
}

bool VelmProto::ReadSessionToken(uint8_t* out) {
  ClientConfig& cc = host_->GetClientConfig();
  SessionCipher* cipher = cc.GetCipher();
  CryptText plain;
  BufMemPtr token;
  const bool usable = cipher != nullptr &&
                      cipher->Crypt(cc.GetSessionToken().c_str(), &plain, false) &&
                      plain != nullptr && VQSsl::Base64Decode(plain.get(), &token) &&
                      token->length == kTokenLength;
  plain.reset();  // wiped by its deleter
  if (usable) std::memcpy(out, token->data, kTokenLength);
  if (token != nullptr) OPENSSL_cleanse(token->data, token->length);
  return usable;
}

bool VelmProto::SendTeam() {
  uint8_t* block = velm::BeginMessage(sendBuf_, kTeamLength);
  if (block == nullptr) return false;
  uint8_t token[kTokenLength];
  const bool usable = ReadSessionToken(token);
  bool sent = false;
  if (usable) {
    velm::MessageWriter w(block, kTeamLength);
    w.Header(MT_TEAM, kTeamLength);
    w.U16(kTokenLength);
    w.U16(kTokenLength);
    w.Bytes(token, kTokenLength);
    sent = velm::EndMessage(sendBuf_, w, kTeamLength) && SendSendBuffer();
  }
  OPENSSL_cleanse(token, sizeof(token));
  OPENSSL_cleanse(sendBuf_.Data(), sendBuf_.Capacity());
  sendBuf_.Clear();
  if (!usable) {
    // The appliance would wait for TEAM for ever: end the start instead,
    // with an error the user sees. The fault is this side's: no SHUTDOWN
    // reason fits it (1 would tell the appliance its own check failed), so
    // the connection is closed without one.
    VQLOG(LOG_W, "session token unusable, no TEAM");
    error_.eCode = EINVAL;
    error_.exCode = 0;
    error_.message = "TEAM:Invalid session token";
    ShutdownTunnel(false);
  }
  return sent;
}
