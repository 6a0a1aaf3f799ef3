/*
 * A UDP ESP endpoint for the simulator, built by MakeEspPeer from the scenario's "esp-peer" lines.
 * Offered and Configured key the EspSealer, and only an acknowledged configuration lets data
 * through. OnReadable reads datagram batches, opens each one, answers NAT and echo control probes,
 * and hands data packets to the PacketSink. ToClient seals tun packets into a held batch that
 * FlushToClient sends. The client's address is the source of the last authenticated datagram.
 * Options can mute or close the socket after a number of data packets.
 */
#include "tools/appliance/esppeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <lz4.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <vector>

#include "common/spanreader.h"
#include "tools/appliance/espseal.h"

namespace appliance {
namespace {

// Next-header values: 4 and 41 are the IP protocol numbers for IPv4 and IPv6, 128 is a flag bit
// marking an LZ4 payload, and 255 marks a control message.
constexpr uint8_t kNhIpv4 = 4, kNhIpv6 = 41, kNhCompressed = 128, kNhControl = 255;
constexpr uint8_t kNat11 = 0, kDiscard = 1, kEchoReq = 2, kEchoRsp = 3, kMtu = 4, kNat12 = 5;
constexpr size_t kBatch = 64;
constexpr size_t kMaxDatagram = 2048;
// The decompression limit for a compressed ESP payload.
constexpr size_t kMaxPacket = 1600;
constexpr size_t kDropEventsShown = 8;
// The smallest ESP MTU a client can compute (an in-MTU of 1200 over IPv6
// with the widest IV and ICV): an echo request shorter than it cannot be an
// MTU probe of the channel.
constexpr size_t kSmallestEspMtu = 1100;

// Defaults mean no limit: echoes of any size are answered, NAT probes are answered, and the socket
// is never muted or closed.
struct PeerOptions {
  size_t echoMax = SIZE_MAX;
  bool answerNat = true;
  uint64_t muteAfter = UINT64_MAX;
  uint64_t closeAfter = UINT64_MAX;
  uint16_t mtuMessage = 0;
};

// Answers whether any "esp-peer" line was given.
bool ParseOptions(const std::vector<std::string>& lines, PeerOptions* o, bool* wanted,
                  std::string* error) {
  *wanted = false;
  // Lines whose first word is not "esp-peer" are skipped. "on" only marks the peer as wanted. A
  // numeric option with no number, or an unknown word, fails the whole parse.
  for (const std::string& line : lines) {
    std::istringstream in(line);
    std::string first, word;
    in >> first;
    if (first != "esp-peer") continue;
    *wanted = true;
    in >> word;
    uint64_t n = 0;
    if (word == "on") {
      continue;
    } else if (word == "no-nat") {
      o->answerNat = false;
    } else if ((word == "echo-max" || word == "mute-after" || word == "close-after" ||
                word == "mtu") &&
               (in >> n)) {
      if (word == "echo-max") o->echoMax = n;
      if (word == "mute-after") o->muteAfter = n;
      if (word == "close-after") o->closeAfter = n;
      // Truncated to 16 bits: 70000 becomes 4464.
      if (word == "mtu") o->mtuMessage = static_cast<uint16_t>(n);
    } else {
      *error = "bad esp-peer line: " + line;
      return false;
    }
  }
  return true;
}

class EspPeer : public EspHook {
 public:
  // mode_ comes from the scenario until Offered replaces it.
  EspPeer(const HookContext& ctx, PeerOptions options)
      : report_(ctx.report), options_(options), mode_(ctx.scenario.esp.mode) {}
  ~EspPeer() override {
    if (fd_ >= 0) close(fd_);
  }

  // Only a literal address is accepted; the parse that succeeds picks the socket family.
  bool Bind(const std::string& listen, uint16_t port, std::string* error) {
    sockaddr_storage a{};
    socklen_t len = 0;
    auto* in4 = reinterpret_cast<sockaddr_in*>(&a);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
    if (inet_pton(AF_INET, listen.c_str(), &in4->sin_addr) == 1) {
      in4->sin_family = AF_INET;
      in4->sin_port = htons(port);
      len = sizeof(*in4);
    } else if (inet_pton(AF_INET6, listen.c_str(), &in6->sin6_addr) == 1) {
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(port);
      len = sizeof(*in6);
    } else {
      *error = "esp peer: listen address is not a literal: " + listen;
      return false;
    }
    fd_ = socket(a.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    // Simulators of consecutive tests follow each other on the same port.
    if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // Room for bursts at full rate (as far as the host's maximum allows), so
    // that a benchmark measures the client and not this socket's drops.
    const int room = 4 << 20;
    if (fd_ >= 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &room, sizeof(room));
      setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &room, sizeof(room));
    }
    // A failed socket call and a failed bind share one error; local_ is kept for the NAT answers.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0) {
      *error = std::string("esp peer: cannot bind UDP port: ") + strerror(errno);
      return false;
    }
    local_ = a;
    localLen_ = len;
    report_.Event("esp-peer listening port=%u", port);
    return true;
  }

  // A failed Init is only reported, which leaves the sealer not ready. Sending stays off until
  // Configured sees an ack.
  void Offered(const EspSpec& desc, std::span<const uint8_t> key, bool v11) override {
    v11_ = v11;
    mode_ = desc.mode;
    std::string error;
    if (!sealer_.Init(desc.cipher, desc.hmac, key, desc.spiIn, desc.spiOut, &error))
      report_.Event("esp-drop why=config-%s", error.c_str());
    running_ = false;
    probes_ = 0;
  }

  void Configured(const EspSpec& desc, std::span<const uint8_t> key, bool v11, bool acked) override {
    // Keys the sealer here if Offered was not called first; an unacknowledged configuration clears
    // every piece of connection state.
    if (!sealer_.Ready()) Offered(desc, key, v11);
    running_ = acked && sealer_.Ready();
    if (!acked) Forget();
  }

  int Fd() const override { return fd_; }

  // The headers are rebuilt on every call because recvmmsg writes msg_namelen and msg_len back
  // into them.
  void OnReadable(PacketSink& sink) override {
    // One batch with one recvmmsg, so that the simulator keeps up with the
    // client it measures.
    for (size_t i = 0; i < kBatch; ++i) {
      inIov_[i] = {inBuf_[i].data(), kMaxDatagram};
      inHeaders_[i] = {};
      inHeaders_[i].msg_hdr.msg_name = &from_[i];
      inHeaders_[i].msg_hdr.msg_namelen = sizeof(from_[i]);
      inHeaders_[i].msg_hdr.msg_iov = &inIov_[i];
      inHeaders_[i].msg_hdr.msg_iovlen = 1;
    }
    // An error or an empty socket gives n <= 0, and then nothing is handled.
    const int n = recvmmsg(fd_, inHeaders_.data(), kBatch, MSG_DONTWAIT, nullptr);
    // Handle can close the socket partway through the batch (close-after), and then the rest of
    // the batch is skipped.
    for (int i = 0; i < n && fd_ >= 0; ++i) {
      // Muted datagrams are still read, so the socket keeps draining.
      if (muted_) continue;  // read and lost, as on a dead path
      Handle(std::span<const uint8_t>(inBuf_[i].data(), inHeaders_[i].msg_len), from_[i],
             inHeaders_[i].msg_hdr.msg_namelen, sink);
    }
    FlushToClient();
  }

  // Answering false makes DataPlane send the packet as DATA instead.
  bool ToClient(std::span<const uint8_t> packet) override {
    if (!running_ || suspended_ || muted_ || clientLen_ == 0 || packet.empty()) return false;
    const bool ipv6 = (packet[0] >> 4) == 6;
    // Unless mode_ is 2, only UDP packets go over ESP.
    if (mode_ != 2 && !IsUdp(packet, ipv6)) return false;
    // A full batch is sent before the next packet is sealed into slot held_.
    if (held_ == kBatch) FlushToClient();
    if (!sealer_.Seal(packet, ipv6 ? kNhIpv6 : kNhIpv4, &outBuf_[held_])) return false;
    ++held_;
    ++out_;
    return true;
  }

  // sendmmsg may send only part of the batch, so each pass rebuilds headers from the first unsent
  // packet; a failed call stops the loop.
  void FlushToClient() override {
    size_t sent = 0;
    while (sent < held_ && fd_ >= 0 && clientLen_ != 0) {
      for (size_t i = sent; i < held_; ++i) {
        outIov_[i] = {outBuf_[i].data(), outBuf_[i].size()};
        outHeaders_[i] = {};
        outHeaders_[i].msg_hdr.msg_name = &client_;
        outHeaders_[i].msg_hdr.msg_namelen = clientLen_;
        outHeaders_[i].msg_hdr.msg_iov = &outIov_[i];
        outHeaders_[i].msg_hdr.msg_iovlen = 1;
      }
      const int n = sendmmsg(fd_, outHeaders_.data() + sent, static_cast<unsigned>(held_ - sent), 0);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    // Unsent packets are taken back out of out_ and cost one drop event, however many there were.
    if (sent < held_) {
      out_ -= held_ - sent;
      Drop("send");
    }
    held_ = 0;
  }

  void Suspend(bool suspended) override { suspended_ = suspended; }

  uint64_t Probes() const override { return probes_; }

  void ConnectionEnded() override {
    report_.Event("esp-stats in=%llu out=%llu keepalives=%llu drops=%llu above-mtu=%llu",
                  static_cast<unsigned long long>(in_), static_cast<unsigned long long>(out_),
                  static_cast<unsigned long long>(keepalives_),
                  static_cast<unsigned long long>(drops_),
                  static_cast<unsigned long long>(aboveMtu_));
    Forget();
  }

 private:
  static bool IsUdp(std::span<const uint8_t> packet, bool ipv6) {
    // Reads protocol 17 at the IPv6 next-header offset 6 or the IPv4 protocol offset 9; IPv6
    // extension headers are not followed.
    return ipv6 ? packet.size() > 6 && packet[6] == 17 : packet.size() > 9 && packet[9] == 17;
  }

  // The totals in_, out_, keepalives_, drops_ and aboveMtu_ are kept, so each esp-stats event
  // shows totals since the peer was made.
  void Forget() {
    held_ = 0;
    sealer_.Clear();
    running_ = suspended_ = muted_ = false;
    clientLen_ = 0;
    dataIn_ = 0;
    probes_ = 0;
    mtuSent_ = false;
    probedMtu_ = SIZE_MAX;
  }

  bool SendTo(const std::vector<uint8_t>& d) {
    // Control replies go out after queued data, never ahead of it.
    FlushToClient();  // behind the packets already gathered
    return sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&client_), clientLen_) ==
           static_cast<ssize_t>(d.size());
  }

  void Drop(const char* why) {
    // Every drop is counted, but only the first eight raise an event.
    if (drops_++ < kDropEventsShown) report_.Event("esp-drop why=%s", why);
  }

  void Handle(std::span<const uint8_t> d, const sockaddr_storage& from, socklen_t fromLen,
              PacketSink& sink) {
    // A one-byte datagram is a keepalive when it is 0xFF, and only the first one raises an event;
    // any other single byte is ignored.
    if (d.size() == 1) {
      if (d[0] == 0xFF && keepalives_++ == 0) report_.Event("esp-keepalive");
      return;
    }
    std::vector<uint8_t>& payload = payload_;
    uint8_t nh = 0;
    const EspSealer::OpenResult r = sealer_.Open(d, &payload, &nh);
    if (r != EspSealer::OpenResult::kOk) return Drop(EspSealer::ResultName(r));
    // Only an authenticated datagram says where the client is.
    client_ = from;
    clientLen_ = fromLen;
    if (nh == kNhControl) return Control(payload);
    // The low six bits give the protocol, and bit 7 is the compression flag.
    const uint8_t proto = nh & 0x3F;
    if (proto != kNhIpv4 && proto != kNhIpv6) return Drop("next-header");
    // Data before the ack is dropped, while control messages above are still answered.
    if (!running_) return Drop("before-ack");
    std::span<const uint8_t> packet = payload;
    if (nh & kNhCompressed) {
      plain_.resize(kMaxPacket);
      const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(payload.data()),
                                        reinterpret_cast<char*>(plain_.data()),
                                        static_cast<int>(payload.size()),
                                        static_cast<int>(plain_.size()));
      if (n <= 0) return Drop("lz4");
      packet = std::span<const uint8_t>(plain_).first(static_cast<size_t>(n));
    }
    ++in_;
    // Every oversize packet is counted, but only the first one is reported as a violation.
    if (packet.size() > probedMtu_ && aboveMtu_++ == 0)
      report_.Violation("ESP packet of %zu bytes above the MTU probe of %zu", packet.size(),
                        probedMtu_);
    sink.ToResources(packet);
    // The configured MTU message goes out once, after the first data packet.
    if (++dataIn_ == 1 && options_.mtuMessage != 0 && !mtuSent_) SendMtuMessage();
    // With mute-after 100, datagrams after the 100th data packet are read and discarded, and
    // ToClient refuses packets.
    if (dataIn_ >= options_.muteAfter && !muted_) {
      muted_ = true;
      report_.Event("esp-muted");
    }
    if (dataIn_ >= options_.closeAfter && fd_ >= 0) {
      // The port is gone: the host answers the client's datagrams with ICMP
      // port unreachable.
      close(fd_);
      fd_ = -1;
      muted_ = true;
      report_.Event("esp-closed");
    }
  }

  void Control(std::vector<uint8_t>& m) {
    SpanReader r(m);
    uint8_t type = 0;
    uint16_t length = 0;
    // The header is type, one skipped byte, then a 16-bit length.
    if (!r.ReadU8(&type) || !r.Skip(1) || !r.ReadU16BE(&length)) return Drop("control-short");
    switch (type) {
      case kNat11:
      case kNat12: {
        // NAT probes are 16 bytes (kNat11) or 48 bytes (kNat12). The answer is written over the
        // request in place, and only its first size bytes are sent.
        const size_t size = type == kNat11 ? 16 : 48;
        if (m.size() < size) return Drop("nat-short");
        ++probes_;
        report_.Event("esp-nat-probe type=%u", type);
        // With no-nat the probe is still counted but gets no answer.
        if (!options_.answerNat) return;
        FillNatAnswer(type, &m);
        Reply(std::span<const uint8_t>(m.data(), size));
        return;
      }
      case kEchoReq: {
        ++probes_;
        // The length field must equal the datagram size, and the datagram must not be longer than
        // echo-max.
        const bool answer = m.size() <= options_.echoMax && length == m.size();
        report_.Event("esp-echo len=%zu answered=%u", m.size(), answer ? 1u : 0u);
        if (!answer) return;
        // An appliance takes every echo request for the MTU probe: what it
        // answers is the longest packet it expects of the client.
        probedMtu_ = m.size();
        if (probedMtu_ < kSmallestEspMtu)
          report_.Violation("MTU probe of %zu bytes, below any ESP MTU (%zu)", probedMtu_,
                            kSmallestEspMtu);
        // Only the type byte changes; the rest of the request is sent back.
        m[0] = kEchoRsp;
        Reply(m);
        return;
      }
      case kDiscard:
      case kEchoRsp:
      case kMtu:
        return;
      default:
        return Drop("control-type");
    }
  }

  // The answer carries the ends as the appliance saw them: the client's
  // address and port the datagram came from, and our own.
  void FillNatAnswer(uint8_t type, std::vector<uint8_t>* m) {
    // The 1.1 layout holds IPv4 only: client address at 4, ours at 8, ports big-endian at 12 and
    // 14. An IPv6 end gives only the first 4 bytes of its address.
    auto port = [](const sockaddr_storage& a) {
      return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port
                                           : reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
    };
    auto bytes = [](const sockaddr_storage& a, uint8_t* out, size_t room) {
      std::memset(out, 0, room);
      if (a.ss_family == AF_INET6)
        std::memcpy(out, &reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr, room < 16 ? room : 16);
      else
        std::memcpy(out, &reinterpret_cast<const sockaddr_in*>(&a)->sin_addr, 4);
    };
    uint8_t* p = m->data();
    if (type == kNat11) {
      bytes(client_, p + 4, 4);
      bytes(local_, p + 8, 4);
      p[12] = static_cast<uint8_t>(port(client_) >> 8);
      p[13] = static_cast<uint8_t>(port(client_));
      p[14] = static_cast<uint8_t>(port(local_) >> 8);
      p[15] = static_cast<uint8_t>(port(local_));
      return;
    }
    // The 1.2 layout puts family codes 2 or 10 at 4 and 24 and 16-byte addresses at 8 and 28, with
    // an IPv4 address zero-filled after 4 bytes. Ports sit at 44 and 46, so port 4500 is written
    // as 0x11, 0x94.
    p[4] = client_.ss_family == AF_INET6 ? 10 : 2;
    bytes(client_, p + 8, 16);
    p[24] = local_.ss_family == AF_INET6 ? 10 : 2;
    bytes(local_, p + 28, 16);
    p[44] = static_cast<uint8_t>(port(client_) >> 8);
    p[45] = static_cast<uint8_t>(port(client_));
    p[46] = static_cast<uint8_t>(port(local_) >> 8);
    p[47] = static_cast<uint8_t>(port(local_));
  }

  void Reply(std::span<const uint8_t> control) {
    // An empty sealed result counts as a failure, the same as a short send.
    std::vector<uint8_t> d = sealer_.Seal(control, kNhControl);
    if (d.empty() || !SendTo(d)) Drop("reply-not-sent");
  }

  void SendMtuMessage() {
    mtuSent_ = true;
    const uint16_t v = options_.mtuMessage;
    // Type, zero, length 8, two zero bytes, then the MTU big-endian: 1300 is written as 0x05,
    // 0x14.
    const uint8_t m[8] = {kMtu, 0, 0, 8, 0, 0, static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    Reply(m);
    report_.Event("esp-mtu-sent mtu=%u", v);
  }

  Report& report_;
  PeerOptions options_;
  uint8_t mode_;
  bool v11_ = false;
  int fd_ = -1;
  sockaddr_storage local_{};
  socklen_t localLen_ = 0;
  sockaddr_storage client_{};
  socklen_t clientLen_ = 0;
  EspSealer sealer_;
  // Batches made once: datagrams read with one recvmmsg, and those sealed
  // for the client until FlushToClient.
  std::vector<std::vector<uint8_t>> inBuf_ =
      std::vector<std::vector<uint8_t>>(kBatch, std::vector<uint8_t>(kMaxDatagram));
  std::vector<sockaddr_storage> from_ = std::vector<sockaddr_storage>(kBatch);
  std::vector<iovec> inIov_ = std::vector<iovec>(kBatch), outIov_ = std::vector<iovec>(kBatch);
  std::vector<mmsghdr> inHeaders_ = std::vector<mmsghdr>(kBatch), outHeaders_ = std::vector<mmsghdr>(kBatch);
  std::vector<std::vector<uint8_t>> outBuf_ = std::vector<std::vector<uint8_t>>(kBatch);
  size_t held_ = 0;
  std::vector<uint8_t> payload_, plain_;
  bool running_ = false, suspended_ = false, muted_ = false, mtuSent_ = false;
  uint64_t in_ = 0, out_ = 0, keepalives_ = 0, drops_ = 0, dataIn_ = 0, aboveMtu_ = 0, probes_ = 0;
  size_t probedMtu_ = SIZE_MAX;  // the last MTU probe answered
};

}  // namespace

// Gives null with no error when no line asks for the peer or the scenario grants no ESP. Gives
// null with an error when the options do not parse or the port cannot be bound.
std::unique_ptr<EspHook> MakeEspPeer(const HookContext& ctx, std::string* error) {
  PeerOptions options;
  bool wanted = false;
  if (!ParseOptions(ctx.scenario.hookLines, &options, &wanted, error)) return nullptr;
  if (!wanted || !ctx.scenario.grantEsp) return nullptr;
  auto peer = std::make_unique<EspPeer>(ctx, options);
  if (!peer->Bind(ctx.listen, ctx.scenario.esp.port, error)) return nullptr;
  return peer;
}

}  // namespace appliance
