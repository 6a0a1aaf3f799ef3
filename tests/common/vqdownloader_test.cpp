// VQDownloader against the HTTP test server in each of its modes, directly
// and through tinyproxy and microsocks; the answers, the files left behind and
// the log lines.
#include "common/vqdownloader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "common/log.h"
#include "common/vqcurl.h"
#include "common/vqpoller.h"
#include "common/vqproxy.h"
#include "http_support.h"

namespace {

using httptest::FileExists;
using httptest::PeerProcess;
using httptest::ReadWholeFile;

// Each test gets its own temporary directory, with path_ as the download target inside it.
// TearDown removes the whole directory and sets the info log level again, so a test that fails
// midway still leaves nothing behind.
class DownloaderTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(curl_.ok());
    char tmpl[] = "/tmp/qvdl.XXXXXX";
    // mkdtemp rewrites the XXXXXX in tmpl in place, so tmpl holds the real directory name once
    // this passes.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/proxy.pac";
  }
  void TearDown() override {
    Logger::Instance().SetLogLevel(LOG_I);
    // The directory is single-quoted for the shell. A failing rm is reported, but the rest of
    // teardown still runs.
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
  }
  std::string Url(const PeerProcess& peer) { return "http://127.0.0.1:" + std::to_string(peer.port()) + "/p.pac"; }
  // Runs one download with the log captured; answers the download's result.
  bool Run(const std::string& url, int timeoutSec = 20) {
    // A new downloader is built for every call while the poller is shared. Debug level is raised
    // only while stdout is captured, so log_ holds the download's debug lines for Logged to
    // search.
    VQDownloader downloader(&poller_, url, path_);
    downloader.GetRequest()->SetTimeout(timeoutSec);
    Logger::Instance().SetLogLevel(LOG_D);
    testing::internal::CaptureStdout();
    const bool ok = downloader.Download();
    log_ = testing::internal::GetCapturedStdout();
    Logger::Instance().SetLogLevel(LOG_I);
    return ok;
  }
  // Names left in the directory besides the target (temporary files).
  int Leftovers() {
    std::string out;
    // ls -A also lists dot files, and everything except the target itself is counted. An unopened
    // pipe gives -1, and an empty read gives 0 through atoi.
    FILE* p = popen(("ls -A '" + dir_ + "' | grep -v '^proxy.pac$' | wc -l").c_str(), "r");
    if (p == nullptr) return -1;
    char buf[32] = {};
    if (fgets(buf, sizeof(buf), p) == nullptr) buf[0] = '\0';
    pclose(p);
    return atoi(buf);
  }
  bool Logged(const std::string& text) const { return log_.find(text) != std::string::npos; }

  httptest::CurlScope curl_;
  VQPoller poller_;
  std::string dir_;
  std::string path_;
  std::string log_;
};

TEST_F(DownloaderTest, BodiesArriveWholeInTheFile) {
  struct Case {
    const char* mode;
    size_t size;
  } cases[] = {
      /*0*/ {"ok", 1},
      /*1*/ {"ok", 6000},      // exactly one relay read
      /*2*/ {"ok", 1 << 20},   // many reads and data events
      /*3*/ {"chunked", 50000},
      /*4*/ {"eof", 30000},    // the body ends with the connection
  };
  // Every case starts its own server, so each one runs with its own mode and body size.
  for (size_t i = 0; i < std::size(cases); ++i) {
    PeerProcess server;
    ASSERT_TRUE(httptest::StartHttpServer(&server, cases[i].mode, {"--size", std::to_string(cases[i].size)}));
    EXPECT_TRUE(Run(Url(server))) << "case " << i;
    const std::string got = ReadWholeFile(path_);
    EXPECT_EQ(got.size(), cases[i].size) << "case " << i;
    EXPECT_TRUE(got == httptest::ExpectedBody(cases[i].size)) << "case " << i;
    EXPECT_TRUE(Logged("Download<" + path_ + "> complete")) << "case " << i;
    EXPECT_EQ(Leftovers(), 0) << "case " << i;
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    // umask can only be read by setting it, so it is set and then put back. The file must have
    // 0644 less the process mask: a mask of 022 gives 0644, and a mask of 077 gives 0600.
    const mode_t mask = umask(022);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~static_cast<unsigned>(mask)) << "case " << i;
  }
}

TEST_F(DownloaderTest, FailuresLeaveNoFile) {
  struct Case {
    const char* mode;
    const char* logged;
  } cases[] = {
      /*0*/ {"notfound", "httpcode<404>"},
      /*1*/ {"hangup", "File<"},
      /*2*/ {"silent", "File<"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    PeerProcess server;
    ASSERT_TRUE(httptest::StartHttpServer(&server, cases[i].mode, {"--size", "4000"}));
    // A stale file is written first, so the check that no file exists proves the failed download
    // removed it.
    ASSERT_TRUE(httptest::WriteStale(path_)) << "case " << i;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Run(Url(server), 2)) << "case " << i;
    // The download timeout is 2 s. The 6 s bound shows that a peer that hangs up or stays silent
    // does not hold the download much past that timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6)) << "case " << i;
    EXPECT_FALSE(FileExists(path_)) << "case " << i;
    EXPECT_EQ(Leftovers(), 0) << "case " << i;
    EXPECT_TRUE(Logged(cases[i].logged)) << "case " << i << "\n" << log_;
  }
}

TEST_F(DownloaderTest, EmptyBodyLeavesAnEmptyFileAndAnswersFalse) {
  PeerProcess server;
  ASSERT_TRUE(httptest::StartHttpServer(&server, "empty"));
  EXPECT_FALSE(Run(Url(server)));
  ASSERT_TRUE(FileExists(path_));
  EXPECT_EQ(ReadWholeFile(path_), "");
  EXPECT_TRUE(Logged("size = 0"));
}

TEST_F(DownloaderTest, StaleFileIsNoSuccessWhenTheServerIsGone) {
  PeerProcess server;
  ASSERT_TRUE(httptest::StartHttpServer(&server, "ok"));
  // The URL is taken before the server stops, so it names a port where nothing listens anymore.
  const std::string url = Url(server);
  server.Stop();
  ASSERT_TRUE(httptest::WriteStale(path_));
  EXPECT_FALSE(Run(url));
  EXPECT_FALSE(FileExists(path_));
}

TEST_F(DownloaderTest, UnwritableDirectoryFailsAtOpen) {
  PeerProcess server;
  ASSERT_TRUE(httptest::StartHttpServer(&server, "ok"));
  path_ = dir_ + "/missing/proxy.pac";
  EXPECT_FALSE(Run(Url(server)));
  EXPECT_TRUE(Logged("open<" + path_ + "> error<No such file or directory>")) << log_;
}

TEST_F(DownloaderTest, SymlinkAtThePathIsReplacedNotFollowed) {
  PeerProcess server;
  ASSERT_TRUE(httptest::StartHttpServer(&server, "ok", {"--size", "100"}));
  const std::string victim = dir_ + "/victim";
  ASSERT_TRUE(httptest::WriteStale(victim));
  // The target path is made a symlink to victim. Success must leave a regular file at the path,
  // and the victim must keep its stale contents.
  ASSERT_EQ(symlink(victim.c_str(), path_.c_str()), 0);
  EXPECT_TRUE(Run(Url(server)));
  struct stat st;
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadWholeFile(victim), "stale");
}

TEST_F(DownloaderTest, ThroughBothProxies) {
  PeerProcess server;
  ASSERT_TRUE(httptest::StartHttpServer(&server, "ok", {"--size", "70000"}));
  VQProxy& proxy = VQProxy::Instance();
  httptest::ScriptedProxyHandler handler;
  // There is one answer per proxy peer, because each peer asks for credentials once.
  handler.answers = {"quser:qpass", "quser:qpass"};
  proxy.SetHandler(&handler);
  struct Case {
    const char* kind;
    uint16_t hostKey;
  } cases[] = {{"tinyproxy", PROXY_KEY_HTTP_HOST}, {"microsocks", PROXY_KEY_SOCKS_HOST}};
  for (const Case& c : cases) {
    PeerProcess peer;
    if (!peer.Start({"/usr/bin/python3", httptest::SourcePath("tools/proxy_peer.py"), c.kind, "--user", "quser",
                     "--password", "qpass"})) {
      // An exit code of 77 from the peer script is taken to mean the proxy program is missing, and
      // the test is skipped.
      if (peer.exitCode() == 77) GTEST_SKIP() << c.kind << " not installed";
      FAIL() << c.kind << " did not start";
    }
    // The port key is written as the host key plus one, so this relies on each port key following
    // its host key.
    ProxySettings settings = {{c.hostKey, "127.0.0.1"},
                              {static_cast<uint16_t>(c.hostKey + 1), std::to_string(peer.port())}};
    proxy.SetProxySettings(&settings);
    proxy.SetUseProxy(true);
    EXPECT_TRUE(Run(Url(server), 8)) << c.kind << "\n" << log_;
    EXPECT_TRUE(ReadWholeFile(path_) == httptest::ExpectedBody(70000)) << c.kind;
    EXPECT_TRUE(Logged("ProxyConnect[")) << c.kind;
    // The proxy settings are cleared after every case, and the handler and credentials after the
    // loop, because VQProxy is a single shared instance that other tests would otherwise inherit.
    proxy.SetUseProxy(false);
    proxy.SetProxySettings(nullptr);
  }
  proxy.SetHandler(nullptr);
  proxy.ClearCredentials();
}

}  // namespace
