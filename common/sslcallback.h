// The owner of a TLS connection: the decisions the TLS layer cannot take alone.
//
// The TLS socket calls these on the thread that runs its handshake (inside
// SSL_connect); an implementation may block that thread while it asks the
// user. The private-key hooks call Sign on whichever thread OpenSSL signs.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>

class SslCallback {
 public:
  virtual ~SslCallback() = default;

  // Trace of every TLS protocol message; direction 0 received, 1 sent.
  virtual void HandleSslMsg(int direction, int version, int contentType, const void* buffer,
                            size_t length) = 0;
  // Trace of every handshake state change (OpenSSL info-callback values).
  virtual void HandleSslInfo(int where, int ret) = 0;
  // The chain failed verification (context holds chain, error and depth); asked
  // once per error. True accepts the certificate for this connection.
  virtual bool AcceptCertificate(X509_STORE_CTX* context) = 0;
  // The chain verified; true when the certificate may stand for the server name.
  virtual bool VerifyDomain(X509* certificate) = 0;
  // The server asked for a client certificate; caNames may be empty or null.
  // True when *certificate and *key were set; OpenSSL then owns both.
  virtual bool GetClientCert(STACK_OF(X509_NAME) * caNames, X509** certificate,
                             EVP_PKEY** key) = 0;
  // The rest of the chain (leaf excluded) of the certificate the last
  // GetClientCert on this thread gave, handed over to the caller, who adds it
  // to that connection alone. None by default.
  virtual void TakeClientChain(STACK_OF(X509) * *chain) { *chain = nullptr; }
  // Signs data with the private key of a certificate the process holds no key
  // for. Answers the signature's length written to output, or -1.
  virtual int32_t Sign(X509* certificate, const uint8_t* data, uint32_t length, uint8_t* output,
                       uint32_t capacity, int32_t padding) = 0;
};
