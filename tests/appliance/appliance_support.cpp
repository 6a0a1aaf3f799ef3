/*
 * Builds the harness for the appliance simulator's tests: a self-signed certificate made once per
 * process, a Simulator that parses scenario lines, loads that certificate, listens on a free
 * loopback port and runs the server loop on its own thread, and a TLS client that frames, sends
 * and reassembles messages. RunClientHandshake drives a TestClient through a fixed order of
 * request and reply types, records what came back in a ClientOutcome, and stops at the first
 * unexpected reply. Ok() must be true before Port() means anything, and Join(), which the
 * destructor also runs, orders reads of the report and store after the serving thread is done.
 */
#include "appliance_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "common/vqsslmark.h"

namespace apptest {

namespace {

// The test certificate's directory (it holds a private key), removed when
// the process that made it ends; a child's exit leaves it to the parent.
struct CertDir {
  std::string path;
  pid_t owner = 0;
  ~CertDir() {
    // Skipped when no directory was made, and in a forked child, whose copy of this static still
    // holds the parent's pid, so only the creating process deletes the key.
    if (path.empty() || getpid() != owner) return;
    // Removal errors are dropped, since nothing is left at process exit to report them to.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace

const TestCert& Cert() {
  // Declared before made, so it exists when the lambda fills it in and is destroyed after made at
  // exit.
  static CertDir madeDir;
  // The lambda runs once, and the language makes this initialization thread-safe; every early
  // return yields a TestCert with empty paths, which callers read as failure.
  static const TestCert made = [] {
    TestCert c;
    // mkdtemp replaces the trailing X characters in place, so dir then names the created
    // directory.
    char dir[] = "/tmp/qv-appliance-test-XXXXXX";
    if (!mkdtemp(dir)) return c;
    madeDir.path = dir;
    madeDir.owner = getpid();
    EvpPkeyPtr key(EVP_EC_gen("P-256"));
    X509Ptr x(X509_new());
    if (!key || !x) return c;
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
    // Valid from one minute ago until one day ahead, so a small clock difference can't make it not
    // yet valid.
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("vpn.test"), -1, -1, 0);
    // Issuer equals subject, and the certificate is signed below with its own key, which makes it
    // self-signed.
    X509_set_issuer_name(x.get(), name);
    X509_set_pubkey(x.get(), key.get());
    if (!X509_sign(x.get(), key.get(), EVP_sha256())) return c;
    const std::string certPath = std::string(dir) + "/server.pem", keyPath = std::string(dir) + "/server.key";
    FilePtr cf(fopen(certPath.c_str(), "w")), kf(fopen(keyPath.c_str(), "w"));
    // A failure to open either file or to write either PEM leaves both paths empty.
    if (!cf || !kf || !PEM_write_X509(cf.get(), x.get()) ||
        !PEM_write_PrivateKey(kf.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr))
      return c;
    // The paths are set only after both writes succeed.
    c.cert = certPath;
    c.key = keyPath;
    return c;
  }();
  return made;
}

Simulator::Simulator(const std::vector<std::string>& lines, appliance::MarkPolicy mark, int connections, int timeoutMs,
                     appliance::Hooks hooks) {
  std::string why;
  options_.hooks = hooks;
  options_.mark = mark;
  options_.connections = connections;
  options_.timeoutMs = timeoutMs;
  // Any line the scenario parser rejects ends construction with ok_ false and no thread started.
  for (const std::string& l : lines)
    if (!appliance::ParseScenarioLine(l, &options_.scenario, &why)) return;
  // The certificate is made on first use; an empty cert path means its creation failed.
  if (Cert().cert.empty() || !tls_.Load(Cert().cert, Cert().key, &why)) return;
  // Port 0 lets the kernel pick a free port, which Listen reports in port_.
  listener_ = appliance::Listen("127.0.0.1", 0, &port_, &why);
  if (!listener_.IsValid()) return;
  ok_ = true;
  // The thread captures this and shares options_, tls_, listener_, report_ and store_ with the
  // server loop, so the Simulator must outlive it; the destructor joins first.
  thread_ = std::thread([this] { result_ = appliance::ServeConnections(options_, tls_, listener_.Get(), report_, store_); });
}

// Joining here keeps the thread from touching members after they are destroyed.
Simulator::~Simulator() { Join(); }

appliance::ServeResult Simulator::Join() {
  // Only the first call joins; later calls, or a call after a failed constructor, return the
  // stored result, which stays default-constructed when no thread ran.
  if (thread_.joinable()) thread_.join();
  return result_;
}

std::string Simulator::Dump() const {
  std::string s;
  // Each line is indented two spaces and ends in a newline, ready to append to a gtest failure
  // message.
  for (const std::string& l : report_.Lines()) s += "  " + l + "\n";
  return s;
}

bool TestClient::Connect(uint16_t port, Mark mark, const char* ipv4) {
  // Reset replaces any socket left from an earlier Connect.
  fd_.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, ipv4, &a.sin_addr) != 1) return false;
  // Five-second send and receive timeouts bound every blocking TLS read and write, so a silent
  // server fails a test instead of hanging it.
  timeval tv{5, 0};
  setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd_.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Set before connect so the chosen size already governs the window the connection starts with.
  if (receiveBuffer_ > 0)
    setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer_, sizeof receiveBuffer_);
  if (connect(fd_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  ctx_.reset(SSL_CTX_new(TLS_client_method()));
  ssl_.reset(SSL_new(ctx_.get()));
  // The SNI name matches the certificate's common name.
  SSL_set_tlsext_host_name(ssl_.get(), "vpn.test");
  if (mark == Mark::kAlpn) SSL_set_alpn_protos(ssl_.get(), kVelmAlpn, sizeof kVelmAlpn);
  // BIO_NOCLOSE leaves the descriptor to fd_, so it is closed once, by fd_.
  BIO* sock = BIO_new_socket(fd_.Get(), BIO_NOCLOSE);
  if (mark == Mark::kCompression) {
    // The hello goes out through memory, gets the mark, and is sent by hand.
    BIO* rmem = BIO_new(BIO_s_mem());
    BIO* wmem = BIO_new(BIO_s_mem());
    // The empty read BIO reports retry instead of EOF, so SSL_connect stops after writing the
    // ClientHello into wmem and waits for a reply.
    BIO_set_mem_eof_return(rmem, -1);
    SSL_set_bio(ssl_.get(), rmem, wmem);
    // With nothing to read, the handshake can't finish here; the expected result is a would-block
    // failure with the hello left in wmem.
    if (SSL_connect(ssl_.get()) == 1) return false;
    char* data = nullptr;
    const long n = BIO_get_mem_data(wmem, &data);
    std::vector<uint8_t> marked;
    // MarkClientHello turns the captured hello bytes into marked; an empty capture or a failed
    // marking aborts the connect.
    if (n <= 0 || !MarkClientHello({reinterpret_cast<uint8_t*>(data), static_cast<size_t>(n)}, &marked)) return false;
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; a short send
    // counts as failure.
    if (send(fd_.Get(), marked.data(), marked.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(marked.size())) return false;
    // The TLS state keeps the hello it already sent, so the SSL_connect below goes on by reading
    // the server's reply from the socket.
    SSL_set_bio(ssl_.get(), sock, sock);  // frees the memory BIOs; one reference for both sides
  } else {
    SSL_set_bio(ssl_.get(), sock, sock);
  }
  // True only when the handshake completes; a server that closes during it gives false.
  return SSL_connect(ssl_.get()) == 1;
}

bool TestClient::SendRaw(const std::vector<uint8_t>& bytes) {
  // Without partial-write mode SSL_write writes all of it or fails, so any other count is a
  // failure.
  return SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
}

bool TestClient::Send(uint8_t type, const std::vector<uint8_t>& body, uint8_t first) {
  Bytes m;
  // Four-byte header: first byte (0x10 by default), type, then a big-endian 16-bit length that
  // includes the header, e.g. a 6-byte body gives length 10.
  m.u8(first).u8(type).u16(static_cast<uint32_t>(body.size() + 4)).raw(body);
  return SendRaw(m.b);
}

bool TestClient::ReadExact(uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    // SSL_read can return fewer bytes than asked, so the loop continues until n arrive; any zero
    // or negative return, a timeout included, fails.
    const int r = SSL_read(ssl_.get(), out + got, static_cast<int>(n - got));
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool TestClient::Recv(Received* out) {
  std::map<uint16_t, std::vector<uint8_t>> parts;
  // At most 10000 messages or fragments per call, so a stream of extended fragments that never
  // completes ends in failure.
  for (int guard = 0; guard < 10000; ++guard) {
    uint8_t h[4];
    if (!ReadExact(h, 4)) return false;
    // The length is big-endian in header bytes 2 and 3 and counts the 4 header bytes, so anything
    // below 4 is malformed.
    const size_t length = (size_t{h[2]} << 8) | h[3];
    if (length < 4) return false;
    std::vector<uint8_t> rest(length - 4);
    if (!ReadExact(rest.data(), rest.size())) return false;
    out->first = h[0];
    out->type = h[1];
    // Bit 0 of the first byte marks an extended fragment; without it the message stands alone.
    if (!(h[0] & 1)) {
      out->body = std::move(rest);
      out->extended = false;
      return true;
    }
    // An extended fragment starts with an 8-byte sub-header: byte 1 equal to 1 starts a message,
    // bytes 2-3 give its id, bytes 4-7 its total body length; the payload follows.
    if (rest.size() < 8) return false;
    const uint16_t id = static_cast<uint16_t>((rest[2] << 8) | rest[3]);
    const uint32_t ext = (uint32_t{rest[4]} << 24) | (uint32_t{rest[5]} << 16) | (uint32_t{rest[6]} << 8) | rest[7];
    // Fragments are collected per id, so interleaved extended messages reassemble separately; the
    // map lives only for this call.
    std::vector<uint8_t>& body = parts[id];
    // A starting fragment drops whatever an earlier message with the same id left behind.
    if (rest[1] == 1) body.clear();
    body.insert(body.end(), rest.begin() + 8, rest.end());
    // Done once the collected payload reaches the declared total, e.g. a total of 3000 in
    // 1400-byte fragments completes on the third; first and type come from the last fragment.
    if (body.size() >= ext) {
      out->body = std::move(body);
      out->extended = true;
      return true;
    }
  }
  return false;
}

void TestClient::SetTimeout(int ms) {
  // Milliseconds split into seconds and microseconds, e.g. 1500 gives {1, 500000}; 0 turns both
  // timeouts off.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd_.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void TestClient::Close() {
  // Sends close_notify without waiting for the peer's, then closes the socket; ssl_ and ctx_ stay
  // until the next Connect or destruction.
  if (ssl_) SSL_shutdown(ssl_.get());
  fd_.Reset();
}

std::array<uint8_t, 16> TokenOf(const char* hex) {
  std::array<uint8_t, 16> t{};
  // Reads up to 32 hex digits, two per byte; a shorter string stops early and leaves the rest
  // zero, e.g. "0a1b" gives 0x0a, 0x1b and fourteen zeros.
  for (size_t i = 0; i < 16 && hex[2 * i] && hex[2 * i + 1]; ++i) {
    char two[3] = {hex[2 * i], hex[2 * i + 1], 0};
    t[i] = static_cast<uint8_t>(std::strtoul(two, nullptr, 16));
  }
  return t;
}

namespace {
// One BINARY option of the request: code, type 0, length, padded 4.
void Binary(Bytes* b, uint16_t code, std::vector<uint8_t> v) {
  // Eight-byte option header (code, type 0, a zero byte, value length, padded length 4), then the
  // value zero-padded to 4 bytes, e.g. {1} is followed by three zeros.
  b->u16(code).u8(0).u8(0).u16(static_cast<uint32_t>(v.size())).u16(4).raw(v).zeros(4 - v.size());
}
void String(Bytes* b, uint16_t code, const std::string& s, bool badPadding) {
  // Normal padding adds at least one byte, up to the next multiple of 4 above the length: "Linux"
  // (5) pads to 8, "6.1" (3) to 4.
  size_t p = (s.size() / 4 + 1) * 4;
  // The bad variant rounds up and adds 8 more, so "Linux" declares padded length 16 and is
  // followed by 11 zeros.
  if (badPadding) p = (s.size() + 3) / 4 * 4 + 8;
  b->u16(code).u8(1).u8(0).u16(static_cast<uint32_t>(s.size())).u16(static_cast<uint32_t>(p)).str(s).zeros(p - s.size());
}

// The body of message type 20: options in a fixed order, with plan.esp as option 5's value and
// plan.espFlags written big-endian as option 11's two value bytes.
std::vector<uint8_t> Capex(const ClientPlan& p) {
  Bytes b;
  b.u16(9).u16(0);
  Binary(&b, 1, {1});
  Binary(&b, 7, {1});
  String(&b, 2, "Linux", p.badCapexPadding);
  String(&b, 3, "6.1", false);
  Binary(&b, 5, {p.esp});
  Binary(&b, 6, {0});
  Binary(&b, 8, {1});
  Binary(&b, 11, {static_cast<uint8_t>(p.espFlags >> 8), static_cast<uint8_t>(p.espFlags)});
  String(&b, 12, "12.50.1108", false);
  return b.b;
}

std::vector<uint8_t> AddrInfo(bool v11) {
  Bytes b;
  if (v11) {
    b.u8(1).u8(0).u16(0).zeros(16).u32(0).text("host");
    b.u8(0).u8(1).zeros(5).u8(24).u8(192).u8(168).u8(1).u8(10);  // head: c2 = 1 gateway
    b.u8(192).u8(168).u8(1).u8(1);
  } else {
    b.u8(1).u8(0).u16(0).zeros(16).u32(0).zeros(16).text("host");
    b.u8(1).u8(1).zeros(6);  // one address, one gateway
    b.u8(2).zeros(3).u8(192).u8(168).u8(1).u8(10).zeros(12);
    b.u8(2).zeros(3).u8(192).u8(168).u8(1).u8(1).zeros(12);
  }
  return b.b;
}
}  // namespace

ClientOutcome RunClientHandshake(TestClient& c, const ClientPlan& plan) {
  ClientOutcome out;
  Received m;
  // Reads one message into m and checks its type; a SHUTDOWN is recorded with its big-endian
  // 32-bit reason, answered with type 3, and counts as a mismatch so the caller returns.
  auto next = [&](uint8_t want) {
    if (!c.Recv(&m)) return false;
    if (m.type == 2) {  // SHUTDOWN: reason, then answer with SHUTDOWN_ACK
      out.gotShutdown = true;
      out.shutdownReason = m.body.size() >= 4 ? (uint32_t{m.body[0]} << 24 | uint32_t{m.body[1]} << 16 |
                                                 uint32_t{m.body[2]} << 8 | m.body[3])
                                              : 0;
      c.Send(3, {});
      return false;
    }
    return m.type == want;
  };
  Bytes v;
  // The opening request: major, minor, four zero bytes, and the locale as a padded text field.
  v.u16(plan.major).u16(plan.minor).u32(0).text("en_US");
  if (!c.Send(10, v.b) || !c.Recv(&m)) return out;
  if (m.type == 2) {
    out.gotShutdown = true;
    // Only body byte 3 is taken as the reason here, e.g. 00 00 00 0c gives 12.
    out.shutdownReason = m.body.size() >= 4 ? m.body[3] : 0;
    c.Send(3, {});
    return out;
  }
  // The first four body bytes are read as the tunnel id for any reply; the type 10 branch
  // overwrites it from bytes 4-7.
  if (m.body.size() >= 4) out.tunnelId = uint32_t{m.body[0]} << 24 | uint32_t{m.body[1]} << 16 | uint32_t{m.body[2]} << 8 | m.body[3];
  out.minor = plan.minor;
  // With type 11 the requested minor stands, and the client follows with a 1500-byte type 28 body
  // of 0xEE unless the plan skips it.
  if (m.type == 11) {
    if (!plan.skipDiscard) c.Send(28, std::vector<uint8_t>(1500, 0xEE));
  } else if (m.type == 10 && m.body.size() >= 8) {
    out.minor = static_cast<uint16_t>(m.body[2] << 8 | m.body[3]);
    out.tunnelId = uint32_t{m.body[4]} << 24 | uint32_t{m.body[5]} << 16 | uint32_t{m.body[6]} << 8 | m.body[7];
    Bytes ack;
    c.Send(11, ack.u32(out.tunnelId).b);
  } else {
    // Any other reply ends the handshake unestablished.
    return out;
  }
  Bytes team;
  // Two 16-bit fields, both 16, then the plan's 16-byte token.
  team.u16(16).u16(16);
  team.b.insert(team.b.end(), plan.token.begin(), plan.token.end());
  // A failed send or any reply but type 19, SHUTDOWN included, stops here.
  if (!c.Send(16, team.b) || !next(19)) return out;
  if (!c.Send(20, Capex(plan)) || !next(20)) return out;
  out.capexReply = m.body;
  // The first reply option is ADDR_MODE; the client asked for 1.
  if (out.capexReply.size() >= 13 && out.capexReply[12] != 1) {
    Bytes sh;
    // The client refuses with SHUTDOWN carrying plan.addrModeRefusal and a text reason, reads the
    // answer, and returns unestablished.
    c.Send(2, sh.u32(plan.addrModeRefusal).text("CAPEX:Unsupported Address Mode").b);
    next(3);
    return out;
  }
  // Only minor 1 adds the type 21 exchange, carrying 12, 50 and 1108 as 16, 16 and 32-bit fields.
  if (out.minor == 1) {
    Bytes cv;
    if (!c.Send(21, cv.u16(12).u16(50).u32(1108).b) || !next(22)) return out;
  }
  if (plan.esp && out.capexReply.size() > 4) {
    // ESP is granted when the reply's ESP_FLAGS say so; the simulator then sends ESP_CONFIG.
    bool granted = false;
    // Walks the options as an 8-byte header plus the padded length in bytes 6-7, e.g. a 1-byte
    // binary option advances 12 bytes.
    for (size_t i = 4; i + 8 <= out.capexReply.size();) {
      const uint16_t code = static_cast<uint16_t>(out.capexReply[i] << 8 | out.capexReply[i + 1]);
      const size_t padded = size_t{out.capexReply[i + 6]} << 8 | out.capexReply[i + 7];
      // For option 11 the grant is bit 0 of its second value byte, the low byte of the 16-bit
      // flags.
      if (code == 11 && i + 10 <= out.capexReply.size()) granted = out.capexReply[i + 9] & 1;
      i += 8 + padded;
    }
    if (granted) {
      if (!next(31)) return out;
      out.espConfig = m.body;
      // Type 32 when plan.espAck is set, otherwise type 33.
      if (!c.Send(plan.espAck ? 32 : 33, {})) return out;
    }
  }
  // The address request's layout follows the negotiated minor, not the requested one.
  if (!c.Send(23, AddrInfo(out.minor == 1)) || !next(24)) return out;
  out.config = m.body;
  out.configExtended = m.extended;
  // Established once the final type 25 message is sent; no reply to it is read.
  out.established = c.Send(25, {});
  return out;
}

}  // namespace apptest
