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

const std::vector<std::string> kResolvEntries = {
    HostJournal::kResolvSaved, HostJournal::kResolvAbsent, HostJournal::kResolvInPlace};
const std::vector<std::string> kDropInEntries = {HostJournal::kDropIn, HostJournal::kDropInSaved};

bool HasAny(const std::vector<std::string>& journal, const std::vector<std::string>& entries) {
  for (const auto& e : entries)
    if (HasEntry(journal, e.c_str())) return true;
  return false;
}

// Journals the in-place step (once) before the first byte of resolv.conf
// changes: from then on only the backup's bytes count.
bool MarkInPlace(const std::vector<std::string>& journal) {
  HostJournal& j = HostJournal::Resolver();
  if (HasEntry(journal, HostJournal::kResolvInPlace) || j.Has(HostJournal::kResolvInPlace))
    return true;
  return j.Add(HostJournal::kResolvInPlace);
}

// Puts resolv.conf back as the entries say (force: a write of this call
// failed, so the file may be cut whatever the journal says). 1 restored,
// 0 nothing to put back, -1 a restore failed: the entries must stay.
int SettleResolvConf(const std::vector<std::string>& journal, bool force) {
  const std::string path = HostDns::ResolvConfPath();
  const std::string backup = HostDns::BackupPath();
  const bool inPlace = force || HasEntry(journal, HostJournal::kResolvInPlace);
  const bool absent = HasEntry(journal, HostJournal::kResolvAbsent);
  const bool backupThere = hostfiles::KindOf(backup) != hostfiles::Kind::MISSING;
  const bool ours = HostDns::IsOurResolvConf();
  if (!HasAny(journal, kResolvEntries) && !force && backupThere && !ours) {
    // Nothing says what it is: it is never replaced or dropped on a guess.
    VQLOG(LOG_E, "backup<%s> not journalled, kept: DNS set-up refused", backup.c_str());
    return -1;
  }
  if (inPlace || ours) {
    int rc = 0;
    if (backupThere)
      rc = hostfiles::RestoreCopy(backup, path, [&journal] { return MarkInPlace(journal); });
    else if (absent && ours)
      rc = hostfiles::Remove(path);
    else
      return 0;
    if (rc == 0) {
      VQLOG(LOG_D, "DNS Restored");
      return 1;
    }
    VQLOG(LOG_W, "restore error<%s>", strerror(-rc));
    return -1;
  }
  // Another program's file, or ours never got in (a kill before the
  // rename): it stays, our copy of the old one goes.
  hostfiles::Remove(backup);
  return 0;
}

// The drop-in as the entries say; results as SettleResolvConf.
int SettleDropIn(const std::vector<std::string>& journal) {
  const std::string path = HostDns::DropInPath();
  const std::string backup = path + kDropInBackupSuffix;
  int rc = 1;
  if (hostfiles::KindOf(backup) != hostfiles::Kind::MISSING)
    rc = hostfiles::RestoreCopy(backup, path);
  else if (HasEntry(journal, HostJournal::kDropIn) &&
           hostfiles::KindOf(path) != hostfiles::Kind::MISSING)
    rc = hostfiles::Remove(path);
  if (rc == 1) return 0;
  if (rc == 0) return 1;
  VQLOG(LOG_W, "drop-in restore error<%s>", strerror(-rc));
  return -1;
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
  if (!OwnResolver()) return false;
  HostJournal& journal = HostJournal::Resolver();
  const std::string path = ResolvConfPath();
  const std::string backup = BackupPath();
  // What an earlier undo could not put back goes back first: a backup that
  // is there holds the user's settings and is never replaced by a new copy.
  if (hostfiles::KindOf(backup) != hostfiles::Kind::MISSING ||
      HasAny(journal.Entries(), kResolvEntries)) {
    VQLOG(LOG_W, "left-over backup, restoring it first");
    if (SettleResolvConf(journal.Entries(), false) < 0) {
      VQLOG(LOG_W, "Copy-RC error<earlier backup not restored>");
      journal.ReleaseOwnership();  // kept while that backup's entries stay
      return false;
    }
    journal.RemoveAll(kResolvEntries);
  }
  const bool missing = hostfiles::KindOf(path) == hostfiles::Kind::MISSING;
  if (!journal.Add(missing ? HostJournal::kResolvAbsent : HostJournal::kResolvSaved)) {
    journal.ReleaseOwnership();
    return false;
  }
  resolvChanged_ = true;
  writeFailed_ = false;
  std::string old;
  if (!missing) {
    hostfiles::Kind kind;
    int rc = hostfiles::SaveCopy(path, backup, &kind);
    if (rc < 0) {
      VQLOG(LOG_W, "Copy-RC error<%s>", strerror(-rc));
      Undo();
      return false;
    }
    hostfiles::ReadFile(backup, &old);
  }
  int skipped = 0;
  std::string content = resolvconf::BuildResolvConf(backup, servers, suffixes, redirectAll,
                                                    resolvconf::ParseOldResolvConf(old), &skipped);
  if (skipped > 0) VQLOG(LOG_D, "!RA Skipping[%d]", skipped);
  const std::vector<std::string> none;
  int rc = hostfiles::ReplaceFile(path, content, 0644, [&none] { return MarkInPlace(none); });
  if (rc < 0) {
    // The backup's bytes go back at once, whatever the file holds now.
    VQLOG(LOG_W, "write error<%s>", strerror(-rc));
    writeFailed_ = true;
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
  if (!OwnResolver()) return false;
  HostJournal& journal = HostJournal::Resolver();
  const std::string path = DropInPath();
  const std::string backup = path + kDropInBackupSuffix;
  if (hostfiles::KindOf(backup) != hostfiles::Kind::MISSING) {
    if (SettleDropIn(journal.Entries()) < 0) {
      journal.ReleaseOwnership();
      return false;
    }
    journal.RemoveAll(kDropInEntries);
  }
  dropInExisted_ = hostfiles::KindOf(path) != hostfiles::Kind::MISSING;
  if (!journal.Add(dropInExisted_ ? HostJournal::kDropInSaved : HostJournal::kDropIn)) {
    journal.ReleaseOwnership();
    return false;
  }
  dropInWritten_ = true;
  if (dropInExisted_) {
    hostfiles::Kind kind;
    int rc = hostfiles::SaveCopy(path, backup, &kind);
    if (rc < 0) {
      VQLOG(LOG_W, "open-w error<%s>", strerror(-rc));
      Undo();
      return false;
    }
  }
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
  HostJournal& journal = HostJournal::Resolver();
  if (resolvChanged_) {
    // A restore that failed keeps its entries (and the backup): the next
    // set-up or start puts the bytes back.
    if (SettleResolvConf(journal.Entries(), writeFailed_) >= 0) journal.RemoveAll(kResolvEntries);
    resolvChanged_ = false;
    writeFailed_ = false;
  }
  if (dropInWritten_) {
    if (SettleDropIn(journal.Entries()) >= 0) journal.RemoveAll(kDropInEntries);
    // resolved saw a change only when our file was in place.
    if (dropInApplied_) RequestResolvedReload();
    dropInWritten_ = false;
    dropInExisted_ = false;
    dropInApplied_ = false;
  }
  journal.ReleaseOwnership();
}

bool HostDns::RecoverLeftOver(const std::vector<std::string>& journal) {
  // Writers killed part way leave their temporary files beside the target.
  for (const std::string& target : {ResolvConfPath(), BackupPath(), DropInPath(),
                                    DropInPath() + kDropInBackupSuffix}) {
    hostfiles::RemoveStaleTemps(target);
  }
  HostJournal& own = HostJournal::Resolver();
  const int resolv = SettleResolvConf(journal, false);
  if (resolv > 0) VQLOG(LOG_I, "DNS Restored after an earlier run");
  if (resolv >= 0) own.RemoveAll(kResolvEntries);
  const int dropIn = SettleDropIn(journal);
  if (dropIn > 0) {
    VQLOG(LOG_I, "drop-in restored after an earlier run");
    RequestResolvedReload();
  }
  if (dropIn >= 0) own.RemoveAll(kDropInEntries);
  return resolv > 0 || dropIn > 0;
}

bool HostDns::OwnResolver() {
  HostJournal& journal = HostJournal::Resolver();
  if (journal.IsOwner()) return true;
  if (!journal.TakeOwnership()) {
    VQLOG(LOG_E, "DNS refused: another instance owns the resolver files");
    return false;
  }
  bool untrusted = false;
  const std::vector<std::string> left = journal.ReadLeftOver(&untrusted);
  hostfiles::RemoveStaleTemps(journal.FilePath());
  // A file that was not trusted stays for someone to look at.
  if (untrusted) return true;
  journal.Adopt(left);
  RecoverLeftOver(left);
  // What stays is what could not be put back; unknown lines go.
  std::vector<std::string> kept;
  for (const auto& e : journal.Entries())
    if (HasEntry(kResolvEntries, e.c_str()) || HasEntry(kDropInEntries, e.c_str()))
      kept.push_back(e);
  journal.Adopt(kept);
  return true;
}

void HostDns::RecoverAtStart() {
  HostJournal& journal = HostJournal::Resolver();
  if (!journal.HasFile()) return;
  if (!OwnResolver()) {
    VQLOG(LOG_W, "resolver files of a live instance, no recovery");
    return;
  }
  journal.ReleaseOwnership();
}
