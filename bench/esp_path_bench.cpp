// The ESP packet path as the tunnel runs it, over loopback UDP: a poll pass
// of kPass outbound packets sealed into the send batch and written with one
// sendmmsg (Esp::Cork, SendPacket, Uncork through DatagramSocket::SendBatch),
// and a readiness of kPass inbound datagrams read with one recvmmsg and
// opened (DatagramSocket::HandleRead, Esp::Receive). Each against the raw
// calls the same datagrams need: AES-128-GCM with EVP on a fixed nonce and one
// sendmmsg or recvmmsg of the same buffers.
//
// Counters as in esp_bench: ours_ns, raw_ns per packet, ratio = raw/ours,
// allocs per packet of our calls (the goal is 0 on both paths).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/datagrambatch.h"
#include "common/datagramsocket.h"
#include "common/espcrypto.h"
#include "common/log.h"
#include "common/uniquefd.h"
#include "common/vqpoller.h"
#include "ours_vs_raw.h"
#include "tunnel/clientconfig.h"
#include "tunnel/esp.h"
#include "tunnel/tunnelconfig.h"
#include "tunnel/tunnelhost.h"

namespace {

// Packets in one pass, the vlen of each sendmmsg and recvmmsg, and the batch size given to
// OursVsRaw, so that every counter comes out per packet.
constexpr int kPass = 32;
// This is the inner IPv4 packet's size, which Packet writes as the big-endian total length: 1400
// is 0x0578, so p[2] is 0x05 and p[3] is 0x78.
constexpr uint32_t kPacket = 1400;
// MakeConfigs lays out two keys of this length and then 8 more bytes, 40 bytes in all.
constexpr uint32_t kKeyLength = 16;

SockAddrBuf Loopback(uint16_t port) {
  SockAddrBuf a;
  auto* in = reinterpret_cast<sockaddr_in*>(&a.addr);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.len = sizeof(sockaddr_in);
  return a;
}

// Reads back the port that bind(…, port 0) chose, so that other sockets can be connected to it.
uint16_t PortOf(int fd) {
  SockAddrBuf a;
  socklen_t len = sizeof(a.addr);
  getsockname(fd, a.Sa(), &len);
  return ntohs(reinterpret_cast<sockaddr_in*>(&a.addr)->sin_port);
}

// A bound loopback UDP socket with room for a few passes.
UniqueFd Udp() {
  // The socket is non-blocking so that Drain and the MSG_DONTWAIT calls return at once when
  // nothing is queued.
  UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const SockAddrBuf any = Loopback(0);
  bind(fd.Get(), any.Sa(), any.len);
  // The 4 << 20 (4,194,304) byte buffers hold many 32-datagram passes of about 1.4 KB each.
  const int room = 4 << 20;
  setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof(room));
  setsockopt(fd.Get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof(room));
  return fd;
}

// After connect, plain send and sendmmsg need no address, and this socket only receives datagrams
// from other.
void ConnectTo(int fd, int other) {
  const SockAddrBuf to = Loopback(PortOf(other));
  connect(fd, to.Sa(), to.len);
}

// Empties the socket until recv fails with nothing left, so datagrams from earlier passes cannot
// fill the receive buffer and make later passes drop; the static sink means draining allocates
// nothing.
void Drain(int fd) {
  static uint8_t sink[2048];
  while (recv(fd, sink, sizeof(sink), MSG_DONTWAIT) >= 0) {
  }
}

// Key material for AES-128-GCM and the appliance's mirror of it.
void MakeConfigs(EspConfig* ours, EspConfig* mirror) {
  // Two 16-byte keys followed by 8 more bytes, filled with a fixed pattern so every run uses the
  // same material.
  uint8_t key[2 * kKeyLength + 8];
  for (size_t i = 0; i < sizeof(key); ++i) key[i] = static_cast<uint8_t>(i * 13 + 1);
  uint8_t swapped[sizeof(key)];
  // The mirror gets the same bytes in the other order: the two 16-byte keys trade places, and so
  // do the two 4-byte words of the trailing 8, matching the crosswise SPIs below.
  std::memcpy(swapped, key + kKeyLength, kKeyLength);
  std::memcpy(swapped + kKeyLength, key, kKeyLength);
  std::memcpy(swapped + 2 * kKeyLength, key + 2 * kKeyLength + 4, 4);
  std::memcpy(swapped + 2 * kKeyLength + 4, key + 2 * kKeyLength, 4);
  // Both sides must agree on algorithm, mode and port, or the peer could not open what esp seals.
  for (EspConfig* c : {ours, mirror}) {
    c->calg = 3;
    c->mode = 2;
    c->port = 4500;
    c->doEsp = true;
  }
  // The SPIs are crosswise: our receive SPI is the mirror's send SPI, so datagrams the peer seals
  // carry the SPI that esp expects, and the reverse holds too.
  ours->rcvSpi = mirror->sndSpi = htonl(0x11111111);
  ours->sndSpi = mirror->rcvSpi = htonl(0x22222222);
  ours->key.Assign(key, sizeof(key));
  mirror->key.Assign(swapped, sizeof(swapped));
}

// The channel's session and protocol: the start's probes are answered at
// once by the appliance's crypto; afterwards the batches go to the socket.
class BenchHost : public TunnelHost, public EspOwner, public StreamHandler {
 public:
  BenchHost() : esp(this, this) {}

  ClientConfig& GetClientConfig() override { return clientConfig; }
  TunnelConfig& GetTunnelConfig() override { return tunnelConfig; }
  TunnelCBHandler* GetOwner() override { return nullptr; }
  bool AddHostRoute(uint32_t, bool) override { return true; }
  void AddHostRoute6(const uint8_t*, bool) override {}
  uint16_t GetSslPathMtu() override { return 1492; }
  uint16_t GetMss() override { return 1452; }
  uint16_t GetSslOverhead() override { return 0; }
  bool IsSslIPv6() override { return false; }
  bool WriteSsl(const uint8_t*, uint32_t) override { return true; }
  // Counts inner packets handed to the tun side.
  bool WriteTun(const uint8_t*, uint32_t) override {
    ++tunPackets;
    return true;
  }
  uint16_t GetEspPathMtu() override { return 1492; }
  // Used when esp writes a single datagram. The copy is grown to kBufferSize + 64 so Encap has
  // room to grow it in place. The peer opens it; anything that is not control traffic is dropped.
  // An echo request becomes an echo response, which the peer re-seals and feeds straight back into
  // esp.Receive. This path allocates a vector for each datagram.
  bool WriteEsp(const uint8_t* datagram, uint32_t length) override {
    std::vector<uint8_t> d(datagram, datagram + length);
    d.resize(Esp::kBufferSize + 64);
    uint8_t nh = 0;
    const uint32_t end = peer.Decap(std::span<uint8_t>(d.data(), length), &nh);
    if (end == 0 || nh != Esp::kNextControl) return true;
    const uint32_t offset = peer.PayloadOffset();
    if (d[offset] == Esp::CTRL_ECHO_REQ) d[offset] = Esp::CTRL_ECHO_RSP;
    const uint32_t n = peer.Encap(d, end - offset, Esp::kNextControl);
    esp.Receive(std::span<uint8_t>(d.data(), n));
    return true;
  }
  // Until the benchmark sets socket, batches go to TunnelHost's own WriteEspBatch; afterwards they
  // go to one SendBatch, and a negative result is reported as 0 sent.
  uint32_t WriteEspBatch(DatagramBatch& batch) override {
    if (socket == nullptr) return TunnelHost::WriteEspBatch(batch);
    const int n = socket->SendBatch(batch);
    return n > 0 ? static_cast<uint32_t>(n) : 0;
  }
  VQPoller* GetTunnelPoller() override { return nullptr; }
  void HandleVelmProto(ProtoState) override {}
  void DispatchAlert(const uint8_t*, uint32_t) override {}
  bool HasEspTransport() override { return true; }
  bool PostDisconnected() override { return true; }
  bool UpdateMtu(uint16_t) override { return false; }

  uint32_t GetEspProtoVersion() override { return kProtoVersion12; }
  ProtoState GetEspProtoState() override { return ProtoState::ESP_CONFIG; }
  bool IsCmpEnabled() override { return false; }
  Compressor* GetEspCompressor() override { return nullptr; }
  FlowTable* GetEspFlowTable() override { return nullptr; }
  void SetEspEnabled(bool) override {}
  // BM_EspReceivePass divides this count by the datagrams it sent to get its delivered counter.
  bool ProcessInPacket(const uint8_t*, uint16_t, bool) override {
    ++inPackets;
    return true;
  }
  void UpdateEspMtu(uint16_t) override {}

  // The tunnel's reader of the ESP socket: one datagram per STREAM_READ.
  void HandleEvent(Stream* stream, int32_t event, uint64_t) override {
    // Each STREAM_READ carries one datagram in the stream's read buffer, which is opened in place
    // by esp.Receive.
    if (event != STREAM_READ) return;
    StreamBuf& in = stream->GetReadBuf();
    esp.Receive(std::span<uint8_t>(in.Data(), in.Length()));
  }

  // The order matters: MakeConfigs fills both configs before peer.Init reads the mirror and before
  // esp.Start uses tunnelConfig. A false return makes both benchmarks skip.
  bool Start() {
    MakeConfigs(&tunnelConfig.espConfig, &mirror);
    if (!peer.Init(mirror)) return false;
    esp.SetEspAddress(Loopback(40000), 40000, Loopback(4500), 4500);
    return esp.Start();
  }

  ClientConfig clientConfig;
  TunnelConfig tunnelConfig;
  EspConfig mirror;
  // The appliance-side crypto: it opens what esp writes through WriteEsp, and in the receive
  // benchmark it seals the inbound datagrams.
  EspCrypto peer;
  Esp esp;
  // While this is nullptr, WriteEspBatch falls back to TunnelHost's own version.
  DatagramSocket* socket = nullptr;  // not owned
  uint64_t tunPackets = 0, inPackets = 0;
};

// AES-128-GCM with a fixed nonce: the library's share of one datagram.
class RawGcm {
 public:
  // Both contexts get their cipher and key once, so Seal and Open only reset the nonce for each
  // datagram.
  RawGcm() {
    uint8_t key[kKeyLength] = {7};
    ctx_ = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx_, EVP_aes_128_gcm(), nullptr, key, nonce_);
    dec_ = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(dec_, EVP_aes_128_gcm(), nullptr, key, nonce_);
  }
  ~RawGcm() {
    EVP_CIPHER_CTX_free(ctx_);
    EVP_CIPHER_CTX_free(dec_);
  }
  // payload at 16, tag after it; answers the datagram length.
  uint32_t Seal(uint8_t* d, uint32_t length) {
    int n = 0;
    // Re-initialising with only the nonce restarts GCM on the same key for each datagram.
    EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce_);
    EVP_EncryptUpdate(ctx_, nullptr, &n, d, 8);
    EVP_EncryptUpdate(ctx_, d + 16, &n, d + 16, static_cast<int>(length));
    EVP_EncryptFinal_ex(ctx_, d + 16 + length, &n);
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, 16, d + 16 + length);
    return 16 + length + 16;
  }
  // This is the inverse of Seal. datagram must be at least 32 bytes (16 of header and 16 of tag),
  // so 1432 opens 1400 payload bytes. The result of DecryptFinal is kept from being optimized out
  // but not checked, so the decryption and tag check are timed whatever the verdict.
  void Open(uint8_t* d, uint32_t datagram) {
    int n = 0;
    const uint32_t length = datagram - 32;
    EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, nonce_);
    EVP_DecryptUpdate(dec_, nullptr, &n, d, 8);
    EVP_DecryptUpdate(dec_, d + 16, &n, d + 16, static_cast<int>(length));
    EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_GCM_SET_TAG, 16, d + 16 + length);
    benchmark::DoNotOptimize(EVP_DecryptFinal_ex(dec_, d + 16 + length, &n));
  }

 private:
  // A 12-byte nonce, the GCM default IV length, so no IV-length control call is needed.
  uint8_t nonce_[12] = {1};
  EVP_CIPHER_CTX* ctx_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
};

// An IPv4 UDP packet of kPacket bytes.
std::vector<uint8_t> Packet() {
  // Version 4 with a 5-word header, the total length, and protocol 17 (UDP); the rest is filler,
  // and no checksum is set.
  std::vector<uint8_t> p(kPacket, 0xA5);
  p[0] = 0x45;
  p[2] = kPacket >> 8;
  p[3] = kPacket & 0xFF;
  p[9] = 17;
  return p;
}

void BM_EspSendPass(benchmark::State& state) {
  BenchHost host;
  if (!host.Start()) {
    state.SkipWithError("the channel did not start");
    return;
  }
  // sink receives our datagrams, rawSink receives the raw ones, and raw sends them.
  UniqueFd sink = Udp(), rawSink = Udp(), raw = Udp();
  std::unique_ptr<DatagramSocket> socket(DatagramSocket::Create(AF_INET));
  if (socket == nullptr || !socket->Connect("127.0.0.1", PortOf(sink.Get()), 0)) {
    state.SkipWithError("no socket");
    return;
  }
  ConnectTo(raw.Get(), rawSink.Get());
  // From here on, WriteEspBatch sends each batch of esp's through this socket.
  host.socket = socket.get();
  const std::vector<uint8_t> packet = Packet();
  RawGcm gcm;
  // kPass slots of kBufferSize each: Next hands out the next slot, and Commit records the sealed
  // length sent from it.
  DatagramBatch rawBatch(kPass, Esp::kBufferSize);
  OursVsRaw bench(kPass, false);
  // The failure count at this point is the baseline, so dropped counts only failures inside the
  // loop.
  const uint64_t failures = host.esp.GetSendFailures();
  for (auto _ : state) {
    bench.Iterate(
        [&] {
          // SendPacket between Cork and Uncork only fills the batch; Uncork flushes it through
          // WriteEspBatch as one sendmmsg of kPass datagrams.
          host.esp.Cork();
          for (int i = 0; i < kPass; ++i) host.esp.SendPacket(packet);
          host.esp.Uncork();
        },
        [&] {
          // Emptied before each pass so the pass refills the slots from the first one.
          rawBatch.Clear();
          for (int i = 0; i < kPass; ++i) {
            uint8_t* d = rawBatch.Next();
            // The payload goes to offset 16, where Seal expects it.
            std::memcpy(d + 16, packet.data(), kPacket);
            rawBatch.Commit(gcm.Seal(d, kPacket));
          }
          benchmark::DoNotOptimize(
              sendmmsg(raw.Get(), rawBatch.SendHeaders(0), kPass, MSG_DONTWAIT));
        });
    // Draining is outside Iterate, so it is never timed.
    Drain(sink.Get());
    Drain(rawSink.Get());
  }
  bench.Report(state);
  state.counters["dropped"] = static_cast<double>(host.esp.GetSendFailures() - failures);
  socket->Close();
}
BENCHMARK(BM_EspSendPass);

// The inbound half: the peer socket plays the appliance sending to our DatagramSocket, and rawPeer
// does the same for the raw socket.
void BM_EspReceivePass(benchmark::State& state) {
  BenchHost host;
  if (!host.Start()) {
    state.SkipWithError("the channel did not start");
    return;
  }
  UniqueFd peer = Udp(), rawPeer = Udp(), raw = Udp();
  std::unique_ptr<DatagramSocket> socket(DatagramSocket::Create(AF_INET));
  if (socket == nullptr || !socket->Connect("127.0.0.1", PortOf(peer.Get()), 0)) {
    state.SkipWithError("no socket");
    return;
  }
  VQPoller poller;  // holds the read interest; never polled
  // The poller must be set before Read so that the read interest has somewhere to be registered.
  host.SetPoller(&poller);
  socket->SetHandler(&host);
  socket->SetNonBlocking(true);
  // With socket already connected to peer, each of these two sockets only exchanges datagrams with
  // the other.
  ConnectTo(peer.Get(), socket->GetFD());
  // Connected both ways, so recvmmsg on raw only takes rawPeer's datagrams, and rawPeer sends to
  // raw without an address.
  ConnectTo(raw.Get(), rawPeer.Get());
  ConnectTo(rawPeer.Get(), raw.Get());
  socket->Read(6000, 0, 0);  // nothing waits yet: read interest armed
  const std::vector<uint8_t> packet = Packet();
  RawGcm gcm;
  std::vector<uint8_t> sealed(Esp::kBufferSize);
  std::vector<uint8_t> rawIn(static_cast<size_t>(kPass) * Esp::kBufferSize);
  std::vector<mmsghdr> rawHeaders(kPass);
  std::vector<iovec> rawIov(kPass);
  OursVsRaw bench(kPass, false);
  for (auto _ : state) {
    // The appliance's datagrams of one pass, each with a new sequence number.
    for (int i = 0; i < kPass; ++i) {
      // Each datagram is sealed in the one reused buffer at the peer's payload offset, with the
      // next sequence number; identical bytes go to both sockets, and all of this is untimed.
      std::memcpy(sealed.data() + host.peer.PayloadOffset(), packet.data(), kPacket);
      const uint32_t n = host.peer.Encap(sealed, kPacket, Esp::kNextIPv4);
      send(peer.Get(), sealed.data(), n, 0);
      send(rawPeer.Get(), sealed.data(), n, 0);
    }
    // HandleRead takes what is queued on the socket; each datagram raises STREAM_READ in
    // HandleEvent, which calls esp.Receive, which in turn calls ProcessInPacket.
    bench.Iterate([&] { socket->HandleRead(POLLIN, 0); },
                  [&] {
                    // The headers are rebuilt inside the timed raw batch, because recvmmsg writes
                    // into them (msg_len among other fields).
                    for (int i = 0; i < kPass; ++i) {
                      rawIov[i] = {rawIn.data() + static_cast<size_t>(i) * Esp::kBufferSize, Esp::kBufferSize};
                      rawHeaders[i] = {};
                      rawHeaders[i].msg_hdr.msg_iov = &rawIov[i];
                      rawHeaders[i].msg_hdr.msg_iovlen = 1;
                    }
                    // n can be less than kPass, or -1 when nothing is queued; either way only the
                    // datagrams actually received are opened.
                    const int n = recvmmsg(raw.Get(), rawHeaders.data(), kPass, MSG_DONTWAIT, nullptr);
                    for (int i = 0; i < n; ++i)
                      gcm.Open(static_cast<uint8_t*>(rawIov[i].iov_base), rawHeaders[i].msg_len);
                  });
  }
  bench.Report(state);
  socket->SetHandler(nullptr);
  // Equals 1.0 when every sent datagram reached ProcessInPacket; for example, 100 iterations × 32
  // = 3200 sent and 3168 delivered gives 0.99.
  state.counters["delivered"] = static_cast<double>(host.inPackets) / static_cast<double>(state.iterations() * kPass);
  socket->Close();
}
BENCHMARK(BM_EspReceivePass);

}  // namespace

BENCHMARK_MAIN();
