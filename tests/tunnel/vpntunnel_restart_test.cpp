// A restart or a stop while the tunnel thread waits for the user, against
// the appliance simulator in this process. The question waits as the
// session's does (without the tunnel lock; ended by a stop), at each place
// a question of the tunnel thread can wait: in the handshake (the chain, the
// name, a client certificate and its signature), in the first read after
// it (a client certificate asked for after the handshake, and its
// signature), in the ESP probes' nested poll, and in a read of the loop; at
// the connection's start and in a resumption. Its answer comes after the restart and is used: the
// tunnel itself must leave that connection behind. A stop or restart also
// ends the user's PAC download at once, and a late answer to a state report
// continues nothing.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/vqssl.h"
#include "support/loopback.h"
#include "tlsconn_support.h"
#include "tunnel/pac_support.h"
#include "tunnel/tunnel_sim_support.h"

namespace {

using simtest::ApplianceThread;
using simtest::Owner;
using Clock = std::chrono::steady_clock;

enum class Ask { kAccept, kDomain, kClientCert, kSign, kCount };

// The user: every question is answered at once except the chosen one, which
// waits as the session's questions do until the test releases it or the
// tunnel is asked to stop (then it is refused). Chains are accepted (pinned
// for the connection's host, as the session does) but asked about on every
// connection, so that a resumption's handshake asks too.
class HoldingUser : public tlstest::RecordingCallback {
 public:
  HoldingUser(VpnTunnel* tunnel, Ask hold, int onCall) : tunnel_(tunnel), hold_(hold), onCall_(onCall) {}

  bool AcceptCertificate(X509_STORE_CTX* context) override {
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context);
    if (!Wait(Ask::kAccept) || chain == nullptr || sk_X509_num(chain) < 1) return false;
    VQSsl::PinCertificate(sk_X509_value(chain, 0), "127.0.0.1", VQSsl::PIN_CHAIN, false);
    return true;
  }
  bool VerifyDomain(X509*) override { return Wait(Ask::kDomain); }
  bool GetClientCert(STACK_OF(X509_NAME) * caNames, X509** certificate, EVP_PKEY** key) override {
    return Wait(Ask::kClientCert) && RecordingCallback::GetClientCert(caNames, certificate, key);
  }
  int32_t Sign(X509* certificate, const uint8_t* data, uint32_t length, uint8_t* output, uint32_t capacity,
               int32_t padding) override {
    if (!Wait(Ask::kSign)) return -1;
    return RecordingCallback::Sign(certificate, data, length, output, capacity, padding);
  }

  // With lateHandshakeEnd the end of each handshake is held a moment, so
  // that what the appliance sends right after it is there for the first read.
  void HandleSslInfo(int where, int ret) override {
    RecordingCallback::HandleSslInfo(where, ret);
    if (lateHandshakeEnd && (where & SSL_CB_HANDSHAKE_DONE) != 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  bool Waiting() const { return waiting_.load(); }
  bool lateHandshakeEnd = false;
  void Release() { released_.store(true); }
  // The protocol's state when the question was asked.
  ProtoState AskedIn() const { return askedIn_.load(); }

 private:
  bool Wait(Ask ask) {
    if (ask != hold_ || ++calls_[static_cast<int>(ask)] != onCall_) return true;
    askedIn_.store(tunnel_->GetProto().GetState());
    VpnTunnel::Unlocked open(tunnel_);
    waiting_.store(true);
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (!released_.load() && !tunnel_->IsStopAsked() && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    waiting_.store(false);
    return !tunnel_->IsStopAsked();
  }

  VpnTunnel* tunnel_;
  const Ask hold_;
  const int onCall_;
  int calls_[static_cast<int>(Ask::kCount)] = {};
  std::atomic<bool> waiting_{false};
  std::atomic<bool> released_{false};
  std::atomic<ProtoState> askedIn_{ProtoState::INIT};
};

X509Ptr LoadCert(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return nullptr;
  X509Ptr cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
  fclose(f);
  return cert;
}

int AcceptAnyClient(int, X509_STORE_CTX*) { return 1; }

enum class Action { kRestart, kRestartThenStop, kStop };
const char* ActionName(Action a) {
  return a == Action::kRestart ? "restart" : a == Action::kStop ? "stop" : "restart then stop";
}

TEST(VpnTunnelRestart, QuestionThatOutlivesARestartOrAStopLeavesItsConnectionBehind) {
  if (getenv("QV_TEST_DEBUG") != nullptr) Logger::Instance().SetLogLevel(LOG_D);
  enum Where { kHandshake, kFirstRead, kEspProbes, kLoop };
  struct Case {
    const char* name;
    Ask ask;
    Where where;
    bool trustCa;  // false: the chain fails and is asked about
  } cases[] = {
      {"chain", Ask::kAccept, kHandshake, false},
      {"name", Ask::kDomain, kHandshake, true},
      {"client certificate in the handshake", Ask::kClientCert, kHandshake, true},
      {"signature in the handshake", Ask::kSign, kHandshake, true},
      {"client certificate after the handshake", Ask::kClientCert, kFirstRead, true},
      {"signature after the handshake", Ask::kSign, kFirstRead, true},
      {"client certificate during the ESP probes", Ask::kClientCert, kEspProbes, true},
      {"client certificate read by the loop", Ask::kClientCert, kLoop, true},
  };
  const std::string certs = tlstest::CertDir();
  ASSERT_FALSE(certs.empty()) << "no test certificates";
  for (const Case& c : cases) {
    for (const bool resumption : {false, true}) {
      for (const Action action : {Action::kRestart, Action::kRestartThenStop, Action::kStop}) {
        // Every action at both places for the handshake's chain; elsewhere the
        // restart everywhere and the stops at one place each.
        if (action != Action::kRestart && c.ask != Ask::kAccept && resumption != (action == Action::kStop))
          continue;
        SCOPED_TRACE(std::string(c.name) + (resumption ? ", resumption, " : ", start, ") +
                     ActionName(action));
        tlstest::TlsLayer layer;
        ASSERT_TRUE(layer.Init(c.trustCa));
        // Connection 1 logs on; in a resumption it is lost soon and
        // connection 2 resumes it. The restart's connection comes next.
        const int asking = resumption ? 2 : 1;
        const uint16_t espPort = c.where == kEspProbes ? simtest::FreeUdpPort() : 0;
        std::vector<std::string> lines = {"version 1.2", "serve " + std::string(resumption ? "300" : "8000")};
        if (resumption) lines.push_back("close");
        if (c.where == kFirstRead) lines.push_back("cert-request " + std::to_string(asking));
        if (c.where == kLoop) lines.push_back("cert-request " + std::to_string(asking) + " after-ms 100");
        if (c.where == kEspProbes)
          lines.insert(lines.end(), {"grant esp", "esp-config port=" + std::to_string(espPort), "esp-peer on",
                                     "resume esp",
                                     "cert-request " + std::to_string(asking) + " after-probes 1"});
        const bool inHandshake = c.where == kHandshake && (c.ask == Ask::kClientCert || c.ask == Ask::kSign);
        ApplianceThread sim(lines, asking + 1, 8000, [&](SSL_CTX* ctx) {
          if (inHandshake) SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, AcceptAnyClient);
        });
        ASSERT_TRUE(sim.Ok());
        Owner owner;
        VpnTunnel tunnel(&owner);
        owner.vpn = &tunnel;
        // Handshake questions come on every connection; the others only on
        // the one asked.
        HoldingUser user(&tunnel, c.ask, c.where == kHandshake ? asking : 1);
        user.lateHandshakeEnd = c.where == kFirstRead;
        if (c.ask == Ask::kSign || c.ask == Ask::kClientCert) {
          user.signerCert = LoadCert(certs + "/client.pem");
          user.signerKey = tlstest::LoadKey(certs + "/client.key");
          ASSERT_TRUE(user.signerCert && user.signerKey);
        }
        ASSERT_TRUE(owner.StartTunnel(&user, sim.Port(), c.where == kEspProbes));
        ASSERT_TRUE(owner.PumpUntil([&] { return user.Waiting(); })) << sim.Dump();
        if (c.where == kEspProbes) {
          EXPECT_EQ(user.AskedIn(), ProtoState::ESP_CONFIG);
        }
        const size_t mark = owner.states.size();
        const int logons = sim.Count("token ok");
        const int resumes = sim.Count("resume-req");
        const int accepted = sim.Count("accept connection=");
        if (action != Action::kStop) {
          ASSERT_TRUE(tunnel.ReStart(true));
        }
        if (action != Action::kRestart) tunnel.Stop(true);
        // The answer comes after the restart; a stop refuses it.
        for (int i = 0; i < 5; ++i) owner.main.PollOnce(20);
        user.Release();
        if (action == Action::kRestart) {
          ASSERT_TRUE(owner.PumpUntil([&] { return owner.Count(TunnelState::CONNECTED, mark) > 0; }))
              << sim.Dump();
          // The restart logged on afresh and set the tunnel up: no CONNECTED
          // without its configuration, nothing resumed.
          size_t configured = 0, connected = 0;
          for (size_t i = owner.states.size(); i-- > mark;) {
            if (owner.states[i] == TunnelState::TUNNELCONFIG) configured = i;
            if (owner.states[i] == TunnelState::CONNECTED) connected = i;
          }
          EXPECT_NE(configured, 0u) << "CONNECTED without the interface step";
          EXPECT_LT(configured, connected);
          EXPECT_EQ(owner.Count(TunnelState::RESUMING, mark), 0);
          EXPECT_EQ(sim.Count("token ok"), logons + 1) << sim.Dump();
          EXPECT_EQ(sim.Count("resume-req"), resumes) << sim.Dump();
        } else {
          ASSERT_TRUE(owner.PumpUntil([&] { return owner.Count(TunnelState::DISCONNECTED, mark) > 0; }))
              << sim.Dump();
          for (int i = 0; i < 5; ++i) owner.main.PollOnce(20);
          EXPECT_EQ(owner.Count(TunnelState::CONNECTED, mark), 0);
          // Nothing opened after the stop, and the stop ends without an error.
          EXPECT_EQ(sim.Count("accept connection="), accepted) << sim.Dump();
          VQLock hold(&tunnel.GetLock());
          EXPECT_FALSE(tunnel.GetErrorRecord().HasError()) << tunnel.GetErrorRecord().message;
          EXPECT_FALSE(tunnel.GetProto().GetErrorRecord().HasError())
              << tunnel.GetProto().GetErrorRecord().message;
        }
        tunnel.UnInitialize();
        sim.StopListening();
        sim.Join();
        EXPECT_EQ(sim.Count("violation"), 0) << sim.Dump();
        VQSsl::UnInitialize();
      }
    }
  }
}

// The session answers every state report, also those whose step needs no
// answer (CONNECTING, RESUMING). Such an answer that comes late, after the
// tunnel has moved on, must not continue the step it has reached: the one
// after CONNECTING, or a resumption's ESP step, which would acknowledge the
// ESP configuration before its probes are done, and then again.
TEST(VpnTunnelRestart, LateAnswerToAStateThatNeededNoneContinuesNothing) {
  class LateOwner : public Owner {
   public:
    void HandleTunnel(TunnelState state) override {
      if (state == late && !held) {
        states.push_back(state);
        held = true;  // answered later
        return;
      }
      if (state == answerBefore) AnswerNow();
      Owner::HandleTunnel(state);
    }
    void AnswerNow() {
      if (!held || answered) return;
      answered = true;
      vpn->Continue(true, late);
    }
    TunnelState late = TunnelState::UNKNOWN;
    TunnelState answerBefore = TunnelState::UNKNOWN;  // UNKNOWN: when the test says
    bool held = false;
    bool answered = false;
  };
  const uint16_t espPort = simtest::FreeUdpPort();
  struct Case {
    const char* name;
    TunnelState late, answerBefore;
    std::vector<std::string> lines;
    int connections;
    bool esp;
  } cases[] = {
      {"CONNECTING, answered once NEGOTIATING is reported", TunnelState::CONNECTING, TunnelState::NEGOTIATING,
       {"version 1.2", "serve 8000"}, 1, false},
      // The full-size probe goes unanswered: the ESP step lasts its tries.
      {"RESUMING, answered during the resumption's ESP step", TunnelState::RESUMING, TunnelState::UNKNOWN,
       {"version 1.2", "grant esp", "esp-config port=" + std::to_string(espPort), "esp-peer echo-max 1400",
        "resume esp", "actions-on 1", "serve 300", "close"},
       2, true},
  };
  tlstest::TlsLayer layer;
  ASSERT_TRUE(layer.Init(true)) << "no test certificates";
  tlstest::RecordingCallback callback;
  callback.acceptChain = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApplianceThread sim(c.lines, c.connections);
    ASSERT_TRUE(sim.Ok());
    LateOwner owner;
    owner.late = c.late;
    owner.answerBefore = c.answerBefore;
    VpnTunnel tunnel(&owner);
    owner.vpn = &tunnel;
    ASSERT_TRUE(owner.StartTunnel(&callback, sim.Port(), c.esp));
    if (c.answerBefore == TunnelState::UNKNOWN) {
      ASSERT_TRUE(owner.PumpUntil([&] { return owner.held && sim.Count("esp-config-sent") == 2; }))
          << sim.Dump();
      owner.AnswerNow();
    }
    ASSERT_TRUE(owner.PumpUntil([&] { return owner.Count(TunnelState::CONNECTED) == c.connections; }))
        << sim.Dump();
    tunnel.Stop(true);
    ASSERT_TRUE(owner.PumpUntil([&] { return tunnel.IsState(TunnelState::DISCONNECTED); })) << sim.Dump();
    tunnel.UnInitialize();
    sim.Join();
    EXPECT_TRUE(owner.answered);
    EXPECT_EQ(sim.Count("token ok"), 1) << sim.Dump();
    EXPECT_EQ(sim.Count("esp-answer"), c.esp ? c.connections : 0) << sim.Dump();
    EXPECT_EQ(sim.Count("violation"), 0) << sim.Dump();
  }
  VQSsl::UnInitialize();
}

// The user's PAC server: the first request is held (never answered) and the
// time the client closes it is noted; later ones get a 404 at once.
class HoldingPacServer {
 public:
  HoldingPacServer() {
    listen_ = qvtest::ListenOnLoopback(8, &port_);
    if (!listen_.IsValid()) return;
    thread_ = std::thread([this] { Serve(); });
  }
  ~HoldingPacServer() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  uint16_t Port() const { return port_; }
  int Requests() const { return requests_.load(); }
  bool HeldClosed() const { return heldClosed_.load(); }

 private:
  void Serve() {
    UniqueFd held;
    while (!stop_.load()) {
      pollfd p[2] = {{listen_.Get(), POLLIN, 0}, {held.IsValid() ? held.Get() : -1, POLLIN, 0}};
      if (poll(p, 2, 20) <= 0) continue;
      if (p[1].revents != 0) {
        char scrap[512];
        const ssize_t n = recv(held.Get(), scrap, sizeof(scrap), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN)) {
          held.Reset();
          heldClosed_.store(true);
        }
      }
      if ((p[0].revents & POLLIN) == 0) continue;
      UniqueFd c(accept4(listen_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c.IsValid()) continue;
      if (++requests_ == 1) {
        held = std::move(c);
        continue;
      }
      const char answer[] = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
      pollfd r{c.Get(), POLLIN, 0};
      if (poll(&r, 1, 1000) == 1) {
        char request[2048];
        (void)!recv(c.Get(), request, sizeof(request), 0);
      }
      (void)!send(c.Get(), answer, sizeof(answer) - 1, MSG_NOSIGNAL);
    }
  }

  UniqueFd listen_;
  uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<bool> heldClosed_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(VpnTunnelRestart, StopOrRestartEndsTheUsersPacDownloadAtOnce) {
  tlstest::TlsLayer layer;
  ASSERT_TRUE(layer.Init(true)) << "no test certificates";
  if (getenv("QV_TEST_DEBUG") != nullptr) Logger::Instance().SetLogLevel(LOG_D);
  simtest::UserPacScope user;
  ASSERT_TRUE(user.Ok());
  tlstest::RecordingCallback callback;
  callback.acceptChain = true;
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restart" : "stop");
    HoldingPacServer pac;
    ASSERT_NE(pac.Port(), 0);
    user.UsePac(pac.Port());
    ApplianceThread sim({"version 1.2", "serve 8000"}, restart ? 2 : 1);
    ASSERT_TRUE(sim.Ok());
    Owner owner;
    owner.resumeOnLoss = false;
    VpnTunnel tunnel(&owner);
    owner.vpn = &tunnel;
    {
      // Far longer than any wait below: only the stop or the restart can end it.
      VQLock hold(&tunnel.GetLock());
      tunnel.GetTunnelConfig().pacDownloadTimeoutSec = 60;
    }
    ASSERT_TRUE(owner.StartTunnel(&callback, sim.Port()));
    ASSERT_TRUE(owner.PumpUntil([&] { return pac.Requests() == 1; })) << sim.Dump();
    const size_t mark = owner.states.size();
    const auto asked = Clock::now();
    if (restart) {
      ASSERT_TRUE(tunnel.ReStart(true));
    } else {
      tunnel.Stop(true);
    }
    ASSERT_TRUE(owner.PumpUntil([&] { return pac.HeldClosed(); })) << "the download went on";
    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(3));
    if (restart) {
      // The restarted connection runs from the loop, its own download
      // answered at once.
      ASSERT_TRUE(owner.PumpUntil([&] { return owner.Count(TunnelState::CONNECTED, mark) > 0; }))
          << sim.Dump();
      EXPECT_EQ(owner.Count(TunnelState::TUNNELCONFIG, mark), 1);
      EXPECT_EQ(pac.Requests(), 2);
      tunnel.Stop(true);
    }
    ASSERT_TRUE(owner.PumpUntil([&] { return tunnel.IsState(TunnelState::DISCONNECTED); })) << sim.Dump();
    if (!restart) {
      EXPECT_EQ(owner.Count(TunnelState::TUNNELCONFIG, mark), 0);
    }
    tunnel.UnInitialize();
    sim.Join();
    EXPECT_TRUE(sim.Report().Has("shutdown-from-client reason=0")) << sim.Dump();
  }
  VQSsl::UnInitialize();
}

}  // namespace
