// VelmProto's data path and the messages of an established tunnel: DATA
// both ways, ECHO, DISCARD, flow control and ESP suspension.
//
// The packet filter, the compressor, the flow table and the ESP channel are
// not part of this build: packets pass only while ESTABLISHED and flowOn
// (the filter's own precondition), DATA is never compressed, and compressed
// inbound DATA is dropped. Their calls go where the comments say.
#include "common/log.h"
#include "common/vqdns.h"
#include "Linux/osimpl.h"
#include "tunnel/tunnelhost.h"
#include "tunnel/velmproto.h"
#include "tunnel/velmproto_wire.h"

namespace {

constexpr uint32_t kMinIpPacket = 20;
constexpr uint32_t kIpv6Header = 40;

}  // namespace

bool VelmProto::SendPacket(StreamBuf& in) {
  if (!tunBuf_.Append(in.Data(), in.Length())) {
    in.Clear();
    return false;
  }
  in.Clear();
  in.SetClearAfterUse(true);
  bool result = true;
  uint32_t pos = 0;
  while (tunBuf_.Length() - pos >= kMinIpPacket) {
    SpanReader r(tunBuf_.View().subspan(pos));
    uint8_t first = 0;
    uint16_t field = 0;
    r.PeekU8(&first);
    uint32_t length = 0;
    uint8_t ipVersion = first >> 4;
    if (ipVersion == 4 && r.Skip(2) && r.ReadU16BE(&field) && field >= kMinIpPacket) {
      length = field;
    } else if (ipVersion == 6 && r.Skip(4) && r.ReadU16BE(&field)) {
      length = field + kIpv6Header;
    } else {
      // Another version, or an IPv4 length that cannot be a packet: the
      // framing is lost, so everything buffered goes.
      VQLOG(LOG_D, "Pkt-UH State[%s][%u - %u - %u]", ProtoStateName(GetState()), ipVersion,
            tunBuf_.Length(), tunBuf_.Length() - pos);
      tunBuf_.Clear();
      return result;
    }
    uint32_t remaining = tunBuf_.Length() - pos;
    if (length > remaining) {
      if (ipVersion == 4)
        VQLOG(LOG_D, "Partial Msg, read[%u - %u]", remaining, length);
      else
        VQLOG(LOG_D, "Partial Msg-v6, read[%u - %u]", remaining, length);
      break;
    }
    // The outbound packet filter and the ESP hand-off go here.
    if (GetState() == ProtoState::ESTABLISHED && flowOn.load()) {
      uint8_t* block = velm::BeginMessage(sendBuf_, length + kTPHeaderSize);
      if (block == nullptr) {
        result = false;
      } else {
        velm::MessageWriter w(block, length + kTPHeaderSize);
        w.Header(MT_DATA, static_cast<uint16_t>(length + kTPHeaderSize));
        w.Bytes(tunBuf_.Data() + pos, length);
        result = velm::EndMessage(sendBuf_, w, length + kTPHeaderSize) && SendSendBuffer();
        if (result) {
          pktSent.fetch_add(1, std::memory_order_relaxed);
          bytesSent.fetch_add(length, std::memory_order_relaxed);
        }
      }
    } else {
      VQLOG(LOG_D, "Pkt-D State[%s] flow[%u]", ProtoStateName(GetState()), flowOn.load() ? 1u : 0u);
    }
    pos += length;
  }
  tunBuf_.Consume(pos);
  return result;
}

void VelmProto::Handle_MT_DATA(std::span<const uint8_t> msg) {
  std::span<const uint8_t> packet = msg.subspan(TPBodyOffset(msg[0]));
  if (TPFlagsOf(msg[0]) & kTPFlagCompressed) {
    // The decompressor goes here.
    VQLOG(LOG_W, "Z-Packet-D len<%zu>", msg.size());
    return;
  }
  uint8_t ipVersion = packet.empty() ? 0 : packet[0] >> 4;
  if (ipVersion != 4 && ipVersion != 6) {
    VQLOG(LOG_D, "Pkt-UH State[%s][%u - %zu - %zu]", ProtoStateName(GetState()), ipVersion,
          msg.size(), packet.size());
    return;
  }
  // The inbound packet filter goes here.
  if (GetState() != ProtoState::ESTABLISHED || !flowOn.load()) {
    VQLOG(LOG_D, "Pkt-D State[%s] flow<%u>", ProtoStateName(GetState()), flowOn.load() ? 1u : 0u);
    return;
  }
  pktRecv.fetch_add(1, std::memory_order_relaxed);
  bytesRecv.fetch_add(packet.size(), std::memory_order_relaxed);
  host_->WriteTun(packet.data(), static_cast<uint32_t>(packet.size()));
}

void VelmProto::Handle_MT_ECHO_REQ(std::span<const uint8_t> msg) {
  SpanReader body = velm::BodyReader(msg);
  std::span<const uint8_t> echo;
  uint32_t timestamp = 0, id = 0;
  SpanReader fields = body;
  if (!body.ReadSpan(8, &echo) || !fields.ReadU32BE(&timestamp) || !fields.ReadU32BE(&id))
    return ProtocolError("ECHO_REQ:Short message");
  VQLOG(LOG_D, "timestamp<%lu> id<%lu>", static_cast<unsigned long>(timestamp),
        static_cast<unsigned long>(id));
  SendEchoResponse(echo);
}

void VelmProto::Handle_MT_ECHO_RSP(std::span<const uint8_t> msg) {
  SpanReader body = velm::BodyReader(msg);
  uint32_t timestamp = 0, id = 0;
  if (!body.ReadU32BE(&timestamp) || !body.ReadU32BE(&id))
    return ProtocolError("ECHO_RSP:Short message");
  if (roundTrip.load() == 0) OSUtil::LogRouteList("Tunnel");
  echoOutstanding.store(false);
  roundTrip.store(GetCurrentTimeMs() - timestamp);
  VQLOG(LOG_D, "RT = %u ID = %lu", roundTrip.load(), static_cast<unsigned long>(id));
}

void VelmProto::Handle_MT_DISCARD(std::span<const uint8_t>) {
  VQLOG(LOG_D, "State[%s]", ProtoStateName(GetState()));
}

void VelmProto::Handle_MT_FLOW_OFF(std::span<const uint8_t>) {
  flowOn.store(false);
  VQLOG(LOG_I, "FlowOff State[%s]", ProtoStateName(GetState()));
}

void VelmProto::Handle_MT_FLOW_ON(std::span<const uint8_t>) {
  flowOn.store(true);
  VQLOG(LOG_I, "FlowOn State[%s]", ProtoStateName(GetState()));
}

void VelmProto::Handle_MT_ESP_SUSPEND(std::span<const uint8_t>) {
  VQLOG(LOG_I, "EspSuspend[%u - %u - %u] State[%s]", espEnabled.load() ? 1u : 0u,
        canSuspendEsp.load() ? 1u : 0u, espActive.load() ? 1u : 0u, ProtoStateName(GetState()));
  espActive.store(false);
}

void VelmProto::Handle_MT_ESP_RESUME(std::span<const uint8_t>) {
  VQLOG(LOG_I, "EspSuspend[%u - %u - %u] State[%s]", espEnabled.load() ? 1u : 0u,
        canSuspendEsp.load() ? 1u : 0u, espActive.load() ? 1u : 0u, ProtoStateName(GetState()));
  espActive.store(true);
}

bool VelmProto::SuspendEsp() {
  VQLOG(LOG_D, "State[%u] Esp[%u - %u - %u]", static_cast<unsigned>(GetState()),
        espEnabled.load() ? 1u : 0u, espActive.load() ? 1u : 0u, canSuspendEsp.load() ? 1u : 0u);
  if (!espActive.load() || !canSuspendEsp.load() || GetState() != ProtoState::ESTABLISHED)
    return false;
  if (!SendEmpty(MT_ESP_SUSPEND)) return false;
  espActive.store(false);
  VQLOG(LOG_I, "Esp Suspended!");
  return true;
}

void VelmProto::SendDeviceSleep() {
  VQLOG(LOG_I, "State[%d]", static_cast<int>(GetState()));
  if (GetState() != ProtoState::ESTABLISHED) return;
  uint8_t* block = velm::BeginMessage(sendBuf_, 5);
  if (block == nullptr) return;
  velm::MessageWriter w(block, 5);
  w.Header(MT_DISCARD, 5);
  w.U8(0xff);
  if (velm::EndMessage(sendBuf_, w, 5)) SendSendBuffer();
}
