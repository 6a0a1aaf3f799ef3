// Helpers of the PAC tests: a configuration made by the appliance simulator
// from scenario lines, a private application directory for the proxy files,
// and the evaluation of a PAC file by nodejs with fixed helper answers.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tunnel/tunnelconfig.h"

namespace pactest {

// Applies the scenario lines to a fresh simulator scenario, reads the
// configuration body it builds (1.2 form) into config and runs the mode
// set-up with the appliance 203.0.113.7 as first hop and the proxy flag.
// False (with a test failure) on a bad line or body.
bool ConfigFromScenario(const std::vector<std::string>& lines, TunnelConfig* config, bool useProxy = false);

// The application directory points at a fresh temporary directory for the
// object's life (restored and removed afterwards); proxyDir() is where the
// PAC files go.
class AppDirScope {
 public:
  AppDirScope();
  ~AppDirScope();
  AppDirScope(const AppDirScope&) = delete;
  AppDirScope& operator=(const AppDirScope&) = delete;
  const std::string& root() const { return root_; }
  std::string proxyDir() const;
  std::string path(const char* name) const { return proxyDir() + "/" + name; }

 private:
  std::string root_;
  std::string saved_;
};

// Whether nodejs can be run.
bool HaveNode();
// FindProxyForURL's answer for every "url host" query of the file at
// pacPath, by query text; "ERROR: ..." for a call that threw. Empty (and
// *error set) when the script could not be evaluated at all.
std::map<std::string, std::string> EvalPac(const std::string& pacPath, const std::vector<std::string>& queries,
                                           std::string* error);

std::string ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& text);
bool Exists(const std::string& path);
// The golden file's text (tests/tunnel/pac/NAME); with QV_UPDATE_GOLDEN set
// in the environment, text is written there first.
std::string Golden(const std::string& name, const std::string& text);

}  // namespace pactest
