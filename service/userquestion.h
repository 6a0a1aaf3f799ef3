// The questions the service puts to the user interface while a TLS handshake
// or a proxy traversal waits (CertAccept, ClientCert, SignData,
// Authentication): their builders and the readers of the answers.
//
// Builders append one whole message (version 0x10, IpcID 0: SendAndWait gives
// it its id) and answer false, appending nothing, when the buffer cannot grow.
// Readers take the whole reply message and never look outside it.
//
// Numbers in answers are read by their length: a value of 1, 4 or 8 bytes
// (little-endian; the low 32 bits of 8) is a number, any other length reads as
// absent, whatever the element's kind says.
//
// Threads: none of their own; any thread.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "common/sslptr.h"

class Authenticator;
class StreamBuf;

// A number element of an answer; false (out unchanged) when absent or when its
// value is not 1, 4 or 8 bytes long.
bool FindAnswerNumber(std::span<const uint8_t> elements, uint8_t id, uint32_t* out);

// ---- CertAccept ----
// The subject and issuer name fields, serial, SHA-1 fingerprint and validity
// texts under their "x509..." keys; a field that cannot be formed is empty.
void GetX509Fields(X509* certificate, std::map<std::string, std::string>* fields);
// code: the X.509 verification code shown with the certificate.
bool CreateCertAcceptMsg(StreamBuf* out, X509* certificate, int32_t code);
// The answer code of element 17: 0 reject (also when absent), 1 this process,
// 2 permanently; any other non-zero value is 1.
uint8_t ReadCertAcceptAnswer(std::span<const uint8_t> reply);

// ---- ClientCert ----
// The domainComponent entries of name joined with "/"; empty without any.
std::string CaText(const X509_NAME* name);
// The built-in question (element 1 = 1): the CA texts of caNames (may be null).
bool CreateBuiltInClientCertMsg(StreamBuf* out, const STACK_OF(X509_NAME) * caNames);
// Element 5 of the answer; 2 when absent.
uint32_t ReadClientCertResult(std::span<const uint8_t> reply);
// The chain of the answer, leaf first: at most as many entries as element 3
// says, only entries inside element 4, undecodable ones skipped.
void GetX509Chain(std::span<const uint8_t> reply, std::vector<X509Ptr>* chain);

// ---- SignData ----
// The longest data a signing request carries: a raw RSA block of a 16384-bit
// key; digests are far shorter.
inline constexpr uint32_t kMaxSignData = 2048;
// The TLS 1.3 signature context begins with 64 spaces.
inline constexpr size_t kTls13SignPrefix = 64;
bool HasTls13SignPrefix(std::span<const uint8_t> data);
bool CreateSignDataMsg(StreamBuf* out, std::span<const uint8_t> certificateDer, uint8_t mode,
                       std::span<const uint8_t> data);
// Element 5 of the reply (1 = signed); 2 when absent.
uint32_t ReadSignResult(std::span<const uint8_t> reply);
// The signature bytes of element 4; false when absent.
bool FindSignature(std::span<const uint8_t> reply, std::span<const uint8_t>* signature);

// ---- Authentication ----
// The dialog as the user interface shows it; answer sets the version's low
// bit (this system passes false).
bool CreateAuthMsg(StreamBuf* out, const Authenticator& auth, bool answer);
// Resets auth and fills it from the user interface's answer.
void ParseAuthReply(std::span<const uint8_t> reply, Authenticator* auth);
