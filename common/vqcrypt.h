// Fixed parameters of the session cipher: the format in which the user
// interface and the service exchange the session token and proxy passwords.
//
// Cipher text = Base64 (one line, no newline) of AES-128-CBC with PKCS#7
// padding, key and IV from EVP_BytesToKey(SHA1, kSessionCipherSalt, session
// key, count 1): D1 = SHA1(key || salt), D2 = SHA1(D1 || key || salt),
// AES key = D1[0..15], IV = D1[16..19] || D2[0..11].
//
// The user-interface peer (tools/) must take the salt from this header and no
// other place, so the two sides cannot drift apart.
#pragma once

#include <cstdint>

inline constexpr uint8_t kSessionCipherSalt[8] = {0x51, 0x76, 0x43, 0x6e, 0x9a, 0x2e, 0x07, 0xd3};
inline constexpr const char* kSessionCipherName = "AES-128-CBC";
inline constexpr const char* kSessionDigestName = "SHA1";
inline constexpr int kSessionKeyLength = 8;
