// The OPSWAT manager against the stand-in OESIS libraries built by the tests
// (oesisstandin/<variant>/), installed into a private library directory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/log.h"
#include "logon/evaluator.h"
#include "service/opswatmanager.h"
#include "support/sandbox.h"
#include "support/scratchfs.h"

namespace {

const std::string kStandIns = std::string(QV_BINARY_DIR) + "/oesisstandin/";

class Opswat : public testing::Test {
 protected:
  void SetUp() override {
    // Root's trusted places must be root's all the way up, which a build tree
    // under /tmp is not: root uses /run, a user the build tree.
    std::string tmpl = std::string(geteuid() == 0 ? "/run" : QV_BINARY_DIR) + "/oesis-test-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr)
      GTEST_SKIP() << "cannot make a directory for the library place: " << strerror(errno);
    base_ = tmpl;
    chmod(base_.c_str(), 0755);
    lib_ = base_ + "/Common/library/OPSWAT";
    trace_ = base_ + "/trace";
    setenv("QV_OESIS_TRACE", trace_.c_str(), 1);
    unsetenv("QV_OESIS_ANSWERS");
    std::string why;
    int fd = OPSWATManager::OpenTrusted(base_, ".", geteuid(), &why);
    if (fd < 0 && why.find("writable") != std::string::npos)
      GTEST_SKIP() << "the build tree is not a trusted place: " << why;
    if (fd >= 0) close(fd);
  }
  void TearDown() override {
    if (base_.empty()) return;
    unsetenv("QV_OESIS_TRACE");
    unsetenv("QV_OESIS_ANSWERS");
    std::system(("rm -rf '" + base_ + "'").c_str());
  }
  // Copies the variant's library into the library directory (of base).
  void Install(const std::string& variant, const char* stem) { InstallAt(base_, variant, stem); }
  void InstallAt(const std::string& base, const std::string& variant, const char* stem) {
    const std::string lib = base + "/Common/library/OPSWAT";
    std::system(("mkdir -p '" + lib + "' && chmod 755 '" + base + "/Common' '" + base +
                 "/Common/library' '" + lib + "'")
                    .c_str());
    std::string to = lib + "/" + stem + ".so";
    std::string from = kStandIns + variant + "/" + stem + ".so";
    ASSERT_EQ(access(from.c_str(), R_OK), 0) << "stand-in not built: " << from;
    ASSERT_EQ(std::system(("cp '" + from + "' '" + to + ".new' && chmod 755 '" + to +
                           ".new' && mv '" + to + ".new' '" + to + "'")
                              .c_str()),
              0);
  }
  // Inside the sandbox: the trace goes to its own /run.
  void TraceInSandbox() {
    trace_ = "/run/oesis-trace";
    setenv("QV_OESIS_TRACE", trace_.c_str(), 1);
  }
  std::vector<std::string> Trace() const {
    std::vector<std::string> lines;
    std::ifstream in(trace_);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  size_t Count(const std::string& line) const {
    size_t n = 0;
    for (const auto& l : Trace()) n += l == line;
    return n;
  }
  bool Rule(OPSWATManager& m, const std::string& text) {
    Literal rule(text);
    EXPECT_TRUE(m.EvaluateOpswat(&rule));
    return rule.result;
  }

  std::string base_, lib_, trace_;
};

TEST_F(Opswat, AbsentLibraryMeetsNothingAndPreparesTheDirectories) {
  OPSWATManager m(base_, geteuid());
  for (const char* rule : {"a=OPSWATAV,1,x", "b=OPSWATAS,2,x", "c=OPSWATPFW,3,x",
                           "d=OPSWATAM4,4,x", "e=OPSWATPFW4,5,x", "f=FILE,6,x"})
    EXPECT_FALSE(Rule(m, rule)) << rule;
  struct stat sb;
  EXPECT_EQ(stat((base_ + "/Common/library").c_str(), &sb), 0);
  EXPECT_NE(stat(lib_.c_str(), &sb), 0);  // the vendor's directory is not made
  EXPECT_FALSE(m.IsLoaded());
}

TEST_F(Opswat, BaseSlotsAndOneLoadPerInterrogation) {
  Install("base", "libOesisProxy");
  setenv("QV_OESIS_ANSWERS", "av=1,as=0,pfw=1", 1);
  {
    OPSWATManager m(base_, geteuid());
    EXPECT_TRUE(Rule(m, "a=OPSWATAV,1,x,,y"));
    EXPECT_TRUE(Rule(m, "a=OPSWATAV,2,z"));
    EXPECT_FALSE(Rule(m, "b=OPSWATAS,3,"));
    EXPECT_TRUE(Rule(m, "c=OPSWATPFW,4,p,q"));
    EXPECT_TRUE(m.IsLoaded());
    m.UnInit();  // the end of an interrogation
    EXPECT_FALSE(m.IsLoaded());
    EXPECT_TRUE(Rule(m, "a=OPSWATAV,5,again"));
  }
  EXPECT_EQ(Trace(), (std::vector<std::string>{
                         "base setlog", "base new", "base init " + lib_,
                         "base av x||y (3)", "base av z (1)", "base as  (1)", "base pfw p|q (2)",
                         "base release", "base delete",
                         "base setlog", "base new", "base init " + lib_, "base av again (1)",
                         "base release", "base delete"}));
}

TEST_F(Opswat, FailedLoadsAreRetried) {
  Install("base-nonew", "libOesisProxy");
  OPSWATManager m(base_, geteuid());
  EXPECT_FALSE(Rule(m, "a=OPSWATAV,1,x"));
  EXPECT_FALSE(Rule(m, "a=OPSWATPFW,2,x"));
  EXPECT_EQ(Count("base new"), 0u);

  Install("base", "libOesisProxy");
  m.UnInit();
  setenv("QV_OESIS_ANSWERS", "init=0", 1);
  EXPECT_FALSE(Rule(m, "a=OPSWATAV,3,x"));
  EXPECT_FALSE(Rule(m, "a=OPSWATAV,4,x"));
  EXPECT_EQ(Count("base new"), 2u);     // tried again by the second rule
  EXPECT_EQ(Count("base delete"), 2u);  // each proxy that did not initialise
  EXPECT_EQ(Count("base release"), 0u);
  setenv("QV_OESIS_ANSWERS", "new=0", 1);
  EXPECT_FALSE(Rule(m, "a=OPSWATAV,5,x"));
}

TEST_F(Opswat, V4ClassVersions) {
  struct Case {
    const char* variant;
    const char* answers;
    int32_t version;
    std::vector<std::string> calls;
  } cases[] = {
      {"v4", "version=2", 2, {"v4 check 1 a,,b", "v4 check 2 a,,b"}},
      {"v4", "version=7,check=0", 7, {"v4 check 1 a,,b", "v4 check 2 a,,b"}},
      {"v4", "version=1", 1, {"v4 legacy 1|a||b (4)", "v4 legacy 2|a||b (4)"}},
      {"v4", "version=-3", -3, {"v4 legacy 1|a||b (4)", "v4 legacy 2|a||b (4)"}},
      {"v4-noversion", "", 0, {"v4 legacy 1|a||b (4)", "v4 legacy 2|a||b (4)"}},
  };
  // One manager for all: the class version of one load never leaks into the next.
  OPSWATManager m(base_, geteuid());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variant) + " " + c.answers);
    Install(c.variant, "libOesisProxyV4");
    setenv("QV_OESIS_ANSWERS", c.answers, 1);
    std::remove(trace_.c_str());
    bool expect = std::string(c.answers).find("check=0") == std::string::npos;
    EXPECT_EQ(Rule(m, "a=OPSWATAM4,1,a,,b"), expect);
    EXPECT_EQ(m.GetClassVersionV4(), c.version);
    EXPECT_EQ(Rule(m, "b=OPSWATPFW4,2,a,,b"), expect);
    m.UnInit();
    std::vector<std::string> trace = Trace();
    ASSERT_EQ(trace.size(), 7u);
    EXPECT_EQ(trace[2], "v4 init " + lib_);
    EXPECT_EQ(std::vector<std::string>(trace.begin() + 3, trace.begin() + 5), c.calls);
    EXPECT_EQ(trace[5], "v4 release");
    EXPECT_EQ(trace[6], "v4 delete");
  }
  EXPECT_FALSE(m.IsLoadedV4());
}

TEST_F(Opswat, LibraryLogTextIsWrittenLiterally) {
  Install("base", "libOesisProxy");
  int level = Logger::Instance().GetLogLevel();
  Logger::Instance().SetLogLevel(LOG_I);
  testing::internal::CaptureStdout();
  {
    OPSWATManager m(base_, geteuid());
    EXPECT_TRUE(m.Init());
  }
  std::string out = testing::internal::GetCapturedStdout();
  Logger::Instance().SetLogLevel(level);
  EXPECT_NE(out.find("stand-in says 100%s sure"), std::string::npos) << out;
}

TEST_F(Opswat, OnlyTrustedPlacesAreLoaded) {
  Install("base", "libOesisProxy");
  const std::string so = lib_ + "/libOesisProxy.so";
  struct Case {
    const char* what;
    std::string setup;
    std::string undo;
  } cases[] = {
      {"library writable by group", "chmod 775 '" + so + "'", "chmod 755 '" + so + "'"},
      {"library writable by others", "chmod 757 '" + so + "'", "chmod 755 '" + so + "'"},
      {"directory writable by others", "chmod 777 '" + lib_ + "'", "chmod 755 '" + lib_ + "'"},
      {"parent writable by group", "chmod 775 '" + base_ + "/Common'",
       "chmod 755 '" + base_ + "/Common'"},
      {"library is a link", "mv '" + so + "' '" + so + ".real' && ln -s '" + so + ".real' '" + so + "'",
       "rm '" + so + "' && mv '" + so + ".real' '" + so + "'"},
      {"directory is a link",
       "mv '" + lib_ + "' '" + lib_ + ".real' && ln -s '" + lib_ + ".real' '" + lib_ + "'",
       "rm '" + lib_ + "' && mv '" + lib_ + ".real' '" + lib_ + "'"},
      {"library is not a regular file", "mv '" + so + "' '" + so + ".real' && mkfifo '" + so + "'",
       "rm '" + so + "' && mv '" + so + ".real' '" + so + "'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(std::system(c.setup.c_str()), 0);
    OPSWATManager m(base_, geteuid());
    EXPECT_FALSE(Rule(m, "a=OPSWATAV,1,x"));
    ASSERT_EQ(std::system(c.undo.c_str()), 0);
    EXPECT_TRUE(Rule(m, "a=OPSWATAV,1,x"));  // the same place, made safe again
  }
  std::string why;
  EXPECT_LT(OPSWATManager::OpenTrusted(base_ + "/Common/..", "trace", geteuid(), &why), 0);
  EXPECT_LT(OPSWATManager::OpenTrusted("relative/dir", "x", geteuid(), &why), 0);
  if (geteuid() != 0) {
    OPSWATManager rootOnly(base_, 0);  // our own files are not root's
    EXPECT_FALSE(Rule(rootOnly, "a=OPSWATAV,1,x"));
  }
}

// A library that stays loaded after dlclose (unique symbols, static
// destructors, RTLD_NODELETE) must never answer for another file.
TEST_F(Opswat, AResidentLibraryAnswersOnlyForItsOwnFile) {
  Install("base-resident", "libOesisProxy");
  Install("v4", "libOesisProxyV4");
  OPSWATManager m(base_, geteuid());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_TRUE(Rule(m, "a=OPSWATAV,1,x"));
    m.UnInit();
    EXPECT_TRUE(Rule(m, "b=OPSWATAM4,2,y"));
    m.UnInit();
  }
  EXPECT_EQ(Count("base av x (1)"), 2u);
  EXPECT_EQ(Count("v4 check 1 y"), 2u);

  // The path now names another file: the resident object is not it.
  Install("base", "libOesisProxy");
  std::remove(trace_.c_str());
  EXPECT_FALSE(Rule(m, "a=OPSWATAV,3,z"));
  EXPECT_FALSE(m.IsLoaded());
  EXPECT_TRUE(Trace().empty());
}

// On btrfs the library in the top volume and its copy in a subvolume have one
// inode number, and their maps lines one device (the file system's, not the
// subvolume's that stat gives).
TEST_F(Opswat, LibrariesOnBtrfsAnswerForThemselves) {
  std::string why = qvtest::BtrfsUnavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  qvtest::SandboxOptions options;
  options.lans = 1;
  options.timeoutSec = 90;
  QV_SANDBOX_RUN(options, [this] {
    std::string why = qvtest::MountBtrfs("/run/vol.img", "/run/vol", "sub");
    if (!why.empty()) GTEST_SKIP() << why;
    TraceInSandbox();
    const std::string top = "/run/vol", sub = "/run/vol/sub", named = "/run/named";
    const std::string file = "/Common/library/OPSWAT/libOesisProxy.so";
    InstallAt(top, "base-resident", "libOesisProxy");
    InstallAt(sub, "base-resident", "libOesisProxy");
    struct stat a, b;
    ASSERT_EQ(stat((top + file).c_str(), &a), 0);
    ASSERT_EQ(stat((sub + file).c_str(), &b), 0);
    ASSERT_EQ(a.st_ino, b.st_ino);
    ASSERT_NE(a.st_dev, b.st_dev);

    OPSWATManager atTop(top, 0), atSub(sub, 0);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      EXPECT_TRUE(Rule(atTop, "a=OPSWATAV,1,top"));
      atTop.UnInit();
      EXPECT_TRUE(Rule(atSub, "a=OPSWATAV,2,sub"));
      atSub.UnInit();
    }
    EXPECT_EQ(Count("base av top (1)"), 2u);
    EXPECT_EQ(Count("base av sub (1)"), 2u);

    // One name for the top volume's file, then for its twin in the subvolume:
    // the object the loader keeps under the name is not the twin.
    OPSWATManager atNamed(named, 0);
    ASSERT_EQ(qvtest::Shell("mkdir -p " + named + " && mount --bind " + top + " " + named), 0);
    EXPECT_TRUE(Rule(atNamed, "a=OPSWATAV,3,named"));
    atNamed.UnInit();
    ASSERT_EQ(qvtest::Shell("umount -l " + named + " && mount --bind " + sub + " " + named), 0);
    std::remove(trace_.c_str());
    EXPECT_FALSE(Rule(atNamed, "a=OPSWATAV,4,twin"));
    EXPECT_FALSE(atNamed.IsLoaded());
    EXPECT_TRUE(Trace().empty());
    EXPECT_TRUE(Rule(atSub, "a=OPSWATAV,5,sub"));  // under its own name it still answers
    atSub.UnInit();

    // A new file under the resident library's name.
    InstallAt(top, "base", "libOesisProxy");
    EXPECT_FALSE(Rule(atTop, "a=OPSWATAV,6,replaced"));
    EXPECT_EQ(Count("base av replaced (1)"), 0u);
    qvtest::Shell("umount -l " + named + "; umount -l " + top);
  });
}

// An overlay's library, loaded from the lower layer and then replaced through
// the overlay (a copy in the upper one). The layers are on two file systems,
// so stat gives a lower file the device of its layer, not the overlay's.
TEST_F(Opswat, LibrariesOnOverlayfsAnswerForThemselves) {
  qvtest::SandboxOptions options;
  options.lans = 1;
  options.timeoutSec = 60;
  QV_SANDBOX_RUN(options, [this] {
    const std::string lower = "/run/lower", ov = "/run/ov";
    ASSERT_EQ(qvtest::Shell("mkdir -p " + lower + " && mount -t tmpfs -o mode=0755 qv-lower " +
                            lower),
              0);
    InstallAt(lower, "base-resident", "libOesisProxy");
    InstallAt(lower, "v4", "libOesisProxyV4");
    std::string why = qvtest::MountOverlay(lower, ov);
    if (!why.empty()) GTEST_SKIP() << why;
    TraceInSandbox();
    OPSWATManager m(ov, 0);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      EXPECT_TRUE(Rule(m, "a=OPSWATAV,1,x"));
      EXPECT_TRUE(Rule(m, "b=OPSWATAM4,2,y"));
      m.UnInit();
    }
    EXPECT_EQ(Count("base av x (1)"), 2u);
    EXPECT_EQ(Count("v4 check 1 y"), 2u);

    InstallAt(ov, "base", "libOesisProxy");  // the resident one's name
    InstallAt(ov, "v4-noversion", "libOesisProxyV4");
    EXPECT_FALSE(Rule(m, "a=OPSWATAV,3,x"));
    EXPECT_TRUE(Rule(m, "b=OPSWATAM4,4,z"));
    EXPECT_EQ(Count("v4 legacy 1|z (2)"), 1u);
    m.UnInit();
    qvtest::Shell("umount -l " + ov);
  });
}

TEST_F(Opswat, EvaluatorForwardsAndUnloadsAtTheEnd) {
  Install("base", "libOesisProxy");
  Evaluator ev({}, base_, geteuid());
  Literal av("a=OPSWATAV,1,x");
  Literal android("b=OPSWATANDROID,2,x");
  ev.EvaluateBegin();
  EXPECT_TRUE(ev.Evaluate(&av));
  EXPECT_TRUE(ev.Evaluate(&android));
  EXPECT_TRUE(ev.GetOpswatManager().IsLoaded());
  ev.EvaluateEnd();
  EXPECT_FALSE(ev.GetOpswatManager().IsLoaded());
  EXPECT_TRUE(av.result);
  EXPECT_FALSE(android.result);
}

}  // namespace
