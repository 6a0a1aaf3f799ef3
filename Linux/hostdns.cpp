#include "Linux/hostdns.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "Linux/hostchange.h"
#include "Linux/osimpl.h"
#include "Linux/resolvconf.h"
#include "common/hostpaths.h"
#include "common/log.h"
#include "common/vqthread.h"

namespace {
constexpr int kReloadWaitMs = 5000;
constexpr const char* kDropInBackupSuffix = ".Vantorel";

// Any user can start a process of that name: only one whose real user is
// root or the resolver's own account is the system's resolver.
bool IsResolvedRunning() {
  std::vector<std::string> names;
  std::vector<long> uids;
  if (!OSUtil::GetProcessList(&names, &uids) || uids.size() != names.size()) return false;
  const passwd* pw = getpwnam("systemd-resolve");
  const long resolveUid = pw ? static_cast<long>(pw->pw_uid) : -1;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& n = names[i];
    size_t slash = n.rfind('/');
    if (n.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos,
                  "systemd-resolved") != 0) {
      continue;
    }
    if (uids[i] == 0 || (resolveUid > 0 && uids[i] == resolveUid)) return true;
    VQLOG(LOG_D, "systemd-resolved of uid<%ld> ignored", uids[i]);
  }
  return false;
}

// Runs a fixed argument list without a shell, with a fixed environment and
// standard streams on /dev/null; the exit status, or -1 when it could not
// start or did not end within the bound (then it is killed).
int RunFixed(const char* const* argv, int waitMs) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  static const char* const kEnv[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C", nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv),
                       const_cast<char* const*>(kEnv));
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    VQLOG(LOG_W, "spawn[%s] error<%s>", argv[0], strerror(rc));
    return -1;
  }
  for (int waited = 0;; waited += 50) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0 && errno != EINTR) return -1;
    if (waited >= waitMs) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      VQLOG(LOG_W, "spawn[%s] timed out", argv[0]);
      return -1;
    }
    VQThread::Sleep(0, 50 * 1000 * 1000);
  }
}

bool DefaultReload() {
  if (!IsResolvedRunning()) {
    VQLOG(LOG_I, "systemd-resolved not running, no reload asked");
    return false;
  }
  const char* tool = access("/usr/bin/systemctl", X_OK) == 0 ? "/usr/bin/systemctl"
                                                             : "/bin/systemctl";
  const char* const argv[] = {tool, "try-reload-or-restart", "systemd-resolved.service", nullptr};
  int rc = RunFixed(argv, kReloadWaitMs);
  VQLOG(rc == 0 ? LOG_D : LOG_W, "systemd-resolved reload rv<%d>", rc);
  return rc == 0;
}

std::atomic<HostDns::ReloadFn> gReload{&DefaultReload};

bool HasEntry(const std::vector<std::string>& journal, const char* entry) {
  return std::find(journal.begin(), journal.end(), entry) != journal.end();
}
}  // namespace

std::string HostDns::ResolvConfPath() { return HostPaths::Etc("resolv.conf"); }
std::string HostDns::BackupPath() { return ResolvConfPath() + resolvconf::kBackupSuffix; }
std::string HostDns::DropInDir() { return HostPaths::Etc("systemd/resolved.conf.d"); }
std::string HostDns::DropInPath() { return DropInDir() + "/" + resolvconf::kDropInName; }

void HostDns::SetReloadFn(ReloadFn fn) { gReload.store(fn ? fn : &DefaultReload); }
bool HostDns::RequestResolvedReload() { return gReload.load()(); }

bool HostDns::IsOurResolvConf() {
  std::string content;
  if (hostfiles::ReadFile(ResolvConfPath(), &content) < 0) return false;
  return resolvconf::IsGenerated(content);
}

bool HostDns::DoResolvConf(const std::vector<std::string>& servers,
                           const std::vector<std::string>& suffixes, bool redirectAll) {
  VQLOG(LOG_D, "dc<%u> sc<%u> ra<%u>", static_cast<unsigned>(servers.size()),
        static_cast<unsigned>(suffixes.size()), redirectAll ? 1u : 0u);
  const std::string path = ResolvConfPath();
  const std::string backup = BackupPath();
  // A generated file with a backup beside it was left by a run that died:
  // the backup holds the user's settings and must not be replaced by it.
  if (IsOurResolvConf() && hostfiles::KindOf(backup) != hostfiles::Kind::MISSING) {
    VQLOG(LOG_W, "left-over generated file, restoring backup first");
    int rc = hostfiles::RestoreCopy(backup, path);
    if (rc < 0) {
      VQLOG(LOG_W, "Copy-RC error<%s>", strerror(-rc));
      return false;
    }
  }
  std::string old;
  const bool missing = hostfiles::KindOf(path) == hostfiles::Kind::MISSING;
  if (missing) {
    if (!HostJournal::Instance().Add(HostJournal::kResolvAbsent)) return false;
  } else {
    hostfiles::Kind kind;
    int rc = hostfiles::SaveCopy(path, backup, &kind);
    if (rc < 0) {
      VQLOG(LOG_W, "Copy-RC error<%s>", strerror(-rc));
      return false;
    }
    hostfiles::ReadFile(path, &old);
  }
  resolvChanged_ = true;
  resolvWasMissing_ = missing;
  int skipped = 0;
  std::string content = resolvconf::BuildResolvConf(backup, servers, suffixes, redirectAll,
                                                    resolvconf::ParseOldResolvConf(old), &skipped);
  if (skipped > 0) VQLOG(LOG_D, "!RA Skipping[%d]", skipped);
  int rc = hostfiles::ReplaceFile(path, content, 0644);
  if (rc < 0) {
    Undo();
    return false;
  }
  VQLOG(LOG_D, "VPN DNS Updated");
  return true;
}

bool HostDns::DoSystemDConf(const std::vector<std::string>& servers,
                            const std::vector<std::string>& suffixes, bool redirectAll) {
  VQLOG(LOG_D, "dc<%u> sc<%u> ra<%u>", static_cast<unsigned>(servers.size()),
        static_cast<unsigned>(suffixes.size()), redirectAll ? 1u : 0u);
  const std::string content = resolvconf::BuildDropIn(servers, suffixes);
  VQLOG(LOG_D, "QrConf[%s]", content.c_str());
  const std::string path = DropInPath();
  const std::string backup = path + kDropInBackupSuffix;
  dropInExisted_ = hostfiles::KindOf(path) != hostfiles::Kind::MISSING;
  if (dropInExisted_) {
    hostfiles::Kind kind;
    int rc = hostfiles::SaveCopy(path, backup, &kind);
    if (rc < 0) {
      VQLOG(LOG_W, "open-w error<%s>", strerror(-rc));
      return false;
    }
  } else if (!HostJournal::Instance().Add(HostJournal::kDropIn)) {
    return false;
  }
  dropInWritten_ = true;
  if (hostfiles::ReplaceFile(path, content, 0644) < 0) {
    Undo();
    return false;
  }
  dropInApplied_ = true;
  VQLOG(LOG_D, "VPN DNS Updated");
  RequestResolvedReload();
  return true;
}

bool HostDns::Apply(const Plan& plan) {
  switch (plan.kind) {
    case Plan::NONE:
      return true;
    case Plan::RESOLV_CONF:
      return DoResolvConf(plan.servers, plan.suffixes, plan.redirectAll);
    case Plan::DROP_IN:
      return DoSystemDConf(plan.servers, plan.suffixes, plan.redirectAll);
  }
  return false;
}

void HostDns::Undo() {
  if (resolvChanged_) {
    const std::string path = ResolvConfPath();
    const std::string backup = BackupPath();
    if (IsOurResolvConf()) {
      int rc = resolvWasMissing_ ? hostfiles::Remove(path) : hostfiles::RestoreCopy(backup, path);
      if (rc == 0)
        VQLOG(LOG_D, "DNS Restored");
      else
        VQLOG(LOG_W, "restore error<%s>", strerror(-rc));
    }
    // Another program's file stays; our copy of the old one goes. After a
    // failed restore the backup stays, so the next start can still use it.
    if (!resolvWasMissing_ && !IsOurResolvConf()) hostfiles::Remove(backup);
    if (resolvWasMissing_) HostJournal::Instance().Remove(HostJournal::kResolvAbsent);
    resolvChanged_ = false;
    resolvWasMissing_ = false;
  }
  if (dropInWritten_) {
    const std::string path = DropInPath();
    const std::string backup = path + kDropInBackupSuffix;
    if (dropInExisted_)
      hostfiles::RestoreCopy(backup, path);
    else
      hostfiles::Remove(path);
    if (!dropInExisted_) HostJournal::Instance().Remove(HostJournal::kDropIn);
    // resolved saw a change only when our file was in place.
    if (dropInApplied_) RequestResolvedReload();
    dropInWritten_ = false;
    dropInExisted_ = false;
    dropInApplied_ = false;
  }
}

bool HostDns::RecoverLeftOver(const std::vector<std::string>& journal) {
  bool restored = false;
  const std::string path = ResolvConfPath();
  const std::string backup = BackupPath();
  // Writers killed part way leave their temporary files beside the target.
  for (const std::string& target :
       {path, backup, DropInPath(), DropInPath() + kDropInBackupSuffix}) {
    hostfiles::RemoveStaleTemps(target);
  }
  if (IsOurResolvConf()) {
    int rc = 1;
    if (hostfiles::KindOf(backup) != hostfiles::Kind::MISSING)
      rc = hostfiles::RestoreCopy(backup, path);
    else if (HasEntry(journal, HostJournal::kResolvAbsent))
      rc = hostfiles::Remove(path);
    if (rc == 0) {
      VQLOG(LOG_I, "DNS Restored after an earlier run");
      restored = true;
    }
  }
  const std::string dropIn = DropInPath();
  const std::string dropInBackup = dropIn + kDropInBackupSuffix;
  bool dropInChanged = false;
  if (hostfiles::KindOf(dropInBackup) != hostfiles::Kind::MISSING) {
    dropInChanged = hostfiles::RestoreCopy(dropInBackup, dropIn) == 0;
  } else if (HasEntry(journal, HostJournal::kDropIn) &&
             hostfiles::KindOf(dropIn) != hostfiles::Kind::MISSING) {
    dropInChanged = hostfiles::Remove(dropIn) == 0;
  }
  if (dropInChanged) {
    VQLOG(LOG_I, "drop-in restored after an earlier run");
    RequestResolvedReload();
    restored = true;
  }
  return restored;
}
