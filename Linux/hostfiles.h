// Whole-file operations on the host's configuration files. Every write goes
// to a temporary file beside the target, is synced and renamed into place,
// so a reader sees the old or the new file, never a part. Results: 0 or a
// negative errno. Any thread; callers hold the privileges the paths need.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace hostfiles {

// Called once before the first byte of a file is changed in place (a write
// that the reader can see cut); false stops the write with nothing changed
// (-ECANCELED). An empty function is not called.
using BeforeInPlace = std::function<bool()>;

// The whole file (following links). -ENOENT when missing.
int ReadFile(const std::string& path, std::string* out);
// Writes data with fd until every byte is written (EINTR retried).
int WriteAll(int fd, const void* data, size_t length);
// Replaces path with content and mode (temp + fsync + rename + fsync of the
// directory). A symbolic link at path is replaced by the file.
int AtomicWrite(const std::string& path, const std::string& content, mode_t mode);

// As AtomicWrite, but a path that cannot be renamed over (a bind mount, as
// containers give /etc/resolv.conf: EBUSY or EXDEV) is rewritten in place:
// truncated and written whole through the descriptor that was checked to be
// a regular file, then synced; its mode stays. beforeInPlace runs first.
int ReplaceFile(const std::string& path, const std::string& content, mode_t mode,
                const BeforeInPlace& beforeInPlace = {});
// Truncates the regular file at path (never following a link) and writes
// content through that descriptor, fsync.
int WriteInPlace(const std::string& path, const std::string& content);

// What a path was before it was replaced.
enum class Kind { MISSING, FILE, LINK };
// Saves path under backup: a link as a link with the same target, a file as
// a copy with the same bytes and mode. Returns the kind through *kind;
// MISSING saves nothing (answer 0).
int SaveCopy(const std::string& path, const std::string& backup, Kind* kind);
// Puts a saved copy back in one rename (the backup is gone afterwards); a
// path that cannot be renamed over gets the copy's bytes in place (after
// beforeInPlace), and the copy is removed once they are synced.
int RestoreCopy(const std::string& backup, const std::string& path,
                const BeforeInPlace& beforeInPlace = {});
// Copies the whole file src to dst (same mode), dst replaced atomically.
int CopyFile(const std::string& src, const std::string& dst);
// lstat kind of a path.
Kind KindOf(const std::string& path);
// unlink; a missing file is no error.
int Remove(const std::string& path);
// Removes the temporary files a killed writer left beside path (its name
// with ".qvtmp" and more appended) that the effective user owns; the count.
int RemoveStaleTemps(const std::string& path);

}  // namespace hostfiles
