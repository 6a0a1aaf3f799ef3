/*
 * Runs the appliance simulator on a thread of its own and drives a real tunnel session against it
 * from the test process. ApplianceThread's constructor parses the scenario, loads the certificate
 * chain, builds the resumption and ESP peers and binds a loopback listener before it starts the
 * serving thread, so Ok() is true only when every step succeeded. Owner records each tunnel state
 * and pumps its main poller until a wanted state has arrived. UserPacScope turns the proxy
 * traversal on for its lifetime and puts the saved one back when destroyed.
 */
#include "tunnel/tunnel_sim_support.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "common/vqcurl.h"
#include "common/vqproxy.h"
#include "tlsconn_support.h"
#include "tools/appliance/esppeer.h"
#include "tools/appliance/resumepeer.h"

namespace simtest {

ApplianceThread::ApplianceThread(const std::vector<std::string>& lines, int connections, int timeoutMs,
                                 const std::function<void(SSL_CTX*)>& tune) {
  std::string why;
  // Any unparsable line returns with ok_ false and no thread started, so the destructor's Join has
  // nothing to wait for.
  for (const std::string& l : lines)
    if (!appliance::ParseScenarioLine(l, &options_.scenario, &why)) return;
  options_.connections = connections;
  options_.timeoutMs = timeoutMs;
  const std::string dir = tlstest::CertDir();
  // An empty certificate directory or a failed load also stops here; tune runs only on a loaded
  // context, before any connection is served.
  if (dir.empty() || !tls_.Load(dir + "/server-chain.pem", dir + "/server.key", &why)) return;
  if (tune) tune(tls_.Context());
  const appliance::HookContext context{options_.scenario, options_.listen, report_};
  resume_ = appliance::MakeResumePeer(context, &why);
  // A resumption peer is required, so a null one is a failure.
  if (resume_ == nullptr) return;
  options_.hooks.resume = resume_.get();
  // MakeEspPeer reports failure only through why, which is cleared first so a message from an
  // earlier step cannot count; a null esp_ with an empty why is accepted and leaves hooks.esp
  // null.
  why.clear();
  esp_ = appliance::MakeEspPeer(context, &why);
  if (!why.empty()) return;
  options_.hooks.esp = esp_.get();
  // Port 0 lets the system choose a free port, which is written to port_ for the tunnel to connect
  // to.
  listener_ = appliance::Listen("127.0.0.1", 0, &port_, &why);
  if (!listener_.IsValid()) return;
  ok_ = true;
  // The lambda captures this, so the object must outlive the thread; the destructor joins it.
  thread_ = std::thread(
      [this] { appliance::ServeConnections(options_, tls_, listener_.Get(), report_, store_); });
}

void ApplianceThread::StopListening() {
  // shutdown leaves the descriptor open, so listener_ still owns and closes it later while the
  // serving loop stops waiting for new connections.
  if (listener_.IsValid()) shutdown(listener_.Get(), SHUT_RDWR);
}

int ApplianceThread::Count(const std::string& prefix) const {
  int n = 0;
  // rfind from position 0 can only match at the start, so this is a starts-with test; the bool
  // adds 0 or 1.
  for (const std::string& l : report_.Lines()) n += l.rfind(prefix, 0) == 0;
  return n;
}

std::string ApplianceThread::Dump() const {
  std::string s;
  for (const std::string& l : report_.Lines()) s += "  " + l + "\n";
  return s;
}

uint16_t FreeUdpPort() {
  UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(at);
  // Binding loopback port 0 and reading the address back yields the port the system picked; any
  // failure gives 0. The socket closes on return, so the port can be taken again before it is
  // used.
  if (!fd.IsValid() || bind(fd.Get(), reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0 ||
      getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&at), &len) != 0)
    return 0;
  return ntohs(at.sin_port);
}

void Owner::HandleTunnel(TunnelState state) {
  states.push_back(state);
  // INIT is only recorded: StartTunnel waits for it, and no Continue is sent for it.
  if (vpn == nullptr || state == TunnelState::INIT) return;
  // The flag is cleared before anything else, so only the first loss is resumed and a second
  // DISCONNECTED takes the plain Continue path.
  if (state == TunnelState::DISCONNECTED && resumeOnLoss) {
    resumeOnLoss = false;
    resumable = vpn->CheckResume();
    vpn->Continue(true, state);
    if (resumable) vpn->Resume();
    return;
  }
  vpn->Continue(true, state);
}

bool Owner::StartTunnel(SslCallback* callback, uint16_t port, bool esp) {
  vpn->SetSslCallback(callback);
  // Settings are written only after Initialize has reported INIT; a false from either step ends
  // the start.
  if (!vpn->Initialize() || !PumpUntil([&] { return Count(TunnelState::INIT) > 0; })) return false;
  {
    VQLock hold(&vpn->GetLock());
    vpn->GetClientConfig().SetSessionToken("AAECAwQFBgcICQoLDA0ODw==");
    vpn->GetClientConfig().SetAlpnSupported(true);
    vpn->GetClientConfig().SetTPVerNegSupported(true);
    vpn->GetClientConfig().SetEspEnabled(esp);
  }
  return vpn->Start("127.0.0.1", port);
}

bool Owner::PumpUntil(const std::function<bool()>& done) {
  // At most 500 polls of 20 ms, about 10 s; done is checked once more after the loop so a
  // condition met on the last poll still counts.
  for (int i = 0; i < 500 && !done(); ++i) main.PollOnce(20);
  return done();
}

int Owner::Count(TunnelState s, size_t from) const {
  int n = 0;
  for (size_t i = from; i < states.size(); ++i) n += states[i] == s;
  return n;
}

UserPacScope::UserPacScope()
    : saved_(Transport::GetProxyTraversal()), curlOwned_(!VQCurl::IsReady()) {
  ok_ = VQCurl::IsReady() || VQCurl::Initialize();
  Transport::SetProxyTraversal(&VQProxy::Instance());
  VQProxy::Instance().SetUseProxy(true);
}

UserPacScope::~UserPacScope() {
  VQProxy::Instance().SetUseProxy(false);
  VQProxy::Instance().SetProxySettings(nullptr);
  // The proxy is switched off and its settings are cleared before the saved traversal is restored.
  Transport::SetProxyTraversal(saved_);
  if (curlOwned_ && ok_) VQCurl::UnInitialize();
}

void UserPacScope::UsePac(uint16_t port) {
  // settings_ lives as long as the scope; the destructor clears the proxy's settings before it is
  // destroyed.
  settings_ = {{PROXY_KEY_PAC_URL, "http://127.0.0.1:" + std::to_string(port) + "/user.pac"}};
  VQProxy::Instance().SetProxySettings(&settings_);
}

}  // namespace simtest
