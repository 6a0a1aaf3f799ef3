#include "Linux/hostdns.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>

#include "Linux/hostchange.h"
#include "Linux/osimpl.h"
#include "Linux/resolvconf.h"
#include "common/hostpaths.h"
#include "common/log.h"
#include "common/uniquefd.h"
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
// resolv.conf its holder was about, a write in place while one is under way,
// and our drop-in while it is up, for the next holder after a reboot.
std::string FilesLockPath() { return HostDns::BackupPath() + ".lock"; }
OwnerLock& FilesLock() {
  static OwnerLock lock;
  return lock;
}
constexpr const char kFileNote[] = "file ";
// The resolv.conf being written in place (its slot): a reboot empties /run,
// and only this tells a cut file of ours from another program's afterwards.
constexpr const char kInPlaceNote[] = "inplace ";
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

// The files' lock's note: the resolv.conf, the one written in place while
// that is under way, and our drop-in when one is up.
std::string FilesNote(const std::string& slot, const std::string& inPlace,
                      const std::string& dropIn) {
  std::string note = slot.empty() ? "" : kFileNote + slot;
  for (const auto& [key, value] : {std::pair{kInPlaceNote, &inPlace}, {kDropInNote, &dropIn}})
    if (!value->empty()) note += (note.empty() ? "" : " ") + std::string(key) + *value;
  return note;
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

// What the files' lock names besides the resolv.conf: the drop-in that is
// ours (the digest of its bytes), from a set-up where none was until it is
// settled, and the resolv.conf being written in place, from before its
// first byte changes until the backup's or the tunnel's bytes are whole in
// it. They are the holder's: a dead holder's are taken over with the lock.
struct LockRecord {
  std::mutex lock;
  std::string digest;
  std::string inPlace;
};
LockRecord& Record() {
  static LockRecord record;
  return record;
}
std::string RecordedDropIn() {
  std::lock_guard<std::mutex> guard(Record().lock);
  return Record().digest;
}
std::string RecordedInPlace() {
  std::lock_guard<std::mutex> guard(Record().lock);
  return Record().inPlace;
}
std::string NamedSlot();
// Sets what (the digest or the in-place slot; "": none) and rewrites the
// held lock's text, synced, beside the resolv.conf it names.
bool Record(std::string LockRecord::*what, const std::string& value) {
  std::string inPlace, digest;
  {
    std::lock_guard<std::mutex> guard(Record().lock);
    Record().*what = value;
    inPlace = Record().inPlace;
    digest = Record().digest;
  }
  return FilesLock().SetNote(FilesNote(NamedSlot(), inPlace, digest));
}
bool RecordDropIn(const std::string& digest) { return Record(&LockRecord::digest, digest); }
bool RecordInPlace(const std::string& slot) { return Record(&LockRecord::inPlace, slot); }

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

// A backup that no journal explains goes here, or, while that holds other
// bytes, under the first of these names with a number that is free or holds
// the same: a set-aside never replaces another one.
std::string AsidePath() { return HostDns::BackupPath() + ".old"; }
// Enough that leftovers of crashes never lock tunnels out; bounded all the same.
constexpr int kAsideNames = 100;  // ".old", ".old.1" to ".old.99"
std::string AsidePath(int n) { return n == 0 ? AsidePath() : AsidePath() + "." + std::to_string(n); }

// What a settle did: put the user's file back, found nothing to put back,
// could not (entries and backup stay for the next try), or left them for
// the host's mount namespace, whose resolv.conf is covered here.
enum class Settled { RESTORED, NOTHING, FAILED, OTHERS };

bool Done(Settled s) { return s == Settled::RESTORED || s == Settled::NOTHING; }

// A failed lstat tells nothing: what hangs on it stays for the next try.
Settled CannotTell(const std::string& path, int rc) {
  VQLOG(LOG_E, "[%s] lstat error<%s>: cannot tell whether it is there, kept", path.c_str(),
        strerror(-rc));
  return Settled::FAILED;
}

// The files that hold the resolver state, for the lines that tell root
// what clears it.
std::string StateFiles() {
  return "backup<" + HostDns::BackupPath() + "> journal<" + HostJournal::Resolver().FilePath() +
         "> lock<" + FilesLockPath() + ">";
}

// Where the resolv.conf that leftovers are about is, seen from here.
struct Whereabouts {
  // HERE: this mount namespace's; ELSEWHERE: another's, at path (an
  // `ip netns exec` file among /etc/netns/*, or the file a link there leads
  // to, which is what `ip netns exec` binds); UNDER: the host's, covered by
  // a mount here and reached at path through a copy of /etc's mount without
  // it (written only in place: the mount here forbids a rename over it);
  // COVERED: the host's, not reachable so; NOWHERE: removed or replaced;
  // UNKNOWN: a probe failed.
  enum Where { HERE, ELSEWHERE, UNDER, COVERED, NOWHERE, UNKNOWN } where = NOWHERE;
  std::string path;
  std::string slot;  // the file's slot now (not COVERED, NOWHERE, UNKNOWN)
  std::string link;  // ELSEWHERE through a link: the link in /etc/netns
  // The file found (ELSEWHERE, UNDER; HERE when it is a regular file): only
  // that one is read and written.
  std::optional<hostfiles::FileId> id;
  std::shared_ptr<UniqueFd> etc;  // UNDER: the copy, held while it is used
};

std::string Decimal(unsigned long long n) { return std::to_string(n); }

// A detached copy of the mount at dir, without the mounts below it (the
// file that `ip netns exec` binds over resolv.conf): -errno where this
// kernel or these privileges make none.
int OpenMountCopy(const std::string& dir) {
#ifdef SYS_open_tree
  constexpr unsigned kOpenTreeClone = 1;
  const long fd = syscall(SYS_open_tree, AT_FDCWD, dir.c_str(), kOpenTreeClone | O_CLOEXEC);
  return fd < 0 ? -errno : static_cast<int>(fd);
#else
  (void)dir;
  return -ENOSYS;
#endif
}

// Finds the file of slot about: compared by device and inode, or across a
// reboot (not exact) by kind and inode as the lock named it.
Whereabouts Locate(const std::string& about, const std::string& here, bool exact) {
  Whereabouts w;
  if (about.empty() || about == here || (!exact && SameAcrossBoots(about, here))) {
    // Through a link to a mount of its own, the target is the file here.
    w.path = ResolvFile();
    w.where = w.path.empty() ? Whereabouts::UNKNOWN : Whereabouts::HERE;
    w.slot = here;
    struct stat st {};
    if (!w.path.empty() && lstat(w.path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      w.id = hostfiles::FileId{st.st_dev, st.st_ino};
    return w;
  }
  const size_t first = about.find(':');
  const size_t last = about.rfind(':');
  const std::string kind = about.substr(0, first);
  const std::string dev = first < last ? about.substr(first + 1, last - first - 1) : "";
  const std::string ino = about.substr(last + 1);
  auto matches = [&](const struct stat& st) {
    return Decimal(st.st_ino) == ino && (!exact || Decimal(st.st_dev) == dev);
  };
  const std::string resolv = HostDns::ResolvConfPath();
  if (kind == "dir") {
    // Only this /etc holds its backup: its resolv.conf is covered by ours.
    const std::string etc = resolv.substr(0, resolv.rfind('/'));
    struct stat st {};
    w.path = resolv;
    if (stat(etc.c_str(), &st) != 0) {
      w.where = errno == ENOENT ? Whereabouts::NOWHERE : Whereabouts::UNKNOWN;
      return w;
    }
    if (!matches(st)) return w;
    w.where = Whereabouts::COVERED;
    const int fd = OpenMountCopy(etc);
    if (fd < 0) {
      VQLOG(LOG_I, "[%s] not reached under the mounts here error<%s>", resolv.c_str(),
            strerror(-fd));
      return w;
    }
    auto copy = std::make_shared<UniqueFd>(fd);
    struct stat dir {};
    // The copy's root must be that directory still.
    if (fstat(fd, &dir) != 0 || dir.st_dev != st.st_dev || dir.st_ino != st.st_ino) return w;
    const std::string path =
        "/proc/self/fd/" + std::to_string(fd) + "/" + resolv.substr(resolv.rfind('/') + 1);
    struct stat file {};
    if (lstat(path.c_str(), &file) != 0) {
      if (errno != ENOENT) w.where = Whereabouts::UNKNOWN;
      return w;
    }
    if (!S_ISREG(file.st_mode)) return w;
    w.where = Whereabouts::UNDER;
    w.path = path;
    w.slot = "dir:" + Decimal(dir.st_dev) + ":" + Decimal(dir.st_ino);
    w.id = hostfiles::FileId{file.st_dev, file.st_ino};
    w.etc = std::move(copy);
    return w;
  }
  if (kind != "file") return w;
  const std::string netns = HostPaths::Etc("netns");
  DIR* d = opendir(netns.c_str());
  if (d == nullptr) {
    if (errno != ENOENT && errno != ENOTDIR) w.where = Whereabouts::UNKNOWN;
    return w;
  }
  bool unsure = false;
  for (;;) {
    errno = 0;
    const dirent* e = readdir(d);
    if (e == nullptr) {
      unsure = unsure || errno != 0;
      break;
    }
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    const std::string path = netns + "/" + e->d_name + "/resolv.conf";
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
      unsure = unsure || (errno != ENOENT && errno != ENOTDIR);
      continue;
    }
    // `ip netns exec` binds what a link there leads to (mount follows it):
    // that file is the one found, by its canonical path.
    std::string file = path;
    if (S_ISLNK(st.st_mode)) {
      int rc = hostfiles::LinkTarget(path, &file);
      if (rc == 0 && !file.empty() && lstat(file.c_str(), &st) != 0) {
        rc = errno == ENOENT || errno == ENOTDIR ? 0 : -errno;
        file.clear();
      }
      if (rc < 0) {
        VQLOG(LOG_I, "[%s] link error<%s>", path.c_str(), strerror(-rc));
        unsure = true;
        continue;
      }
      if (file.empty() || !S_ISREG(st.st_mode)) continue;  // leads nowhere
    }
    if (!S_ISREG(st.st_mode) || !matches(st)) continue;
    w.where = Whereabouts::ELSEWHERE;
    w.path = file;
    if (file != path) w.link = path;
    w.id = hostfiles::FileId{st.st_dev, st.st_ino};
    w.slot = "file:" + Decimal(st.st_dev) + ":" + Decimal(st.st_ino);
    break;
  }
  closedir(d);
  if (w.where == Whereabouts::NOWHERE && unsure) w.where = Whereabouts::UNKNOWN;
  return w;
}

// How a line names the file of slot about, found as w tells.
std::string Describe(const Whereabouts& w, const std::string& about) {
  switch (w.where) {
    case Whereabouts::HERE:
      return w.path;
    case Whereabouts::ELSEWHERE:
      return w.link.empty() ? w.path : w.link + " (a link to " + w.path + ")";
    case Whereabouts::UNDER:
    case Whereabouts::COVERED:
      return HostDns::ResolvConfPath() + " outside this mount namespace";
    case Whereabouts::NOWHERE:
      return about + ", found nowhere";
    case Whereabouts::UNKNOWN:
      break;
  }
  return about + ", cannot tell where";
}

// The resolv.conf that the files' lock names (a live holder's), named as
// it is found from here.
std::string HeldFile() {
  std::string text;
  const std::string named =
      hostfiles::ReadFile(FilesLockPath(), &text) == 0 ? Named(text, kFileNote) : "";
  if (named.empty()) return "unknown";
  return Describe(Locate(named, ResolvSlot(), true), named);
}

Settled LeftToOthers(const std::string& theirs, const std::string& file) {
  VQLOG(LOG_W,
        "resolver files of resolv.conf<%s> (%s): left for a start in the host's mount namespace; "
        "state in %s",
        file.c_str(), theirs.c_str(), StateFiles().c_str());
  std::lock_guard<std::mutex> guard(Left().lock);
  Left().othersSlot = theirs;
  return Settled::OTHERS;
}

// 1: the file at path (expect's, when given) is the generated one; 0: it is
// not, is missing, or is a link or no regular file at all (ours is one);
// -errno when it cannot be read, so that nobody can tell.
int ReadOwnership(const std::string& path, const hostfiles::FileId* expect = nullptr) {
  std::string content;
  const int rc = hostfiles::ReadFile(path, &content, expect);
  if (rc == -ENOENT || rc == -EINVAL) return 0;
  if (rc == -ELOOP && hostfiles::KindOf(path) == hostfiles::Kind::LINK) return 0;
  if (rc < 0) return rc;
  return resolvconf::IsGenerated(content) ? 1 : 0;
}

// Journals a resolv.conf entry (once) with the file it is about (slot).
bool JournalResolv(const std::vector<std::string>& known, const char* entry,
                   const std::string& slot) {
  HostJournal& j = HostJournal::Resolver();
  if (HasEntry(known, entry) || j.Has(entry)) return true;
  std::vector<std::string> add = {entry};
  if (JournalledSlot(j.Entries()).empty()) {
    if (slot.empty()) return false;
    add.push_back(HostJournal::kResolvFilePrefix + slot);
  }
  return j.AddAll(add);
}

// Before the first byte of the file of slot changes in place: the step is
// journalled (once) and named in the files' lock, which a reboot keeps;
// from then on only the backup's bytes count.
bool MarkInPlace(const std::vector<std::string>& journal, const std::string& slot) {
  return JournalResolv(journal, HostJournal::kResolvInPlace, slot) && RecordInPlace(slot);
}

void ForgetResolv() {
  HostJournal& j = HostJournal::Resolver();
  std::vector<std::string> done;
  for (const auto& e : j.Entries())
    if (IsResolvEntry(e)) done.push_back(e);
  j.RemoveAll(done);
  if (!RecordedInPlace().empty()) RecordInPlace("");
}

// What a saved copy holds, to tell two apart: "file " and its bytes, or
// "link " and its target; -ENOENT when nothing is there.
int SavedBytes(const std::string& path, std::string* out) {
  hostfiles::Kind kind;
  if (const int rc = hostfiles::ProbeKind(path, &kind); rc < 0) return rc;
  if (kind == hostfiles::Kind::MISSING) return -ENOENT;
  std::string bytes;
  if (kind == hostfiles::Kind::FILE) {
    if (const int rc = hostfiles::ReadFile(path, &bytes); rc < 0) return rc;
    *out = "file " + bytes;
    return 0;
  }
  std::string target;
  if (const int rc = hostfiles::LinkText(path, &target); rc < 0) return rc;
  *out = "link " + target;
  return 0;
}

// A backup whose file is not there to take it back (a reboot empties /run,
// and the boot writes resolv.conf anew; or the file was removed or replaced)
// is kept under another name, never over other bytes set aside before: a
// later crash must not cost those. One that holds the generated file is no
// user's: it goes.
Settled SetAside(const std::string& backup, const char* why) {
  std::string saved;
  if (const int rc = SavedBytes(backup, &saved); rc < 0) {
    VQLOG(LOG_E, "backup<%s> %s, read error<%s>: kept", backup.c_str(), why, strerror(-rc));
    return Settled::FAILED;
  }
  if (saved.rfind("file ", 0) == 0 && resolvconf::IsGenerated(std::string_view(saved).substr(5))) {
    const int rc = hostfiles::Remove(backup);
    VQLOG(rc < 0 ? LOG_E : LOG_W, "backup<%s> %s holds the generated file, not the user's: %s",
          backup.c_str(), why, rc < 0 ? strerror(-rc) : "removed");
    return rc < 0 ? Settled::FAILED : Settled::NOTHING;
  }
  // The same bytes set aside before, else the first free name; other bytes,
  // or bytes nobody can read, are kept.
  int chosen = -1;
  for (int n = 0; n < kAsideNames; ++n) {
    std::string there;
    const int probed = SavedBytes(AsidePath(n), &there);
    if (probed == 0 && there == saved) {
      chosen = n;
      break;
    }
    if (probed == -ENOENT && chosen < 0) chosen = n;
  }
  if (chosen >= 0) {
    const std::string aside = AsidePath(chosen);
    const int rc = hostfiles::RenameSynced(backup, aside);
    if (rc < 0) {
      VQLOG(LOG_E, "backup<%s> %s, not set aside error<%s>: kept", backup.c_str(), why,
            strerror(-rc));
      return Settled::FAILED;
    }
    VQLOG(LOG_W, "backup<%s> %s set aside as<%s>", backup.c_str(), why, aside.c_str());
    return Settled::NOTHING;
  }
  VQLOG(LOG_E,
        "backup<%s> %s, not set aside: <%s> and <%s.1> to <%s.%d> hold other bytes; kept until "
        "root removes one",
        backup.c_str(), why, AsidePath().c_str(), AsidePath().c_str(), AsidePath().c_str(),
        kAsideNames - 1);
  return Settled::FAILED;
}

// Puts the backup's bytes, owner and mode into the file of another mount
// namespace, in place: one that still has it bound over its resolv.conf
// sees them too (and the host's file, covered here, can be written no
// other way). The backup goes once they are synced.
int RestoreInPlace(const std::string& backup, const Whereabouts& w,
                   const hostfiles::BeforeInPlace& mark) {
  std::string bytes;
  int rc = hostfiles::ReadFile(backup, &bytes);
  if (rc < 0) return rc;
  struct stat saved {};
  if (lstat(backup.c_str(), &saved) != 0) return -errno;
  // Never waiting: a FIFO there would hold the open.
  UniqueFd fd(open(w.path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.IsValid()) return -errno;
  struct stat st {};
  if (fstat(fd.Get(), &st) != 0) return -errno;
  // Replaced since it was found: the backup is not this file's.
  if (!S_ISREG(st.st_mode) || !w.id || st.st_dev != w.id->dev || st.st_ino != w.id->ino)
    return -ESTALE;
  if (!mark()) return -ECANCELED;
  if (ftruncate(fd.Get(), 0) != 0) return -errno;
  rc = hostfiles::WriteAll(fd.Get(), bytes.data(), bytes.size());
  // The owner first: a change of owner clears the set-id bits of the mode.
  if (rc == 0 && (st.st_uid != saved.st_uid || st.st_gid != saved.st_gid) &&
      fchown(fd.Get(), saved.st_uid, saved.st_gid) != 0)
    rc = -errno;
  if (rc == 0 && fchmod(fd.Get(), saved.st_mode & 07777) != 0) rc = -errno;
  if (rc == 0 && fsync(fd.Get()) != 0) rc = -errno;
  if (rc == 0) rc = hostfiles::Remove(backup);
  return rc;
}

// Puts resolv.conf back as the entries say (force: a write of this call
// failed, so the file may be cut whatever the journal says), into the file
// they are about wherever it is found from here; a backup whose file is
// found nowhere is set aside. *file (when given) gets how that file is
// named.
Settled SettleResolvConf(const std::vector<std::string>& journal, bool force,
                         std::string* file = nullptr) {
  const std::string backup = HostDns::BackupPath();
  const std::string slot = ResolvSlot();
  if (file) *file = HostDns::ResolvConfPath();
  if (slot.empty()) {
    VQLOG(LOG_E, "resolv.conf<%s>: cannot tell which file it is, kept",
          HostDns::ResolvConfPath().c_str());
    return Settled::FAILED;
  }
  hostfiles::Kind kind;
  int rc = hostfiles::ProbeKind(backup, &kind);
  if (rc < 0) {
    VQLOG(LOG_E, "backup<%s> error<%s>: cannot tell, kept", backup.c_str(), strerror(-rc));
    return Settled::FAILED;
  }
  const bool backupThere = kind != hostfiles::Kind::MISSING;
  const bool journalled = force || HasAny(journal, kResolvEntries);
  std::string theirs = JournalledSlot(journal);
  bool exact = true;
  if (!journalled) {
    if (!backupThere) return Settled::NOTHING;
    if (theirs.empty()) {
      std::lock_guard<std::mutex> guard(Left().lock);
      theirs = Left().deadHolderSlot;
      exact = false;
    }
  }
  const Whereabouts w = Locate(theirs, slot, exact);
  const std::string path = Describe(w, theirs);
  if (file) *file = path;
  switch (w.where) {
    case Whereabouts::UNKNOWN:
      VQLOG(LOG_E, "resolv.conf<%s>: cannot tell where it is, backup kept", path.c_str());
      return Settled::FAILED;
    case Whereabouts::COVERED:
      return LeftToOthers(theirs, path);
    case Whereabouts::NOWHERE:
      VQLOG(LOG_W, "resolver files of resolv.conf<%s> (removed or replaced): entries dropped",
            path.c_str());
      return backupThere ? SetAside(backup, "of a resolv.conf found nowhere") : Settled::NOTHING;
    case Whereabouts::HERE:
    case Whereabouts::ELSEWHERE:
    case Whereabouts::UNDER:
      break;
  }
  const std::string noted = RecordedInPlace();
  const bool inPlace = force || HasEntry(journal, HostJournal::kResolvInPlace) ||
                       (!noted.empty() && SameAcrossBoots(noted, w.slot));
  const int ours = ReadOwnership(w.path, w.id ? &*w.id : nullptr);
  if (ours < 0 && !inPlace) {
    VQLOG(LOG_E, "resolv.conf<%s> read error<%s>: cannot tell whose it is, backup kept",
          path.c_str(), strerror(-ours));
    return Settled::FAILED;
  }
  if (!journalled && ours == 0 && !inPlace)
    return SetAside(backup, "not journalled (a run that ended with the machine)");
  if (inPlace || ours == 1) {
    auto mark = [&journal, &w] { return MarkInPlace(journal, w.slot); };
    const bool here = w.where == Whereabouts::HERE;
    const bool under = w.where == Whereabouts::UNDER;
    const bool absent = HasEntry(journal, HostJournal::kResolvAbsent) && ours == 1;
    std::optional<HostDns::OwnChange> own;  // the user's file back here is no one else's rewrite
    if (backupThere && !here && kind == hostfiles::Kind::FILE) {
      rc = RestoreInPlace(backup, w, mark);
    } else if (under && (backupThere || absent)) {
      return LeftToOthers(theirs, path);  // a link or a removal needs the host's own view
    } else if (backupThere) {
      if (here) own.emplace();
      std::optional<struct stat> left;
      rc = hostfiles::RestoreCopy(backup, w.path, mark, w.id ? &*w.id : nullptr,
                                  here ? &left : nullptr);
      if (own && left) own->Leaves(*left);
    } else if (here && absent) {
      own.emplace();
      rc = hostfiles::Remove(w.path);
    } else {
      return Settled::NOTHING;
    }
    own.reset();
    if (rc == 0) {
      if (w.where == Whereabouts::HERE)
        VQLOG(LOG_D, "DNS Restored");
      else
        VQLOG(LOG_I, "DNS Restored into<%s>", path.c_str());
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
  hostfiles::FileId id;
  int rc = hostfiles::ProbeKind(path, kind, &id);
  if (rc < 0) return rc;
  // Ours is a file: a link there is another program's.
  if (*kind != hostfiles::Kind::FILE) return 0;
  std::string bytes;
  rc = hostfiles::ReadFile(path, &bytes, &id);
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
  return FilesLock().SetNote(FilesNote(slot, RecordedInPlace(), RecordedDropIn()));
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
  // leftovers, whose backup is still there, a write in place and a drop-in
  // of ours that could not be settled.
  if (named.empty() && BackupMayBeThere()) named = NamedSlot();
  std::string keep;
  {
    std::lock_guard<std::mutex> guard(Record().lock);
    keep = FilesNote(named, Record().inPlace, Record().digest);
    Record().digest.clear();
    Record().inPlace.clear();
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

bool HostDns::IsOurResolvConf() { return ReadOwnership(ResolvFile()) == 1; }

bool HostDns::DoResolvConf(const std::vector<std::string>& servers,
                           const std::vector<std::string>& suffixes, bool redirectAll) {
  VQLOG(LOG_D, "dc<%u> sc<%u> ra<%u>", static_cast<unsigned>(servers.size()),
        static_cast<unsigned>(suffixes.size()), redirectAll ? 1u : 0u);
  if (!OwnResolver()) {
    VQLOG(LOG_E,
          "DNS set-up refused: the resolver files are held by another instance (above), about "
          "resolv.conf<%s>; state in %s; cleared when that instance's tunnel ends, or by the next "
          "start after it ended",
          HeldFile().c_str(), StateFiles().c_str());
    return false;
  }
  HostJournal& journal = HostJournal::Resolver();
  const std::string path = ResolvFile();
  const std::string backup = BackupPath();
  const std::string slot = path.empty() ? "" : hostfiles::SlotOf(path);
  if (slot.empty()) {
    VQLOG(LOG_E,
          "DNS set-up refused: resolv.conf<%s>: cannot tell which file it is; state in %s; "
          "cleared once that file can be examined",
          ResolvConfPath().c_str(), StateFiles().c_str());
    ReleaseResolver();
    return false;
  }
  // What an earlier undo could not put back goes back first: a backup that
  // is there holds the user's settings and is never replaced by a new copy.
  hostfiles::Kind backupKind;
  if (hostfiles::ProbeKind(backup, &backupKind) < 0 || backupKind != hostfiles::Kind::MISSING ||
      HasResolvEntries(journal.Entries()) || !RecordedInPlace().empty()) {
    VQLOG(LOG_W, "left-over backup, restoring it first");
    std::string file;
    const Settled settled = SettleResolvConf(journal.Entries(), false, &file);
    if (settled == Settled::OTHERS) {
      VQLOG(LOG_E,
            "DNS set-up refused: the backup and entries are resolv.conf<%s>'s; state in %s; "
            "cleared by a start of the service in the host's mount namespace (not under ip netns "
            "exec)",
            file.c_str(), StateFiles().c_str());
    } else if (!Done(settled)) {
      VQLOG(LOG_W, "Copy-RC error<earlier backup not restored>");
      VQLOG(LOG_E,
            "DNS set-up refused: the earlier backup of resolv.conf<%s> is not settled (above); "
            "state in %s; cleared by the next start or set-up once that is mended, or by root "
            "putting the backup back as that file, then removing the journal and the lock",
            file.c_str(), StateFiles().c_str());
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
  hostfiles::FileId id;
  if (const int rc = hostfiles::ProbeKind(path, &kind, &id); rc < 0) {
    VQLOG(LOG_E,
          "DNS set-up refused: resolv.conf<%s> lstat error<%s>: cannot tell whether it is there",
          path.c_str(), strerror(-rc));
    ReleaseResolver();
    return false;
  }
  const bool missing = kind == hostfiles::Kind::MISSING;
  // A file with the header, nothing left that explains it, is saved like
  // any other: it may be the user's own. Where it is a dead tunnel's (its
  // backup set aside), the set-aside after a later crash removes such a
  // backup and never puts it over the user's bytes.
  if (kind == hostfiles::Kind::FILE && ReadOwnership(path, &id) == 1) {
    if (hostfiles::KindOf(AsidePath()) != hostfiles::Kind::MISSING) {
      VQLOG(LOG_W,
            "resolv.conf<%s> carries the generated header: saved as the backup all the same; "
            "the user's may be in <%s>",
            path.c_str(), AsidePath().c_str());
    } else {
      VQLOG(LOG_I, "resolv.conf<%s> carries the generated header: saved as the backup all the same",
            path.c_str());
    }
  }
  if (!journal.AddAll({missing ? HostJournal::kResolvAbsent : HostJournal::kResolvSaved,
                       HostJournal::kResolvFilePrefix + slot})) {
    ReleaseResolver();
    return false;
  }
  resolvChanged_ = true;
  writeFailed_ = false;
  std::string old;
  if (!missing) {
    int rc = hostfiles::SaveCopy(path, backup, &kind, &id);
    if (rc < 0) {
      VQLOG(LOG_W, "Copy-RC error<%s>", strerror(-rc));
      Undo();
      return false;
    }
    // The bytes the resolver read: a link's are its target's.
    hostfiles::ReadThroughLinks(backup, &old);
  }
  int skipped = 0;
  std::string content = resolvconf::BuildResolvConf(backup, servers, suffixes, redirectAll,
                                                    resolvconf::ParseOldResolvConf(old), &skipped);
  if (skipped > 0) VQLOG(LOG_D, "!RA Skipping[%d]", skipped);
  const std::vector<std::string> none;
  int rc;
  {
    OwnChange own;
    // Written in place, only into the file that was saved.
    rc = hostfiles::ReplaceFile(
        path, content, 0644, [&none, &slot] { return MarkInPlace(none, slot); },
        kind == hostfiles::Kind::FILE ? &id : nullptr);
  }
  if (rc < 0) {
    // The backup's bytes go back at once, whatever the file holds now.
    VQLOG(LOG_W, "write error<%s>", strerror(-rc));
    writeFailed_ = true;
    Undo();
    return false;
  }
  // Whole and synced: from here on the file is ours only while it carries
  // the header, and another writer's change is left alone.
  if (!RecordedInPlace().empty() && !RecordInPlace(""))
    VQLOG(LOG_W, "lock<%s> still names the write in place", FilesLockPath().c_str());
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
    return FilesNote(named, Named(last, kInPlaceNote), Named(last, kDropInNote));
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
    Record().inPlace = Named(previous, kInPlaceNote);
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
