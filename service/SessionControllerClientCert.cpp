// Client-certificate choice with the user and signing by the user interface:
// the user interface sends the chain and keeps the key; OpenSSL's signing for
// the stand-in key reaches Sign through the private-key hooks.
#include <openssl/err.h>

#include <cstring>
#include <vector>

#include "Linux/oskeyhooks.h"
#include "common/log.h"
#include "common/sslsocket.h"
#include "common/streambuf.h"
#include "common/vqssl.h"
#include "service/SessionController.h"
#include "service/userquestion.h"

namespace {
// The chain certificates after the leaf of the last answer on this thread:
// the tunnel thread and the main thread may ask at the same time.
thread_local std::vector<X509Ptr> pendingChain;

std::string NameOf(const X509_NAME* name) {
  std::string text;
  VQSsl::X509NameToStr(name, &text);
  return text;
}
}  // namespace

bool SessionController::GetClientCert(STACK_OF(X509_NAME) * caNames, X509** certificate,
                                      EVP_PKEY** key) {
  pendingChain.clear();
  if (certificate == nullptr || key == nullptr) return false;
  // No system certificate store on this platform: the user interface's own
  // certificates are the only choice.
  return GetBuiltInClientCert(caNames, certificate, key);
}

void SessionController::TakeClientChain(STACK_OF(X509) * *chain) {
  *chain = nullptr;
  if (pendingChain.empty()) return;
  STACK_OF(X509)* out = sk_X509_new_null();
  for (X509Ptr& cert : pendingChain) {
    if (out != nullptr && sk_X509_push(out, cert.get()) > 0) cert.release();
  }
  pendingChain.clear();
  *chain = out;
}

bool SessionController::GetBuiltInClientCert(STACK_OF(X509_NAME) * caNames, X509** certificate,
                                              EVP_PKEY** key) {
  StreamBuf message;
  if (!CreateBuiltInClientCertMsg(&message, caNames)) return false;
  std::unique_ptr<StreamBuf> reply = AskUser(message);
  if (!reply || EndedDuringWait()) return false;
  const uint32_t result = ReadClientCertResult(reply->View());
  VQLOG(LOG_D, "rslt<%u>", result);
  if (result != 1) {
    VQLOG(LOG_W, "ClientCert Canceled");
    return false;
  }
  std::vector<X509Ptr> chain;
  GetX509Chain(reply->View(), &chain);
  if (chain.empty()) return false;
  X509* leaf = chain.front().get();
  X509Ptr copy(X509_dup(leaf));
  EVP_PKEY* standIn = nullptr;
  // A key type the hooks cannot serve is still offered with its public key;
  // OpenSSL's signing for it then fails the handshake.
  if (copy && !RegisterSignerKey(leaf, this, &standIn)) standIn = X509_get_pubkey(leaf);
  if (!copy || standIn == nullptr) {
    EVP_PKEY_free(standIn);
    ERR_clear_error();
    return false;
  }
  VQLOG(LOG_D, "Using CC s<%s>i<%s> rv<%u>", NameOf(X509_get_subject_name(leaf)).c_str(),
        NameOf(X509_get_issuer_name(leaf)).c_str(), 1u);
  // The rest of the chain is this connection's client chain only: it never
  // becomes an accepted certificate or server trust.
  pendingChain.clear();
  for (size_t i = 1; i < chain.size(); ++i) pendingChain.push_back(std::move(chain[i]));
  *certificate = copy.release();
  *key = standIn;
  return true;
}

int32_t SessionController::Sign(X509* certificate, const uint8_t* data, uint32_t length,
                                uint8_t* output, uint32_t capacity, int32_t padding) {
  if (certificate == nullptr || (data == nullptr && length != 0) || output == nullptr) return -1;
  std::span<const uint8_t> input(data, length);
  // The signer signs what it is given: a TLS 1.3 signature context must come
  // from a handshake of ours, never from another request.
  if (length > kMaxSignData || (HasTls13SignPrefix(input) && !SslSocket::InOwnHandshake())) {
    VQLOG(LOG_W, "sign request refused len<%u>", length);
    return -1;
  }
  BufMemPtr der;
  if (!VQSsl::X509ToDerBuff(certificate, &der) || !der) return -1;
  StreamBuf message;
  if (!CreateSignDataMsg(&message,
                         std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(der->data), der->length),
                         static_cast<uint8_t>(padding), input))
    return -1;
  std::unique_ptr<StreamBuf> reply = AskUser(message);
  if (!reply || EndedDuringWait()) return -1;
  const uint32_t result = ReadSignResult(reply->View());
  VQLOG(LOG_D, "rslt<%u>", result);
  if (result != 1) {
    VQLOG(LOG_W, "SignData Canceled");
    return -1;
  }
  std::span<const uint8_t> signature;
  if (!FindSignature(reply->View(), &signature) || signature.empty()) return -1;
  if (signature.size() > capacity) {
    VQLOG(LOG_D, "Buffer too small<%u > %u>", static_cast<unsigned>(signature.size()), capacity);
    return -1;
  }
  memcpy(output, signature.data(), signature.size());
  return static_cast<int32_t>(signature.size());
}
