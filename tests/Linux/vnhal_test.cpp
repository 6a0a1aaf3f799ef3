// The HAL system-UUID reader against a stand-in libhal.so.1 built by the tests.
#include "Linux/vnhal.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "Linux/linux_support.h"
#include "Linux/osimpl.h"
#include "common/hostpaths.h"

namespace {
// Built under QV_BINARY_DIR; SetUp skips every fixture test when this file cannot be read.
const std::string kStandIn = std::string(QV_BINARY_DIR) + "/halstandin/libhal.so.1";

class VnHalTest : public testing::Test {
 protected:
  void SetUp() override {
    if (access(kStandIn.c_str(), R_OK) != 0) GTEST_SKIP() << "stand-in not built: " << kStandIn;
    VnHal::SetLibraryName(kStandIn);
  }
  void TearDown() override {
    // Resets the library name and the mode variable so later tests see neither.
    VnHal::SetLibraryName("");
    unsetenv("QV_HAL_MODE");
  }
  // Objects the stand-in made and the reader did not release.
  static int Leaks() {
    // RTLD_NOLOAD yields a handle only when the library is already loaded, so asking never loads
    // it; 0 when not loaded, -1 when the counter symbol is missing, and dlclose drops the
    // reference NOLOAD took.
    void* h = dlopen(kStandIn.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h) return 0;
    auto fn = reinterpret_cast<int (*)()>(dlsym(h, "qv_hal_standin_leaks"));
    int n = fn ? fn() : -1;
    dlclose(h);
    return n;
  }
};

TEST_F(VnHalTest, ReadsTheUuid) {
  VnHal hal;
  ASSERT_TRUE(hal.Open());
  // A second Open on a loaded instance still succeeds.
  EXPECT_TRUE(hal.Open());  // already loaded
  std::string uuid;
  EXPECT_TRUE(hal.GetSytemUUID(&uuid));
  // The text comes back exactly as the library gave it, spaces and newline included.
  EXPECT_EQ(uuid, "  hal-uuid-0042\n");  // trimmed by the serial, not here
  EXPECT_EQ(Leaks(), 0);
  hal.Close();
  EXPECT_FALSE(hal.IsLoaded());
  EXPECT_FALSE(hal.GetSytemUUID(&uuid));
}

// QV_HAL_MODE makes the library fail at one step; the call must fail, leave the output untouched,
// log that step's message after the "GetSytemUUID - " prefix, and release every object made.
TEST_F(VnHalTest, EveryFailingStepIsLoggedAndCleanedUp) {
  struct {
    const char* mode;
    const char* logged;  // nullptr: fails without a message
  } const cases[] = {
      {"nobus", "dbus_bus_get con failed error<org.freedesktop.DBus.Error.NoServer: no system bus>"},
      {"noinit", "ctx_init failed, hald not running ? error<org.freedesktop.Hal.Error: hald gone>"},
      {"nodevice", nullptr},
      {"inttype", "Unhandled hal property type<105>"},
      {"nullstr", "device_get_property_string null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Overwrite is set, so each case replaces the previous mode.
    setenv("QV_HAL_MODE", c.mode, 1);
    qvtest::LogCapture log;
    VnHal hal;
    ASSERT_TRUE(hal.Open());
    std::string uuid = "unchanged";
    EXPECT_FALSE(hal.GetSytemUUID(&uuid));
    EXPECT_EQ(uuid, "unchanged");
    if (c.logged) {
      EXPECT_TRUE(log.Contains(std::string("GetSytemUUID - ") + c.logged)) << log.Text();
    }
    EXPECT_EQ(Leaks(), 0);
  }
}

TEST_F(VnHalTest, SerialFallsBackToHal) {
  // With an empty system root no firmware identity can be read, so GetOSSerial reaches HAL and
  // returns the trimmed uuid.
  qvtest::ScratchDir sys;  // no firmware identity files at all
  HostPaths::SetSysRoot(sys.Path());
  OSUtil os{OSUtil::NoHostFacts{}};
  os.ApplyUname("Linux", "6.1", "n", "x86_64");
  std::string serial;
  EXPECT_TRUE(os.GetOSSerial(&serial));
  EXPECT_EQ(serial, "hal-uuid-0042");
  HostPaths::SetSysRoot("");
}

TEST(VnHalMissing, DlopenFailsCleanly) {
  VnHal::SetLibraryName("/nonexistent/libhal.so.1");
  qvtest::LogCapture log;
  VnHal hal;
  EXPECT_FALSE(hal.Open());
  EXPECT_FALSE(hal.IsLoaded());
  EXPECT_TRUE(log.Contains("Open hallib</nonexistent/libhal.so.1> call<dlopen> error<")) << log.Text();
  std::string uuid;
  EXPECT_FALSE(hal.GetSytemUUID(&uuid));
  // A library without the entry points names the first missing one.
  VnHal::SetLibraryName("libc.so.6");
  VnHal other;
  EXPECT_FALSE(other.Open());
  EXPECT_TRUE(log.Contains("call<dlsym dbus_error_init>")) << log.Text();
  VnHal::SetLibraryName("");
}

}  // namespace
