// Reports the effective user id around the privilege bracket, as the kernel
// shows it in /proc/self/status. Installed set-user-id root by the test.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "common/apputil.h"

namespace {
std::string EffectiveUid() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) == 0) {
      unsigned real, effective;
      if (sscanf(line.c_str(), "Uid: %u %u", &real, &effective) == 2) return std::to_string(effective);
    }
  }
  return "?";
}
}  // namespace

int main() {
  AppUtil& app = AppUtil::Instance();
  if (!app.DropPrivileges()) return 2;
  printf("outside=%s\n", EffectiveUid().c_str());
  if (!app.RestorePrivileges()) return 3;
  printf("inside=%s\n", EffectiveUid().c_str());
  // A second thread's bracket must wait for ours to end.
  std::atomic<bool> ours_ended{false}, waited{false};
  std::thread other([&] {
    app.RestorePrivileges();
    waited = ours_ended.load();
    app.DropPrivileges();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ours_ended = true;
  app.DropPrivileges();
  other.join();
  printf("after=%s\n", EffectiveUid().c_str());
  printf("serialised=%d\n", waited.load() ? 1 : 0);
  return 0;
}
