// The tunnel session against the appliance simulator in this process: the
// stop's SHUTDOWN by tunnel state (also while a resumption waits for
// RESUME_ACK, which ends without an error of its own), a connection on
// which the protocol cannot start, and the reads held while the TLS queue is
// past its bound. A stop or a restart while the user's own PAC is being
// downloaded for the configuration step ends that step there.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/uniquefd.h"
#include "common/vqdns.h"
#include "common/vqpoller.h"
#include "common/vqssl.h"
#include "support/loopback.h"
#include "support/sandbox.h"
#include "tlsconn_support.h"
#include "tunnel/pac_support.h"
#include "tunnel/tunnel_sim_support.h"
#include "tunnel/vpntunnel.h"

namespace {

using simtest::ApplianceThread;
using simtest::Owner;

TEST(VpnTunnelStop, StopWhileResumptionAwaitsItsAnswerSendsShutdown) {
  tlstest::TlsLayer layer;
  ASSERT_TRUE(layer.Init(true)) << "no test certificates";
  if (getenv("QV_TEST_DEBUG") != nullptr) Logger::Instance().SetLogLevel(LOG_D);
  ApplianceThread sim({"version 1.2", "close", "resume withhold-ack"}, 2);
  ASSERT_TRUE(sim.Ok());
  Owner owner;
  tlstest::RecordingCallback callback;
  callback.acceptChain = true;
  {
    VpnTunnel tunnel(&owner);
    owner.vpn = &tunnel;
    ASSERT_TRUE(owner.StartTunnel(&callback, sim.Port()));
    ASSERT_TRUE(owner.PumpUntil([&] { return owner.Count(TunnelState::CONNECTED) > 0; })) << sim.Dump();
    // The appliance drops the connection; the resumption's request is held
    // unanswered.
    ASSERT_TRUE(owner.PumpUntil([&] { return sim.Report().Has("resume-withheld"); })) << sim.Dump();
    EXPECT_TRUE(owner.resumable);
    EXPECT_TRUE(tunnel.IsState(TunnelState::RESUMING));
    tunnel.Stop(true);
    ASSERT_TRUE(owner.PumpUntil([&] { return owner.Count(TunnelState::DISCONNECTED) >= 2; })) << sim.Dump();
    EXPECT_TRUE(sim.Report().WaitFor("shutdown-from-client reason=0 step=resume", 3000)) << sim.Dump();
    {
      // The user's stop ends without an error: the notice would carry eCode 0.
      VQLock hold(&tunnel.GetLock());
      EXPECT_FALSE(tunnel.GetProto().GetErrorRecord().HasError())
          << tunnel.GetProto().GetErrorRecord().message;
      EXPECT_FALSE(tunnel.GetErrorRecord().HasError()) << tunnel.GetErrorRecord().message;
    }
    tunnel.UnInitialize();
  }
  VQSsl::UnInitialize();
}

TEST(VpnTunnelStop, ShutdownIsSentOnlyWhenAskedAndPastConnecting) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    const char* waitFor;  // simulator event before the stop ("": CONNECTED)
    bool sendShutdown;
  } cases[] = {
      {"connected, SHUTDOWN asked", {"version 1.2", "serve 8000"}, "", true},
      {"connected, no SHUTDOWN", {"version 1.2", "serve 8000"}, "", false},
      {"stalled at the version step", {"version 1.2", "at version stall"}, "stalling step=version", true},
  };
  tlstest::TlsLayer layer;
  ASSERT_TRUE(layer.Init(true)) << "no test certificates";
  tlstest::RecordingCallback callback;
  callback.acceptChain = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApplianceThread sim(c.lines, 1);
    ASSERT_TRUE(sim.Ok());
    Owner owner;
    owner.resumeOnLoss = false;
    VpnTunnel tunnel(&owner);
    owner.vpn = &tunnel;
    ASSERT_TRUE(owner.StartTunnel(&callback, sim.Port()));
    if (*c.waitFor == '\0') {
      ASSERT_TRUE(owner.PumpUntil([&] { return owner.Count(TunnelState::CONNECTED) > 0; })) << sim.Dump();
    } else {
      ASSERT_TRUE(owner.PumpUntil([&] { return sim.Report().Has(c.waitFor); })) << sim.Dump();
    }
    const TunnelState at = tunnel.GetState();
    // The rule: SHUTDOWN only when asked and the tunnel is past connecting.
    const bool wanted = c.sendShutdown && at != TunnelState::CONNECTING;
    tunnel.Stop(c.sendShutdown);
    ASSERT_TRUE(owner.PumpUntil([&] { return owner.Count(TunnelState::DISCONNECTED) > 0; })) << sim.Dump();
    tunnel.UnInitialize();
    sim.Join();
    EXPECT_EQ(sim.Report().Has("shutdown-from-client reason=0"), wanted)
        << "state at the stop " << TunnelStateName(static_cast<int32_t>(at)) << "\n" << sim.Dump();
    if (*c.waitFor == '\0') {
      EXPECT_EQ(at, TunnelState::CONNECTED);
    }
  }
  VQSsl::UnInitialize();
}

TEST(VpnTunnelStop, ConnectionOnWhichTheProtocolCannotStartIsALoss) {
  tlstest::TlsLayer layer;
  ASSERT_TRUE(layer.Init(true)) << "no test certificates";
  tlstest::RecordingCallback callback;
  callback.acceptChain = true;
  ApplianceThread sim({"version 1.2", "serve 8000"}, 2, 2000);
  ASSERT_TRUE(sim.Ok());
  Owner owner;
  owner.resumeOnLoss = false;
  {
    VpnTunnel tunnel(&owner);
    owner.vpn = &tunnel;
    ASSERT_TRUE(owner.StartTunnel(&callback, sim.Port()));
    ASSERT_TRUE(owner.PumpUntil([&] { return owner.Count(TunnelState::CONNECTED) > 0; })) << sim.Dump();
    // A new connection while the protocol is still established: it cannot
    // start there, and the connection must not sit idle.
    ASSERT_TRUE(tunnel.DispatchCall(VpnTunnel::CALL_CONNECT, 5));
    ASSERT_TRUE(owner.PumpUntil([&] { return owner.Count(TunnelState::DISCONNECTED) > 0; })) << sim.Dump();
    {
      VQLock hold(&tunnel.GetLock());
      EXPECT_EQ(tunnel.GetErrorRecord().eCode, ECONNABORTED);
      EXPECT_EQ(tunnel.GetErrorRecord().message, "Tunnel protocol did not start");
    }
    tunnel.UnInitialize();
  }
  sim.Join();
  VQSsl::UnInitialize();
}

TEST(VpnTunnelQueue, ApplianceThatReadsAgainIsReadAgain) {
  tlstest::TlsLayer layer;
  ASSERT_TRUE(layer.Init(true)) << "no test certificates";
  tlstest::RecordingCallback callback;
  callback.acceptChain = true;
  // Echo requests without reading the answers: past the bound of its queue
  // the tunnel reads no more, so the simulator's writes stop. Then the
  // simulator reads: once the queue has drained the tunnel reads on, and
  // the write cut off goes out.
  // The flood ends once the simulator's socket takes nothing for 500 ms; its
  // bound only has to outlast what the kernel's socket buffers absorb at the
  // pace of a slow (sanitized) build.
  ApplianceThread sim({"version 1.2", "flood-echo 10000 drain"}, 1, 20000);
  ASSERT_TRUE(sim.Ok());
  Owner owner;
  owner.resumeOnLoss = false;
  {
    VpnTunnel tunnel(&owner);
    owner.vpn = &tunnel;
    ASSERT_TRUE(owner.StartTunnel(&callback, sim.Port()));
    ASSERT_TRUE(owner.PumpUntil([&] { return owner.Count(TunnelState::CONNECTED) > 0; })) << sim.Dump();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (!sim.Report().Has("echo-flood-drained") && !sim.Report().Has("violation") &&
           std::chrono::steady_clock::now() < until)
      owner.main.PollOnce(20);
    ASSERT_TRUE(sim.Report().Has("echo-flood-drained")) << sim.Dump();
    EXPECT_TRUE(sim.Report().Has("echo-flood requests=")) << sim.Dump();
    EXPECT_NE(sim.Dump().find(" blocked=1"), std::string::npos) << sim.Dump();
    EXPECT_FALSE(sim.Report().Has("violation")) << sim.Dump();
    EXPECT_EQ(owner.Count(TunnelState::DISCONNECTED), 0);
    tunnel.Stop(false);
    ASSERT_TRUE(owner.PumpUntil([&] { return owner.Count(TunnelState::DISCONNECTED) > 0; })) << sim.Dump();
    tunnel.UnInitialize();
  }
  sim.Join();
  VQSsl::UnInitialize();
}

TEST(VpnTunnelStop, StopOrRestartDuringTheUsersPacDownloadEndsThatConfigurationStep) {
  tlstest::TlsLayer layer;
  ASSERT_TRUE(layer.Init(true)) << "no test certificates";
  if (getenv("QV_TEST_DEBUG") != nullptr) Logger::Instance().SetLogLevel(LOG_D);
  simtest::UserPacScope user;
  ASSERT_TRUE(user.Ok());
  // The user's PAC server takes every request and never answers one.
  uint16_t pacPort = 0;
  const UniqueFd pac = qvtest::ListenOnLoopback(4, &pacPort);
  ASSERT_TRUE(pac.IsValid());
  user.UsePac(pacPort);
  tlstest::RecordingCallback callback;
  callback.acceptChain = true;
  const std::string portFile = VpnTunnel::ProgramDir() + "/" + VpnTunnel::kPortFile;

  // The restart goes to a second appliance (the port file names it): the
  // first still serves the connection whose close waits for its dispatch.
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restart" : "stop");
    ApplianceThread first({"version 1.2", "serve 8000"}, 1);
    ApplianceThread second({"version 1.2", "serve 8000"}, restart ? 1 : 0, 3000);
    ASSERT_TRUE(first.Ok() && second.Ok());
    Owner owner;
    owner.resumeOnLoss = false;
    VpnTunnel tunnel(&owner);
    owner.vpn = &tunnel;
    {
      VQLock hold(&tunnel.GetLock());
      tunnel.GetTunnelConfig().pacDownloadTimeoutSec = 1;
    }
    ASSERT_TRUE(owner.StartTunnel(&callback, first.Port()));
    pollfd wait{pac.Get(), POLLIN, 0};
    ASSERT_TRUE(owner.PumpUntil([&] { return poll(&wait, 1, 0) == 1; })) << first.Dump();
    UniqueFd request(accept4(pac.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(request.IsValid());
    if (restart) {
      ASSERT_TRUE(pactest::WriteFile(portFile, std::to_string(second.Port())));
      ASSERT_TRUE(tunnel.ReStart(false));
      ASSERT_TRUE(owner.PumpUntil([&] { return second.Report().Has("version offered"); })) << second.Dump();
    } else {
      tunnel.Stop(true);
      ASSERT_TRUE(owner.PumpUntil([&] { return owner.Count(TunnelState::DISCONNECTED) > 0; })) << first.Dump();
    }
    // The first download gives up (its connection closes, after its request
    // was read here); whatever its step would post after it comes at once.
    ASSERT_TRUE(owner.PumpUntil([&] {
      char scrap[512];
      const ssize_t n = recv(request.Get(), scrap, sizeof(scrap), MSG_DONTWAIT);
      return n == 0 || (n < 0 && errno != EAGAIN);
    }));
    for (int i = 0; i < 25; ++i) owner.main.PollOnce(20);
    EXPECT_EQ(owner.Count(TunnelState::TUNNELCONFIG), 0)
        << "an interface set-up for the connection that was stopped";
    if (restart) {
      tunnel.Stop(false);
      ASSERT_TRUE(owner.PumpUntil([&] { return tunnel.IsState(TunnelState::DISCONNECTED); })) << second.Dump();
    } else {
      EXPECT_TRUE(tunnel.IsState(TunnelState::DISCONNECTED));
    }
    tunnel.UnInitialize();
    first.Join();
    second.Join();
    if (!restart) {
      EXPECT_TRUE(first.Report().Has("shutdown-from-client reason=0")) << first.Dump();
    }
    unlink(portFile.c_str());
    // The restart's own download, if it came, is let go.
    for (pollfd more{pac.Get(), POLLIN, 0}; poll(&more, 1, 0) == 1;)
      UniqueFd(accept4(pac.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
  VQSsl::UnInitialize();
}

// A TCP listener on 192.0.2.2 that counts the connections which send
// something (a TLS client's hello; a reachability probe only connects).
class SpokenCounter {
 public:
  SpokenCounter() {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.2", &at.sin_addr);
    socklen_t len = sizeof(at);
    if (!listener_.IsValid() || bind(listener_.Get(), reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0 ||
        listen(listener_.Get(), 8) != 0 ||
        getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&at), &len) != 0)
      return;
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!done_.load() && std::chrono::steady_clock::now() < until) {
        pollfd p{listener_.Get(), POLLIN, 0};
        if (poll(&p, 1, 50) != 1) continue;
        UniqueFd fd(accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd.IsValid()) continue;
        pollfd r{fd.Get(), POLLIN, 0};
        char byte;
        if (poll(&r, 1, 1000) == 1 && recv(fd.Get(), &byte, 1, 0) == 1) spoken.fetch_add(1);
      }
    });
  }
  ~SpokenCounter() {
    done_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  uint16_t Port() const { return port_; }
  std::atomic<int> spoken{0};

 private:
  UniqueFd listener_{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  uint16_t port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(VpnTunnelStop, StopWhileTheLookUpWaitsForItsReachabilityCheckOpensNoConnection) {
  qvtest::SandboxOptions options;
  options.lans = 1;
  options.timeoutSec = 60;
  tlstest::CertDir();  // made once, here, for the child too
  QV_SANDBOX_RUN(options, [] {
    // The cached address of the appliance's name is silent (routed into a
    // link nobody answers on): its check waits its 2 s, then the name is
    // looked up again and found at 192.0.2.2.
    ASSERT_EQ(qvtest::Shell("ip link add sink0 type veth peer name sink1 && ip link set sink0 arp off && "
                            "ip link set sink0 up && ip link set sink1 up && "
                            "ip route add 203.0.113.0/24 dev sink0"),
              0);
    std::ofstream("/etc/hosts") << "127.0.0.1 localhost\n192.0.2.2 appliance.test\n";
    std::ofstream("/etc/nsswitch.conf") << "hosts: files\n";
    SockAddrBuf silent;
    auto* in = reinterpret_cast<sockaddr_in*>(&silent.addr);
    in->sin_family = AF_INET;
    inet_pton(AF_INET, "203.0.113.202", &in->sin_addr);
    silent.len = sizeof(*in);
    DnsCache::Instance().Store("appliance.test", silent);
    SpokenCounter appliance;
    ASSERT_NE(appliance.Port(), 0);
    tlstest::TlsLayer layer;
    ASSERT_TRUE(layer.Init(true)) << "no test certificates";
    if (getenv("QV_TEST_DEBUG") != nullptr) Logger::Instance().SetLogLevel(LOG_D);
    Owner owner;
    tlstest::RecordingCallback callback;
    {
      VpnTunnel tunnel(&owner);
      owner.vpn = &tunnel;
      tunnel.SetSslCallback(&callback);
      ASSERT_TRUE(tunnel.Initialize());
      ASSERT_TRUE(owner.PumpUntil([&] { return owner.Count(TunnelState::INIT) > 0; }));
      {
        VQLock hold(&tunnel.GetLock());
        tunnel.GetClientConfig().SetSessionToken("AAECAwQFBgcICQoLDA0ODw==");
        tunnel.GetClientConfig().SetAlpnSupported(true);
      }
      ASSERT_TRUE(tunnel.Start("appliance.test", appliance.Port()));
      // Well inside the check's 2 s, and before its CONNECTING report is
      // answered (the answer waits for the tunnel lock, which the look-up
      // holds), as when the Disconnect is the first thing the service reads.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      tunnel.Stop(false);
      ASSERT_TRUE(owner.PumpUntil([&] { return owner.Count(TunnelState::DISCONNECTED) > 0; }));
      // What a connect would have sent has had its time to arrive.
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      EXPECT_EQ(appliance.spoken.load(), 0) << "a connection to the appliance after the stop";
      tunnel.UnInitialize();
    }
    VQSsl::UnInitialize();
  });
}

}  // namespace
