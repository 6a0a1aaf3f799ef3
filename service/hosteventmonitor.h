// VpnEvent, the host event monitor: it watches the resolver file (rewritten by
// the service or by someone else), the network path toward the VPN server and
// the user's idle time, and reports what it finds to its VpnEventSink (the
// session controller), which tells the user interface.
//
// It has no thread of its own. The owner calls RegisterEvents on each Connect,
// PollEvents about once a second while the tunnel is up or off, and
// UnMonitorRC when the session ends (the destructor stops the watches too).
//
// The resolver watch is a directory notification on the directory that really
// holds the resolver file (the link resolved), with SIGUSR2 delivered to the
// thread that started the watch; when that cannot be set up, inotify on that
// directory and on the configuration directory. The signal handler only notes
// the notification; PollEvents takes it up.
//
// Threads: everything but the signal handler runs on the main thread. Reads of
// the tunnel's configurations hold the sink's configuration lock.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Linux/vnidletime.h"
#include "common/vqdns.h"

class ClientConfig;
class TunnelConfig;
class VQMutex;

class VpnEventSink {
 public:
  // Network event bits.
  enum : uint32_t {
    NET_PATH_CHANGED = 1,  // the path toward the VPN server changed
    NET_RC_CHANGED = 2,    // the resolver file was rewritten by another party
    NET_ADDR_RENEWED = 4,  // an address renewal (never raised by the monitor)
  };
  // Idle codes.
  enum : uint32_t {
    IDLE_WARNING = 1,    // the time-out is less than 60 s away
    IDLE_TIMEOUT = 2,    // the time-out is reached
    IDLE_WITHDRAWN = 3,  // input came back after a warning
  };

  virtual ~VpnEventSink() = default;
  // The VPN server's address (or the proxy's while the tunnel goes through
  // one), without waiting for a reachability probe; false when unknown.
  virtual bool GetVpnServerAddr(SockAddrBuf* address) = 0;
  // The tunnel's configurations; read and changed only under GetConfigLock.
  virtual ClientConfig& GetClientConfig() = 0;
  virtual TunnelConfig& GetTunnelConfig() = 0;
  virtual VQMutex& GetConfigLock() = 0;
  virtual std::string GetVpnIffName() = 0;
  virtual void HandleNetworkEvent(uint32_t bits) = 0;
  virtual void HandlePowerEvent(uint32_t code) = 0;
  virtual void HandleUserSessionEvent(uint32_t code) = 0;
  virtual void HandleIdleEvent(uint32_t code, uint32_t idleSeconds) = 0;
};

class VpnEvent {
 public:
  // The marker file in the program's directory that turns the monitors off.
  static constexpr const char* kNoEventFile = "qrc.noevent";
  // The text of the header line the service writes into the resolver file.
  static constexpr const char* kOwnMarker = "Vantorel VPN Connection";
  // How much of resolv.conf's head is read to find the marker's first line.
  static constexpr size_t kFirstLineLimit = 4096;
  static constexpr int64_t kPollIntervalSec = 6;
  static constexpr uint32_t kIdleWarningSec = 60;
  // The registry key; one object (an inline member), so one identity.
  static constexpr char kRegistryKey[] = "vpnThisKey";

  // sink: not owned, outlives the monitor. idle: the idle-time source (a new
  // VnIdleTime when null), opened by RegisterEvents.
  explicit VpnEvent(VpnEventSink* sink, std::unique_ptr<VnIdleTime> idle = nullptr);
  // Stops the watches (UnMonitorRC) and closes the idle source.
  ~VpnEvent();
  VpnEvent(const VpnEvent&) = delete;
  VpnEvent& operator=(const VpnEvent&) = delete;

  // Starts the resolver watch, records the first hop toward the server and
  // opens the idle source; the monitoring flag (true when already monitoring,
  // false with the marker file present or when no watch could start).
  bool RegisterEvents();
  // The periodic pass: a noted notification (or a look put off) at once,
  // then every 6 s the idle test, the network test and the inotify events.
  void PollEvents();
  // Stops the watch (either kind), leaves the registry and closes the idle
  // source. Safe to call at any time and more than once.
  void UnMonitorRC();
  // Compares the resolver file's modification time with the last one seen
  // and reports a change (bits 0, 2 and 1 as they apply). The file that the
  // service's own restore put there (HostDns::OwnChange), unchanged since,
  // is not rewritten by another party; during such a change the look is put
  // off to the next PollEvents.
  void CheckRC();

  // The SIGUSR2 handler: notes the notification, nothing else.
  static void QrMonitorSignalCallBack(int signo, siginfo_t* info, void* context);
  // Whether a notification is noted (test view).
  static bool IsNotified();

  bool IsMonitoring() const { return monitoring_; }
  bool UsesInotify() const { return inotifyFd_ >= 0; }
  bool UsesDirNotify() const { return dirFd_ >= 0; }
  // The directory the resolver watch looks at ("" when none).
  const std::string& WatchedDir() const { return watchedDir_; }
  // Test seam: makes the directory-notification set-up fail, so the inotify
  // branch runs.
  static void SetDirNotifyDisabled(bool disabled);

 private:
  bool MonitorRC();
  bool MonitorRCi();
  void UnMonitorRCi();
  // Reads pending inotify events (never waits) and runs CheckRC after any.
  void PollRCi();
  void DoIdleTo();
  // True unless the file (a regular one, links followed, never waited on)
  // opens and its first line carries kOwnMarker.
  static bool RCHasChanged(const std::string& path);
  // The resolver file's path and the directory that really holds it.
  static std::string ResolverPath();
  static std::string ResolverDir();
  // The path toward address left the interface recorded for it; false while
  // none is recorded.
  bool NetworkChanged(const SockAddrBuf& address);

  VpnEventSink* sink_;  // not owned
  std::unique_ptr<VnIdleTime> idle_;
  int dirFd_ = -1;      // directory-notification descriptor
  int inotifyFd_ = -1;  // inotify descriptor
  std::vector<int> inotifyWatches_;
  int64_t rcMtime_ = 0;  // nanoseconds, so that a rewrite within a second counts
  ino_t rcInode_ = 0;
  std::string watchedDir_;
  bool monitoring_ = false;
  bool idleWarned_ = false;
  bool recheck_ = false;  // a look put off while our own change was under way
  int64_t lastPoll_ = 0;
};
