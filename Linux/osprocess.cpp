// OSUtil's process list and machine serial.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "Linux/osimpl.h"
#include "Linux/vnhal.h"
#include "common/apputil.h"
#include "common/hostpaths.h"
#include "common/log.h"
#include "common/uniquefd.h"

namespace {
constexpr size_t kMaxName = 255;
constexpr size_t kMaxRead = 4096;

// Reads up to max bytes of a file below a directory descriptor. False when
// it does not open (errno kept).
bool ReadAt(int dirFd, const std::string& rel, std::string* out, size_t max = kMaxRead) {
  UniqueFd fd(openat(dirFd, rel.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.IsValid()) return false;
  out->clear();
  char buf[1024];
  while (out->size() < max) {
    ssize_t n = read(fd.Get(), buf, std::min(sizeof(buf), max - out->size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  return true;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The program as started: the first word of the command line (cut at white
// space and at 255 bytes, as "%255s" would), then at its first NUL.
std::string FirstWord(const std::string& cmdline) {
  size_t i = 0;
  while (i < cmdline.size() && IsSpace(cmdline[i])) ++i;
  size_t end = i;
  while (end < cmdline.size() && !IsSpace(cmdline[end]) && end - i < kMaxName) ++end;
  std::string word = cmdline.substr(i, end - i);
  size_t nul = word.find('\0');
  if (nul != std::string::npos) word.resize(nul);
  return word;
}

bool IsNumber(const char* s) {
  if (*s == '\0') return false;
  for (; *s; ++s) {
    if (!isdigit(static_cast<unsigned char>(*s))) return false;
  }
  return true;
}

// Reads a whole identity file when it is a regular file.
bool ReadIdentityFile(const std::string& path, std::string* out) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.IsValid()) return false;
  char buf[512];
  ssize_t n;
  out->clear();
  while (out->size() < 4096 && (n = read(fd.Get(), buf, sizeof(buf))) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out->append(buf, static_cast<size_t>(n));
  }
  return true;
}

// The name of a "stat" line: between the first "(" and the last ")", since
// the name itself may hold spaces and parentheses. "" when malformed.
std::string StatName(const std::string& stat) {
  size_t open = stat.find('(');
  size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close <= open) return "";
  std::string name = stat.substr(open + 1, std::min(close - open - 1, kMaxName));
  return name;
}
}  // namespace

namespace {
// The real user id of a process from the "Uid:" line of its status text.
long RealUid(int procFd, const std::string& pid) {
  std::string text;
  if (!ReadAt(procFd, pid + "/status", &text, 4096)) return -1;
  size_t at = text.find("\nUid:");
  if (at == std::string::npos) return -1;
  at += 5;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  size_t end = at;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  if (end == at || end - at > 10) return -1;
  return static_cast<long>(StrToU32(text.substr(at, end - at).c_str(), 10));
}
}  // namespace

bool OSUtil::GetProcessList(std::vector<std::string>* list, std::vector<long>* realUids) {
  // A directory descriptor instead of chdir: the working directory belongs
  // to the whole process, and other threads may rely on it.
  const std::string proc = HostPaths::Proc();
  int fd = open(proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    VQLOG(LOG_D, "opendir error<%s>", strerror(errno));
    return false;
  }
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    VQLOG(LOG_D, "opendir error<%s>", strerror(errno));
    close(fd);
    return false;
  }
  const bool realProc = proc == "/proc";
  std::string text;
  for (;;) {
    errno = 0;
    dirent* de = readdir(dir);
    if (de == nullptr) {
      if (errno == EOVERFLOW) continue;
      if (errno != 0) VQLOG(LOG_D, "readdir error<%s>", strerror(errno));
      break;
    }
    bool isDir = de->d_type == DT_DIR;
    if (de->d_type == DT_UNKNOWN) {
      struct stat st;
      isDir = fstatat(dirfd(dir), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    // Only process directories: "self", "sys", "net" and the like are not.
    if (!isDir || !IsNumber(de->d_name)) continue;
    if (realProc && getpgid(static_cast<pid_t>(StrToU32(de->d_name, 10))) < 0) continue;
    const std::string name = de->d_name;
    if (ReadAt(dirfd(dir), name + "/cmdline", &text)) {
      std::string word = FirstWord(text);
      if (!word.empty()) {
        list->push_back(word);
        if (realUids) realUids->push_back(RealUid(dirfd(dir), name));
        continue;
      }
      // Kernel threads have an empty command line: their stat name serves.
    } else {
      VQLOG(LOG_D, "cmd-skiping<%s> fopen-error<%s>-<%s>", name.c_str(),
            HostPaths::Proc(name + "/cmdline").c_str(), strerror(errno));
    }
    if (ReadAt(dirfd(dir), name + "/stat", &text, 1024)) {
      std::string comm = StatName(text);
      if (!comm.empty()) {
        list->push_back(comm);
        if (realUids) realUids->push_back(RealUid(dirfd(dir), name));
      }
    } else {
      VQLOG(LOG_D, "skiping<%s> fopen-error<%s>-<%s>", name.c_str(),
            HostPaths::Proc(name + "/stat").c_str(), strerror(errno));
    }
  }
  closedir(dir);
  return true;
}

bool OSUtil::GetOSSerial(std::string* out) {
  if (serial_.empty()) {
    AppUtil::Instance().RestorePrivileges();
    std::string value;
    if (ReadIdentityFile(HostPaths::Sys("class/dmi/id/product_uuid"), &value)) serial_ = value;
    if (arm64_ && serial_.empty() &&
        ReadIdentityFile(HostPaths::Sys("firmware/devicetree/base/serial-number"), &value)) {
      // Device-tree strings carry their terminating NUL.
      while (!value.empty() && value.back() == '\0') value.pop_back();
      serial_ = value;
    }
    AppUtil::Instance().DropPrivileges();
    // The serial identifies the machine: the log says whether one was found, never its value.
    VQLOG(LOG_D, "p-serial found<%u>", serial_.empty() ? 0u : 1u);
    if (serial_.empty()) {
      VnHal hal;
      if (hal.Open()) {
        hal.GetSytemUUID(&serial_);
        hal.Close();
      }
      VQLOG(LOG_D, "hl-serial found<%u>", serial_.empty() ? 0u : 1u);
    }
  }
  size_t b = 0, e = serial_.size();
  while (b < e && IsSpace(serial_[b])) ++b;
  while (e > b && IsSpace(serial_[e - 1])) --e;
  serial_ = serial_.substr(b, e - b);
  *out = serial_;
  VQLOG(LOG_D, "UID found<%u> len<%u>", serial_.empty() ? 0u : 1u, static_cast<unsigned>(serial_.size()));
  return !serial_.empty();
}
