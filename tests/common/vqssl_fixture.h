// Certificates, keys and PKCS#12 files for the TLS-layer tests, made with the
// openssl command line into a private temporary directory.
#pragma once

#include <string>
#include <vector>

#include "common/sslptr.h"

namespace ssltest {

// A temporary directory removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs a shell command; true on exit status 0. Output goes to *out when given.
bool Shell(const std::string& command, std::string* out = nullptr);
std::string ShellQuote(const std::string& text);

struct CertRequest {
  std::string name;        // file stem: <dir>/<name>.pem, .key, .der
  std::string subject;     // "/CN=host" form; "/O=x" for no common name
  std::string san;         // subjectAltName value, empty for none
  std::string issuer;      // stem of the issuing CA, empty = self-signed
  bool ca = false;         // basicConstraints CA:TRUE
  std::string eku = "serverAuth,clientAuth";  // extendedKeyUsage, empty for none
  std::string start = "";  // YYYYMMDDHHMMSSZ, empty = yesterday
  std::string end = "";    // empty = in ten years
};

// Makes <dir>/<name>.key, .pem (PEM) and .der; false on any failure.
bool MakeCert(const std::string& dir, const CertRequest& req);
X509Ptr LoadPem(const std::string& path);
std::vector<uint8_t> ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& bytes, int mode = 0600);
// PKCS#12 of <name>.pem and .key (plus the CA files given) under password.
bool MakePkcs12(const std::string& dir, const std::string& name, const std::string& password,
                bool legacy, const std::vector<std::string>& caNames, const std::string& out);

}  // namespace ssltest
