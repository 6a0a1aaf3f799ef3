/*
 * Implements whole-file reads, copies, writes and restores of host files. An atomic write fills a
 * unique temporary file beside the target, gives it owner and mode, syncs it, renames it over the
 * target and syncs the directory. A target that refuses the rename with EBUSY or EXDEV is instead
 * truncated and rewritten through a descriptor that OpenChecked checked. OpenChecked gates every
 * read, copy and in-place write by file type and, when given, by the device and inode a probe
 * found. SaveCopy and RestoreCopy pair up backups, SlotOf and IsMountRoot tell a mounted file from
 * a directory entry, and StaleTemps finds temporary files that a killed writer left.
 */
#include "Linux/hostfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/log.h"
#include "common/uniquefd.h"

namespace hostfiles {
namespace {
// Example: "/etc/resolv.conf" gives "/etc", "/resolv.conf" gives "/", "resolv.conf" gives ".".
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Best effort: it makes a rename in that directory durable, and a directory that cannot be opened
// or a failed fsync is ignored.
void SyncDir(const std::string& path) {
  UniqueFd dir(open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.IsValid()) fsync(dir.Get());
}

// StaleTemps matches names that start with the target's base name followed by this mark.
constexpr const char kTempMark[] = ".qvtmp";

// rc is a negative errno; these are the two answers of a rename over a path that cannot be
// replaced that way.
bool CannotRenameOver(int rc) { return rc == -EBUSY || rc == -EXDEV; }

// A unique temporary name beside path; the descriptor, or -errno.
int MakeTemp(const std::string& path, std::string* tmpPath) {
  // The name only ends once the suffix is inserted with its terminator, which mkostemp needs; it
  // replaces the six X's in this buffer.
  std::vector<char> name(path.begin(), path.end());
  const char kSuffix[] = ".qvtmpXXXXXX";
  // The suffix is the mark plus six X's; both sizes count one terminator.
  static_assert(sizeof(kSuffix) == sizeof(kTempMark) + 6);
  name.insert(name.end(), kSuffix, kSuffix + sizeof(kSuffix));
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return -errno;
  tmpPath->assign(name.data());
  return fd;
}

// Gives the open file owner (nothing to do when it has it already).
int GiveOwner(int fd, const Owner& owner) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return -errno;
  if (st.st_uid == owner.uid && st.st_gid == owner.gid) return 0;
  return fchown(fd, owner.uid, owner.gid) == 0 ? 0 : -errno;
}

// The owner of what path holds now, else what a new file gets.
Owner OwnerOfReplaced(const std::string& path) {
  struct stat st {};
  // lstat: for a link at path this is the link's own owner, not its target's.
  if (lstat(path.c_str(), &st) == 0) return {st.st_uid, st.st_gid};
  return NewFileOwner();
}

std::string DevIno(const char* kind, dev_t dev, ino_t ino) {
  return std::string(kind) + ":" + std::to_string(static_cast<unsigned long long>(dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(ino));
}

// Whether path, of which stx is the statx, is a mount of its own.
bool IsMountRoot(const std::string& path, const struct statx& stx) {
  if ((stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
    return (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  // Kernels before 5.8 do not tell; a file of another device is a mount.
  struct stat dir {};
  // Fallback: the parent directory, following links, on another device than the file means the
  // file is a separate mount.
  return stat(DirOf(path).c_str(), &dir) == 0 &&
         dir.st_dev != makedev(stx.stx_dev_major, stx.stx_dev_minor);
}

// Opens path with flags, never waiting (a FIFO or a device there would
// block the open or the first read or write), and keeps the descriptor only
// for a regular file (-EINVAL otherwise), expect's when given (-ESTALE).
// *st (when given) gets its fstat.
int OpenChecked(const std::string& path, int flags, const FileId* expect, UniqueFd* fd,
                struct stat* st) {
  // O_NONBLOCK keeps the open from waiting on a FIFO; every check below is made on the opened
  // descriptor, so the file checked is the file then used.
  UniqueFd file(open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC));
  if (!file.IsValid()) return -errno;
  struct stat opened {};
  if (fstat(file.Get(), &opened) != 0) return -errno;
  if (!S_ISREG(opened.st_mode)) return -EINVAL;
  // Example: the probe found inode 42, but a rename since put inode 57 at path: -ESTALE, and *fd
  // stays as it was.
  if (expect && (opened.st_dev != expect->dev || opened.st_ino != expect->ino)) return -ESTALE;
  if (st) *st = opened;
  *fd = std::move(file);
  return 0;
}

// The rest of fd's file into *out (which is emptied first), limit bytes at most.
int ReadAll(int fd, std::string* out, size_t limit = SIZE_MAX) {
  out->clear();
  char buf[4096];
  while (out->size() < limit) {
    // Never asks for more than is left under limit; with the default SIZE_MAX the buffer size
    // decides.
    ssize_t n = read(fd, buf, std::min(sizeof(buf), limit - out->size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (n == 0) return 0;
    out->append(buf, static_cast<size_t>(n));
  }
  // Reached only at limit: the rest of the file stays unread, with no error.
  return 0;
}

// Removes (or with remove false, only counts) the stale temporary files
// beside path.
int StaleTemps(const std::string& path, bool remove) {
  const std::string dir = DirOf(path);
  const size_t slash = path.rfind('/');
  // Example: for "/etc/resolv.conf" the prefix "resolv.conf.qvtmp" also matches SaveCopy's
  // ".qvtmplink" name beside a backup of that name.
  const std::string prefix =
      (slash == std::string::npos ? path : path.substr(slash + 1)) + kTempMark;
  DIR* d = opendir(dir.c_str());
  // A directory that cannot be opened counts as no stale file.
  if (d == nullptr) return 0;
  int found = 0;
  while (dirent* e = readdir(d)) {
    if (strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
    struct stat st {};
    // Judged without following links, so a link counts as itself and unlinkat removes the link,
    // not its target; files of other owners and any other type are left.
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != geteuid() ||
        !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
      continue;
    }
    if (!remove) {
      ++found;
    } else if (unlinkat(dirfd(d), e->d_name, 0) == 0) {
      VQLOG(LOG_I, "removed stale [%s/%s]", dir.c_str(), e->d_name);
      ++found;
    }
  }
  closedir(d);
  return found;
}
}  // namespace

Owner NewFileOwner() {
  const uid_t uid = geteuid();
  // Root's group is 0 rather than the effective group, which a set-user-id start leaves as the
  // caller's.
  return {uid, uid == 0 ? static_cast<gid_t>(0) : getegid()};
}

int ReadFile(const std::string& path, std::string* out, const FileId* expect) {
  UniqueFd fd;
  if (const int rc = OpenChecked(path, O_RDONLY | O_NOFOLLOW, expect, &fd, nullptr); rc < 0)
    return rc;
  return ReadAll(fd.Get(), out);
}

int ReadThroughLinks(const std::string& path, std::string* out, size_t limit) {
  UniqueFd fd;
  // No O_NOFOLLOW here, so links are followed, yet only a regular file at their end is read.
  if (const int rc = OpenChecked(path, O_RDONLY, nullptr, &fd, nullptr); rc < 0) return rc;
  return ReadAll(fd.Get(), out, limit);
}

int WriteAll(int fd, const void* data, size_t length) {
  const auto* p = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t n = write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    // A write of zero bytes with bytes left would loop forever; it ends as an I/O error.
    if (n == 0) return -EIO;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}

int AtomicWrite(const std::string& path, const std::string& content, mode_t mode,
                std::optional<Owner> owner) {
  // The owner is taken before the temporary file exists, from what path holds now.
  const Owner to = owner ? *owner : OwnerOfReplaced(path);
  std::string tmp;
  int fd = MakeTemp(path, &tmp);
  if (fd < 0) {
    VQLOG(LOG_W, "open-w error<%s>", strerror(-fd));
    return fd;
  }
  UniqueFd file(fd);
  int rc = WriteAll(fd, content.data(), content.size());
  // The owner first: a change of owner clears the set-id bits of the mode.
  if (rc == 0) rc = GiveOwner(fd, to);
  if (rc == 0 && fchmod(fd, mode & 07777) != 0) rc = -errno;
  if (rc == 0 && fsync(fd) != 0) rc = -errno;
  // Closed before the rename; on any failure path still holds what it held and the temporary file
  // is unlinked below.
  file.Reset();
  // The rename's errno (-EBUSY or -EXDEV for a bind mount) is what ReplaceFile tests.
  if (rc == 0 && rename(tmp.c_str(), path.c_str()) != 0) rc = -errno;
  if (rc < 0) {
    VQLOG(LOG_W, "write error<%s>", strerror(-rc));
    unlink(tmp.c_str());
    return rc;
  }
  SyncDir(path);
  return 0;
}

int WriteInPlace(const std::string& path, const std::string& content, const FileId* expect,
                 struct stat* written) {
  UniqueFd fd;
  int rc = OpenChecked(path, O_WRONLY | O_NOFOLLOW, expect, &fd, nullptr);
  if (rc < 0) {
    VQLOG(LOG_W, "write-in-place[%s] open error<%s>", path.c_str(), strerror(-rc));
    return rc;
  }
  // From the truncate on, a reader can see the file empty or part written until WriteAll ends.
  if (ftruncate(fd.Get(), 0) != 0) return -errno;
  rc = WriteAll(fd.Get(), content.data(), content.size());
  // At once: the sync may take long enough for another writer to come in.
  if (rc == 0 && written && fstat(fd.Get(), written) != 0) rc = -errno;
  if (rc == 0 && fsync(fd.Get()) != 0) rc = -errno;
  if (rc < 0) VQLOG(LOG_W, "write-in-place error<%s>", strerror(-rc));
  return rc;
}

int ReplaceFile(const std::string& path, const std::string& content, mode_t mode,
                const BeforeInPlace& beforeInPlace, const FileId* expect) {
  int rc = AtomicWrite(path, content, mode);
  // Success and every other error are final; only the two rename refusals go on to the in-place
  // write.
  if (!CannotRenameOver(rc)) return rc;
  VQLOG(LOG_D, "[%s] cannot be renamed over, writing in place", path.c_str());
  // Runs only after the atomic attempt was refused, so the caller prepares for an in-place write
  // only when one follows.
  if (beforeInPlace && !beforeInPlace()) return -ECANCELED;
  return WriteInPlace(path, content, expect);
}

Kind KindOf(const std::string& path) {
  Kind kind;
  ProbeKind(path, &kind);
  return kind;
}

int ProbeKind(const std::string& path, Kind* kind, FileId* id) {
  *kind = Kind::MISSING;
  struct stat st {};
  // A missing path is success with MISSING; any other lstat failure also leaves MISSING but
  // returns -errno.
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : -errno;
  *kind = S_ISLNK(st.st_mode) ? Kind::LINK : Kind::FILE;
  if (id) *id = {st.st_dev, st.st_ino};
  return 0;
}

std::string SlotOf(const std::string& path) {
  struct statx stx {};
  // Not following a link at path, so a link is judged by its own directory entry; AT_NO_AUTOMOUNT
  // keeps the look from mounting anything.
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_INO, &stx) == 0) {
    const dev_t dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    if (IsMountRoot(path, stx)) return DevIno("file", dev, stx.stx_ino);
  } else if (errno != ENOENT) {
    // A missing path falls through to its directory's slot; any other failure cannot be told.
    return "";
  }
  struct stat dir {};
  if (stat(DirOf(path).c_str(), &dir) != 0) return "";
  return DevIno("dir", dir.st_dev, dir.st_ino);
}

int LinkTarget(const std::string& path, std::string* target) {
  target->clear();
  struct statx stx {};
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &stx) != 0)
    return errno == ENOENT ? 0 : -errno;
  // No link: success with an empty target.
  if (!S_ISLNK(stx.stx_mode)) return 0;
  char* real = realpath(path.c_str(), nullptr);
  // A dangling link, a loop or a non-directory on the way gives an empty target, not an error.
  if (real == nullptr) return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? 0 : -errno;
  target->assign(real);
  free(real);
  return 0;
}

int LinkText(const std::string& path, std::string* text) {
  char target[4096];
  const ssize_t n = readlink(path.c_str(), target, sizeof(target));
  if (n < 0) return -errno;
  // A text that fills the buffer may be cut, so it is refused.
  if (static_cast<size_t>(n) == sizeof(target)) return -ENAMETOOLONG;
  text->assign(target, static_cast<size_t>(n));
  return 0;
}

int MountedLinkTarget(const std::string& path, std::string* target) {
  target->clear();
  std::string resolved;
  if (const int rc = LinkTarget(path, &resolved); rc < 0 || resolved.empty()) return rc;
  // A link that leads nowhere is no mount.
  struct statx stx {};
  // realpath gave a path without links, so this looks at the target itself.
  if (statx(AT_FDCWD, resolved.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_INO, &stx) !=
      0)
    return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? 0 : -errno;
  if (IsMountRoot(resolved, stx)) *target = resolved;
  return 0;
}

int CopyFile(const std::string& src, const std::string& dst, const FileId* expect) {
  UniqueFd in;
  struct stat st {};
  int rc = OpenChecked(src, O_RDONLY | O_NOFOLLOW, expect, &in, &st);
  if (rc < 0) {
    VQLOG(LOG_D, "open-r[%s] error<%s>", src.c_str(), strerror(-rc));
    return rc;
  }
  std::string content;
  rc = ReadAll(in.Get(), &content);
  if (rc < 0) return rc;
  // Mode, owner and group come from the descriptor's fstat, so the copy matches the file read, not
  // a later one at src.
  rc = AtomicWrite(dst, content, st.st_mode, Owner{st.st_uid, st.st_gid});
  if (rc == 0) {
    VQLOG(LOG_D, "Copied src[%s] --> dst[%s] sz[%d]", src.c_str(), dst.c_str(),
          static_cast<int>(content.size()));
  }
  return rc;
}

int SaveCopy(const std::string& path, const std::string& backup, Kind* kind, FileId* id) {
  FileId found;
  if (const int rc = ProbeKind(path, kind, &found); rc < 0) return rc;
  if (id) *id = found;
  if (*kind == Kind::MISSING) return 0;
  // found is passed as expect: a file replaced between the probe and the open gives -ESTALE, not a
  // copy of the newcomer.
  if (*kind == Kind::FILE) return CopyFile(path, backup, &found);
  struct stat st {};
  // The link's own owner and group, which the saved link must get.
  if (lstat(path.c_str(), &st) != 0) return -errno;
  std::string target;
  if (const int rc = LinkText(path, &target); rc < 0) return rc;
  std::string tmp = backup + ".qvtmplink";
  // symlink fails on an existing name; the fixed name starts with the backup's name plus ".qvtmp",
  // so StaleTemps beside the backup finds one left by a killed writer.
  unlink(tmp.c_str());
  if (symlink(target.c_str(), tmp.c_str()) != 0) return -errno;
  struct stat made {};
  // lchown only when symlink left another owner or group than the original link's.
  const bool owned = lstat(tmp.c_str(), &made) == 0 && made.st_uid == st.st_uid &&
                     made.st_gid == st.st_gid;
  if ((!owned && lchown(tmp.c_str(), st.st_uid, st.st_gid) != 0) ||
      rename(tmp.c_str(), backup.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return -e;
  }
  SyncDir(backup);
  VQLOG(LOG_D, "Saved link[%s] --> [%s]", path.c_str(), target.c_str());
  return 0;
}

int RenameSynced(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) return -errno;
  SyncDir(to);
  return 0;
}

int RestoreCopy(const std::string& backup, const std::string& path,
                const BeforeInPlace& beforeInPlace, const FileId* expect,
                std::optional<struct stat>* left) {
  if (left) left->reset();
  // Once renamed the copy is at path, where anyone may replace it at once.
  struct stat copy {};
  // Only when left is asked for; stat follows links, as the header promises, and the rename keeps
  // inode, size and modification time, so this stat still describes the file at path.
  const bool known = left && stat(backup.c_str(), &copy) == 0;
  int rc = RenameSynced(backup, path);
  if (rc == 0) {
    if (known) *left = copy;
    return 0;
  }
  // Only a regular backup can be written in place; a link backup that cannot be renamed over
  // returns the rename's error.
  if (!CannotRenameOver(rc) || KindOf(backup) != Kind::FILE) return rc;
  std::string content;
  rc = ReadFile(backup, &content);
  if (rc == 0 && beforeInPlace && !beforeInPlace()) rc = -ECANCELED;
  struct stat written {};
  if (rc == 0) rc = WriteInPlace(path, content, expect, left ? &written : nullptr);
  if (rc == 0 && left) *left = written;
  // The backup is removed only once its bytes are written and synced; any failure before keeps it
  // for another restore.
  if (rc == 0) rc = Remove(backup);
  return rc;
}

int Remove(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return -errno;
  return 0;
}

int RemoveStaleTemps(const std::string& path) { return StaleTemps(path, true); }

bool HasStaleTemps(const std::string& path) { return StaleTemps(path, false) > 0; }

}  // namespace hostfiles
