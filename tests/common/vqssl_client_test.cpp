// Client certificates from CLNT_CERT: loading with the key (the file's CA
// certificates accepted once), the key check, the issuer chains toward CA
// names, and KeySign without a registered signer.
#include <gtest/gtest.h>

#include <vector>

#include "common/sslptr.h"
#include "common/vqssl.h"
#include "tlsconn_support.h"

namespace {

using tlstest::CertDir;

class ClientCertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (CertDir().empty()) GTEST_SKIP() << "no openssl command for the test certificates";
    ASSERT_TRUE(layer_.Init(true));
    client_ = ssltest::LoadPem(CertDir() + "/client.pem");
    clientCa_ = ssltest::LoadPem(CertDir() + "/clientca.pem");
    ASSERT_TRUE(client_ && clientCa_);
  }
  void TearDown() override { VQSsl::UnInitialize(); }

  tlstest::TlsLayer layer_;
  X509Ptr client_;
  X509Ptr clientCa_;
};

TEST_F(ClientCertTest, LoadsCertificateAndKeyAndAcceptsTheCaOnce) {
  EXPECT_FALSE(VQSsl::IsAcceptedCert(clientCa_.get()));
  X509Ptr cert;
  EvpPkeyPtr key;
  ASSERT_TRUE(VQSsl::LoadCertAndKey(client_.get(), &cert, &key, tlstest::P12Pass()));
  EXPECT_EQ(X509_cmp(cert.get(), client_.get()), 0);
  EXPECT_TRUE(VQSsl::PrivateKeyMatch(cert.get(), key.get()));
  EXPECT_TRUE(VQSsl::IsAcceptedCert(clientCa_.get()));
  const size_t accepted = VQSsl::GetAcceptedCount();
  ASSERT_TRUE(VQSsl::LoadCertAndKey(client_.get(), &cert, &key, tlstest::P12Pass()));
  EXPECT_EQ(VQSsl::GetAcceptedCount(), accepted);

  // Wrong MAC pass phrase, or a certificate in no file: nothing handed out.
  EXPECT_FALSE(VQSsl::LoadCertAndKey(client_.get(), &cert, &key, "ffffffffffffffffffffffffffffffff"));
  EXPECT_FALSE(cert || key);
  X509Ptr other = ssltest::LoadPem(CertDir() + "/client-rsa.pem");
  EXPECT_FALSE(VQSsl::LoadCertAndKey(other.get(), &cert, &key, tlstest::P12Pass()));
  EXPECT_FALSE(cert || key);
  EvpPkeyPtr rsaKey = tlstest::LoadKey(CertDir() + "/client-rsa.key");
  EXPECT_FALSE(VQSsl::PrivateKeyMatch(client_.get(), rsaKey.get()));
}

TEST_F(ClientCertTest, ChainsClimbToTheCaNames) {
  // Before the CA is accepted, the chain is the certificate alone.
  X509NameStackPtr names(sk_X509_NAME_new_null());
  sk_X509_NAME_push(names.get(), X509_NAME_dup(X509_get_subject_name(clientCa_.get())));
  std::vector<X509Ptr> chain;
  VQSsl::GetCertChain(names.get(), client_.get(), &chain);
  ASSERT_EQ(chain.size(), 1u);

  ASSERT_TRUE(VQSsl::AcceptCertificate(clientCa_.get(), false));
  // Two names on the chain: each climbs from the certificate anew.
  sk_X509_NAME_push(names.get(), X509_NAME_dup(X509_get_subject_name(clientCa_.get())));
  chain.clear();
  VQSsl::GetCertChain(names.get(), client_.get(), &chain);
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(X509_cmp(chain[0].get(), client_.get()), 0);
  EXPECT_EQ(X509_cmp(chain[1].get(), clientCa_.get()), 0);
  EXPECT_EQ(X509_cmp(chain[2].get(), clientCa_.get()), 0);

  // Every CA name counts, however many the server lists (256 is no zero).
  X509NameStackPtr many(sk_X509_NAME_new_null());
  for (int i = 0; i < 256; ++i)
    sk_X509_NAME_push(many.get(), X509_NAME_dup(X509_get_subject_name(clientCa_.get())));
  chain.clear();
  VQSsl::GetCertChain(many.get(), client_.get(), &chain);
  ASSERT_EQ(chain.size(), 257u);
  EXPECT_EQ(X509_cmp(chain[256].get(), clientCa_.get()), 0);

  // Without names: the verified chain without its self-signed root.
  chain.clear();
  VQSsl::GetCertChain(client_.get(), &chain);
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(X509_cmp(chain[0].get(), client_.get()), 0);
}

TEST_F(ClientCertTest, KeySignWithoutSignerWritesNothing) {
  uint8_t out[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const uint8_t data[4] = {9, 9, 9, 9};
  EXPECT_EQ(VQSsl::KeySign(client_.get(), data, sizeof(data), out, sizeof(out), 1), -1);
  EXPECT_EQ(out[0], 1);
}

}  // namespace
