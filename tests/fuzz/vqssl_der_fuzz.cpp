// DER bytes from outside (the user interface's certificates and keys, store
// files): certificate, key and PKCS#12 parsing, and the checks run on whatever
// certificate parses.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/vqssl.h"
#include "common/vqsslstate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (Logger::Instance().SetLogLevel(LOG_E), true);
  (void)quiet;
  if (size < 1) return 0;
  uint8_t selector = data[0];
  const uint8_t* der = data + 1;
  size_t length = size - 1;
  switch (selector % 4) {
    case 0: {
      X509Ptr cert;
      if (!VQSsl::DerBuffToX509(der, length, &cert)) {
        if (cert) abort();
        break;
      }
      // Name checks on arbitrary certificates: only the two codes come back.
      for (const char* host : {"vpn.example.com", "192.0.2.1", "[2001:db8::1]", "*", "a.b"}) {
        int rv = VQSsl::VerifyDomain(cert.get(), host);
        if (rv != VQSsl::NAME_MATCH && rv != VQSsl::NAME_MISMATCH) abort();
      }
      std::string text;
      VQSsl::X509NameToStr(X509_get_subject_name(cert.get()), &text);
      if (text.size() > 255) abort();
      VQSsl::GetX509NameEntry(X509_get_issuer_name(cert.get()), NID_domainComponent, &text);
      BufMemPtr out;
      VQSsl::X509ToDerBuff(cert.get(), &out);
      VQSsl::CheckValidity(nullptr, cert.get(), "vpn.example.com");
      break;
    }
    case 1: {
      EvpPkeyPtr key;
      if (!VQSsl::DerBuffToPrivateKey(der, length, &key) && key) abort();
      break;
    }
    case 2: {
      EvpPkeyPtr key;
      if (!VQSsl::DerBuffToRSAPublicKey(der, length, &key) && key) abort();
      break;
    }
    default: {
      std::vector<uint8_t> bytes(der, der + length);
      vqssl::Pkcs12Content content;
      if (vqssl::ParsePkcs12(bytes, "pass", "pass", "fuzz", &content) && !content.cert) abort();
      break;
    }
  }
  return 0;
}
