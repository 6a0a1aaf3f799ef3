// The C++ face of the namespace sandbox (tools/netns-sandbox.sh).
//
// QV_SANDBOX_RUN(options, body) runs body in a forked child that is root in a
// fresh network namespace and a private mount namespace:
//   lo up; lan0 192.0.2.2/24 + 2001:db8:1::2/64 toward the peer's
//   192.0.2.1 / 2001:db8:1::1 (the default gateways); with lans = 2 also
//   lan1 198.51.100.2/24 + 2001:db8:2::2/64 toward 198.51.100.1 / 2001:db8:2::1;
//   the peer owns 203.0.113.1/24 as a "remote" address;
//   /etc is a writable copy (resolv.conf: "nameserver 192.0.2.1"; the
//   directory systemd/resolved.conf.d exists); /run is an empty tmpfs of
//   its own; /proc and /sys are the namespace's own.
// The test skips (GTEST_SKIP with the reason) when root, namespaces, the
// tools or /dev/net/tun (needTun) are missing. gtest assertions inside body
// work as usual: the child reports failure through its exit status, the
// failure texts appear in the output. The whole run is bounded by
// timeoutSec; the child's process group (peer included) is killed at the end,
// and the namespaces vanish with it.
//
//   TEST(Routes, AddAndDelete) {
//     QV_SANDBOX_RUN({}, [] {
//       EXPECT_EQ(qvtest::Shell("ip route add 203.0.113.0/24 via 192.0.2.1"), 0);
//     });
//   }
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace qvtest {

struct SandboxOptions {
  int lans = 2;          // 1 or 2 veth links
  bool needTun = false;  // skip unless /dev/net/tun can be opened
  int timeoutSec = 120;  // the whole run, set-up included
};

struct SandboxResult {
  bool skipped = false;
  bool ok = false;
  std::string reason;  // skip reason or failure text
};

// Runs body in the sandbox (see above). Call from the test's own thread.
SandboxResult RunInSandbox(const std::function<void()>& body, const SandboxOptions& options = {});

// Why the sandbox cannot run here, or "" when it can (cheap pre-check: root,
// tools, /dev/net/tun when asked). RunInSandbox checks again in the child.
std::string SandboxUnavailable(const SandboxOptions& options = {});

// ---- inside body only ----
// True in the sandbox child.
bool InSandbox();
// The pid whose network namespace is the peer ("LAN") side.
pid_t PeerPid();
// Runs "/bin/sh -c cmd" in the sandbox (Shell) or on the peer side
// (PeerShell), bounded by timeoutSec; the exit status, 124 on time-out,
// -1 when it could not be started. With out, stdout (and stderr) are kept.
int Shell(const std::string& cmd, std::string* out = nullptr, int timeoutSec = 30);
int PeerShell(const std::string& cmd, std::string* out = nullptr, int timeoutSec = 30);
// Starts "/bin/sh -c cmd" on the peer side in the background (a server); it
// ends with the sandbox. The pid, or -1.
pid_t SpawnOnPeer(const std::string& cmd);

// A bounded child process outside the sandbox helpers: argv[0] found in PATH.
int RunBounded(const std::vector<std::string>& argv, int timeoutSec, std::string* out);

}  // namespace qvtest

// options: a SandboxOptions variable or {} (no bare commas); body may hold any.
#define QV_SANDBOX_RUN(options, ...)                                    \
  do {                                                                  \
    ::qvtest::SandboxResult qv_sandbox_result_ =                        \
        ::qvtest::RunInSandbox((__VA_ARGS__), ::qvtest::SandboxOptions(options)); \
    if (qv_sandbox_result_.skipped) GTEST_SKIP() << qv_sandbox_result_.reason; \
    EXPECT_TRUE(qv_sandbox_result_.ok) << qv_sandbox_result_.reason;    \
  } while (0)
