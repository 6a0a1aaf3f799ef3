// The qv_appliance program in a network namespace of its own (the sandbox's
// peer side), reached over the sandbox's veth link.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "appliance_support.h"
#include "support/sandbox.h"

using namespace apptest;

namespace {
// Reads the whole file into a string; a file the program has not created yet reads as an empty
// string, so the callers simply keep polling.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls the report file for a line, bounded.
bool WaitForLine(const std::string& path, const std::string& text, int timeoutMs) {
  // Re-reads the whole file every 50 ms, so a timeout of 10000 gives at most 200 reads before
  // giving up with false.
  for (int waited = 0; waited < timeoutMs; waited += 50) {
    if (ReadAll(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(ApplianceNetns, ServesFromThePeerNamespace) {
  const TestCert& cert = Cert();
  ASSERT_FALSE(cert.cert.empty());
  const std::string program = std::string(QV_BINARY_DIR) + "/tools/appliance/qv_appliance";
  const std::string report = cert.cert + ".netns-report";
  // Removes any report left by an earlier run, so the waits below cannot match a stale "listening"
  // or "done" line.
  std::remove(report.c_str());
  qvtest::SandboxOptions options;
  options.lans = 1;
  options.timeoutSec = 60;
  QV_SANDBOX_RUN(options, [&] {
    ASSERT_GT(qvtest::SpawnOnPeer(program + " --listen 192.0.2.1 --port 4443 --timeout 10 --cert " + cert.cert +
                                  " --key " + cert.key + " --step 'version 1.1' --step 'grant esp' --log " + report +
                                  " >/dev/null 2>&1"),
              0);
    // The client may connect only after the program reports that its socket is bound.
    ASSERT_TRUE(WaitForLine(report, "listening 4443", 10000)) << ReadAll(report);
    TestClient client;
    ASSERT_TRUE(client.Connect(4443, Mark::kCompression, "192.0.2.1")) << ReadAll(report);
    ClientPlan plan;
    plan.minor = 1;
    plan.esp = 1;
    plan.espFlags = 1;
    EXPECT_TRUE(RunClientHandshake(client, plan).established) << ReadAll(report);
    client.Close();
    // The "done " line is written at the end of the run, so every line checked below is already in
    // the file.
    ASSERT_TRUE(WaitForLine(report, "done ", 10000)) << ReadAll(report);
    const std::string lines = ReadAll(report);
    EXPECT_NE(lines.find("accept connection=1 peer=192.0.2.2"), std::string::npos) << lines;
    EXPECT_NE(lines.find("esp-answer nack"), std::string::npos) << lines;
    EXPECT_NE(lines.find("established version=1.1"), std::string::npos) << lines;
    EXPECT_NE(lines.find("violations=0"), std::string::npos) << lines;
    // The leading newline matches only a line that begins with "violation ", never the
    // "violations=0" summary.
    EXPECT_EQ(lines.find("\nviolation "), std::string::npos) << lines;
  });
}

}  // namespace
