// VelmProto's handlers of the handshake and close: version, token
// acknowledgement, client version, ESP configuration, client configuration,
// SHUTDOWN and its acknowledgement, ALERT, and the types without a handler.
//
// Every body is read through SpanReader; a body shorter than its fields is a
// protocol error (SHUTDOWN with ERROR_INVALID_MESSAGE).
#include <algorithm>

#include <cstring>
#include <string>

#include "common/log.h"
#include "tunnel/tunnelconfig.h"
#include "tunnel/tunnelhost.h"
#include "tunnel/velmproto.h"
#include "tunnel/velmproto_wire.h"

namespace {

constexpr uint16_t kMinMtu = 1200;
constexpr uint16_t kMaxMtu = 1500;

// Key material an ESP configuration must carry for its codes; 0 when the
// codes name no cipher or digest this client knows.
uint32_t EspKeyLength(uint32_t calg, uint32_t halg) {
  static constexpr uint32_t kIcvLength[] = {0, 16, 20, 32, 48, 64};  // MD5 .. SHA512
  switch (calg) {
    case 1:
    case 2: {
      uint32_t kl = calg == 1 ? 16 : 32;
      if (halg == 0 || halg >= std::size(kIcvLength)) return 0;
      return 2 * kl + 2 * kIcvLength[halg];
    }
    case 3:
      return 2 * 16 + 8;
    case 4:
      return 2 * 32 + 8;
    default:
      return 0;
  }
}

}  // namespace

void VelmProto::Handle_MT_UNHANDLED(std::span<const uint8_t> msg) {
  VQLOG(LOG_I, "UnExpected Msg version<%u> flags<%u> type<%u><%s> length<%zu>",
        TPVersionOf(msg[0]), TPFlagsOf(msg[0]), msg[1], MsgTypeName(msg[1]), msg.size());
  error_.exCode = ERROR_INVALID_MESSAGE;
  ShutdownTunnel(true);
}

void VelmProto::Handle_MT_VERSION(std::span<const uint8_t> msg) {
  SpanReader body = velm::BodyReader(msg);
  uint16_t major = 0, minor = 0;
  uint32_t tunnelId = 0;
  if (!body.ReadU16BE(&major) || !body.ReadU16BE(&minor) || !body.ReadU32BE(&tunnelId))
    return ProtocolError("VERSION:Short message");
  host_->GetTunnelConfig().SetTunnelID(tunnelId);
  uint32_t offered = uint32_t{major} << 16 | minor;
  VQLOG(LOG_D, "minor<%u>-<%u> major<%u>-<%u>", minor, 2u, major, 1u);
  if (offered != kProtoVersion11 && offered != kProtoVersion12) {
    error_.exCode = ERROR_PROTOCOL_VERSION_MISMATCH;
    ShutdownTunnel(true);
    return;
  }
  version.store(offered);
  SendVersionAck();
  SetState(ProtoState::VERSION_NEG);
}

void VelmProto::Handle_MT_VERSION_ACK(std::span<const uint8_t> msg) {
  SpanReader body = velm::BodyReader(msg);
  uint32_t tunnelId = 0;
  if (!body.ReadU32BE(&tunnelId)) return ProtocolError("VERSION_ACK:Short message");
  host_->GetTunnelConfig().SetTunnelID(tunnelId);
  SendDiscard();
  SetState(ProtoState::VERSION_NEG);
}

void VelmProto::Handle_MT_AUTH_ACK(std::span<const uint8_t>) { SetState(ProtoState::AUTH); }

void VelmProto::Handle_MT_CLIENT_VERSION_ACK(std::span<const uint8_t>) {
  SetState(ProtoState::CLIENT_VERSION_NEG);
}

// Fills TunnelConfig's espConfig. False when the configuration cannot be
// used: the key does not fit the body or is not what the codes need.
bool VelmProto::SetESPConfig(std::span<const uint8_t> msg) {
  SpanReader body = velm::BodyReader(msg);
  std::span<const uint8_t> rcv, snd;
  uint16_t port = 0, keyLength = 0;
  uint8_t mode = 0, calg = 0, halg = 0, flag = 0;
  EspConfig& esp = host_->GetTunnelConfig().espConfig;
  esp.Reset();
  if (!body.ReadSpan(4, &rcv) || !body.ReadSpan(4, &snd) || !body.ReadU16BE(&port) ||
      !body.ReadU8(&mode) || !body.ReadU8(&calg) || !body.ReadU8(&halg) || !body.ReadU8(&flag) ||
      !body.Skip(2) || !body.ReadU16BE(&keyLength) || !body.Skip(2)) {
    VQLOG(LOG_W, "short ESP configuration len<%zu>", msg.size());
    return false;
  }
  std::memcpy(&esp.rcvSpi, rcv.data(), 4);
  std::memcpy(&esp.sndSpi, snd.data(), 4);
  esp.port = port;
  esp.mode = mode;
  esp.calg = calg;
  esp.halg = halg;
  esp.doKPrb = flag != 1;
  esp.doEsp = mode != 0;
  bool usable = true;
  if (mode != 0) {
    std::span<const uint8_t> key;
    uint32_t needed = EspKeyLength(calg, halg);
    if (!body.ReadSpan(keyLength, &key)) {
      VQLOG(LOG_W, "key length<%u> beyond the message", keyLength);
      usable = false;
    } else if (needed == 0 || keyLength != needed) {
      VQLOG(LOG_W, "key length<%u> calg<%u> halg<%u> need<%u>", keyLength, calg, halg, needed);
      usable = false;
    } else {
      usable = esp.key.Assign(key.data(), key.size());
    }
    esp.doEsp = usable;
  }
  VQLOG(LOG_D, "rcvSpi<%#x>", esp.rcvSpi);
  VQLOG(LOG_D, "sndSpi<%#x>", esp.sndSpi);
  VQLOG(LOG_D, "port<%u>", esp.port);
  VQLOG(LOG_D, "mode<%u>", esp.mode);
  VQLOG(LOG_D, "calg<%u>", esp.calg);
  VQLOG(LOG_D, "halg<%u>", esp.halg);
  VQLOG(LOG_D, "keyLen<%u>", esp.key.Length());
  VQLOG(LOG_D, "doKPrb<%u>", esp.doKPrb ? 1u : 0u);
  VQLOG(LOG_D, "doEsp<%u>", esp.doEsp ? 1u : 0u);
  return usable;
}

void VelmProto::Handle_MT_ESP_CONFIG(std::span<const uint8_t> msg) {
  // An unusable configuration is answered with ESP_CONFIG_NACK: the tunnel
  // goes on over TLS alone.
  if (!SetESPConfig(msg)) SetEspEnabled(false);
  SetState(ProtoState::ESP_CONFIG);
}

void VelmProto::CalcMtu() {
  uint16_t p = host_->GetSslPathMtu();
  if (p < kMinMtu || p > kMaxMtu) return;
  uint16_t overhead = host_->IsSslIPv6() ? 69 : 49;
  tunnelMtu.store(static_cast<uint16_t>((p - overhead) / 4 * 4));
  VQLOG(LOG_D, "mtu[%u - %u]", p, tunnelMtu.load());
}

void VelmProto::Handle_MT_CLIENT_CONFIG(std::span<const uint8_t> msg) {
  TunnelConfig& tc = host_->GetTunnelConfig();
  std::span<const uint8_t> body = msg.subspan(TPBodyOffset(msg[0]));
  bool read = version.load() == kProtoVersion11 ? tc.SetTunnelConfig_v1(body)
                                                : tc.SetTunnelConfig(body);
  if (!read) return ProtocolError("CLIENT_CONFIG:Invalid message");
  uint16_t s = tc.sslMtu;
  if (s >= kMinMtu && s <= kMaxMtu) {
    tunnelMtu.store(s);
    VQLOG(LOG_D, "Using VelmMtu[%u]", s);
  } else {
    VQLOG(LOG_D, "Ignoring VelmMtu[%u]", s);
    CalcMtu();
  }
  if (espEnabled.load()) {
    // All traffic over ESP: its MTU is the tunnel's; else the smaller one.
    const uint16_t e = esp_.GetEspMtu();
    const uint16_t t = tunnelMtu.load();
    tunnelMtu.store(esp_.GetMode() == 2 ? e : std::min(t, e));
    VQLOG(LOG_D, "Using EspMtu[%u - %u - %u]", tunnelMtu.load(), e, s);
  }
  tc.SetTunnelMtu(tunnelMtu.load());
  SetState(ProtoState::CLIENT_CONFIG);
}

void VelmProto::Handle_MT_SHUTDOWN(std::span<const uint8_t> msg) {
  SpanReader body = velm::BodyReader(msg);
  uint32_t reason = 0;
  uint16_t textLength = 0;
  std::string_view text;
  bool wellFormed = body.ReadU32BE(&reason);
  // A reason without any text fields is read as a reason without text.
  if (wellFormed && !body.Empty()) {
    SpanReader peek = body;
    wellFormed = peek.ReadU16BE(&textLength) && velm::ReadCountedText(body, &text);
  }
  VQLOG(LOG_D, "reason<%u><%.*s>", reason, static_cast<int>(text.size()), text.data());
  if (!wellFormed) {
    // The appliance is closing anyway; what it meant cannot be read.
    error_.exCode = ERROR_INVALID_MESSAGE;
    error_.message = "SHUTDOWN:Invalid message";
  } else if (reason != 0) {
    error_.exCode = static_cast<int32_t>(reason);
    error_.message = textLength != 0 ? std::string(text) : std::string();
  } else if (!text.empty()) {
    error_.exCode = ERROR_SYSTEM;
    error_.message = std::string(text);
  } else {
    error_.exCode = ERROR_SUCCESS;
    error_.message.clear();
  }
  SendEmpty(MT_SHUTDOWN_ACK);
  if (espEnabled.load()) esp_.Stop();
  SetState(ProtoState::CLOSED);
}

void VelmProto::Handle_MT_SHUTDOWN_ACK(std::span<const uint8_t>) {
  SetState(ProtoState::CLOSED);
}

// ---- ALERT: logged by kind, then handed whole to the tunnel for the user ----

namespace {

// The bytes from the reader's position up to the first zero byte or the end.
std::string_view TextToEnd(const SpanReader& r) {
  std::span<const uint8_t> rest = r.Rest();
  size_t n = 0;
  while (n < rest.size() && rest[n] != 0) ++n;
  return std::string_view(reinterpret_cast<const char*>(rest.data()), n);
}

std::string_view Trimmed(std::string_view text) {
  size_t nul = text.find('\0');
  return nul == std::string_view::npos ? text : text.substr(0, nul);
}

}  // namespace

// *wellFormed is false when a field the kind defines lies outside the body.
void VelmProto::LogAlert(std::span<const uint8_t> msg, bool* wellFormed) {
  SpanReader body = velm::BodyReader(msg);
  uint8_t kind = 0, skip = 0;
  *wellFormed = body.ReadU8(&kind) && body.ReadU8(&skip);
  if (!*wellFormed) return;
  switch (kind) {
    case ALERT_KIND_LOG: {
      uint16_t id = 0, category = 0;
      uint8_t severity = 0;
      *wellFormed = body.ReadU16BE(&id) && body.ReadU16BE(&category) && body.ReadU8(&severity) &&
                    body.Skip(5);
      if (!*wellFormed) return;
      std::string_view text = TextToEnd(body);
      VQLOG(LOG_I,
            "ALERT LOG \n\t\t\t\t\t\tID\t\t= %s\n\t\t\t\t\t\tCATEGORY= %d\n\t\t\t\t\t\tSEVERITY= "
            "%s\n\t\t\t\t\t\tMSG\t\t= %.*s",
            AlertIdName(id), category, AlertSeverityName(severity), static_cast<int>(text.size()),
            text.data());
      return;
    }
    case ALERT_KIND_MSGBOX: {
      uint16_t id = 0, n = 0;
      uint8_t type = 0, icon = 0;
      std::string_view text, caption;
      *wellFormed = body.ReadU16BE(&id) && body.ReadU8(&type) && body.ReadU8(&icon) &&
                    body.Skip(4) && body.ReadU16BE(&n) && body.ReadText(n, &text);
      if (!*wellFormed) return;
      // The caption follows 4 bytes after the text, when the message has one.
      if (body.Skip(4)) caption = TextToEnd(body);
      text = Trimmed(text);
      VQLOG(LOG_I,
            "ALERT MSGBox \n\t\t\t\t\t\tID\t= %s\n\t\t\t\t\t\tTYPE= %u\n\t\t\t\t\t\tICON= "
            "%u\n\t\t\t\t\t\tCAP\t= %.*s\n\t\t\t\t\t\tTEXT= %.*s",
            AlertIdName(id), type, icon, static_cast<int>(caption.size()), caption.data(),
            static_cast<int>(text.size()), text.data());
      return;
    }
    case ALERT_KIND_ACCESS: {
      uint8_t type = 0, count = 0;
      *wellFormed = body.Skip(2) && body.ReadU8(&type) && body.Skip(2) && body.ReadU8(&count);
      if (!*wellFormed) return;
      std::string params;
      for (uint32_t i = 0; i < count && *wellFormed; ++i) {
        uint16_t length = 0;
        std::string_view param;
        *wellFormed = body.Skip(2) && body.ReadU16BE(&length) && body.ReadText(length, &param);
        if (*wellFormed) params.append("[").append(Trimmed(param)).append("], ");
      }
      if (!*wellFormed) return;
      VQLOG(LOG_I, "Access ALERT \n\t\t\t\t\t\tTYPE= %u\n\t\t\t\t\t\tPC= %u\n\t\t\t\t\t\tPRMS= %s",
            type, count, params.c_str());
      return;
    }
    default:
      VQLOG(LOG_I, "Skipping Unknow ALERT Type[%u]", kind);
      return;
  }
}

void VelmProto::Handle_MT_ALERT(std::span<const uint8_t> msg) {
  bool wellFormed = false;
  LogAlert(msg, &wellFormed);
  if (!wellFormed) return ProtocolError("ALERT:Invalid message");
  host_->DispatchAlert(msg.data(), static_cast<uint32_t>(msg.size()));
}
