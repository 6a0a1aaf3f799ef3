/*
 * Moves IP packets for one connection. Client DATA bodies are decompressed when needed, checked to
 * be exactly one IP packet, and written to the tun device. Packets read from the tun device go
 * first to the ESP hook, then are sent as LZ4 blocks or plain DATA in the caller's MessageWriter
 * batch. The two preallocated buffers are reused for every packet, and every outcome is tallied in
 * counters_.
 */
#include "tools/appliance/dataplane.h"

#include <lz4.h>

#include "common/spanreader.h"

namespace appliance {
namespace {
// The largest body under a 16-bit length once the header is taken off; packet_ and block_ are both
// this size.
constexpr size_t kMaxPacket = 0xffff - kHeaderSize;
// The client decompresses into 1517 bytes: larger packets go uncompressed.
constexpr size_t kClientDecompressCapacity = 1517;
}  // namespace

// For IPv4 the length is read at offset 2 and must be at least 20. For IPv6 the payload length at
// offset 4 gets 40 added, so a payload of 20 declares 60 and a payload field of 0 declares 40.
std::optional<size_t> DeclaredIpLength(std::span<const uint8_t> bytes) {
  SpanReader r(bytes);
  uint8_t first = 0;
  if (!r.PeekU8(&first)) return std::nullopt;
  uint16_t length = 0;
  if (first >> 4 == 4) {
    if (bytes.size() < 20 || !(r.Skip(2) && r.ReadU16BE(&length)) || length < 20) return std::nullopt;
    return length;
  }
  if (first >> 4 == 6) {
    if (bytes.size() < 40 || !(r.Skip(4) && r.ReadU16BE(&length))) return std::nullopt;
    return size_t{length} + 40;
  }
  return std::nullopt;
}

DataPlane::DataPlane(TunDevice* tun, EspHook* esp, Report& report)
    : tun_(tun), esp_(esp), report_(report), packet_(kMaxPacket), block_(kMaxPacket) {}

void DataPlane::SetCompression(bool lz4, std::optional<uint32_t> compressFrom) {
  lz4_ = lz4;
  compressFrom_ = compressFrom;
}

void DataPlane::FromClient(const Message& m) {
  std::span<const uint8_t> packet = m.body;
  if (m.flags & kFlagCompressed) {
    // The session reports the unagreed flag, so here the packet is only counted as dropped.
    if (!lz4_) {  // the session reports the unagreed flag itself
      ++counters_.dropped;
      return;
    }
    // Output is capped at packet_'s size; n <= 0 means malformed input or output over that cap.
    const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(m.body.data()),
                                      reinterpret_cast<char*>(packet_.data()), static_cast<int>(m.body.size()),
                                      static_cast<int>(packet_.size()));
    if (n <= 0) {
      report_.Violation("compressed DATA of %zu bytes does not decompress", m.body.size());
      ++counters_.dropped;
      return;
    }
    ++counters_.compressedIn;
    packet = std::span<const uint8_t>(packet_).first(static_cast<size_t>(n));
  }
  const std::optional<size_t> declared = DeclaredIpLength(packet);
  // The declared length must equal the body exactly, so trailing bytes or two packets in one DATA
  // are refused.
  if (!declared || *declared != packet.size()) {
    report_.Violation("DATA of %zu bytes is not one IP packet (declares %zu)", packet.size(),
                      declared.value_or(0));
    ++counters_.dropped;
    return;
  }
  ToResources(packet);
}

bool DataPlane::ToResources(std::span<const uint8_t> packet) {
  // With no open tun device, or when the write fails, the packet is counted as dropped and false
  // goes back to the caller.
  if (!Forwarding() || !tun_->Write(packet)) {
    ++counters_.dropped;
    return false;
  }
  ++counters_.toTun;
  counters_.toTunBytes += packet.size();
  return true;
}

// Each packet is offered to the ESP hook first, then compression is tried, then plain DATA. The
// ESP batch is flushed once at the end of the call.
size_t DataPlane::FromResources(MessageWriter& w, size_t maxPackets) {
  if (!Forwarding()) return 0;
  size_t count = 0;
  while (count < maxPackets) {
    const int n = tun_->Read(packet_);
    if (n <= 0) break;
    ++count;
    const std::span<const uint8_t> packet = std::span<const uint8_t>(packet_).first(static_cast<size_t>(n));
    ++counters_.fromTun;
    counters_.fromTunBytes += packet.size();
    if (esp_ && esp_->ToClient(packet)) {
      ++counters_.viaEsp;
      continue;
    }
    // Compression applies only between compressFrom bytes and the client's 1517-byte decompress
    // limit.
    if (lz4_ && compressFrom_ && packet.size() >= *compressFrom_ && packet.size() <= kClientDecompressCapacity) {
      // Only a block smaller than the packet is worth sending.
      const int c = LZ4_compress_default(reinterpret_cast<const char*>(packet.data()),
                                         reinterpret_cast<char*>(block_.data()), static_cast<int>(packet.size()),
                                         static_cast<int>(packet.size() - 1));
      if (c > 0) {
        ++counters_.compressedOut;
        w.AddData(std::span<const uint8_t>(block_).first(static_cast<size_t>(c)), kFlagCompressed);
        continue;
      }
    }
    // Only a failed plain AddData is counted as dropped.
    if (!w.AddData(packet, 0)) ++counters_.dropped;
  }
  if (esp_) esp_->FlushToClient();
  return count;
}

}  // namespace appliance
