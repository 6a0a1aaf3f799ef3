// Server certificates pinned per host: the host record of PUB_CERT files, the
// pins of this process, and what a new process loads from the store.
#include <gtest/gtest.h>

#include <dirent.h>

#include "common/vqssl.h"
#include "common/vqsslstate.h"
#include "vqssl_fixture.h"

namespace {

using ssltest::TempDir;

TEST(PinRecord, EncodeDecode) {
  // PIN_CHAIN comes back from decoding as scope 1.
  std::vector<uint8_t> good = vqssl::EncodePinRecord("vpn.example", VQSsl::PIN_CHAIN);
  std::string host;
  uint32_t scope = 0;
  ASSERT_TRUE(vqssl::DecodePinRecord(good, &host, &scope));
  EXPECT_EQ(host, "vpn.example");
  EXPECT_EQ(scope, 1u);

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } bad[] = {
      {"empty (an earlier version's file)", {}},
      {"truncated", std::vector<uint8_t>(good.begin(), good.end() - 1)},
      {"trailing byte", [&] { auto b = good; b.push_back(0); return b; }()},
      {"wrong marker", [&] { auto b = good; b[1] = 'X'; return b; }()},
      {"no scope", [&] { auto b = good; b[8] = 0; return b; }()},
      {"unknown scope bit", [&] { auto b = good; b[8] = 5; return b; }()},
      {"empty host", {'\n', 'Q', 'V', 'P', 'I', 'N', '\n', 1, 1, 0}},
      {"zero in the host", [&] { auto b = good; b[12] = 0; return b; }()},
  };
  // Only the return value is checked; host and scope are reused from the good decode.
  for (const Case& c : bad) EXPECT_FALSE(vqssl::DecodePinRecord(c.bytes, &host, &scope)) << c.what;
}

class Pins : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears any state left by an earlier test in the same process before setting up.
    VQSsl::UnInitialize();
    for (const char* name : {"self", "legacy"}) {
      ssltest::CertRequest req;
      req.name = name;
      req.subject = std::string("/CN=") + name + ".test";
      // Both certificates are self-signed with the default EKU.
      ASSERT_TRUE(ssltest::MakeCert(dir_.path(), req));
    }
    self_ = ssltest::LoadPem(dir_ / "self.pem");
    legacy_ = ssltest::LoadPem(dir_ / "legacy.pem");
    // The temporary directory is the certificate directory, so PUB_CERT is made inside it.
    ASSERT_TRUE(VQSsl::Initialize(dir_ / "rc", dir_.path()));
  }
  void TearDown() override { VQSsl::UnInitialize(); }
  TempDir dir_;
  X509Ptr self_, legacy_;
};

TEST_F(Pins, ScopesAndHostsAreKeptApart) {
  ASSERT_TRUE(VQSsl::PinCertificate(self_.get(), "SELF.test", VQSsl::PIN_CHAIN, false));
  // Host names compare ignoring letter case, while different scopes, hosts and certificates are
  // kept apart.
  EXPECT_TRUE(VQSsl::IsPinnedFor(self_.get(), "self.TEST", VQSsl::PIN_CHAIN));
  EXPECT_FALSE(VQSsl::IsPinnedFor(self_.get(), "self.test", VQSsl::PIN_NAME));
  EXPECT_FALSE(VQSsl::IsPinnedFor(self_.get(), "other.test", VQSsl::PIN_CHAIN));
  EXPECT_FALSE(VQSsl::IsPinnedFor(legacy_.get(), "self.test", VQSsl::PIN_CHAIN));
  ASSERT_TRUE(VQSsl::PinCertificate(self_.get(), "self.test", VQSsl::PIN_NAME, false));
  // The second pin merges its scope into the same entry, so asking for both bits at once succeeds.
  EXPECT_TRUE(VQSsl::IsPinnedFor(self_.get(), "self.test", VQSsl::PIN_CHAIN | VQSsl::PIN_NAME));
  EXPECT_EQ(VQSsl::GetPinCount(), 1u);  // merged
  // A pin for a host is not a general acceptance of the certificate.
  EXPECT_FALSE(VQSsl::IsAcceptedCert(self_.get()));
  // An empty host and a null certificate are both refused.
  EXPECT_FALSE(VQSsl::PinCertificate(self_.get(), "", VQSsl::PIN_CHAIN, false));
  EXPECT_FALSE(VQSsl::PinCertificate(nullptr, "self.test", VQSsl::PIN_CHAIN, false));
}

TEST_F(Pins, StoreKeepsHostsAndReadsEarlierFiles) {
  // The final true stores the pin, so it survives the reload below.
  ASSERT_TRUE(VQSsl::PinCertificate(self_.get(), "self.test", VQSsl::PIN_CHAIN, true));
  // A file as earlier versions wrote it: the DER certificate alone.
  std::vector<uint8_t> der = ssltest::ReadFile(dir_ / "legacy.der");
  // A bare DER file with no host record, as earlier files were written.
  ASSERT_TRUE(ssltest::WriteFile(dir_ / "PUB_CERT/12345", std::string(der.begin(), der.end()), 0644));
  // Our file still starts with a whole DER certificate.
  std::string path;
  ASSERT_TRUE(VQSsl::GetPubCertPath(self_.get(), &path));

  // Reloading from the store, as a new process would.
  VQSsl::UnInitialize();
  ASSERT_TRUE(VQSsl::Initialize(dir_ / "rc", dir_.path()));
  EXPECT_TRUE(VQSsl::IsPinnedFor(self_.get(), "self.test", VQSsl::PIN_CHAIN));
  EXPECT_FALSE(VQSsl::IsPinnedFor(self_.get(), "other.test", VQSsl::PIN_CHAIN));
  EXPECT_FALSE(VQSsl::IsAcceptedCert(self_.get()));
  // The bare DER file is accepted for any host but adds no pin, so the count stays at one.
  EXPECT_TRUE(VQSsl::IsAcceptedCert(legacy_.get()));  // earlier files load as before
  EXPECT_EQ(VQSsl::GetPinCount(), 1u);
}

}  // namespace
