/*
 * Provides the helpers for the PAC tests: building a TunnelConfig from simulator scenario lines,
 * pointing the application directory at a temporary tree, running nodejs over a PAC file, and
 * reading or writing test files. ConfigFromScenario parses every line into one scenario and
 * serialises that scenario's configuration body. It loads the body into the TunnelConfig and then
 * runs the mode set-up, so a test calls it before building PAC files from that config. AppDirScope
 * swaps the process-wide AppUtil application directory for its lifetime. EvalPac writes its
 * queries beside the PAC file and parses the harness output as tab-separated query and answer
 * lines.
 */
#include "tunnel/pac_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "Linux/osimpl.h"
#include "common/apputil.h"
#include "tools/appliance/builders.h"
#include "tools/appliance/scenario.h"

namespace pactest {

bool ConfigFromScenario(const std::vector<std::string>& lines, TunnelConfig* config, bool useProxy) {
  appliance::Scenario scenario;
  for (const std::string& line : lines) {
    std::string error;
    // The first bad line ends the call, so later lines are never parsed and the config is never
    // loaded.
    if (!appliance::ParseScenarioLine(line, &scenario, &error)) {
      ADD_FAILURE() << "scenario line <" << line << ">: " << error;
      return false;
    }
  }
  const appliance::BodyWriter body = appliance::ConfigBody(scenario.config, false);
  if (!config->SetTunnelConfig(body.Data())) {
    ADD_FAILURE() << "the simulator's configuration body was not read whole";
    return false;
  }
  // An empty interface list is passed, so the mode set-up sees no local interfaces; only the first
  // hop and the proxy flag come from the caller.
  std::vector<std::unique_ptr<IffEntry>> none;
  TunnelConfig::ModeInputs in;
  in.interfaces = &none;
  in.useProxy = useProxy;
  auto* hop = reinterpret_cast<sockaddr_in*>(&in.firstHop.addr);
  hop->sin_family = AF_INET;
  hop->sin_addr.s_addr = htonl(0xcb007107u);  // 203.0.113.7
  in.firstHop.len = sizeof(sockaddr_in);
  config->DoModeResourceConfig(in);
  return true;
}

AppDirScope::AppDirScope() {
  char tmpl[] = "/tmp/qvpac.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    ADD_FAILURE() << "mkdtemp";
    return;
  }
  // root_ is set only once mkdtemp succeeds, so the destructor skips the removal after a failure;
  // the old directory is saved before the swap and is always restored.
  root_ = tmpl;
  saved_ = AppUtil::Instance().appDir;
  AppUtil::Instance().appDir = root_;
}

AppDirScope::~AppDirScope() {
  AppUtil::Instance().appDir = saved_;
  if (root_.empty()) return;
  const std::string cmd = "rm -rf '" + root_ + "'";
  if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
}

std::string AppDirScope::proxyDir() const {
  const std::string& name = AppUtil::Instance().progName;
  // An empty program name falls back to a fixed name, e.g. a root of /tmp/qvpac.ab12cd gives
  // /tmp/qvpac.ab12cd/QuorvaneConnect/library/proxy.
  return root_ + "/" + (name.empty() ? "QuorvaneConnect" : name) + "/library/proxy";
}

bool HaveNode() { return system("node --version >/dev/null 2>&1") == 0; }

std::map<std::string, std::string> EvalPac(const std::string& pacPath, const std::vector<std::string>& queries,
                                           std::string* error) {
  std::map<std::string, std::string> answers;
  const std::string queryPath = pacPath + ".queries";
  std::string text;
  for (const std::string& q : queries) text += q + "\n";
  if (!WriteFile(queryPath, text)) {
    *error = "cannot write " + queryPath;
    return answers;
  }
  // timeout(1) bounds the whole evaluation.
  const std::string cmd = "timeout 30 node '" + std::string(QV_SOURCE_DIR) + "/tests/tunnel/pac/harness.js' '" +
                          pacPath + "' '" + queryPath + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    *error = "popen";
    return answers;
  }
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  // pclose gives the wait status, so any nonzero exit, including one ended by timeout, counts as
  // failure; the query file is removed whether or not node succeeded.
  const int status = pclose(p);
  unlink(queryPath.c_str());
  if (status != 0) {
    *error = "node failed: " + out;
    return answers;
  }
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t tab = line.find('\t');
    // Lines without a tab are skipped, and a query asked twice keeps the last answer.
    if (tab != std::string::npos) answers[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return answers;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // The stream's state after the write decides the result, so a path that cannot be opened gives
  // false.
  return static_cast<bool>(out);
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symlink still counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

std::string Golden(const std::string& name, const std::string& text) {
  const std::string path = std::string(QV_SOURCE_DIR) + "/tests/tunnel/pac/" + name;
  // With the variable set, the file is rewritten before it is read, so the caller's comparison
  // against it then holds.
  if (getenv("QV_UPDATE_GOLDEN") != nullptr) WriteFile(path, text);
  return ReadFile(path);
}

}  // namespace pactest
