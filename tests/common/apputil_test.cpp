/*
 * Tests for AppUtil's startup helpers. Init turns argv into the daemon, debug and fork flags and
 * an application directory, turns the version text into numbers and takes the program path from
 * the executable itself. GetArgOpt scans the same arguments again for one option, and
 * GetDaemonArgv rebuilds an argument vector that no longer holds the daemon option. The integer,
 * pid and port file helpers must refuse links and FIFOs on reading and replace them on writing.
 * The fixture gives each test a fresh temporary directory that also serves as HOME, so the default
 * application directory is known.
 */
#include "common/apputil.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/log.h"

namespace {

// An argument vector that owns its texts.
struct Args {
  // ptrs point into the strings of texts, so texts must not change after construction. The
  // trailing null follows the argv convention.
  explicit Args(std::vector<std::string> v) : texts(std::move(v)) {
    for (auto& t : texts) ptrs.push_back(t.data());
    ptrs.push_back(nullptr);
  }
  // The count leaves out the trailing null.
  int argc() const { return static_cast<int>(texts.size()); }
  char** argv() { return ptrs.data(); }
  std::vector<std::string> texts;
  std::vector<char*> ptrs;
};

class AppUtilTest : public testing::Test {
 protected:
  // mkdtemp fills in the X's. file_ is a regular file that lets a case pass a file as --app-dir.
  // HOME is pointed at the temporary directory, so the default application directory is that
  // directory; an unset HOME is restored as an empty value.
  void SetUp() override {
    char tmpl[] = "/tmp/qvappXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = dir_ + "/plain";
    ASSERT_TRUE(CreateIntFile(file_.c_str(), 1));
    const char* home = getenv("HOME");
    saved_home_ = home ? home : "";
    setenv("HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    setenv("HOME", saved_home_.c_str(), 1);
    std::system(("rm -rf " + dir_).c_str());
  }
  std::string dir_, file_, saved_home_;
};

TEST_F(AppUtilTest, CommandLineOptions) {
  struct Case {
    std::vector<std::string> args;
    bool daemon, debug, fork;
    std::string app_dir;  // "HOME" for the default
  } cases[] = {
      {{"prog"}, false, false, true, "HOME"},
      {{"prog", "-bd"}, true, true, true, "HOME"},
      {{"prog", "--daemon", "--nofork"}, true, false, false, "HOME"},
      {{"prog", "--debug", "--app-dir", "/"}, false, true, true, "/"},
      {{"prog", "--app-dir=/"}, false, false, true, "/"},
      {{"prog", "--app-dir", "FILE"}, false, false, true, "HOME"},
      {{"prog", "--app-dir", "/no/such/dir"}, false, false, true, "HOME"},
      {{"prog", "-x", "-d", "-p", "5000"}, false, true, true, "HOME"},
  };
  for (Case& c : cases) {
    // The FILE placeholder is replaced here because the file's path exists only after SetUp.
    for (auto& a : c.args)
      if (a == "FILE") a = file_;
    Args args(c.args);
    AppUtil app;
    app.Init("QuorvaneConnect", "12.50.01108", args.argc(), args.argv());
    std::string label = testing::PrintToString(c.args);
    EXPECT_EQ(app.daemon, c.daemon) << label;
    EXPECT_EQ(app.debug, c.debug) << label;
    EXPECT_EQ(app.fork, c.fork) << label;
    // The cases show that "-bd" sets both flags, that a file or a missing directory given as
    // --app-dir falls back to HOME, and that the unknown -x and the option -p 5000 leave -d
    // intact.
    EXPECT_EQ(app.appDir, c.app_dir == "HOME" ? dir_ : c.app_dir) << label;
    EXPECT_EQ(app.GetArgc(), args.argc()) << label;
    // The argument vector kept by AppUtil still ends in a null at index argc.
    EXPECT_EQ(app.GetArgv()[app.GetArgc()], nullptr);
  }
}

// A missing option argument is logged as option 58, the character ':'. Level D is raised only
// around Init and restored before the checks.
TEST_F(AppUtilTest, MissingArgumentIsUnknownOption58) {
  Args args({"prog", "--app-dir"});
  AppUtil app;
  int old = Logger::Instance().GetLogLevel();
  testing::internal::CaptureStdout();
  Logger::Instance().SetLogLevel(LOG_D);
  app.Init("QuorvaneConnect", "12.50.01108", args.argc(), args.argv());
  Logger::Instance().SetLogLevel(old);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("unknown option<58>"), std::string::npos) << out;
  EXPECT_NE(out.find("argv[1]<--app-dir>"), std::string::npos);
}

TEST_F(AppUtilTest, VersionAndProgramPath) {
  struct Case {
    const char* version;
    uint32_t major, minor, build;
  } cases[] = {{"12.50.01108", 12, 50, 1108}, {"3.1", 3, 1, 0}, {"x", 0, 0, 0}, {"", 0, 0, 0}};
  for (const Case& c : cases) {
    Args args({"relative/name"});
    AppUtil app;
    app.Init("QuorvaneConnect", c.version, args.argc(), args.argv());
    EXPECT_EQ(app.major, c.major) << c.version;
    EXPECT_EQ(app.minor, c.minor) << c.version;
    EXPECT_EQ(app.build, c.build) << c.version;
    // The path is the executable's own, whatever argument 0 says.
    char self[4096] = {};
    // readlink adds no terminator, so the buffer is zeroed and one byte is kept free.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    EXPECT_EQ(app.progPath, self);
    // progDir is progPath up to its last slash.
    EXPECT_EQ(app.progDir + "/" + app.progPath.substr(app.progPath.rfind('/') + 1), app.progPath);
  }
}

TEST_F(AppUtilTest, GetArgOptFindsThePortInEveryForm) {
  const struct option port_opts[] = {{"port", required_argument, nullptr, 'p'}, {nullptr, 0, nullptr, 0}};
  struct Case {
    std::vector<std::string> args;
    bool found;
    std::string value;
  } cases[] = {
      {{"prog", "-d", "-p", "5000"}, true, "5000"},
      {{"prog", "--port=5000", "-b"}, true, "5000"},
      {{"prog", "--daemon", "--port", "5000", "--debug"}, true, "5000"},
      {{"prog", "-bdp5000"}, true, "5000"},
      {{"prog", "-d", "--app-dir", "/tmp"}, false, ""},
      {{"prog"}, false, ""},
  };
  for (const Case& c : cases) {
    Args args(c.args);
    AppUtil app;
    app.Init("QuorvaneConnect", "12.50.01108", args.argc(), args.argv());
    for (int round = 0; round < 2; ++round) {  // the parser state is reset for the next caller
      std::string value;
      // The port is found as a separate argument, joined by '=', and bundled after other short
      // flags as in -bdp5000. --app-dir is not in port_opts, so that case finds nothing.
      EXPECT_EQ(app.GetArgOpt(&value, ":p:", port_opts), c.found) << testing::PrintToString(c.args);
      EXPECT_EQ(value, c.value);
    }
  }
}

TEST_F(AppUtilTest, DaemonArgumentsLoseEveryFormOfTheDaemonOption) {
  // The daemon is started with what the one parse found: a b that belongs to
  // the port's text is not the daemon option, so none of these can start a
  // daemon that daemonises again.
  struct Case {
    std::vector<std::string> in, out;
    bool daemon;
  } cases[] = {
      {{"/p", "-b", "-d", "-p", "5000"}, {"/p", "-d", "--port=5000"}, true},
      {{"/p", "--daemon", "--debug", "--port=5000"}, {"/p", "-d", "--port=5000"}, true},
      {{"/p", "--port=5000", "-b"}, {"/p", "--port=5000"}, true},
      {{"/p", "-bd"}, {"/p", "-d"}, true},
      {{"/p", "-db", "-p5000"}, {"/p", "-d", "--port=5000"}, true},
      {{"/p", "-bp", "5000"}, {"/p", "--port=5000"}, true},
      {{"/p", "-pb"}, {"/p", "--port=b"}, false},
      {{"/p", "-p", "-b"}, {"/p", "--port=-b"}, false},
      {{"/p", "-p4b"}, {"/p", "--port=4b"}, false},
      {{"/p", "-dp", "b", "--nofork"}, {"/p", "-d", "--port=b", "--nofork"}, false},
      {{"/p", "--dae", "--app-dir", "-b"}, {"/p", "--app-dir=-b"}, true},
      {{"/p", "--", "-b"}, {"/p", "--", "-b"}, false},
      {{"/p", "-b", "mode", "--other=1", "-x"}, {"/p", "--other=1", "mode"}, true},
  };
  // In each case, a 'b' taken as the port's value ("-pb", "-p4b", "-dp b") or as --app-dir's
  // argument is no daemon option, and a -b after "--" stays an operand. The abbreviation --dae
  // still counts as --daemon. Kept options come out normalised, as -d and --port=VALUE.
  for (const Case& c : cases) {
    Args args(c.in);
    AppUtil app;
    app.Init("QuorvaneConnect", "12.50.01108", args.argc(), args.argv());
    EXPECT_EQ(app.daemon, c.daemon) << testing::PrintToString(c.in);
    std::vector<char*> argv;
    app.GetDaemonArgv(&argv);
    ASSERT_FALSE(argv.empty());
    EXPECT_EQ(argv.back(), nullptr);
    std::vector<std::string> got(argv.begin(), argv.end() - 1);
    EXPECT_EQ(got, c.out) << testing::PrintToString(c.in);
    // What the daemon parses again must never ask for a daemon.
    std::vector<std::string> again(got);
    Args daemonArgs(again);
    AppUtil daemon;
    daemon.Init("QuorvaneConnect", "12.50.01108", daemonArgs.argc(), daemonArgs.argv());
    EXPECT_FALSE(daemon.daemon) << testing::PrintToString(got);
  }
}

TEST_F(AppUtilTest, IntegerFiles) {
  struct Case {
    const char* content;
    int64_t value;
  } cases[] = {{"42", 42}, {"  7 trailing", 7}, {"-3", -3}, {"", -1}, {"abc", -1}};
  for (const Case& c : cases) {
    std::string p = dir_ + "/int";
    FILE* f = fopen(p.c_str(), "w");
    fputs(c.content, f);
    fclose(f);
    EXPECT_EQ(ReadIntFile(p.c_str()), c.value) << c.content;
  }
  EXPECT_EQ(ReadIntFile((dir_ + "/missing").c_str()), -1);
  EXPECT_EQ(ReadIntFile(dir_.c_str()), -1);  // not a regular file
  std::string p = dir_ + "/pid";
  ASSERT_TRUE(CreateIntFile(p.c_str(), 4294967295u));
  // 4294967295 comes back whole, which a 32-bit signed result could not hold.
  EXPECT_EQ(ReadIntFile(p.c_str()), 4294967295LL);
  EXPECT_FALSE(CreateIntFile((dir_ + "/no/dir/file").c_str(), 1));

  AppUtil app;
  EXPECT_FALSE(app.IsPidFileAlive((dir_ + "/missing").c_str()));
  ASSERT_TRUE(app.CreatePidFile(p.c_str(), getpid()));
  EXPECT_TRUE(app.IsPidFileAlive(p.c_str()));
  struct sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(5000);
  ASSERT_TRUE(app.CreatePortFile(p.c_str(), reinterpret_cast<sockaddr*>(&sin)));
  // The port written out is 5000, in host order, though the address holds it as htons(5000).
  EXPECT_EQ(ReadIntFile(p.c_str()), 5000);
  EXPECT_TRUE(AppUtil::UserExists("root"));
  EXPECT_FALSE(AppUtil::UserExists("no-such-user-qv"));
}

TEST_F(AppUtilTest, IntegerFilesNeverGoThroughWhatWasPlantedAtThePath) {
  const std::string victim = dir_ + "/victim";
  ASSERT_TRUE(CreateIntFile(victim.c_str(), 7));
  const std::string link = dir_ + "/link";
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  // Reading: a link or a FIFO is no integer file (a FIFO must not block).
  EXPECT_EQ(ReadIntFile(link.c_str()), -1);
  EXPECT_EQ(ReadIntFile(fifo.c_str()), -1);

  // Writing: whatever sits at the path is replaced by a fresh regular file.
  for (const std::string& planted : {link, fifo}) {
    // Each planted link or FIFO must be replaced by a regular file owned by the caller that reads
    // back 99.
    ASSERT_TRUE(CreateIntFile(planted.c_str(), 99)) << planted;
    struct stat st;
    ASSERT_EQ(lstat(planted.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << planted;
    EXPECT_EQ(st.st_uid, getuid());
    EXPECT_EQ(ReadIntFile(planted.c_str()), 99) << planted;
  }
  EXPECT_EQ(ReadIntFile(victim.c_str()), 7) << "the link's target must stay untouched";

  // No temporary file is left behind, on success or failure.
  ASSERT_EQ(mkdir((dir_ + "/adir").c_str(), 0755), 0);
  EXPECT_FALSE(CreateIntFile((dir_ + "/adir").c_str(), 1)) << "a directory is not replaced";
  DIR* d = opendir(dir_.c_str());
  ASSERT_NE(d, nullptr);
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    // Any dot-name longer than two characters counts as a leftover, so "." and ".." are skipped.
    EXPECT_FALSE(name.size() > 2 && name[0] == '.' && name != "..") << "left behind: " << name;
  }
  closedir(d);
}

TEST_F(AppUtilTest, MakeDirsCreatesMissingParents) {
  std::string deep = dir_ + "/a/b/c";
  MakeDirs(deep);
  struct stat st;
  ASSERT_EQ(stat(deep.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  MakeDirs(deep);  // existing: left alone
  // MakeDir also creates the missing parent x, as the stat below shows.
  MakeDir(dir_ + "/x/y");
  EXPECT_EQ(stat((dir_ + "/x/y").c_str(), &st), 0);
  MakeDirs("nodir");  // no slash: nothing to do
}

TEST_F(AppUtilTest, ProgramHomeMustBeTheUsersOwnAndPrivate) {
  Args args({"prog", "--app-dir", dir_});
  AppUtil app;
  app.Init("QuorvaneConnect", "12.50.01108", args.argc(), args.argv());
  // GetProgramHome creates the directory under appDir, which is why the chmod calls below have
  // something to act on.
  std::string home = app.GetProgramHome();
  EXPECT_EQ(home, dir_ + "/QuorvaneConnect");
  // A world-writable mode makes the call refuse, and 0755 makes it accept again.
  chmod(home.c_str(), 0777);
  EXPECT_EQ(app.GetProgramHome(), "");
  chmod(home.c_str(), 0755);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
    EXPECT_EQ(app.GetProgramHome(), "") << "someone else's directory must be refused";
  }
  rmdir(home.c_str());
  // The directory is removed so that a link to / can take its name.
  ASSERT_EQ(symlink("/", home.c_str()), 0);
  EXPECT_EQ(app.GetProgramHome(), "") << "a link is not the program's directory";
}

TEST(AppUtilPrivileges, WithoutSetUidTheBracketChangesNothing) {
  AppUtil app;
  uid_t euid = geteuid();
  // Without set-uid, every call succeeds and leaves the effective uid as it was, even when called
  // twice in a row or in reverse order.
  EXPECT_TRUE(app.DropPrivileges());
  EXPECT_EQ(geteuid(), euid);
  EXPECT_TRUE(app.RestorePrivileges());
  EXPECT_TRUE(app.RestorePrivileges());
  EXPECT_EQ(geteuid(), euid);
  EXPECT_TRUE(app.DropPrivileges());
}

}  // namespace
