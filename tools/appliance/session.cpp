/*
 * Plays one appliance connection over a TLS link. Run drives the handshake steps (version or
 * resume, team token, capability exchange, client version for 1.1, optional ESP offer, address
 * info and configuration), records the agreement in the SessionStore shared by all connections,
 * runs the scenario's actions and then serves until the client leaves or the timeout passes. Every
 * wait goes through Await or Serve, which loop over Pump: Pump splits incoming bytes into
 * messages, hands back the awaited types and passes all others to Background, while WaitReadable
 * also moves packets between the tun device, the ESP peer and the client. Replies are queued in
 * writer_ and written by Flush. End runs at most once, and ended_ then stops every loop.
 */
#include "tools/appliance/session.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "tools/appliance/builders.h"
#include "tools/appliance/clientmsgs.h"

namespace appliance {
namespace {
// Reason codes put into the appliance's SHUTDOWN messages and compared with the reasons in the
// client's own shutdowns.
constexpr uint32_t kErrAuthFailed = 1, kErrVersionMismatch = 3, kErrInvalidMessage = 4, kErrResume = 12;
// Packets taken from the tun device per wake-up, so the TLS side keeps its turn.
constexpr size_t kTunBatch = 64;

// Only 1.1 and 1.2 can be spoken; the scenario may still propose another version to see the client
// refuse it.
bool Supported(uint16_t major, uint16_t minor) { return major == 1 && (minor == 1 || minor == 2); }
}  // namespace

// Wipes the stored token when the store goes away.
SessionStore::~SessionStore() { OPENSSL_cleanse(token.data(), token.size()); }

ApplianceSession::ApplianceSession(const Scenario& s, TlsConn& conn, Report& report, SessionStore& store,
                                   int timeoutMs, const Hooks& hooks, TunDevice* tun)
    : s_(s),
      conn_(conn),
      report_(report),
      store_(store),
      timeoutMs_(timeoutMs),
      hooks_(hooks),
      data_(tun, hooks.esp, report),
      echoData_(s.echoData) {
  // The fragment size is set once per session; AddrInfoStep reports whether the configuration body
  // exceeded it.
  writer_.SetFragmentSize(s.fragment);
}

void ApplianceSession::RequestCertLater() {
  certRequestPending_ = true;
  // With after-ms 0 there is no time trigger and only the probe count can make the request due;
  // e.g. after-ms 1500 at NowMs 10000 makes it due at 11500.
  certRequestAtMs_ = s_.certRequestAfterMs != 0 ? NowMs() + s_.certRequestAfterMs : 0;
}

// Returns false only when the session has ended, including when sending the request failed; true
// otherwise, whether the request went out or is still pending. Pump calls it around each wait, so
// a due request goes out between reads.
bool ApplianceSession::CertRequestDue() {
  if (!certRequestPending_ || ended_) return !ended_;
  const bool byProbes = s_.certRequestAfterProbes != 0 && hooks_.esp != nullptr &&
                        hooks_.esp->Probes() >= s_.certRequestAfterProbes;
  const bool byTime = certRequestAtMs_ != 0 && NowMs() >= certRequestAtMs_;
  // Neither trigger has fired yet: the request stays pending.
  if (!byProbes && !byTime) return true;
  certRequestPending_ = false;
  report_.Event("cert-request due step=%s probes=%llu", step_,
                static_cast<unsigned long long>(hooks_.esp != nullptr ? hooks_.esp->Probes() : 0));
  if (conn_.SendCertRequest(&report_, timeoutMs_)) return true;
  End("cert-request-failed");
  return false;
}

// Shortens a wait so the loop wakes when the request falls due: e.g. due at 11500, now 11200,
// timeout 60000 gives 300; an overdue time gives 0. The probe trigger sets no deadline, so it is
// only checked when some other event ends the wait.
int ApplianceSession::UntilCertRequest(int timeoutMs) const {
  if (!certRequestPending_ || certRequestAtMs_ == 0) return timeoutMs;
  return static_cast<int>(std::clamp<int64_t>(certRequestAtMs_ - NowMs(), 0, timeoutMs));
}

// A failed handshake returns what the failing step set (kEnded by default, kRefused when the
// appliance refused) and ends the session if the step left it open. kCompleted means the handshake
// and the actions (or their skipping) got through; how the serving afterwards ended does not
// change it.
Outcome ApplianceSession::Run() {
  Outcome outcome = Outcome::kEnded;
  if (!Handshake(&outcome)) {
    if (!ended_) End("handshake");
    return outcome;
  }
  if (!Established() || (!skipActions_ && !RunActions())) return Outcome::kEnded;
  // Serve until the client goes; the end is the client's.
  Serve(timeoutMs_, [] { return false; });
  if (!ended_) {
    report_.Event("serve-timeout");
    End("timeout");
  }
  return Outcome::kCompleted;
}

// The store keeps what was agreed so a later RESUME_REQ on another connection can restore it; LZ4
// counts as agreed only when the client asked for it and the scenario set a threshold.
bool ApplianceSession::Established() {
  established_ = true;
  step_ = "established";
  store_.established = true;
  store_.v11 = v11_;
  store_.lz4 = lz4Wished_ && s_.lz4Threshold.has_value();
  store_.espAcked = espUp_;
  data_.SetCompression(store_.lz4, s_.compressFrom);
  report_.Event("established version=1.%u tunnel-id=%u esp=%u%s", v11_ ? 1u : 2u, store_.tunnelId, espUp_ ? 1u : 0u,
                resumed_ ? " resumed=1" : "");
  return !ended_;
}

// The first caller's reason is the one reported; later calls do nothing. Forwarding counters are
// reported only when a tun device forwards or an ESP peer exists.
void ApplianceSession::End(const char* why) {
  if (ended_) return;
  ended_ = true;
  report_.Event("connection-end step=%s why=%s data=%llu", step_, why, static_cast<unsigned long long>(dataCount_));
  const DataCounters& d = data_.Counters();
  if (data_.Forwarding() || hooks_.esp)
    report_.Event("forwarded to-tun=%llu from-tun=%llu via-esp=%llu lz4-in=%llu lz4-out=%llu dropped=%llu",
                  static_cast<unsigned long long>(d.toTun), static_cast<unsigned long long>(d.fromTun),
                  static_cast<unsigned long long>(d.viaEsp), static_cast<unsigned long long>(d.compressedIn),
                  static_cast<unsigned long long>(d.compressedOut), static_cast<unsigned long long>(d.dropped));
  if (hooks_.esp) hooks_.esp->ConnectionEnded();
  conn_.Close();
}

// Writes everything queued in one call and clears the queue even when the write fails; a failure
// ends the session. Returns false once ended, so callers can chain it.
bool ApplianceSession::Flush() {
  if (writer_.Empty() || ended_) return !ended_;
  const bool ok = conn_.Write(writer_.Pending(), timeoutMs_);
  writer_.Clear();
  if (!ok) End("write-failed");
  return ok;
}

// A message the writer refuses is reported and gives false without ending the session; the calling
// step then fails.
bool ApplianceSession::Send(uint8_t type, const BodyWriter& body) {
  if (!writer_.Add(type, body)) {
    report_.Event("cannot-send type=%s bytes=%zu", TypeName(type), body.Size());
    return false;
  }
  return Flush();
}

// Returns true when the scenario's stall or close directive for this step ran, after which the
// session has ended; false means the step carries on.
bool ApplianceSession::AtStep(Step step) {
  const AtWhat what = s_.at[static_cast<size_t>(step)];
  if (what == AtWhat::kNone) return false;
  if (what == AtWhat::kClose) {
    report_.Event("closing step=%s", StepName(step));
    conn_.Abort();
    End("scenario-close");
    return true;
  }
  // A stalled appliance reads on and answers nothing, until the client gives up.
  report_.Event("stalling step=%s", StepName(step));
  // Read bytes are thrown away; a read that times out (-ETIMEDOUT) only loops, so the stall ends
  // on the overall timeout or when the client closes or fails.
  const int64_t start = NowMs();
  uint8_t sink[16384];
  for (;;) {
    const int64_t left = timeoutMs_ - (NowMs() - start);
    if (left <= 0) {
      report_.Event("stall-timeout step=%s", StepName(step));
      End("stall-timeout");
      return true;
    }
    const int n = conn_.Read(sink, static_cast<int>(left));
    if (n <= 0 && n != -ETIMEDOUT) {
      report_.Event("client-closed step=%s after-ms=%lld", StepName(step), static_cast<long long>(NowMs() - start));
      End("client-closed");
      return true;
    }
  }
}

// Only records violations and never drops the message: extended messages are not the client's to
// send, any flag other than extended (and, for DATA only, compressed) is reported, and compressed
// DATA needs LZ4 agreed.
void ApplianceSession::CheckHeader(const Message& m) {
  if (m.extended) report_.Violation("client sent an extended %s", TypeName(m.type));
  const uint8_t allowed = m.type == MT_DATA ? kFlagCompressed : 0;
  if (m.flags & ~(allowed | kFlagExtended)) report_.Violation("%s with flags 0x%x", TypeName(m.type), m.flags);
  if (m.type == MT_DATA && (m.flags & kFlagCompressed) && !(lz4Wished_ && s_.lz4Threshold))
    report_.Violation("compressed DATA without LZ4 agreed");
}

// Handles a message no step is waiting for; returns false only for a client SHUTDOWN, which is
// acknowledged before the session ends. Echo answers and echoed DATA are only queued here; Pump
// flushes them afterwards.
bool ApplianceSession::Background(const Message& m) {
  switch (m.type) {
    case MT_SHUTDOWN: {
      ShutdownMsg sh;
      ParseShutdown(m, &sh, &report_);
      clientShutdown_ = true;
      clientShutdownReason_ = sh.reason;
      report_.Event("shutdown-from-client reason=%u step=%s text=%s", sh.reason, step_, sh.text.c_str());
      writer_.Add(MT_SHUTDOWN_ACK, BodyWriter{});
      Flush();
      End("client-shutdown");
      return false;
    }
    case MT_DISCARD:
      // A DISCARD of this full size must be filled with 0xEE and is allowed after VERSION_ACK or
      // RESUME_REQ (discardExpected_) or once established; discardSeen_ feeds TeamStep's check.
      // The only other size accepted is 5 bytes, once established.
      if (m.whole.size() == 1504) {
        if (!std::all_of(m.body.begin(), m.body.end(), [](uint8_t b) { return b == 0xEE; }))
          report_.Violation("DISCARD body not all 0xEE");
        if (!discardExpected_ && !established_) report_.Violation("DISCARD while %s", step_);
        discardSeen_ = true;
      } else if (!(established_ && m.whole.size() == 5)) {
        report_.Violation("DISCARD of %zu bytes while %s", m.whole.size(), step_);
      }
      return true;
    case MT_ECHO_REQ:
      // ECHO and DATA are background traffic only once established; before that they fall through
      // to the unexpected-message violation below.
      if (!established_) break;
      if (CheckLength(m, 12, &report_)) {
        ++echoRequests_;
        writer_.Add(MT_ECHO_RSP, m.body);
      }
      return true;
    case MT_ECHO_RSP:
      if (!established_) break;
      if (CheckLength(m, 12, &report_)) ++echoAnswers_;
      return true;
    case MT_DATA:
      if (!established_) break;
      // An empty DATA is reported but still counted and, with echoing on, sent back whole with its
      // header; only a non-empty one reaches the data plane.
      if (m.whole.size() <= kHeaderSize) report_.Violation("empty DATA");
      ++dataCount_;
      dataBytes_ += m.body.size();
      if (echoData_) writer_.AddRaw(m.whole);
      if (data_.Forwarding() && m.whole.size() > kHeaderSize) data_.FromClient(m);
      return true;
    case MT_ESP_SUSPEND:
      if (!established_) break;
      // Suspension without ESP agreed and granted is reported, but the peer is still told to
      // suspend.
      if (!(espEffective_ && s_.grantSuspend)) report_.Violation("ESP_SUSPEND without ESP suspension agreed");
      report_.Event("esp-suspend-from-client");
      if (hooks_.esp) hooks_.esp->Suspend(true);
      return true;
    default:
      break;
  }
  report_.Violation("unexpected %s (%zu bytes) while %s", TypeName(m.type), m.whole.size(), step_);
  return true;
}

// One round of receiving: every complete buffered message is handled first, the first one of type
// a or b being returned in *out; then queued replies are flushed, a due cert request sent, and at
// most timeoutMs spent waiting for more bytes. False means the session has ended; true with *got
// false means call again.
bool ApplianceSession::Pump(int timeoutMs, uint8_t a, uint8_t b, Message* out, bool* got) {
  *got = false;
  for (;;) {
    Message m;
    const MessageReader::Result res = reader_.Next(&m);
    if (res == MessageReader::Result::kFault) {
      report_.Violation("framing: %s", reader_.Fault().c_str());
      // After a framing fault the stream cannot be split further, so the client is told
      // kErrInvalidMessage and the session ends.
      writer_.Add(MT_SHUTDOWN, ShutdownBody(kErrInvalidMessage, "Invalid message"));
      Flush();
      End("framing");
      return false;
    }
    if (res == MessageReader::Result::kNeedMore) break;
    CheckHeader(m);
    // SHUTDOWN is always answered here, whoever waits for it.
    if (m.type != MT_SHUTDOWN && m.type != 0 && (m.type == a || m.type == b)) {
      *out = m;
      *got = true;
      // Replies queued by earlier background messages go out before the awaited one is handed
      // back.
      return Flush();
    }
    // Type 0 is never matched, so Serve's calls with a and b both 0 send every message here.
    if (!Background(m)) return false;
  }
  if (!Flush() || !CertRequestDue()) return false;
  timeoutMs = UntilCertRequest(timeoutMs);
  int readWait = timeoutMs;
  // With a tun device or an ESP socket to watch, the wait is a poll over all of them; the TLS read
  // then runs only if the link is readable, and without waiting again.
  if ((established_ && data_.Forwarding()) || (espOffered_ && hooks_.esp->Fd() >= 0)) {
    const bool tlsReadable = WaitReadable(timeoutMs);
    if (ended_ || !CertRequestDue()) return false;
    if (!tlsReadable) return true;
    readWait = 0;
  }
  // Bytes are read straight into the reader's free tail and committed afterwards; -ETIMEDOUT is a
  // quiet round, any other result not above zero a closed client.
  std::span<uint8_t> tail = reader_.WritableTail();
  const int n = conn_.Read(tail, readWait);
  if (n == -ETIMEDOUT) return true;
  if (n <= 0) {
    report_.Event("client-closed step=%s", step_);
    End("client-closed");
    return false;
  }
  reader_.Commit(static_cast<size_t>(n));
  return true;
}

// Polls the TLS socket in slot 0 and, when present, the tun device and the ESP socket in the next
// slots in that order; data already buffered inside TLS (conn_.Pending) makes the poll return at
// once. Up to kTunBatch tun packets are queued for the client and flushed, and ESP readiness is
// handed to the peer. Returns whether the TLS side needs a read, hang-up and error included so the
// read sees the close.
bool ApplianceSession::WaitReadable(int timeoutMs) {
  pollfd p[3] = {{conn_.Fd(), POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
  nfds_t n = 1;
  const int tunAt = established_ && data_.Forwarding() ? static_cast<int>(n++) : -1;
  if (tunAt >= 0) p[tunAt].fd = data_.TunFd();
  const int espAt = espOffered_ && hooks_.esp->Fd() >= 0 ? static_cast<int>(n++) : -1;
  if (espAt >= 0) p[espAt].fd = hooks_.esp->Fd();
  const int ready = poll(p, n, conn_.Pending() ? 0 : timeoutMs);
  if (ready < 0) return conn_.Pending();  // EINTR: the caller's deadline decides
  if (tunAt >= 0 && (p[tunAt].revents & POLLIN) && data_.FromResources(writer_, kTunBatch) && !Flush()) return false;
  if (espAt >= 0 && (p[espAt].revents & POLLIN)) hooks_.esp->OnReadable(data_);
  return conn_.Pending() || (p[0].revents & (POLLIN | POLLHUP | POLLERR));
}

bool ApplianceSession::AwaitMessage(uint8_t a, uint8_t b, Message* out) {
  return Await(a, b, out, timeoutMs_) == Wait::kGot;
}

// Waits for type a or b until an absolute deadline; running out is a violation naming what was
// awaited and ends the session. Every other way out, including a client shutdown, gives kEnded.
ApplianceSession::Wait ApplianceSession::Await(uint8_t a, uint8_t b, Message* out, int timeoutMs) {
  const int64_t deadline = NowMs() + timeoutMs;
  bool got = false;
  while (!ended_) {
    const int64_t left = deadline - NowMs();
    if (left <= 0) {
      report_.Violation("no %s%s%s within %d ms while %s", TypeName(a), b ? " or " : "", b ? TypeName(b) : "",
                        timeoutMs, step_);
      End("timeout");
      break;
    }
    if (!Pump(static_cast<int>(left), a, b, out, &got)) break;
    if (got) return Wait::kGot;
  }
  return Wait::kEnded;
}

template <typename F>
bool ApplianceSession::Serve(int timeoutMs, F doneWhen) {
  const int64_t deadline = NowMs() + timeoutMs;
  Message unused;
  bool got = false;
  while (!ended_) {
    if (doneWhen()) return true;
    const int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    if (!Pump(static_cast<int>(std::min<int64_t>(left, 200)), 0, 0, &unused, &got)) return false;
  }
  return false;
}

// The session ends whether or not SHUTDOWN_ACK came; a missing acknowledgement is reported by
// Await.
void ApplianceSession::ShutdownFromAppliance(uint32_t reason, std::string_view text) {
  writer_.Add(MT_SHUTDOWN, ShutdownBody(reason, text));
  if (!Flush()) return;
  Message m;
  if (Await(MT_SHUTDOWN_ACK, 0, &m, timeoutMs_) == Wait::kGot) {
    CheckLength(m, 4, &report_);
    report_.Event("shutdown-ack");
  }
  End("appliance-shutdown");
}

// The client opens with VERSION or, to resume a tunnel, RESUME_REQ. An offer that cannot be spoken
// is refused with kErrVersionMismatch. An offer equal to the scenario's version is acknowledged at
// once; otherwise the scenario's version is proposed back and a VERSION_ACK awaited, which for an
// unsupported proposal must not come.
bool ApplianceSession::VersionStep(Outcome* outcome) {
  Message m;
  VersionMsg v;
  if (Await(MT_VERSION, MT_RESUME_REQ, &m, timeoutMs_) != Wait::kGot) return false;
  if (m.type == MT_RESUME_REQ) return ResumeStep(m, outcome);
  if (!ParseVersion(m, &v, &report_)) return false;
  report_.Event("version offered=%u.%u tunnel-id=%u locale=%s", v.major, v.minor, v.tunnelId, v.locale.c_str());
  if (!Supported(v.major, v.minor)) {
    report_.Event("refused what=version offered=%u.%u", v.major, v.minor);
    *outcome = Outcome::kRefused;
    ShutdownFromAppliance(kErrVersionMismatch, "Protocol version mismatch");
    return false;
  }
  if (AtStep(Step::kVersion)) return false;
  if (v.major == s_.major && v.minor == s_.minor) {
    v11_ = v.minor == 1;
    // Only this direct acknowledgement makes TeamStep insist on the DISCARD.
    discardExpected_ = true;
    writer_.Add(MT_VERSION_ACK, TunnelIdBody(s_.tunnelId));
  } else {
    writer_.Add(MT_VERSION, VersionBody(s_.major, s_.minor, s_.tunnelId));
    if (!Flush()) return false;
    const bool ours = Supported(s_.major, s_.minor);
    step_ = "version-proposed";
    if (Await(MT_VERSION_ACK, 0, &m, timeoutMs_) != Wait::kGot) {
      // Without an ACK only a client SHUTDOWN against an unsupported proposal is judged:
      // kErrVersionMismatch is the expected refusal, any other reason a violation.
      if (clientShutdown_ && !ours && clientShutdownReason_ == kErrVersionMismatch)
        report_.Event("client-refused-version version=%u.%u", s_.major, s_.minor);
      else if (clientShutdown_ && !ours)
        report_.Violation("client refused version %u.%u with reason %u, not 3", s_.major, s_.minor, clientShutdownReason_);
      return false;
    }
    if (!ours) report_.Violation("client accepted version %u.%u", s_.major, s_.minor);
    SpanReader r(m.body);
    uint32_t id = 0;
    // The id is compared only when the length check passes.
    if (CheckLength(m, 8, &report_) && r.ReadU32BE(&id) && id != s_.tunnelId)
      report_.Violation("VERSION_ACK tunnel id %u, not %u", id, s_.tunnelId);
    v11_ = s_.minor == 1;
  }
  store_.tunnelId = s_.tunnelId;
  report_.Event("version negotiated=1.%u", v11_ ? 1u : 2u);
  return Flush();
}

// Without a resume peer every RESUME_REQ is refused with kErrResume. Otherwise the earlier
// connection's agreement is restored from the store before the peer answers, and Handshake then
// skips team, capex and configuration.
bool ApplianceSession::ResumeStep(const Message& first, Outcome* outcome) {
  step_ = "resume";
  if (!hooks_.resume) {
    report_.Event("refused what=resume");
    *outcome = Outcome::kRefused;
    ShutdownFromAppliance(kErrResume, "Resume not possible");
    return false;
  }
  // What the resumed tunnel agreed before; the peer may offer new ESP keys.
  v11_ = store_.v11;
  lz4Wished_ = store_.lz4;
  espWished_ = espEffective_ = store_.espAcked;
  // The client follows RESUME_REQ with the same DISCARD as after VERSION_ACK.
  discardExpected_ = true;
  if (!hooks_.resume->Resume(first, *this)) {
    if (!ended_) End("resume-refused");
    return false;
  }
  resumed_ = true;
  return !ended_;
}

bool ApplianceSession::TeamStep(Outcome* outcome) {
  step_ = "team";
  Message m;
  TeamMsg t;
  if (Await(MT_TEAM, 0, &m, timeoutMs_) != Wait::kGot || !ParseTeam(m, &t, &report_)) return false;
  if (discardExpected_ && !discardSeen_) report_.Violation("TEAM without the DISCARD that follows VERSION_ACK");
  // Constant-time comparison with the scenario's token; with no token configured any token passes.
  // The client's token is kept in the store with haveToken telling whether it matched, and the
  // parsed copy is wiped.
  const bool good = !s_.token || CRYPTO_memcmp(t.token.data(), s_.token->data(), t.token.size()) == 0;
  OPENSSL_cleanse(store_.token.data(), store_.token.size());
  store_.token = t.token;
  store_.haveToken = good;
  OPENSSL_cleanse(t.token.data(), t.token.size());
  if (!good) {
    report_.Event("refused what=token");
    *outcome = Outcome::kRefused;
    ShutdownFromAppliance(kErrAuthFailed, "Authentication failed");
    return false;
  }
  report_.Event("token ok");
  if (AtStep(Step::kTeam)) return false;
  return Send(MT_AUTH_ACK, BodyWriter{});
}

// ESP takes effect only if the client asks for it and the scenario grants it. The reply's address
// mode is the scenario's when set, else the client's own.
bool ApplianceSession::CapexStep() {
  step_ = "capex";
  Message m;
  CapexMsg c;
  if (Await(MT_CAPEX, 0, &m, timeoutMs_) != Wait::kGot || !ParseCapex(m, &c, &report_)) return false;
  report_.Event("capex addr-mode=%u launch-mode=%u esp=%u esp-flags=0x%x lz4=%u os=%s os-version=%s client=%s",
                c.addrMode, c.launchMode, c.esp, c.espFlags, c.lz4, c.osName.c_str(), c.osVersion.c_str(),
                c.clientVersion.c_str());
  clientAddrMode_ = c.addrMode;
  espWished_ = c.esp == 1;
  lz4Wished_ = c.lz4 == 1;
  espEffective_ = espWished_ && s_.grantEsp;
  if (AtStep(Step::kCapex)) return false;
  const uint8_t mode = s_.addrMode.value_or(c.addrMode);
  if (!Send(MT_CAPEX, CapexReply(s_, mode))) return false;
  // A different mode must make the client shut down with kErrInvalidMessage; the step returns
  // false either way, so the handshake stops here.
  if (mode != c.addrMode) {
    // The client must refuse an address mode it did not ask for.
    step_ = "capex-addr-mode";
    Serve(timeoutMs_, [] { return false; });
    if (!clientShutdown_)
      report_.Violation("address mode %u answered to %u was not refused", mode, c.addrMode);
    else if (clientShutdownReason_ != kErrInvalidMessage)
      report_.Violation("address mode refused with reason %u, not 4", clientShutdownReason_);
    return false;
  }
  return true;
}

bool ApplianceSession::AddrInfoStep() {
  step_ = "addr-info";
  Message m;
  AddrInfoMsg a;
  // v11_ selects the 1.1 or 1.2 form both for parsing the address info and for building the
  // configuration.
  if (Await(MT_CLIENT_ADDR_INFO, 0, &m, timeoutMs_) != Wait::kGot || !ParseAddrInfo(m, v11_, &a, &report_))
    return false;
  report_.Event("addr-info entries=%u addresses=%u machine=%s amid=%u", a.entries, a.addresses, a.machine.c_str(),
                a.amid ? 1u : 0u);
  if (AtStep(Step::kAddrInfo)) return false;
  const BodyWriter config = ConfigBody(s_.config, v11_);
  if (!Send(MT_CLIENT_CONFIG, config)) return false;
  // extended=1 when a fragment size is set and the body is larger, e.g. fragment 1000 with a
  // 1500-byte body.
  report_.Event("config-sent form=1.%u bytes=%zu extended=%u", v11_ ? 1u : 2u, config.Size(),
                s_.fragment && config.Size() > s_.fragment ? 1u : 0u);
  step_ = "config";
  if (Await(MT_CLIENT_CONFIG_ACK, 0, &m, timeoutMs_) != Wait::kGot) return false;
  CheckLength(m, 4, &report_);
  return true;
}

// Sends ESP_CONFIG with a fresh random key, tells the ESP peer of the offer only if the send
// worked, then waits for ACK or NACK; either answer succeeds, ACK also setting espUp_. The key is
// wiped on each return after it was made.
bool ApplianceSession::EspConfigStep() {
  step_ = "esp-config";
  if (AtStep(Step::kEspConfig)) return false;
  // A scenario keyLength replaces the length cipher and hmac need; a length of 0 sends an empty
  // key with no random bytes.
  std::vector<uint8_t> key(s_.esp.keyLength.value_or(EspKeyLength(s_.esp.cipher, s_.esp.hmac)));
  if (!key.empty()) RAND_bytes(key.data(), static_cast<int>(key.size()));
  const bool sent = Send(MT_ESP_CONFIG, EspConfigBody(s_.esp, key));
  report_.Event("esp-config-sent mode=%u cipher=%u hmac=%u key-length=%zu port=%u", s_.esp.mode, s_.esp.cipher,
                s_.esp.hmac, key.size(), s_.esp.port);
  if (sent && hooks_.esp) {
    hooks_.esp->Offered(s_.esp, key, v11_);
    espOffered_ = true;
  }
  Message m;
  if (!sent || Await(MT_ESP_CONFIG_ACK, MT_ESP_CONFIG_NACK, &m, timeoutMs_) != Wait::kGot) {
    OPENSSL_cleanse(key.data(), key.size());
    return false;
  }
  CheckLength(m, 4, &report_);
  const bool ack = m.type == MT_ESP_CONFIG_ACK;
  espUp_ = ack;
  if (hooks_.esp) hooks_.esp->Configured(s_.esp, key, v11_, ack);
  OPENSSL_cleanse(key.data(), key.size());
  report_.Event("esp-answer %s", ack ? "ack" : "nack");
  // Unset, either answer passes; set, the other answer is a violation.
  if (s_.expectEspAck && *s_.expectEspAck != ack) report_.Violation("ESP_CONFIG answered with %s", TypeName(m.type));
  return true;
}

bool ApplianceSession::OfferEspConfig() { return EspConfigStep(); }

bool ApplianceSession::Handshake(Outcome* outcome) {
  if (!VersionStep(outcome)) return false;
  if (resumed_) return true;
  if (!TeamStep(outcome) || !CapexStep()) return false;
  Message m;
  if (v11_) {
    step_ = "client-version";
    ClientVersionMsg cv;
    if (Await(MT_CLIENT_VERSION, 0, &m, timeoutMs_) != Wait::kGot || !ParseClientVersion(m, &cv, &report_))
      return false;
    report_.Event("client-version %u.%u.%u", cv.first, cv.second, cv.third);
    if (AtStep(Step::kClientVersion) || !Send(MT_CLIENT_VERSION_ACK, BodyWriter{})) return false;
  }
  if (espEffective_ && !EspConfigStep()) return false;
  return AddrInfoStep();
}

bool ApplianceSession::FloodEcho(int ms, bool drain) {
  // ECHO_REQs as fast as the client takes them, none of its bytes read: its
  // answers pile up on its side. A batch goes only to a socket with room,
  // so that no write is cut off inside a record: that one would have to be
  // retried before anything else.
  // A socket without room for kStuckMs is a client that stopped reading, or
  // one that reads slowly: its side opens the window again only once it has
  // read a good part of its receive buffer, which may take seconds. So only
  // a drain, which must begin, ends the flood there; otherwise it goes on
  // for the whole of ms, and blocked tells how it stood at the end.
  constexpr uint32_t kBatch = 1024;
  constexpr int64_t kStuckMs = 500;
  constexpr int64_t kLookMs = 50;
  MessageWriter batch;
  // One batch of kBatch ECHO_REQs numbered 0 to kBatch - 1 is framed once and written whole each
  // round.
  for (uint32_t i = 0; i < kBatch; ++i) batch.Add(MT_ECHO_REQ, BodyWriter().U32(0).U32(i));
  const uint64_t answersBefore = echoAnswers_;
  const int64_t until = NowMs() + ms;
  uint64_t sent = 0;
  bool blocked = false, cutOff = false;
  int64_t takenAt = NowMs();
  for (int64_t left = ms; left > 0; left = until - NowMs()) {
    if (!conn_.WaitWritable(static_cast<int>(std::min(left, kLookMs)))) {
      // Blocked only after kStuckMs without a completed write, counted from the last write or from
      // the start.
      blocked = NowMs() - takenAt >= kStuckMs;
      if (blocked && drain) break;
      continue;
    }
    // The batch that failed is not added to sent; the drain resends it before counting it.
    if (!conn_.Write(batch.Pending(), static_cast<int>(left))) {
      blocked = cutOff = true;
      break;
    }
    sent += kBatch;
    takenAt = NowMs();
    blocked = false;
  }
  report_.Event("echo-flood requests=%llu blocked=%u cut=%u", static_cast<unsigned long long>(sent),
                blocked ? 1u : 0u, cutOff ? 1u : 0u);
  if (!drain) {
    const int64_t rest = until - NowMs();
    // A flood without drain that ended blocked sleeps out the rest of ms, so the action always
    // takes its full time.
    if (blocked && rest > 0) {
      timespec ts{static_cast<time_t>(rest / 1000), static_cast<long>(rest % 1000) * 1000000};
      nanosleep(&ts, nullptr);
    }
    return true;
  }
  // Drain: the client's answers are read (a cut-off write retried) until
  // every request has its answer.
  const int64_t deadline = NowMs() + timeoutMs_;
  Message unused;
  bool got = false;
  while (NowMs() < deadline) {
    if (!Pump(50, 0, 0, &unused, &got)) return false;
    if (cutOff && conn_.Write(batch.Pending(), 50)) {
      cutOff = false;
      sent += kBatch;
    }
    if (!cutOff && echoAnswers_ - answersBefore >= sent) {
      report_.Event("echo-flood-drained answers=%llu", static_cast<unsigned long long>(sent));
      return true;
    }
  }
  report_.Violation("%llu of %llu echo requests answered within %d ms",
                    static_cast<unsigned long long>(echoAnswers_ - answersBefore),
                    static_cast<unsigned long long>(sent), timeoutMs_);
  return false;
}

// Actions run in order; true only when all ran and the session is still open. Shutdown,
// expect-shutdown and close always return false, so no action after them runs.
bool ApplianceSession::RunActions() {
  for (const Action& a : s_.actions) {
    if (ended_) return false;
    switch (a.kind) {
      case ActionKind::kAlertLog:
      case ActionKind::kAlertMsgBox:
      case ActionKind::kAlertAccess:
      case ActionKind::kAlertKind:
        if (!Send(MT_ALERT, AlertBody(a))) return false;
        report_.Event("alert-sent");
        break;
      case ActionKind::kShutdown:
        report_.Event("shutdown-sent reason=%u", a.num[0]);
        ShutdownFromAppliance(a.num[0], a.text);
        return false;
      case ActionKind::kExpectShutdown: {
        step_ = "expect-shutdown";
        Serve(timeoutMs_, [] { return false; });
        if (!clientShutdown_) {
          report_.Violation("no SHUTDOWN from the client within %d ms", timeoutMs_);
          return false;
        }
        if (a.hasReason && clientShutdownReason_ != a.num[0])
          report_.Violation("client shut down with reason %u, not %u", clientShutdownReason_, a.num[0]);
        return false;
      }
      case ActionKind::kEchoData:
        echoData_ = a.num[0] != 0;
        break;
      case ActionKind::kWaitData:
        // dataCount_ counts every DATA since the session was established and is never reset, so
        // e.g. a second wait-data 5 passes at once.
        if (!Serve(timeoutMs_, [&] { return dataCount_ >= a.num[0]; })) {
          if (!ended_) report_.Violation("%llu DATA messages, not %u, within %d ms",
                                         static_cast<unsigned long long>(dataCount_), a.num[0], timeoutMs_);
          return false;
        }
        report_.Event("data count=%llu bytes=%llu", static_cast<unsigned long long>(dataCount_),
                      static_cast<unsigned long long>(dataBytes_));
        break;
      case ActionKind::kServe:
        // Serve, stall and flood durations are capped at the session timeout.
        Serve(static_cast<int>(std::min<uint32_t>(a.num[0], static_cast<uint32_t>(timeoutMs_))), [] { return false; });
        break;
      case ActionKind::kStall: {
        // Neither reads nor answers: the client's keep-alive sees silence.
        const int64_t until = NowMs() + std::min<uint32_t>(a.num[0], static_cast<uint32_t>(timeoutMs_));
        while (NowMs() < until) {
          timespec ts{0, 50 * 1000 * 1000};
          nanosleep(&ts, nullptr);
        }
        break;
      }
      case ActionKind::kFloodEcho:
        if (!FloodEcho(static_cast<int>(std::min<uint32_t>(a.num[0], static_cast<uint32_t>(timeoutMs_))),
                       a.num[1] != 0))
          return false;
        break;
      case ActionKind::kClose:
        report_.Event("closing step=established");
        conn_.Abort();
        End("scenario-close");
        return false;
      case ActionKind::kFlow:
        if (!Send(a.num[0] ? MT_FLOW_ON : MT_FLOW_OFF, BodyWriter{})) return false;
        report_.Event("flow-%s-sent", a.num[0] ? "on" : "off");
        break;
      case ActionKind::kEsp:
        if (!Send(a.num[0] ? MT_ESP_RESUME : MT_ESP_SUSPEND, BodyWriter{})) return false;
        // The ESP peer is told to suspend for esp 0 and to resume otherwise, once the message went
        // out.
        if (hooks_.esp) hooks_.esp->Suspend(!a.num[0]);
        report_.Event("esp-%s-sent", a.num[0] ? "resume" : "suspend");
        break;
      case ActionKind::kSend:
        writer_.AddRaw(a.raw);
        if (!Flush()) return false;
        break;
    }
  }
  return !ended_;
}

}  // namespace appliance
