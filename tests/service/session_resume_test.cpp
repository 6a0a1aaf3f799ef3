// A tunnel lost while the session is up, on an injected clock: the
// reachability probes of a resumption (the first 3 s after the loss, then 4 s
// apart), the end of a resumption that takes too long (type 4, eCode 110 in
// the Disconnect notice), and a loss on a changed network, which tells the
// user interface and waits for its ReStartTunnel instead of probing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/vqclock.h"
#include "common/vqdns.h"
#include "service/SessionController.h"
#include "tests/service/session_support.h"

namespace {

class SecondsClock : public VQClockSource {
 public:
  SecondsClock() { VQClock::SetSource(this); }
  ~SecondsClock() override { VQClock::SetSource(nullptr); }
  int64_t WallSeconds() override { return seconds.load(); }
  int64_t MonotonicNs() override { return seconds.load() * 1000000000; }
  std::atomic<int64_t> seconds{1000};
};

// The tunnel posts nothing here (no thread runs): a probe shows as its
// refused REACH_PROBE record in the log.
constexpr const char* kProbeRecord = "call[3] opt[7]";

class SessionResume : public ::testing::Test {
 protected:
  SessionResume() : level_(Logger::Instance().GetLogLevel()) {
    controller.HandleIpc(Request(IpcType::Init, 0x11));
    sender.sent.clear();
    controller.SetState(SessionState::TUNNEL);
  }
  ~SessionResume() override { Logger::Instance().SetLogLevel(level_); }

  // One tick at the given second after the loss; true when it probed.
  bool TickAt(int64_t second) {
    clock.seconds = kLoss + second;
    Logger::Instance().SetLogLevel(LOG_D);
    testing::internal::CaptureStdout();
    controller.Tick();
    const std::string log = testing::internal::GetCapturedStdout();
    Logger::Instance().SetLogLevel(level_);
    return log.find(kProbeRecord) != std::string::npos;
  }
  void Lose() {
    clock.seconds = kLoss;
    controller.HandleTunnel(TunnelState::DISCONNECTED);
  }

  static constexpr int64_t kLoss = 5000;
  SecondsClock clock;
  FakeSender sender;
  SessionController controller{&sender};
  int level_;
};

TEST_F(SessionResume, ProbesFromThreeSecondsFourApartUntilTheResumptionTimesOut) {
  Lose();
  ASSERT_EQ(controller.GetState(), SessionState::RESUME);
  EXPECT_TRUE(sender.sent.empty()) << "a plain loss is not a network change";
  std::vector<int64_t> probes;
  for (int64_t s = 0; s <= 26; ++s)
    if (TickAt(s)) probes.push_back(s);
  EXPECT_EQ(probes, (std::vector<int64_t>{3, 7, 11, 15, 19, 23}));

  // A failed probe inside the resumption time changes nothing; past it the
  // session ends with the resumption's own error.
  clock.seconds = kLoss + 20;
  controller.HandleTunnel(TunnelState::REACH_FAILED);
  EXPECT_EQ(controller.GetState(), SessionState::RESUME);
  clock.seconds = kLoss + 26;
  controller.HandleTunnel(TunnelState::REACH_FAILED);
  EXPECT_EQ(controller.GetState(), SessionState::RESUME);
  clock.seconds = kLoss + 27;
  controller.HandleTunnel(TunnelState::REACH_FAILED);
  EXPECT_EQ(controller.GetState(), SessionState::DISCONNECT);
  controller.Tick();
  EXPECT_EQ(controller.GetState(), SessionState::DISCONNECTED);
  ASSERT_EQ(sender.Types(), (std::vector<uint8_t>{static_cast<uint8_t>(IpcType::Disconnect)}));
  const Bytes& notice = sender.sent[0];
  ASSERT_GE(notice.size(), 110u);
  EXPECT_EQ(notice[18 + 18], 4) << "type of the nested error";
  EXPECT_EQ(U64At(notice, 18 + 32), 110u) << "its eCode";
}

TEST_F(SessionResume, LossOnAChangedNetworkTellsTheUserAndWaitsForReStartTunnel) {
  // A first hop whose interface was never recorded counts as changed.
  SockAddrBuf hop;
  sockaddr_in& in = *reinterpret_cast<sockaddr_in*>(&hop.addr);
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  in.sin_port = htons(9);
  hop.len = sizeof(in);
  {
    VQLock hold(&controller.GetTunnel().GetLock());
    controller.GetTunnel().GetClientConfig().SetVpnAddress(hop);
    controller.GetTunnel().GetClientConfig().SetVpnHost("127.0.0.1", 9);
  }
  SockAddrBuf cached = hop;
  DnsCache::Instance().Store("stale.example", cached);
  Lose();
  ASSERT_EQ(controller.GetState(), SessionState::RESUME);
  // The SystemEvent of a path change, and the resolver cache emptied.
  ASSERT_EQ(sender.Types(), (std::vector<uint8_t>{static_cast<uint8_t>(IpcType::SystemEvent)}));
  EXPECT_EQ(sender.sent[0][8 + 10], SessionController::EVENT_NETWORK);
  EXPECT_EQ(sender.sent[0][22 + 10], 1);
  SockAddrBuf found;
  EXPECT_FALSE(DnsCache::Instance().Lookup("stale.example", &found));
  sender.sent.clear();

  // No probe while the user interface is to answer, however long it takes.
  for (int64_t s = 0; s <= 40; ++s) EXPECT_FALSE(TickAt(s)) << s;
  EXPECT_EQ(controller.GetState(), SessionState::RESUME);

  controller.HandleIpc(Request(IpcType::ReStartTunnel));
  EXPECT_EQ(controller.GetState(), SessionState::TUNNEL);
  EXPECT_TRUE(controller.GetTunnel().IsInitialized());
  EXPECT_TRUE(sender.sent.empty()) << "ReStartTunnel is answered by the tunnel coming up, not an Error";
}

// A host event told while the tunnel was up and left unanswered (the tunnel
// lived on through it), then a loss on a path found unchanged: resumed by
// probes as any loss, and a ReStartTunnel sent after all is still taken.
class SessionResumeAfterUnansweredEvent : public SessionResume,
                                          public testing::WithParamInterface<uint32_t> {};

TEST_P(SessionResumeAfterUnansweredEvent, LossOnTheUnchangedHopIsProbedFromThreeSeconds) {
  controller.HandleNetworkEvent(GetParam());
  ASSERT_EQ(sender.Types(), (std::vector<uint8_t>{static_cast<uint8_t>(IpcType::SystemEvent)}));
  sender.sent.clear();
  Logger::Instance().SetLogLevel(LOG_D);
  testing::internal::CaptureStdout();
  Lose();
  const std::string log = testing::internal::GetCapturedStdout();
  Logger::Instance().SetLogLevel(level_);
  ASSERT_EQ(controller.GetState(), SessionState::RESUME);
  EXPECT_NE(log.find("Net Disconnect, Resuming..."), std::string::npos) << log;
  EXPECT_NE(log.find("SetNetChanged - NC[1 --> 0]"), std::string::npos) << log;
  EXPECT_TRUE(sender.sent.empty()) << "the path is unchanged: no second notice";
  std::vector<int64_t> probes;
  for (int64_t s = 0; s <= 12; ++s)
    if (TickAt(s)) probes.push_back(s);
  EXPECT_EQ(probes, (std::vector<int64_t>{3, 7, 11}));  // before: none, ever

  controller.HandleIpc(Request(IpcType::ReStartTunnel));
  EXPECT_EQ(controller.GetState(), SessionState::TUNNEL);
  EXPECT_TRUE(controller.GetTunnel().IsInitialized());
  EXPECT_TRUE(sender.sent.empty()) << "ReStartTunnel is answered by the tunnel coming up, not an Error";
}

// The resolver file rewritten by another program, a path change the host
// has undone by the loss (an uplink gone for a while), both.
INSTANTIATE_TEST_SUITE_P(Bits, SessionResumeAfterUnansweredEvent,
                         testing::Values(VpnEventSink::NET_RC_CHANGED, VpnEventSink::NET_PATH_CHANGED,
                                         VpnEventSink::NET_RC_CHANGED | VpnEventSink::NET_PATH_CHANGED));

// The proxy step a host event owes the next CONNECTED is still made when a
// loss on the unchanged path before it is resumed by probes; a plain loss's
// resumption makes none.
enum class BeforeTheLoss { kNothing, kUnansweredEvent };

struct OwedProxyStepRow {
  const char* name;
  BeforeTheLoss before;
  const char* connected;  // the CONNECTED line: the proxy step pending or not
};

class SessionResumeProxyStep : public SessionResume,
                               public testing::WithParamInterface<OwedProxyStepRow> {};

TEST_P(SessionResumeProxyStep, TheResumedConnectionMakesTheStepOwedBeforeTheLoss) {
  const OwedProxyStepRow& row = GetParam();
  if (row.before == BeforeTheLoss::kUnansweredEvent)
    controller.HandleNetworkEvent(VpnEventSink::NET_RC_CHANGED);
  sender.sent.clear();
  Lose();
  ASSERT_EQ(controller.GetState(), SessionState::RESUME);
  EXPECT_TRUE(sender.sent.empty()) << "the path is unchanged: no notice";
  EXPECT_TRUE(TickAt(3)) << "probed";
  controller.HandleTunnel(TunnelState::REACH_SUCCESS);
  Logger::Instance().SetLogLevel(LOG_D);
  testing::internal::CaptureStdout();
  controller.HandleTunnel(TunnelState::CONNECTED);
  const std::string log = testing::internal::GetCapturedStdout();
  Logger::Instance().SetLogLevel(level_);
  EXPECT_EQ(controller.GetState(), SessionState::TUNNEL);
  EXPECT_NE(log.find(row.connected), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SessionResumeProxyStep,
    testing::Values(
        OwedProxyStepRow{"PlainLoss", BeforeTheLoss::kNothing, "Resume NetC[0]"},
        OwedProxyStepRow{"UnansweredHostEvent", BeforeTheLoss::kUnansweredEvent, "Connect NetC[0]"}),
    [](const testing::TestParamInfo<OwedProxyStepRow>& info) { return std::string(info.param.name); });

TEST(SessionResumeStop, UsersStopBeforeTheFirstProbeEndsAsAStopNotWithTheLoss) {
  // A loss with the TLS layer's error, then the user's stop before the
  // first probe (3 s after the loss) has started anything.
  const struct {
    int64_t at;
    bool dispose;
    const char* name;
  } rows[] = {
      {0, false, "Disconnect at once"},
      {2, false, "Disconnect 2 s after the loss, after a tick"},
      {1, true, "the user interface gone"},
  };
  constexpr int64_t kLoss = 5000;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SecondsClock clock;
    FakeSender sender;
    SessionController controller(&sender);
    controller.HandleIpc(Request(IpcType::Init, 0x11));
    controller.SetState(SessionState::TUNNEL);
    {
      VQLock hold(&controller.GetTunnel().GetLock());
      ErrorRecord& lost = controller.GetTunnel().GetErrorRecord();
      lost.eCode = 71;
      lost.message = "SSL: EVP lib";
    }
    clock.seconds = kLoss;
    controller.HandleTunnel(TunnelState::DISCONNECTED);
    ASSERT_EQ(controller.GetState(), SessionState::RESUME);
    clock.seconds = kLoss + row.at;
    if (row.at > 0) controller.Tick();
    sender.sent.clear();
    if (row.dispose)
      controller.Dispose(true);
    else
      controller.HandleIpc(RequestWithByte(IpcType::Disconnect, 1, 1));
    EXPECT_EQ(controller.GetState(), SessionState::DISCONNECTED);
    ASSERT_EQ(sender.Types(), (std::vector<uint8_t>{static_cast<uint8_t>(IpcType::Disconnect)}));
    const Bytes& notice = sender.sent[0];
    ASSERT_GE(notice.size(), 110u);
    EXPECT_EQ(U64At(notice, 18 + 32), 0u) << "the nested error's eCode";
  }
}

}  // namespace
