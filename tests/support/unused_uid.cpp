#include "support/unused_uid.h"

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

namespace qvtest {
namespace {
// Every real, effective, saved and file-system uid some process holds.
std::set<uid_t> UidsInUse() {
  std::set<uid_t> used;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return used;
  while (struct dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    std::ifstream status(std::string("/proc/") + entry->d_name + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Uid:", 0) != 0) continue;
      unsigned ids[4];
      if (sscanf(line.c_str(), "Uid: %u %u %u %u", &ids[0], &ids[1], &ids[2], &ids[3]) == 4)
        used.insert(ids, ids + 4);
      break;
    }
  }
  closedir(proc);
  return used;
}
}  // namespace

uid_t UnusedUid() {
  const std::set<uid_t> used = UidsInUse();
  // Spread the start so that tests running at the same time rarely pick the
  // same uid; either way a picked uid has no process yet.
  const uid_t start = 61000 + static_cast<uid_t>(getpid() % 3000);
  for (uid_t i = 0; i < 3000; ++i) {
    const uid_t uid = 61000 + (start - 61000 + i) % 3000;
    if (used.count(uid) == 0 && getpwuid(uid) == nullptr) return uid;
  }
  return static_cast<uid_t>(-1);
}

}  // namespace qvtest
