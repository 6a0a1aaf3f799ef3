// The process-wide TLS state: Initialize/UnInitialize, the trust store, the
// accepted list and its permanent store PUB_CERT.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "common/log.h"
#include "common/vqssl.h"
#include "vqssl_fixture.h"

using ssltest::Shell;
using ssltest::ShellQuote;
using ssltest::TempDir;

namespace {
// Names starting with '.' are skipped, which also drops "." and ".."; a directory that cannot be
// opened gives an empty list.
std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

// Searches the X509_STORE of the shared context for a certificate that is equal under X509_cmp,
// which shows which certificates act as trust anchors.
bool InTrustStore(X509* cert) {
  X509_STORE* store = SSL_CTX_get_cert_store(VQSsl::GetContext());
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* x = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (x && X509_cmp(x, cert) == 0) return true;
  }
  return false;
}

class VQSslContext : public testing::Test {
 protected:
  // Creates four certificates in dir_, then empty root (install) and user (certificates)
  // directories; logging goes to test.log at debug level so that tests can search the messages.
  void SetUp() override {
    ssltest::CertRequest root{"root", "/CN=Context Root", "", "", true};
    ssltest::CertRequest inter{"inter", "/CN=Context Intermediate", "", "root", true};
    ssltest::CertRequest self{"self", "/CN=self.example.com", "DNS:self.example.com", ""};
    ssltest::CertRequest other{"other", "/CN=other.example.com", "", ""};
    ASSERT_TRUE(ssltest::MakeCert(dir_.path(), root) && ssltest::MakeCert(dir_.path(), inter) &&
                ssltest::MakeCert(dir_.path(), self) && ssltest::MakeCert(dir_.path(), other));
    rc_ = dir_ / "install";
    uc_ = dir_ / "certificates";
    mkdir(rc_.c_str(), 0755);
    mkdir(uc_.c_str(), 0755);
    Logger::Instance().Open("vqssl", LOG_D, (dir_ / "test.log").c_str());
  }
  void TearDown() override {
    // Each test ends the layer here; otherwise a later Initialize would keep this test's context
    // and directories.
    VQSsl::UnInitialize();
    Logger::Instance().Close();
  }
  std::string Log() {
    std::ifstream in(dir_ / "test.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  X509Ptr Load(const char* name) { return ssltest::LoadPem(dir_ / (std::string(name) + ".pem")); }

  TempDir dir_;
  std::string rc_, uc_;
};
}  // namespace

TEST_F(VQSslContext, InitializeLoadsRootsAndPubCertOnce) {
  // cert.pem wins over certs/.
  ASSERT_TRUE(Shell("cp " + ShellQuote(dir_ / "root.pem") + " " + ShellQuote(rc_ + "/cert.pem")));
  mkdir((rc_ + "/certs").c_str(), 0755);
  std::string pub = uc_ + "/PUB_CERT";
  mkdir(pub.c_str(), 0755);
  // Files 11 and 22 hold DER and file 33 holds PEM; the count of 2 checked below shows that only
  // the DER files are loaded from PUB_CERT.
  ASSERT_TRUE(Shell("cp " + ShellQuote(dir_ / "self.der") + " " + ShellQuote(pub + "/11") + " && cp " +
                    ShellQuote(dir_ / "inter.der") + " " + ShellQuote(pub + "/22") + " && cp " +
                    ShellQuote(dir_ / "other.pem") + " " + ShellQuote(pub + "/33")));
  // Skipped silently: empty file, subdirectory, a link to a certificate elsewhere.
  ASSERT_TRUE(ssltest::WriteFile(pub + "/44", ""));
  mkdir((pub + "/55").c_str(), 0755);
  // The link is skipped even though it points to a valid DER certificate.
  ASSERT_EQ(symlink((dir_ / "other.der").c_str(), (pub + "/66").c_str()), 0);

  ASSERT_TRUE(VQSsl::Initialize(rc_, uc_));
  EXPECT_TRUE(VQSsl::IsInitialized());
  ASSERT_NE(VQSsl::GetContext(), nullptr);
  // The context refuses any version below TLS 1.1 and has compression turned off.
  EXPECT_EQ(SSL_CTX_get_min_proto_version(VQSsl::GetContext()), TLS1_1_VERSION);
  EXPECT_TRUE(SSL_CTX_get_options(VQSsl::GetContext()) & SSL_OP_NO_COMPRESSION);
  EXPECT_EQ(VQSsl::GetAcceptedCount(), 2u);
  X509Ptr self = Load("self"), inter = Load("inter"), other = Load("other"), root = Load("root");
  EXPECT_TRUE(VQSsl::IsAcceptedCert(self.get()));
  EXPECT_TRUE(VQSsl::IsAcceptedCert(inter.get()));
  EXPECT_FALSE(VQSsl::IsAcceptedCert(other.get()));
  // A self-issued acceptance is compared, never trusted as an anchor.
  EXPECT_FALSE(InTrustStore(self.get()));
  // The accepted intermediate does enter the trust store, and so does the root taken from
  // cert.pem.
  EXPECT_TRUE(InTrustStore(inter.get()));
  EXPECT_TRUE(InTrustStore(root.get()));

  SSL_CTX* ctx = VQSsl::GetContext();
  // A second Initialize with other directories succeeds but changes nothing: the context, the
  // directories and the count all stay the same.
  EXPECT_TRUE(VQSsl::Initialize(dir_ / "elsewhere", dir_ / "elsewhere"));
  EXPECT_EQ(VQSsl::GetContext(), ctx);
  EXPECT_EQ(VQSsl::GetUserCertDir(), uc_);
  EXPECT_EQ(VQSsl::GetRootCertDir(), rc_);
  EXPECT_EQ(VQSsl::GetAcceptedCount(), 2u);

  // UnInitialize empties the accepted list; calling it a second time only logs that SSL is not
  // initialized.
  VQSsl::UnInitialize();
  EXPECT_FALSE(VQSsl::IsInitialized());
  EXPECT_EQ(VQSsl::GetContext(), nullptr);
  EXPECT_FALSE(VQSsl::IsAcceptedCert(self.get()));
  VQSsl::UnInitialize();

  std::string log = Log();
  for (std::string line :
       {"Initialize - Intializing SSL[" OPENSSL_VERSION_TEXT "] ss[0] rc[" + rc_ + "] uc[" + uc_ + "]",
        "SetupSSLVerifyLocation - using <" + rc_ + "/cert.pem> for root certificates",
        "GetPublicCerts - Using pubcerts<" + pub + ">(directory)",
        std::string("GetPublicCerts - cert count-l<2> count<2>"),
        std::string("UnInitialize - UnIntializing count<2>"),
        std::string("UnInitialize - SSL Not Intialized."),
        std::string("UnInitialize -  SSL UnIntialization done.")})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  // No directory message appears, so cert.pem was used instead of certs/.
  EXPECT_EQ(log.find("(directory) for root"), std::string::npos);
}

// With only certs/ present, that directory serves as the root store; with neither present,
// Initialize still succeeds and logs that there is no root store.
TEST_F(VQSslContext, RootDirectoryOrNothing) {
  mkdir((rc_ + "/certs").c_str(), 0755);
  ASSERT_TRUE(VQSsl::Initialize(rc_, uc_));
  VQSsl::UnInitialize();
  rmdir((rc_ + "/certs").c_str());
  ASSERT_TRUE(VQSsl::Initialize(rc_, uc_));
  EXPECT_EQ(VQSsl::GetAcceptedCount(), 0u);
  std::string log = Log();
  EXPECT_NE(log.find("using <" + rc_ + "/certs>(directory) for root certificates"), std::string::npos);
  EXPECT_NE(log.find("SetupSSLVerifyLocation - no root cert store?"), std::string::npos);
}

TEST_F(VQSslContext, PermanentAcceptanceSurvivesRestart) {
  ASSERT_TRUE(VQSsl::Initialize(rc_, uc_));
  X509Ptr self = Load("self"), inter = Load("inter"), other = Load("other");
  // Passing false accepts for this process only, while passing true also writes a file under
  // PUB_CERT.
  ASSERT_TRUE(VQSsl::AcceptCertificate(other.get(), false));
  ASSERT_TRUE(VQSsl::AcceptCertificate(self.get(), true));
  ASSERT_TRUE(VQSsl::AcceptCertificate(self.get(), true));
  ASSERT_TRUE(VQSsl::AcceptCertificate(inter.get(), true));
  EXPECT_TRUE(VQSsl::IsAcceptedCert(other.get()));
  // Accepting self twice adds two entries, so other, self, self and inter make 4.
  EXPECT_EQ(VQSsl::GetAcceptedCount(), 4u);
  EXPECT_FALSE(InTrustStore(self.get()));
  EXPECT_TRUE(InTrustStore(inter.get()));

  std::string pub = uc_ + "/PUB_CERT";
  std::vector<std::string> files = ListDir(pub);
  ASSERT_EQ(files.size(), 3u);  // the same certificate twice makes two files
  std::vector<std::string> all;
  if (DIR* d = opendir(pub.c_str())) {
    while (dirent* e = readdir(d)) all.push_back(e->d_name);
    closedir(d);
  }
  // readdir also returns "." and "..", so 3 files plus those 2 make 5; a sixth name would be a
  // temporary file that was left behind.
  EXPECT_EQ(all.size(), 5u) << "a temporary file was left behind";
  for (const std::string& name : files) {
    // Each file must have a name made only of digits and must be readable by openssl as a DER
    // certificate.
    EXPECT_EQ(name.find_first_not_of("0123456789"), std::string::npos) << name;
    std::string subject;
    EXPECT_TRUE(Shell("openssl x509 -inform DER -noout -subject -in " + ShellQuote(pub + "/" + name),
                      &subject))
        << name;
    EXPECT_EQ(subject.rfind("subject=", 0), 0u) << subject;
  }

  // After the restart, only the permanent acceptances are reloaded from PUB_CERT.
  VQSsl::UnInitialize();
  EXPECT_FALSE(VQSsl::IsAcceptedCert(other.get()));
  ASSERT_TRUE(VQSsl::Initialize(rc_, uc_));
  EXPECT_TRUE(VQSsl::IsAcceptedCert(self.get()));
  EXPECT_TRUE(VQSsl::IsAcceptedCert(inter.get()));
  EXPECT_FALSE(VQSsl::IsAcceptedCert(other.get()));  // per-process only
  EXPECT_TRUE(InTrustStore(inter.get()));
}

TEST_F(VQSslContext, FailedPermanentWriteAnswersFalse) {
  // A file where the PUB_CERT directory should be: nothing can be written
  // (also for root), the certificate is still accepted for this process.
  ASSERT_TRUE(ssltest::WriteFile(uc_ + "/PUB_CERT", "not a directory"));
  ASSERT_TRUE(VQSsl::Initialize(rc_, uc_));
  X509Ptr self = Load("self");
  // The permanent write fails, so the call returns false, yet self stays accepted in memory.
  EXPECT_FALSE(VQSsl::AcceptCertificate(self.get(), true));
  EXPECT_TRUE(VQSsl::IsAcceptedCert(self.get()));
  // A null certificate is refused.
  EXPECT_FALSE(VQSsl::AcceptCertificate(nullptr, false));

  X509StackPtr chain(sk_X509_new_null());
  X509Ptr inter = Load("inter");
  // The stack borrows certificates owned by self and inter; sk_X509_zero empties it, so the stack
  // no longer holds them when chain is destroyed.
  sk_X509_push(chain.get(), self.get());
  sk_X509_push(chain.get(), inter.get());
  EXPECT_TRUE(VQSsl::AcceptCertificateChain(chain.get(), false));
  // Accepting the chain permanently fails just like the single certificate did.
  EXPECT_FALSE(VQSsl::AcceptCertificateChain(chain.get(), true));
  sk_X509_zero(chain.get());
  // One entry from self, two from the in-process chain and two from the failed permanent chain
  // give 5.
  EXPECT_EQ(VQSsl::GetAcceptedCount(), 5u);
}

TEST_F(VQSslContext, ContextCallbacksReachTheConnection) {
  ASSERT_TRUE(VQSsl::Initialize(rc_, uc_));
  SslPtr ssl(SSL_new(VQSsl::GetContext()));
  ASSERT_TRUE(ssl);
  EXPECT_EQ(VQSsl::FromSsl(ssl.get()), nullptr);
  VQSsl conn;
  conn.GetConnMap()[VQSsl::CONN_VQSSL] = &conn;
  int marker = 0;
  conn.GetConnMap()[VQSsl::CONN_SOCKET] = &marker;
  // The connection map goes into ex_data slot 0, where FromSsl and GetConnObject look it up;
  // FromSsl returns the CONN_VQSSL entry.
  SSL_set_ex_data(ssl.get(), 0, &conn.GetConnMap());
  EXPECT_EQ(VQSsl::FromSsl(ssl.get()), &conn);
  EXPECT_EQ(VQSsl::GetConnObject(ssl.get(), VQSsl::CONN_SOCKET), &marker);
  // A key that is not in the map gives null.
  EXPECT_EQ(VQSsl::GetConnObject(ssl.get(), 7), nullptr);
  // The password callback never supplies a pass phrase (nothing is stored).
  pem_password_cb* cb = SSL_CTX_get_default_passwd_cb(VQSsl::GetContext());
  ASSERT_NE(cb, nullptr);
  char buf[16];
  // A return of 0 means no characters were written into buf.
  EXPECT_EQ(cb(buf, sizeof(buf), 0, SSL_CTX_get_default_passwd_cb_userdata(VQSsl::GetContext())), 0);
}

TEST_F(VQSslContext, AcceptedListAcrossThreads) {
  ASSERT_TRUE(VQSsl::Initialize(rc_, uc_));
  Logger::Instance().SetLogLevel(LOG_I);
  X509Ptr self = Load("self"), inter = Load("inter");
  constexpr int kRounds = 50;
  std::vector<std::thread> threads;
  // Two writer threads each accept one certificate 50 times, while two reader threads query the
  // list and copy it at the same time.
  for (X509* cert : {self.get(), inter.get()})
    threads.emplace_back([cert] {
      for (int i = 0; i < kRounds; ++i) VQSsl::AcceptCertificate(cert, false);
    });
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        VQSsl::IsAcceptedCert(self.get());
        X509StorePtr store(X509_STORE_new());
        VQSsl::CopyAcceptedToStore(store.get());
      }
    });
  for (std::thread& t : threads) t.join();
  // 2 * 50 = 100 entries: every acceptance is appended and none is lost across threads.
  EXPECT_EQ(VQSsl::GetAcceptedCount(), 2u * kRounds);
  EXPECT_TRUE(VQSsl::IsAcceptedCert(inter.get()));
}
