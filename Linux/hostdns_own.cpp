// The record of this process's own changes of resolv.conf (HostDns::OwnChange).
#include <mutex>

#include "Linux/hostdns.h"

namespace {

// One record for the whole process, read and changed only under its mutex: each OwnChange counts
// itself in on construction and out on destruction, and OwnChanges and IsLeftByUs read it.
struct OwnRecord {
  std::mutex lock;
  // A count rather than a flag, so changes that overlap on several threads keep the odd bit until
  // the last one ends.
  int underWay = 0;
  uint64_t ended = 0;
  bool left = false;  // the last change put a file there
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec mtime {};
  off_t size = 0;
};

OwnRecord& Record() {
  static OwnRecord record;
  return record;
}

}  // namespace

HostDns::OwnChange::OwnChange() {
  OwnRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  ++r.underWay;
}

HostDns::OwnChange::~OwnChange() {
  struct stat st {};
  if (left_) st = *left_;
  OwnRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  // Each ended change replaces the identity; one without Leaves clears left, so no stat matches.
  r.left = left_.has_value();
  r.dev = st.st_dev;
  r.ino = st.st_ino;
  r.mtime = st.st_mtim;
  r.size = st.st_size;
  --r.underWay;
  ++r.ended;
}

uint64_t HostDns::OwnChanges() {
  OwnRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  // Example: two changes ended and one under way give 2*2+1 = 5.
  return r.ended * 2 + (r.underWay > 0 ? 1 : 0);
}

bool HostDns::IsLeftByUs(const struct stat& st) {
  OwnRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.left && st.st_dev == r.dev && st.st_ino == r.ino && st.st_size == r.size &&
         st.st_mtim.tv_sec == r.mtime.tv_sec && st.st_mtim.tv_nsec == r.mtime.tv_nsec;
}
