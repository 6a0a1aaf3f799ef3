// qv_appliance: the appliance side of the tunnel protocol, for tests.
// Usage and the scenario language: tools/appliance/README.md.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/log.h"
#include "tools/appliance/server.h"
#include "tools/appliance/tundevice.h"
#if __has_include("tools/appliance/esppeer.h")
#include "tools/appliance/esppeer.h"
#define QV_APPLIANCE_ESP_PEER 1
#endif
#if __has_include("tools/appliance/resumepeer.h")
#include "tools/appliance/resumepeer.h"
#define QV_APPLIANCE_RESUME_PEER 1
#endif

using namespace appliance;

namespace {
// Prints the reason and the usage text to stderr; the 2 it returns is the exit status for every
// bad command line or failed setup step.
int Usage(const char* why) {
  std::fprintf(stderr,
               "qv_appliance: %s\n"
               "usage: qv_appliance --cert FILE --key FILE [--listen ADDR] [--port N]\n"
               "       [--mark either|compression|alpn] [--connections N] [--timeout SECONDS]\n"
               "       [--scenario FILE] [--step LINE]... [--report|--log FILE] [--tun NAME]\n",
               why);
  return 2;
}

// Accepts only a whole decimal string within [lo, hi]; an empty string, trailing characters,
// overflow (errno) or an out-of-range value gives false and leaves *out untouched.
bool Int(const char* s, long lo, long hi, long* out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s, &end, 10);
  if (errno || !*s || *end || v < lo || v > hi) return false;
  *out = v;
  return true;
}
}  // namespace

int main(int argc, char** argv) {
  // Ignoring SIGPIPE makes a write to a socket the client already closed fail with an error
  // instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  // stdout is the report: the runtime's own console lines stay out of it.
  Logger::Instance().SetLogLevel(LOG_W);
  ServerOptions o;
  std::string reportPath, tunName, error;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Every option takes exactly one value, so a last argument without one is rejected before any
    // value is read.
    if (i + 1 >= argc) return Usage(("missing value of " + arg).c_str());
    const char* v = argv[++i];
    long n = 0;
    if (arg == "--cert") o.cert = v;
    else if (arg == "--key") o.key = v;
    else if (arg == "--listen") o.listen = v;
    else if (arg == "--report" || arg == "--log") reportPath = v;
    else if (arg == "--tun") tunName = v;
    else if (arg == "--port" && Int(v, 0, 65535, &n)) o.port = static_cast<uint16_t>(n);
    else if (arg == "--connections" && Int(v, 1, 1000, &n)) o.connections = static_cast<int>(n);
    else if (arg == "--timeout" && Int(v, 1, 3600, &n)) o.timeoutMs = static_cast<int>(n * 1000);
    else if (arg == "--mark" && !std::strcmp(v, "either")) o.mark = MarkPolicy::kEither;
    else if (arg == "--mark" && !std::strcmp(v, "compression")) o.mark = MarkPolicy::kCompression;
    else if (arg == "--mark" && !std::strcmp(v, "alpn")) o.mark = MarkPolicy::kAlpn;
    else if (arg == "--scenario") {
      // --scenario files and --step lines add to the same scenario in command-line order, so later
      // settings override earlier ones and list entries accumulate.
      if (!LoadScenarioFile(v, &o.scenario, &error)) return Usage(error.c_str());
    } else if (arg == "--step") {
      if (!ParseScenarioLine(v, &o.scenario, &error)) return Usage(("--step '" + std::string(v) + "': " + error).c_str());
    } else {
      // Reached also by a known option whose value fails its check, e.g. "--port 70000" or "--mark
      // both", since those branches fall through the chain.
      return Usage(("bad option " + arg + " " + v).c_str());
    }
  }
  if (o.cert.empty() || o.key.empty()) return Usage("--cert and --key are required");
  TlsServer tls;
  if (!tls.Load(o.cert, o.key, &error)) return Usage(error.c_str());
  TunDevice tun;
  if (!tunName.empty()) {
    if (!tun.Open(tunName, &error)) return Usage(error.c_str());
    o.tun = &tun;
  }
  FILE* file = nullptr;
  // When asked for, the report file gets every line stdout gets; it stays open until serving has
  // ended.
  if (!reportPath.empty() && !(file = std::fopen(reportPath.c_str(), "w"))) return Usage("cannot write the report");
  Report report(stdout, file);
  const HookContext context{o.scenario, o.listen, report};
#ifdef QV_APPLIANCE_ESP_PEER
  std::unique_ptr<EspHook> espPeer = MakeEspPeer(context, &error);
  // A null peer with an empty error leaves the hook unset and the run goes on; only a reported
  // error stops it.
  if (!espPeer && !error.empty()) return Usage(error.c_str());
  o.hooks.esp = espPeer.get();
#endif
#ifdef QV_APPLIANCE_RESUME_PEER
  std::unique_ptr<ResumeHook> resumePeer = MakeResumePeer(context, &error);
  if (!resumePeer && !error.empty()) return Usage(error.c_str());
  o.hooks.resume = resumePeer.get();
#endif
  (void)context;
  uint16_t port = 0;
  // Listen writes a port back into port, and that value, not o.port, is what the "listening" event
  // prints.
  UniqueFd listener = Listen(o.listen, o.port, &port, &error);
  if (!listener.IsValid()) return Usage(error.c_str());
  report.Event("listening %u", port);
  SessionStore store;
  const ServeResult r = ServeConnections(o, tls, listener.Get(), report, store);
  if (file) std::fclose(file);
  // Exit status is 1 when any violation was reported, otherwise 3 when ServeConnections reports a
  // refusal, otherwise 0.
  if (report.Violations()) return 1;
  return r.refused ? 3 : 0;
}
