#include "common/apputil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <libgen.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/log.h"
#include "common/uniquefd.h"

namespace {
// Every option of the program, the service's port included: a parse that did
// not know that p takes an argument would read the b of "-pb" as the daemon
// option.
const struct option kAppOptions[] = {
    {"daemon", no_argument, nullptr, 'b'},
    {"debug", no_argument, nullptr, 'd'},
    {"nofork", no_argument, nullptr, 129},
    {"app-dir", required_argument, nullptr, 130},
    {"port", required_argument, nullptr, 'p'},
    {nullptr, 0, nullptr, 0},
};
constexpr const char kAppShortOptions[] = ":bdp:";

void ResetOptionParser() {
  opterr = 0;
  optopt = 0;
  optind = 0;
}

bool IsDirectory(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The executable itself, as the kernel knows it: argument 0 is whatever the
// caller chose to pass.
bool ReadSelfExe(std::string* out) {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return false;
  out->assign(buf, static_cast<size_t>(n));
  return true;
}
}  // namespace

AppUtil& AppUtil::Instance() {
  static AppUtil app;
  return app;
}

AppUtil::AppUtil() : savedEuid(getuid()), savedEgid(getgid()) {
  const bool setuid_process = getuid() != geteuid();
  errno = 0;
  struct passwd* pw = getpwuid(getuid());
  std::string pw_home;
  if (pw) {
    userName = pw->pw_name ? pw->pw_name : "";
    loginShell = pw->pw_shell ? pw->pw_shell : "";
    pw_home = pw->pw_dir ? pw->pw_dir : "";
    VQLOG(LOG_D, "user<%s> shell<%s>", userName.c_str(), loginShell.c_str());
  } else {
    VQLOG(LOG_D, "getpwuid error<%s>", strerror(errno));
  }
  // A set-user-id process does not take HOME from the caller's environment:
  // the home directory decides where the program keeps its files.
  const char* home = setuid_process ? (pw_home.empty() ? nullptr : pw_home.c_str()) : getenv("HOME");
  homeDir = home ? home : "/tmp";

  const char* current = setlocale(LC_ALL, nullptr);
  if (!current || !strcmp(current, "C") || !strcmp(current, "POSIX"))
    locale = "en_US";
  else
    locale = current;
  setlocale(LC_CTYPE, "UTF-8");
  srandom(static_cast<unsigned>(time(nullptr)));
  VQLOG(LOG_D, "using home<%s> locale<%s>", homeDir.c_str(), locale.c_str());
}

void AppUtil::Init(const char* name, const char* ver, int argc, char** argv) {
  progName = name ? name : "";
  version = ver ? ver : "";
  unsigned a = 0, b = 0, c = 0;
  int got = sscanf(version.c_str(), "%u.%u.%u", &a, &b, &c);
  major = got >= 1 ? a : 0;
  minor = got >= 2 ? b : 0;
  build = got >= 3 ? c : 0;

  ParseOpt(argc, argv);

  const char* arg0 = argc > 0 && argv[0] ? argv[0] : "";
  if (!ReadSelfExe(&progPath)) {
    if (arg0[0] == '/') {
      progPath = arg0;
    } else {
      char cwd[4096];
      if (getcwd(cwd, sizeof(cwd))) {
        progPath = std::string(cwd) + "/" + arg0;
      } else {
        progPath = arg0;
        VQLOG(LOG_D, "cwd<%s> error<%s>", arg0, strerror(errno));
      }
    }
  }
  std::string copy = progPath;
  progDir = dirname(copy.data());
  VQLOG(LOG_I, "path<%s> dir<%s> name<%s>", progPath.c_str(), progDir.c_str(), progName.c_str());

  args_.clear();
  for (int i = 0; i < argc; ++i) args_.push_back(argv[i]);
  args_.push_back(nullptr);
}

void AppUtil::ParseOpt(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) VQLOG(LOG_D, "argv[%d]<%s>", i, argv[i]);
  // getopt permutes the vector it parses; parse a copy so that the saved
  // arguments keep their order ("--port 5000" must stay together for later parses).
  std::vector<char*> copy(argv, argv + argc);
  copy.push_back(nullptr);
  ResetOptionParser();
  daemonArgs_.clear();
  if (argc > 1) {
    int code;
    while ((code = getopt_long(argc, copy.data(), kAppShortOptions, kAppOptions, nullptr)) != -1) {
      // The daemon is started with what this parse found, written out again
      // one option per element, the daemon option left out.
      switch (code) {
        case 'b':
          daemon = true;
          break;
        case 'd':
          debug = true;
          daemonArgs_.push_back("-d");
          break;
        case 129:
          fork = false;
          daemonArgs_.push_back("--nofork");
          break;
        case 130:
          if (optarg && IsDirectory(optarg)) appDir = optarg;
          daemonArgs_.push_back(std::string("--app-dir=") + (optarg ? optarg : ""));
          break;
        case 'p':
          daemonArgs_.push_back(std::string("--port=") + (optarg ? optarg : ""));
          break;
        default:
          VQLOG(LOG_D, "unknown option<%d>", code);
          // A long option of some other part of the program goes on as it was
          // written; an unknown letter has no meaning to pass on.
          if (code == '?' && optind > 1 && optind <= argc && strncmp(copy[optind - 1], "--", 2) == 0 &&
              copy[optind - 1][2] != '\0')
            daemonArgs_.push_back(copy[optind - 1]);
          break;
      }
    }
    // getopt moved the operands behind the options.
    bool dashed = false;
    for (int i = optind; i < argc; ++i) {
      if (!dashed && copy[i][0] == '-') {
        daemonArgs_.push_back("--");
        dashed = true;
      }
      daemonArgs_.push_back(copy[i]);
    }
  }
  ResetOptionParser();
  // homeDir is HOME (or "/tmp"), except in a set-user-id process, where it
  // comes from the real user's password-file entry.
  if (appDir.empty()) appDir = homeDir;
  VQLOG(LOG_D, "Using AppDir<%s>", appDir.c_str());
}

bool AppUtil::GetArgOpt(std::string* out, const char* short_opts, const struct option* long_opts) {
  if (GetArgc() < 2) return false;
  // Work on a copy: getopt permutes the vector it is given.
  std::vector<char*> argv(args_);
  ResetOptionParser();
  int code;
  while ((code = getopt_long(GetArgc(), argv.data(), short_opts, long_opts, nullptr)) != -1) {
    for (const struct option* o = long_opts; o && o->name; ++o) {
      if (o->val != code) continue;
      if (optarg) *out = optarg;
      VQLOG(LOG_D, "Got opt<%d><%s>", code, out->c_str());
      ResetOptionParser();
      return true;
    }
  }
  ResetOptionParser();
  return false;
}

bool AppUtil::CreatePidFile(const char* path, int value) {
  return CreateIntFile(path, static_cast<unsigned>(value));
}

bool AppUtil::CreatePortFile(const char* path, const struct sockaddr* addr) {
  uint16_t port = 0;
  if (addr->sa_family == AF_INET)
    port = ntohs(reinterpret_cast<const struct sockaddr_in*>(addr)->sin_port);
  else if (addr->sa_family == AF_INET6)
    port = ntohs(reinterpret_cast<const struct sockaddr_in6*>(addr)->sin6_port);
  return CreateIntFile(path, port);
}

bool AppUtil::IsPidFileAlive(const char* path) {
  int64_t pid = ReadIntFile(path);
  if (pid == -1) return false;
  return getpgid(static_cast<pid_t>(pid)) != -1;
}

bool AppUtil::UserExists(const char* name) { return getpwnam(name) != nullptr; }

std::string AppUtil::GetProgramHome() {
  std::string dir = appDir + "/" + (progName.empty() ? "QuorvaneConnect" : progName);
  MakeDir(dir);
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) {
    VQLOG(LOG_E, "progdir<%s> error<%s>", dir.c_str(), strerror(errno));
    return "";
  }
  // Certificates, marker files and libraries are taken from here: a directory
  // planted by someone else (under /tmp, say) must never be used.
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    VQLOG(LOG_E, "progdir<%s> refused: owner<%u> mode<%o>, must be a directory of uid<%u> not writable by others",
          dir.c_str(), static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777),
          static_cast<unsigned>(getuid()));
    return "";
  }
  return dir;
}

int64_t ReadIntFile(const char* path) {
  // Not through a link, and never blocking on a FIFO planted at the path: the
  // descriptor itself must be a regular file.
  UniqueFd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd.IsValid() || fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  char text[64];
  ssize_t n;
  do {
    n = read(fd.Get(), text, sizeof(text) - 1);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return -1;
  text[n] = '\0';
  char* end = nullptr;
  errno = 0;
  const long long value = strtoll(text, &end, 10);
  if (end == text || errno == ERANGE) return -1;
  return value;
}

bool CreateIntFile(const char* path, unsigned int value) {
  // Made as the real user even inside a bracket: the file lives in the user's
  // directory. A new file under a name nobody else could have made, then a
  // rename: a link or file planted at the path is replaced, never followed.
  const bool raised = geteuid() != getuid() || getegid() != getgid();
  if (raised) AppUtil::DropThreadPrivileges();
  const std::string target = path;
  const size_t slash = target.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  const std::string temp = dir + "." + base + "." + std::to_string(getpid()) + "." + std::to_string(random());
  bool ok = false;
  int error = 0;
  UniqueFd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  struct stat st;
  if (!fd.IsValid() || fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = errno;
  } else {
    const std::string text = std::to_string(value);
    ok = write(fd.Get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (!ok) error = errno;
    if (ok && rename(temp.c_str(), path) != 0) {
      error = errno;
      ok = false;
    }
    if (!ok) unlink(temp.c_str());
  }
  if (raised) AppUtil::Instance().RestorePrivileges();
  if (!ok) VQLOG(LOG_W, "File<%s> error<%s>", path, strerror(error != 0 ? error : EIO));
  return ok;
}

void MakeDirs(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return;
  std::string parent = path.substr(0, slash);
  struct stat st;
  if (!parent.empty() && stat(parent.c_str(), &st) != 0) {
    if (mkdir(parent.c_str(), 0755) != 0 && errno == ENOENT) {
      MakeDirs(parent);
      mkdir(parent.c_str(), 0755);
    }
  }
  mkdir(path.c_str(), 0755);
}

void MakeDir(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return;
  if (mkdir(path.c_str(), 0755) != 0 && errno == ENOENT) MakeDirs(path);
}
