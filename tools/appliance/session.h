// One connection played from the appliance's side: the handshake the
// scenario describes, then its actions, then serving until the client goes.
// Every fault of the client goes to the report as a violation; a refusal (a
// wrong version, a bad token) as "refused what=...".
//
// Data path: bytes are read straight into the MessageReader's buffer, the
// messages of one read are handled in place, and every answer of that batch
// (echoed DATA included) goes out in one write from the MessageWriter's
// reused buffer, so DATA costs no allocation once the buffers have grown.
// Once established, the session also watches the data plane's tun device and
// the ESP peer's socket: packets read there go to the client in the same
// batches (see dataplane.h).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "tools/appliance/dataplane.h"
#include "tools/appliance/hooks.h"
#include "tools/appliance/report.h"
#include "tools/appliance/scenario.h"
#include "tools/appliance/tlsconn.h"
#include "tools/appliance/wire.h"

namespace appliance {

// What outlives a connection, for the resumption of a tunnel.
struct SessionStore {
  uint32_t tunnelId = 0;
  std::array<uint8_t, 16> token{};
  bool haveToken = false;
  // What the last connection agreed, for a resumption.
  bool established = false;
  bool v11 = false;
  bool lz4 = false;      // LZ4 asked for and granted
  bool espAcked = false; // ESP_CONFIG acknowledged
  ~SessionStore();
};

enum class Outcome { kCompleted, kRefused, kEnded };

class ApplianceSession : public SessionIo {
 public:
  // All references must outlive the session; timeoutMs bounds every wait.
  // hooks' peers and tun (null: no forwarding) are not owned.
  ApplianceSession(const Scenario& s, TlsConn& conn, Report& report, SessionStore& store, int timeoutMs,
                   const Hooks& hooks = {}, TunDevice* tun = nullptr);
  Outcome Run();
  // This connection's post-handshake certificate request goes out later, as
  // the scenario's cert-request line says (the TlsConn was told so too).
  void RequestCertLater();
  // This connection only serves once established: the scenario's actions
  // are another connection's.
  void SkipActions() { skipActions_ = true; }

  uint64_t DataCount() const { return dataCount_; }
  const DataCounters& Data() const { return data_.Counters(); }

  // SessionIo, for the resumption peer.
  bool SendMessage(uint8_t type, const BodyWriter& body) override { return Send(type, body); }
  bool AwaitMessage(uint8_t a, uint8_t b, Message* out) override;
  bool OfferEspConfig() override;
  const Scenario& Plan() const override { return s_; }
  SessionStore& Store() override { return store_; }
  Report& Events() override { return report_; }

 private:
  enum class Wait { kGot, kEnded };

  bool Handshake(Outcome* outcome);
  bool VersionStep(Outcome* outcome);
  bool ResumeStep(const Message& first, Outcome* outcome);
  bool TeamStep(Outcome* outcome);
  bool CapexStep();
  bool AddrInfoStep();
  bool EspConfigStep();
  bool Established();
  bool RunActions();
  // Waits up to timeoutMs for the TLS socket, the tun device or the ESP peer;
  // moves packets from the latter two. True when TLS bytes may be read.
  bool WaitReadable(int timeoutMs);
  // Waits for a message of type a or b, answering everything else that may come
  // meanwhile; kEnded when the connection ended or the client shut down.
  Wait Await(uint8_t a, uint8_t b, Message* out, int timeoutMs);
  // Serves until the client closes, doneWhen answers true, or timeoutMs passes.
  // True when it ended for doneWhen.
  template <typename F>
  bool Serve(int timeoutMs, F doneWhen);
  // One read and the messages it completes; false when the connection ended.
  bool Pump(int timeoutMs, uint8_t a, uint8_t b, Message* out, bool* got);
  bool Background(const Message& m);
  void CheckHeader(const Message& m);
  bool Send(uint8_t type, const BodyWriter& body);
  bool Flush();
  // The flood-echo action: ECHO_REQs without reading for ms; with drain,
  // then reading until every request is answered. False when the session
  // ended.
  bool FloodEcho(int ms, bool drain);
  bool AtStep(Step step);
  // Sends the later certificate request once its moment has come; false
  // when it could not go out (the connection then ends).
  bool CertRequestDue();
  // timeoutMs cut to the moment of a later certificate request by time.
  int UntilCertRequest(int timeoutMs) const;
  void ShutdownFromAppliance(uint32_t reason, std::string_view text);
  void End(const char* why);

  const Scenario& s_;
  TlsConn& conn_;
  Report& report_;
  SessionStore& store_;
  const int timeoutMs_;
  const Hooks hooks_;
  DataPlane data_;
  MessageReader reader_;
  MessageWriter writer_;
  bool ended_ = false;
  bool established_ = false;
  bool resumed_ = false;
  bool espOffered_ = false;  // ESP_CONFIG went out and an ESP peer listens
  bool echoData_ = false;
  bool clientShutdown_ = false;
  uint32_t clientShutdownReason_ = 0;
  bool discardExpected_ = false, discardSeen_ = false;
  bool v11_ = false;
  bool espWished_ = false, lz4Wished_ = false, espEffective_ = false, espUp_ = false;
  uint8_t clientAddrMode_ = 0;
  const char* step_ = "version";
  bool skipActions_ = false;
  bool certRequestPending_ = false;
  int64_t certRequestAtMs_ = 0;  // for the request by time: when it goes
  uint64_t dataCount_ = 0, dataBytes_ = 0, echoRequests_ = 0, echoAnswers_ = 0;
};

}  // namespace appliance
