// Server-name checks and validity codes against certificates made at test time.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "common/vqssl.h"
#include "vqssl_fixture.h"

namespace {
// Builds one root CA and eleven leaves signed by it once for the whole suite, keeping the parsed
// certificates in a static map.
class VQSslNames : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Heap-allocated so the directory outlives each test; TearDownTestSuite deletes it.
    dir_ = new ssltest::TempDir();
    ssltest::CertRequest ca;
    ca.name = "ca";
    ca.subject = "/CN=Test Root";
    ca.ca = true;
    ok_ = ssltest::MakeCert(dir_->path(), ca);
    // Brace order follows CertRequest: name, subject, subjectAltName, issuer, then CA flag, EKU,
    // start and end; only the expired and notyet entries set fixed dates, one pair wholly in the
    // past and one wholly in the future.
    const std::pair<const char*, ssltest::CertRequest> leaves[] = {
        {"dns", {"dns", "/CN=other.example.com", "DNS:vpn.example.com,DNS:*.wild.example.com", "ca"}},
        {"cnonly", {"cnonly", "/CN=cn.example.com", "", "ca"}},
        {"nocn", {"nocn", "/O=No Common Name", "DNS:nocn.example.com", "ca"}},
        {"ip", {"ip", "/CN=vpn.example.com", "IP:192.0.2.10,IP:2001:db8::1", "ca"}},
        {"email", {"email", "/CN=mail.example.com", "email:user@example.com", "ca"}},
        {"partial", {"partial", "/CN=x", "DNS:f*.example.com", "ca"}},
        {"star", {"star", "/CN=y", "DNS:*", "ca"}},
        {"startld", {"startld", "/CN=z", "DNS:*.com", "ca"}},
        {"cnip", {"cnip", "/CN=198.51.100.7", "", "ca"}},
        {"expired", {"expired", "/CN=old.example.com", "", "ca", false, "serverAuth",
                     "20200101000000Z", "20210101000000Z"}},
        {"notyet", {"notyet", "/CN=new.example.com", "", "ca", false, "serverAuth",
                    "20450101000000Z", "20460101000000Z"}},
    };
    for (const auto& [key, req] : leaves) {
      // After a failure the short-circuit skips later MakeCert calls, but LoadPem still runs and
      // may store a null certificate.
      ok_ = ok_ && ssltest::MakeCert(dir_->path(), req);
      (*certs_)[key] = ssltest::LoadPem(*dir_ / (std::string(key) + ".pem"));
      ok_ = ok_ && (*certs_)[key];
    }
  }
  static void TearDownTestSuite() {
    // The certificates are released before the directory is removed; the map itself is never
    // deleted.
    certs_->clear();
    delete dir_;
  }
  // Each test fails with a message rather than running on missing certificates.
  void SetUp() override { ASSERT_TRUE(ok_) << "fixtures could not be made with openssl"; }
  // operator[] inserts a null entry for an unknown key, so a mistyped name hands VerifyDomain a
  // null certificate, which it answers with a mismatch.
  static X509* Cert(const char* key) { return (*certs_)[key].get(); }

  static ssltest::TempDir* dir_;
  static bool ok_;
  static std::map<std::string, X509Ptr>* certs_;
};
ssltest::TempDir* VQSslNames::dir_ = nullptr;
bool VQSslNames::ok_ = false;
// Allocated at static initialisation so SetUpTestSuite can fill it; never freed.
std::map<std::string, X509Ptr>* VQSslNames::certs_ = new std::map<std::string, X509Ptr>();

// One-letter names keep the table rows short.
constexpr int M = VQSsl::NAME_MATCH;
constexpr int X = VQSsl::NAME_MISMATCH;
}  // namespace

TEST_F(VQSslNames, VerifyDomainTable) {
  struct {
    const char* cert;
    const char* host;
    int want;
  } cases[] = {
      // DNS alternative names win over the common name; letters in any case.
      {"dns", "vpn.example.com", M},
      {"dns", "VPN.Example.COM", M},
      {"dns", "other.example.com", X},
      {"dns", "example.com", X},
      {"dns", "vpn.example.com.evil", X},
      // A wildcard stands for exactly one whole left-most label.
      {"dns", "a.wild.example.com", M},
      {"dns", "wild.example.com", X},
      {"dns", "a.b.wild.example.com", X},
      {"partial", "foo.example.com", X},
      {"star", "intranet", X},
      {"startld", "anything.com", X},
      // The common name speaks only without DNS or IP alternative names.
      {"cnonly", "cn.example.com", M},
      {"cnonly", "CN.EXAMPLE.COM", M},
      {"cnonly", "x.cn.example.com", X},
      {"email", "mail.example.com", M},
      {"ip", "vpn.example.com", X},
      // No common name at all: the alternative names still count.
      {"nocn", "nocn.example.com", M},
      // Addresses compare as addresses, IPv6 in any spelling.
      {"ip", "192.0.2.10", M},
      {"ip", "192.0.2.11", X},
      {"ip", "2001:db8::1", M},
      {"ip", "[2001:db8::1]", M},
      {"ip", "2001:0DB8:0:0:0:0:0:1", M},
      {"ip", "2001:db8::2", X},
      {"cnip", "198.51.100.7", M},
      {"cnip", "198.51.100.70", X},
      {"dns", "", X},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // The row index is printed, so a failing row can be found in the table.
    EXPECT_EQ(VQSsl::VerifyDomain(Cert(c.cert), c.host), c.want)
        << "case " << i << ": " << c.cert << " vs " << c.host;
  }
  // A null certificate or a null host gives a mismatch rather than a crash.
  EXPECT_EQ(VQSsl::VerifyDomain(nullptr, "vpn.example.com"), X);
  EXPECT_EQ(VQSsl::VerifyDomain(Cert("dns"), nullptr), X);
}

TEST_F(VQSslNames, CheckValidityCodes) {
  // A null store context means there is no chain result, so the certificate's dates decide the
  // code.
  EXPECT_EQ(VQSsl::CheckValidity(nullptr, Cert("expired"), "old.example.com"),
            X509_V_ERR_CERT_HAS_EXPIRED);
  EXPECT_EQ(VQSsl::CheckValidity(nullptr, Cert("notyet"), "new.example.com"),
            X509_V_ERR_CERT_NOT_YET_VALID);
  // A host mismatch returns the name-mismatch value, not an X509_V_ERR code.
  EXPECT_EQ(VQSsl::CheckValidity(nullptr, Cert("cnonly"), "elsewhere.example.com"), X);
  // A matching name on a certificate in date still reports X509_V_ERR_CERT_UNTRUSTED when there is
  // no chain result.
  EXPECT_EQ(VQSsl::CheckValidity(nullptr, Cert("cnonly"), "cn.example.com"),
            X509_V_ERR_CERT_UNTRUSTED);

  // A self-signed leaf reported by the chain check wins over everything else.
  X509StorePtr store(X509_STORE_new());
  X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  // The store is empty and no verification runs; the error code is set by hand so only
  // CheckValidity's use of it is tested.
  ASSERT_EQ(X509_STORE_CTX_init(ctx.get(), store.get(), Cert("expired"), nullptr), 1);
  X509_STORE_CTX_set_error(ctx.get(), X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
  // The context's error is returned even though the certificate is also expired.
  EXPECT_EQ(VQSsl::CheckValidity(ctx.get(), Cert("expired"), "old.example.com"),
            X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
}
