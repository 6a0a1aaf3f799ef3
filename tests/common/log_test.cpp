/*
 * Tests Logger and LogThrottle. They cover console lines before Open, escaping of control bytes,
 * the file format with its banner and closing line, refusing a symlink, the size limit, and log
 * rotation and capture restart, which happen for a plain user and never for root. Those two run in
 * forked children under a chosen effective uid. Packet capture is read back as pcap; hex dumps and
 * concurrent writers are checked too. LogThrottle runs against a fake clock installed through
 * VQClock::SetSource. Each fixture test works in a fresh temporary directory that TearDown
 * removes.
 */
#include "common/log.h"
#include "common/vqclock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// A missing file reads as an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every match of an extended POSIX pattern in text: the first group of each
// (the whole match when the pattern has no group).
std::vector<std::string> AllMatches(const std::string& text, const char* pattern) {
  regex_t re;
  std::vector<std::string> found;
  if (regcomp(&re, pattern, REG_EXTENDED) != 0) return found;
  regmatch_t m[2];
  size_t offset = 0;
  // Each search resumes after the previous match, with REG_NOTBOL after the first so that ^
  // anchors only at the start of text; an invalid pattern yields no matches.
  while (offset <= text.size() && regexec(&re, text.c_str() + offset, 2, m, offset ? REG_NOTBOL : 0) == 0) {
    const regmatch_t& g = m[1].rm_so >= 0 ? m[1] : m[0];
    found.push_back(text.substr(offset + g.rm_so, g.rm_eo - g.rm_so));
    // An empty match advances by one character, otherwise the loop would find it again forever.
    offset += m[0].rm_eo > 0 ? m[0].rm_eo : 1;
  }
  regfree(&re);
  return found;
}

class LoggerTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qvlogXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Open to all, so a child running under a non-root uid in the rotation and capture tests can
    // create files here.
    chmod(dir_.c_str(), 0777);
    path_ = dir_ + "/test.log";
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  std::string dir_;
  std::string path_;
};

// Before Open, lines go to stdout: the level letter, the date to the second, the thread id in hex,
// the letter again, the message and a newline; the anchored pattern must match exactly once.
TEST_F(LoggerTest, ConsoleLineBeforeOpenIsDatedAndNotCounted) {
  Logger log;
  testing::internal::CaptureStdout();
  log.Write(LOG_W, "%s:%s - hello<%d>", "x.cpp", "Fn", 7);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(AllMatches(out, "^W: [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                            "\\[0x[0-9a-f]+\\] W - x\\.cpp:Fn - hello<7>\n$").size(), 1u) << out;
}

TEST_F(LoggerTest, ControlCharactersFromCallersNeverReachTheLogRaw) {
  // A caller-supplied text (an app-dir argument, a peer's string) trying to
  // start a fake line or to speak to a terminal.
  struct Case {
    std::string text, shown;
  } cases[] = {
      {"dir\r\n2026-01-01 00:00:00.000 [0x1] E - fake", "dir\\x0d\\x0a2026-01-01 00:00:00.000 [0x1] E - fake"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {"tab\there\x7f", "tab\\x09here\\x7f"},
      {"csi\xc2\x9b" "31m", "csi\\xc2\\x9b" "31m"},  // U+009B, the one-character CSI
      {"caf\xc3\xa9 \xc2\xa0ok", "caf\xc3\xa9 \xc2\xa0ok"},    // other UTF-8 stays as it is
  };
  Logger console;
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    console.Write(LOG_W, "x.cpp:Fn - arg<%s>", c.text.c_str());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("arg<" + c.shown + ">\n"), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  }
  {
    Logger log;
    testing::internal::CaptureStdout();
    log.Open("Title(1.2)", LOG_I, path_.c_str());
    for (const Case& c : cases) log.Write(LOG_I, "x.cpp:Fn - arg<%s>", c.text.c_str());
    testing::internal::GetCapturedStdout();
  }
  const std::string text = ReadAll(path_);
  for (const Case& c : cases) EXPECT_NE(text.find("arg<" + c.shown + ">"), std::string::npos) << c.shown;
  EXPECT_EQ(text.find("\nfake"), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  // A forged line would show up as CR LF, a timestamp and level E; no such line may exist.
  EXPECT_EQ(AllMatches(text, "\r\n[0-9-]+ [0-9:.]+ \\[0x[0-9a-f]+\\] E - ").size(), 0u)
      << "no line of level E was ever written";
}

// File lines start with CR LF and carry milliseconds. Open writes a banner at I, and destruction
// writes a closing line at I, giving I, I, E, I; the file is mode 0600.
TEST_F(LoggerTest, FileLinesHaveHeaderBannerAndNoOwnNewline) {
  {
    Logger log;
    testing::internal::CaptureStdout();
    log.Open("Title(1.2)", LOG_I, path_.c_str());
    log.Write(LOG_I, "a.cpp:F - first");
    log.Write(LOG_E, "a.cpp:F - second");
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_NE(console.find("Switching LogLevel [I]-->[I]"), std::string::npos);
    EXPECT_NE(console.find("Log Level[I] @ " + path_), std::string::npos);
  }
  std::string text = ReadAll(path_);
  std::vector<std::string> letters =
      AllMatches(text, "\r\n[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} "
                       "\\[0x[0-9a-f]+\\] ([EWIDP]) - ");
  EXPECT_EQ(letters, (std::vector<std::string>{"I", "I", "E", "I"}));  // banner, 2 lines, closing
  EXPECT_NE(text.find("\n------------------------------------ Title(1.2) ------------------------------------\n"),
            std::string::npos);
  EXPECT_NE(text.find("] E - a.cpp:F - second\r\n"), std::string::npos);
  EXPECT_NE(text.find("Closing Log"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The log path is a dangling symlink: Open must fail, say so on the console, stay on stderr and
// never create the target.
TEST_F(LoggerTest, RefusesToFollowALinkAndStaysOnConsole) {
  std::string target = dir_ + "/elsewhere";
  ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
  Logger log;
  testing::internal::CaptureStdout();
  log.Open("T", LOG_I, path_.c_str());
  std::string console = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(log.IsOpen());
  EXPECT_NE(console.find("logfile<" + path_ + "> open-error<"), std::string::npos);
  EXPECT_NE(console.find("Log Level[I] @ stderr"), std::string::npos);
  EXPECT_NE(access(target.c_str(), F_OK), 0);
}

// Around 8388608 bytes (8 MiB): only a size strictly above that counts as exceeded, and stderr
// never does.
TEST_F(LoggerTest, SizeLimitIsExclusive) {
  struct Case {
    off_t size;
    bool exceeded;
  } cases[] = {{0, false}, {8388607, false}, {8388608, false}, {8388609, true}};
  Logger log;
  for (const Case& c : cases) {
    std::string p = dir_ + "/size" + std::to_string(c.size);
    FILE* f = fopen(p.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ftruncate(fileno(f), c.size), 0);
    EXPECT_EQ(log.MaxLogSizeExceeded(f), c.exceeded) << c.size;
    fclose(f);
  }
  EXPECT_FALSE(log.MaxLogSizeExceeded(stderr));
}

// Runs the body in a child whose effective user id is `euid`; answers the exit status.
int InChildAs(uid_t euid, const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    // The effective uid is switched only when it differs; 99 means seteuid failed and 98 means the
    // child did not exit normally.
    if (geteuid() != euid && seteuid(euid) != 0) _exit(99);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

// Fills the log past the limit, then writes messages until the 50-message check.
int OverfillAndWrite(const std::string& path) {
  Logger log;
  // Per the comments here, sizes are checked every 50 messages. The banner's check sees a small
  // file, the truncation then pushes the file past the limit, and rotation must wait for message
  // 51.
  log.Open("Rot", LOG_I, path.c_str());  // message 1: the banner, checked
  FILE* f = fopen(path.c_str(), "a");
  if (!f || ftruncate(fileno(f), Logger::kMaxLogSize + 1) != 0) return 10;
  fclose(f);
  for (int i = 2; i <= 50; ++i) log.Write(LOG_I, "m%d", i);  // not checked
  struct stat st;
  if (stat((path + ".old").c_str(), &st) == 0) return 11;  // rotated too early
  log.Write(LOG_I, "m51");  // the 51st message is checked
  return 0;
}

TEST_F(LoggerTest, RotatesOnlyAtTheCheckAndOnlyWithoutRoot) {
  // When run as root, a fixed non-root uid stands in for the user half.
  uid_t user = geteuid() == 0 ? 65534 : geteuid();
  testing::internal::CaptureStdout();
  int status = InChildAs(user, [&] { return OverfillAndWrite(path_); });
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(status, 0);
  struct stat st;
  ASSERT_EQ(stat((path_ + ".old").c_str(), &st), 0);
  // The rotated file keeps the oversized content; the fresh file holds little more than a new
  // banner.
  EXPECT_GT(static_cast<uint64_t>(st.st_size), Logger::kMaxLogSize);
  std::string fresh = ReadAll(path_);
  EXPECT_NE(fresh.find("------------------------------------ Rot"), std::string::npos);
  EXPECT_LT(fresh.size(), 4096u);

  if (geteuid() != 0) GTEST_SKIP() << "the root half needs effective user id 0";
  std::string root_path = dir_ + "/root.log";
  testing::internal::CaptureStdout();
  ASSERT_EQ(InChildAs(0, [&] { return OverfillAndWrite(root_path); }), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_NE(stat((root_path + ".old").c_str(), &st), 0) << "root must never rotate";
  ASSERT_EQ(stat(root_path.c_str(), &st), 0);
  EXPECT_GT(static_cast<uint64_t>(st.st_size), Logger::kMaxLogSize);
}

// Fills the capture past the limit, then records packets until a size check.
int OverfillCaptureAndRecord(const std::string& path) {
  Logger log;
  log.Open("Cap", LOG_D, path.c_str());
  log.SetLogLevel(LOG_P);
  const std::string cap = path + ".cap";
  if (truncate(cap.c_str(), Logger::kMaxLogSize + 1) != 0) return 10;
  const uint8_t packet[20] = {0x45};
  // Each packet also writes a log line, which counts toward the same check:
  // one more line half way lets a packet meet it.
  for (uint64_t i = 0; i <= Logger::kSizeCheckEvery; ++i) {
    if (i == Logger::kSizeCheckEvery / 2) log.Write(LOG_D, "half way");
    log.CapturePacket(packet, sizeof(packet));
  }
  return 0;
}

// A plain user's capture past the limit restarts into .cap.old; root's capture is never restarted
// and stays above the limit.
TEST_F(LoggerTest, CaptureRestartsOnlyWithoutRoot) {
  struct stat st;
  const uid_t user = geteuid() == 0 ? 65534 : geteuid();
  testing::internal::CaptureStdout();
  ASSERT_EQ(InChildAs(user, [&] { return OverfillCaptureAndRecord(path_); }), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(stat((path_ + ".cap.old").c_str(), &st), 0) << "the user's capture restarts";

  if (geteuid() != 0) GTEST_SKIP() << "the root half needs effective user id 0";
  const std::string rootPath = dir_ + "/root.log";
  testing::internal::CaptureStdout();
  ASSERT_EQ(InChildAs(0, [&] { return OverfillCaptureAndRecord(rootPath); }), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_NE(stat((rootPath + ".cap.old").c_str(), &st), 0) << "root must never restart the capture";
  ASSERT_EQ(stat((rootPath + ".cap").c_str(), &st), 0);
  EXPECT_GT(static_cast<uint64_t>(st.st_size), Logger::kMaxLogSize);
}

// Switching D to P, back to D and to P again must open the capture only once. The file then holds
// one 24-byte pcap header and two records, each a 16-byte header plus the packet:
// 24+16+28+16+1600=1684 bytes.
TEST_F(LoggerTest, LevelSwitchOpensCaptureOnceAndRecordsFullLengths) {
  std::string cap = path_ + ".cap";
  {
    Logger log;
    testing::internal::CaptureStdout();
    log.Open("Cap", LOG_D, path_.c_str());
    log.SetLogLevel(LOG_P);
    log.SetLogLevel(LOG_D);
    log.SetLogLevel(LOG_P);
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_NE(console.find("Switching LogLevel [D]-->[P]"), std::string::npos);
    EXPECT_EQ(log.GetLogLevel(), LOG_P);
    // A minimal IPv4/UDP packet, and a 1600-byte one beyond the snapshot length.
    std::vector<uint8_t> small = {0x45, 0, 0, 28, 0, 0, 0, 0, 64, 17, 0, 0, 192, 0, 2, 1,
                                  192, 0, 2, 2, 0x12, 0x34, 0x56, 0x78, 0, 8, 0, 0};
    std::vector<uint8_t> big(1600, 0);
    big[0] = 0x45;
    big[2] = 1600 >> 8;
    big[3] = 1600 & 0xff;
    log.CapturePacket(small.data(), small.size());
    log.CapturePacket(big.data(), big.size());
  }
  std::string bytes = ReadAll(cap);
  ASSERT_EQ(bytes.size(), 24u + 16 + 28 + 16 + 1600);
  uint32_t word[6];
  memcpy(word, bytes.data(), 4);
  EXPECT_EQ(word[0], 0xa1b2c3d4u);
  uint16_t ver[2];
  memcpy(ver, bytes.data() + 4, 4);
  EXPECT_EQ(ver[0], 2);
  EXPECT_EQ(ver[1], 4);
  // Snapshot length 1500 and link type 101, pcap's raw IP; the fields are read in host byte order,
  // as the file is written.
  memcpy(word, bytes.data() + 16, 8);
  EXPECT_EQ(word[0], 1500u);
  EXPECT_EQ(word[1], 101u);
  uint32_t rec[4];
  memcpy(rec, bytes.data() + 24 + 16 + 28, 16);
  // Both the included and the original length are 1600, even though that is past the 1500-byte
  // snapshot length.
  EXPECT_EQ(rec[2], 1600u);
  EXPECT_EQ(rec[3], 1600u);
  struct stat st;
  ASSERT_EQ(stat(cap.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  if (system("command -v tcpdump >/dev/null 2>&1") != 0) GTEST_SKIP() << "tcpdump is not installed";
  std::string cmd = "tcpdump -r " + cap + " -nn 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[512];
  int packets = 0;
  while (fgets(line, sizeof(line), p)) ++packets;
  EXPECT_EQ(pclose(p), 0);
  EXPECT_EQ(packets, 2);
}

// With no file open, a captured packet is dropped without a word on stderr.
TEST_F(LoggerTest, CaptureWithoutFileIsDropped) {
  Logger log;
  testing::internal::CaptureStderr();
  uint8_t pkt[4] = {1, 2, 3, 4};
  log.CapturePacket(pkt, sizeof(pkt));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A line pads the hex column (three characters per byte) to 50, then shows the bytes between
// asterisks in 16 cells. For "abc", 8+42 hex characters plus *abc and 13 spaces and * gives 68.
// Bytes below space and from 0x7f up show as a dot.
TEST(LoggerHex, LinesAreSixtyEightCharacters) {
  struct Case {
    std::string bytes;
    std::string line;
  } cases[] = {
      {"abc", "61 62 63" + std::string(42, ' ') + "*abc" + std::string(13, ' ') + "*"},
      {std::string("\x00\x1f\x7f\x80 ~", 6),
       "00 1f 7f 80 20 7e" + std::string(33, ' ') + "*.... ~" + std::string(10, ' ') + "*"},
      {"0123456789abcdef",
       "30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66   *0123456789abcdef*"},
  };
  for (const Case& c : cases) {
    std::string got = Logger::FormatHexLine(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
    EXPECT_EQ(got.size(), 68u);
    EXPECT_EQ(got, c.line);
  }
}

// DumpHex writes LEN = n, then one +-prefixed line per 16 bytes: 17 bytes give a full line and a
// one-byte line whose hex part is padded with 48 spaces. A length of 0 still writes LEN = 0.
TEST_F(LoggerTest, DumpHexWritesLengthThenOneLinePerSixteen) {
  {
    Logger log;
    testing::internal::CaptureStdout();
    log.Open("Hex", LOG_D, path_.c_str());
    testing::internal::GetCapturedStdout();
    std::vector<uint8_t> data(17, 'x');
    log.DumpHex(data.data(), data.size());
    log.DumpHex(data.data(), 0);
  }
  std::string text = ReadAll(path_);
  EXPECT_NE(text.find("LEN = 17"), std::string::npos);
  EXPECT_NE(text.find("+78 78 78 78 78 78 78 78 78 78 78 78 78 78 78 78   *xxxxxxxxxxxxxxxx*"),
            std::string::npos);
  EXPECT_NE(text.find("+78" + std::string(48, ' ') + "*x" + std::string(15, ' ') + "*"), std::string::npos);
  EXPECT_NE(text.find("LEN = 0"), std::string::npos);
}

// Two threads each write 2000 lines of 200 identical letters; every line found must be one whole
// run, and all 4000 must be present.
TEST_F(LoggerTest, ConcurrentWritersNeverInterleaveWithinALine) {
  constexpr int kLines = 2000;
  {
    Logger log;
    testing::internal::CaptureStdout();
    log.Open("Threads", LOG_I, path_.c_str());
    testing::internal::GetCapturedStdout();
    auto writer = [&log](char tag) {
      std::string body(200, tag);
      for (int i = 0; i < kLines; ++i) log.Write(LOG_I, "t.cpp:W - %s", body.c_str());
    };
    std::thread a(writer, 'a'), b(writer, 'b');
    a.join();
    b.join();
  }
  std::string text = ReadAll(path_);
  int whole = 0;
  for (const std::string& s : AllMatches(text, " I - t\\.cpp:W - ([ab]+)")) {
    ASSERT_EQ(s.size(), 200u);
    ASSERT_EQ(s.find_first_not_of(s[0]), std::string::npos);
    ++whole;
  }
  EXPECT_EQ(whole, 2 * kLines);
}


// Installs itself as the clock source for its lifetime; monotonic time follows seconds, and wall
// time stays at 1.
class FakeSeconds : public VQClockSource {
 public:
  FakeSeconds() { VQClock::SetSource(this); }
  ~FakeSeconds() override { VQClock::SetSource(nullptr); }
  int64_t WallSeconds() override { return 1; }
  int64_t MonotonicNs() override { return seconds * 1000000000LL; }
  int64_t seconds = 100;
};

TEST(LogThrottle, AllowancePerWindowThenCountsWhatWasHeld) {
  // The packet filter's burst, the one line a second of the other paths,
  // and the one line a minute of what a slow forger can repeat.
  struct Case {
    uint32_t allowance;
    int64_t windowSec;
  };
  for (const Case c : {Case{20, 1}, Case{1, 1}, Case{1, 60}}) {
    SCOPED_TRACE(testing::Message() << c.allowance << " a " << c.windowSec << " s");
    FakeSeconds clock;
    LogThrottle throttle(c.allowance, c.windowSec);
    uint64_t count = 0;
    // Only the last of these allowed calls is checked: count is 1 when nothing was held before it.
    for (uint32_t i = 0; i < c.allowance; ++i) EXPECT_TRUE(throttle.Count(&count));
    EXPECT_EQ(count, 1u);
    EXPECT_FALSE(throttle.Count(&count));
    clock.seconds += c.windowSec - 1;  // still within the window (none when it is a second)
    // The second argument adds 5 held events at once; with the 1 refused above, 6 are held.
    EXPECT_EQ(throttle.Count(&count, 5), false);
    clock.seconds += 1;
    EXPECT_TRUE(throttle.Count(&count));
    // Once the window has passed: 1 + 5 held plus this call makes 7.
    EXPECT_EQ(count, 7u);  // the held ones and this one
    for (uint32_t i = 1; i < c.allowance; ++i) {
      EXPECT_TRUE(throttle.Count(&count));
      EXPECT_EQ(count, 1u);
    }
    EXPECT_FALSE(throttle.Count(&count));
    // First window: allowance + 1 + 5; second window: 1 + (allowance - 1) + 1 refused, so 2 ×
    // allowance + 7 in all.
    EXPECT_EQ(throttle.Total(), 2u * c.allowance + 7u);
  }
}

}  // namespace
