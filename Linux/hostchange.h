// The one privileged path for changes of the host: the raised bracket and
// the journal of changes that must not outlive the process.
//
// RaisedBracket raises the calling thread's effective ids for its lifetime
// (AppUtil's per-thread bracket) and drops them again when the outermost
// bracket of the thread ends, so nested host operations never drop early.
//
// HostJournal remembers, in a root-owned file under /run (one per network
// namespace: "/run/QuorvaneConnect-<namespace inode>.journal"), the host changes
// that closing the tun device does not undo (routes via the local network,
// a resolv.conf that was missing, the drop-in), each written before the
// change is made. A daemon that was killed leaves the file behind; the next
// start (VpnInterface::RecoverHostState) undoes what it lists. One process
// at a time owns the journal and the host's changes: it holds an flock on a
// root-owned lock file beside the journal from the first change until
// the last is undone (or the process ends), so a journal is replayed only
// when its last owner is dead, and an idle instance keeps no other user's
// tunnel from starting. Process-wide; every
// operation takes the journal's lock, any thread; callers hold a raised
// bracket for the file operations.
#pragma once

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

class HostJournal {
 public:
  static HostJournal& Instance();

  // Entries: "route <RouteKey text>", "resolv-absent", "dropin".
  static constexpr const char* kRoutePrefix = "route ";
  static constexpr const char* kResolvAbsent = "resolv-absent";
  static constexpr const char* kDropIn = "dropin";

  // The most the file may hold; a larger one is not trusted when read.
  static constexpr size_t kMaxBytes = 1 << 20;

  // Opens the lock file beside the journal (O_NOFOLLOW, 0600, owned by the
  // effective user) and takes flock(LOCK_EX|LOCK_NB) on it, kept until
  // ReleaseOwnership or the end of the process. True when this process holds
  // it (now or already); false while another process holds it or it cannot
  // be opened (logged).
  bool TakeOwnership();
  bool IsOwner();
  // Gives the lock up when the journal lists nothing; while it lists changes
  // the lock stays, so that only a start after this process's death undoes
  // them.
  void ReleaseOwnership();

  // Appends one entry and writes the file (temporary file, fsync, rename)
  // before the caller changes the host. False when the file could not be
  // written or would grow past kMaxBytes: the caller then must not make the
  // change.
  bool Add(const std::string& entry);
  bool AddAll(const std::vector<std::string>& entries);
  // Forgets one entry (the first equal one) and rewrites the file.
  void Remove(const std::string& entry);
  void RemoveAll(const std::vector<std::string>& entries);
  // The entries a previous process left: read from the file when it is a
  // regular file owned by root, not writable by others and within kMaxBytes;
  // else none, and *untrusted (when given) tells whether a file was there.
  std::vector<std::string> ReadLeftOver(bool* untrusted = nullptr);
  // Forgets everything and deletes the file.
  void Clear();
  std::vector<std::string> Entries();

  // Test seam: the journal file ("" restores the default).
  static void SetPath(const std::string& path);
  static std::string Path();
  // The owner's lock file: the journal's path with ".lock" appended.
  static std::string LockPath();

 private:
  bool WriteLocked();
  size_t BytesLocked() const;
  std::mutex lock_;
  std::vector<std::string> entries_;
  int ownerFd_ = -1;        // held until exit, never closed
  std::string ownedPath_;  // the lock file ownerFd_ holds
};
