// VelmProto's capability exchange: the client's request with its nine
// options, and the appliance's reply, which grants or refuses ESP, GCM, ESP
// suspension and LZ4 compression.
#include <string>

#include "Linux/osimpl.h"
#include "common/apputil.h"
#include "common/log.h"
#include "tunnel/clientconfig.h"
#include "tunnel/tunnelconfig.h"
#include "tunnel/tunnelhost.h"
#include "tunnel/velmproto.h"
#include "tunnel/velmproto_wire.h"

namespace {

constexpr uint16_t kCapexOptionCount = 9;
constexpr size_t kMaxOptionText = 255;

// Cuts a text to 255 bytes, the most an option's text record carries here.
std::string_view Capped(const std::string& text) {
  return std::string_view(text.data(), std::min(text.size(), kMaxOptionText));
}

// A number of a BINARY record: big-endian, as wide as the data (1 to 4 bytes).
bool ReadBinaryNumber(std::span<const uint8_t> data, uint32_t* out) {
  // An empty record, or one wider than four bytes, cannot be held in 32 bits and fails. For
  // example, bytes 01 02 give 0x0102, which is 258.
  if (data.empty() || data.size() > 4) return false;
  uint32_t v = 0;
  for (uint8_t b : data) v = v << 8 | b;
  *out = v;
  return true;
}

const char* OnOff(bool on) { return on ? "ON" : "OFF"; }

}  // namespace

bool VelmProto::CreateMTCapex(StreamBuf& out, ClientConfig& cc) {
  const uint8_t aMode = cc.GetAddrMode();
  const uint8_t lMode = cc.GetLaunchMode();
  const bool esp = cc.IsEspEnabled();
  const bool gcm = cc.GetGcmWish() != 0;
  const bool espSusp = cc.GetSuspendWish() != 0;
  const bool lz4 = cc.GetCmpWish() != 0;
  const AppUtil& app = AppUtil::Instance();
  const std::string programVersion =
      std::to_string(app.major) + "." + std::to_string(app.minor) + "." + std::to_string(app.build);
  const std::string_view osName = Capped(OSUtil::Instance().GetOSName());
  const std::string_view osVer = Capped(OSUtil::Instance().GetOSVersion());
  // ESP flags are sent only when ESP is enabled. For example, with ESP and GCM wished and
  // suspension not, the flags are kEspFlagEsp | kEspFlagGcm. With ESP off they are 0 whatever the
  // other wishes are.
  const uint16_t espFlags =
      esp ? static_cast<uint16_t>(kEspFlagEsp | (gcm ? kEspFlagGcm : 0) |
                                  (espSusp ? kEspFlagSuspendWish : 0))
          : 0;
  // 104 bytes cover everything but the three texts, which are added at their padded lengths.
  // BeginMessage reserves exactly this size, so adding or changing an option means changing this
  // sum.
  const uint32_t size = 104 + PaddedTextLength(static_cast<uint32_t>(osName.size())) +
                        PaddedTextLength(static_cast<uint32_t>(osVer.size())) +
                        PaddedTextLength(static_cast<uint32_t>(programVersion.size()));
  // The lzo field is logged as 0 because the old compression option is always sent off.
  VQLOG(LOG_D,
        "osName<%.*s> osVer<%.*s> aMode<%u> lMode<%u> esp<%u> gcm<%u> espSusp<%u> lzo<%u> lz4<%u> "
        "espf<%u> ents<%u> len<%u>",
        static_cast<int>(osName.size()), osName.data(), static_cast<int>(osVer.size()),
        osVer.data(), aMode, lMode, esp ? 1u : 0u, gcm ? 1u : 0u, espSusp ? 1u : 0u, 0u,
        lz4 ? 1u : 0u, espFlags, kCapexOptionCount, size);
  uint8_t* block = velm::BeginMessage(out, size);
  // A failed reservation writes nothing and answers false, so SendCapex sends nothing.
  if (block == nullptr) return false;
  velm::MessageWriter w(block, size);
  w.Header(MT_CAPEX, static_cast<uint16_t>(size));
  w.U16(kCapexOptionCount);
  w.U16(0);
  w.OptByte(CAP_ADDR_MODE, aMode);
  w.OptByte(CAP_LAUNCH_MODE, lMode);
  w.OptString(CAP_OS_NAME, osName);
  w.OptString(CAP_OS_VERSION, osVer);
  w.OptByte(CAP_ESP_TUNNEL, esp ? 1 : 0);
  w.OptByte(CAP_OLD_COMPRESSION, 0);
  w.OptByte(CAP_LZ4_COMPRESSION, lz4 ? 1 : 0);
  w.OptU16(CAP_ESP_FLAGS, espFlags);
  w.OptString(CAP_CLIENT_VERSION, programVersion);
  return velm::EndMessage(out, w, size);
}

bool VelmProto::SendCapex() {
  return CreateMTCapex(sendBuf_, host_->GetClientConfig()) && SendSendBuffer();
}

// Each grant starts false and is set only by the appliance's options. A feature ends up on only
// when this side wished it and the reply granted it. Every early return leaves the state where it
// was.
void VelmProto::Handle_MT_CAPEX(std::span<const uint8_t> msg) {
  ClientConfig& cc = host_->GetClientConfig();
  TunnelConfig& tc = host_->GetTunnelConfig();
  SpanReader body = velm::BodyReader(msg);
  uint16_t count = 0, unused = 0;
  if (!body.ReadU16BE(&count) || !body.ReadU16BE(&unused))
    return ProtocolError("CAPEX:Short message");

  bool espWish = cc.IsEspEnabled();
  bool gcmWish = cc.GetGcmWish() != 0;
  bool suspendWish = cc.GetSuspendWish() != 0;
  bool cmpWish = cc.GetCmpWish() != 0;
  VQLOG(LOG_D, "numOpt<%u> cmp<%u> esp<%u> gcm<%u> espS<%u>", count, cmpWish ? 1u : 0u,
        espWish ? 1u : 0u, gcmWish ? 1u : 0u, suspendWish ? 1u : 0u);
  bool espGrant = false, gcmGrant = false, suspendGrant = false, lz4Grant = false;

  for (uint32_t i = 0; i < count; ++i) {
    uint8_t dataType = 0;
    if (!velm::PeekOptionType(body, &dataType))
      return ProtocolError("CAPEX:Option count beyond the message");
    // A type with no header size ends the option list early, and any count left over is ignored.
    if (OptHeaderSize(dataType) == 0) break;  // a type that ends the options
    velm::OptionRecord rec;
    if (!velm::ReadOptionRecord(body, &rec)) return ProtocolError("CAPEX:Invalid option");
    VQLOG(LOG_D, "Option[%u]<%u><%s>", i, rec.code, CapOptionName(rec.code));
    uint32_t value = 0;
    switch (rec.code) {
      case CAP_ADDR_MODE:
        if (!ReadBinaryNumber(rec.data, &value)) return ProtocolError("CAPEX:Invalid option");
        // A different address mode ends the tunnel with a SHUTDOWN reason, not a protocol error.
        // The handler returns before any grant is applied.
        if (value != cc.GetAddrMode()) {
          VQLOG(LOG_W, "Unsupported Address Mode<%u>", value);
          error_.exCode = ERROR_INVALID_MESSAGE;
          error_.message = "CAPEX:Unsupported Address Mode";
          ShutdownTunnel(true);
          return;
        }
        break;
      case CAP_ESP_TUNNEL:
        if (!ReadBinaryNumber(rec.data, &value)) return ProtocolError("CAPEX:Invalid option");
        // ESP_TUNNEL and ESP_FLAGS both set espGrant, so whichever of the two records comes later
        // wins.
        espGrant = value == 1;
        break;
      case CAP_OLD_COMPRESSION:
        VQLOG(LOG_I, "Deprecated Z Option");
        break;
      case CAP_LZ4_COMPRESSION:
        if (!ReadBinaryNumber(rec.data, &value)) return ProtocolError("CAPEX:Invalid option");
        // LZ4 is granted only if the engine initialises with the appliance's value. The value is
        // stored as the compression threshold even when initialisation fails.
        lz4Grant = compressor_.InitZEngine(Compressor::kLz4Compression, 1, value);
        tc.SetCmpTH(value);
        break;
      case CAP_ESP_FLAGS:
        if (!ReadBinaryNumber(rec.data, &value)) return ProtocolError("CAPEX:Invalid option");
        espGrant = (value & kEspFlagEsp) != 0;
        gcmGrant = (value & kEspFlagGcm) != 0;
        suspendGrant = (value & kEspFlagSuspendGrant) != 0;
        VQLOG(LOG_D, "EspFlg[%u - %u - %u - %u]", value, espGrant ? 1u : 0u, gcmGrant ? 1u : 0u,
              suspendGrant ? 1u : 0u);
        break;
      default:
        break;
    }
    // Every record, the unrecognised ones included, is handed to the tunnel config whole.
    tc.GetBuffer(rec.record);
  }

  // For example, if compression is wished but the reply has no LZ4 option, cmp is off.
  bool cmp = cmpWish && lz4Grant;
  VQLOG(LOG_D, "cmp[%u]-->[%u]", cmpEnabled.load() ? 1u : 0u, cmp ? 1u : 0u);
  cmpEnabled.store(cmp);
  tc.SetLz4Enabled(cmp);

  bool esp = espWish && espGrant;
  VQLOG(LOG_D, "esp[%u - %u]-->[%u]", espEnabled.load() ? 1u : 0u, espActive.load() ? 1u : 0u,
        esp ? 1u : 0u);
  espEnabled.store(esp);
  // espEnabled and espActive are both set to the same outcome.
  espActive.store(esp);
  tc.espConfig.doEsp = esp;

  bool gcm = gcmWish && gcmGrant;
  gcmEnabled.store(gcm);
  tc.SetGcmEnabled(gcm);

  bool suspend = suspendWish && suspendGrant;
  VQLOG(LOG_D, "espSuspend[%u]-->[%u]", canSuspendEsp.load() ? 1u : 0u, suspend ? 1u : 0u);
  canSuspendEsp.store(suspend);
  tc.SetCanSuspendEsp(suspend);

  VQLOG(LOG_D, "Compression: %s ESP: %s GCM: %s ESPSusp: %s", OnOff(cmpEnabled.load()),
        OnOff(espEnabled.load()), OnOff(gcmEnabled.load()), OnOff(canSuspendEsp.load()));
  // The state moves to CAPEX only after all options have been read and every setting stored.
  SetState(ProtoState::CAPEX);
}
