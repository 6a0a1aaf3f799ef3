#include "Linux/hostfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/log.h"
#include "common/uniquefd.h"

namespace hostfiles {
namespace {
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

void SyncDir(const std::string& path) {
  UniqueFd dir(open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.IsValid()) fsync(dir.Get());
}

constexpr const char kTempMark[] = ".qvtmp";

bool CannotRenameOver(int rc) { return rc == -EBUSY || rc == -EXDEV; }

// A unique temporary name beside path; the descriptor, or -errno.
int MakeTemp(const std::string& path, std::string* tmpPath) {
  std::vector<char> name(path.begin(), path.end());
  const char kSuffix[] = ".qvtmpXXXXXX";
  static_assert(sizeof(kSuffix) == sizeof(kTempMark) + 6);
  name.insert(name.end(), kSuffix, kSuffix + sizeof(kSuffix));
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return -errno;
  tmpPath->assign(name.data());
  return fd;
}
}  // namespace

int ReadFile(const std::string& path, std::string* out) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.IsValid()) return -errno;
  out->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd.Get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (n == 0) return 0;
    out->append(buf, static_cast<size_t>(n));
  }
}

int WriteAll(int fd, const void* data, size_t length) {
  const auto* p = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t n = write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (n == 0) return -EIO;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}

int AtomicWrite(const std::string& path, const std::string& content, mode_t mode) {
  std::string tmp;
  int fd = MakeTemp(path, &tmp);
  if (fd < 0) {
    VQLOG(LOG_W, "open-w error<%s>", strerror(-fd));
    return fd;
  }
  UniqueFd file(fd);
  int rc = WriteAll(fd, content.data(), content.size());
  if (rc == 0 && fchmod(fd, mode & 07777) != 0) rc = -errno;
  if (rc == 0 && fsync(fd) != 0) rc = -errno;
  file.Reset();
  if (rc == 0 && rename(tmp.c_str(), path.c_str()) != 0) rc = -errno;
  if (rc < 0) {
    VQLOG(LOG_W, "write error<%s>", strerror(-rc));
    unlink(tmp.c_str());
    return rc;
  }
  SyncDir(path);
  return 0;
}

int WriteInPlace(const std::string& path, const std::string& content) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.IsValid()) return -errno;
  struct stat st {};
  if (fstat(fd.Get(), &st) != 0) return -errno;
  if (!S_ISREG(st.st_mode)) return -EINVAL;
  if (ftruncate(fd.Get(), 0) != 0) return -errno;
  int rc = WriteAll(fd.Get(), content.data(), content.size());
  if (rc == 0 && fsync(fd.Get()) != 0) rc = -errno;
  if (rc < 0) VQLOG(LOG_W, "write-in-place error<%s>", strerror(-rc));
  return rc;
}

int ReplaceFile(const std::string& path, const std::string& content, mode_t mode,
                const BeforeInPlace& beforeInPlace) {
  int rc = AtomicWrite(path, content, mode);
  if (!CannotRenameOver(rc)) return rc;
  VQLOG(LOG_D, "[%s] cannot be renamed over, writing in place", path.c_str());
  if (beforeInPlace && !beforeInPlace()) return -ECANCELED;
  return WriteInPlace(path, content);
}

Kind KindOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return Kind::MISSING;
  return S_ISLNK(st.st_mode) ? Kind::LINK : Kind::FILE;
}

int CopyFile(const std::string& src, const std::string& dst) {
  UniqueFd in(open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.IsValid()) {
    int e = errno;
    VQLOG(LOG_D, "open-r error<%s>", strerror(e));
    return -e;
  }
  struct stat st {};
  if (fstat(in.Get(), &st) != 0) {
    int e = errno;
    VQLOG(LOG_W, "stat error<%s>", strerror(e));
    return -e;
  }
  std::string content;
  int rc = ReadFile(src, &content);
  if (rc < 0) return rc;
  rc = AtomicWrite(dst, content, st.st_mode);
  if (rc == 0) {
    VQLOG(LOG_D, "Copied src[%s] --> dst[%s] sz[%d]", src.c_str(), dst.c_str(),
          static_cast<int>(content.size()));
  }
  return rc;
}

int SaveCopy(const std::string& path, const std::string& backup, Kind* kind) {
  *kind = KindOf(path);
  if (*kind == Kind::MISSING) return 0;
  if (*kind == Kind::FILE) return CopyFile(path, backup);
  char target[4096];
  ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
  if (n < 0) return -errno;
  target[n] = 0;
  std::string tmp = backup + ".qvtmplink";
  unlink(tmp.c_str());
  if (symlink(target, tmp.c_str()) != 0) return -errno;
  if (rename(tmp.c_str(), backup.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return -e;
  }
  SyncDir(backup);
  VQLOG(LOG_D, "Saved link[%s] --> [%s]", path.c_str(), target);
  return 0;
}

int RestoreCopy(const std::string& backup, const std::string& path,
                const BeforeInPlace& beforeInPlace) {
  if (rename(backup.c_str(), path.c_str()) == 0) {
    SyncDir(path);
    return 0;
  }
  int rc = -errno;
  if (!CannotRenameOver(rc) || KindOf(backup) != Kind::FILE) return rc;
  std::string content;
  rc = ReadFile(backup, &content);
  if (rc == 0 && beforeInPlace && !beforeInPlace()) rc = -ECANCELED;
  if (rc == 0) rc = WriteInPlace(path, content);
  if (rc == 0) rc = Remove(backup);
  return rc;
}

int Remove(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return -errno;
  return 0;
}

int RemoveStaleTemps(const std::string& path) {
  const std::string dir = DirOf(path);
  const size_t slash = path.rfind('/');
  const std::string prefix =
      (slash == std::string::npos ? path : path.substr(slash + 1)) + kTempMark;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  int removed = 0;
  while (dirent* e = readdir(d)) {
    if (strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
    struct stat st {};
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != geteuid() ||
        !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
      continue;
    }
    if (unlinkat(dirfd(d), e->d_name, 0) == 0) {
      VQLOG(LOG_I, "removed stale [%s/%s]", dir.c_str(), e->d_name);
      ++removed;
    }
  }
  closedir(d);
  return removed;
}

}  // namespace hostfiles
