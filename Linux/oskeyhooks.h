// Private-key hooks: signatures for client keys the process does not hold.
//
// InstallKeyHooks replaces OpenSSL's default RSA method and EC key method with
// copies whose signing functions first look the key object up in the OSUtil
// object registry. A registered key leads to its certificate, the certificate
// to the SslCallback whose Sign makes the signature (the user-interface
// program, which keeps the key). Keys that are not registered are signed by the
// saved default functions, so every ordinary key keeps working.
//
// Registry entries (OSUtil object registry, keys compared by identity):
//   RSA* or EC_KEY*  -> the registered certificate (an X509 copy the entry owns)
//   that X509*       -> the SslCallback that signs for it (not owned)
// Both entries end when OpenSSL frees the key object (the finish hooks).
//
// What the signer receives (SslCallback::Sign's last argument):
//   RSA, padding 1 (RSA_PKCS1_PADDING): a DigestInfo to be PKCS#1 v1.5 padded
//     and raised to the private exponent.
//   RSA, padding 3 (RSA_NO_PADDING): a complete PSS-encoded block as long as
//     the modulus, to be raised to the private exponent as it is (raw RSA).
//     TLS 1.3 and the TLS 1.2 defaults sign this way, so a signer must
//     support raw RSA.
//   EC, 1: the digest; the answer is a DER ECDSA-Sig-Value.
// The answer is the signature's length written to the output (at most the
// capacity given), or -1.
//
// Threads: installation and removal on the main thread while no TLS
// connection exists; the hooks run on whichever thread OpenSSL signs and hold
// the registry lock only for each look-up, never while a signer runs.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>

class SslCallback;

// Installs the hooked methods as OpenSSL's defaults (once; a second call
// changes nothing). A key type whose method cannot be copied keeps OpenSSL's.
void InstallKeyHooks();
// Puts the saved defaults back. The hooked methods stay allocated until the
// process ends: key objects made while they were installed still use them.
void RemoveKeyHooks();
bool KeyHooksInstalled();

// Registers certificate (copied) with signer and answers in *key a new key
// object standing in for the private key: the certificate's public key built
// through the hooked method, so that OpenSSL's signing for it reaches the
// hooks. The caller owns *key (hand it to OpenSSL with the certificate).
// False, registering nothing, for a key type other than RSA and EC (logged W
// "Unsupported kType<%u>"), without installed hooks, or when a step fails.
bool RegisterSignerKey(X509* certificate, SslCallback* signer, EVP_PKEY** key);

// The signature for certificate from its registered signer, found by the
// certificate object the registration made or else by the DER bytes (the
// latest registration of that certificate); -1 when it has no signer.
// DoSignWithKey does the work; SignWithKey is the entry the hooks and
// VQSsl::KeySign use.
int32_t SignWithKey(X509* certificate, const uint8_t* data, uint32_t length, uint8_t* output,
                    uint32_t capacity, int32_t padding);
int32_t DoSignWithKey(X509* certificate, const uint8_t* data, uint32_t length, uint8_t* output,
                      uint32_t capacity, int32_t padding);
