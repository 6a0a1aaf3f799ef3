// The session cipher as its users see it: texts the user interface hands over
// in confidence (the session token, proxy passwords) are protected with the
// session key of the Init answer.
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>

// A NUL-terminated text allocated with malloc; its bytes are overwritten
// before it is freed, since it may hold a secret.
struct CryptTextFree {
  void operator()(char* text) const {
    if (text == nullptr) return;
    volatile char* p = text;
    for (size_t i = 0, n = std::strlen(text); i < n; ++i) p[i] = 0;
    std::free(text);
  }
};
using CryptText = std::unique_ptr<char, CryptTextFree>;

class SessionCipher {
 public:
  virtual ~SessionCipher() = default;
  // encrypt true: the text's bytes (without the NUL) to their Base64 cipher
  // text; false: Base64 cipher text back to the plain text. On success *out
  // holds the new text; on failure it is left empty. Any thread.
  virtual bool Crypt(const char* text, CryptText* out, bool encrypt) = 0;
};
