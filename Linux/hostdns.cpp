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
#include "common/vqssl.h"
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

bool IsResolvEntry(const std::string& entry) {
  return HasEntry(kResolvEntries, entry.c_str()) ||
         entry.rfind(HostJournal::kResolvFilePrefix, 0) == 0;
}

bool HasResolvEntries(const std::vector<std::string>& journal) {
  return std::any_of(journal.begin(), journal.end(), IsResolvEntry);
}

// The resolv.conf that the journal's resolv entries are about; "" when they
// name none (an older build's entries: this mount namespace's, as then).
std::string JournalledSlot(const std::vector<std::string>& journal) {
  const std::string prefix = HostJournal::kResolvFilePrefix;
  for (const auto& e : journal)
    if (e.compare(0, prefix.size(), prefix) == 0) return e.substr(prefix.size());
  return "";
}

// The file that a set-up writes and an undo restores: resolv.conf, or the
// target of the link there when that target is a mount of its own (`ip
// netns exec` binds its file over the target of the shared /etc's link).
// That file is written in place; the link, which every namespace sees,
// stays. "" when that cannot be told.
std::string ResolvFile() {
  const std::string path = HostDns::ResolvConfPath();
  std::string target;
  if (const int rc = hostfiles::MountedLinkTarget(path, &target); rc < 0) {
    VQLOG(LOG_E, "resolv.conf<%s> error<%s>: cannot tell which file it is", path.c_str(),
          strerror(-rc));
    return "";
  }
  return target.empty() ? path : target;
}

std::string ResolvSlot() {
  const std::string file = ResolvFile();
  return file.empty() ? "" : hostfiles::SlotOf(file);
}

std::string DropInBackupPath() { return HostDns::DropInPath() + kDropInBackupSuffix; }

// The resolver files' lock where they are, beside resolv.conf: two
// instances that see one resolv.conf hold it in turn even with a /run each
// (a service's own /run), and it stays there across a reboot. It names the
// resolv.conf its holder was about, and our drop-in while it is up, for the
// next holder after a reboot.
std::string FilesLockPath() { return HostDns::BackupPath() + ".lock"; }
OwnerLock& FilesLock() {
  static OwnerLock lock;
  return lock;
}
constexpr const char kFileNote[] = "file ";
// Our drop-in, named by the digest of its bytes: a reboot empties /run, and
// only this tells it from the user's afterwards.
constexpr const char kDropInNote[] = "dropin ";

// What the first line of a lock file's text names after key ("file ",
// "dropin "), "" when nothing.
std::string Named(const std::string& text, const std::string& key) {
  const std::string line = text.substr(0, text.find('\n'));
  for (size_t at = line.find(key); at != std::string::npos; at = line.find(key, at + 1)) {
    if (at != 0 && line[at - 1] != ' ') continue;
    const size_t from = at + key.size();
    return line.substr(from, line.find(' ', from) - from);
  }
  return "";
}

// The files' lock's note: the resolv.conf, and our drop-in when one is up.
std::string FilesNote(const std::string& slot, const std::string& dropIn) {
  return kFileNote + slot + (dropIn.empty() ? "" : std::string(" ") + kDropInNote + dropIn);
}

std::string DigestOf(const std::string& bytes) {
  uint8_t digest[VQSsl::kMaxDigest];
  uint32_t length = 0;
  if (!VQSsl::BinHash(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), "SHA256",
                      digest, &length))
    return "";
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (uint32_t i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

// The drop-in that the files' lock names as ours (the digest of its bytes),
// from a set-up where none was until it is settled. It is the holder's: a
// dead holder's is taken over with the lock.
struct DropInRecord {
  std::mutex lock;
  std::string digest;
};
DropInRecord& Record() {
  static DropInRecord record;
  return record;
}
std::string RecordedDropIn() {
  std::lock_guard<std::mutex> guard(Record().lock);
  return Record().digest;
}
std::string NamedSlot();
// Names digest ("": none) in the held lock's text, synced, beside the
// resolv.conf it names.
bool RecordDropIn(const std::string& digest) {
  {
    std::lock_guard<std::mutex> guard(Record().lock);
    Record().digest = digest;
  }
  return FilesLock().SetNote(FilesNote(NamedSlot(), digest));
}

// Whether a slot that a lock named before a reboot is this one: device
// numbers may change with a reboot (btrfs, device mapper), the kind and the
// inode do not.
bool SameAcrossBoots(const std::string& named, const std::string& slot) {
  auto kind = [](const std::string& s) { return s.substr(0, s.find(':')); };
  auto inode = [](const std::string& s) { return s.substr(s.rfind(':') + 1); };
  return kind(named) == kind(slot) && inode(named) == inode(slot);
}

// What taking the files' lock told: the resolv.conf that a dead holder's
// text named, and the one whose leftovers this owner leaves alone; and the
// one the lock's text names now (whose backup it is, while one is there).
struct LeftBy {
  std::mutex lock;
  std::string deadHolderSlot;
  std::string othersSlot;
  std::string namedSlot;
};
LeftBy& Left() {
  static LeftBy left;
  return left;
}

std::string NamedSlot() {
  std::lock_guard<std::mutex> guard(Left().lock);
  return Left().namedSlot;
}

// A backup in /etc, or one that nobody can tell is not there.
bool BackupMayBeThere() {
  hostfiles::Kind kind;
  return hostfiles::ProbeKind(HostDns::BackupPath(), &kind) < 0 || kind != hostfiles::Kind::MISSING;
}

// A backup that no journal explains goes here (the last one replaced).
std::string AsidePath() { return HostDns::BackupPath() + ".old"; }

// What a settle did: put the user's file back, found nothing to put back,
// could not (entries and backup stay for the next try), or left them for
// the mount namespace whose resolv.conf they are about.
enum class Settled { RESTORED, NOTHING, FAILED, OTHERS };

bool Done(Settled s) { return s == Settled::RESTORED || s == Settled::NOTHING; }

// A failed lstat tells nothing: what hangs on it stays for the next try.
Settled CannotTell(const std::string& path, int rc) {
  VQLOG(LOG_E, "[%s] lstat error<%s>: cannot tell whether it is there, kept", path.c_str(),
        strerror(-rc));
  return Settled::FAILED;
}

Settled LeftToOthers(const std::string& theirs, const std::string& slot) {
  VQLOG(LOG_W,
        "resolver files of resolv.conf<%s> (here<%s>): left for the mount namespace that wrote them",
        theirs.c_str(), slot.c_str());
  std::lock_guard<std::mutex> guard(Left().lock);
  Left().othersSlot = theirs;
  return Settled::OTHERS;
}

// 1: resolv.conf is the generated one; 0: it is not, or is missing; -errno
// when it cannot be read, so that nobody can tell.
int ReadOwnership() {
  std::string content;
  const int rc = hostfiles::ReadFile(HostDns::ResolvConfPath(), &content);
  if (rc == -ENOENT) return 0;
  if (rc < 0) return rc;
  return resolvconf::IsGenerated(content) ? 1 : 0;
}

// Journals a resolv.conf entry (once) with the file it is about.
bool JournalResolv(const std::vector<std::string>& known, const char* entry) {
  HostJournal& j = HostJournal::Resolver();
  if (HasEntry(known, entry) || j.Has(entry)) return true;
  std::vector<std::string> add = {entry};
  if (JournalledSlot(j.Entries()).empty()) {
    const std::string slot = ResolvSlot();
    if (slot.empty()) return false;
    add.push_back(HostJournal::kResolvFilePrefix + slot);
  }
  return j.AddAll(add);
}

// Journals the in-place step (once) before the first byte of resolv.conf
// changes: from then on only the backup's bytes count.
bool MarkInPlace(const std::vector<std::string>& journal) {
  return JournalResolv(journal, HostJournal::kResolvInPlace);
}

void ForgetResolv() {
  HostJournal& j = HostJournal::Resolver();
  std::vector<std::string> done;
  for (const auto& e : j.Entries())
    if (IsResolvEntry(e)) done.push_back(e);
  j.RemoveAll(done);
}

// A backup that no journal explains, beside a file that is not ours, is
// what a run that ended with the machine leaves (a reboot empties /run, and
// the boot writes resolv.conf anew): it is kept under another name.
Settled SetAside(const std::string& backup) {
  const std::string aside = AsidePath();
  const int rc = hostfiles::RenameSynced(backup, aside);
  if (rc < 0) {
    VQLOG(LOG_E, "backup<%s> not journalled, not set aside error<%s>: kept", backup.c_str(),
          strerror(-rc));
    return Settled::FAILED;
  }
  VQLOG(LOG_W, "backup<%s> not journalled (a run that ended with the machine) set aside as<%s>",
        backup.c_str(), aside.c_str());
  return Settled::NOTHING;
}

// Puts resolv.conf back as the entries say (force: a write of this call
// failed, so the file may be cut whatever the journal says).
Settled SettleResolvConf(const std::vector<std::string>& journal, bool force) {
  const std::string path = ResolvFile();
  const std::string backup = HostDns::BackupPath();
  const std::string slot = path.empty() ? "" : hostfiles::SlotOf(path);
  if (slot.empty()) {
    VQLOG(LOG_E, "resolv.conf<%s>: cannot tell which file it is, kept",
          HostDns::ResolvConfPath().c_str());
    return Settled::FAILED;
  }
  const std::string theirs = JournalledSlot(journal);
  if (!theirs.empty() && theirs != slot) return LeftToOthers(theirs, slot);
  hostfiles::Kind kind;
  int rc = hostfiles::ProbeKind(backup, &kind);
  if (rc < 0) {
    VQLOG(LOG_E, "backup<%s> error<%s>: cannot tell, kept", backup.c_str(), strerror(-rc));
    return Settled::FAILED;
  }
  const bool backupThere = kind != hostfiles::Kind::MISSING;
  const bool journalled = force || HasAny(journal, kResolvEntries);
  if (!journalled) {
    if (!backupThere) return Settled::NOTHING;
    std::string holder;
    {
      std::lock_guard<std::mutex> guard(Left().lock);
      holder = Left().deadHolderSlot;
    }
    if (!holder.empty() && !SameAcrossBoots(holder, slot)) return LeftToOthers(holder, slot);
  }
  const bool inPlace = force || HasEntry(journal, HostJournal::kResolvInPlace);
  const int ours = ReadOwnership();
  if (ours < 0 && !inPlace) {
    VQLOG(LOG_E, "resolv.conf<%s> read error<%s>: cannot tell whose it is, backup kept",
          path.c_str(), strerror(-ours));
    return Settled::FAILED;
  }
  if (!journalled && ours == 0) return SetAside(backup);
  if (inPlace || ours == 1) {
    if (backupThere)
      rc = hostfiles::RestoreCopy(backup, path, [&journal] { return MarkInPlace(journal); });
    else if (HasEntry(journal, HostJournal::kResolvAbsent) && ours == 1)
      rc = hostfiles::Remove(path);
    else
      return Settled::NOTHING;
    if (rc == 0) {
      VQLOG(LOG_D, "DNS Restored");
      return Settled::RESTORED;
    }
    VQLOG(LOG_W, "restore error<%s>", strerror(-rc));
    return Settled::FAILED;
  }
  // Another program's file, or ours never got in (a kill before the
  // rename): it stays, our copy of the old one goes.
  hostfiles::Remove(backup);
  return Settled::NOTHING;
}

// 1: the drop-in holds the bytes that the files' lock names as ours; 0: it
// does not, is missing, or nothing is named; -errno when it cannot be read.
// *kind: what is there, when something is named.
int IsRecordedDropIn(hostfiles::Kind* kind) {
  *kind = hostfiles::Kind::MISSING;
  const std::string digest = RecordedDropIn();
  if (digest.empty()) return 0;
  const std::string path = HostDns::DropInPath();
  int rc = hostfiles::ProbeKind(path, kind);
  if (rc < 0) return rc;
  // Ours is a file: a link there is another program's.
  if (*kind != hostfiles::Kind::FILE) return 0;
  std::string bytes;
  rc = hostfiles::ReadFile(path, &bytes);
  if (rc == -ENOENT) return 0;
  if (rc < 0) return rc;
  return DigestOf(bytes) == digest ? 1 : 0;
}

// The drop-in as the entries say; with none (a reboot emptied /run), as the
// files' lock names it.
Settled SettleDropIn(const std::vector<std::string>& journal) {
  const std::string path = HostDns::DropInPath();
  const std::string backup = DropInBackupPath();
  const bool journalled = HasAny(journal, kDropInEntries);
  hostfiles::Kind backupKind;
  if (const int err = hostfiles::ProbeKind(backup, &backupKind); err < 0)
    return CannotTell(backup, err);
  int rc = 1;
  if (backupKind != hostfiles::Kind::MISSING) {
    if (!journalled) {
      VQLOG(LOG_W, "drop-in backup<%s> not journalled (a run that ended with the machine): put back",
            backup.c_str());
    }
    rc = hostfiles::RestoreCopy(backup, path);
  } else if (HasEntry(journal, HostJournal::kDropIn)) {
    hostfiles::Kind kind;
    if (const int err = hostfiles::ProbeKind(path, &kind); err < 0) return CannotTell(path, err);
    if (kind != hostfiles::Kind::MISSING) rc = hostfiles::Remove(path);
  } else if (!journalled) {
    hostfiles::Kind kind;
    const int ours = IsRecordedDropIn(&kind);
    if (ours < 0) {
      VQLOG(LOG_E, "drop-in<%s> read error<%s>: cannot tell whose it is, kept", path.c_str(),
            strerror(-ours));
      return Settled::FAILED;
    }
    if (ours == 1) {
      VQLOG(LOG_W,
            "drop-in<%s> not journalled (a run that ended with the machine), ours by<%s>: removed",
            path.c_str(), FilesLockPath().c_str());
      rc = hostfiles::Remove(path);
    } else if (!RecordedDropIn().empty() && kind != hostfiles::Kind::MISSING) {
      VQLOG(LOG_I, "drop-in<%s> is not the one<%s> names: left alone", path.c_str(),
            FilesLockPath().c_str());
    }
  }
  if (rc == 1) return Settled::NOTHING;
  if (rc == 0) return Settled::RESTORED;
  VQLOG(LOG_W, "drop-in restore error<%s>", strerror(-rc));
  return Settled::FAILED;
}

// The held lock's text names slot as the resolv.conf whose backup may follow.
bool NameResolvFile(const std::string& slot) {
  {
    std::lock_guard<std::mutex> guard(Left().lock);
    if (Left().namedSlot == slot) return true;
    Left().namedSlot = slot;
  }
  return FilesLock().SetNote(FilesNote(slot, RecordedDropIn()));
}

// Once the drop-in is settled: its entries and the lock's record go.
void ForgetDropIn() {
  HostJournal::Resolver().RemoveAll(kDropInEntries);
  if (!RecordedDropIn().empty()) RecordDropIn("");
}

// Entries this process must undo before it lets go: all but those about
// another mount namespace's resolv.conf.
bool HoldsOwnEntries() {
  const std::vector<std::string> entries = HostJournal::Resolver().Entries();
  const std::string theirs = JournalledSlot(entries);
  const bool others = !theirs.empty() && theirs != ResolvSlot();
  return std::any_of(entries.begin(), entries.end(),
                     [others](const std::string& e) { return !others || !IsResolvEntry(e); });
}

// Gives up both locks unless changes of this process are still journalled.
// Leftovers of another resolv.conf stay journalled, and the files' lock
// keeps naming that file.
void ReleaseResolver() {
  if (HoldsOwnEntries()) return;
  std::string named;
  {
    std::lock_guard<std::mutex> guard(Left().lock);
    named = Left().othersSlot;
  }
  // What is left for a later holder stays named: another resolv.conf's
  // leftovers, whose backup is still there, and a drop-in of ours that
  // could not be settled.
  if (named.empty() && BackupMayBeThere()) named = NamedSlot();
  std::string keep = named.empty() ? "" : kFileNote + named;
  {
    std::lock_guard<std::mutex> guard(Record().lock);
    if (!Record().digest.empty())
      keep += (keep.empty() ? "" : " ") + std::string(kDropInNote) + Record().digest;
    Record().digest.clear();
  }
  if (keep.empty())
    FilesLock().Release(true);
  else
    FilesLock().Release(false, keep + "\n");
  HostJournal& journal = HostJournal::Resolver();
  if (journal.Entries().empty())
    journal.ReleaseOwnership();
  else
    journal.ReleaseLeavingEntries();
}
}  // namespace

std::string HostDns::ResolvConfPath() { return HostPaths::Etc("resolv.conf"); }
std::string HostDns::BackupPath() { return ResolvConfPath() + resolvconf::kBackupSuffix; }
std::string HostDns::DropInDir() { return HostPaths::Etc("systemd/resolved.conf.d"); }
std::string HostDns::DropInPath() { return DropInDir() + "/" + resolvconf::kDropInName; }

void HostDns::SetReloadFn(ReloadFn fn) { gReload.store(fn ? fn : &DefaultReload); }
bool HostDns::RequestResolvedReload() { return gReload.load()(); }

bool HostDns::IsOurResolvConf() { return ReadOwnership() == 1; }

bool HostDns::DoResolvConf(const std::vector<std::string>& servers,
                           const std::vector<std::string>& suffixes, bool redirectAll) {
  VQLOG(LOG_D, "dc<%u> sc<%u> ra<%u>", static_cast<unsigned>(servers.size()),
        static_cast<unsigned>(suffixes.size()), redirectAll ? 1u : 0u);
  if (!OwnResolver()) return false;
  HostJournal& journal = HostJournal::Resolver();
  const std::string path = ResolvFile();
  const std::string backup = BackupPath();
  const std::string slot = path.empty() ? "" : hostfiles::SlotOf(path);
  if (slot.empty()) {
    VQLOG(LOG_E, "resolv.conf<%s>: cannot tell which file it is, DNS set-up refused",
          ResolvConfPath().c_str());
    ReleaseResolver();
    return false;
  }
  // What an earlier undo could not put back goes back first: a backup that
  // is there holds the user's settings and is never replaced by a new copy.
  hostfiles::Kind backupKind;
  if (hostfiles::ProbeKind(backup, &backupKind) < 0 || backupKind != hostfiles::Kind::MISSING ||
      HasResolvEntries(journal.Entries())) {
    VQLOG(LOG_W, "left-over backup, restoring it first");
    const Settled settled = SettleResolvConf(journal.Entries(), false);
    if (settled == Settled::OTHERS) {
      VQLOG(LOG_E,
            "DNS set-up refused: the backup<%s> and entries are another resolv.conf's, left for it",
            backup.c_str());
    } else if (!Done(settled)) {
      VQLOG(LOG_W, "Copy-RC error<earlier backup not restored>");
    }
    if (!Done(settled)) {
      ReleaseResolver();  // kept while that backup's entries stay
      return false;
    }
    ForgetResolv();
  }
  // The backup about to be made is this file's: the lock names it first,
  // for whoever holds it after a reboot.
  if (!NameResolvFile(slot)) {
    VQLOG(LOG_E, "DNS set-up refused: the files' lock<%s> cannot name resolv.conf<%s>",
          FilesLockPath().c_str(), slot.c_str());
    ReleaseResolver();
    return false;
  }
  hostfiles::Kind kind;
  if (const int rc = hostfiles::ProbeKind(path, &kind); rc < 0) {
    VQLOG(LOG_E,
          "DNS set-up refused: resolv.conf<%s> lstat error<%s>: cannot tell whether it is there",
          path.c_str(), strerror(-rc));
    ReleaseResolver();
    return false;
  }
  const bool missing = kind == hostfiles::Kind::MISSING;
  if (!journal.AddAll({missing ? HostJournal::kResolvAbsent : HostJournal::kResolvSaved,
                       HostJournal::kResolvFilePrefix + slot})) {
    ReleaseResolver();
    return false;
  }
  resolvChanged_ = true;
  writeFailed_ = false;
  std::string old;
  if (!missing) {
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
  // Whole and synced: from here on the file is ours only while it carries
  // the header, and another writer's change is left alone.
  journal.Remove(HostJournal::kResolvInPlace);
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
  const std::string backup = DropInBackupPath();
  // As for resolv.conf: a drop-in that the journal or the files' lock calls
  // ours is never saved as the user's; a backup that may be there is settled
  // first.
  hostfiles::Kind backupKind;
  if (hostfiles::ProbeKind(backup, &backupKind) < 0 || backupKind != hostfiles::Kind::MISSING ||
      HasAny(journal.Entries(), kDropInEntries) || !RecordedDropIn().empty()) {
    if (!Done(SettleDropIn(journal.Entries()))) {
      ReleaseResolver();
      return false;
    }
    ForgetDropIn();
  }
  hostfiles::Kind kind;
  if (const int rc = hostfiles::ProbeKind(path, &kind); rc < 0) {
    VQLOG(LOG_E, "DNS set-up refused: drop-in<%s> lstat error<%s>: cannot tell whether it is there",
          path.c_str(), strerror(-rc));
    ReleaseResolver();
    return false;
  }
  dropInExisted_ = kind != hostfiles::Kind::MISSING;
  if (!journal.Add(dropInExisted_ ? HostJournal::kDropInSaved : HostJournal::kDropIn)) {
    ReleaseResolver();
    return false;
  }
  dropInWritten_ = true;
  if (dropInExisted_) {
    int rc = hostfiles::SaveCopy(path, backup, &kind);
    if (rc < 0) {
      VQLOG(LOG_W, "open-w error<%s>", strerror(-rc));
      Undo();
      return false;
    }
  } else {
    // Where none was, the backup cannot tell ours after a reboot: the lock
    // in /etc names its bytes.
    const std::string digest = DigestOf(content);
    if (digest.empty() || !RecordDropIn(digest)) {
      VQLOG(LOG_W, "open-w error<drop-in not recorded in %s>", FilesLockPath().c_str());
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
    if (Done(SettleResolvConf(journal.Entries(), writeFailed_))) ForgetResolv();
    resolvChanged_ = false;
    writeFailed_ = false;
  }
  if (dropInWritten_) {
    if (Done(SettleDropIn(journal.Entries()))) ForgetDropIn();
    // resolved saw a change only when our file was in place.
    if (dropInApplied_) RequestResolvedReload();
    dropInWritten_ = false;
    dropInExisted_ = false;
    dropInApplied_ = false;
  }
  ReleaseResolver();
}

bool HostDns::RecoverLeftOver(const std::vector<std::string>& journal) {
  // Writers killed part way leave their temporary files beside the target.
  for (const std::string& target :
       {ResolvConfPath(), BackupPath(), DropInPath(), DropInBackupPath()}) {
    hostfiles::RemoveStaleTemps(target);
  }
  if (const std::string file = ResolvFile(); !file.empty() && file != ResolvConfPath())
    hostfiles::RemoveStaleTemps(file);
  const Settled resolv = SettleResolvConf(journal, false);
  if (resolv == Settled::RESTORED) VQLOG(LOG_I, "DNS Restored after an earlier run");
  if (Done(resolv)) ForgetResolv();
  const Settled dropIn = SettleDropIn(journal);
  if (dropIn == Settled::RESTORED) {
    VQLOG(LOG_I, "drop-in restored after an earlier run");
    RequestResolvedReload();
  }
  if (Done(dropIn)) ForgetDropIn();
  return resolv == Settled::RESTORED || dropIn == Settled::RESTORED;
}

bool HostDns::OwnResolver() {
  HostJournal& journal = HostJournal::Resolver();
  const std::string lockPath = FilesLockPath();
  if (journal.IsOwner() && FilesLock().Holds(lockPath)) return true;
  if (!journal.TakeOwnership()) {
    VQLOG(LOG_E, "DNS refused: another instance owns the resolver files");
    return false;
  }
  std::string previous;
  const std::string slot = ResolvSlot();
  std::string named = slot;
  // What a dead holder named stays named until it is settled: its drop-in,
  // and its resolv.conf while a backup is there (after a reboot nothing
  // else tells whose that backup is).
  auto noteFor = [&slot, &named](const std::string& last) {
    const std::string dead = Named(last, kFileNote);
    named = !dead.empty() && BackupMayBeThere() ? dead : slot;
    return FilesNote(named, Named(last, kDropInNote));
  };
  if (!FilesLock().Take(lockPath, noteFor, &previous)) {
    VQLOG(LOG_E, "DNS refused: another instance owns the resolver files beside<%s>",
          ResolvConfPath().c_str());
    journal.ReleaseLeavingEntries();
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(Left().lock);
    Left().deadHolderSlot = Named(previous, kFileNote);
    Left().othersSlot.clear();
    Left().namedSlot = named;
  }
  {
    std::lock_guard<std::mutex> guard(Record().lock);
    Record().digest = Named(previous, kDropInNote);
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
    if (IsResolvEntry(e) || HasEntry(kDropInEntries, e.c_str())) kept.push_back(e);
  journal.Adopt(kept);
  return true;
}

void HostDns::RecoverAtStart() {
  HostJournal& journal = HostJournal::Resolver();
  // A reboot empties /run but not /etc: what a run left there is worth the
  // locks as well.
  bool leftInEtc = false;
  for (const std::string& path : {BackupPath(), DropInBackupPath(), FilesLockPath()})
    leftInEtc = leftInEtc || hostfiles::KindOf(path) != hostfiles::Kind::MISSING;
  if (!journal.HasLeftOvers() && !leftInEtc) return;
  if (!OwnResolver()) {
    VQLOG(LOG_W, "resolver files of a live instance, no recovery");
    return;
  }
  ReleaseResolver();
}
