// Runs the daemon start as the program does. Modes (first argument after the
// options): "ok" re-executes and records the daemon's command line in OUT;
// "child-dies" ends the child at once; "bad-exec" executes a missing file.
// The daemon also records where its standard output goes in OUT.stdout.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "common/apputil.h"

namespace {
const char* g_mode = "ok";
void Child(int32_t, int, char**) {
  if (!strcmp(g_mode, "child-dies")) _exit(5);
}
}  // namespace

int main(int argc, char** argv) {
  AppUtil& app = AppUtil::Instance();
  app.DropPrivileges();
  app.Init("daemon_probe", "1.0.0", argc, argv);
  const char* out = getenv("QV_PROBE_OUT");
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] != '-') g_mode = argv[i];
  if (!strcmp(g_mode, "bad-exec")) app.progPath = "/nonexistent/daemon_probe";
  if (app.daemon) {
    if (!app.Daemonize(nullptr, Child)) return 3;
    return 4;  // not reached: parent exits, child executes
  }
  // The daemon itself: record what it was started with, then linger a little.
  if (out) {
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    // Where the daemon's standard output went.
    char target[4096] = {};
    if (readlink("/proc/self/fd/1", target, sizeof(target) - 1) < 0) strcpy(target, "?");
    std::ofstream(std::string(out) + ".stdout") << target;
    std::ofstream(std::string(out) + ".tmp", std::ios::binary) << args;
    rename((std::string(out) + ".tmp").c_str(), out);
  }
  sleep(1);
  return 0;
}
