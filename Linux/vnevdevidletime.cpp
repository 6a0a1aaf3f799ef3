/*
 * Measures user idle time by holding non-blocking descriptors on input event devices and reading
 * the timestamps of whatever events have queued since the last query. Open scans the device
 * directory once and keeps the descriptors whose event-type bitmap shows keys plus motion or
 * repeat. GetIdleTime drains each of them and keeps the newest timestamp in lastActivity_, and
 * Close releases all of them. The bitmap query goes through an atomic function pointer that tests
 * can replace.
 */
#include "Linux/vnevdevidletime.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "common/hostpaths.h"
#include "common/log.h"
#include "common/spanreader.h"

namespace {
constexpr size_t kEventSize = 24;  // struct input_event on 64-bit Linux
static_assert(sizeof(input_event) == kEventSize, "64-bit input_event");

int IoctlEventBits(int fd, uint8_t* bits, size_t len) {
  return ioctl(fd, EVIOCGBIT(0, len), bits) < 0 ? -1 : 0;
}

std::atomic<VnEvdevIdleTime::EventBitsFn> g_eventBits{&IoctlEventBits};

// Byte bit/8, bit bit%8: EV_KEY (1) is bit 1 of byte 0; the eight bytes cover event types 0 to 63.
bool HasBit(const uint8_t* bits, int bit) { return (bits[bit / 8] >> (bit % 8)) & 1; }

int64_t NowMs() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}
}  // namespace

void VnEvdevIdleTime::SetEventBitsFn(EventBitsFn fn) {
  g_eventBits.store(fn ? fn : &IoctlEventBits);
}

VnEvdevIdleTime::VnEvdevIdleTime() {
  for (int& fd : fds_) fd = -1;
}

VnEvdevIdleTime::~VnEvdevIdleTime() { Close(); }

bool VnEvdevIdleTime::Open() {
  if (open_) return true;
  const std::string root = HostPaths::DevInput();
  DIR* dir = opendir(root.c_str());
  if (dir == nullptr) {
    VQLOG(LOG_W, "/dev/input not accessible: %s", strerror(errno));
    return false;
  }
  EventBitsFn eventBits = g_eventBits.load();
  // Stops at kMaxDevices because fds_ has that many slots; entries not named "event..." are
  // skipped.
  while (count_ < kMaxDevices) {
    dirent* de = readdir(dir);
    if (de == nullptr) break;
    if (strncmp(de->d_name, "event", 5) != 0) continue;
    std::string path = root + "/" + de->d_name;
    if (path.size() > 63) continue;
    // O_NONBLOCK lets GetIdleTime drain until EAGAIN instead of blocking on a quiet device.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      VQLOG(LOG_D, "open<%s>: %s", path.c_str(), strerror(errno));
      continue;
    }
    uint8_t bits[8] = {};
    bool usable = eventBits(fd, bits, sizeof(bits)) == 0 && HasBit(bits, EV_KEY) &&
                  (HasBit(bits, EV_REL) || HasBit(bits, EV_ABS) || HasBit(bits, EV_REP));
    if (!usable) {
      close(fd);
      continue;
    }
    fds_[count_++] = fd;
    VQLOG(LOG_D, "Opened %s (fd %d)", path.c_str(), fd);
  }
  closedir(dir);
  if (count_ == 0) {
    VQLOG(LOG_W, "No keyboard/mouse event devices found");
    return false;
  }
  open_ = true;
  // Idle time counts from the moment of opening until the first event is read.
  lastActivity_ = NowMs();
  return true;
}

int64_t VnEvdevIdleTime::GetIdleTime() {
  if (!open_) return 0;
  uint8_t record[kEventSize];
  for (int i = 0; i < count_; ++i) {
    if (fds_[i] < 0) continue;
    for (;;) {
      ssize_t n = read(fds_[i], record, sizeof(record));
      if (n == static_cast<ssize_t>(sizeof(record))) {
        SpanReader r(record, sizeof(record));
        uint64_t sec = 0, usec = 0;
        r.ReadU64LE(&sec);
        r.ReadU64LE(&usec);
        // The first two 64-bit fields of a record are its timestamp in seconds and microseconds,
        // turned into milliseconds on the same scale as NowMs.
        int64_t ms = static_cast<int64_t>(sec) * 1000 + static_cast<int64_t>(usec) / 1000;
        if (ms > lastActivity_) lastActivity_ = ms;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // A short read also ends draining; only a real error closes the device, leaving its slot at
      // -1 while count_ stays unchanged.
      if (n < 0 && errno != EAGAIN) {
        VQLOG(LOG_D, "read fd<%d>: %s \xE2\x80\x94 closing", fds_[i], strerror(errno));
        close(fds_[i]);
        fds_[i] = -1;
      }
      break;
    }
  }
  int64_t now = NowMs();
  // E.g. a last activity of 1000 and now of 4500 give 3500; a timestamp ahead of the clock gives 0
  // instead of a negative value.
  return lastActivity_ < now ? now - lastActivity_ : 0;
}

void VnEvdevIdleTime::Close() {
  for (int i = 0; i < count_; ++i) {
    if (fds_[i] != -1) close(fds_[i]);
    fds_[i] = -1;
  }
  count_ = 0;
  open_ = false;
}
