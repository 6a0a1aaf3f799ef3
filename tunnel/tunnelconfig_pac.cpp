// The browser proxy set-up of a tunnel: the proxy directory, the user's own
// PAC (".Local.pac"), the appliance's remote-access PAC (".RIP.pac") and the
// combined file (".VantorelConnect.pac") the browser is pointed at.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <cerrno>
#include <cstring>

#include "common/apputil.h"
#include "common/http.h"
#include "common/socket.h"
#include "common/sslsocket.h"
#include "common/transport.h"
#include "common/url.h"
#include "common/vqdns.h"
#include "common/vqdownloader.h"
#include "common/vqproxy.h"
#include "common/vqsslstate.h"
#include "common/vqthread.h"
#include "tunnel/tunnelconfig.h"

// The PAC timeout constant must equal the HTTP default; the build fails if they differ.
static_assert(pac::kDownloadTimeoutSec == HttpRequest::kDefaultTimeoutSec);

namespace {

constexpr const char* kPacContentType = "application/x-ns-proxy-autoconfig";
constexpr const char* kPacUserAgent = "Vantorel RXM";
// Seconds FetchRipPac allows the interface wait before giving up.
constexpr int kVpnIffWaitSec = 5;

// Only web URLs are fetched: a file:// or other scheme would read or reach
// something that is no PAC server.
bool IsWebScheme(const std::string& scheme) {
  return strcasecmp(scheme.c_str(), "http") == 0 || strcasecmp(scheme.c_str(), "https") == 0;
}

}  // namespace

namespace pac {

// Copies the connection's proxy settings into plain values, so later steps need not hold the
// transport; a null transport gives a default TransportInfo. The proxy address is the numeric peer
// text when there is a peer, else the proxy host name. The server host is reachedHost when set,
// else the transport's host.
TransportInfo FromTransport(Transport* transport) {
  TransportInfo info;
  if (transport == nullptr) return info;
  const ProxyInfo& p = transport->GetProxyInfo();
  info.pacUrl = p.pacUrl;
  info.pacScript = p.pacScript;
  info.manual.bypass = p.excludedHosts;
  info.manual.excludeSimpleHosts = p.excludeSimpleHosts;
  info.manual.httpHost = p.httpHost;
  info.manual.httpPort = p.httpPort;
  info.manual.httpsHost = p.httpsHost;
  info.manual.httpsPort = p.httpsPort;
  info.manual.ftpHost = p.ftpHost;
  info.manual.ftpPort = p.ftpPort;
  info.manual.rtspHost = p.rtspHost;
  info.manual.rtspPort = p.rtspPort;
  info.manual.socksHost = p.socksHost;
  info.manual.socksPort = p.socksPort;
  info.direct = p.direct;
  info.viaProxy = p.viaProxy;
  info.socks = p.proxyType == PROXY_SOCKS;
  if (p.proxyPeerLen > 0)
    SockAddrToText(reinterpret_cast<const sockaddr*>(&p.proxyPeer), p.proxyPeerLen, &info.proxyAddress, false);
  if (info.proxyAddress.empty()) info.proxyAddress = p.proxyHost;
  info.proxyPort = p.proxyPort;
  info.serverHost = p.reachedHost.empty() ? transport->GetHost() : p.reachedHost;
  // A TLS stream is taken to be an SslSocket, and its callback is handed to the PAC requests
  // through SetTlsCallback.
  if (transport->GetType() == TRANSPORT_TLS && transport->GetStream() != nullptr)
    info.callback = static_cast<SslSocket*>(transport->GetStream())->GetCallback();
  return info;
}

}  // namespace pac

// out stays empty without an application directory or program home. Otherwise it is set to
// <home>/library/proxy, created inside a RealUserScope, whether or not MakeDir and MakeStoreDir
// succeed.
void TunnelConfig::GetProxyDir(std::string* out) {
  out->clear();
  if (AppUtil::Instance().appDir.empty()) return;
  pac::RealUserScope user;
  const std::string home = AppUtil::Instance().GetProgramHome();
  if (home.empty()) return;
  std::string dir = home + "/library";
  MakeDir(dir);
  dir += "/proxy";
  // The PAC files list the corporate network's subnets and host names: only
  // the user (and the user's own browser) reads them.
  vqssl::MakeStoreDir(dir, 0700);
  *out = dir;
}

void TunnelConfig::CrackHttpsUrl(Url* url, const std::string& text) {
  url->full = text.find("://") == std::string::npos ? "https://" + text : text;
  url->CrackUrl();
}

// Removes any stale combined file and points pacUrl at where DoPacMagic or DoRAPacMagic will write
// it. With no directory, pacUrl is left as it was.
void TunnelConfig::SetPacLocation() {
  std::string dir;
  GetProxyDir(&dir);
  if (dir.empty()) return;
  const std::string path = dir + "/" + kVpnPacFile;
  pac::RemoveFile(path);
  pacUrl = "file://" + path;
}

// On success code is 0. On failure it is the HTTP status when there was one, else -(result) - 1,
// so a zero result still reads as -1. A refused scheme gives -EPROTONOSUPPORT and removes any old
// file at path. The body is capped at kMaxScriptBytes, and the request is bound to bindHost when
// one is given.
bool TunnelConfig::DownloadPac(VQPoller* poller, const std::string& url, const std::string& path,
                               const pac::TransportInfo& info, const std::string& bindHost, int32_t* code,
                               const std::function<bool()>& abandon) {
  *code = 0;
  Url parsed;
  CrackHttpsUrl(&parsed, url);
  if (!IsWebScheme(parsed.scheme)) {
    VQLOG(LOG_W, "url<%s> refused: only http and https", UrlForLog(url).c_str());
    pac::RemoveFile(path);
    *code = -EPROTONOSUPPORT;
    return false;
  }
  // The temporary file and the rename happen as the real user: the file is
  // the user's, in the user's directory.
  pac::RealUserScope user;
  VQDownloader downloader(poller, parsed.full, path);
  HttpRequest* request = downloader.GetRequest();
  request->AddHeader("content-type", kPacContentType);
  request->SetUserAgent(kPacUserAgent);
  request->SetTlsCallback(info.callback);
  request->SetMaxBodySize(pac::kMaxScriptBytes);
  request->SetTimeout(pacDownloadTimeoutSec);
  if (!bindHost.empty()) request->SetBindHost(bindHost);
  downloader.SetAbandon(abandon);
  const bool ok = downloader.Download();
  if (!ok) *code = request->GetResponseCode() != 0 ? request->GetResponseCode() : -request->GetResult() - 1;
  return ok;
}

void TunnelConfig::DoLocalProxyConfig(VQPoller* poller, Transport* transport) {
  DoLocalProxyConfig(poller, pac::FromTransport(transport));
}

// Runs only with the system proxy on. The old .Local.pac is removed first, so a failed download or
// an oversized inline script leaves none, and DoPacMagic then builds from the manual settings. A
// URL wins over an inline script. Failures are only logged, and an abandoned download is not
// logged at all.
void TunnelConfig::DoLocalProxyConfig(VQPoller* poller, const pac::TransportInfo& info,
                                      const std::function<bool()>& abandon) {
  const bool useProxy = VQProxy::Instance().IsProxyOn();
  VQLOG(LOG_D, "PD[%u]", useProxy ? 1u : 0u);
  if (!useProxy) return;
  VQLOG(LOG_D, "PacUrl<%s> PacJs<%s>", UrlForLog(info.pacUrl).c_str(), info.pacScript.c_str());
  std::string dir;
  GetProxyDir(&dir);
  if (dir.empty()) {
    VQLOG(LOG_W, "no proxy directory");
    return;
  }
  const std::string path = dir + "/" + kLocalPacFile;
  pac::RemoveFile(path);
  if (!info.pacUrl.empty()) {
    int32_t code = 0;
    if (!DownloadPac(poller, info.pacUrl, path, info, std::string(), &code, abandon) &&
        !(abandon && abandon()))
      VQLOG(LOG_W, "Download lcl<%s> failed", UrlForLog(info.pacUrl).c_str());
  } else if (!info.pacScript.empty()) {
    if (info.pacScript.size() > pac::kMaxScriptBytes)
      VQLOG(LOG_W, "fopen<%s> error<%s>", path.c_str(), strerror(EFBIG));
    else
      pac::WriteFileAtomic(path, info.pacScript, __func__);
  }
}

bool TunnelConfig::DoProxyConfig(VQPoller* poller, Transport* transport) {
  return DoProxyConfig(poller, pac::FromTransport(transport));
}

bool TunnelConfig::DoProxyConfig(VQPoller* poller, const pac::TransportInfo& info, VQMutex* lock) {
  // Held except around the remote download (which may take minutes and pumps
  // the caller's loop): what the download needs is copied before it, and a
  // configuration reset meanwhile makes its result nobody's.
  if (lock != nullptr) lock->Lock();
  // A reset is detected by resets_ changing across the unlocked download; the new .RIP.pac is then
  // removed and false returned without touching hasProxy. Without a proxy directory the proxy is
  // turned off. Without HTTP_PROXY the combined file is built from the local settings alone.
  // Redirect-all modes then use DoRAPacMagic, the others DoPacMagic.
  if (hasProxy) {
    std::string dir;
    GetProxyDir(&dir);
    const ProtoAttribute* attr = FindAttribute(CFG_ATTR_HTTP_PROXY);
    if (dir.empty()) {
      // Nowhere to write: the files must never land in "/" or elsewhere.
      VQLOG(LOG_W, "no proxy directory");
      ripPacUsed = false;
      hasProxy = false;
    } else if (attr == nullptr) {
      // The trailing slash is needed because DoPacMagic and DoRAPacMagic append file names
      // directly.
      dir += "/";
      ripPacUsed = false;
    } else {
      dir += "/";
      const std::string ripPath = dir + kRipPacFile;
      ripPacUrl.assign(reinterpret_cast<const char*>(attr->value.Data()), attr->value.Length());
      VQLOG(LOG_D, "RipPacUrl[%s] path[%s]", UrlForLog(ripPacUrl).c_str(), ripPath.c_str());
      pac::RemoveFile(ripPath);
      ripPacUsed = false;
      const std::string url = ripPacUrl;
      // Bound to the virtual address, the request leaves through the tunnel.
      std::string bind;
      // With no vip4 the text stays empty and the request is not bound.
      if (HasVip4()) SockAddrToText(vip4, &bind, false);
      const uint64_t resets = resets_;
      if (lock != nullptr) lock->Unlock();
      const bool fetched = FetchRipPac(poller, url, ripPath, info, bind, lock);
      if (lock != nullptr) lock->Lock();
      if (resets != resets_) {
        // Reset (or refilled by a new connection) while it downloaded.
        VQLOG(LOG_I, "Download-Rip<%s> dropped: configuration reset", UrlForLog(url).c_str());
        pac::RemoveFile(ripPath);
        if (lock != nullptr) lock->Unlock();
        return false;
      }
      // The appliance's VELM_RIP_NO_PJS decides whether the remote PAC counts.
      ripPacUsed = fetched && noProxyJs;
    }
    // hasProxy may have been cleared above, and then no file is written.
    if (hasProxy)
      hasProxy = mode != MODE_REDIR_ALL_NON_LOCAL && mode != MODE_REDIR_ALL ? DoPacMagic(info, dir)
                                                                            : DoRAPacMagic(info, dir);
  }
  VQLOG(LOG_D, "Proxy[%u][%u] VpnPac[%s] RipPac[%s]", hasProxy ? 1u : 0u, ripPacUsed ? 1u : 0u, pacUrl.c_str(),
        UrlForLog(ripPacUrl).c_str());
  const bool result = hasProxy;
  if (lock != nullptr) lock->Unlock();
  return result;
}

// Checks the scheme, then resolves the name, and only an IPv4 result goes on. The wait gets that
// address in host order for up to kVpnIffWaitSec seconds, through vpnIffWaitHook when set or
// WaitForVpnIff with the lock otherwise. The download follows only if the wait answers true.
bool TunnelConfig::FetchRipPac(VQPoller* poller, const std::string& ripUrl, const std::string& ripPath,
                               const pac::TransportInfo& info, const std::string& bind, VQMutex* lock) {
  Url url;
  CrackHttpsUrl(&url, ripUrl);
  if (!IsWebScheme(url.scheme)) {
    VQLOG(LOG_W, "url<%s> refused: only http and https", UrlForLog(ripUrl).c_str());
    return false;
  }
  SockAddrBuf address;
  const int32_t rc =
      Resolve(&DnsCache::Instance(), url.hostName.c_str(), url.port, &address, SOCK_STREAM, true, true);
  if (rc != 0) {
    VQLOG(LOG_I, "Resolve<%s> error<%s>", url.hostName.c_str(), ResolveErrorText(rc));
    return false;
  }
  if (address.Family() != AF_INET) return false;
  uint32_t net;
  memcpy(&net, &reinterpret_cast<const sockaddr_in*>(&address.addr)->sin_addr, sizeof net);
  const bool up = vpnIffWaitHook != nullptr ? vpnIffWaitHook(this, kVpnIffWaitSec, ntohl(net))
                                            : WaitForVpnIff(kVpnIffWaitSec, ntohl(net), lock);
  if (!up) {
    VQLOG(LOG_W, "Download-Rip<%s> VpnIff !Up", UrlForLog(ripUrl).c_str());
    return false;
  }
  int32_t code = 0;
  const bool ok = DownloadPac(poller, ripUrl, ripPath, info, bind, &code);
  VQLOG(LOG_D, "Download-Rip<%s> rd[%u - %d]", UrlForLog(ripUrl).c_str(), ok ? 1u : 0u, ok ? 0 : code);
  return ok;
}

// The file is a pass-through part followed by a rule body built from the IPv4, IPv6 and host
// tables and the DNS suffixes. The pass-through part is a fixed DIRECT for a direct connection.
// Otherwise it is the user's .Local.pac, wrapped, when that file exists, or else a script from the
// manual settings.
bool TunnelConfig::DoPacMagic(const pac::TransportInfo& info, const std::string& dir) {
  std::string passThrough;
  if (info.direct) {
    passThrough = pac::FixedPassThrough("DIRECT");
  } else {
    const std::string local = dir + kLocalPacFile;
    std::string script;
    bool wrap = false;
    if (!pac::FileExists(local)) {
      VQLOG(LOG_D, "Manual Proxy");
      script = pac::ManualProxyScript(info.manual);
    } else {
      VQLOG(LOG_D, "Auto Proxy<%s>", local.c_str());
      const int error = pac::ReadScriptFile(local, &script);
      if (error != 0) VQLOG(LOG_W, "pac<%s> error<%s>", local.c_str(), strerror(error));
      wrap = true;
    }
    // An empty script, from an unreadable local file or no manual proxy, passes to the
    // connection's proxy, or DIRECT when there is none.
    if (script.empty()) {
      VQLOG(LOG_D, "NO PAC JS");
      // Without a proxy of the connection there is nothing to pass to.
      const std::string proxy = pac::ProxyValue(info.proxyAddress, info.proxyPort, info.socks);
      passThrough = pac::FixedPassThrough(proxy.empty() ? std::string("DIRECT") : proxy);
    } else {
      passThrough = wrap ? pac::WrapScript(script) : script;
    }
  }
  const std::string body =
      pac::FillPacTemplate(pac::BuildRuleLists(ipResources, ip6Resources, hostResources, dnsSuffixes));
  VQLOG(LOG_D, "DC<%u>", info.direct ? 1u : 0u);
  std::string file = passThrough;
  file += body;
  if (!pac::WriteFileAtomic(dir + kVpnPacFile, file, __func__)) return false;
  // pacJs has a newline between the two parts that the file lacks. A failed write returns false
  // above with pacJs unchanged.
  pacJs = passThrough + "\n" + body;
  return true;
}

// The presence of the .RIP.pac file decides which script is built, not ripPacUsed. In the two
// non-local modes every IPv4 entry, whatever its kind, goes in as a direct network by start and
// mask.
bool TunnelConfig::DoRAPacMagic(const pac::TransportInfo& info, const std::string& dir) {
  const std::string ripPath = dir + kRipPacFile;
  pac::RedirectAllInputs in;
  in.serverHost = info.serverHost;
  if (info.viaProxy) in.viaProxy = pac::ProxyValue(info.proxyAddress, info.proxyPort, info.socks);
  if (mode == MODE_REDIR_ALL_NON_LOCAL || mode == MODE_SPLIT_TUNNEL_NON_LOCAL)
    for (const auto& r : ipResources) in.directNets.emplace_back(r->start, r->mask);
  std::string script;
  if (!pac::FileExists(ripPath)) {
    VQLOG(LOG_D, "NO R.I.P Proxy");
    script = pac::RedirectAllScript(in, false, {});
  } else {
    VQLOG(LOG_D, "R.I.P Proxy<%s>", ripPath.c_str());
    std::string remote;
    const int error = pac::ReadScriptFile(ripPath, &remote);
    // A read error is only logged, and the script is still built from whatever ReadScriptFile left
    // in remote.
    if (error != 0) VQLOG(LOG_W, "ripPac<%s> error<%s>", ripPath.c_str(), strerror(error));
    script = pac::RedirectAllScript(in, true, remote);
  }
  if (!pac::WriteFileAtomic(dir + kVpnPacFile, script, __func__)) return false;
  pacJs = script;
  return true;
}

// Builds the combined file with DoPacMagic whatever the mode, with no remote PAC download and no
// lock. Without a proxy directory the proxy is turned off.
bool TunnelConfig::DoProxyConfigWORip(Transport* transport) {
  if (hasProxy) {
    std::string dir;
    GetProxyDir(&dir);
    hasProxy = !dir.empty() && DoPacMagic(pac::FromTransport(transport), dir + "/");
  }
  VQLOG(LOG_D, "Proxy[%u] VpnPac[%s] JS[%s]", hasProxy ? 1u : 0u, pacUrl.c_str(), pacJs.c_str());
  return hasProxy;
}
