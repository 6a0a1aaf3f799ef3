/*
 * Keeps the privileged side's record of host changes and the locks around it. RaisedBracket uses a
 * per-thread counter, so nested brackets raise the ids once and drop them only when the outermost
 * one ends. Each HostJournal holds its entries in memory and mirrors them to a file. The file's
 * path comes from a function pointer, so it is looked up again on every call. Changes go through
 * AddAll, which needs this process to hold the OwnerLock on the lock file beside the journal, and
 * which writes the whole list before it returns. At a later start, ReadLeftOver returns what a
 * dead owner left, and Adopt takes it over while the lock is held.
 */
#include "Linux/hostchange.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Linux/hostfiles.h"
#include "common/apputil.h"
#include "common/hostpaths.h"
#include "common/log.h"
#include "common/uniquefd.h"

namespace {
// The number of brackets open on this thread; being thread_local, each thread raises and drops on
// its own count.
thread_local int tDepth = 0;

// A function-local static is built on first use, so SetPath and Path work even when called from
// other static initialisers.
std::mutex& PathLock() {
  static std::mutex lock;
  return lock;
}
std::string& PathValue() {
  static std::string path;
  return path;
}
// Routes belong to a network namespace: one journal per namespace, so a
// daemon in a test namespace never replays (or clears) the host's.
std::string DefaultJournal() {
  struct stat st {};
  // The namespace is named by the inode of /proc/self/ns/net: an inode of 12345 gives
  // "/run/QuorvaneConnect-12345.journal", and a failed stat gives a name without a suffix.
  std::string ns = stat(HostPaths::Proc("self/ns/net").c_str(), &st) == 0
                       ? "-" + std::to_string(static_cast<unsigned long>(st.st_ino))
                       : "";
  return "/run/QuorvaneConnect" + ns + ".journal";
}
// How many times Take reopens the path when the file it locked was replaced meanwhile; after that
// it refuses.
constexpr int kTakeAttempts = 8;

// The lock file's text: its holder, for the refusal of the next one.
std::string HolderText(const std::string& note) {
  // With pid 1234, uid 1000 and note "ready", the text is "pid 1234 uid 1000 ready\n"; an empty
  // note gives "pid 1234 uid 1000\n".
  return "pid " + std::to_string(static_cast<long>(getpid())) + " uid " +
         std::to_string(static_cast<unsigned long>(getuid())) + (note.empty() ? "" : " ") + note +
         "\n";
}
// Writes text over the file's start, then cuts what is left of the old
// one, then syncs: a kill part way leaves one whole first line, old or new.
int WriteText(int fd, const std::string& text) {
  ssize_t n;
  // Only EINTR is retried; a short write is not resumed but is reported as -EIO.
  while ((n = pwrite(fd, text.data(), text.size(), 0)) < 0 && errno == EINTR) {
  }
  if (n < 0) return -errno;
  if (static_cast<size_t>(n) != text.size()) return -EIO;
  // Without the truncate, a new text shorter than the old one would leave the old one's tail after
  // it.
  if (ftruncate(fd, static_cast<off_t>(text.size())) != 0 || fdatasync(fd) != 0) return -errno;
  return 0;
}
void LogHolder(const std::string& path, int fd) {
  // One byte less than the buffer is read, so the text stays NUL-terminated for sscanf.
  char text[64] = {};
  long pid = -1;
  unsigned long uid = static_cast<unsigned long>(-1);
  const ssize_t n = pread(fd, text, sizeof(text) - 1, 0);
  // Both numbers must parse; an empty file or a foreign text is logged as an unknown holder.
  if (n <= 0 || sscanf(text, "pid %ld uid %lu", &pid, &uid) != 2) {
    VQLOG(LOG_E,
          "lock[%s] held by another instance (holder unknown): its host changes are left alone",
          path.c_str());
    return;
  }
  VQLOG(LOG_E,
        "lock[%s] held by another instance pid<%ld> uid<%lu>: its host changes are left alone",
        path.c_str(), pid, uid);
}
}  // namespace

RaisedBracket::RaisedBracket() {
  // Only the outermost bracket asks AppUtil to restore privileges; inner brackets report Ok
  // without asking again.
  ok_ = tDepth > 0 || AppUtil::Instance().RestorePrivileges();
  // The depth grows even when the raise failed, so the destructor's count still pairs with this
  // one.
  ++tDepth;
}

RaisedBracket::~RaisedBracket() {
  if (--tDepth == 0) AppUtil::Instance().DropPrivileges();
}

int RaisedBracket::Depth() { return tDepth; }

HostJournal& HostJournal::Instance() {
  // Both journals keep a function pointer rather than a path, so a later SetPath changes the files
  // of both.
  static HostJournal journal(&HostJournal::Path);
  return journal;
}

HostJournal& HostJournal::Resolver() {
  static HostJournal journal(&HostJournal::ResolverPath);
  return journal;
}

void HostJournal::SetPath(const std::string& path) {
  std::lock_guard<std::mutex> guard(PathLock());
  PathValue() = path;
}

std::string HostJournal::Path() {
  std::lock_guard<std::mutex> guard(PathLock());
  return PathValue().empty() ? DefaultJournal() : PathValue();
}

std::string HostJournal::ResolverPath() {
  std::lock_guard<std::mutex> guard(PathLock());
  // Not tied to the network namespace; with SetPath("/tmp/j") this gives "/tmp/j-resolver".
  return PathValue().empty() ? "/run/QuorvaneConnect-resolver.journal" : PathValue() + "-resolver";
}

std::string HostJournal::LockPath() { return Path() + ".lock"; }

bool OwnerLock::Take(const std::string& path, const std::string& note, std::string* previous) {
  // Wraps the fixed note in a NoteFor that ignores the previous text.
  return Take(path, [&note](const std::string&) { return note; }, previous);
}

bool OwnerLock::Take(const std::string& path, const NoteFor& noteFor, std::string* previous) {
  std::lock_guard<std::mutex> guard(lock_);
  // The same path already held returns at once: the file is neither reread nor rewritten, and
  // *previous is left unset.
  if (fd_ >= 0 && path_ == path) return true;
  for (int attempt = 0; attempt < kTakeAttempts; ++attempt) {
    // O_NOFOLLOW refuses a link at path; 0600 applies only when the file is created here.
    UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.IsValid()) {
      VQLOG(LOG_E, "lock[%s] error<%s>", path.c_str(), strerror(errno));
      return false;
    }
    struct stat st {};
    // The file must be a regular file owned by the effective user, or it is not used.
    if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
      VQLOG(LOG_E, "lock[%s] not ours, not used", path.c_str());
      return false;
    }
    if ((st.st_mode & 077) != 0 && fchmod(fd.Get(), 0600) != 0) {
      VQLOG(LOG_E, "lock[%s] mode<%o> error<%s>, not used", path.c_str(),
            static_cast<unsigned>(st.st_mode & 07777), strerror(errno));
      return false;
    }
    // Made by a set-user-id start, it has the caller's group.
    const hostfiles::Owner owner = hostfiles::NewFileOwner();
    // A failed chown is only a warning; the lock is still taken.
    if (st.st_gid != owner.gid && fchown(fd.Get(), owner.uid, owner.gid) != 0)
      VQLOG(LOG_W, "lock[%s] group not set<%s>", path.c_str(), strerror(errno));
    int rc;
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting for it.
    while ((rc = flock(fd.Get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      if (errno == EWOULDBLOCK)
        LogHolder(path, fd.Get());
      else
        VQLOG(LOG_E, "lock[%s] error<%s>", path.c_str(), strerror(errno));
      return false;
    }
    // A holder that removes the file as it lets go may have done so after
    // our open: the file locked is then no longer the one at path.
    struct stat now {};
    // The continue closes this descriptor through UniqueFd, dropping its flock, and opens the path
    // anew.
    if (lstat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)
      continue;
    // Only the first 256 bytes of the last holder's text are read.
    char text[256];
    ssize_t n;
    while ((n = pread(fd.Get(), text, sizeof(text), 0)) < 0 && errno == EINTR) {
    }
    // What the last holder named is the only record of it after a reboot:
    // unread, it is neither overwritten nor taken for nothing.
    if (n < 0 && previous) {
      VQLOG(LOG_E, "lock[%s] text read error<%s>: what it names is kept, not taken", path.c_str(),
            strerror(errno));
      return false;
    }
    // Without previous, a read error counts as an empty text.
    const std::string last(text, n > 0 ? static_cast<size_t>(n) : 0);
    if (previous) *previous = last;
    // A failed write of the holder line is only a warning; the lock stays held.
    if (const int written = WriteText(fd.Get(), HolderText(noteFor(last))); written < 0)
      VQLOG(LOG_W, "lock[%s] holder not written<%s>", path.c_str(), strerror(-written));
    // A lock held on another path is given up here, by closing its descriptor.
    if (fd_ >= 0) close(fd_);
    // Release takes the descriptor out of UniqueFd, so it stays open and keeps the flock.
    fd_ = fd.Release();
    path_ = path;
    return true;
  }
  VQLOG(LOG_E, "lock[%s] replaced while taken, not used", path.c_str());
  return false;
}

bool OwnerLock::Holds(const std::string& path) {
  std::lock_guard<std::mutex> guard(lock_);
  return fd_ >= 0 && path_ == path;
}

bool OwnerLock::SetNote(const std::string& note) {
  std::lock_guard<std::mutex> guard(lock_);
  if (fd_ < 0) return false;
  const int rc = WriteText(fd_, HolderText(note));
  if (rc < 0) VQLOG(LOG_W, "lock[%s] text not written<%s>", path_.c_str(), strerror(-rc));
  return rc == 0;
}

void OwnerLock::Release(bool remove, const std::string& putBack) {
  std::lock_guard<std::mutex> guard(lock_);
  if (fd_ < 0) return;
  if (remove) {
    // ENOENT counts as already removed.
    if (unlink(path_.c_str()) != 0 && errno != ENOENT)
      VQLOG(LOG_W, "lock[%s] not removed<%s>", path_.c_str(), strerror(errno));
  } else if (const int rc = WriteText(fd_, putBack); rc < 0) {
    VQLOG(LOG_W, "lock[%s] text not written<%s>", path_.c_str(), strerror(-rc));
  }
  // Closing the descriptor drops the flock.
  close(fd_);
  fd_ = -1;
  path_.clear();
}

bool HostJournal::TakeOwnership() {
  std::lock_guard<std::mutex> guard(lock_);
  // Takes the lock with no note and without reading the previous text.
  return owner_.Take(FileLockPath());
}

void HostJournal::ReleaseOwnership() {
  std::lock_guard<std::mutex> guard(lock_);
  // While entries remain the lock is kept, so that only a start after this process dies replays
  // them.
  if (entries_.empty()) owner_.Release(false);
}

void HostJournal::ReleaseLeavingEntries() {
  std::lock_guard<std::mutex> guard(lock_);
  entries_.clear();
  owner_.Release(false);
}

// The caller must hold lock_.
bool HostJournal::OwnsLocked() { return owner_.Holds(FileLockPath()); }

bool HostJournal::IsOwner() {
  std::lock_guard<std::mutex> guard(lock_);
  return OwnsLocked();
}

bool HostJournal::HasFile() const {
  struct stat st {};
  // Any lstat error other than ENOENT counts as something being there.
  return lstat(FilePath().c_str(), &st) == 0 || errno != ENOENT;
}

bool HostJournal::HasLeftOvers() const {
  return HasFile() || hostfiles::HasStaleTemps(FilePath());
}

size_t HostJournal::BytesLocked() const {
  size_t bytes = 0;
  // Each entry counts one byte for its newline, as in the written file: entries "a" and "bc" make
  // 5 bytes.
  for (const auto& e : entries_) bytes += e.size() + 1;
  return bytes;
}

bool HostJournal::WriteLocked() {
  const std::string path = FilePath();
  // An empty list deletes the file rather than writing an empty one.
  if (entries_.empty()) return hostfiles::Remove(path) == 0;
  std::string text;
  for (const auto& e : entries_) text += e + "\n";
  // Only a root-owned journal is trusted when read back.
  int rc = hostfiles::AtomicWrite(path, text, 0600, hostfiles::NewFileOwner());
  if (rc < 0) VQLOG(LOG_W, "journal[%s] error<%s>", path.c_str(), strerror(-rc));
  return rc == 0;
}

bool HostJournal::Add(const std::string& entry) { return AddAll({entry}); }

bool HostJournal::AddAll(const std::vector<std::string>& entries) {
  std::lock_guard<std::mutex> guard(lock_);
  // Without the lock another live process may own the host's changes, or
  // replay this journal at any moment.
  if (!OwnsLocked()) {
    VQLOG(LOG_E, "journal[%s] change of %u entries refused: not the owner", FilePath().c_str(),
          static_cast<unsigned>(entries.size()));
    return false;
  }
  size_t more = 0;
  for (const auto& e : entries) more += e.size() + 1;
  // Past the bound the next start would not trust the file, and what it
  // lists would stay on the host for good.
  if (BytesLocked() + more > kMaxBytes) {
    VQLOG(LOG_W, "journal full, change of %u entries refused", static_cast<unsigned>(entries.size()));
    return false;
  }
  const size_t before = entries_.size();
  entries_.insert(entries_.end(), entries.begin(), entries.end());
  if (WriteLocked()) return true;
  // On a failed write the appended entries are dropped again, so memory matches the file.
  entries_.resize(before);
  return false;
}

void HostJournal::Remove(const std::string& entry) { RemoveAll({entry}); }

void HostJournal::RemoveAll(const std::vector<std::string>& entries) {
  std::lock_guard<std::mutex> guard(lock_);
  bool changed = false;
  for (const auto& entry : entries) {
    // Only the first equal entry goes; the same entry given twice removes two copies.
    auto it = std::find(entries_.begin(), entries_.end(), entry);
    if (it == entries_.end()) continue;
    entries_.erase(it);
    changed = true;
  }
  // A failed write is not reported to the caller.
  if (changed) WriteLocked();
}

std::vector<std::string> HostJournal::ReadLeftOver(bool* untrusted) {
  std::vector<std::string> out;
  if (untrusted) *untrusted = false;
  const std::string path = FilePath();
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.IsValid()) {
    // A missing file means nothing is left and is trusted; any other open error marks the file
    // untrusted.
    if (errno != ENOENT) {
      VQLOG(LOG_E, "journal[%s] error<%s>, left in place", path.c_str(), strerror(errno));
      if (untrusted) *untrusted = true;
    }
    return out;
  }
  struct stat st {};
  // Only a file that the privileged side alone could have written is
  // trusted: it names routes that will be deleted.
  if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & 022) != 0 || st.st_size > static_cast<off_t>(kMaxBytes)) {
    VQLOG(LOG_E, "journal[%s] not trusted, left in place", path.c_str());
    if (untrusted) *untrusted = true;
    return out;
  }
  // The checked descriptor is the one read: the path may name another file by now.
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd.Get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      VQLOG(LOG_E, "journal[%s] error<%s>, left in place", path.c_str(), strerror(errno));
      if (untrusted) *untrusted = true;
      return out;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // The size was checked by fstat, but the file can grow while it is read, so the bound is
    // checked again.
    if (text.size() > kMaxBytes) {
      VQLOG(LOG_E, "journal[%s] grew while read, left in place", path.c_str());
      if (untrusted) *untrusted = true;
      return {};
    }
  }
  // Empty lines are skipped and a last line without a newline is kept: "a\n\nb" gives {"a", "b"}.
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.emplace_back(text, start, end - start);
    start = end + 1;
  }
  return out;
}

void HostJournal::Adopt(const std::vector<std::string>& entries) {
  std::lock_guard<std::mutex> guard(lock_);
  // A process that is not the owner changes nothing, neither in memory nor in the file.
  if (!OwnsLocked()) return;
  entries_ = entries;
  WriteLocked();
}

void HostJournal::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  // The lock is not released, and ownership is not checked.
  entries_.clear();
  hostfiles::Remove(FilePath());
}

std::vector<std::string> HostJournal::Entries() {
  std::lock_guard<std::mutex> guard(lock_);
  return entries_;
}

bool HostJournal::Has(const std::string& entry) {
  std::lock_guard<std::mutex> guard(lock_);
  return std::find(entries_.begin(), entries_.end(), entry) != entries_.end();
}
