#include "service/hosteventmonitor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "Linux/hostdns.h"
#include "Linux/hostfiles.h"
#include "Linux/osimpl.h"
#include "common/apputil.h"
#include "common/hostpaths.h"
#include "common/log.h"
#include "common/spanreader.h"
#include "common/vqclock.h"
#include "common/vqthread.h"
#include "tunnel/clientconfig.h"
#include "tunnel/tunnelconfig.h"

namespace {

std::atomic<bool> g_notified{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
std::atomic<bool> g_dirNotifyDisabled{false};

constexpr uint32_t kDirNotifyMask = DN_MODIFY | DN_CREATE | DN_RENAME | DN_MULTISHOT;
constexpr uint32_t kInotifyMask = IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM;
constexpr size_t kInotifyReadSize = 32904;

int64_t MtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// SIGUSR2's action before the watch took it (main thread only). Restoring
// that one, not SIG_DFL, keeps a notification still pending when the watch
// stops from ending the process: the service ignores SIGUSR2 otherwise.
struct sigaction g_previousAction;
bool g_havePrevious = false;

bool CatchSigusr2(void (*handler)(int, siginfo_t*, void*)) {
  struct sigaction sa {};
  sa.sa_sigaction = handler;
  // No SA_RESTART: a notification wakes the main loop's poll.
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  struct sigaction previous {};
  if (sigaction(SIGUSR2, &sa, &previous) != 0) return false;
  if (!g_havePrevious) {
    g_previousAction = previous;
    g_havePrevious = true;
  }
  return true;
}

void DefaultSigusr2() {
  if (g_havePrevious) {
    sigaction(SIGUSR2, &g_previousAction, nullptr);
    g_havePrevious = false;
    return;
  }
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR2, &sa, nullptr);
}


bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

VpnEvent::VpnEvent(VpnEventSink* sink, std::unique_ptr<VnIdleTime> idle)
    : sink_(sink), idle_(idle ? std::move(idle) : std::make_unique<VnIdleTime>()) {}

VpnEvent::~VpnEvent() {
  // A watch left behind would keep SIGUSR2 bound to a handler for an object
  // that is gone, and its descriptor open.
  UnMonitorRC();
  if (idle_) idle_->Close();
}

void VpnEvent::SetDirNotifyDisabled(bool disabled) { g_dirNotifyDisabled.store(disabled); }

bool VpnEvent::IsNotified() { return g_notified.load(); }

void VpnEvent::QrMonitorSignalCallBack(int signo, siginfo_t*, void*) {
  if (signo == SIGUSR2) g_notified.store(true);
}

std::string VpnEvent::ResolverPath() { return HostPaths::Etc("resolv.conf"); }

std::string VpnEvent::ResolverDir() {
  // realpath of the file itself follows every link of the chain, a relative
  // one against the directory of its link, never the working directory.
  char resolved[PATH_MAX];
  const std::string path = ResolverPath();
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && realpath(path.c_str(), resolved)) {
    VQLOG(LOG_I, "RC-Path %s", resolved);
    std::string dir(resolved);
    const size_t slash = dir.rfind('/');
    if (slash != std::string::npos) return slash == 0 ? "/" : dir.substr(0, slash);
  }
  return HostPaths::Etc();
}

bool VpnEvent::RegisterEvents() {
  // The program's directory (made when missing); only the real user's own
  // directory may hold the marker.
  const std::string dir = AppUtil::Instance().GetProgramHome();
  if (!dir.empty() && IsRegularFile(dir + "/" + kNoEventFile)) {
    VQLOG(LOG_D, "rn[%u] ne[%u]", monitoring_, 1u);
    return monitoring_;
  }
  if (monitoring_) {
    VQLOG(LOG_D, "rn[%u] ne[%u]", 1u, 0u);
    return true;
  }
  monitoring_ = MonitorRC();
  if (!monitoring_) {
    VQLOG(LOG_D, "rn[%u] ne[%u]", 0u, 0u);
    return false;
  }
  SockAddrBuf server;
  if (sink_->GetVpnServerAddr(&server)) {
    VQLock hold(&sink_->GetConfigLock());
    sink_->GetClientConfig().CheckInit(server);
  }
  OSUtil::Instance().RegistryInsert(kRegistryKey, this);
  AppUtil& app = AppUtil::Instance();
  app.RestorePrivileges();
  const bool idleOpen = idle_->Open();
  app.DropPrivileges();
  VQLOG(LOG_D, "rn[%u] ne[%u] idle[%u]", 1u, 0u, idleOpen);
  return true;
}

bool VpnEvent::MonitorRC() {
  if (dirFd_ != -1) {
    VQLOG(LOG_D, "Already-M mFD<%d>", dirFd_);
    return false;
  }
  if (g_dirNotifyDisabled.load()) return MonitorRCi();
  if (!CatchSigusr2(&VpnEvent::QrMonitorSignalCallBack)) {
    VQLOG(LOG_W, "sa error<%s>", strerror(errno));
    DefaultSigusr2();
    return MonitorRCi();
  }
  std::string dir = ResolverDir();
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && dir != HostPaths::Etc()) {
    dir = HostPaths::Etc();
    fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) {
    VQLOG(LOG_W, "fo error<%s>", strerror(errno));
    DefaultSigusr2();
    return MonitorRCi();
  }
  // The signal goes to this (the main) thread only: a process-directed one
  // could interrupt the tunnel thread or a library's thread instead.
  struct f_owner_ex owner {};
  owner.type = F_OWNER_TID;
  owner.pid = static_cast<pid_t>(syscall(SYS_gettid));
  struct stat st {};
  const char* failed = nullptr;
  if (fcntl(fd, F_SETSIG, SIGUSR2) != 0) {
    failed = "fc-s";
  } else if (fcntl(fd, F_NOTIFY, kDirNotifyMask) != 0) {
    failed = "fc-n";
  } else if (fcntl(fd, F_SETOWN_EX, &owner) != 0) {
    failed = "fc-o";
  } else if (stat(ResolverPath().c_str(), &st) != 0) {
    failed = "fs";
  }
  if (failed != nullptr) {
    VQLOG(LOG_W, "%s error<%s>", failed, strerror(errno));
    fcntl(fd, F_NOTIFY, 0);
    close(fd);
    DefaultSigusr2();
    return MonitorRCi();
  }
  dirFd_ = fd;
  rcMtime_ = MtimeNs(st);
  rcInode_ = st.st_ino;
  watchedDir_ = dir;
  VQLOG(LOG_D, "RC-Mon started[%d - %#lx]", dirFd_, static_cast<unsigned long>(st.st_mtim.tv_sec));
  return true;
}

bool VpnEvent::MonitorRCi() {
  if (inotifyFd_ != -1) {
    VQLOG(LOG_D, "Already-M inFD<%d>", inotifyFd_);
    return false;
  }
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    VQLOG(LOG_I, "in-init error<%s>", strerror(errno));
    return false;
  }
  // The configuration directory, and the one the resolver file's link leads
  // to, where a rewrite of the real file happens.
  std::vector<std::string> dirs{HostPaths::Etc()};
  const std::string real = ResolverDir();
  if (real != dirs.front()) dirs.push_back(real);
  std::vector<int> watches;
  for (const std::string& dir : dirs) {
    const int wd = inotify_add_watch(fd, dir.c_str(), kInotifyMask);
    if (wd < 0) {
      VQLOG(LOG_I, "in-aw error<%s>", strerror(errno));
      continue;
    }
    watches.push_back(wd);
  }
  struct stat st {};
  if (watches.empty() || stat(ResolverPath().c_str(), &st) != 0) {
    if (!watches.empty()) VQLOG(LOG_I, "fs error<%s>", strerror(errno));
    close(fd);
    return false;
  }
  inotifyFd_ = fd;
  inotifyWatches_ = std::move(watches);
  rcMtime_ = MtimeNs(st);
  rcInode_ = st.st_ino;
  watchedDir_ = dirs.back();
  VQLOG(LOG_D, "RC-iMon started[%d - %d - %#lx]", inotifyFd_, inotifyWatches_.front(),
        static_cast<unsigned long>(st.st_mtim.tv_sec));
  return true;
}

void VpnEvent::UnMonitorRC() {
  if (dirFd_ != -1) {
    // The watch ends before the handler goes: a change in between would
    // otherwise raise SIGUSR2 under the old action. A signal raised before
    // the watch ended reaches this thread on the way out of these calls,
    // while the handler is still in place.
    fcntl(dirFd_, F_NOTIFY, 0);
    fcntl(dirFd_, F_SETSIG, 0);
    close(dirFd_);
    DefaultSigusr2();
    VQLOG(LOG_D, "RC-Mon Stopped[%d]", dirFd_);
    dirFd_ = -1;
  }
  UnMonitorRCi();
  if (monitoring_) {
    if (OSUtil::Instance().RegistryLookup(kRegistryKey) == this)
      OSUtil::Instance().RegistryErase(kRegistryKey);
    if (idle_) idle_->Close();
  }
  g_notified.store(false);
  recheck_ = false;
  watchedDir_.clear();
  idleWarned_ = false;
  monitoring_ = false;
}

void VpnEvent::UnMonitorRCi() {
  if (inotifyFd_ == -1) return;
  for (int wd : inotifyWatches_) {
    if (inotify_rm_watch(inotifyFd_, wd) != 0) VQLOG(LOG_D, "in-rw error<%s>", strerror(errno));
  }
  inotifyWatches_.clear();
  close(inotifyFd_);
  VQLOG(LOG_D, "RC-iMon Stopped<%d>", inotifyFd_);
  inotifyFd_ = -1;
}

bool VpnEvent::RCHasChanged(const std::string& path) {
  // Through links, as the resolver reads it (the user's link put back is
  // theirs), but never waiting: a FIFO there would hold the main thread.
  // Only the head is read: the marker stands in the first line.
  std::string text;
  const bool ours = hostfiles::ReadThroughLinks(path, &text, kFirstLineLimit) == 0 &&
                    text.substr(0, text.find('\n')).find(kOwnMarker) != std::string::npos;
  VQLOG(LOG_D, "rv[%u]", !ours);
  return !ours;
}

bool VpnEvent::NetworkChanged(const SockAddrBuf& address) {
  VQLock hold(&sink_->GetConfigLock());
  const ClientConfig& cc = sink_->GetClientConfig();
  // No path toward the server recorded, neither the connection's nor the
  // one its restart began with: nothing to compare with, which is no change
  // of the host.
  if (!cc.HasPathRecord()) {
    VQLOG(LOG_D, "no first hop yet");
    return false;
  }
  return cc.HasNetworkChanged(address);
}

void VpnEvent::CheckRC() {
  if (OSUtil::Instance().RegistryLookup(kRegistryKey) != this) return;
  const uint64_t changes = HostDns::OwnChanges();
  struct stat st {};
  if (stat(ResolverPath().c_str(), &st) != 0) {
    VQLOG(LOG_W, "fs error<%s>", strerror(errno));
    return;
  }
  const bool ours = HostDns::IsLeftByUs(st);
  // Our own write or restore under way (or done while we looked): the file
  // is judged once it is over.
  if ((changes & 1) != 0 || HostDns::OwnChanges() != changes) {
    VQLOG(LOG_D, "RC-Own pending[%#lx]", static_cast<unsigned long>(changes));
    recheck_ = true;
    return;
  }
  // A replacement by rename may carry an older time: the file's identity counts too.
  if (MtimeNs(st) == rcMtime_ && st.st_ino == rcInode_) return;
  const int64_t old = rcMtime_;
  rcMtime_ = MtimeNs(st);
  rcInode_ = st.st_ino;
  // The file our own restore put there (the user's, after a tunnel), not
  // changed since, was rewritten by no one else, header or not.
  if (ours) VQLOG(LOG_D, "RC-Own [%#lx]", static_cast<unsigned long>(st.st_mtim.tv_sec));
  uint32_t bits = !ours && RCHasChanged(ResolverPath()) ? uint32_t{VpnEventSink::NET_RC_CHANGED} : 0u;
  SockAddrBuf server;
  if (sink_->GetVpnServerAddr(&server) && NetworkChanged(server)) {
    VQLOG(LOG_D, "P-Ip Changed");
    bits |= VpnEventSink::NET_PATH_CHANGED;
  }
  VQLOG(LOG_D, "RC-Changed [%#lx --> %#lx] evt<%u>", static_cast<unsigned long>(st.st_mtim.tv_sec),
        static_cast<unsigned long>(old / 1000000000), bits);
  sink_->HandleNetworkEvent(bits);
}

void VpnEvent::PollRCi() {
  if (inotifyFd_ == -1 || inotifyWatches_.empty()) return;
  std::vector<uint8_t> buf(kInotifyReadSize);
  bool any = false;
  // The queue is drained in a few reads at most; what comes later waits for the next pass.
  for (int round = 0; round < 8; ++round) {
    const ssize_t n = read(inotifyFd_, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno != EAGAIN) VQLOG(LOG_I, "in-r error[%s]", strerror(errno));
      break;
    }
    if (n == 0) break;
    any = true;
    SpanReader r(buf.data(), static_cast<size_t>(n));
    while (r.Remaining() >= sizeof(inotify_event)) {
      int32_t wd = 0;
      uint32_t mask = 0, cookie = 0, nameLen = 0;
      r.ReadU32LE(reinterpret_cast<uint32_t*>(&wd));
      r.ReadU32LE(&mask);
      r.ReadU32LE(&cookie);
      r.ReadU32LE(&nameLen);
      std::span<const uint8_t> name;
      if (!r.ReadSpan(nameLen, &name)) break;
      std::string text(reinterpret_cast<const char*>(name.data()), name.size());
      text.resize(strnlen(text.c_str(), text.size()));
      VQLOG(LOG_D, "RC-iC [%d - 0x%08x - %u - %s]", wd, mask, nameLen, text.c_str());
    }
  }
  if (any) CheckRC();
}

void VpnEvent::DoIdleTo() {
  uint32_t ito = 0;
  {
    VQLock hold(&sink_->GetConfigLock());
    ito = sink_->GetTunnelConfig().idleTimeout;
  }
  if (ito == 0 || !idle_ || !idle_->IsOpen()) return;
  const int64_t ms = idle_->GetIdleTime();
  const uint32_t ci = ms > 0 ? static_cast<uint32_t>(std::min<int64_t>(ms / 1000, UINT32_MAX)) : 0;
  if (ci > ito) {
    VQLOG(LOG_D, "Idle TimeOut ci<%u> ito<%u>", ci, ito);
    sink_->HandleIdleEvent(VpnEventSink::IDLE_TIMEOUT, ci);
  } else if (ci > ito - kIdleWarningSec) {  // unsigned: no warning window below 60 s
    VQLOG(LOG_D, "Idle TimeOut-B ci<%u> ito<%u>", ci, ito);
    idleWarned_ = true;
    sink_->HandleIdleEvent(VpnEventSink::IDLE_WARNING, ci);
  } else if (idleWarned_) {
    VQLOG(LOG_D, "Idle TimeOut-C ci<%u> ito<%u>", ci, ito);
    idleWarned_ = false;
    sink_->HandleIdleEvent(VpnEventSink::IDLE_WITHDRAWN, ci);
  }
}

void VpnEvent::PollEvents() {
  if (!monitoring_) return;
  const bool noted = g_notified.exchange(false);
  if (noted && Logger::IsOn(LOG_D))
    Logger::Instance().Write(LOG_D, "%s:%s - sgn[%d]", __FILE_NAME__, "QrMonitorSignalCallBack",
                             SIGUSR2);
  if (std::exchange(recheck_, false) || noted) CheckRC();
  const int64_t now = VQClock::Now();
  if (now - lastPoll_ < kPollIntervalSec) return;
  lastPoll_ = now;
  DoIdleTo();
  SockAddrBuf server;
  if (!sink_->GetVpnServerAddr(&server)) return;
  if (NetworkChanged(server)) {
    VQLOG(LOG_D, "P-Ip Changed");
    sink_->HandleNetworkEvent(VpnEventSink::NET_PATH_CHANGED);
  } else {
    PollRCi();
  }
}
