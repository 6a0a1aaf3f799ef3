/*
 * Loads the two proxy libraries from the installation's library directory, makes one proxy object
 * from each, and sends each OPSWAT rule type to one of them. Init and InitV4 follow the same path:
 * PrepareDirs, then LoadLibrary (OpenTrusted checks every path component, then dlopen and a check
 * that the mapped object is the file opened), then the creator and deleter lookups, creation and
 * Initialize. The loaded flags record success, so later calls return early. UnInit tears down the
 * base proxy and library, then calls UnInitV4. The Evaluate methods load on demand and always
 * answer true.
 */
#include "service/opswatmanager.h"

#include <dlfcn.h>
#include <link.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Linux/mappedfile.h"
#include "common/apputil.h"
#include "common/log.h"
#include "logon/literal.h"

namespace {

// dlerror clears the pending error, so a second call in a row yields "unknown".
const char* DlError() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown";
}

// dlsym, keeping the loader's first error text (a later success clears it).
void* LookUp(void* library, const char* name, std::string* error) {
  void* found = dlsym(library, name);
  // Only the first failure is kept: if both lookups in Init fail, the text names the first symbol.
  if (found == nullptr && error->empty()) *error = DlError();
  return found;
}

// The directory and file rule: owned by root or the trusted owner, not
// writable by group or others.
const char* OwnerProblem(const struct stat& sb, uid_t trustedOwner) {
  // With the default trusted owner 0, only root passes the owner test. Mode 0755 passes; 0775
  // fails on S_IWGRP.
  if (sb.st_uid != 0 && sb.st_uid != trustedOwner) return "wrong owner";
  if (sb.st_mode & (S_IWGRP | S_IWOTH)) return "writable by group or others";
  return nullptr;
}

std::string InstallDir() {
  const std::string& dir = AppUtil::Instance().progDir;
  // An empty or relative progDir falls back to the default, so the base is always absolute, which
  // OpenTrusted requires.
  return !dir.empty() && dir[0] == '/' ? dir : OPSWATManager::kDefaultInstallDir;
}

}  // namespace

// A trusted owner of 0 means only root-owned directories and files pass.
OPSWATManager::OPSWATManager() : OPSWATManager(InstallDir(), 0) {}

OPSWATManager::OPSWATManager(std::string baseDir, uid_t trustedOwner)
    : baseDir_(std::move(baseDir)), trustedOwner_(trustedOwner) {}

OPSWATManager::~OPSWATManager() {
  // The flags are logged before UnInit clears them.
  VQLOG(LOG_D, "inited<%u - %u>", baseLoaded_ ? 1u : 0u, v4Loaded_ ? 1u : 0u);
  UnInit();
}

int OPSWATManager::OpenTrusted(const std::string& dir, const std::string& file,
                               uid_t trustedOwner, std::string* why) {
  if (dir.empty() || dir[0] != '/') {
    *why = "not an absolute path";
    return -1;
  }
  // Each component is opened relative to the descriptor of its parent, so the directory whose
  // ownership was checked is the one descended into. The path is never resolved again by name.
  int current = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::string walked;
  size_t pos = 0;
  for (;;) {
    // A negative descriptor comes from open("/") or from the previous openat. errno was restored
    // after close, and walked already names the component that failed.
    if (current < 0) {
      *why = walked + ": " + strerror(errno);
      return -1;
    }
    struct stat sb;
    if (fstat(current, &sb) != 0) {
      *why = walked + ": " + strerror(errno);
      close(current);
      return -1;
    }
    // "/" is checked before any component is taken, and every later directory is checked right
    // after it is opened.
    if (const char* problem = OwnerProblem(sb, trustedOwner)) {
      *why = (walked.empty() ? "/" : walked) + ": " + problem;
      close(current);
      return -1;
    }
    while (pos < dir.size() && dir[pos] == '/') ++pos;
    if (pos >= dir.size()) break;
    size_t end = dir.find('/', pos);
    if (end == std::string::npos) end = dir.size();
    std::string part = dir.substr(pos, end - pos);
    pos = end;
    // The walk only descends, so ".." is refused instead of resolved.
    if (part == "..") {
      *why = "\"..\" in the path";
      close(current);
      return -1;
    }
    // "." is the directory already checked; it adds nothing to walked.
    if (part == ".") continue;
    walked += "/" + part;
    // O_NOFOLLOW together with O_DIRECTORY makes a component that is a symbolic link fail instead
    // of being followed.
    int next = openat(current, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // close may overwrite errno, so the openat error is saved and put back for the check at the
    // top of the loop.
    int error = errno;
    close(current);
    current = next;
    errno = error;
  }
  // O_NONBLOCK keeps a FIFO at that name from blocking the open; the S_ISREG check below then
  // refuses it.
  int fd = openat(current, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  int error = errno;
  close(current);
  if (fd < 0) {
    *why = strerror(error);
    return -1;
  }
  struct stat sb;
  const char* problem = nullptr;
  // All checks use fstat on the open descriptor, so they describe the object actually opened.
  if (fstat(fd, &sb) != 0) {
    problem = strerror(errno);
  } else if (!S_ISREG(sb.st_mode)) {
    problem = "not a regular file";
  } else {
    problem = OwnerProblem(sb, trustedOwner);
  }
  if (problem != nullptr) {
    *why = problem;
    close(fd);
    return -1;
  }
  // The caller owns the descriptor and must close it.
  return fd;
}

// Creates the base, Common and library directories when stat fails, with mode 0755 less the umask.
// Errors are ignored and the OPSWAT directory itself is not created.
void OPSWATManager::PrepareDirs() {
  // As the real user: in a root-owned installation these fail, which is fine.
  std::string common = baseDir_ + "/Common";
  std::string library = common + "/library";
  struct stat sb;
  if (stat(common.c_str(), &sb) != 0) {
    MakeDirs(baseDir_);
    mkdir(common.c_str(), 0755);
  }
  if (stat(library.c_str(), &sb) != 0) mkdir(library.c_str(), 0755);
}

void* OPSWATManager::LoadLibrary(const std::string& file, int* fd) {
  std::string why;
  std::string dir = GetLibraryDir();
  // file must begin with dir plus "/". For ".../OPSWAT/libOesisProxy.so" the substring is
  // "libOesisProxy.so".
  int opened = OpenTrusted(dir, file.substr(dir.size() + 1), trustedOwner_, &why);
  if (opened < 0) {
    VQLOG(LOG_W, "dlopen opl<%s> error<%s>", file.c_str(), why.c_str());
    return nullptr;
  }
  // The walk showed that nobody else can change what the path names, so the
  // loader gets the path itself: a descriptor's /proc/self/fd/N name is reused
  // once it closes and would find a library that stayed resident under it,
  // and the library's companions are found beside the real path.
  void* handle = dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    VQLOG(LOG_W, "dlopen opl<%s> error<%s>", file.c_str(), DlError());
    close(opened);
    return nullptr;
  }
  // The loader answers an object already loaded under that name without
  // looking at the file: what is mapped must be the file checked, which the
  // open descriptor keeps from being replaced by another with its inode.
  struct link_map* map = nullptr;
  // A failed dlinfo or a null map is refused the same way as a mismatch.
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr ||
      !IsMappedFromFile(map->l_ld, opened)) {
    VQLOG(LOG_W, "dlopen opl<%s> error<%s>", file.c_str(), "another object answers for the file");
    dlclose(handle);
    close(opened);
    return nullptr;
  }
  *fd = opened;
  return handle;
}

bool OPSWATManager::Init() {
  PrepareDirs();
  std::string dir = GetLibraryDir();
  std::string file = dir + "/" + kBaseStem + ".so";
  VQLOG(LOG_D, "Loading dir<%s> opl<%s> inited<%u>", dir.c_str(), file.c_str(),
        baseLoaded_ ? 1u : 0u);
  // PrepareDirs and the log run on every call, even when already loaded.
  if (baseLoaded_) return true;
  // A library that loaded but whose proxy failed is kept; the next call retries only the lookups
  // and creation.
  if (baseLibrary_ == nullptr) {
    baseLibrary_ = LoadLibrary(file, &baseFd_);
    if (baseLibrary_ == nullptr) return false;
  }
  // The log hook is optional, so a plain dlsym is used and its absence never enters missing.
  if (auto setLog = reinterpret_cast<SetOesisLogFuncFn>(dlsym(baseLibrary_, "SetOesisLogFunc")))
    setLog(&OPSWATManager::OesisLogFunc);
  std::string missing;
  auto create = reinterpret_cast<NewOesisProxyFn>(LookUp(baseLibrary_, "NewOesisProxy", &missing));
  baseDelete_ = reinterpret_cast<DeleteOesisProxyFn>(LookUp(baseLibrary_, "DeleteOesisProxy", &missing));
  // The library stays loaded here; UnInit closes it.
  if (create == nullptr || baseDelete_ == nullptr) {
    VQLOG(LOG_W, "Initializing oesisprxy-fpn error<%s>", missing.c_str());
    return false;
  }
  baseProxy_ = create();
  if (baseProxy_ == nullptr) return false;
  // The proxy is freed by the deleter of the library that created it.
  if (!baseProxy_->Initialize(dir.c_str())) {
    baseDelete_(baseProxy_);
    baseProxy_ = nullptr;
    return false;
  }
  VQLOG(LOG_D, "OESISPrxy Inited");
  baseLoaded_ = true;
  return true;
}

bool OPSWATManager::InitV4() {
  PrepareDirs();
  std::string dir = GetLibraryDir();
  std::string file = dir + "/" + kV4Stem + ".so";
  VQLOG(LOG_D, "Loading dir<%s> opl<%s> inited<%u>", dir.c_str(), file.c_str(),
        v4Loaded_ ? 1u : 0u);
  if (v4Loaded_) return true;
  if (v4Library_ == nullptr) {
    v4Library_ = LoadLibrary(file, &v4Fd_);
    if (v4Library_ == nullptr) return false;
  }
  if (auto setLog = reinterpret_cast<SetOesisLogFuncFn>(dlsym(v4Library_, "SetOesisLogFuncV4")))
    setLog(&OPSWATManager::OesisLogFunc);
  std::string missing;
  auto create = reinterpret_cast<NewOesisProxyV4Fn>(LookUp(v4Library_, "NewOesisProxyV4", &missing));
  v4Delete_ = reinterpret_cast<DeleteOesisProxyV4Fn>(LookUp(v4Library_, "DeleteOesisProxyV4", &missing));
  if (create == nullptr || v4Delete_ == nullptr) {
    VQLOG(LOG_W, "Initializing oesisprxy-fpn error<%s>", missing.c_str());
    return false;
  }
  v4Proxy_ = create();
  if (v4Proxy_ == nullptr) return false;
  if (!v4Proxy_->Initialize(dir.c_str())) {
    v4Delete_(v4Proxy_);
    v4Proxy_ = nullptr;
    return false;
  }
  VQLOG(LOG_D, "OESISPrxy Inited");
  v4Loaded_ = true;
  // A library without the entry point speaks the oldest interface, whatever
  // an earlier library said.
  classVersionV4_ = 0;
  // The version is read only after Initialize succeeded.
  if (auto version = reinterpret_cast<GetClassVersionV4Fn>(dlsym(v4Library_, "GetClassVersionV4")))
    classVersionV4_ = version();
  return true;
}

void OPSWATManager::UnInit() {
  if (baseLibrary_ != nullptr) {
    if (baseLoaded_) {
      // Release runs before the deleter, and only when loaded, since baseProxy_ is null otherwise.
      baseProxy_->Release();
      baseDelete_(baseProxy_);
      baseProxy_ = nullptr;
      baseLoaded_ = false;
      VQLOG(LOG_D, "OESISPrxy DeInited");
    }
    // dlclose comes after the deleter, whose code lives in the library.
    dlclose(baseLibrary_);
    baseLibrary_ = nullptr;
    baseDelete_ = nullptr;
    close(baseFd_);
    baseFd_ = -1;
  }
  // UnInit also tears down the V4 library, so the destructor clears both.
  UnInitV4();
}

void OPSWATManager::UnInitV4() {
  if (v4Library_ == nullptr) return;
  if (v4Loaded_) {
    v4Proxy_->Release();
    v4Delete_(v4Proxy_);
    v4Proxy_ = nullptr;
    v4Loaded_ = false;
    VQLOG(LOG_D, "OESISPrxy DeInited");
  }
  dlclose(v4Library_);
  v4Library_ = nullptr;
  v4Delete_ = nullptr;
  close(v4Fd_);
  v4Fd_ = -1;
}

bool OPSWATManager::EvaluateBase(Literal* rule, int slot) {
  // When loading fails, rule->result is left unwritten and true is still returned.
  if (!Init()) return true;
  std::vector<std::string> fields = SplitFields(rule->param, ',');
  switch (slot) {
    // Slot 4 is antivirus and 5 antispyware; any other slot, 6 included, is firewall.
    case 4: rule->result = baseProxy_->CheckAntiVirus(fields); break;
    case 5: rule->result = baseProxy_->CheckAntiSpyware(fields); break;
    default: rule->result = baseProxy_->CheckFirewall(fields); break;
  }
  return true;
}

bool OPSWATManager::EvaluateV4(Literal* rule, int32_t kind) {
  if (!InitV4()) return true;
  // Version 2 and later take kind and the raw parameter text. Older versions get fields with kind
  // first: kind 2 with param "a,b" gives {"2","a","b"}.
  if (classVersionV4_ >= 2) {
    rule->result = v4Proxy_->Check(kind, rule->param.c_str());
    return true;
  }
  std::vector<std::string> fields{std::to_string(kind)};
  for (auto& field : SplitFields(rule->param, ',')) fields.push_back(std::move(field));
  rule->result = v4Proxy_->CheckLegacy(fields);
  return true;
}

bool OPSWATManager::EvaluateOpswat(Literal* rule) {
  switch (rule->type) {
    case LT_OPSWATAV: return EvaluateBase(rule, 4);   // EvaluateAV
    case LT_OPSWATAS: return EvaluateBase(rule, 5);   // EvaluateAS
    case LT_OPSWATPFW: return EvaluateBase(rule, 6);  // EvaluatePFW
    case LT_OPSWATAM4: return EvaluateV4(rule, 1);    // EvaluateAM4
    case LT_OPSWATPFW4: return EvaluateV4(rule, 2);   // EvaluatePFW4
    default:
      // Unknown types are only logged and count as handled.
      VQLOG(LOG_I, "Unhandled OESIS-LT[%u]", static_cast<unsigned>(rule->type));
      return true;
  }
}

void OPSWATManager::OesisLogFunc(int level, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  // vsnprintf truncates to 1023 characters plus the terminator.
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  // Levels from the library are clamped to the range LOG_E to LOG_P before the Logger is asked.
  if (level < LOG_E) level = LOG_E;
  if (level > LOG_P) level = LOG_P;
  // The text passes through "%s", so a '%' in it is not read as a format again.
  if (Logger::IsOn(level)) Logger::Instance().Write(level, "%s", text);
}
