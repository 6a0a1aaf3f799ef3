/*
 * Tests StreamBuf as a growable byte buffer with a 32-bit size limit. They cover assigning,
 * appending and consuming from the front, growth and in-place reservation, refusal of oversized
 * requests, writing through Tail then committing with AddLength, and whether every block handed
 * back through the release hook has been zeroed.
 */
#include "common/streambuf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Builds the string from Data and Length, so embedded NUL bytes are kept and a comparison sees
// exactly the held bytes.
std::string Text(const StreamBuf& buf) { return std::string(reinterpret_cast<const char*>(buf.Data()), buf.Length()); }

TEST(StreamBufTest, AssignAppendConsume) {
  StreamBuf buf;
  EXPECT_TRUE(buf.IsClearAfterUse());
  EXPECT_TRUE(buf.Assign("hello", 5));
  EXPECT_TRUE(buf.Append(" world", 6));
  EXPECT_EQ(Text(buf), "hello world");
  EXPECT_TRUE(buf.Assign("abc", 3));
  EXPECT_EQ(Text(buf), "abc");

  struct Case {
    const char* start;
    uint64_t consume;
    uint32_t left;
    const char* rest;
  } cases[] = {
      {"abcdef", 0, 6, "abcdef"},  // 1: nothing
      {"abcdef", 2, 4, "cdef"},    // 2: front part
      {"abcdef", 5, 1, "f"},       // 3: all but one
      {"abcdef", 6, 0, ""},        // 4: exactly all
      {"abcdef", 99, 0, ""},       // 5: more than held
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(buf.Assign(c.start, strlen(c.start)));
    // Consume returns what is left; asking for 99 of 6 bytes clamps to 0 instead of failing.
    EXPECT_EQ(buf.Consume(c.consume), c.left) << c.consume;
    EXPECT_EQ(Text(buf), c.rest) << c.consume;
  }
}

TEST(StreamBufTest, GrowsGeometricallyAndReservesInPlace) {
  StreamBuf buf;
  ASSERT_TRUE(buf.Reserve(100));
  const uint32_t first = buf.Capacity();
  EXPECT_GE(first, 100u);
  const uint8_t* data = buf.Data();
  // Asking for no more than the current capacity must not move the block, so the pointer taken
  // before stays valid.
  ASSERT_TRUE(buf.Reserve(first));  // within the capacity: same block
  EXPECT_EQ(buf.Data(), data);

  // Appending one byte at a time reallocates only O(log n) times.
  int moves = 0;
  const uint8_t* last = buf.Data();
  for (int i = 0; i < 100000; ++i) {
    const char c = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(buf.Append(&c, 1));
    if (buf.Data() != last) {
      ++moves;
      last = buf.Data();
    }
  }
  // The first capacity is at least 100, and 100000 / 100 = 1000, about 2^10, so a doubling buffer
  // would move about 10 times; 14 leaves some slack.
  EXPECT_LE(moves, 14);
  EXPECT_EQ(buf.Length(), 100000u);
  // The pattern repeats every 26 bytes, so index 26 is 'a' again.
  EXPECT_EQ(buf.Data()[26], 'a');
  EXPECT_EQ(buf.Data()[99999], static_cast<uint8_t>('a' + 99999 % 26));
}

TEST(StreamBufTest, RefusesSizesPast32Bits) {
  StreamBuf buf;
  ASSERT_TRUE(buf.Assign("xy", 2));
  EXPECT_FALSE(buf.Reserve(0x100000000ULL));
  EXPECT_FALSE(buf.Reserve(0xFFFFFFFFULL - 1));  // 2 held + this passes 2^32 - 1
  EXPECT_FALSE(buf.Append("z", 0xFFFFFFFFULL));
  EXPECT_EQ(Text(buf), "xy");  // unchanged by every failure
  EXPECT_FALSE(buf.Assign("z", 0x100000000ULL));
  // A failed Assign leaves the buffer empty, while the failed Reserve and Append calls kept "xy".
  EXPECT_EQ(buf.Length(), 0u);
}

TEST(StreamBufTest, TailAndAddLength) {
  StreamBuf buf;
  ASSERT_TRUE(buf.Reserve(8));
  memcpy(buf.Tail(), "abc", 3);
  EXPECT_TRUE(buf.AddLength(3));
  EXPECT_EQ(Text(buf), "abc");
  // One byte past Room is refused and the length stays 3.
  EXPECT_FALSE(buf.AddLength(buf.Room() + 1));
  EXPECT_EQ(buf.Length(), 3u);
  EXPECT_EQ(buf.View().size(), 3u);
}

// Every block handed back to the allocator must be all zero by then.
size_t g_released = 0;
size_t g_dirty = 0;
// Counts each released block and marks it dirty at the first nonzero byte, returning early so a
// block is counted dirty at most once.
void CheckZero(const uint8_t* block, size_t size) {
  ++g_released;
  for (size_t i = 0; i < size; ++i) {
    if (block[i] != 0) {
      ++g_dirty;
      return;
    }
  }
}

TEST(StreamBufTest, ReleasedMemoryIsZeroFilled) {
  g_released = g_dirty = 0;
  // The hook is set before any buffer exists so every release in this scope is checked, and it is
  // cleared afterwards so later tests do not touch these counters.
  StreamBuf::SetReleaseHook(&CheckZero);
  {
    StreamBuf buf;
    const std::string secret(1000, 'S');
    ASSERT_TRUE(buf.Assign(secret.data(), secret.size()));
    ASSERT_TRUE(buf.Append(secret.data(), secret.size()));  // growth releases the old block
    buf.Consume(500);
    buf.Free();
    EXPECT_EQ(buf.Capacity(), 0u);
    EXPECT_EQ(buf.Length(), 0u);
    ASSERT_TRUE(buf.Append(secret.data(), 10));
    StreamBuf moved(std::move(buf));
    // The moved-from buffer holds no block, so only the destructor of moved releases the last one.
    EXPECT_EQ(buf.Data(), nullptr);
    EXPECT_EQ(moved.Length(), 10u);
  }  // destructor releases the last block
  StreamBuf::SetReleaseHook(nullptr);
  // At least three releases are expected: the old block on growth, Free, and the destructor.
  EXPECT_GE(g_released, 3u);
  EXPECT_EQ(g_dirty, 0u);
}

}  // namespace
