// The simulator against a small client written from the protocol's message
// layouts: what it refuses, what it sends, and the client faults it records.
#include "tools/appliance/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "appliance_support.h"

using namespace appliance;
using namespace apptest;

namespace {
// The hex text serves both as the scenario's token line and, through TokenOf, as what the client
// presents.
const char* kToken = "00112233445566778899aabbccddeeff";

// Reads a big-endian 32-bit value, giving 0 when fewer than four bytes remain; for example, at=16
// needs at least 20 bytes, so a short body fails the comparisons instead of reading past its end.
uint32_t Be32(const std::vector<uint8_t>& b, size_t at) {
  return at + 4 <= b.size() ? uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3] : 0;
}

TEST(ApplianceSession, RefusesWhatAnApplianceRefuses) {
  struct Case {
    const char* name;
    MarkPolicy policy;
    Mark mark;
    uint16_t major, minor;
    const char* token;
    const char* refusal;     // report line prefix
    int shutdownReason;      // -1: refused before the protocol started
  } cases[] = {
      {"no mark", MarkPolicy::kEither, Mark::kNone, 1, 2, kToken, "refused what=mark", -1},
      {"ALPN where the compression mark is wanted", MarkPolicy::kCompression, Mark::kAlpn, 1, 2, kToken,
       "refused what=mark", -1},
      {"compression mark where ALPN is wanted", MarkPolicy::kAlpn, Mark::kCompression, 1, 2, kToken,
       "refused what=mark", -1},
      {"version 1.3", MarkPolicy::kEither, Mark::kAlpn, 1, 3, kToken, "refused what=version", 3},
      {"version 1.0", MarkPolicy::kEither, Mark::kCompression, 1, 0, kToken, "refused what=version", 3},
      {"version 2.2", MarkPolicy::kEither, Mark::kAlpn, 2, 2, kToken, "refused what=version", 3},
      {"bad token", MarkPolicy::kEither, Mark::kCompression, 1, 2, "ffeeddccbbaa99887766554433221100",
       "refused what=token", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case runs against the same scenario, version 1.2 with kToken, so only the client's
    // mark, version or token differs.
    Simulator sim({"version 1.2", std::string("token ") + kToken}, c.policy);
    ASSERT_TRUE(sim.Ok());
    TestClient client;
    const bool connected = client.Connect(sim.Port(), c.mark);
    if (c.shutdownReason < 0) {
      // The short-circuit tries the receive only if the connect and the send both succeeded; since
      // the refusal comes before the protocol starts, one of the three must fail.
      EXPECT_FALSE(connected && client.Send(10, {0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 4}) && [&] {
        Received m;
        return client.Recv(&m);
      }());
    } else {
      ASSERT_TRUE(connected);
      ClientPlan plan;
      plan.major = c.major;
      plan.minor = c.minor;
      plan.token = TokenOf(c.token);
      // Refusals after the protocol started end in a SHUTDOWN, with reason 3 for a refused version
      // and reason 1 for a bad token.
      const ClientOutcome out = RunClientHandshake(client, plan);
      EXPECT_FALSE(out.established);
      EXPECT_TRUE(out.gotShutdown);
      EXPECT_EQ(out.shutdownReason, static_cast<uint32_t>(c.shutdownReason));
    }
    client.Close();
    const ServeResult r = sim.Join();
    // A refusal is counted once in the result, and it is not a client fault, so the violation
    // count stays at 0.
    EXPECT_EQ(r.refused, 1) << sim.Dump();
    EXPECT_TRUE(sim.Report().Has(c.refusal)) << sim.Dump();
    EXPECT_EQ(sim.Report().Violations(), 0u) << sim.Dump();
  }
}

TEST(ApplianceSession, HandshakesSendTheScenariosConfiguration) {
  struct Case {
    const char* name;
    const char* applianceVersion;
    uint16_t clientMinor;
    Mark mark;
    bool esp;          // client wishes ESP and the scenario grants it
    bool espAck;
    const char* fragment;
    uint16_t wantMinor;
    bool wantExtended;
  } cases[] = {
      {"1.2 both, no ESP", "version 1.2", 2, Mark::kCompression, false, false, nullptr, 2, false},
      {"1.2 both, ESP answered NACK", "version 1.2", 2, Mark::kAlpn, true, false, nullptr, 2, false},
      {"1.2 both, ESP answered ACK", "version 1.2", 2, Mark::kCompression, true, true, nullptr, 2, false},
      {"appliance proposes 1.1", "version 1.1", 2, Mark::kAlpn, false, false, nullptr, 1, false},
      {"1.1 both, ESP", "version 1.1", 1, Mark::kCompression, true, false, nullptr, 1, false},
      {"configuration in fragments", "version 1.2", 2, Mark::kAlpn, false, false, "fragment 16", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines = {c.applianceVersion, "tunnel-id 4242", std::string("token ") + kToken,
                                      "vip4 10.200.0.7", "dns 10.0.0.53", "suffix corp.example", "idle 900",
                                      "ssl-mtu 1400", "ext VELM_ENABLE_SPLIT_DNS=1"};
    if (c.esp) lines.push_back("grant esp gcm");
    if (c.fragment) lines.push_back(c.fragment);
    // Tells the simulator which answer to the ESP configuration it should expect from the client.
    lines.push_back(c.espAck ? "expect-esp ack" : "expect-esp nack");
    Simulator sim(lines);
    ASSERT_TRUE(sim.Ok());
    TestClient client;
    ASSERT_TRUE(client.Connect(sim.Port(), c.mark));
    ClientPlan plan;
    plan.minor = c.clientMinor;
    plan.token = TokenOf(kToken);
    plan.esp = c.esp;
    // The ESP flags value is 3 when the client wishes for ESP, and 0 otherwise.
    plan.espFlags = c.esp ? 3 : 0;
    plan.espAck = c.espAck;
    const ClientOutcome out = RunClientHandshake(client, plan);
    EXPECT_TRUE(out.established) << sim.Dump();
    // When the appliance proposes 1.1 and the client asks for 1.2, the agreed minor is 1, and the
    // report line checked at the end says so.
    EXPECT_EQ(out.minor, c.wantMinor);
    EXPECT_EQ(out.tunnelId, 4242u);
    // Only the case with the "fragment 16" line expects the configuration to arrive in its
    // extended form.
    EXPECT_EQ(out.configExtended, c.wantExtended);
    EXPECT_EQ(!out.espConfig.empty(), c.esp);
    if (c.esp) {
      EXPECT_EQ(out.espConfig.size(), 20u + 40u);  // AES-128-GCM: two keys, two salts
    }
    // The body read as the client's parser would: vip4 at 16; the first DNS
    // entry after the fixed part (20-byte entries in 1.2, 4-byte in 1.1).
    ASSERT_GE(out.config.size(), 40u);
    // Be32 yields 0 for a read past the end of the body, so a body too short for any of these
    // offsets fails the value check.
    EXPECT_EQ(Be32(out.config, 16), 0x0ac80007u);
    EXPECT_EQ(Be32(out.config, 12), 900u);
    EXPECT_EQ(out.config[3], 1);  // one DNS server
    EXPECT_EQ(Be32(out.config, c.wantMinor == 1 ? 20 : 40), 0x0a000035u);
    client.Close();
    sim.Join();
    EXPECT_TRUE(sim.Report().Has("established version=1." + std::to_string(c.wantMinor))) << sim.Dump();
    EXPECT_EQ(sim.Report().Violations(), 0u) << sim.Dump();
  }
}

TEST(ApplianceSession, RecordsTheClientsProtocolFaults) {
  struct Case {
    const char* name;
    std::vector<uint8_t> extra;  // sent right after the established handshake
    bool badCapexPadding;
    uint16_t clientMinor;
    const char* violation;
    // The padding and DISCARD cases fault inside the handshake itself, so they send no extra
    // bytes; only the DISCARD case sets this flag.
    bool skipDiscard = false;
  } cases[] = {
      {"bad padding of a capability text", {}, true, 2, "violation CAPEX: text option 2"},
      {"no DISCARD after VERSION_ACK", {}, false, 2, "violation TEAM without the DISCARD", true},
      {"CLIENT_VERSION under 1.2", {0x10, 21, 0, 12, 0, 12, 0, 50, 0, 0, 4, 0x54}, false, 2,
       "violation unexpected CLIENT_VERSION"},
      {"bad version nibble", {0x20, 1, 0, 8, 1, 2, 3, 4}, false, 2, "violation framing: version nibble"},
      {"extended message from the client", {0x11, 1, 0, 13, 0, 1, 0, 1, 0, 0, 0, 1, 0x45}, false, 2,
       "violation client sent an extended DATA"},
      {"ECHO_REQ of the wrong size", {0x10, 26, 0, 8, 0, 0, 0, 1}, false, 2, "violation ECHO_REQ of 8 bytes"},
      {"TEAM after the handshake", {0x10, 16, 0, 24, 0, 16, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       false, 2, "violation unexpected TEAM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Simulator sim({"version 1.2"});
    ASSERT_TRUE(sim.Ok());
    TestClient client;
    ASSERT_TRUE(client.Connect(sim.Port(), Mark::kAlpn));
    ClientPlan plan;
    plan.minor = c.clientMinor;
    plan.badCapexPadding = c.badCapexPadding;
    plan.skipDiscard = c.skipDiscard;
    const ClientOutcome out = RunClientHandshake(client, plan);
    EXPECT_TRUE(out.established) << sim.Dump();
    // The raw bytes follow the frame layout: the high nibble of the first byte is the version
    // (0x20 in the framing case, 0x10 elsewhere), the second byte is the type, and the third and
    // fourth bytes give the total length, 8 in the ECHO_REQ case.
    if (!c.extra.empty()) {
      EXPECT_TRUE(client.SendRaw(c.extra));
    }
    // Waits up to 3 s for some violation while the connection is still open; the exact text is
    // checked only after Join, once the report is complete.
    EXPECT_TRUE(sim.Report().WaitFor("violation", 3000)) << sim.Dump();
    client.Close();
    sim.Join();
    EXPECT_TRUE(sim.Report().Has(c.violation)) << sim.Dump();
  }
}

// The scenario imposes address mode 2, which the client did not ask for; the client refuses it
// with a SHUTDOWN carrying the given reason.
TEST(ApplianceSession, AnAddressModeNotAskedForMustBeRefusedWithReason4) {
  struct Case {
    uint32_t reason;
    bool violation;
  } cases[] = {{4, false}, {9, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    Simulator sim({"version 1.2", "addr-mode 2"});
    ASSERT_TRUE(sim.Ok());
    TestClient client;
    ASSERT_TRUE(client.Connect(sim.Port(), Mark::kAlpn));
    ClientPlan plan;
    plan.addrModeRefusal = c.reason;
    EXPECT_FALSE(RunClientHandshake(client, plan).established);
    client.Close();
    sim.Join();
    EXPECT_TRUE(sim.Report().Has("shutdown-from-client reason=" + std::to_string(c.reason) + " step=capex-addr-mode"))
        << sim.Dump();
    // Both reasons leave the same shutdown line, but only a reason other than 4, here 9, is
    // recorded as a violation.
    EXPECT_EQ(sim.Report().Has("violation address mode refused with reason"), c.violation) << sim.Dump();
  }
}

TEST(ApplianceSession, ActionsAfterEstablishment) {
  // The simulator echoes DATA, sends the alert, waits for two DATA messages, and then sends
  // SHUTDOWN 12; the expected order of messages below follows from these lines.
  Simulator sim({"version 1.2", "echo-data on", "alert log 1 3 2 hello", "wait-data 2", "shutdown 12 resume"});
  ASSERT_TRUE(sim.Ok());
  TestClient client;
  ASSERT_TRUE(client.Connect(sim.Port(), Mark::kCompression));
  ClientPlan plan;
  plan.token = TokenOf(kToken);
  ASSERT_TRUE(RunClientHandshake(client, plan).established) << sim.Dump();
  Received m;
  ASSERT_TRUE(client.Recv(&m));
  EXPECT_EQ(m.type, MT_ALERT);
  // The alert line's numbers 1, 3 and 2 lead the body, and the text hello is followed by zero
  // bytes up to the end of the body.
  EXPECT_EQ(m.body, (std::vector<uint8_t>{0, 0, 0, 1, 0, 3, 2, 0, 0, 5, 0, 8, 'h', 'e', 'l', 'l', 'o', 0, 0, 0}));
  const std::vector<uint8_t> packet = {0x45, 0, 0, 20, 0, 0, 0, 0, 64, 17, 0, 0, 10, 200, 0, 7, 10, 0, 0, 1};
  ASSERT_TRUE(client.Send(MT_DATA, packet));
  ASSERT_TRUE(client.Send(MT_ECHO_REQ, {0, 0, 0, 9, 0, 0, 0, 7}));
  ASSERT_TRUE(client.Send(MT_DATA, packet));
  std::vector<uint8_t> types;
  // At most four receives; a SHUTDOWN is answered with SHUTDOWN_ACK so that the simulator records
  // "shutdown-ack".
  for (int i = 0; i < 4 && client.Recv(&m); ++i) {
    types.push_back(m.type);
    if (m.type == MT_DATA) {
      EXPECT_EQ(m.body, packet);
    }
    if (m.type == MT_ECHO_RSP) {
      EXPECT_EQ(m.body, (std::vector<uint8_t>{0, 0, 0, 9, 0, 0, 0, 7}));
    }
    if (m.type == MT_SHUTDOWN) {
      EXPECT_EQ(Be32(m.body, 0), 12u);
      client.Send(MT_SHUTDOWN_ACK, {});
    }
  }
  EXPECT_EQ(types, (std::vector<uint8_t>{MT_DATA, MT_ECHO_RSP, MT_DATA, MT_SHUTDOWN}));
  client.Close();
  sim.Join();
  EXPECT_TRUE(sim.Report().Has("data count=2")) << sim.Dump();
  EXPECT_TRUE(sim.Report().Has("shutdown-ack")) << sim.Dump();
  EXPECT_EQ(sim.Report().Violations(), 0u) << sim.Dump();
  // Checked after a run that ended with "shutdown 12 resume": the store holds this tunnel id and
  // records that it has a token.
  EXPECT_EQ(sim.Store().tunnelId, 0x00c0ffeeu);
  EXPECT_TRUE(sim.Store().haveToken);
}

TEST(ApplianceSession, ClientShutdownIsAnsweredAndAMissingAckIsAFault) {
  {
    Simulator sim({"version 1.2", "expect-shutdown 4"});
    ASSERT_TRUE(sim.Ok());
    TestClient client;
    ASSERT_TRUE(client.Connect(sim.Port(), Mark::kAlpn));
    ASSERT_TRUE(RunClientHandshake(client, {}).established);
    // The body carries reason 4 and the text bad, both of which the report line below repeats.
    ASSERT_TRUE(client.Send(MT_SHUTDOWN, {0, 0, 0, 4, 0, 3, 0, 4, 'b', 'a', 'd', 0}));
    Received m;
    ASSERT_TRUE(client.Recv(&m));
    EXPECT_EQ(m.type, MT_SHUTDOWN_ACK);
    client.Close();
    sim.Join();
    EXPECT_TRUE(sim.Report().Has("shutdown-from-client reason=4 step=expect-shutdown text=bad")) << sim.Dump();
    EXPECT_EQ(sim.Report().Violations(), 0u) << sim.Dump();
  }
  {
    Simulator sim({"version 1.2", "shutdown 9 system"}, MarkPolicy::kEither, 1, 1000);
    ASSERT_TRUE(sim.Ok());
    TestClient client;
    ASSERT_TRUE(client.Connect(sim.Port(), Mark::kAlpn));
    ASSERT_TRUE(RunClientHandshake(client, {}).established);
    sim.Join();  // no SHUTDOWN_ACK: the simulator gives up after its timeout
    EXPECT_TRUE(sim.Report().Has("violation no SHUTDOWN_ACK")) << sim.Dump();
  }
}

TEST(ApplianceSession, StallsAndClosesAtAStep) {
  for (const char* what : {"stall", "close"}) {
    SCOPED_TRACE(what);
    Simulator sim({"version 1.2", std::string("at capex ") + what});
    ASSERT_TRUE(sim.Ok());
    TestClient client;
    ASSERT_TRUE(client.Connect(sim.Port(), Mark::kAlpn));
    // Bounds each receive to 300 ms, so a simulator stalled at capex cannot hang the handshake.
    client.SetTimeout(300);
    EXPECT_FALSE(RunClientHandshake(client, {}).established);
    client.Close();  // a stalled simulator sees the client go
    sim.Join();
    // A stall is reported as "stalling step=capex" and a close as "closing step=capex".
    EXPECT_TRUE(sim.Report().Has(std::string(what == std::string("stall") ? "stalling" : "closing") + " step=capex"))
        << sim.Dump();
    EXPECT_EQ(sim.Report().Violations(), 0u) << sim.Dump();
  }
}

TEST(ApplianceSession, EchoFloodGoesOnPastAPauseAndTellsHowTheClientStoodAtItsEnd) {
  // A client that reads slowly may leave the simulator's socket without
  // room for a while, as one that stopped does: a pause must not end the
  // flood, or the requests sent would never fill the client's bound.
  struct Case {
    const char* name;
    int pauseMs;  // -1: reads nothing
    const char* outcome;
  } cases[] = {
      {"pauses for 1.2 s, then reads on", 1200, " blocked=0"},
      {"reads nothing", -1, " blocked=1"},
  };
  using Clock = std::chrono::steady_clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The flood lasts 2500 ms, which is why the reading loop below is bounded by 8 s.
    Simulator sim({"version 1.2", "flood-echo 2500"}, MarkPolicy::kEither, 1, 10000);
    ASSERT_TRUE(sim.Ok());
    TestClient client;
    // A small receive buffer lets the simulator's socket run out of room soon after the client
    // stops reading.
    client.SetReceiveBuffer(64 * 1024);
    ASSERT_TRUE(client.Connect(sim.Port(), Mark::kAlpn));
    ASSERT_TRUE(RunClientHandshake(client, {}).established) << sim.Dump();
    const auto begun = Clock::now();
    const auto flooded = [&] { return sim.Report().Has("echo-flood requests="); };
    Received m;
    if (c.pauseMs >= 0) {
      // Reads for 300 ms first, so the pause that follows starts while the flood is already under
      // way.
      while (Clock::now() - begun < std::chrono::milliseconds(300) && client.Recv(&m)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(c.pauseMs));
      // Bounded: the flood ends after 2.5 s.
      while (!flooded() && Clock::now() - begun < std::chrono::seconds(8) && client.Recv(&m)) {
      }
    }
    client.Close();
    sim.Join();
    std::string flood;
    for (const std::string& line : sim.Report().Lines())
      if (line.rfind("echo-flood requests=", 0) == 0) flood = line;
    // A client that resumes reading is reported as blocked=0 at the end of the flood, and one that
    // never reads as blocked=1.
    EXPECT_NE(flood.find(c.outcome), std::string::npos) << sim.Dump();
  }
}

}  // namespace
