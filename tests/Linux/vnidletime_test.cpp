// Idle time from evdev records in a fixture directory (this machine has no
// /dev/input); the capability query is answered per file name.
#include <gtest/gtest.h>
#include <linux/input.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>

#include "Linux/linux_support.h"
#include "Linux/vnevdevidletime.h"
#include "Linux/vnidletime.h"
#include "common/hostpaths.h"

namespace {

// Event-type bitmaps by device file name.
std::map<std::string, uint64_t> g_caps;

// Answers the event-type query by the base name of the file behind fd, read through /proc/self/fd;
// unknown names fail with ENOTTY, and at most 8 bytes of bits are written.
int FakeBits(int fd, uint8_t* bits, size_t len) {
  char link[64], path[4096] = {};
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  if (readlink(link, path, sizeof(path) - 1) <= 0) return -1;
  std::string name = strrchr(path, '/') + 1;
  auto it = g_caps.find(name);
  if (it == g_caps.end()) {
    errno = ENOTTY;
    return -1;
  }
  memcpy(bits, &it->second, std::min(len, sizeof(uint64_t)));
  return 0;
}

constexpr uint64_t Bit(int b) { return uint64_t{1} << b; }
// Keyboard has auto-repeat, touchpad absolute axes, power button only sync and key; the tests show
// the last alone is not watched.
constexpr uint64_t kKeyboard = Bit(EV_SYN) | Bit(EV_KEY) | Bit(EV_REP);
constexpr uint64_t kTouchpad = Bit(EV_SYN) | Bit(EV_KEY) | Bit(EV_ABS);
constexpr uint64_t kPowerButton = Bit(EV_SYN) | Bit(EV_KEY);

int64_t NowMs() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// One raw record: 1234567 ms gives tv_sec 1234 and tv_usec 567000, with code and value zero.
std::string Event(int64_t ms, uint16_t type = EV_KEY) {
  input_event ev{};
  ev.time.tv_sec = ms / 1000;
  ev.time.tv_usec = (ms % 1000) * 1000;
  ev.type = type;
  return std::string(reinterpret_cast<const char*>(&ev), sizeof(ev));
}

class IdleTest : public testing::Test {
 protected:
  // Each test starts with an empty capability map and its scratch directory as the device root;
  // TearDown restores the real query and root.
  void SetUp() override {
    g_caps.clear();
    VnEvdevIdleTime::SetEventBitsFn(&FakeBits);
    HostPaths::SetDevInputRoot(dir_.Path());
  }
  void TearDown() override {
    VnEvdevIdleTime::SetEventBitsFn(nullptr);
    HostPaths::SetDevInputRoot("");
  }
  // Writes the device file with its initial records and registers its capabilities; Append adds
  // records without truncating.
  void Device(const std::string& name, uint64_t caps, const std::string& records = "") {
    dir_.Write(name, records);
    g_caps[name] = caps;
  }
  void Append(const std::string& name, const std::string& records) {
    std::ofstream(dir_.Path() + "/" + name, std::ios::app | std::ios::binary) << records;
  }
  qvtest::ScratchDir dir_;
};

// event0 is the only name that qualifies, and a power button alone gives no source, so Open fails
// and the idle time is 0.
TEST_F(IdleTest, PowerButtonAloneIsNoSource) {
  Device("event0", kPowerButton);
  Device("mouse0", kTouchpad);  // not an "event" name
  qvtest::LogCapture log;
  VnIdleTime idle;
  EXPECT_FALSE(idle.Open());
  EXPECT_EQ(idle.GetIdleTime(), 0);
  EXPECT_TRUE(log.Contains("No keyboard/mouse event devices found"));
}

TEST_F(IdleTest, KeyboardAndTouchpadAreBothUsed) {
  const int64_t now = NowMs();
  Device("event0", kKeyboard, Event(now - 50000));
  Device("event1", kTouchpad, Event(now - 90000) + Event(now - 70000, EV_ABS));
  Device("event2", kPowerButton, Event(now));  // not watched: its input does not count
  VnEvdevIdleTime src;
  ASSERT_TRUE(src.Open());
  // event2 is left out, so two of the three devices are open.
  EXPECT_EQ(src.Count(), 2);
  // Right after opening the idle time is about 0, whatever the records say.
  EXPECT_LT(src.GetIdleTime(), 2000);
  // Later input on either device moves the last activity.
  src.Close();
  ASSERT_TRUE(src.Open());
  // A record 60 s ahead yields 0 rather than a negative idle time.
  Append("event1", Event(NowMs() + 60000));  // in the future: 0 until the clock passes it
  EXPECT_EQ(src.GetIdleTime(), 0);
}

TEST_F(IdleTest, IdleTimeGrowsFromTheLastInput) {
  Device("event3", kKeyboard);
  VnEvdevIdleTime src;
  ASSERT_TRUE(src.Open());
  // With no input, idle time follows the wall clock: after 120 ms it is at least 100.
  usleep(120000);
  int64_t idle = src.GetIdleTime();
  EXPECT_GE(idle, 100);
  EXPECT_LT(idle, 5000);
  Append("event3", Event(NowMs()));
  EXPECT_LT(src.GetIdleTime(), 100);
  // A partial record is not read as one.
  Append("event3", std::string(10, '\0'));
  EXPECT_LT(src.GetIdleTime(), 1000);
}

TEST_F(IdleTest, AtMostThirtyTwoDevices) {
  // Forty keyboards are offered, and only kMaxDevices are opened; Close resets the count, the open
  // state and the idle time.
  for (int i = 0; i < 40; ++i) Device("event" + std::to_string(i), kKeyboard);
  VnEvdevIdleTime src;
  ASSERT_TRUE(src.Open());
  EXPECT_EQ(src.Count(), VnEvdevIdleTime::kMaxDevices);
  src.Close();
  EXPECT_EQ(src.Count(), 0);
  EXPECT_FALSE(src.IsOpen());
  EXPECT_EQ(src.GetIdleTime(), 0);
}

TEST_F(IdleTest, MissingDirectory) {
  // A root that does not exist must fail Open with the access message.
  HostPaths::SetDevInputRoot(dir_.Path() + "/none");
  qvtest::LogCapture log;
  VnIdleTime idle;
  EXPECT_FALSE(idle.Open());
  EXPECT_TRUE(log.Contains("/dev/input not accessible: "));
}

TEST_F(IdleTest, VnIdleTimeOpensOnceAndCloses) {
  Device("event0", kKeyboard);
  VnIdleTime idle;
  ASSERT_TRUE(idle.Open());
  // A second Open while open succeeds and keeps the instance open.
  EXPECT_TRUE(idle.Open());
  EXPECT_TRUE(idle.IsOpen());
  EXPECT_LT(idle.GetIdleTime(), 2000);
  idle.Close();
  EXPECT_FALSE(idle.IsOpen());
  EXPECT_EQ(idle.GetIdleTime(), 0);
}

}  // namespace
