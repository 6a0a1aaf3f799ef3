// The proxy auto-configuration (PAC) scripts the tunnel hands to browsers:
// the split-mode template with its rule lists, the manual-proxy script made
// from the user's proxy settings, the redirect-all script made from the
// appliance's remote-access PAC, and the file operations for the proxy
// directory.
//
// Every text that came from outside (resource names, DNS suffixes, proxy
// hosts, the bypass list, the server's host name) enters a script only as the
// body of a double-quoted JavaScript string, escaped by JsEscape. A script
// the user or the appliance supplied is never edited: it is wrapped whole in
// a function whose FindProxyForURL is taken as PassThroughFunc.
//
// Builders are pure functions of their arguments and may run on any thread.
// The file operations work as the real user (a raised effective id is given
// up for the call and taken back after it) on the calling thread.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/vqresource.h"

class SslCallback;
class Transport;

namespace pac {

// The largest PAC script read or downloaded (a larger one is refused).
inline constexpr uint64_t kMaxScriptBytes = 1u << 20;
// Seconds a PAC download may take: the HTTP layer's own default.
inline constexpr int kDownloadTimeoutSec = 120;

// The body of a double-quoted JavaScript string holding text: backslash and
// both quotes escaped, control characters and DEL as \xNN, U+2028 and U+2029
// as \u2028 and \u2029. Every other byte as it stands, so names made of
// letters, digits and ".-_*?" come out unchanged.
std::string JsEscape(std::string_view text);

// The rule lists of the split-mode template, each line "new Rule(...)," with
// the comma of the last line removed.
struct RuleLists {
  std::string ip;      // "a.b.c.d-e.f.g.h", true for an include
  std::string ip6;     // "text/prefix"
  std::string host;    // host names
  std::string domain;  // DNS suffixes (always true), then domain resources
  std::string url;     // always empty
};

// Rule lists of the tables in their order. Entries are read, never changed.
RuleLists BuildRuleLists(const std::list<std::unique_ptr<IpResource>>& ip,
                         const std::list<std::unique_ptr<Ip6Resource>>& ip6,
                         const std::vector<std::unique_ptr<HostResource>>& hosts,
                         const std::vector<std::string>& suffixes);

// The split-mode template with the lists filled in: the helper functions and
// FindProxyForURL, which sends tunnel resources DIRECT and everything else to
// PassThroughFunc.
std::string FillPacTemplate(const RuleLists& lists);

// The user's proxy settings as the manual-proxy script needs them; hosts are
// raw texts (escaped here), a port of 0 or an empty host means no such proxy.
struct ManualProxy {
  std::string bypass;  // the bypass list, entries separated by ","
  bool excludeSimpleHosts = false;
  std::string httpHost, httpsHost, ftpHost, rtspHost, socksHost;
  uint16_t httpPort = 0, httpsPort = 0, ftpPort = 0, rtspPort = 0, socksPort = 0;
};

// What the PAC writers take of the tunnel's TLS transport: the user's proxy
// settings that applied to the connection and how it connected. A copy, so
// that it can be used without the tunnel's lock; it holds no credentials.
struct TransportInfo {
  std::string pacUrl;     // the user's auto-configuration URL
  std::string pacScript;  // the user's auto-configuration script
  ManualProxy manual;
  bool direct = false;     // proxy detection found that no proxy was needed
  bool viaProxy = false;   // the connection went through a proxy
  bool socks = false;      // that proxy is a SOCKS proxy
  std::string proxyAddress;  // its address as text, no port
  uint16_t proxyPort = 0;
  std::string serverHost;  // the appliance's host name
  SslCallback* callback = nullptr;  // not owned: the TLS stream's, for the downloads
};

// The copy of a transport (null: an empty record). The caller serialises
// with the transport's thread.
TransportInfo FromTransport(Transport* transport);

// "PROXY host:port" (or "SOCKS host:port" with socks) as raw text; empty
// without a host or a port.
std::string ProxyValue(const std::string& host, uint16_t port, bool socks);

// The manual-proxy script, its decision function already named
// PassThroughFunc.
std::string ManualProxyScript(const ManualProxy& settings);

// PassThroughFunc(url, host) answering the one text given (escaped here),
// e.g. "DIRECT" or "PROXY 10.0.0.1:8080".
std::string FixedPassThrough(const std::string& answer);

// The user's or the appliance's script wrapped whole, so that nothing in it
// (comments, strings, helper functions, a global FindProxyForURL assignment)
// can change the combined file: PassThroughFunc is the FindProxyForURL the
// script defines, or a function answering "DIRECT" when it defines none.
std::string WrapScript(std::string_view script);

// What the redirect-all script puts in front of the appliance's decision.
struct RedirectAllInputs {
  std::string serverHost;  // the appliance's host name (raw)
  std::string viaProxy;    // the answer for the server host: "PROXY h:p" or "SOCKS h:p"; empty: DIRECT
  // [start, mask] of every IPv4 resource sent DIRECT (modes 0 and 3); empty otherwise.
  std::vector<std::pair<uint32_t, uint32_t>> directNets;
};

// The redirect-all combined script. Without a remote-access script
// (hasRemote false) it is the minimal FindProxyForURL (the server host
// through the proxy when viaProxy is set, else DIRECT). With one
// that names FindProxyForURL and holds a "{", the remote script is wrapped
// whole and a FindProxyForURL of ours answers the server host and the direct
// networks first, then asks it; any other remote script is used unchanged.
std::string RedirectAllScript(const RedirectAllInputs& in, bool hasRemote, std::string_view remote);

// ---- files of the proxy directory ----

// Writes text into path as a new file of the real user (mode 0644, never
// through a link), made beside it under a fresh name and renamed into place,
// so that a reader sees the old file or the whole new one. False (logged
// "fopen<%s> error<%s>" at level W under func) when it could not be written;
// the path then holds no file.
bool WriteFileAtomic(const std::string& path, std::string_view text, const char* func);

// The whole regular file at path (not through a link, at most
// kMaxScriptBytes). 0 with *text set; else the errno value (EFBIG when larger).
int ReadScriptFile(const std::string& path, std::string* text);

// Removes path as the real user; a missing file is no error.
void RemoveFile(const std::string& path);

// True when anything is at path (as lstat sees it: a link counts).
bool FileExists(const std::string& path);

// The calling thread runs as the real user until the end of the scope: a
// raised effective id is dropped here and raised again at the end.
class RealUserScope {
 public:
  RealUserScope();
  ~RealUserScope();
  RealUserScope(const RealUserScope&) = delete;
  RealUserScope& operator=(const RealUserScope&) = delete;

 private:
  bool raised_;
};

}  // namespace pac
