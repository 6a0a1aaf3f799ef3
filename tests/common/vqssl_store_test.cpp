// The certificate directories: CLNT_CERT import, listing by CA name, removal;
// PUB_CERT add/find/remove; the store pass-phrase file.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/vqssl.h"
#include "vqssl_fixture.h"

using ssltest::Shell;
using ssltest::ShellQuote;
using ssltest::TempDir;

namespace {
// Thirty-two lowercase hex digits; FileChecks shows that uppercase and any other length are
// refused.
const char kStorePass[] = "0123456789abcdef0123456789abcdef";

// Full paths of every entry except . and ..; a missing directory gives an empty list.
std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(dir + "/" + e->d_name);
    closedir(d);
  }
  return names;
}

std::string Subject(X509* cert) {
  std::string s;
  VQSsl::X509NameToStr(X509_get_subject_name(cert), &s);
  return s;
}

// A set, so comparisons ignore order and duplicates.
std::set<std::string> Subjects(const CertFileList& list) {
  std::set<std::string> out;
  for (const CertFile& e : list) out.insert(Subject(e.cert.get()));
  return out;
}

class VQSslStore : public testing::Test {
 protected:
  // The CA and leaf files are made once and shared; each test gets its own empty install and
  // certificate directories through dir_.
  static void SetUpTestSuite() {
    fx_ = new TempDir();
    // Brace order: name, subject, subjectAltName, issuer, CA flag, EKU. corp, else and root2 are
    // self-signed; inter2 is signed by root2; alice, bob and server by corp; eve by else; carol by
    // inter2.
    const ssltest::CertRequest requests[] = {
        {"corp", "/DC=com/DC=corp/CN=Corp CA", "", "", true},
        {"else", "/DC=org/DC=else/CN=Else CA", "", "", true},
        {"root2", "/CN=Plain Root", "", "", true},
        {"inter2", "/CN=Plain Issuing", "", "root2", true},
        {"alice", "/CN=alice", "", "corp", false, "clientAuth"},
        {"bob", "/CN=bob", "", "corp", false, "clientAuth"},
        {"server", "/CN=server-only", "", "corp", false, "serverAuth"},
        {"eve", "/CN=eve", "", "else", false, "clientAuth"},
        {"carol", "/CN=carol", "", "inter2", false, "clientAuth"},
    };
    ok_ = true;
    for (const auto& s : requests) ok_ = ok_ && ssltest::MakeCert(fx_->path(), s);
    std::string d = fx_->path();
    // Only alice's file carries a CA (corp); bob's uses the legacy algorithms; the rest hold just
    // the key and certificate.
    ok_ = ok_ && ssltest::MakePkcs12(d, "alice", "alicepw", false, {"corp"}, d + "/alice.p12") &&
          ssltest::MakePkcs12(d, "bob", "bobpw", true, {}, d + "/bob-legacy.p12") &&
          ssltest::MakePkcs12(d, "server", "srvpw", false, {}, d + "/server.p12") &&
          ssltest::MakePkcs12(d, "eve", "evepw", false, {}, d + "/eve.p12") &&
          ssltest::MakePkcs12(d, "carol", "carolpw", false, {}, d + "/carol.p12");
  }
  static void TearDownTestSuite() { delete fx_; }

  void SetUp() override {
    ASSERT_TRUE(ok_) << "fixtures could not be made with openssl";
    rc_ = dir_ / "install";
    uc_ = dir_ / "certificates";
    mkdir(rc_.c_str(), 0755);
    mkdir(uc_.c_str(), 0755);
    // Written with one final newline and mode 0600, a form FileChecks shows is accepted.
    ASSERT_TRUE(ssltest::WriteFile(rc_ + "/" + VQSsl::kStorePassFile, std::string(kStorePass) + "\n", 0600));
    // Makes the file owned by the test user pass the owner check; TearDown resets the owner to 0.
    VQSsl::SetStorePassOwner(getuid());
    ASSERT_TRUE(VQSsl::Initialize(rc_, uc_));
    ASSERT_EQ(VQSsl::GetStorePassPhrase(), kStorePass);
  }
  void TearDown() override {
    VQSsl::UnInitialize();
    VQSsl::SetStorePassOwner(0);
  }
  static X509Ptr Load(const char* name) { return ssltest::LoadPem(*fx_ / (std::string(name) + ".pem")); }
  static std::string Fx(const char* name) { return *fx_ / name; }
  bool ImportAll() {
    // Four entries import; carol's has the wrong password and missing.p12 does not exist, and the
    // call is still expected to return true.
    return VQSsl::AddClientCerts({{Fx("alice.p12"), "alicepw"},
                                  {Fx("bob-legacy.p12"), "bobpw"},
                                  {Fx("server.p12"), "srvpw"},
                                  {Fx("eve.p12"), "evepw"},
                                  {Fx("carol.p12"), "wrong-password"},
                                  {Fx("missing.p12"), "x"}});
  }

  static TempDir* fx_;
  static bool ok_;
  TempDir dir_;
  std::string rc_, uc_;
};
TempDir* VQSslStore::fx_ = nullptr;
bool VQSslStore::ok_ = false;

X509NameStackPtr NameList(const std::vector<X509*>& certs, size_t padding = 0) {
  // Filler names go first, then a copy of each certificate's subject in the given order.
  X509NameStackPtr list(sk_X509_NAME_new_null());
  // Unrelated names in front: every name of a long list must take part.
  for (size_t i = 0; i < padding; ++i) {
    X509_NAME* n = X509_NAME_new();
    std::string cn = "filler " + std::to_string(i);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                               -1, -1, 0);
    sk_X509_NAME_push(list.get(), n);
  }
  for (X509* c : certs) sk_X509_NAME_push(list.get(), X509_NAME_dup(X509_get_subject_name(c)));
  return list;
}
}  // namespace

TEST_F(VQSslStore, ImportReprotectsAndKeepsPrivate) {
  ASSERT_TRUE(ImportAll());
  std::string dir = uc_ + "/CLNT_CERT";
  struct stat sb;
  ASSERT_EQ(stat(dir.c_str(), &sb), 0);
  // The import directory is made 0700, whatever the umask.
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  std::vector<std::string> files = Files(dir);
  // alice, bob, server and eve each give one file; server is stored even though listings leave it
  // out.
  EXPECT_EQ(files.size(), 4u);  // the wrong password and the missing file add nothing
  int modern = 0;
  for (const std::string& f : files) {
    ASSERT_EQ(stat(f.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u) << f;
    // Every file opens with the store pass phrase (the legacy one with -legacy).
    std::string pass = std::string("pass:") + kStorePass;
    // Files are re-encrypted under the store pass phrase, not their import passwords; the plain
    // attempt fails on legacy encryption, so -legacy is tried next.
    bool plain = Shell("openssl pkcs12 -noout -passin " + ShellQuote(pass) + " -in " + ShellQuote(f));
    bool legacy =
        plain || Shell("openssl pkcs12 -legacy -noout -passin " + ShellQuote(pass) + " -in " + ShellQuote(f));
    EXPECT_TRUE(legacy) << f;
    modern += plain;
  }
  // Three of the four open without -legacy, so bob's file keeps its legacy encryption.
  EXPECT_EQ(modern, 3);

  X509Ptr alice = Load("alice"), bob = Load("bob"), corp = Load("corp");
  std::string path;
  EXPECT_TRUE(VQSsl::GetClientCertPath(alice.get(), &path, kStorePass));
  EXPECT_TRUE(VQSsl::GetClientCertPath(bob.get(), &path, kStorePass));
  // A wrong store pass phrase cannot open bob's file.
  EXPECT_FALSE(VQSsl::GetClientCertPath(bob.get(), &path, "ffffffffffffffffffffffffffffffff"));
  EXPECT_TRUE(VQSsl::HasPrivateKey(alice.get(), kStorePass));
  // corp is present only as a CA inside alice's file, so no private key matches it.
  EXPECT_FALSE(VQSsl::HasPrivateKey(corp.get(), kStorePass));
}

TEST_F(VQSslStore, ListingByCaName) {
  ASSERT_TRUE(ImportAll());
  CertFileList all;
  // A null stack means no CA filter; the cast picks this overload over the Base64 text one.
  VQSsl::FindClientCerts(&all, static_cast<const STACK_OF(X509_NAME)*>(nullptr));
  // The server-only certificate never is a client certificate; carol failed import.
  EXPECT_EQ(Subjects(all), (std::set<std::string>{"/CN=alice", "/CN=bob", "/CN=eve"}));
  // rfind at position 0 returning 0 checks that every path starts with the CLNT_CERT directory.
  for (const CertFile& e : all) EXPECT_EQ(e.path.rfind(uc_ + "/CLNT_CERT/", 0), 0u) << e.path;

  X509Ptr corp = Load("corp"), other = Load("else");
  // With 300 filler names ahead of corp, the match must still be found at the end of a long list.
  for (size_t padding : {0u, 300u}) {
    CertFileList found;
    X509NameStackPtr list = NameList({corp.get()}, padding);
    VQSsl::FindClientCerts(&found, list.get());
    EXPECT_EQ(Subjects(found), (std::set<std::string>{"/CN=alice", "/CN=bob"})) << padding;
  }
  CertFileList two;
  // Two CA names give the union of their issued certificates.
  VQSsl::FindClientCerts(&two, NameList({other.get(), corp.get()}).get());
  EXPECT_EQ(Subjects(two), (std::set<std::string>{"/CN=alice", "/CN=bob", "/CN=eve"}));

  // The Base64 form of one DER name, as the appliance sends it.
  unsigned char* der = nullptr;
  // i2d_X509_NAME allocates der, which is freed with OPENSSL_free once encoded.
  int len = i2d_X509_NAME(X509_get_subject_name(other.get()), &der);
  std::string b64;
  ASSERT_TRUE(VQSsl::Base64Encode(der, static_cast<uint32_t>(len), &b64));
  OPENSSL_free(der);
  CertFileList byText;
  // The text overload decodes one DER name from Base64, so only eve, issued by else, is found.
  VQSsl::FindClientCerts(&byText, b64.c_str());
  EXPECT_EQ(Subjects(byText), (std::set<std::string>{"/CN=eve"}));
  CertFileList none;
  // Text that does not decode gives an empty list.
  VQSsl::FindClientCerts(&none, "not base64 of a name");
  EXPECT_TRUE(none.empty());
  // Base64 that decodes but is not a DER name gives no list.
  EXPECT_EQ(VQSsl::MakeCAList("AAAA"), nullptr);
}

TEST_F(VQSslStore, ChainOfAcceptedCertificates) {
  ASSERT_TRUE(VQSsl::AddClientCerts({{Fx("carol.p12"), "carolpw"}}));
  X509Ptr root = Load("root2"), inter = Load("inter2");
  X509NameStackPtr list = NameList({root.get()});
  CertFileList found;
  VQSsl::FindClientCerts(&found, list.get());
  // carol was issued by inter2, which is unknown, so nothing links her to root2.
  EXPECT_TRUE(found.empty()) << "the root is not the direct issuer and nothing leads to it";
  ASSERT_TRUE(VQSsl::AcceptCertificate(inter.get(), false));
  ASSERT_TRUE(VQSsl::AcceptCertificate(root.get(), false));
  // found was empty, so everything now listed comes from the newly accepted chain inter2 to root2.
  VQSsl::FindClientCerts(&found, list.get());
  EXPECT_EQ(Subjects(found), (std::set<std::string>{"/CN=carol"}));
}

TEST_F(VQSslStore, RemoveDeletesOneFilePerCall) {
  ASSERT_TRUE(VQSsl::AddClientCerts({{Fx("alice.p12"), "alicepw"}}));
  // Importing the same file twice stores two files; duplicates are not merged.
  ASSERT_TRUE(VQSsl::AddClientCerts({{Fx("alice.p12"), "alicepw"}}));
  X509Ptr alice = Load("alice"), bob = Load("bob");
  EXPECT_EQ(Files(uc_ + "/CLNT_CERT").size(), 2u);
  // Each call removes one matching file; a third call finds none, and bob was never imported.
  EXPECT_TRUE(VQSsl::RemoveClientCerts({alice.get()}));
  EXPECT_EQ(Files(uc_ + "/CLNT_CERT").size(), 1u);
  EXPECT_TRUE(VQSsl::RemoveClientCerts({alice.get()}));
  EXPECT_FALSE(VQSsl::RemoveClientCerts({alice.get()}));
  EXPECT_FALSE(VQSsl::RemoveClientCerts({bob.get()}));
}

TEST_F(VQSslStore, PubCertAddFindRemove) {
  X509Ptr corp = Load("corp"), other = Load("else");
  std::string path;
  EXPECT_FALSE(VQSsl::GetPubCertPath(corp.get(), &path));
  // Returns true although only the DER file is stored; the PEM copy and the missing file add
  // nothing, and a PEM file alone returns false.
  EXPECT_TRUE(VQSsl::AddPubCerts({Fx("corp.der"), Fx("else.pem"), Fx("missing.der")}));
  EXPECT_FALSE(VQSsl::AddPubCerts({Fx("else.pem")}));
  EXPECT_EQ(Files(uc_ + "/PUB_CERT").size(), 1u);
  // The hosts the user accepted are nobody else's business.
  struct stat sb;
  ASSERT_EQ(stat((uc_ + "/PUB_CERT").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  ASSERT_TRUE(VQSsl::GetPubCertPath(corp.get(), &path));
  // The stored file is byte for byte the DER input.
  EXPECT_EQ(ssltest::ReadFile(path), ssltest::ReadFile(Fx("corp.der")));
  EXPECT_FALSE(VQSsl::GetPubCertPath(other.get(), &path));
  // Removing only a certificate that is not stored returns false; adding the stored corp makes the
  // call true.
  EXPECT_FALSE(VQSsl::RemovePubCerts({other.get()}));
  EXPECT_TRUE(VQSsl::RemovePubCerts({other.get(), corp.get()}));
  EXPECT_TRUE(Files(uc_ + "/PUB_CERT").empty());
}

TEST_F(VQSslStore, WithoutPassPhraseNothingImports) {
  VQSsl::UnInitialize();
  // Removing the pass phrase file before reloading leaves the store with an empty pass phrase, and
  // import is refused.
  unlink((rc_ + "/" + VQSsl::kStorePassFile).c_str());
  ASSERT_TRUE(VQSsl::Initialize(rc_, uc_));
  EXPECT_EQ(VQSsl::GetStorePassPhrase(), "");
  EXPECT_FALSE(VQSsl::AddClientCerts({{Fx("alice.p12"), "alicepw"}}));
}

// A pass phrase file must hold exactly the phrase with at most one final newline, carry no group
// or world write bit, belong to the given user and be a regular file, not a link or directory.
TEST(VQSslStorePass, FileChecks) {
  TempDir dir;
  const std::string good(kStorePass);
  struct {
    const char* what;
    std::string content;
    int mode;
    bool ok;
  } cases[] = {
      {"exact", good, 0600, true},
      {"final newline", good + "\n", 0400, true},
      {"readable by all", good, 0644, true},
      {"uppercase", "0123456789ABCDEF0123456789abcdef", 0600, false},
      {"short", good.substr(1), 0600, false},
      {"long", good + "0", 0600, false},
      {"two newlines", good + "\n\n", 0600, false},
      {"group writable", good, 0620, false},
      {"world writable", good, 0602, false},
  };
  for (const auto& c : cases) {
    std::string path = dir / "key";
    // Removes the previous case's file so each case starts from a newly created one.
    unlink(path.c_str());
    ASSERT_TRUE(ssltest::WriteFile(path, c.content, c.mode));
    std::string out = "junk";
    EXPECT_EQ(VQSsl::ReadStorePassPhrase(path, getuid(), &out), c.ok) << c.what;
    // On refusal the output is set to empty, overwriting the "junk" placed there.
    EXPECT_EQ(out, c.ok ? good : "") << c.what;
  }
  std::string out;
  ASSERT_TRUE(ssltest::WriteFile(dir / "real", good, 0600));
  // The file is valid except that the owner asked for is the next user id.
  EXPECT_FALSE(VQSsl::ReadStorePassPhrase(dir / "real", getuid() + 1, &out)) << "wrong owner";
  ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
  // A symbolic link is refused even though it points at a valid file.
  EXPECT_FALSE(VQSsl::ReadStorePassPhrase(dir / "link", getuid(), &out)) << "symbolic link";
  EXPECT_FALSE(VQSsl::ReadStorePassPhrase(dir.path(), getuid(), &out)) << "directory";
  EXPECT_FALSE(VQSsl::ReadStorePassPhrase(dir / "missing", getuid(), &out));
}
