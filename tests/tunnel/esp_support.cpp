/*
 * Gives the ESP tests a channel whose written datagrams can be opened and answered inside the
 * test. MakeChannelConfig produces two configurations with crossed keys and SPIs: the channel gets
 * one, and the peer EspCrypto in FakeEspHost gets the other. FakeEspHost::WriteEsp records each
 * datagram and opens it with the peer's keys. For NAT probes and echo requests it seals an answer
 * and passes it straight back through Esp::Receive before returning, so a start's probing
 * completes inside Esp::Start. Prepare must come before StartChannel, because it installs the keys
 * on both sides. The packet builders fill in correct headers and checksums.
 */
#include "esp_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "tunnel/clientconfig.h"

namespace {

// Key bytes per direction: 16 when calg is 1 or 3, 32 for any other value.
uint32_t KeyLength(uint32_t calg) { return calg == 1 || calg == 3 ? 16 : 32; }

// Length of each second key part for suites that are not gcm, chosen by halg; 0 and any value
// above 4 fall to the default of 64.
uint32_t MacLength(uint32_t halg) {
  switch (halg) {
    case 1: return 16;
    case 2: return 20;
    case 3: return 32;
    case 4: return 48;
    default: return 64;
  }
}

// The family, port (converted to network order) and len all follow the ipv6 flag, so the text must
// be an address literal of that family.
SockAddrBuf Address(bool ipv6, const char* text, uint16_t port) {
  SockAddrBuf a;
  if (ipv6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    inet_pton(AF_INET6, text, &in6->sin6_addr);
    a.len = sizeof(sockaddr_in6);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&a.addr);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    inet_pton(AF_INET, text, &in->sin_addr);
    a.len = sizeof(sockaddr_in);
  }
  return a;
}

}  // namespace

// The key is laid out as two kl-byte keys followed by two second-byte parts, and the mirror swaps
// each pair so that what one side uses for sending the other uses for receiving. Example: calg 3,
// halg 0 gives kl 16, second 4 and a 40-byte key; the mirror is bytes 16..31, then 0..15, then
// 36..39, then 32..35.
void MakeChannelConfig(uint32_t calg, uint32_t halg, EspConfig* config, EspConfig* mirror) {
  const bool gcm = calg >= 3;
  const uint32_t kl = KeyLength(calg);
  const uint32_t second = gcm ? 4 : MacLength(halg);
  EspBytes key(2 * kl + 2 * second);
  // The fill depends on calg and halg, so each suite gets different but repeatable bytes.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + calg + halg);
  EspBytes swapped(key.size());
  std::memcpy(swapped.data(), key.data() + kl, kl);
  std::memcpy(swapped.data() + kl, key.data(), kl);
  std::memcpy(swapped.data() + 2 * kl, key.data() + 2 * kl + second, second);
  std::memcpy(swapped.data() + 2 * kl + second, key.data() + 2 * kl, second);
  // Reset comes first so that a second Prepare leaves nothing from the earlier configuration.
  for (EspConfig* c : {config, mirror}) {
    c->Reset();
    c->calg = calg;
    c->halg = halg;
    c->mode = 2;
    c->port = 4500;
    c->doKPrb = true;
    c->doEsp = true;
  }
  // The SPIs are stored in network order and crossed, so the mirror's send SPI is the channel's
  // receive SPI and the reverse.
  const uint32_t in = htonl(0x11111111), out = htonl(0x22222222);
  config->rcvSpi = mirror->sndSpi = in;
  config->sndSpi = mirror->rcvSpi = out;
  config->key.Assign(key.data(), key.size());
  mirror->key.Assign(swapped.data(), swapped.size());
}

// owner is declared before esp in the class, so it is already constructed when Esp receives its
// address.
FakeEspHost::FakeEspHost() : esp(std::make_unique<Esp>(&owner, this)) {}

// One function-local instance is shared by every FakeEspHost.
ClientConfig& FakeEspHost::GetClientConfig() {
  static ClientConfig unused;
  return unused;
}

// Re-initialising the peer here means a repeated Prepare, as a restart does, leaves both sides
// holding the same new keys.
void FakeEspHost::Prepare(uint32_t calg, uint32_t halg, bool v6) {
  ipv6 = v6;
  MakeChannelConfig(calg, halg, &tunnelConfig.espConfig, &peerConfig);
  peer.Init(peerConfig);
}

bool FakeEspHost::StartChannel() {
  esp->SetEspAddress(Address(ipv6, ipv6 ? "::1" : "127.0.0.1", 40000), 40000,
                     Address(ipv6, ipv6 ? "::1" : "127.0.0.1", 4500), 4500);
  return esp->Start();
}

// The buffer has room beyond Esp::kBufferSize for Encap's additions. The payload goes at the
// peer's payload offset, and the buffer is cut to the sealed length that Encap returns.
EspBytes FakeEspHost::PeerSeal(const EspBytes& payload, uint8_t nextHeader) {
  EspBytes buffer(Esp::kBufferSize + 64);
  if (!payload.empty())
    std::memcpy(buffer.data() + peer.PayloadOffset(), payload.data(), payload.size());
  const uint32_t n = peer.Encap(buffer, static_cast<uint32_t>(payload.size()), nextHeader);
  buffer.resize(n);
  return buffer;
}

// writesLeft counts down: with 3, writes one to three succeed, and the fourth finds 0, sets
// writeOk false and fails. Every later write also fails until the test restores writeOk. Refused
// datagrams are not recorded.
bool FakeEspHost::WriteEsp(const uint8_t* datagram, uint32_t length) {
  PeerDatagram d;
  d.raw.assign(datagram, datagram + length);
  if (writesLeft == 0) writeOk = false;
  if (writesLeft > 0) --writesLeft;
  if (!writeOk) return false;
  EspBytes copy = d.raw;
  // Datagrams of one byte, such as keep-alives, are not decapsulated; an end of 0 marks a datagram
  // as not opened.
  const uint32_t end = length > 1 ? peer.Decap(copy, &d.nextHeader) : 0;
  if (end != 0) {
    d.opened = true;
    d.payload.assign(copy.begin() + peer.PayloadOffset(), copy.begin() + end);
  }
  // The request is recorded before any answer is fed back, so it comes before the answer's effects
  // in espWrites.
  espWrites.push_back(d);
  if (d.opened && d.nextHeader == Esp::kNextControl && !d.payload.empty()) {
    const uint8_t type = d.payload[0];
    EspBytes answer;
    // NAT probes are returned unchanged. An echo request becomes a response with the same bytes,
    // but only when answerEchoAt is 0 or equals its length.
    if ((type == Esp::CTRL_NAT11 || type == Esp::CTRL_NAT12) && answerNat) answer = d.payload;
    if (type == Esp::CTRL_ECHO_REQ && answerEcho &&
        (answerEchoAt == 0 || answerEchoAt == d.payload.size())) {
      answer = d.payload;
      answer[0] = Esp::CTRL_ECHO_RSP;
    }
    if (!answer.empty()) {
      EspBytes sealed = PeerSeal(answer, Esp::kNextControl);
      // Receive runs inside this write, so the channel sees the answer before WriteEsp returns.
      esp->Receive(sealed);
    }
  }
  // onWrite runs after any answer has been handled and sees the recorded datagram.
  if (onWrite) onWrite(espWrites.back());
  return true;
}

std::vector<PeerDatagram> FakeEspHost::Controls(uint8_t type) const {
  std::vector<PeerDatagram> out;
  for (const PeerDatagram& d : espWrites)
    if (d.opened && d.nextHeader == Esp::kNextControl && !d.payload.empty() &&
        d.payload[0] == type)
      out.push_back(d);
  return out;
}

// Adds big-endian 16-bit words to sum; an odd last byte counts as the high half of a word. Carries
// are then folded back in and the result is complemented.
uint16_t InternetChecksum(const uint8_t* bytes, size_t n, uint32_t sum) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
  if (n % 2) sum += static_cast<uint32_t>(bytes[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// hl must be a multiple of 4, since the header length field stores hl / 4, and length must be at
// least hl. Bytes 10 and 11 are still zero when the checksum is taken over the header only.
EspBytes Ipv4Packet(uint32_t length, uint16_t flagsOffset, const EspBytes& options) {
  const uint32_t hl = 20 + static_cast<uint32_t>(options.size());
  EspBytes p(length);
  for (uint32_t i = hl; i < length; ++i) p[i] = static_cast<uint8_t>(i * 3);
  p[0] = static_cast<uint8_t>(0x40 | (hl / 4));
  p[2] = static_cast<uint8_t>(length >> 8);
  p[3] = static_cast<uint8_t>(length);
  p[4] = 0x12;
  p[5] = 0x34;
  p[6] = static_cast<uint8_t>(flagsOffset >> 8);
  p[7] = static_cast<uint8_t>(flagsOffset);
  p[8] = 64;
  p[9] = 17;
  const uint8_t src[4] = {10, 0, 0, 2}, dst[4] = {10, 1, 0, 9};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  if (!options.empty()) std::memcpy(&p[20], options.data(), options.size());
  const uint16_t c = InternetChecksum(p.data(), hl);
  p[10] = static_cast<uint8_t>(c >> 8);
  p[11] = static_cast<uint8_t>(c);
  return p;
}

// The payload length goes in bytes 4-5, next header 17 and hop limit 64; the payload bytes count
// up in steps of 5.
EspBytes Ipv6Packet(uint32_t payload) {
  EspBytes p(40 + payload);
  for (uint32_t i = 40; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 5);
  p[0] = 0x60;
  p[4] = static_cast<uint8_t>(payload >> 8);
  p[5] = static_cast<uint8_t>(payload);
  p[6] = 17;
  p[7] = 64;
  inet_pton(AF_INET6, "fd00::2", &p[8]);
  inet_pton(AF_INET6, "fd00::1:9", &p[24]);
  return p;
}
