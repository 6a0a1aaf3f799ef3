// The ESP channel fed arbitrary bytes. Byte 0 picks what the rest is:
//   0: a raw datagram from the network (Receive);
//   1: a control message the appliance sealed properly (Receive);
//   2: an outbound IPv4 packet from the tun device (SendPacket);
//   3: an outbound IPv6 packet (SendPacket6).
// Invariants: no datagram the channel writes exceeds its buffer, an echo
// request is answered once with the bytes it declares and holds (never more),
// no packet part leaves
// above the ESP MTU, and every locally made ICMP answer has valid checksums.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "common/log.h"
#include "esp_support.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

FakeEspHost* Running() {
  static std::unique_ptr<FakeEspHost> host;
  if (!host || host->esp->GetState() != EspState::EspRun) {
    host = std::make_unique<FakeEspHost>();
    host->Prepare(3, 0);
    Check(host->StartChannel());
  }
  host->espWrites.clear();
  host->tunWrites.clear();
  return host.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (Logger::Instance().SetLogLevel(LOG_E), true);
  (void)quiet;
  if (size < 1 || size > 4096) return 0;
  FakeEspHost* host = Running();
  Esp& esp = *host->esp;
  const EspBytes rest(data + 1, data + size);
  const uint16_t mtuBefore = esp.GetEspMtu();
  switch (data[0] % 4) {
    case 0: {
      EspBytes datagram = rest;
      Check(esp.Receive(datagram));
      break;
    }
    case 1: {
      if (rest.size() > 1500) return 0;
      EspBytes sealed = host->PeerSeal(rest, Esp::kNextControl);
      Check(esp.Receive(sealed));
      // An echo request is answered with its own bytes, as many as it
      // declares and holds: the peer may probe above our ESP MTU, and
      // anything up to 1500 bytes fits the datagram buffer.
      const auto answers = host->Controls(Esp::CTRL_ECHO_RSP);
      const bool echo = rest.size() >= 4 && rest[0] == Esp::CTRL_ECHO_REQ;
      const size_t declared = echo ? size_t(rest[2] << 8 | rest[3]) : 0;
      const size_t carried = declared < rest.size() ? declared : rest.size();
      Check(answers.size() == (echo && carried >= 4 ? 1u : 0u));
      for (const PeerDatagram& d : answers) {
        Check(d.payload.size() == carried);
        Check(d.payload[0] == Esp::CTRL_ECHO_RSP && (d.payload[2] << 8 | d.payload[3]) == int(carried));
        Check(std::equal(d.payload.begin() + 4, d.payload.end(), rest.begin() + 4));
      }
      break;
    }
    case 2:
    case 3: {
      if (rest.empty()) return 0;
      if (data[0] % 4 == 2)
        esp.SendPacket(rest);
      else
        esp.SendPacket6(rest);
      for (const PeerDatagram& d : host->espWrites) {
        Check(d.opened);
        Check(d.payload.size() <= mtuBefore);
      }
      for (const EspBytes& m : host->tunWrites) {
        if ((m[0] >> 4) == 4) {
          Check(InternetChecksum(m.data(), 20) == 0);
          Check(InternetChecksum(m.data() + 20, m.size() - 20) == 0);
        } else {
          uint32_t pseudo = 0;
          for (size_t i = 8; i < 40; i += 2) pseudo += static_cast<uint32_t>(m[i] << 8 | m[i + 1]);
          pseudo += static_cast<uint32_t>(m.size() - 40) + 58;
          Check(InternetChecksum(m.data() + 40, m.size() - 40, pseudo) == 0);
        }
      }
      break;
    }
  }
  for (const PeerDatagram& d : host->espWrites) Check(d.raw.size() <= Esp::kBufferSize);
  return 0;
}
