// The PAC files of the proxy directory: written, read and removed as the
// real user, never through a link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "common/apputil.h"
#include "common/log.h"
#include "common/uniquefd.h"
#include "tunnel/pacfile.h"

namespace pac {

namespace {

constexpr int kTempAttempts = 16;

}  // namespace

RealUserScope::RealUserScope() : raised_(geteuid() != getuid() || getegid() != getgid()) {
  if (raised_) AppUtil::DropThreadPrivileges();
}

RealUserScope::~RealUserScope() {
  if (raised_) AppUtil::Instance().RestorePrivileges();
}

bool WriteFileAtomic(const std::string& path, std::string_view text, const char* func) {
  RealUserScope user;
  const size_t slash = path.rfind('/');
  const std::string stem = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "." +
                           (slash == std::string::npos ? path : path.substr(slash + 1)) + ".";
  std::random_device random;
  std::string temp;
  UniqueFd fd;
  int error = 0;
  for (int attempt = 0; attempt < kTempAttempts && !fd.IsValid(); ++attempt) {
    temp = stem + std::to_string(random());
    // A fresh file of our own: never an existing one, never through a link.
    fd = UniqueFd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    error = fd.IsValid() ? 0 : errno;
    if (error != 0 && error != EEXIST) break;
  }
  bool ok = fd.IsValid();
  // The mode must not depend on the caller's umask: browsers of other
  // accounts on the machine do not read it, but the user's own do.
  if (ok && fchmod(fd.Get(), 0644) != 0) {
    error = errno;
    ok = false;
  }
  size_t done = 0;
  while (ok && done < text.size()) {
    const ssize_t n = write(fd.Get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : ENOSPC;
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (fd.IsValid() && close(fd.Release()) != 0 && ok) {
    error = errno;
    ok = false;
  }
  if (ok && rename(temp.c_str(), path.c_str()) != 0) {
    error = errno;
    ok = false;
  }
  if (!ok) {
    if (!temp.empty()) unlink(temp.c_str());
    // A file that could not be written whole leaves none at all.
    unlink(path.c_str());
    if (Logger::IsOn(LOG_W))
      Logger::Instance().Write(LOG_W, "%s:%s - fopen<%s> error<%s>", __FILE_NAME__, func, path.c_str(),
                               strerror(error != 0 ? error : EIO));
  }
  return ok;
}

int ReadScriptFile(const std::string& path, std::string* text) {
  RealUserScope user;
  // Never blocking on a FIFO planted at the path: the descriptor itself must
  // be a regular file.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.IsValid()) return errno;
  struct stat st;
  if (fstat(fd.Get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  if (static_cast<uint64_t>(st.st_size) > kMaxScriptBytes) return EFBIG;
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = read(fd.Get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > kMaxScriptBytes) return EFBIG;
    out.append(buf, static_cast<size_t>(n));
  }
  *text = std::move(out);
  return 0;
}

void RemoveFile(const std::string& path) {
  RealUserScope user;
  if (unlink(path.c_str()) != 0 && errno != ENOENT)
    VQLOG(LOG_D, "unlink<%s> error<%s>", path.c_str(), strerror(errno));
}

bool FileExists(const std::string& path) {
  RealUserScope user;
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace pac
