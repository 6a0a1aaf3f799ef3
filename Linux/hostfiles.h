// Whole-file operations on the host's configuration files. Every write goes
// to a temporary file beside the target, is synced and renamed into place,
// so a reader sees the old or the new file, never a part. Results: 0 or a
// negative errno. Any thread; callers hold the privileges the paths need.
//
// Reads, copies and writes in place open the file they name without
// following a link there (-ELOOP) and without waiting on a FIFO or a device
// (only a regular file is read or written, else -EINVAL): root works in
// directories of other accounts (the target of resolv.conf's link belongs
// to the resolver's), and the tunnel thread must never block there. Given
// the FileId a probe found, they work only on that file (-ESTALE).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace hostfiles {

// Called once before the first byte of a file is changed in place (a write
// that the reader can see cut); false stops the write with nothing changed
// (-ECANCELED). An empty function is not called.
using BeforeInPlace = std::function<bool()>;

// Owner and group of a written file. Root's writes of a set-user-id start
// raise only the effective user: a file they create would take the calling
// user's group.
struct Owner {
  uid_t uid;
  gid_t gid;
};
// What a new file gets: root:root when the effective user is root, else
// the effective user's and group's.
Owner NewFileOwner();

// Which file a probe found (its lstat); a later open must find it again.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
};

// The whole regular file at path (never following a link there). -ENOENT
// when missing.
int ReadFile(const std::string& path, std::string* out, const FileId* expect = nullptr);
// The regular file that path leads to, following links: the bytes a reader
// of path sees (never waiting on a FIFO or a device either), the first limit
// of them at most.
int ReadThroughLinks(const std::string& path, std::string* out, size_t limit = SIZE_MAX);
// Writes data with fd until every byte is written (EINTR retried).
int WriteAll(int fd, const void* data, size_t length);
// Replaces path with content and mode (temp + fsync + rename + fsync of the
// directory). A symbolic link at path is replaced by the file. The new file
// gets owner, or else the owner and group of what it replaces (lstat), or
// NewFileOwner when nothing is there.
int AtomicWrite(const std::string& path, const std::string& content, mode_t mode,
                std::optional<Owner> owner = std::nullopt);

// As AtomicWrite, but a path that cannot be renamed over (a bind mount, as
// containers give /etc/resolv.conf: EBUSY or EXDEV) is rewritten in place:
// truncated and written whole through the descriptor that was checked to be
// a regular file (expect's, when given), then synced; its mode stays.
// beforeInPlace runs first.
int ReplaceFile(const std::string& path, const std::string& content, mode_t mode,
                const BeforeInPlace& beforeInPlace = {}, const FileId* expect = nullptr);
// Truncates the regular file at path (never following a link) and writes
// content through that descriptor, fsync. *written (when given) gets the
// descriptor's fstat right after its last write: the file as this write
// left it, before another writer's change.
int WriteInPlace(const std::string& path, const std::string& content,
                 const FileId* expect = nullptr, struct stat* written = nullptr);

// What a path was before it was replaced.
enum class Kind { MISSING, FILE, LINK };
// Saves path under backup: a link as a link with the same target, a file as
// a copy with the same bytes and mode; either with the same owner and
// group. Returns the kind through *kind; MISSING saves nothing (answer 0),
// and a failed lstat saves nothing either (its -errno). *id (when given)
// gets the file that was saved (a file: the one copied).
int SaveCopy(const std::string& path, const std::string& backup, Kind* kind,
             FileId* id = nullptr);
// Puts a saved copy back in one rename (the backup is gone afterwards); a
// path that cannot be renamed over gets the copy's bytes in place (after
// beforeInPlace; into expect's file, when given), and the copy is removed
// once they are synced. *left (when given) gets the file put there as a
// stat of path that follows links shows it, taken before anyone else can
// replace it: the copy's before its rename (which keeps inode, size and
// modification time), or the descriptor's after the last write in place;
// empty when that cannot be had.
int RestoreCopy(const std::string& backup, const std::string& path,
                const BeforeInPlace& beforeInPlace = {}, const FileId* expect = nullptr,
                std::optional<struct stat>* left = nullptr);
// Copies the whole regular file src to dst (same mode, owner and group),
// dst replaced atomically.
int CopyFile(const std::string& src, const std::string& dst, const FileId* expect = nullptr);
// rename, then fsync of the target's directory.
int RenameSynced(const std::string& from, const std::string& to);
// lstat kind of a path (MISSING also when lstat fails).
Kind KindOf(const std::string& path);
// The same, telling a failed lstat (-errno) from a missing path (0, MISSING);
// *id (when given) gets what is there.
int ProbeKind(const std::string& path, Kind* kind, FileId* id = nullptr);
// Which file a path names for as long as it is replaced by renames beside
// it: a path that is a mount of its own (a bind-mounted file, which is
// written in place) is that file, "file:<dev>:<ino>"; any other path is its
// entry in its directory, "dir:<dev>:<ino>" of the directory. "" when that
// cannot be told.
std::string SlotOf(const std::string& path);
// The canonical path of what the symbolic link at path leads to, else ""
// (path is no link, or the link leads nowhere: a dangling link or a loop);
// -errno when that cannot be told.
int LinkTarget(const std::string& path, std::string* target);
// The text of the symbolic link at path, as readlink gives it; -errno.
int LinkText(const std::string& path, std::string* text);
// The target of the symbolic link at path (its canonical path) when that
// target is a mount of its own, else "" (path is no link, or the link leads
// nowhere); -errno when that cannot be told.
int MountedLinkTarget(const std::string& path, std::string* target);
// unlink; a missing file is no error.
int Remove(const std::string& path);
// Removes the temporary files a killed writer left beside path (its name
// with ".qvtmp" and more appended) that the effective user owns; the count.
int RemoveStaleTemps(const std::string& path);
// Whether there are such files (none removed).
bool HasStaleTemps(const std::string& path);

}  // namespace hostfiles
