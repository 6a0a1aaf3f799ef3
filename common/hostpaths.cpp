/*
 * Builds host file paths from four replaceable roots that share one mutex-guarded set. Readers
 * join a root with a relative part, and setters swap a root or restore its default.
 */
#include "common/hostpaths.h"

#include <mutex>

namespace {
struct Roots {
  std::mutex lock;
  std::string etc = "/etc", proc = "/proc", sys = "/sys", dev_input = "/dev/input";
};

Roots& GetRoots() {
  static Roots roots;
  return roots;
}

// The root is read under the lock, so a concurrent Set cannot change it mid-copy. Etc("passwd")
// and Etc("/passwd") both give "/etc/passwd", and Etc("") gives "/etc".
std::string Join(std::string& root, const std::string& rest) {
  std::lock_guard<std::mutex> guard(GetRoots().lock);
  if (rest.empty()) return root;
  return rest.front() == '/' ? root + rest : root + "/" + rest;
}

void Set(std::string& root, const std::string& value, const char* fallback) {
  std::lock_guard<std::mutex> guard(GetRoots().lock);
  // An empty value restores the fallback, so a root never becomes empty.
  root = value.empty() ? fallback : value;
}
}  // namespace

namespace HostPaths {
std::string Etc(const std::string& rest) { return Join(GetRoots().etc, rest); }
std::string Proc(const std::string& rest) { return Join(GetRoots().proc, rest); }
std::string Sys(const std::string& rest) { return Join(GetRoots().sys, rest); }
std::string DevInput(const std::string& rest) { return Join(GetRoots().dev_input, rest); }
void SetEtcRoot(const std::string& root) { Set(GetRoots().etc, root, "/etc"); }
void SetProcRoot(const std::string& root) { Set(GetRoots().proc, root, "/proc"); }
void SetSysRoot(const std::string& root) { Set(GetRoots().sys, root, "/sys"); }
void SetDevInputRoot(const std::string& root) { Set(GetRoots().dev_input, root, "/dev/input"); }
}  // namespace HostPaths
