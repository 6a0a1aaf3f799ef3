// Base64 text from outside (tunnel protocol, CA names, cipher texts): the
// decoder never overruns, and what it accepts re-encodes to bytes that decode
// to the same value.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/log.h"
#include "common/vqcrypt.h"
#include "common/vqssl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (Logger::Instance().SetLogLevel(LOG_E), true);
  (void)quiet;
  std::string text(reinterpret_cast<const char*>(data), size);  // stops at a NUL like a C text
  BufMemPtr decoded;
  if (VQSsl::Base64Decode(text.c_str(), &decoded)) {
    if (!decoded || decoded->length == 0) abort();
    std::string again;
    if (!VQSsl::Base64Encode(reinterpret_cast<const uint8_t*>(decoded->data),
                             static_cast<uint32_t>(decoded->length), &again))
      abort();
    if (again.find('\n') != std::string::npos) abort();
    BufMemPtr twice;
    if (!VQSsl::Base64Decode(again.c_str(), &twice) || twice->length != decoded->length ||
        memcmp(twice->data, decoded->data, decoded->length) != 0)
      abort();
  } else if (decoded) {
    abort();  // a failure hands nothing out
  }
  // The same text as a session cipher text: must fail cleanly or give bytes.
  static const uint8_t key[kSessionKeyLength] = {1, 2, 3, 4, 5, 6, 7, 8};
  BufMemPtr plain;
  if (VQSsl::DecryptBase64(text.c_str(), &plain, key, kSessionKeyLength, kSessionCipherName,
                           kSessionDigestName)) {
    if (!plain || plain->length == 0) abort();
  } else if (plain) {
    abort();
  }
  X509NameStackPtr list = VQSsl::MakeCAList(text.c_str());
  if (list && sk_X509_NAME_num(list.get()) != 1) abort();
  return 0;
}
