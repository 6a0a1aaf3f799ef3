/*
 * Hardens a starting process: Apply ignores SIGXFSZ and, for root, raises the soft file-size
 * limit, then stops unless the kernel flagged the start as privileged. A privileged start then
 * denies dumps, cuts the environment down to locale and terminal variables, and checks that the
 * running image is a root-owned file in a root-owned directory. Only an unknown or refused
 * executable makes Apply return false; the other failures are logged as warnings.
 */
#include "common/securestart.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/log.h"
#include "common/uniquefd.h"

extern char** environ;

namespace SecureStart {
namespace {
// Any group or other write bit makes a file or directory untrusted; the owner's write bit is
// allowed.
bool WritableByOthers(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }
}  // namespace

bool IsPrivilegedStart() { return getauxval(AT_SECURE) != 0; }

bool DenyDumps() {
  bool ok = prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
  const struct rlimit none = {0, 0};
  // setrlimit runs before the && is tested, so the core limit is set even when prctl failed; ok
  // ends false if either step failed.
  ok = setrlimit(RLIMIT_CORE, &none) == 0 && ok;
  return ok;
}

bool LiftFileSizeLimit() {
  struct rlimit now {};
  if (getrlimit(RLIMIT_FSIZE, &now) != 0) return false;
  if (now.rlim_cur == now.rlim_max) return true;
  now.rlim_cur = now.rlim_max;
  return setrlimit(RLIMIT_FSIZE, &now) == 0;
}

bool IsKeptVariable(std::string_view entry) {
  const size_t equals = entry.find('=');
  if (equals == std::string_view::npos || equals == 0) return false;
  const std::string_view name = entry.substr(0, equals);
  // "LC_" alone is not kept: the name needs at least one character after the prefix.
  return name == "LANG" || name == "LANGUAGE" || name == "TERM" || (name.size() > 3 && name.substr(0, 3) == "LC_");
}

void ReduceEnvironment() {
  // The kept entries are copied before clearenv empties the environment they live in.
  std::vector<std::string> kept;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    if (IsKeptVariable(*entry)) kept.emplace_back(*entry);
  clearenv();
  for (const std::string& entry : kept) {
    const size_t equals = entry.find('=');
    // The value is everything after the first '=', so a value that itself contains '=' is kept
    // whole.
    setenv(entry.substr(0, equals).c_str(), entry.c_str() + equals + 1, 1);
  }
}

bool IsTrustedExecutable(const std::string& path, std::string* why) {
  const size_t slash = path.find_last_of('/');
  if (path.empty() || path[0] != '/' || slash == std::string::npos) {
    *why = "not an absolute path";
    return false;
  }
  struct stat file;
  // lstat makes a symbolic link fail the regular-file test, so the last element of the path must
  // itself be the checked file.
  if (lstat(path.c_str(), &file) != 0) {
    *why = std::string("file: ") + strerror(errno);
    return false;
  }
  if (!S_ISREG(file.st_mode) || file.st_uid != 0 || WritableByOthers(file)) {
    *why = "file must be a regular file of root that group and others cannot write";
    return false;
  }
  // Example: "/usr/bin/app" checks "/usr/bin"; "/app" has its slash at 0 and checks "/".
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  struct stat parent;
  if (stat(dir.c_str(), &parent) != 0) {
    *why = std::string("directory: ") + strerror(errno);
    return false;
  }
  if (!S_ISDIR(parent.st_mode) || parent.st_uid != 0 || WritableByOthers(parent)) {
    *why = "directory must belong to root and not be writable by group or others";
    return false;
  }
  return true;
}

bool Apply() {
  // A write past the limit fails (EFBIG) instead of killing the process,
  // the start-up log's included.
  signal(SIGXFSZ, SIG_IGN);
  if (geteuid() == 0 && !LiftFileSizeLimit())
    VQLOG(LOG_W, "file size limit error<%s>", strerror(errno));
  if (!IsPrivilegedStart()) return true;
  if (!DenyDumps()) VQLOG(LOG_W, "dumpable/core limit error<%s>", strerror(errno));
  ReduceEnvironment();
  char buf[4096];
  // readlink adds no terminating zero, so n alone bounds the path; one byte of buf is left unused.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) {
    VQLOG(LOG_E, "executable unknown error<%s>, not starting", strerror(errno));
    return false;
  }
  const std::string path(buf, static_cast<size_t>(n));
  std::string why;
  // The file checked must be the one running: the same inode as the image.
  UniqueFd self(open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  struct stat running, named;
  // Comparing device and inode of the open image with the named path catches a path that now names
  // another file or none.
  const bool same = self.IsValid() && fstat(self.Get(), &running) == 0 && lstat(path.c_str(), &named) == 0 &&
                    running.st_dev == named.st_dev && running.st_ino == named.st_ino;
  if (!same) why = "the path no longer names the running file";
  if (!same || !IsTrustedExecutable(path, &why)) {
    VQLOG(LOG_E, "executable<%s> refused: %s", path.c_str(), why.c_str());
    return false;
  }
  return true;
}

}  // namespace SecureStart
