/*
 * Test doubles and wire builders for the VelmProto tests. PassCipher returns its input unchanged,
 * and FakeHost records every SSL and tun write and every state callback, then pushes the protocol
 * on to its next step. The helpers build messages with a 4-byte header (0x10, type, big-endian
 * total length), 12-byte fragments, counted text and option records. EstablishedHost feeds a new
 * VelmProto the whole handshake and then clears the recorded writes, so a test starts from an
 * established tunnel with nothing sent.
 */
#include "tunnel/velmproto_support.h"

#include <cstdlib>
#include <cstring>

bool PassCipher::Crypt(const char* text, CryptText* out, bool) {
  // The last argument is ignored, and the copy made by strdup is owned by out.
  if (fail || text == nullptr) return false;
  out->reset(strdup(text));
  return true;
}

FakeHost::FakeHost() {
  // 16 bytes 00..0f in Base64; the cipher passes it through.
  clientConfig.SetSessionToken("AAECAwQFBgcICQoLDA0ODw==");
  clientConfig.SetTPVerNegSupported(true);
  proto = std::make_unique<VelmProto>(this);
}

bool FakeHost::WriteSsl(const uint8_t* data, uint32_t length) {
  // With writeOk false the write fails and nothing is recorded.
  if (!writeOk) return false;
  sslWrites.emplace_back(data, data + length);
  // With bytesLeave set, each write drains at once and the protocol is told so; otherwise the
  // bytes pile up in sslQueued.
  if (bytesLeave) {
    sslQueued = 0;
    proto->NoteSslWritten();
  } else {
    sslQueued += length;
  }
  return true;
}

bool FakeHost::WriteTun(const uint8_t* packet, uint32_t length) {
  tunWrites.emplace_back(packet, packet + length);
  return true;
}

void FakeHost::HandleVelmProto(ProtoState state) {
  states.push_back(state);
  // The onState hook runs before the state is handled. CLOSED stops there, and the handshake and
  // ESTABLISHED states continue only when sessionContinues is set. ESP_CONFIG turns ESP off before
  // it continues, and every other state continues without a check.
  if (onState) onState(state);
  switch (state) {
    case ProtoState::CLOSED:
      return;
    case ProtoState::VERSION_NEG:
    case ProtoState::CLIENT_CONFIG:
    case ProtoState::ESTABLISHED:
      if (sessionContinues) proto->ContinueProto();
      return;
    case ProtoState::ESP_CONFIG:
      if (!sessionContinues) return;
      proto->SetEspEnabled(false);
      proto->ContinueProto();
      return;
    default:
      proto->ContinueProto();
      return;
  }
}

std::vector<uint8_t> FakeHost::SentTypes() const {
  std::vector<uint8_t> t;
  // The type is byte 1, and 0xff stands for a write too short to have one.
  for (const Bytes& m : sslWrites) t.push_back(m.size() > 1 ? m[1] : 0xff);
  return t;
}

Bytes FakeHost::LastSent(uint8_t type) const {
  // Scans from the newest write backwards and returns an empty Bytes when no write has that type.
  for (auto it = sslWrites.rbegin(); it != sslWrites.rend(); ++it)
    if (it->size() > 1 && (*it)[1] == type) return *it;
  return {};
}

Bytes U16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

Bytes U32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

Bytes Msg(uint8_t type, const Bytes& body) {
  // For example, Msg(MT_FLOW_DUMP_RSP, U32(0)) is 8 bytes: 0x10, type, 0, 8, then four zeros.
  return Bytes{0x10, type} + U16(static_cast<uint16_t>(body.size() + 4)) + body;
}

Bytes Fragment(uint8_t type, uint8_t first, uint16_t msgId, uint32_t extSize, const Bytes& data) {
  // The first flag is byte 5 and extSize is the size of the whole reassembled body.
  return Bytes{0x11, type} + U16(static_cast<uint16_t>(data.size() + 12)) + Bytes{0, first} +
         U16(msgId) + U32(extSize) + data;
}

std::vector<Bytes> Fragments(uint8_t type, uint16_t msgId, const Bytes& body, size_t piece) {
  std::vector<Bytes> out;
  // The out.empty() test lets an empty body still yield one fragment, and the n == 0 break stops
  // after it. A 10-byte body in pieces of 4 gives fragments of 4, 4 and 2 bytes, and only the
  // first has the first flag set.
  for (size_t at = 0; at < body.size() || out.empty(); at += piece) {
    size_t n = std::min(piece, body.size() - at);
    Bytes data(body.begin() + at, body.begin() + at + n);
    out.push_back(Fragment(type, at == 0 ? 1 : 0, msgId, static_cast<uint32_t>(body.size()), data));
    if (n == 0) break;
  }
  return out;
}

Bytes CountedText(const std::string& text) {
  // The padded length always rounds up to the next multiple of 4 and is always greater than the
  // text length: 5 bytes pad to 8, 4 bytes to 8, and empty text to 4.
  uint16_t padded = static_cast<uint16_t>((text.size() / 4 + 1) * 4);
  Bytes b = U16(static_cast<uint16_t>(text.size())) + U16(padded);
  b.insert(b.end(), text.begin(), text.end());
  b.resize(b.size() + (padded - text.size()), 0);
  return b;
}

// Builds the same record layout that Options in the resume test walks: code, two zero bytes,
// length, padded length 4, then data.
Bytes OptByte(uint16_t code, uint8_t v) { return U16(code) + Bytes{0, 0} + U16(1) + U16(4) + Bytes{v, 0, 0, 0}; }

Bytes OptU16(uint16_t code, uint16_t v) { return U16(code) + Bytes{0, 0} + U16(2) + U16(4) + U16(v) + U16(0); }

Bytes OptU32(uint16_t code, uint32_t v) { return U16(code) + Bytes{0, 0} + U16(4) + U16(4) + U32(v); }

Bytes VersionMsg(uint16_t major, uint16_t minor, uint32_t tunnelId) {
  return Msg(MT_VERSION, U16(major) + U16(minor) + U32(tunnelId));
}

Bytes CapexReply(const std::vector<Bytes>& options) {
  // Option count followed by two zero bytes.
  Bytes body = U16(static_cast<uint16_t>(options.size())) + U16(0);
  for (const Bytes& o : options) body = body + o;
  return Msg(MT_CAPEX, body);
}

Bytes ConfigBody12(uint32_t vip4) {
  Bytes b(36, 0);
  b[2] = 1;  // split tunnel
  Bytes v = U32(vip4);
  // The VIP goes in bytes 16..19 in both the 1.2 and the 1.1 body.
  std::copy(v.begin(), v.end(), b.begin() + 16);
  return b;
}

Bytes ConfigBody11(uint32_t vip4) {
  Bytes b(20, 0);
  b[2] = 1;
  b[7] = 24;
  Bytes v = U32(vip4);
  std::copy(v.begin(), v.end(), b.begin() + 16);
  return b;
}

Bytes ShutdownMsg(uint32_t reason, const std::string& text) {
  return Msg(MT_SHUTDOWN, U32(reason) + CountedText(text));
}

bool Feed(VelmProto& proto, const Bytes& bytes) {
  StreamBuf in;
  in.Assign(bytes.data(), bytes.size());
  return proto.Receive(in);
}

std::unique_ptr<FakeHost> EstablishedHost(uint16_t minor) {
  auto host = std::make_unique<FakeHost>();
  // Version negotiation is offered only for 1.2, and only 1.1 gets the extra CLIENT_VERSION_ACK.
  host->clientConfig.SetTPVerNegSupported(minor == 2);
  host->clientConfig.SetEspEnabled(false);
  VelmProto& p = *host->proto;
  p.EstablishTunnel();
  Feed(p, Msg(MT_VERSION_ACK, U32(7)));
  Feed(p, Msg(MT_AUTH_ACK));
  Feed(p, CapexReply({OptByte(CAP_ADDR_MODE, 1)}));
  if (minor == 1) Feed(p, Msg(MT_CLIENT_VERSION_ACK));
  Feed(p, Msg(MT_CLIENT_CONFIG, minor == 1 ? ConfigBody11() : ConfigBody12()));
  // Clearing the handshake writes means callers see only what follows.
  host->ClearSent();
  return host;
}
