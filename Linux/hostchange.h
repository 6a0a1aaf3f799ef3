// The one privileged path for changes of the host: the raised bracket and
// the journal of changes that must not outlive the process.
//
// RaisedBracket raises the calling thread's effective ids for its lifetime
// (AppUtil's per-thread bracket) and drops them again when the outermost
// bracket of the thread ends, so nested host operations never drop early.
//
// HostJournal remembers, in a root-owned file under /run, the host changes
// that closing the tun device does not undo, each written before the change
// is made. Two journals: the routes (one per network namespace:
// "/run/QuorvaneConnect-<namespace inode>.journal") and the resolver files
// ("/run/QuorvaneConnect-resolver.journal", without a namespace in the name,
// so a start in another network namespace that shares /run sees the live
// owner of the DNS; the resolver files have a lock of their own beside them
// as well, see hostdns.h). A daemon that was killed leaves the files behind;
// the next start (VpnInterface::RecoverHostState) undoes what they list. One
// process at a time owns each journal and its changes: it holds an OwnerLock
// on a root-owned lock file beside the journal from the first change until
// the last is undone (or the process ends), so a journal is replayed only
// when its last owner is dead; released, the lock file names nobody. A start
// takes a lock only when a journal (or a temporary file of one) is there to
// replay, so an idle or stopped instance keeps no other user's tunnel from
// starting. Process-wide; every operation takes the journal's lock, any
// thread; callers hold a raised bracket for the file operations.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

class RaisedBracket {
 public:
  RaisedBracket();
  ~RaisedBracket();
  RaisedBracket(const RaisedBracket&) = delete;
  RaisedBracket& operator=(const RaisedBracket&) = delete;
  // The raise succeeded (or the thread already was raised).
  bool Ok() const { return ok_; }
  // Brackets open on the calling thread.
  static int Depth();

 private:
  bool ok_ = false;
};

// An flock (LOCK_EX|LOCK_NB) on a lock file of the effective user, mode 0600
// (a mode that lets group or others open it is made 0600: anyone who can
// open it could flock it and keep every tunnel out), opened O_NOFOLLOW. Its
// holder writes "pid <pid> uid <real uid>" and its note into it as one line,
// synced; a rewrite that a kill cuts keeps a whole first line, the old or
// the new. A refusal names the holder at E. Held until Release or the end of
// the process. Any thread.
class OwnerLock {
 public:
  OwnerLock() = default;
  OwnerLock(const OwnerLock&) = delete;
  OwnerLock& operator=(const OwnerLock&) = delete;

  // True when this object holds the lock at path (now or already); false
  // while another process holds it or it cannot be used. *previous (when
  // given) gets the text that the last holder left in the file; a text that
  // cannot be read is then left as it is, and the lock is not taken.
  bool Take(const std::string& path, const std::string& note = "",
            std::string* previous = nullptr);
  // The same, with the note made from that text, so that what it must keep
  // naming is never missing from the file.
  using NoteFor = std::function<std::string(const std::string& previous)>;
  bool Take(const std::string& path, const NoteFor& noteFor, std::string* previous = nullptr);
  bool Holds(const std::string& path);
  // Rewrites the holder's line with another note; false when the lock is not
  // held or the text could not be written and synced.
  bool SetNote(const std::string& note);
  // Gives the lock up: with remove the file is unlinked first (a taker that
  // opened it meanwhile sees that and opens anew), else its text becomes
  // putBack (empty: no holder named).
  void Release(bool remove, const std::string& putBack = "");

 private:
  std::mutex lock_;
  int fd_ = -1;        // never closed while held
  std::string path_;  // the lock file fd_ holds
};

class HostJournal {
 public:
  // The routes' journal of this network namespace.
  static HostJournal& Instance();
  // The resolver files' journal.
  static HostJournal& Resolver();

  // Routes' entries: "route <RouteKey text>".
  static constexpr const char* kRoutePrefix = "route ";
  // Resolver entries: resolv.conf was saved to its backup and is rewritten;
  // it was missing; it is being written in place (from before its first
  // byte changes until the backup's bytes are back); the drop-in was missing;
  // it was saved to its backup.
  static constexpr const char* kResolvSaved = "resolv-saved";
  static constexpr const char* kResolvAbsent = "resolv-absent";
  static constexpr const char* kResolvInPlace = "resolv-inplace";
  static constexpr const char* kDropIn = "dropin";
  static constexpr const char* kDropInSaved = "dropin-saved";
  // Which resolv.conf the resolv entries are about: this prefix and the
  // file's hostfiles::SlotOf text (a mount namespace of `ip netns exec` has
  // a file of its own behind the same path, and shares /run and /etc).
  static constexpr const char* kResolvFilePrefix = "resolv-file ";

  // The most the file may hold; a larger one is not trusted when read.
  static constexpr size_t kMaxBytes = 1 << 20;

  // Takes the OwnerLock on the lock file beside the journal, kept until
  // ReleaseOwnership or the end of the process. True when this process
  // holds it (now or already).
  bool TakeOwnership();
  bool IsOwner();
  // Gives the lock up when the journal lists nothing (its holder text is
  // cleared); while it lists changes the lock stays, so that only a start
  // after this process's death undoes them.
  void ReleaseOwnership();
  // Gives the lock up while the journal lists only changes of another
  // process that this one cannot undo: the file keeps them for it, and this
  // process forgets them (a later owner reads the file anew).
  void ReleaseLeavingEntries();

  // Appends one entry and writes the file (temporary file, fsync, rename)
  // before the caller changes the host. False when this process does not
  // own the journal, or the file could not be written or would grow past
  // kMaxBytes: the caller then must not make the change.
  bool Add(const std::string& entry);
  bool AddAll(const std::vector<std::string>& entries);
  // Forgets one entry (the first equal one) and rewrites the file.
  void Remove(const std::string& entry);
  void RemoveAll(const std::vector<std::string>& entries);
  // The entries a previous process left: read from the file when it is a
  // regular file owned by root, not writable by others and within kMaxBytes;
  // else none, and *untrusted (when given) tells whether a file was there.
  std::vector<std::string> ReadLeftOver(bool* untrusted = nullptr);
  // The owner takes over the entries that ReadLeftOver found and writes
  // them (the file is deleted when there are none), so that replaying them
  // edits the file as undo does.
  void Adopt(const std::vector<std::string>& entries);
  // Forgets everything and deletes the file.
  void Clear();
  std::vector<std::string> Entries();
  bool Has(const std::string& entry);
  // A journal file (or anything else) is at the journal's path.
  bool HasFile() const;
  // The file or a temporary file of a write that was cut short is there.
  bool HasLeftOvers() const;
  // This journal's file and lock file.
  std::string FilePath() const { return path_(); }
  std::string FileLockPath() const { return path_() + ".lock"; }

  // Test seam: the routes' journal file ("" restores the default); the
  // resolver journal is then that path with "-resolver" appended.
  static void SetPath(const std::string& path);
  static std::string Path();
  static std::string ResolverPath();
  // The owner's lock file: the journal's path with ".lock" appended.
  static std::string LockPath();

 private:
  explicit HostJournal(std::string (*path)()) : path_(path) {}
  bool WriteLocked();
  size_t BytesLocked() const;
  bool OwnsLocked();
  std::string (*path_)();
  std::mutex lock_;
  std::vector<std::string> entries_;
  OwnerLock owner_;
};
