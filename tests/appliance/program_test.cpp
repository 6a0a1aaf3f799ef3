// The qv_appliance program's contract with the scripts that run it: the
// "listening <port>" line, and the exit status that sums up a run.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "appliance_support.h"

using namespace apptest;

namespace {

// How the test client behaves; kNone opens no connection, so the program runs until its --timeout
// with nobody to serve.
enum class Client { kNone, kGood, kWrongVersion, kBadPadding };

TEST(ApplianceProgram, ExitStatusSumsUpTheRun) {
  struct Case {
    const char* name;
    const char* steps;
    Client client;
    int status;
  } cases[] = {
      {"bad scenario line", "--step 'grant everything'", Client::kNone, 2},
      {"a clean run", "--step 'version 1.1'", Client::kGood, 0},
      {"a refused client", "", Client::kWrongVersion, 3},
      {"a client fault", "", Client::kBadPadding, 1},
      {"no client at all", "", Client::kNone, 1},
  };
  const TestCert& cert = Cert();
  ASSERT_FALSE(cert.cert.empty());
  const std::string program = std::string(QV_BINARY_DIR) + "/tools/appliance/qv_appliance";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stderr is discarded so that only the program's stdout reaches the pipe read below.
    const std::string cmd = program + " --timeout 2 --cert " + cert.cert + " --key " + cert.key + " " + c.steps +
                            " 2>/dev/null";
    FILE* out = popen(cmd.c_str(), "r");
    ASSERT_NE(out, nullptr);
    // The program prints "listening" at once or exits: this read is bounded by --timeout.
    char line[256];
    unsigned port = 0;
    while (port == 0 && std::fgets(line, sizeof line, out)) std::sscanf(line, "listening %u", &port);
    if (c.client != Client::kNone) {
      ASSERT_NE(port, 0u);
      TestClient client;
      ASSERT_TRUE(client.Connect(static_cast<uint16_t>(port), Mark::kAlpn));
      ClientPlan plan;
      // Minor 1 matches the clean case's 'version 1.1' step, 3 is a version the program refuses,
      // and the bad-padding client uses 2.
      plan.minor = c.client == Client::kWrongVersion ? 3 : c.client == Client::kGood ? 1 : 2;
      plan.badCapexPadding = c.client == Client::kBadPadding;
      EXPECT_EQ(RunClientHandshake(client, plan).established, c.client != Client::kWrongVersion);
      client.Close();
    }
    // Collects the rest of stdout up to end of file before pclose, and prints it when an assertion
    // fails.
    std::string rest;
    while (std::fgets(line, sizeof line, out)) rest += line;
    // pclose waits for the program and returns its wait status; the expected codes are 2 for a bad
    // scenario line, 0 for a clean run, 3 for a refusal and 1 for a client fault or no client.
    const int status = pclose(out);
    ASSERT_TRUE(WIFEXITED(status)) << rest;
    EXPECT_EQ(WEXITSTATUS(status), c.status) << rest;
  }
}

}  // namespace
