// The sandbox itself: its layout, its isolation from the host, and that a
// failing body fails the test.
#include "support/sandbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace {
// The link text of /proc/self/ns/net, one byte of buf kept spare; empty when readlink fails, so
// two calls compare equal only inside the same network namespace.
std::string HostNetNs() {
  char buf[64] = {};
  ssize_t n = readlink("/proc/self/ns/net", buf, sizeof(buf) - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}
}  // namespace

TEST(Sandbox, LayoutAndIsolation) {
  const std::string hostNs = HostNetNs();
  // Default options; the body runs inside the sandbox, and its gtest failures count for this test.
  QV_SANDBOX_RUN({}, [&] {
    EXPECT_NE(HostNetNs(), hostNs);
    std::string out;
    ASSERT_EQ(qvtest::Shell("ip -br addr show dev lan0", &out), 0) << out;
    EXPECT_NE(out.find("192.0.2.2/24"), std::string::npos) << out;
    EXPECT_NE(out.find("2001:db8:1::2/64"), std::string::npos) << out;
    ASSERT_EQ(qvtest::Shell("ip -br addr show dev lan1", &out), 0) << out;
    EXPECT_NE(out.find("198.51.100.2/24"), std::string::npos) << out;
    ASSERT_EQ(qvtest::Shell("ip route show default", &out), 0);
    EXPECT_NE(out.find("via 192.0.2.1 dev lan0"), std::string::npos) << out;
    ASSERT_EQ(qvtest::PeerShell("ip -br addr show dev lo", &out), 0) << out;
    EXPECT_NE(out.find("203.0.113.1/24"), std::string::npos) << out;
    // /sys belongs to this namespace.
    struct stat st;
    EXPECT_EQ(stat("/sys/class/net/lan0", &st), 0);
    // /etc is writable here and resolv.conf a regular file.
    EXPECT_EQ(lstat("/etc/resolv.conf", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    std::ofstream("/etc/qv-sandbox-probe") << "x";
    EXPECT_EQ(access("/etc/qv-sandbox-probe", F_OK), 0);
    EXPECT_EQ(access("/etc/systemd/resolved.conf.d", F_OK), 0);
  });
  // Nothing of it reached the host.
  EXPECT_NE(access("/etc/qv-sandbox-probe", F_OK), 0);
  EXPECT_NE(access("/sys/class/net/lan0", F_OK), 0);
}

TEST(Sandbox, FailingBodyFailsAndWaitsAreBounded) {
  // Unlike the macro, RunInSandbox is called directly here, so the test itself skips with the
  // reason when no sandbox can be made.
  if (!qvtest::SandboxUnavailable().empty()) GTEST_SKIP() << qvtest::SandboxUnavailable();
  // A failure added inside the body must come back as not ok, and must not be read as a skip.
  qvtest::SandboxResult r = qvtest::RunInSandbox([] { ADD_FAILURE() << "expected failure (ignore)"; });
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.skipped);
  qvtest::SandboxOptions quick;
  // A 3-second limit against a 30-second sleep; the reason must say the limit was exceeded.
  quick.timeoutSec = 3;
  r = qvtest::RunInSandbox([] { sleep(30); }, quick);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.reason.find("exceeded"), std::string::npos) << r.reason;
  std::string out;
  // A 1-second bound on a 10-second command must cut it off, reported as status 124.
  EXPECT_EQ(qvtest::RunBounded({"sleep", "10"}, 1, &out), 124);
}
