// Reports the effective user id around the privilege bracket, as the kernel
// shows it per thread in /proc/self/task/TID/status. Installed set-user-id root
// by the test; the first argument is a directory the calling user may write.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "common/apputil.h"
#include "common/vqthread.h"

namespace {
pid_t Tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The effective uid of one thread of this process.
std::string EffectiveUid(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) == 0) {
      unsigned real, effective;
      if (sscanf(line.c_str(), "Uid: %u %u", &real, &effective) == 2) return std::to_string(effective);
    }
  }
  return "?";
}

// The owner of a file the calling thread creates now.
std::string CreatedOwner(const std::string& path) {
  unlink(path.c_str());
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) return "open-failed";
  fclose(f);
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? std::to_string(st.st_uid) : "?";
}

std::atomic<pid_t> g_started{0};
int64_t Report(void*) {
  g_started = Tid();
  return std::stoll(EffectiveUid(Tid()) == "?" ? "-1" : EffectiveUid(Tid()));
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 9;
  const std::string dir = argv[1];
  AppUtil& app = AppUtil::Instance();
  if (!app.DropPrivileges()) return 2;
  const pid_t mainTid = Tid();
  printf("outside=%s\n", EffectiveUid(mainTid).c_str());
  if (!app.RestorePrivileges()) return 3;
  printf("inside=%s\n", EffectiveUid(mainTid).c_str());
  // A thread started from inside the bracket runs as the user.
  VQThread thread(&Report, nullptr, nullptr, nullptr, "probe");
  if (!thread.Start()) return 4;
  thread.Join();
  printf("started_in_bracket=%lld\n", static_cast<long long>(thread.GetResult()));
  app.DropPrivileges();

  // While a second thread holds the bracket, this thread stays the user's:
  // what it creates belongs to the user.
  std::atomic<bool> raised{false}, done{false};
  std::atomic<pid_t> otherTid{0};
  std::thread other([&] {
    otherTid = Tid();
    raised = app.RestorePrivileges();
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    app.DropPrivileges();
  });
  for (int i = 0; i < 2000 && !raised; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  printf("other_inside=%s\n", EffectiveUid(otherTid).c_str());
  printf("main_while_other_holds=%s\n", EffectiveUid(mainTid).c_str());
  printf("file_owner=%s\n", CreatedOwner(dir + "/created-by-main").c_str());
  done = true;
  other.join();
  printf("after=%s\n", EffectiveUid(mainTid).c_str());
  return 0;
}
