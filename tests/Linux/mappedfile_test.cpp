// Reading /proc/self/maps: the line format, and which file a mapping of this
// process comes from.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "Linux/mappedfile.h"
#include "support/sandbox.h"
#include "support/scratchfs.h"
#include "support/unused_uid.h"

namespace {

struct Row {
  std::string mapped;   // the file whose first page is mapped
  std::string checked;  // the file whose descriptor is asked about
  bool same;
};

// Maps the row's file and asks about the other's descriptor.
bool Answer(const Row& r) {
  int m = open(r.mapped.c_str(), O_RDONLY | O_CLOEXEC);
  int c = open(r.checked.c_str(), O_RDONLY | O_CLOEXEC);
  void* at = m < 0 ? MAP_FAILED : mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, m, 0);
  if (m >= 0) close(m);  // the mapping keeps the file
  bool same = at != MAP_FAILED && c >= 0 && IsMappedFromFile(at, c);
  if (at != MAP_FAILED) munmap(at, 4096);
  if (c >= 0) close(c);
  return same;
}

void ExpectRows(const std::vector<Row>& rows) {
  for (const Row& r : rows) EXPECT_EQ(Answer(r), r.same) << r.mapped << " against " << r.checked;
}

// The same as an unused uid, which may not follow map_files links: the maps
// line decides. One bit of the child's status per row answered wrongly.
void ExpectRowsUnprivileged(const std::vector<Row>& rows) {
  ASSERT_LE(rows.size(), 7u);
  uid_t uid = qvtest::UnusedUid();
  ASSERT_NE(uid, static_cast<uid_t>(-1));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(255);
    int wrong = 0;
    for (size_t i = 0; i < rows.size(); ++i)
      if (Answer(rows[i]) != rows[i].same) wrong |= 1 << i;
    _exit(wrong);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "rows answered wrongly, as bits (255: no uid change)";
}

// Two files with one inode number on two devices (checked, so that the case
// is what it claims).
void ExpectTwins(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  ASSERT_EQ(stat(a.c_str(), &sa), 0);
  ASSERT_EQ(stat(b.c_str(), &sb), 0);
  ASSERT_EQ(sa.st_ino, sb.st_ino) << "not twins: " << a << " " << b;
  ASSERT_NE(sa.st_dev, sb.st_dev);
}

TEST(ParseMapsLine, Table) {
  struct Case {
    const char* line;
    bool ok;
    uintptr_t start, end;
    unsigned major, minor;
    uint64_t inode;
  } cases[] = {
      {"7f1a2b3c4000-7f1a2b3c6000 r-xp 00002000 fd:01 1837461                    /usr/lib/x.so", true,
       0x7f1a2b3c4000, 0x7f1a2b3c6000, 0xfd, 0x01, 1837461},
      {"00400000-00452000 r--p 00000000 103:02 18446744073709551615 /a b (deleted)", true, 0x400000,
       0x452000, 0x103, 0x02, UINT64_MAX},
      {"7ffd1000-7ffd2000 rw-p 00000000 00:00 0                          [stack]", true, 0x7ffd1000,
       0x7ffd2000, 0, 0, 0},
      {"7ffd1000-7ffd2000 rw-p 00000000 00:00 0", true, 0x7ffd1000, 0x7ffd2000, 0, 0, 0},
      {"", false, 0, 0, 0, 0, 0},
      {"7ffd1000 rw-p 00000000 00:00 0", false, 0, 0, 0, 0, 0},                  // no range
      {"7ffd2000-7ffd1000 rw-p 00000000 00:00 0", false, 0, 0, 0, 0, 0},         // end before start
      {"7ffd1000-7ffd2000 rw-p 00000000 0000 0", false, 0, 0, 0, 0, 0},          // no minor
      {"7ffd1000-7ffd2000 rw-p 00000000 00:00", false, 0, 0, 0, 0, 0},           // no inode
      {"7ffd1000-7ffd2000 rw-p 00000000 00:00 12x /p", false, 0, 0, 0, 0, 0},    // bad inode
      {"7ffd1000-7ffd2000  00000000 00:00 0", false, 0, 0, 0, 0, 0},            // empty field
      {"1-fffffffffffffffff r 0 0:0 0", false, 0, 0, 0, 0, 0},                   // too large
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    MapsLine out;
    out.inode = 42;
    ASSERT_EQ(ParseMapsLine(c.line, &out), c.ok);
    if (!c.ok) {
      EXPECT_EQ(out.inode, 42u);  // unchanged
      continue;
    }
    EXPECT_EQ(out.start, c.start);
    EXPECT_EQ(out.end, c.end);
    EXPECT_EQ(out.major, c.major);
    EXPECT_EQ(out.minor, c.minor);
    EXPECT_EQ(out.inode, c.inode);
  }
}

TEST(IsMappedFromFile, TheMappingsOwnFileOnly) {
  char first[] = "/tmp/qv-mapped-XXXXXX";
  char second[] = "/tmp/qv-mapped-XXXXXX";
  int a = mkstemp(first);
  int b = mkstemp(second);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  unlink(first);
  unlink(second);
  ASSERT_EQ(ftruncate(a, 4096), 0);
  ASSERT_EQ(ftruncate(b, 4096), 0);
  void* mapped = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, a, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  EXPECT_TRUE(IsMappedFromFile(static_cast<char*>(mapped) + 100, a));
  EXPECT_FALSE(IsMappedFromFile(mapped, b));
  int local = 0;
  EXPECT_FALSE(IsMappedFromFile(&local, a));  // the stack is no file's
  EXPECT_FALSE(IsMappedFromFile(mapped, -1));
  munmap(mapped, 4096);
  EXPECT_FALSE(IsMappedFromFile(mapped, a));
  close(a);
  close(b);
}

// Fresh tmpfs mounts number their inodes alike: the inode alone names no file.
// An overlay's mapping is its own file, not the lower one's.
TEST(IsMappedFromFile, TheSameInodeOnAnotherDeviceIsAnotherFile) {
  qvtest::SandboxOptions options;
  options.lans = 1;
  options.timeoutSec = 60;
  QV_SANDBOX_RUN(options, [] {
    ASSERT_EQ(qvtest::Shell("for d in one two; do mkdir -p /run/$d && "
                            "mount -t tmpfs qv-$d /run/$d && "
                            "head -c 8192 /dev/urandom > /run/$d/f; done"),
              0);
    ExpectTwins("/run/one/f", "/run/two/f");
    std::string why = qvtest::MountOverlay("/run/one", "/run/ov");
    if (!why.empty()) GTEST_SKIP() << why;
    ExpectRows({
        {"/run/one/f", "/run/one/f", true},
        {"/run/one/f", "/run/two/f", false},
        {"/run/two/f", "/run/one/f", false},
        {"/run/ov/f", "/run/ov/f", true},
        {"/run/ov/f", "/run/one/f", false},
        {"/run/one/f", "/run/ov/f", false},
    });
    ExpectRowsUnprivileged({
        {"/run/one/f", "/run/one/f", true},
        {"/run/one/f", "/run/two/f", false},
    });
  });
}

// On btrfs the maps line shows the file system's device for every subvolume
// while stat shows each subvolume's own, and the first file of each has
// inode 257.
TEST(IsMappedFromFile, BtrfsSubvolumes) {
  std::string why = qvtest::BtrfsUnavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  qvtest::SandboxOptions options;
  options.lans = 1;
  options.timeoutSec = 90;
  QV_SANDBOX_RUN(options, [] {
    std::string why = qvtest::MountBtrfs("/run/vol.img", "/run/vol", "sub");
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(qvtest::Shell("head -c 8192 /dev/urandom > /run/vol/f && "
                            "head -c 8192 /dev/urandom > /run/vol/sub/f"),
              0);
    ExpectTwins("/run/vol/f", "/run/vol/sub/f");
    ExpectRows({
        {"/run/vol/f", "/run/vol/f", true},
        {"/run/vol/sub/f", "/run/vol/sub/f", true},
        {"/run/vol/f", "/run/vol/sub/f", false},
        {"/run/vol/sub/f", "/run/vol/f", false},
    });
    // Unprivileged, a btrfs file is refused even for itself, never taken for its twin.
    ExpectRowsUnprivileged({
        {"/run/vol/f", "/run/vol/f", false},
        {"/run/vol/f", "/run/vol/sub/f", false},
        {"/run/vol/sub/f", "/run/vol/f", false},
    });
    qvtest::Shell("umount /run/vol");
  });
}

}  // namespace
