// The TLS layer: one client connection (VQSsl objects, embedded in the TLS
// socket) and the process-wide state every connection shares.
//
// Process-wide state (static operations): one OpenSSL client context with its
// trust store, the accepted-certificate list (server certificates the user
// accepted in this process or permanently, on disk), the certificate directory
// ("uc", holding PUB_CERT and CLNT_CERT), the install directory ("rc", holding
// "cert.pem" or "certs" and the store pass-phrase file).
//
// Initialize/UnInitialize run on the main thread while no connection exists.
// Every other static operation may run on any thread: the accepted-certificate
// list has its own lock, the trust store (X509_STORE) locks itself, and the
// conversions keep no state.
#pragma once

#include <sys/types.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/sslptr.h"

class Stream;

// A certificate (owned) found in one of the stores, with the full path of the
// file that holds it.
struct CertFile {
  X509Ptr cert;
  std::string path;
};
using CertFileList = std::vector<CertFile>;

class VQSsl {
 public:
  // Connection callbacks (set by the owning socket), called with the SSL.
  using MsgCB = void (*)(int direction, int version, int contentType, const void* buffer,
                         size_t length, SSL* ssl, void* arg);
  using InfoCB = void (*)(const SSL* ssl, int where, int ret);
  using VerifyCB = int (*)(SSL* ssl, int preverify, X509_STORE_CTX* context);
  using ClientCertCB = int (*)(SSL* ssl, X509** certificate, EVP_PKEY** key);
  using VerifyDomainCB = int (*)(SSL* ssl, X509* certificate);  // non-zero = accepted
  // Reached from OpenSSL callbacks through the SSL's application data index 0.
  using ConnMap = std::map<int, void*>;
  enum ConnKey : int { CONN_VQSSL = 0, CONN_SOCKET = 1 };

  // Results of the name checks (X.509 verification codes).
  static constexpr int NAME_MATCH = X509_V_OK;                             // 0
  static constexpr int NAME_MISMATCH = X509_V_ERR_APPLICATION_VERIFICATION;  // 50

  // File in the install directory holding the store pass phrase: 32 lowercase
  // hexadecimal characters (a final newline is allowed), a regular file owned by
  // root and writable by nobody else.
  static constexpr const char* kStorePassFile = "certstore.key";
  static constexpr const char* kPubCertDir = "PUB_CERT";
  static constexpr const char* kClientCertDir = "CLNT_CERT";
  static constexpr size_t kMaxDigest = 64;

  VQSsl();
  ~VQSsl();
  VQSsl(const VQSsl&) = delete;
  VQSsl& operator=(const VQSsl&) = delete;

  void SetMsgCB(MsgCB cb) { msgCB_ = cb; }
  void SetInfoCB(InfoCB cb) { infoCB_ = cb; }
  void SetVerifyCB(VerifyCB cb) { verifyCB_ = cb; }
  void SetClientCertCB(ClientCertCB cb) { clientCertCB_ = cb; }
  void SetVerifyDomainCB(VerifyDomainCB cb) { verifyDomainCB_ = cb; }
  ConnMap& GetConnMap() { return connMap_; }

  // The object stored under key in the connection map of ssl; null when the SSL
  // carries no map or the key is absent.
  static void* GetConnObject(const SSL* ssl, int key);
  static VQSsl* FromSsl(const SSL* ssl) {
    return static_cast<VQSsl*>(GetConnObject(ssl, CONN_VQSSL));
  }

  // ---- Process-wide state -------------------------------------------------
  // Builds the context, trust store and accepted list once; a second call
  // changes nothing and answers true. Answers the initialised flag.
  static bool Initialize(const std::string& rc, const std::string& uc);
  // Frees the accepted list and the context; safe when not initialised.
  static void UnInitialize();
  static bool IsInitialized();
  // The shared client context (null when not initialised); not owned by caller.
  static SSL_CTX* GetContext();
  static std::string GetRootCertDir();
  static std::string GetUserCertDir();
  // Test seam: the owner the store pass-phrase file must have (default root).
  static void SetStorePassOwner(uid_t owner);
  // The store pass phrase read by Initialize; empty when none could be read.
  static std::string GetStorePassPhrase();
  // Reads and checks a pass-phrase file (owner, no group/other write, regular,
  // not a link, exactly 32 lowercase hex characters). False leaves out empty.
  static bool ReadStorePassPhrase(const std::string& path, uid_t owner, std::string* out);

  // ---- Server-certificate checks -------------------------------------------
  // What the user's acceptance of a server certificate covers: a chain that
  // failed verification, and a name that does not match the host.
  enum PinScope : uint32_t { PIN_CHAIN = 1, PIN_NAME = 2 };
  // Whether the user accepted this exact certificate for host (compared
  // without regard to case) with every scope bit given. A PUB_CERT file of an
  // earlier version, which names no host, covers the chain for any host; its
  // name is still checked.
  static bool IsPinnedFor(X509* certificate, const std::string& host, uint32_t scope);
  // Pins a copy of certificate for host with scope (added to an earlier pin
  // of the same certificate and host). Nothing joins the trust store. With
  // permanent also written to PUB_CERT: the DER certificate followed by the
  // host record. False when the copy cannot be made, host is empty, or the
  // permanent write failed (the pin then holds for this process).
  static bool PinCertificate(X509* certificate, const std::string& host, uint32_t scope,
                             bool permanent);
  static size_t GetPinCount();
  static bool IsAcceptedCert(X509* certificate);
  static size_t GetAcceptedCount();
  // Adds a copy of every accepted certificate to store (under the list lock).
  static bool CopyAcceptedToStore(X509_STORE* store);
  // NAME_MATCH when certificate names host (a DNS name, dotted IPv4, or IPv6
  // with or without brackets), else NAME_MISMATCH. Subject alternative names
  // first; the common name only when there is no DNS or IP alternative name; a
  // wildcard only as the whole left-most label.
  static int VerifyDomain(X509* certificate, const char* host);
  // Accepts a copy for this process; with permanent also writes it to PUB_CERT.
  // False when the copy cannot be made or the permanent write failed (the
  // certificate is then still accepted for this process).
  static bool AcceptCertificate(X509* certificate, bool permanent);
  // Each certificate from the leaf up; true when every one was accepted.
  static bool AcceptCertificateChain(STACK_OF(X509) * chain, bool permanent);
  static bool AcceptCertificateChain(const std::vector<X509*>& chain, bool permanent);
  // An X.509 verification code for a certificate whose chain failed.
  static int CheckValidity(X509_STORE_CTX* context, X509* certificate, const char* host);

  // ---- Encodings, digests and the session cipher ---------------------------
  // Base64 without line breaks; zero bytes fail.
  static bool Base64Encode(const uint8_t* data, uint32_t length, std::string* out);
  // False (out empty) when the text is not Base64 or yields no bytes.
  static bool Base64Decode(const char* text, BufMemPtr* out);
  static bool RandBytes(uint8_t* buffer, int32_t count);
  // direction 1 encrypts, 0 decrypts. Key and IV from EVP_BytesToKey with the
  // session-cipher salt. False leaves out empty.
  static bool EncryptDecrypt(const BUF_MEM* input, BufMemPtr* out, const uint8_t* key,
                             int32_t keyLength, int direction, const char* cipher,
                             const char* digest);
  static bool EncryptBase64(const uint8_t* plain, size_t length, std::string* out,
                            const uint8_t* key, int32_t keyLength, const char* cipher,
                            const char* digest);
  static bool DecryptBase64(const char* text, BufMemPtr* out, const uint8_t* key,
                            int32_t keyLength, const char* cipher, const char* digest);
  // Raw digest of a whole file / buffer into digest (kMaxDigest bytes). A read
  // error is a failure.
  static bool FileHash(const char* path, const char* digestName, uint8_t* digest,
                       uint32_t* length);
  static bool BinHash(const uint8_t* data, size_t size, const char* digestName, uint8_t* digest,
                      uint32_t* length);
  static bool X509ToDerBuff(X509* certificate, BufMemPtr* out);
  static bool X509ToB64(X509* certificate, std::string* out);
  static bool DerBuffToX509(const uint8_t* der, size_t length, X509Ptr* out);
  static bool DerBuffToPrivateKey(const uint8_t* der, size_t length, EvpPkeyPtr* out);
  static bool DerBuffToRSAPublicKey(const uint8_t* der, size_t length, EvpPkeyPtr* out);
  // The texts of every entry of type nid, joined by "/"; out untouched for null.
  static void GetX509NameEntry(const X509_NAME* name, int nid, std::string* out);
  // One-line form (at most 255 characters), "(null)" for null.
  static void X509NameToStr(const X509_NAME* name, std::string* out);

  // ---- Certificate directories ----------------------------------------------
  static bool GetPubCertPath(X509* certificate, std::string* path);
  static bool GetClientCertPath(X509* certificate, std::string* path,
                                const std::string& passPhrase);
  // Copies DER certificate files into PUB_CERT; true when one was added.
  static bool AddPubCerts(const std::set<std::string>& paths);
  // Imports PKCS#12 files (path -> password) into CLNT_CERT re-protected with
  // the store pass phrase; true when one was added.
  static bool AddClientCerts(const std::map<std::string, std::string>& files);
  // Deletes the file of each certificate; whether the last deletion made
  // succeeded, false when none was found.
  static bool RemovePubCerts(const std::vector<X509*>& certificates);
  static bool RemoveClientCerts(const std::vector<X509*>& certificates);
  static bool HasPrivateKey(X509* certificate, const std::string& passPhrase);
  // No OS certificate store on this platform: always false.
  static bool GetOSStoreCert(const uint8_t* id, size_t length, X509Ptr* certificate,
                             EvpPkeyPtr* key);
  // Appends the CLNT_CERT certificates fit for TLS client use, filtered by the
  // domainComponent text of their issuer when caNames is given.
  static void FindClientCertsInternal(CertFileList* out, const STACK_OF(X509_NAME) * caNames);
  // As above, then with caNames keeps those whose issuer, directly or up a chain
  // of accepted certificates, is one of the names.
  static void FindClientCerts(CertFileList* out, const STACK_OF(X509_NAME) * caNames);
  static void FindClientCerts(CertFileList* out, const char* base64Name);
  // A list holding the one DER X.509 name that text encodes in Base64.
  static X509NameStackPtr MakeCAList(const char* base64Name);

  // ---- One connection (the owning socket's poller thread only) ------------
  // Contract of EncryptSend/DecryptRecv: a count >= 0 (0 at the peer's
  // close_notify) or a negative errno; -EAGAIN is would-block. Failures are
  // recorded in the owning stream's error record (its first error sticks).
  enum ConnState : int32_t {
    SSL_STATE_NONE = 0,
    SSL_STATE_HANDSHAKING = 1,
    SSL_STATE_CONNECTED = 2,
    SSL_STATE_CLOSING = 3,
    SSL_STATE_CLOSED = 4,  // also after a failed handshake
  };
  // The handshake's bound, on VQClock's monotonic clock.
  static constexpr int64_t kHandshakeTimeoutNs = 30LL * 1000 * 1000 * 1000;

  // Stored; applied to the SSL's BIOs at the next SetFD. Always true.
  bool SetBlocking(int nonBlocking) {
    nonBlocking_ = nonBlocking;
    return true;
  }
  // Server name sent in the handshake (empty: none) and the host the
  // server's certificate must name.
  void SetSniHost(const std::string& host) { sniHost_ = host; }
  void SetVerifyHost(const std::string& host) { verifyHost_ = host; }
  const std::string& GetSniHost() const { return sniHost_; }
  // ALPN "RIVIV" (alpn) or the ClientHello mark for the next Connect.
  void EnableVelmMux(bool alpn);
  // Attaches the SSL to the stream's descriptor (memory BIOs while the
  // ClientHello is still to be marked).
  void SetFD(Stream* stream);
  // One poll of the descriptor for the direction OpenSSL waits on, at most
  // timeoutMs; false only when poll fails.
  bool WaitForFD(bool wantRead, int timeoutMs = 100);
  // The whole handshake on the calling thread (at most kHandshakeTimeoutNs)
  // and the server-certificate decision: true when connected and accepted.
  bool Connect(Stream* stream);
  bool SSLConnect();
  // The server-certificate decision, taken once per handshake: a trusted
  // chain whose name the verify-domain callback accepts, or a failing chain
  // whose leaf is accepted and names the verify host (else the callback).
  bool IsServerAccepted();
  ssize_t EncryptSend(const void* data, size_t length);
  ssize_t DecryptRecv(void* buffer, size_t size);
  // Sends close_notify and waits about a second for the peer's; state 4.
  void Disconnect();
  // Server side; the client context cannot complete it.
  bool Accept(Stream* stream);
  bool SSLAccept();
  static void SslInfoCB(const SSL* ssl, int where, int ret);
  int32_t GetState() const { return state_; }
  SSL* GetSsl() const { return ssl_.get(); }

  // ---- Client certificates ---------------------------------------------------
  // The certificate and key of the CLNT_CERT file holding certificate (MAC
  // checked with macPass, parsed with the store pass phrase); the file's CA
  // certificates not yet accepted become accepted for this process. False
  // (outputs empty) when no file holds it.
  static bool LoadCertAndKey(X509* certificate, X509Ptr* outCertificate, EvpPkeyPtr* outKey,
                             const std::string& macPass);
  static bool PrivateKeyMatch(X509* certificate, EVP_PKEY* key);
  // The certificate, then for each CA name the issuers (from the accepted
  // certificates) up to that name. Appends copies.
  static void GetCertChain(const STACK_OF(X509_NAME) * caNames, X509* certificate,
                           std::vector<X509Ptr>* chain);
  // The verified chain without self-issued roots. Appends copies.
  static void GetCertChain(X509* certificate, std::vector<X509Ptr>* chain);
  // The signature from the outside signer registered for certificate, or -1.
  static int32_t KeySign(X509* certificate, const uint8_t* data, uint32_t length,
                         uint8_t* signature, uint32_t capacity, int32_t padding);

 private:
  static int SslVerifyCB(int preverify, X509_STORE_CTX* context);
  static int SslClientCertCB(SSL* ssl, X509** certificate, EVP_PKEY** key);
  static void SslMsgCB(int direction, int version, int contentType, const void* buffer,
                       size_t length, SSL* ssl, void* arg);
  static int SslPasswordCB(char* buffer, int size, int rwflag, void* userdata);
  static void SetupSSLVerifyLocation();
  static void GetPublicCerts(CertFileList* out);

  // Per-connection state; the connection operations fill in the rest.
  SslPtr ssl_;
  MsgCB msgCB_ = nullptr;
  InfoCB infoCB_ = nullptr;
  VerifyCB verifyCB_ = nullptr;
  ClientCertCB clientCertCB_ = nullptr;
  VerifyDomainCB verifyDomainCB_ = nullptr;
  ConnMap connMap_;

  // Per connection (vqssl_conn.cpp).
  enum Judgement : int8_t { JUDGE_PENDING = -1, JUDGE_REJECTED = 0, JUDGE_ACCEPTED = 1 };
  bool DoHandshake(bool accept);
  void DoVelmClientHelloMux();
  // Records into the owner's empty error record, logs the failure pattern;
  // answers the errno the caller reports (never EAGAIN, never 0).
  int SetSslError(const char* step, int savedErrno, int sslError);
  Stream* owner_ = nullptr;  // the owning socket, not owned
  std::string sniHost_;
  std::string verifyHost_;
  int nonBlocking_ = 0;
  int32_t state_ = SSL_STATE_NONE;
  uint8_t markHello_ = 0;
  uint8_t alpn_ = 0;
  bool markFailed_ = false;
  int8_t judged_ = JUDGE_PENDING;
  int64_t deadlineNs_ = 0;
};
