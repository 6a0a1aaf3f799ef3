// Reading /proc/self/maps: the line format, and which file a mapping of this
// process comes from.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "Linux/mappedfile.h"

namespace {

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

}  // namespace
