#include "Linux/hostchange.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "Linux/hostfiles.h"
#include "common/apputil.h"
#include "common/hostpaths.h"
#include "common/log.h"
#include "common/uniquefd.h"

namespace {
thread_local int tDepth = 0;

std::mutex& PathLock() {
  static std::mutex lock;
  return lock;
}
std::string& PathValue() {
  static std::string path;
  return path;
}
// Routes belong to a network namespace: one journal per namespace, so a
// daemon in a test namespace never replays (or clears) the host's.
std::string DefaultJournal() {
  struct stat st {};
  std::string ns = stat(HostPaths::Proc("self/ns/net").c_str(), &st) == 0
                       ? "-" + std::to_string(static_cast<unsigned long>(st.st_ino))
                       : "";
  return "/run/QuorvaneConnect" + ns + ".journal";
}
constexpr size_t kMaxJournalBytes = 1 << 20;
}  // namespace

RaisedBracket::RaisedBracket() {
  ok_ = tDepth > 0 || AppUtil::Instance().RestorePrivileges();
  ++tDepth;
}

RaisedBracket::~RaisedBracket() {
  if (--tDepth == 0) AppUtil::Instance().DropPrivileges();
}

int RaisedBracket::Depth() { return tDepth; }

HostJournal& HostJournal::Instance() {
  static HostJournal journal;
  return journal;
}

void HostJournal::SetPath(const std::string& path) {
  std::lock_guard<std::mutex> guard(PathLock());
  PathValue() = path;
}

std::string HostJournal::Path() {
  std::lock_guard<std::mutex> guard(PathLock());
  return PathValue().empty() ? DefaultJournal() : PathValue();
}

bool HostJournal::WriteLocked() {
  const std::string path = Path();
  if (entries_.empty()) return hostfiles::Remove(path) == 0;
  std::string text;
  for (const auto& e : entries_) text += e + "\n";
  int rc = hostfiles::AtomicWrite(path, text, 0600);
  if (rc < 0) VQLOG(LOG_W, "journal[%s] error<%s>", path.c_str(), strerror(-rc));
  return rc == 0;
}

bool HostJournal::Add(const std::string& entry) {
  std::lock_guard<std::mutex> guard(lock_);
  entries_.push_back(entry);
  if (WriteLocked()) return true;
  entries_.pop_back();
  return false;
}

bool HostJournal::AddAll(const std::vector<std::string>& entries) {
  std::lock_guard<std::mutex> guard(lock_);
  const size_t before = entries_.size();
  entries_.insert(entries_.end(), entries.begin(), entries.end());
  if (WriteLocked()) return true;
  entries_.resize(before);
  return false;
}

void HostJournal::Remove(const std::string& entry) { RemoveAll({entry}); }

void HostJournal::RemoveAll(const std::vector<std::string>& entries) {
  std::lock_guard<std::mutex> guard(lock_);
  bool changed = false;
  for (const auto& entry : entries) {
    auto it = std::find(entries_.begin(), entries_.end(), entry);
    if (it == entries_.end()) continue;
    entries_.erase(it);
    changed = true;
  }
  if (changed) WriteLocked();
}

std::vector<std::string> HostJournal::ReadLeftOver() {
  std::vector<std::string> out;
  const std::string path = Path();
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.IsValid()) return out;
  struct stat st {};
  // Only a file that the privileged side alone could have written is
  // trusted: it names routes that will be deleted.
  if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & 022) != 0 || st.st_size > static_cast<off_t>(kMaxJournalBytes)) {
    VQLOG(LOG_W, "journal[%s] not trusted, ignored", path.c_str());
    return out;
  }
  std::string text;
  if (hostfiles::ReadFile(path, &text) < 0) return out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.emplace_back(text, start, end - start);
    start = end + 1;
  }
  return out;
}

void HostJournal::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  entries_.clear();
  hostfiles::Remove(Path());
}

std::vector<std::string> HostJournal::Entries() {
  std::lock_guard<std::mutex> guard(lock_);
  return entries_;
}
