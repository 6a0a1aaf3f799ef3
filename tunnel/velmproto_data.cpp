// VelmProto's data path and the messages of an established tunnel: DATA
// both ways (LZ4-compressed per flow when agreed), ECHO, DISCARD, flow
// control, ESP suspension and the ESP channel's MTU report.
//
// Every packet passes the packet filter (which passes nothing unless
// ESTABLISHED and flowOn) before it goes over ESP, as DATA, or to the tun.
#include <arpa/inet.h>
#include <netinet/in.h>

#include "common/log.h"
#include "common/spanreader.h"
#include "common/vqdns.h"
#include "Linux/osimpl.h"
#include "tunnel/tunnelhost.h"
#include "tunnel/velmproto.h"
#include "tunnel/velmproto_wire.h"

namespace {

constexpr uint32_t kIpv4Header = 20;
constexpr uint32_t kIpv6Header = 40;
// The most a DATA message can carry: its 16-bit length includes the header.
constexpr uint32_t kMaxDataPayload = 0xffff - kTPHeaderSize;
// The ESP mode that carries every packet; other modes carry UDP only.
constexpr uint32_t kEspModeAllTraffic = 2;

uint8_t IpVersionOf(std::span<const uint8_t> packet) {
  uint8_t first = 0;
  SpanReader(packet).PeekU8(&first);
  return first >> 4;
}

// The "Pkt-D" line of a refused outbound packet, with its flow's endpoints
// (for ICMP the type and the reply type stand in the port places).
void LogRefusedOut(std::span<const uint8_t> packet, uint8_t ipVersion, ProtoState state,
                   bool flowOn) {
  if (!Logger::IsOn(LOG_D)) return;
  FlowKey key;
  FlowTable::KeyFromPacket(packet, &key);
  const unsigned flow = flowOn ? 1u : 0u;
  const unsigned length = static_cast<unsigned>(packet.size());
  const unsigned sport = ntohs(key.sourcePort), dport = ntohs(key.destinationPort);
  if (ipVersion == 4) {
    const uint8_t* s = key.source;
    const uint8_t* d = key.destination;
    VQLOG(LOG_D, "Pkt-D State[%s][%u][%u.%u.%u.%u:%u --> %u.%u.%u.%u:%u][%u] flow[%u]",
          ProtoStateName(state), key.protocol, s[0], s[1], s[2], s[3], sport, d[0], d[1], d[2],
          d[3], dport, length, flow);
  } else {
    char src[INET6_ADDRSTRLEN] = "", dst[INET6_ADDRSTRLEN] = "";
    inet_ntop(AF_INET6, key.source, src, sizeof(src));
    inet_ntop(AF_INET6, key.destination, dst, sizeof(dst));
    VQLOG(LOG_D, "Pkt-D State[%s][%u][[%s]:%u --> [%s]:%u][%u] flow[%u]", ProtoStateName(state),
          key.protocol, src, sport, dst, dport, length, flow);
  }
}

}  // namespace

bool VelmProto::PassesOut(std::span<const uint8_t> packet, uint8_t ipVersion) {
  const auto length = static_cast<uint32_t>(packet.size());
  return ipVersion == 4 ? filter_.FilterOut(packet.data(), length)
                        : filter_.FilterOut6(packet.data(), length);
}

bool VelmProto::PassesIn(std::span<const uint8_t> packet, uint8_t ipVersion) {
  // Every inbound packet lies in a buffer of ours (see ProcessInPacket); the
  // filter may rewrite a DNS answer in place.
  auto* bytes = const_cast<uint8_t*>(packet.data());
  const auto length = static_cast<uint32_t>(packet.size());
  return ipVersion == 4 ? filter_.FilterIn(bytes, length) : filter_.FilterIn6(bytes, length);
}

bool VelmProto::TakesEsp(std::span<const uint8_t> packet, uint8_t ipVersion) {
  if (esp_.GetMode() == kEspModeAllTraffic) return true;
  SpanReader r(packet);
  uint8_t protocol = 0;
  // IPv4 protocol, or the next header of the fixed IPv6 header.
  const bool read = ipVersion == 4 ? r.Skip(9) && r.ReadU8(&protocol) : r.Skip(6) && r.ReadU8(&protocol);
  return read && protocol == IPPROTO_UDP;
}

bool VelmProto::SendOverEsp(std::span<const uint8_t> packet, uint8_t ipVersion) {
  return ipVersion == 4 ? esp_.SendPacket(packet) : esp_.SendPacket6(packet);
}

bool VelmProto::SendPacket(StreamBuf& in) {
  const bool taken = tunBuf_.Append(in.Data(), in.Length());
  in.Clear();
  in.SetClearAfterUse(true);
  if (!taken) return false;
  bool result = true;
  uint32_t pos = 0;
  while (tunBuf_.Length() - pos >= kIpv4Header) {
    const uint32_t remaining = tunBuf_.Length() - pos;
    SpanReader r(tunBuf_.View().subspan(pos));
    uint8_t first = 0;
    uint16_t field = 0;
    r.PeekU8(&first);
    const uint8_t ipVersion = first >> 4;
    uint32_t length = 0;
    if (ipVersion == 4 && r.Skip(2) && r.ReadU16BE(&field)) {
      length = field;
    } else if (ipVersion == 6 && r.Skip(4) && r.ReadU16BE(&field)) {
      length = field + kIpv6Header;
    }
    // Another version, an IPv4 length that cannot be a packet, or one no
    // DATA message can carry: the framing is lost, and waiting for the
    // rest would stall every later packet, so everything buffered goes.
    if ((ipVersion != 4 && ipVersion != 6) || length < kIpv4Header || length > kMaxDataPayload) {
      VQLOG(LOG_D, "Pkt-UH State[%s][%u - %u - %u]", ProtoStateName(GetState()), ipVersion,
            tunBuf_.Length(), remaining);
      tunBuf_.Clear();
      return result;
    }
    if (length > remaining) {
      if (ipVersion == 4)
        VQLOG(LOG_D, "Partial Msg, read[%u - %u]", remaining, length);
      else
        VQLOG(LOG_D, "Partial Msg-v6, read[%u - %u]", remaining, length);
      break;
    }
    const std::span<const uint8_t> packet = tunBuf_.View().subspan(pos, length);
    pos += length;
    if (!PassesOut(packet, ipVersion)) {
      LogRefusedOut(packet, ipVersion, GetState(), flowOn.load());
      continue;
    }
    if (espActive.load(std::memory_order_relaxed) && TakesEsp(packet, ipVersion)) {
      result = SendOverEsp(packet, ipVersion);
      continue;
    }
    // ESP was left within this pass: the datagrams gathered before go
    // first, or the packets over TLS would overtake them.
    if (!espActive.load(std::memory_order_relaxed) && esp_.HasGathered()) esp_.Uncork();
    result = SendDataMessage(packet);
  }
  tunBuf_.Consume(pos);
  return result;
}

bool VelmProto::SendDataMessage(std::span<const uint8_t> packet) {
  std::span<const uint8_t> payload = packet;
  uint8_t firstByte = kTPFirstByte;
  if (cmpEnabled.load(std::memory_order_relaxed)) {
    uint32_t cmpLength = kCmpBufferSize;
    if (compressor_.CompressPacket(packet, cmpBuf_, &cmpLength, &flows_) &&
        cmpLength <= kCmpBufferSize) {
      payload = std::span<const uint8_t>(cmpBuf_, cmpLength);
      firstByte = kTPFirstByteCompressed;
    }
  }
  const uint32_t size = static_cast<uint32_t>(payload.size()) + kTPHeaderSize;
  uint8_t* block = velm::BeginMessage(sendBuf_, size);
  if (block == nullptr) return false;
  velm::MessageWriter w(block, size);
  w.U8(firstByte);
  w.U8(MT_DATA);
  w.U16(static_cast<uint16_t>(size));
  w.Bytes(payload.data(), static_cast<uint32_t>(payload.size()));
  if (!velm::EndMessage(sendBuf_, w, size) || !SendSendBuffer()) return false;
  pktSent.fetch_add(1, std::memory_order_relaxed);
  bytesSent.fetch_add(packet.size(), std::memory_order_relaxed);
  if (firstByte == kTPFirstByteCompressed) {
    pktSentCmp.fetch_add(1, std::memory_order_relaxed);
    bytesSaved.fetch_add(packet.size() - payload.size(), std::memory_order_relaxed);
  }
  return true;
}

void VelmProto::Handle_MT_DATA(std::span<const uint8_t> msg) {
  // A reassembled DATA message carries its packet after the longer header;
  // ProcessInPacket wants exactly 4 bytes of room in front of it.
  const uint32_t offset = TPBodyOffset(msg[0]);
  if (msg.size() < offset) return;
  const size_t room = offset - kTPHeaderSize;
  const size_t length = msg.size() - room;
  if (length > 0xffff) return;
  ProcessInPacket(msg.data() + room, static_cast<uint16_t>(length),
                  (TPFlagsOf(msg[0]) & kTPFlagCompressed) != 0);
}

bool VelmProto::ProcessInPacket(const uint8_t* message, uint16_t length, bool compressed) {
  if (length <= kTPHeaderSize) {
    VQLOG(LOG_D, "Pkt-UH State[%s][%u - %u - %u]", ProtoStateName(GetState()), 0u, length, 0u);
    return true;
  }
  std::span<const uint8_t> packet(message + kTPHeaderSize, length - kTPHeaderSize);
  if (compressed) {
    uint32_t outLength = kDecompressCapacity;
    if (!compressor_.Decompress(packet, decmpBuf_ + kTPHeaderSize, &outLength) ||
        outLength > kDecompressCapacity) {
      VQLOG(LOG_W, "Z-Packet-D len<%u>", length);
      return true;
    }
    pktRecvCmp.fetch_add(1, std::memory_order_relaxed);
    if (outLength > packet.size())
      bytesGained.fetch_add(outLength - packet.size(), std::memory_order_relaxed);
    packet = std::span<const uint8_t>(decmpBuf_ + kTPHeaderSize, outLength);
  }
  const uint8_t ipVersion = IpVersionOf(packet);
  const uint32_t minimum = ipVersion == 4 ? kIpv4Header : kIpv6Header;
  if ((ipVersion != 4 && ipVersion != 6) || packet.size() < minimum) {
    VQLOG(LOG_D, "Pkt-UH State[%s][%u - %u - %zu]", ProtoStateName(GetState()), ipVersion,
          length, packet.size());
    return true;
  }
  if (!PassesIn(packet, ipVersion)) {
    VQLOG(LOG_D, "Pkt-D State[%s] flow<%u>", ProtoStateName(GetState()), flowOn.load() ? 1u : 0u);
    return true;
  }
  pktRecv.fetch_add(1, std::memory_order_relaxed);
  bytesRecv.fetch_add(packet.size(), std::memory_order_relaxed);
  host_->WriteTun(packet.data(), static_cast<uint32_t>(packet.size()));
  return true;
}

void VelmProto::Handle_MT_ECHO_REQ(std::span<const uint8_t> msg) {
  SpanReader body = velm::BodyReader(msg);
  std::span<const uint8_t> echo;
  uint32_t timestamp = 0, id = 0;
  SpanReader fields = body;
  if (!body.ReadSpan(8, &echo) || !fields.ReadU32BE(&timestamp) || !fields.ReadU32BE(&id))
    return ProtocolError("ECHO_REQ:Short message");
  // The appliance may send these as fast as we read: one line a second.
  uint64_t count = 0;
  if (Logger::IsOn(LOG_D) && echoLog_.Count(&count))
    VQLOG(LOG_D, "timestamp<%lu> id<%lu> held back[%llu]", static_cast<unsigned long>(timestamp),
          static_cast<unsigned long>(id), static_cast<unsigned long long>(count - 1));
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
  // A channel given up (its error path, or never started) keeps its keys
  // but has no socket: packets sent to it would be lost.
  if (!espEnabled.load()) {
    VQLOG(LOG_W, "EspResume refused: ESP not enabled");
    return;
  }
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

void VelmProto::UpdateEspMtu(uint16_t mtu) {
  VQLOG(LOG_D, "Esp[%u] Mtu[%u --> %u]", espEnabled.load() ? 1u : 0u, tunnelMtu.load(), mtu);
  if (!espEnabled.load()) return;
  if (version.load() == kProtoVersion11) {
    // The channel takes an in-MTU within 1200..1500 and recomputes its own;
    // its ESP MTU is the value from here on, in range or not.
    esp_.SetInMtu(mtu);
    mtu = esp_.GetEspMtu();
  }
  tunnelMtu.store(mtu);
  host_->UpdateMtu(mtu);
}
