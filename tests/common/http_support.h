// Helpers of the HTTP, proxy and download tests: test peers run as child
// processes on loopback ports, a scripted proxy owner, and a poller pump.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/transport.h"
#include "common/vqproxysettings.h"

namespace httptest {

// libcurl set up for one test and torn down after it when the test set it up
// (so that no later test finds the process changed), with the transports'
// proxy layer pointed at the process's VQProxy and restored afterwards.
class CurlScope {
 public:
  CurlScope();
  ~CurlScope();
  CurlScope(const CurlScope&) = delete;
  CurlScope& operator=(const CurlScope&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  bool owned_ = false;
  ProxyTraversal* savedProxy_ = nullptr;
};

// A peer program from tools/ that prints one JSON line with "port" when it is
// ready. Stop (and the destructor) ends it: its standard input is closed, then
// SIGTERM, then SIGKILL, each wait bounded.
class PeerProcess {
 public:
  PeerProcess() = default;
  ~PeerProcess() { Stop(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // True when the ready line came within timeoutMs; exitCode() then tells why not.
  bool Start(const std::vector<std::string>& argv, int timeoutMs = 10000);
  void Stop();
  int32_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Exit status of a peer that ended before it was ready (77: not installed).
  int exitCode() const { return exitCode_; }

 private:
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  int32_t port_ = 0;
  int exitCode_ = -1;
};

std::string SourcePath(const std::string& relative);
bool HaveProgram(const std::string& name);

// The HTTP test server (tools/http_test_server.py) in one mode.
bool StartHttpServer(PeerProcess* peer, const std::string& mode, const std::vector<std::string>& extra = {});

// The body the HTTP test server sends for a size.
std::string ExpectedBody(size_t size);

// A ProxyHandler that answers from a script: each credential question takes
// the next entry ("" = the user cancels).
class ScriptedProxyHandler : public ProxyHandler {
 public:
  bool UseProxy() override { return useProxy; }
  uint32_t GetProxyCredential(ProxyInfo* info) override;

  bool useProxy = true;
  std::vector<std::string> answers;
  size_t asked = 0;
  std::vector<std::string> realmsShown;
};

std::string ReadWholeFile(const std::string& path);
bool FileExists(const std::string& path);
// Writes "stale" at path (an older file the download must not count).
bool WriteStale(const std::string& path);

}  // namespace httptest
