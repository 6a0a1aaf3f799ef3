// Server-certificate decisions with the user: a chain that failed
// verification and a certificate that does not name the appliance's host.
//
// What the user accepts is pinned to that exact certificate and that host
// (VQSsl::PinCertificate): nothing joins the trust store, and the name check
// still runs after a failing chain was accepted, so a certificate accepted for
// one host never passes for another without asking.
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>

#include "Linux/osimpl.h"
#include "common/log.h"
#include "common/streambuf.h"
#include "common/vqssl.h"
#include "service/SessionController.h"
#include "service/userquestion.h"

namespace {
std::string NameOf(const X509_NAME* name) {
  std::string text;
  VQSsl::X509NameToStr(name, &text);
  return text;
}
}  // namespace

std::string SessionController::GetTlsHost() const {
  std::string host;
  {
    VQLock hold(&keyLock_);
    host = tlsHost_;
  }
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return host;
}

bool SessionController::EndedDuringWait() const {
  const pthread_t owner = tunnelPoller_.GetOwner();
  // The session state belongs to the main thread; the tunnel thread learns of
  // an ending session from the stop of its tunnel (a Disconnect or TunnelOff
  // read while it waited, perhaps in the same write as the answer) and from
  // the dropped link. A ReStartTunnel ends the connection that asked too.
  if (owner != 0 && pthread_equal(owner, pthread_self())) return tunnel_.IsWaitVoid();
  return state_ == SessionState::DISCONNECT || state_ == SessionState::DISCONNECTED;
}

std::unique_ptr<StreamBuf> SessionController::AskUser(StreamBuf& message) {
  // On the tunnel thread a question may come from inside a dispatch, under
  // the tunnel lock (a TLS read that meets a post-handshake certificate
  // request, the ESP probes' nested poll): the main thread, which reads the
  // answer and may need the lock meanwhile, must never wait for it.
  VpnTunnel::Unlocked open(&tunnel_);
  return sender_->SendAndWait(std::span<uint8_t>(message.Data(), message.Length()));
}

uint8_t SessionController::AskCertAccept(X509* certificate, int32_t code) {
  StreamBuf message;
  if (!CreateCertAcceptMsg(&message, certificate, code)) return 0;
  std::unique_ptr<StreamBuf> reply = AskUser(message);
  if (!reply || EndedDuringWait()) return 0;
  return ReadCertAcceptAnswer(reply->View());
}

bool SessionController::AcceptCertificate(X509_STORE_CTX* context) {
  STACK_OF(X509)* chain = context != nullptr ? X509_STORE_CTX_get0_chain(context) : nullptr;
  const int n = chain != nullptr ? sk_X509_num(chain) : 0;
  X509* leaf = n > 0 ? sk_X509_value(chain, 0) : nullptr;
  if (leaf == nullptr) {
    VQLOG(LOG_W, "(null) Current Cert[%d]", n);
    return false;
  }
  const std::string host = GetTlsHost();
  const std::string leafSubject = NameOf(X509_get_subject_name(leaf));
  const std::string leafIssuer = NameOf(X509_get_issuer_name(leaf));
  if (VQSsl::IsPinnedFor(leaf, host, VQSsl::PIN_CHAIN) || VQSsl::IsAcceptedCert(leaf)) {
    VQLOG(LOG_D, "Using CachedAccept s<%s> i<%s>", leafSubject.c_str(), leafIssuer.c_str());
    return true;
  }
  const int code = X509_STORE_CTX_get_error(context);
  if (OSUtil::IsTrustedByOS(context, host)) {
    VQSsl::PinCertificate(leaf, host, VQSsl::PIN_CHAIN, false);
    return true;
  }
  int depth = X509_STORE_CTX_get_error_depth(context);
  if (depth < 0 || depth >= n) depth = 0;
  X509* shown = sk_X509_value(chain, depth);
  const uint8_t answer = AskCertAccept(shown, code);
  VQLOG(LOG_I,
        "Certifiate Verification error<%d - %s> depth<%d - %d> s<%s> i<%s> se<%s> ie<%s> "
        "root<%u> vpnSrv<%s> %s",
        code, X509_verify_cert_error_string(code), depth, n, leafSubject.c_str(), leafIssuer.c_str(),
        NameOf(X509_get_subject_name(shown)).c_str(), NameOf(X509_get_issuer_name(shown)).c_str(),
        X509_check_issued(shown, shown) == X509_V_OK ? 1u : 0u, host.c_str(),
        answer != 0 ? "Accepted" : "Rejected");
  ERR_clear_error();
  if (answer == 0) return false;
  // The leaf alone, for this host: no certificate of the chain vouches for
  // anything else. A PUB_CERT write that fails still accepts for now.
  VQSsl::PinCertificate(leaf, host, VQSsl::PIN_CHAIN, answer == 2);
  return true;
}

bool SessionController::VerifyDomain(X509* certificate) {
  const std::string host = GetTlsHost();
  if (certificate == nullptr || host.empty()) return false;
  if (VQSsl::IsPinnedFor(certificate, host, VQSsl::PIN_NAME)) {
    VQLOG(LOG_D, "Using Cached Accept");
    return true;
  }
  const int code = VQSsl::VerifyDomain(certificate, host.c_str());
  bool permanent = false;
  if (code != VQSsl::NAME_MATCH) {
    const uint8_t answer = AskCertAccept(certificate, code);
    VQLOG(LOG_I, "Certifiate Domain-MisMatch error<%d - %s> s<%s> i<%s> vpnSrv<%s> %s", code,
          X509_verify_cert_error_string(code), NameOf(X509_get_subject_name(certificate)).c_str(),
          NameOf(X509_get_issuer_name(certificate)).c_str(), host.c_str(),
          answer != 0 ? "Accepted" : "Rejected");
    if (answer == 0) return false;
    permanent = answer == 2;
  }
  VQSsl::PinCertificate(certificate, host, VQSsl::PIN_NAME, permanent);
  return true;
}
