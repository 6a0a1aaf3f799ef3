// The process list and the machine serial.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "Linux/linux_support.h"
#include "Linux/osimpl.h"
#include "Linux/vnhal.h"
#include "common/hostpaths.h"
#include "common/log.h"

namespace {

// Restores the host paths a test pointed elsewhere.
struct PathGuard {
  ~PathGuard() {
    HostPaths::SetProcRoot("");
    HostPaths::SetSysRoot("");
    VnHal::SetLibraryName("");
  }
};

bool Has(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

TEST(GetProcessList, ListsAChildByItsProgram) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // argv[0] with a space: listed up to the space, as the first word.
    execl("/bin/sleep", "/bin/qv sleeper", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::vector<std::string> list;
  bool found = false;
  for (int i = 0; i < 100 && !found; ++i) {  // until the exec has happened
    list.clear();
    ASSERT_TRUE(OSUtil::GetProcessList(&list));
    found = Has(list, "/bin/qv");
    if (!found) usleep(20000);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(found);
  EXPECT_GT(list.size(), 1u);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  EXPECT_STRNE(cwd, "/proc");  // the working directory was never moved
}

TEST(GetProcessList, FixtureProcNamesFromCmdlineOrStat) {
  PathGuard guard;
  qvtest::ScratchDir proc;
  proc.Write("101/cmdline", std::string("/usr/bin/app\0--flag\0", 20));
  proc.Write("101/stat", "101 (app) S 1");
  proc.Write("102/cmdline", "");  // a kernel thread
  proc.Write("102/stat", "102 (kworker/0:1) I 2");
  proc.Write("103/cmdline", "");
  proc.Write("103/stat", "103 (Web Content) S 1");
  proc.Write("104/cmdline", "");
  proc.Write("104/stat", "104 (a) b (c)) R 1");  // a name with parentheses
  proc.Write("105/cmdline", std::string("\0\0", 2));  // argv cleared: use stat
  proc.Write("105/stat", "105 (daemon) S 1");
  proc.Write("106/cmdline", std::string(300, 'x'));
  proc.Write("sys/cmdline", "not a process");
  proc.Write("107/stat", "garbage");  // no cmdline, a malformed stat: nothing
  HostPaths::SetProcRoot(proc.Path());
  std::vector<std::string> list;
  ASSERT_TRUE(OSUtil::GetProcessList(&list));
  std::sort(list.begin(), list.end());
  std::vector<std::string> expected = {"/usr/bin/app", "Web Content", "a) b (c)", "daemon",
                                       "kworker/0:1", std::string(255, 'x')};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(list, expected);

  HostPaths::SetProcRoot(proc.Path() + "/missing");
  std::vector<std::string> none;
  EXPECT_FALSE(OSUtil::GetProcessList(&none));
  EXPECT_TRUE(none.empty());
}

TEST(GetOSSerial, SourcesInOrderTrimmedAndCached) {
  PathGuard guard;
  VnHal::SetLibraryName("/nonexistent/libhal.so.1");
  qvtest::ScratchDir sys;
  HostPaths::SetSysRoot(sys.Path());
  sys.Write("firmware/devicetree/base/serial-number", std::string("dt-serial\0", 10));

  struct {
    const char* machine;
    const char* dmi;  // nullptr: no file
    const char* expect;
  } const cases[] = {
      {"x86_64", " 4c4c4544-0042\n", "4c4c4544-0042"},
      {"x86_64", nullptr, ""},             // the device tree is not consulted
      {"aarch64", nullptr, "dt-serial"},   // its trailing NUL removed
      {"aarch64", "dmi-first\n", "dmi-first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.machine) + " " + (c.dmi ? c.dmi : "none"));
    std::string dmi = sys.Path() + "/class/dmi/id/product_uuid";
    unlink(dmi.c_str());
    if (c.dmi) sys.Write("class/dmi/id/product_uuid", c.dmi);
    OSUtil os{OSUtil::NoHostFacts{}};
    os.ApplyUname("Linux", "6.1", "n", c.machine);
    std::string serial = "old";
    // At the debug level too, the log says that a serial was found, not which.
    const int level = Logger::Instance().GetLogLevel();
    Logger::Instance().SetLogLevel(LOG_D);
    testing::internal::CaptureStdout();
    EXPECT_EQ(os.GetOSSerial(&serial), *c.expect != '\0');
    const std::string logged = testing::internal::GetCapturedStdout();
    Logger::Instance().SetLogLevel(level);
    EXPECT_EQ(serial, c.expect);
    if (*c.expect) {
      EXPECT_EQ(logged.find(c.expect), std::string::npos) << logged;
    }
    EXPECT_NE(logged.find("serial found<"), std::string::npos) << logged;
    if (*c.expect) {
      // Cached: a second call reads no file.
      unlink(dmi.c_str());
      std::string again;
      EXPECT_TRUE(os.GetDeviceSerial(&again));
      EXPECT_EQ(again, c.expect);
    }
  }
  // A directory where the file should be is not a source.
  sys.Write("class/dmi/id/product_uuid/x", "1");
  OSUtil os{OSUtil::NoHostFacts{}};
  os.ApplyUname("Linux", "6.1", "n", "x86_64");
  std::string serial;
  EXPECT_FALSE(os.GetOSSerial(&serial));
}

}  // namespace
