/*
 * Answers a connection that opens with RESUME_REQ. MakeResumePeer turns the scenario's "resume"
 * lines into a ResumePlan. ResumePeer::Resume checks that a tunnel was established and parses the
 * request in the layout of the last connection's version (store.v11). It then compares the
 * request's token with the stored one. After that it either refuses with SHUTDOWN or runs the
 * optional flow dump and ESP step before sending RESUME_ACK. Resume returns true only once
 * RESUME_ACK is sent; a refusal, a withheld ack or a failed exchange returns false.
 */
#include "tools/appliance/resumepeer.h"

#include <openssl/crypto.h>

#include <array>
#include <cstdlib>
#include <sstream>

#include "common/spanreader.h"
#include "tools/appliance/builders.h"
#include "tools/appliance/session.h"

namespace appliance {
namespace {

// Reason numbers carried in the SHUTDOWN that Refuse sends.
constexpr uint32_t kErrAuthFailed = 1, kErrInvalidMessage = 4, kErrResume = 12;
// Required first byte of a 1.2-form request; in the 1.1 form that byte is read but not checked.
constexpr uint8_t kForm12 = 0xff;
constexpr uint8_t kOptionCount = 6;
constexpr uint16_t kTokenSize = 16;
// Bytes per FLOW_DUMP_RSP record in 1.1 and 1.2 tunnels.
constexpr size_t kFlowRecord11 = 16, kFlowRecord12 = 48;

struct ResumePlan {
  bool refuse = false;
  uint32_t refuseReason = 0;
  bool flowDump = true;
  bool esp = false;
  bool withholdAck = false;
};

struct ResumeRequest {
  uint8_t dns = 0, wins = 0;
  uint32_t version = 0;
  std::array<uint8_t, kTokenSize> token{};
  uint32_t options = 0;
};

// Reads one option record; its data must fit the padded length.
bool ReadOption(SpanReader& r) {
  // The header is code, type, one byte, length and padded length, 8 bytes in all; then padded
  // bytes are consumed and dropped. Only the lengths are checked: length 5 with padded 8 passes,
  // while padded 5 or 6 fails.
  uint16_t code = 0, length = 0, padded = 0;
  uint8_t type = 0, zero = 0;
  SpanReader data(nullptr, 0);
  return r.ReadU16BE(&code) && r.ReadU8(&type) && r.ReadU8(&zero) && r.ReadU16BE(&length) &&
         r.ReadU16BE(&padded) && padded >= length && padded % 4 == 0 && r.ReadReader(padded, &data);
}

// The request in the form of the last connection's version; false with the
// reason in *why.
bool ParseRequest(const Message& m, bool v11, ResumeRequest* out, std::string* why) {
  SpanReader r(m.body);
  uint8_t first = 0, count = 0;
  uint16_t tokenLength = 0, padded = 0;
  uint32_t lastVip = 0;
  std::span<const uint8_t> token;
  // Both forms start with four bytes: marker, dns count, wins count and option count.
  if (!(r.ReadU8(&first) && r.ReadU8(&out->dns) && r.ReadU8(&out->wins) && r.ReadU8(&count))) {
    *why = "short";
    return false;
  }
  // 1.2 then has version, last VIP and two 16-byte fields; 1.1 has only the last VIP and one
  // 16-byte field.
  if (!v11) {
    if (first != kForm12) {
      *why = "1.2 form without 0xFF";
      return false;
    }
    if (!(r.ReadU32BE(&out->version) && r.ReadU32BE(&lastVip) && r.Skip(16) && r.Skip(16))) {
      *why = "short";
      return false;
    }
  } else if (!(r.ReadU32BE(&lastVip) && r.Skip(16))) {
    *why = "short";
    return false;
  }
  // Token length and padded length must both be exactly 16, followed by the 16 token bytes.
  if (!(r.ReadU16BE(&tokenLength) && r.ReadU16BE(&padded) && tokenLength == kTokenSize &&
        padded == kTokenSize && r.ReadSpan(kTokenSize, &token))) {
    *why = "token field";
    return false;
  }
  std::copy(token.begin(), token.end(), out->token.begin());
  // Server entries are 4 bytes each in 1.1 and 20 in 1.2; e.g. dns=2, wins=1 in a 1.2 request
  // skips 60 bytes.
  const size_t server = v11 ? 4 : 20;
  if (!r.Skip(server * (out->dns + out->wins))) {
    *why = "server lists beyond the message";
    return false;
  }
  // options ends as the number of records read before the first malformed one, so it reaches count
  // only when every record parses.
  for (out->options = 0; out->options < count; ++out->options)
    if (!ReadOption(r)) break;
  // Exactly six records are required, both announced and parsed; e.g. count 7 with all seven good
  // parses to 7 and still fails.
  if (out->options != kOptionCount || count != kOptionCount) {
    *why = "options";
    return false;
  }
  if (!r.Empty()) {
    *why = "bytes after the options";
    return false;
  }
  return true;
}

class ResumePeer : public ResumeHook {
 public:
  explicit ResumePeer(ResumePlan plan) : plan_(plan) {}

  bool Resume(const Message& first, SessionIo& io) override {
    SessionStore& store = io.Store();
    Report& events = io.Events();
    // With no established tunnel in the store there is nothing to resume, so the request is
    // refused before it is parsed.
    if (!store.established) return Refuse(io, kErrResume, "Resume not possible", "no tunnel");
    ResumeRequest req;
    std::string why;
    if (!ParseRequest(first, store.v11, &req, &why)) {
      events.Violation("RESUME_REQ %s (len %zu)", why.c_str(), first.whole.size());
      return Refuse(io, kErrInvalidMessage, "Invalid RESUME_REQ", "bad request");
    }
    // A wrong version in a 1.2 tunnel is only reported as a violation; the resume carries on.
    if (!store.v11 && req.version != 0x10002)
      events.Violation("RESUME_REQ version 0x%x in a 1.2 tunnel", req.version);
    // CRYPTO_memcmp takes the same time whatever the bytes hold; the request's copy of the token
    // is wiped right after.
    const bool tokenGood =
        store.haveToken && CRYPTO_memcmp(req.token.data(), store.token.data(), kTokenSize) == 0;
    OPENSSL_cleanse(req.token.data(), req.token.size());
    events.Event("resume-req version=1.%u len=%zu dns=%u wins=%u token=%s", store.v11 ? 1u : 2u,
                 first.whole.size(), req.dns, req.wins, tokenGood ? "good" : "bad");
    // The token is checked before the scenario's refusal, so a bad token is refused with
    // kErrAuthFailed even when the plan says refuse.
    if (!tokenGood) return Refuse(io, kErrAuthFailed, "Resume: session unknown", "token");
    if (plan_.refuse) return Refuse(io, plan_.refuseReason, "Resume refused", "scenario");

    if (plan_.flowDump && !FlowDump(io, store)) return false;
    // The ESP step runs only when planned and the last connection's ESP was acknowledged;
    // otherwise it is skipped without a report.
    if (plan_.esp && store.espAcked && !io.OfferEspConfig()) return false;
    if (plan_.withholdAck) return Withhold(io);
    if (!io.SendMessage(MT_RESUME_ACK, BodyWriter())) return false;
    events.Event("resume-ack");
    return true;
  }

 private:
  // Sends SHUTDOWN with the reason and text and waits for SHUTDOWN_ACK only if the send worked;
  // "shutdown-ack" is reported only when it arrives. It always returns false, so the connection
  // ends without RESUME_ACK.
  bool Refuse(SessionIo& io, uint32_t reason, const char* text, const char* what) {
    io.Events().Event("resume-refused reason=%u what=%s", reason, what);
    if (io.SendMessage(MT_SHUTDOWN, ShutdownBody(reason, text))) {
      Message m;
      if (io.AwaitMessage(MT_SHUTDOWN_ACK, MT_SHUTDOWN_ACK, &m)) io.Events().Event("shutdown-ack");
    }
    return false;
  }

  // No RESUME_ACK: the connection is held until the client ends it (its
  // SHUTDOWN is answered and reported as "shutdown-from-client ... step=resume").
  bool Withhold(SessionIo& io) {
    io.Events().Event("resume-withheld");
    Message m;
    // The wait's result is ignored; Withhold returns false however the wait ends.
    io.AwaitMessage(MT_RESUME_ACK, MT_RESUME_ACK, &m);
    return false;
  }

  bool FlowDump(SessionIo& io, SessionStore& store) {
    BodyWriter body;
    // FLOW_DUMP_REQ carries the stored tunnel id as its only field.
    body.U32(store.tunnelId);
    if (!io.SendMessage(MT_FLOW_DUMP_REQ, body)) return false;
    Message m;
    if (!io.AwaitMessage(MT_FLOW_DUMP_RSP, MT_FLOW_DUMP_RSP, &m)) return false;
    SpanReader r(m.body);
    uint32_t count = 0;
    const size_t record = store.v11 ? kFlowRecord11 : kFlowRecord12;
    // The body must be a 32-bit count followed by exactly count records; e.g. 3 records in a 1.2
    // tunnel need 144 bytes after the count.
    if (!r.ReadU32BE(&count) || r.Remaining() != record * count) {
      io.Events().Violation("FLOW_DUMP_RSP of %zu bytes for %u records", m.whole.size(), count);
      return false;
    }
    // Families are checked in 1.2 records only: byte 0 is the source family and byte 20 the
    // destination family, and both must be equal and be 2 or 10. Bad families are reported as
    // violations, but the dump still succeeds.
    for (uint32_t i = 0; i < count && !store.v11; ++i) {
      SpanReader rec(nullptr, 0);
      uint8_t sourceFamily = 0, destinationFamily = 0;
      r.ReadReader(record, &rec);
      rec.ReadU8(&sourceFamily);
      rec.Skip(19);
      rec.ReadU8(&destinationFamily);
      if ((sourceFamily != 2 && sourceFamily != 10) || destinationFamily != sourceFamily)
        io.Events().Violation("flow record %u families %u/%u", i, sourceFamily, destinationFamily);
    }
    io.Events().Event("resume-flow-dump records=%u", count);
    return true;
  }

  ResumePlan plan_;
};

}  // namespace

std::unique_ptr<ResumeHook> MakeResumePeer(const HookContext& ctx, std::string* error) {
  ResumePlan plan;
  // Only lines whose first word is exactly "resume" are read; other hookLines belong to other
  // peers. A later refuse line replaces an earlier reason, and the other lines only turn flags on
  // or off.
  for (const std::string& line : ctx.scenario.hookLines) {
    std::istringstream words(line);
    std::string verb, what, extra;
    words >> verb;
    if (verb != "resume") continue;
    words >> what;
    if (what == "refuse") {
      std::string reason;
      words >> reason;
      char* end = nullptr;
      const unsigned long v = std::strtoul(reason.c_str(), &end, 10);
      // The reason must be a decimal 32-bit number; "resume refuse" alone, "12x" or a value above
      // 0xffffffff is an error.
      if (reason.empty() || *end != '\0' || v > 0xffffffffUL) {
        *error = "resume refuse needs a reason number";
        return nullptr;
      }
      plan.refuse = true;
      plan.refuseReason = static_cast<uint32_t>(v);
    } else if (what == "no-flow-dump") {
      plan.flowDump = false;
    } else if (what == "esp") {
      plan.esp = true;
    } else if (what == "withhold-ack") {
      plan.withholdAck = true;
    } else {
      *error = "unknown resume line: " + line;
      return nullptr;
    }
    // No line takes words beyond its own, so "resume esp now" fails.
    if (words >> extra) {
      *error = "trailing words in: " + line;
      return nullptr;
    }
  }
  return std::make_unique<ResumePeer>(plan);
}

}  // namespace appliance
