// The simulator's data plane for one connection: DATA bodies from the client
// go to the tun device (LZ4 blocks decompressed when LZ4 was agreed), packets
// read from the tun device go back to the client over the ESP peer when it
// takes them, else as DATA in the session's write batch (LZ4-compressed when
// the scenario asks for it and LZ4 was agreed).
//
// Every DATA body must be one whole IP packet (version 4 or 6, its own length
// field matching the body); anything else is the client's framing fault and
// is reported as a violation. Buffers are made once; the packet path does not
// allocate once the write batch has grown. Single-threaded, like the session.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tools/appliance/hooks.h"
#include "tools/appliance/report.h"
#include "tools/appliance/tundevice.h"
#include "tools/appliance/wire.h"

namespace appliance {

// The length an IP packet declares for itself (IPv4 total length, IPv6
// payload length + 40), or nothing when the bytes do not begin a packet of
// version 4 or 6 with a header that fits.
std::optional<size_t> DeclaredIpLength(std::span<const uint8_t> bytes);

struct DataCounters {
  uint64_t toTun = 0, toTunBytes = 0;      // packets written to the tun device
  uint64_t fromTun = 0, fromTunBytes = 0;  // packets read from it
  uint64_t viaEsp = 0;                     // of those, sent by the ESP peer
  uint64_t compressedIn = 0, compressedOut = 0;
  uint64_t dropped = 0;                    // bad or undeliverable packets
};

class DataPlane : public PacketSink {
 public:
  // tun and esp may be null (no forwarding, no ESP peer); neither is owned.
  DataPlane(TunDevice* tun, EspHook* esp, Report& report);

  // lz4: LZ4 was agreed; compressFrom: compress packets of at least this many
  // bytes towards the client (nothing: never).
  void SetCompression(bool lz4, std::optional<uint32_t> compressFrom);

  // One DATA message from the client.
  void FromClient(const Message& m);
  // PacketSink: one packet for the tun device (from DATA or the ESP peer).
  bool ToResources(std::span<const uint8_t> packet) override;
  // Reads up to maxPackets packets from the tun device into the batch w (or
  // the ESP peer); the number read.
  size_t FromResources(MessageWriter& w, size_t maxPackets);

  bool Forwarding() const { return tun_ != nullptr && tun_->IsOpen(); }
  int TunFd() const { return Forwarding() ? tun_->Fd() : -1; }
  const DataCounters& Counters() const { return counters_; }

 private:
  TunDevice* tun_;
  EspHook* esp_;
  Report& report_;
  bool lz4_ = false;
  std::optional<uint32_t> compressFrom_;
  DataCounters counters_;
  std::vector<uint8_t> packet_;  // one tun read, or one decompressed packet
  std::vector<uint8_t> block_;   // one compressed packet
};

}  // namespace appliance
