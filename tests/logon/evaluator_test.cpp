// The checks of the rule evaluator on fixture files and this host's facts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "Linux/osimpl.h"
#include "common/log.h"
#include "common/vqssl.h"
#include "logon/evaluator.h"

namespace {

class Fixture {
 public:
  Fixture() {
    char tmpl[] = "/tmp/qv-eval-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~Fixture() { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string File(const std::string& name, size_t size, int64_t ageSeconds = 0) const {
    std::string p = Path(name);
    std::ofstream(p) << std::string(size, 'x');
    if (ageSeconds != 0) SetTime(p, time(nullptr) - ageSeconds);
    return p;
  }
  static void SetTime(const std::string& p, int64_t when) {
    struct timeval tv[2] = {{static_cast<time_t>(when), 0}, {static_cast<time_t>(when), 0}};
    utimes(p.c_str(), tv);
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

bool Check(Evaluator& ev, int32_t type, const std::string& param,
         std::vector<std::string>* subs = nullptr) {
  Literal rule("r=UNKNOWN,1");
  rule.type = type;
  rule.param = param;
  EXPECT_TRUE(ev.Evaluate(&rule));
  if (subs) *subs = rule.subResults;
  return rule.result;
}

Evaluator MakeEvaluator(const std::vector<std::string>& env = {}) {
  return Evaluator(env, "/nonexistent-qv-install", getuid());
}

TEST(Evaluator, ExpandEnvPath) {
  Evaluator ev({"HOME=/h", "HOMEDIR=/hd", "NOEQUALS", "X=1", "X=2"}, "/nonexistent", getuid());
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"$HOMEDIR/x", "/hd/x"},        // the longer key wins
      {"$HOME/a/$HOME", "/h/a/$HOME"},  // only the first reference of a key
      {"$HOMEDIRX", "/hdX"},
      {"no reference", "no reference"},
      {"$X", "2"},  // a later entry replaces the value
      {"$NOEQUALS", "$NOEQUALS"},
  };
  for (const Case& c : cases) {
    std::string text = c.in;
    ev.ExpandEnvPath(&text);
    EXPECT_EQ(text, c.out) << c.in;
  }
}

TEST(Evaluator, DefaultSnapshotIsTheAccountNotTheEnvironment) {
  setenv("QV_EVAL_INJECTED", "/evil", 1);
  Evaluator ev;
  std::string text = "$QV_EVAL_INJECTED/x";
  ev.ExpandEnvPath(&text);
  EXPECT_EQ(text, "$QV_EVAL_INJECTED/x");
  EXPECT_EQ(ev.GetEnvironment().count("$HOME"), 1u);
  unsetenv("QV_EVAL_INJECTED");
}

TEST(Evaluator, CompareVersions) {
  struct Case {
    const char* rule;
    const char* local;
    int c;
  } cases[] = {
      {"5.x", "5.10.0-18-amd64", 0},
      {"5.x", "4.19.0", -1},
      {"5.9", "5.10", 1},
      {"5.11", "5.10", -1},
      {"6.1", "6.1.2", 0},   // local parts beyond the rule's are not looked at
      {"5.0", "5.3", 1},
      {"5.0", "5", 0},       // a missing local part counts as "0"
      {"", "5.10", 1},       // words compare as text, local against rule
      {"beta", "alpha", -1},
      {"rc", "rd", 1},
      {"70000", "4", -1},    // too large for a part: compared as text
      {"65536", "0", -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Evaluator::CompareVersions(c.rule, c.local), c.c) << c.rule << " vs " << c.local;
}

TEST(Evaluator, VersionMatchOptions) {
  struct Case {
    const char* option;
    const char* rule;
    const char* local;
    bool met;
  } cases[] = {
      {">=", "5.x", "5.10.0-18-amd64", true}, {">=", "5.x", "4.19.0", false},
      {"<", "6.1", "6.1.2", false},           {"<=", "6.1", "6.1.2", true},
      {">", "5.9", "5.10", true},             {"<", "5.11", "5.10", true},
      {"!=", "5.10", "5.10", false},          {"==", "5.10", "5.10", true},
      {"?", "5.11", "5.10", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Evaluator::VersionMatch(c.rule, c.local, c.option), c.met)
        << c.option << " " << c.rule << " " << c.local;
}

TEST(Evaluator, WildcardMatch) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"a.*", "a.txt", true},  {"a.*", "A.TXT", true},  {"a.*", "ab.txt", false},
      {"a?c", "abc", true},    {"a?c", "ac", false},    {"*", "", true},
      {"(a|b).*", "a.x", false}, {"[ab]*", "a", false}, {"*.log", "x.log.1", false},
      {"*x*y*z", "axbyczz", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Evaluator::WildcardMatch(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
  // A pattern that sends a back-tracking matcher into exponential time.
  std::string pattern;
  for (int i = 0; i < 40; ++i) pattern += "*a";
  EXPECT_FALSE(Evaluator::WildcardMatch(pattern + "b", std::string(250, 'a')));
}

TEST(Evaluator, FileRules) {
  Fixture fx;
  Evaluator ev = MakeEvaluator({"QVT=" + fx.dir()});
  const std::string f100 = fx.File("f100", 100);
  const std::string f101 = fx.File("f101", 101);
  const std::string jan = fx.File("jan2021", 1);
  Fixture::SetTime(jan, 1609502400);  // 2021-01-01 12:00:00 UTC
  const std::string old8 = fx.File("old8d", 1, 8 * 86400);
  const std::string today = fx.File("today", 1);
  const std::string d725 = fx.File("d725", 1, 7 * 86400 + 6 * 3600);
  const std::string d775 = fx.File("d775", 1, 7 * 86400 + 18 * 3600);
  mkdir(fx.Path("sub").c_str(), 0755);
  fx.File("sub/A.TXT", 3);
  fx.File("sub/" + std::string(200, 'a'), 1);
  symlink(f100.c_str(), fx.Path("link").c_str());
  mkfifo(fx.Path("fifo").c_str(), 0600);
  symlink(fx.Path("fifo").c_str(), fx.Path("fifolink").c_str());
  // Digests of 100 'x'.
  const std::string md5 = "AED563ECAFB4BCC5654C597A421547B2";
  std::string sha1Upper;
  {
    uint8_t d[64];
    uint32_t n = 0;
    ASSERT_TRUE(VQSsl::FileHash(f100.c_str(), "SHA1", d, &n));
    char hex[3];
    for (uint32_t i = 0; i < n; ++i) {
      snprintf(hex, sizeof(hex), "%02X", d[i]);
      sha1Upper += hex;
    }
  }
  struct Case {
    std::string param;
    bool met;
  } cases[] = {
      {f100, true},
      {fx.dir(), false},                       // a directory is not a file
      {fx.Path("fifo"), false},
      {fx.Path("missing"), false},
      {f101 + ",>,100", true},
      {f100 + ",>,100", false},
      {f100 + ",>,", true},                    // no size: the operator is ignored
      {f100 + ",~,100", true},                 // unknown operator: equal
      {f101 + ",~,100", false},
      {f100 + ",<=,99999999999999999999999", false},  // out of range reads as 0
      {f100 + ",,-100", false},
      {jan + ",,,>,,12/31/2020", true},
      {jan + ",,,<,,12/31/2020", false},
      {jan + ",,,>,,13/31/2020", false},       // no such date: only times of day, 0 > 0
      {old8 + ",,,>,,7d", true},
      {today + ",,,>,,7d", false},
      {old8 + ",,,>,,30000d", false},          // beyond 32-bit seconds
      {old8 + ",,,<,,30000d", true},
      {d725 + ",,,>,12:00:00,7d", false},      // the time moves the reference 12 h further
      {d775 + ",,,>,12:00:00,7d", true},
      {f100 + ",,,,,,attr," + sha1Upper, true},
      {f100 + ",,,,,,," + md5, true},
      {f100 + ",,,,,,,00", false},
      {fx.Path("link"), true},                 // the file behind a link exists...
      {fx.Path("link") + ",,,,,,," + sha1Upper, true},  // ...and is hashed through it
      {fx.Path("link") + ",,,,,,,00", false},
      {fx.Path("fifolink") + ",,,,,,," + md5, false},  // a FIFO behind a link is no file
      {"$QVT/f100", true},
      {fx.dir() + "/sub/a.*", true},           // case ignored
      {fx.dir() + "/sub/a.*,>,5", false},
      {fx.dir() + "/su?/A.TXT", false},        // one directory only
      {fx.dir() + "/sub/(a|b).*", false},      // never a regular expression
      {"nodir*", false},
      {fx.dir() + "/sub/*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Check(ev, LT_FILE, c.param), c.met) << c.param;
}

// A digest rule's link that turns from the file into a FIFO between the stat
// and the open: the open must not wait for a writer. One thread flips the
// link; a watchdog frees an open stuck on the FIFO by opening its other end,
// and counts it. Opens that met the FIFO log "fopen error<...>".
TEST(Evaluator, DigestThroughALinkThatTurnsIntoAFifoNeverBlocks) {
  Fixture fx;
  Evaluator ev = MakeEvaluator();
  const std::string file = fx.File("f100", 100);
  const std::string fifo = fx.Path("fifo");
  const std::string link = fx.Path("link");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  const std::string rule = link + ",,,,,,,AED563ECAFB4BCC5654C597A421547B2";  // md5 of 100 'x'
  ASSERT_TRUE(Check(ev, LT_FILE, rule));

  std::atomic<bool> done{false};
  std::atomic<int> progress{0};
  std::atomic<int> freed{0};
  std::thread flipper([&] {
    const std::string toFile = fx.Path("to-file"), toFifo = fx.Path("to-fifo");
    while (!done) {
      symlink(file.c_str(), toFile.c_str());
      rename(toFile.c_str(), link.c_str());
      symlink(fifo.c_str(), toFifo.c_str());
      rename(toFifo.c_str(), link.c_str());
    }
  });
  std::thread watchdog([&] {
    int seen = -1;
    auto since = std::chrono::steady_clock::now();
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (int now = progress.load(); now != seen) {
        seen = now;
        since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - since > std::chrono::seconds(1)) {
        int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // ENXIO: nobody waits
        if (writer >= 0) {
          ++freed;
          close(writer);
        }
        since = std::chrono::steady_clock::now();
      }
    }
  });
  // Until the FIFO was met a few times: at once on two cores, within the
  // bound on one.
  int level = Logger::Instance().GetLogLevel();
  Logger::Instance().SetLogLevel(LOG_W);
  size_t metFifo = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (metFifo < 5 && freed == 0 && std::chrono::steady_clock::now() < end) {
    testing::internal::CaptureStdout();
    for (int i = 0; i < 2000 && freed == 0; ++i) {
      Check(ev, LT_FILE, rule);
      ++progress;
    }
    std::string out = testing::internal::GetCapturedStdout();
    for (size_t at = 0; (at = out.find("fopen error<", at)) != std::string::npos; ++at) ++metFifo;
  }
  Logger::Instance().SetLogLevel(level);
  done = true;
  flipper.join();
  watchdog.join();
  EXPECT_EQ(freed.load(), 0) << "an open waited for a writer";
  if (metFifo == 0) GTEST_SKIP() << "the flip never fell between the stat and the open";
}

TEST(Evaluator, DirectoryProcessAndUnsupported) {
  Fixture fx;
  Evaluator ev = MakeEvaluator({"QVT=" + fx.dir()});
  fx.File("plain", 1);
  EXPECT_TRUE(Check(ev, LT_DIRECTORY, fx.dir()));
  EXPECT_TRUE(Check(ev, LT_DIRECTORY, "$QVT"));
  EXPECT_FALSE(Check(ev, LT_DIRECTORY, fx.Path("plain")));
  EXPECT_FALSE(Check(ev, LT_DIRECTORY, fx.Path("none")));

  std::vector<std::string> processes;
  ASSERT_TRUE(OSUtil::GetProcessList(&processes));
  std::ifstream cmdline("/proc/self/cmdline");
  std::string self;
  std::getline(cmdline, self, '\0');
  EXPECT_TRUE(Check(ev, LT_PROCESS, self));
  std::string upper = self;
  for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  if (upper != self) {
    EXPECT_FALSE(Check(ev, LT_PROCESS, upper));
  }
  EXPECT_FALSE(Check(ev, LT_PROCESS, self + "x"));

  for (int32_t t : {0, 3, 6, 7, 8, 9, 15, 18, -4}) EXPECT_FALSE(Check(ev, t, "/")) << t;
}

TEST(Evaluator, OSVersionAgainstThisKernel) {
  const std::string& release = OSUtil::Instance().GetKernelVersion();
  if (release.empty()) GTEST_SKIP() << "no kernel release known";
  Evaluator ev = MakeEvaluator();
  std::string major = release.substr(0, release.find('.'));
  EXPECT_TRUE(Check(ev, LT_OSVERSION, ">=," + major + ".x"));
  EXPECT_FALSE(Check(ev, LT_OSVERSION, ">," + major + ".x"));
  EXPECT_TRUE(Check(ev, LT_OSVERSION, "<," + std::to_string(std::stoi(major) + 1)));
  EXPECT_FALSE(Check(ev, LT_OSVERSION, ""));  // equal to an empty version: local is greater
}

TEST(Evaluator, EquipmentIdIsTheEncodedSerial) {
  Evaluator ev = MakeEvaluator();
  std::string serial;
  std::vector<std::string> subs;
  bool met = Check(ev, LT_EQUIPMENTID, "anything", &subs);
  if (!OSUtil::Instance().GetOSSerial(&serial)) {
    EXPECT_FALSE(met);
    GTEST_SKIP() << "this machine has no readable serial";
  }
  std::string encoded;
  ASSERT_TRUE(VQSsl::Base64Encode(reinterpret_cast<const uint8_t*>(serial.data()),
                                  static_cast<uint32_t>(serial.size()), &encoded));
  EXPECT_TRUE(met);
  EXPECT_EQ(subs, (std::vector<std::string>{encoded}));
}

}  // namespace
