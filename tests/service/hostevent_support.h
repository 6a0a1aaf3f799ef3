// Stand-ins for the host event monitor's tests: a sink that records what the
// monitor reports, an idle source that answers from the injected clock, a
// wall clock set by the test, and a fixture configuration directory.
#pragma once

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "Linux/vnidletime.h"
#include "common/vqclock.h"
#include "common/vqthread.h"
#include "service/hosteventmonitor.h"
#include "tunnel/clientconfig.h"
#include "tunnel/tunnelconfig.h"

class RecordingSink : public VpnEventSink {
 public:
  bool GetVpnServerAddr(SockAddrBuf* address) override {
    ++addrCalls;
    if (!haveAddress) return false;
    *address = server;
    return true;
  }
  ClientConfig& GetClientConfig() override { return clientConfig; }
  TunnelConfig& GetTunnelConfig() override { return tunnelConfig; }
  VQMutex& GetConfigLock() override { return lock; }
  std::string GetVpnIffName() override { return "tun0"; }
  void HandleNetworkEvent(uint32_t bits) override { network.push_back(bits); }
  void HandlePowerEvent(uint32_t code) override { power.push_back(code); }
  void HandleUserSessionEvent(uint32_t code) override { userSession.push_back(code); }
  void HandleIdleEvent(uint32_t code, uint32_t seconds) override { idle.emplace_back(code, seconds); }

  // The server address answered (an IPv4 text), or none.
  void SetServer(const char* ipv4);

  bool haveAddress = false;
  SockAddrBuf server;
  int addrCalls = 0;
  ClientConfig clientConfig;
  TunnelConfig tunnelConfig;
  VQMutex lock;
  std::vector<uint32_t> network, power, userSession;
  std::vector<std::pair<uint32_t, uint32_t>> idle;
};

// Wall seconds set by the test; the monotonic clock follows them.
class SetClock : public VQClockSource {
 public:
  explicit SetClock(int64_t wall = 1000000) : wall_(wall) { VQClock::SetSource(this); }
  ~SetClock() override { VQClock::SetSource(nullptr); }
  int64_t WallSeconds() override { return wall_.load(); }
  int64_t MonotonicNs() override { return wall_.load() * 1000000000; }
  void Advance(int64_t seconds) { wall_.fetch_add(seconds); }
  int64_t Now() const { return wall_.load(); }

 private:
  std::atomic<int64_t> wall_;
};

// Idle for as long as the injected clock ran since the last Touch.
class ClockIdleSource : public VnIdleTime {
 public:
  bool Open() override { return open_ = openResult; }
  int64_t GetIdleTime() override { return open_ ? (VQClock::Now() - lastInput_) * 1000 : 0; }
  void Close() override { open_ = false; }
  bool IsOpen() const override { return open_; }
  void Touch() { lastInput_ = VQClock::Now(); }

  bool openResult = true;

 private:
  bool open_ = false;
  int64_t lastInput_ = VQClock::Now();
};

// A temporary directory that stands in for /etc (and the application
// directory), removed with its contents at destruction; the host paths point
// back to the real ones then.
class FixtureEtc {
 public:
  FixtureEtc();
  ~FixtureEtc();
  FixtureEtc(const FixtureEtc&) = delete;
  FixtureEtc& operator=(const FixtureEtc&) = delete;
  const std::string& Root() const { return root_; }
  std::string Etc() const { return root_ + "/etc"; }
  // Writes path (relative to the root) with the text, replacing it by rename
  // when replace is set, as resolver managers do.
  void Write(const std::string& rel, const std::string& text, bool replace = false) const;

 private:
  std::string root_;
  std::string oldAppDir_;
};
