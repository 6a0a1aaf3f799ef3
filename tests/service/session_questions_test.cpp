// The session controller's questions to the user: server-certificate
// decisions pinned per host, the client certificate and its chain, signing
// through the user interface, and proxy credentials.
#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Linux/oskeyhooks.h"
#include "common/vqssl.h"
#include "service/IpcBuffUtil.h"
#include "service/userquestion.h"
#include "service/SessionController.h"
#include "tests/service/question_support.h"
#include "vqssl_fixture.h"

using namespace qtest;

namespace {

// Counts the entries whose names do not start with a dot, so "." and ".." are skipped; a directory
// that cannot be opened counts as 0.
size_t CountFiles(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Each test starts with a fresh VQSsl store in its own temporary directory and a controller that
// has taken Init and a Connect to "vpn.example"; sender_ records every question and answers it
// through its script.
class Questions : public ::testing::Test {
 protected:
  void SetUp() override {
    // Uninitialized first so that SetUp can run again inside a test, as the case loop and the
    // two-process test do; each run reloads only what is on disk in dir_.
    VQSsl::UnInitialize();
    ASSERT_TRUE(VQSsl::Initialize(dir_.path(), dir_.path()));
    Start("vpn.example");
  }
  void TearDown() override {
    // The controller is destroyed first, while the SSL layer it was made under is still
    // initialized.
    controller_.reset();
    VQSsl::UnInitialize();
  }
  // A fresh controller connected to host (the certificate host).
  void Start(const std::string& host) {
    // Drops any earlier controller, so each host gets a new session against the same VQSsl store
    // and the same pins.
    controller_.reset();
    controller_ = std::make_unique<SessionController>(&sender_);
    controller_->HandleIpc(Request(IpcType::Init, 0x11));
    // Element 1 of the Connect is the host that pins are keyed on; the tests find a pin made for
    // "vpn.example" under "VPN.example" too.
    IpcElementList e;
    e.AddText(1, host);
    StreamBuf m;
    ASSERT_TRUE(BuildIpcMessage(&m, 0x10, IpcType::Connect, 0, e));
    controller_->HandleIpc(std::span<const uint8_t>(m.Data(), m.Length()));
    sender_.questions.clear();
  }
  void Answer(const Bytes& elements) {
    // Replies to every question with a message of the question's own type (q[1]) carrying these
    // elements; an empty Bytes gives a reply with no elements.
    sender_.script = [elements](const Bytes& q) { return Reply(Msg(q[1], elements, 0)); };
  }
  // Verifies cert alone against an empty store and asks the controller
  // about the failure, as the TLS layer's verify callback does.
  bool AskChain(X509* cert, int* code = nullptr) {
    // With an empty store, a self-signed certificate cannot verify, and the tests expect
    // X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT.
    X509_STORE* store = X509_STORE_new();
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, cert, nullptr);
    EXPECT_NE(X509_verify_cert(ctx), 1);
    if (code) *code = X509_STORE_CTX_get_error(ctx);
    bool answer = controller_->AcceptCertificate(ctx);
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    return answer;
  }
  // Returns the first byte of the question's first element, or -1 if it has none; failing chains
  // ask with 18 and name mismatches with 50.
  int QuestionCode(size_t i = 0) {
    std::vector<Element> e = Elements(sender_.questions.at(i));
    return e.empty() ? -1 : e[0].value[0];
  }

  ssltest::TempDir dir_;
  ScriptedSender sender_;
  std::unique_ptr<SessionController> controller_;
};

// The value of element 17 decides: 0 or no answer refuses, 1 and 7 accept for this process only,
// and 2 accepts and writes one file under PUB_CERT.
TEST_F(Questions, FailingChainAnswers) {
  TestCert self = MakeTestCert("vpn.example");
  struct Case {
    Bytes answer;
    bool accepted;
    size_t files;
  } cases[] = {
      {EByte(17, 0), false, 0}, {Bytes{}, false, 0}, {EByte(17, 1), true, 0},
      {EByte(17, 7), true, 0},  {EByte(17, 2), true, 1},
  };
  for (const Case& c : cases) {
    // Labels each case by byte 10 of its answer, or by 255 for the empty answer.
    SCOPED_TRACE(c.answer.size() ? c.answer[10] : 255);
    // Each case runs against a fresh store and controller, so one case's process pins do not carry
    // over.
    SetUp();
    Answer(c.answer);
    int code = 0;
    EXPECT_EQ(AskChain(self.cert.get(), &code), c.accepted);
    EXPECT_EQ(code, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
    ASSERT_EQ(sender_.questions.size(), 1u);
    EXPECT_EQ(sender_.questions[0][1], 4);
    EXPECT_EQ(QuestionCode(), 18);
    EXPECT_EQ(VQSsl::IsPinnedFor(self.cert.get(), "VPN.example", VQSsl::PIN_CHAIN), c.accepted);
    EXPECT_FALSE(VQSsl::IsPinnedFor(self.cert.get(), "other.example", VQSsl::PIN_CHAIN));
    EXPECT_FALSE(VQSsl::IsAcceptedCert(self.cert.get()));  // nothing joins the accepted list
    // Only a permanent answer leaves a file behind.
    EXPECT_EQ(CountFiles(dir_ / "PUB_CERT"), c.files);
    // Asked again in this process: no second question once accepted.
    sender_.questions.clear();
    // An accepted certificate is pinned for the host and asked about no more; a refused one is
    // asked about again.
    EXPECT_EQ(AskChain(self.cert.get()), c.accepted);
    EXPECT_EQ(sender_.questions.size(), c.accepted ? 0u : 1u);
    TearDown();
    if (c.files) {
      // Removed so that a later SetUp does not load this permanent pin.
      ASSERT_EQ(system(("rm -rf " + (dir_ / "PUB_CERT")).c_str()), 0);
    }
  }
}

TEST_F(Questions, PermanentPinSurvivesTheProcessForItsHostOnly) {
  TestCert self = MakeTestCert("vpn.example");
  Answer(EByte(17, 2));
  ASSERT_TRUE(AskChain(self.cert.get()));
  ASSERT_EQ(CountFiles(dir_ / "PUB_CERT"), 1u);
  // The next process: loaded from PUB_CERT, no question for the same host.
  TearDown();
  SetUp();
  EXPECT_EQ(VQSsl::GetPinCount(), 1u);
  EXPECT_FALSE(VQSsl::IsAcceptedCert(self.cert.get()));
  // With no script there is no answer, and a question would end in refusal, so the accepted chain
  // below can only come from the loaded pin.
  sender_.script = nullptr;
  EXPECT_TRUE(AskChain(self.cert.get()));
  EXPECT_TRUE(sender_.questions.empty());
  // Another host asks (and the dropped link rejects).
  Start("other.example");
  EXPECT_FALSE(AskChain(self.cert.get()));
  EXPECT_EQ(sender_.questions.size(), 1u);
}

TEST_F(Questions, NameMismatchAsksWithCode50PerHost) {
  TestCert cert = MakeTestCert("elsewhere.example");
  Answer(EByte(17, 1));
  EXPECT_TRUE(controller_->VerifyDomain(cert.cert.get()));
  ASSERT_EQ(sender_.questions.size(), 1u);
  EXPECT_EQ(QuestionCode(), 50);
  // The same host again: pinned, no question.
  EXPECT_TRUE(controller_->VerifyDomain(cert.cert.get()));
  EXPECT_EQ(sender_.questions.size(), 1u);
  // Accepting a failing chain does not cover the name: asked with 50.
  Start("third.example");
  ASSERT_TRUE(AskChain(cert.cert.get()));
  EXPECT_EQ(QuestionCode(0), 18);
  Answer(EByte(17, 0));
  EXPECT_FALSE(controller_->VerifyDomain(cert.cert.get()));
  ASSERT_EQ(sender_.questions.size(), 2u);
  EXPECT_EQ(QuestionCode(1), 50);
}

TEST_F(Questions, MatchingNameIsNotAsked) {
  TestCert cert = MakeTestCert("vpn.example");
  EXPECT_TRUE(controller_->VerifyDomain(cert.cert.get()));
  EXPECT_TRUE(sender_.questions.empty());
  // A matching name is pinned as PIN_NAME without asking, and no chain pin is made.
  EXPECT_TRUE(VQSsl::IsPinnedFor(cert.cert.get(), "vpn.example", VQSsl::PIN_NAME));
  EXPECT_FALSE(VQSsl::IsPinnedFor(cert.cert.get(), "vpn.example", VQSsl::PIN_CHAIN));
}

TEST_F(Questions, ClientCertChainStaysWithTheConnection) {
  if (!KeyHooksInstalled()) InstallKeyHooks();
  TestCert ca = MakeTestCert("ca", "p256", {"corp"});
  TestCert leaf = MakeTestCert("user", "p256", {}, &ca);
  // The answer's element 4 lists DER certificates, the leaf and then the CA; the leaf comes back
  // as cert with a key, and the CA alone is kept as the chain.
  Answer(EU64(5, 1) + EByte(3, 2) +
         EBytes(4, EBytes(0, Der(leaf.cert.get())) + EBytes(0, Der(ca.cert.get()))));
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  const size_t accepted = VQSsl::GetAcceptedCount();
  ASSERT_TRUE(controller_->GetClientCert(nullptr, &cert, &key));
  EXPECT_EQ(X509_cmp(cert, leaf.cert.get()), 0);
  ASSERT_NE(key, nullptr);
  // Choosing a client certificate adds nothing to the accepted list and makes no pin.
  EXPECT_EQ(VQSsl::GetAcceptedCount(), accepted);
  EXPECT_EQ(VQSsl::GetPinCount(), 0u);
  STACK_OF(X509)* chain = nullptr;
  // The caller owns the returned stack and frees it; the controller keeps no copy, so a second
  // take yields null.
  controller_->TakeClientChain(&chain);
  ASSERT_NE(chain, nullptr);
  ASSERT_EQ(sk_X509_num(chain), 1);
  EXPECT_EQ(X509_cmp(sk_X509_value(chain, 0), ca.cert.get()), 0);
  sk_X509_pop_free(chain, X509_free);
  controller_->TakeClientChain(&chain);
  EXPECT_EQ(chain, nullptr);  // handed over once
  X509_free(cert);
  EVP_PKEY_free(key);

  struct Case {
    Bytes answer;
  } refusals[] = {{EU64(5, 2)}, {Bytes{}}, {EU64(5, 1) + EByte(3, 1) + EBytes(4, EBytes(0, {9}))}};
  for (const Case& c : refusals) {
    Answer(c.answer);
    cert = nullptr;
    key = nullptr;
    EXPECT_FALSE(controller_->GetClientCert(nullptr, &cert, &key));
    EXPECT_EQ(cert, nullptr);
  }
}

TEST_F(Questions, SignAnswers) {
  TestCert cert = MakeTestCert("user", "p256");
  const Bytes digest(32, 0x11);
  const Bytes sig(70, 0x5a);
  struct Case {
    Bytes reply;
    uint32_t capacity;
    int32_t expected;
  } cases[] = {
      {EU64(5, 1) + EBytes(4, sig), 72, 70},
      {EU64(5, 1) + EBytes(4, sig), 69, -1},  // too large for the buffer
      {EBytes(4, sig), 72, -1},               // no result: refused
      {EU64(5, 2) + EBytes(4, sig), 72, -1},
      {EU64(5, 1), 72, -1},                   // no signature
  };
  for (const Case& c : cases) {
    Answer(c.reply);
    uint8_t out[80] = {};
    EXPECT_EQ(controller_->Sign(cert.cert.get(), digest.data(), 32, out, c.capacity, 1), c.expected);
    if (c.expected > 0) {
      EXPECT_EQ(Bytes(out, out + 70), sig);
    }
  }
  // The first question carries the certificate's DER, the last Sign argument as one byte, and the
  // digest.
  std::vector<Element> q = Elements(sender_.questions.at(0));
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].value, Der(cert.cert.get()));
  EXPECT_EQ(q[1].value, Bytes{1});
  EXPECT_EQ(q[2].value, digest);

  // Refused before any question: a TLS 1.3 context outside our handshake,
  // data beyond the cap, and the link down.
  sender_.questions.clear();
  Answer(EU64(5, 1) + EBytes(4, sig));
  // Sixty-four spaces followed by a context string, as in a TLS 1.3 CertificateVerify input, but
  // with a string that is not the handshake's own; it is refused before any question is asked.
  Bytes context(64, 0x20);
  context.insert(context.end(), 40, 'x');
  Bytes huge(kMaxSignData + 1, 1);
  uint8_t out[80];
  EXPECT_EQ(controller_->Sign(cert.cert.get(), context.data(), static_cast<uint32_t>(context.size()), out, 80, 1), -1);
  EXPECT_EQ(controller_->Sign(cert.cert.get(), huge.data(), static_cast<uint32_t>(huge.size()), out, 80, 1), -1);
  EXPECT_TRUE(sender_.questions.empty());
  // With no script, no answer ever comes, so the signature fails.
  sender_.script = nullptr;
  EXPECT_EQ(controller_->Sign(cert.cert.get(), digest.data(), 32, out, 80, 1), -1);
}

// Builds one dialog field as a nested element: its flags, its name key and its value, then the
// fixed elements 4 and 5.
Bytes Field(uint32_t flags, const std::string& name, const std::string& value) {
  return EBytes(0, EU64(1, flags) + EText(2, name) + EText(3, value) + EU64(4, 0) + EByte(5, 1));
}

TEST_F(Questions, ProxyCredentials) {
  CryptText secret;
  // The password is put into a cipher text by the controller's own Crypt, which GetProxyCredential
  // then has to reverse.
  ASSERT_TRUE(controller_->Crypt("s3cret", &secret, true));
  const std::string cipher = secret.get();
  struct Case {
    uint32_t dlgResult;
    std::string userKey, password;
    uint32_t expected;
    std::string credentials;
  } cases[] = {
      {1, "IDS_PROXY_AUTH_PROMPT_USERNAME", cipher, 1, "alice:s3cret"},
      {1, "ids_proxy_auth_prompt_username", cipher, 1, "alice:s3cret"},
      {1, "IDS_PROXY_AUTH_PROMPT_USERNAME", "not-a-cipher-text", 2, "before"},
      {1, "IDS_PROXY_AUTH_PROMPT_USERNAME", "", 1, "alice:"},
      {2, "IDS_PROXY_AUTH_PROMPT_USERNAME", cipher, 2, "before"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.userKey + " " + c.password);
    const Bytes fields = Field(0x10001, c.userKey, "alice") +
                         Field(0x20002, "IDS_PROXY_AUTH_PROMPT_PASSWORD", c.password);
    Answer(EU64(5, c.dlgResult) + EByte(9, 2) + EBytes(10, fields));
    ProxyInfo info;
    info.realm = "proxy.test:3128";
    info.credentials = "before";
    EXPECT_EQ(controller_->GetProxyCredential(&info), c.expected);
    EXPECT_EQ(info.credentials, c.credentials);
  }
  // The question: realm and the three fields.
  std::vector<Element> q = Elements(sender_.questions.at(0));
  // Element 1 holds the dialog title key and element 2 the realm; the rest describe the fields.
  ASSERT_EQ(q.size(), 10u);
  EXPECT_EQ(std::string(q[1].value.begin(), q[1].value.end()), "IDS_PROXY_AUTH_DIALOG_TITLE");
  EXPECT_EQ(std::string(q[2].value.begin(), q[2].value.end()), "proxy.test:3128");
  // No answer at all: cancelled.
  sender_.script = nullptr;
  ProxyInfo info;
  EXPECT_EQ(controller_->GetProxyCredential(&info), 2u);
}

TEST_F(Questions, DoSiIsNotEnteredTwice) {
  // A DoSi whose certificate rule waits for the user: the second DoSi that
  // arrives during the wait is refused with error 5.
  std::atomic<int> nested{0};
  // Only the first question nests a second DoSi, and the question is left unanswered by the null
  // reply.
  sender_.script = [this, &nested](const Bytes&) -> std::unique_ptr<StreamBuf> {
    if (nested++ == 0) {
      sender_.sent.clear();
      controller_->HandleIpc(Request(IpcType::DoSi));
    }
    return nullptr;
  };
  TestCert ca = MakeTestCert("ca", "p256");
  unsigned char* der = nullptr;
  const int len = i2d_X509_NAME(X509_get_subject_name(ca.cert.get()), &der);
  std::string issuer;
  ASSERT_TRUE(VQSsl::Base64Encode(der, static_cast<uint32_t>(len), &issuer));
  OPENSSL_free(der);
  // The rule names the CA's subject as issuer, in base64 DER, so that the DoSi has to ask for a
  // client certificate.
  const std::string rule = "c=CERTIFICATE,1,TRUE,," + issuer;
  IpcElementList rules;
  rules.AddText(0, rule);
  IpcElementList top;
  top.AddByte(2, 1);
  top.AddList(3, &rules);
  StreamBuf m;
  ASSERT_TRUE(BuildIpcMessage(&m, 0x10, IpcType::DoSi, 0, top));
  controller_->HandleIpc(std::span<const uint8_t>(m.Data(), m.Length()));
  // The question must have been asked: without it nothing here was tested.
  ASSERT_GT(nested.load(), 0) << "the rule text did not reach a client-certificate question";
  ASSERT_FALSE(sender_.sent.empty());
  // sent was cleared just before the nested call, so its first message is the nested DoSi's reply:
  // type 2, with the code 5 in element 1.
  EXPECT_EQ(sender_.sent[0][1], 2);  // the nested DoSi's Error message
  std::vector<Element> e = Elements(sender_.sent[0]);
  ASSERT_GE(e.size(), 2u);
  EXPECT_EQ(e[1].value[0], 5);
}

TEST_F(Questions, TwoThreadsAskAtOnceAndEachGetsItsOwnAnswer) {
  // The tunnel thread's signature and the main thread's client certificate
  // are outstanding together; the answers come in reverse order.
  TestCert leaf = MakeTestCert("user", "p256");
  TestCert ca = MakeTestCert("ca", "p256");
  std::mutex m;
  std::condition_variable cv;
  int waiting = 0;
  // Each call waits, for up to 5 seconds, until both questions are pending, so the two are
  // outstanding together before either gets its reply.
  sender_.script = [&](const Bytes& q) -> std::unique_ptr<StreamBuf> {
    std::unique_lock<std::mutex> hold(m);
    ++waiting;
    cv.notify_all();
    cv.wait_for(hold, std::chrono::seconds(5), [&] { return waiting >= 2; });
    if (q[1] == static_cast<uint8_t>(IpcType::SignData)) {
      return Reply(Msg(8, EU64(5, 1) + EBytes(4, Bytes(64, 0x77))));
    }
    return Reply(Msg(7, EU64(5, 1) + EByte(3, 2) +
                            EBytes(4, EBytes(0, Der(leaf.cert.get())) + EBytes(0, Der(ca.cert.get())))));
  };
  int32_t signed_ = 0;
  STACK_OF(X509)* tunnelChain = nullptr;
  std::thread tunnel([&] {
    const Bytes digest(32, 3);
    uint8_t out[80];
    signed_ = controller_->Sign(leaf.cert.get(), digest.data(), 32, out, sizeof(out), 1);
    // The chain belongs to the thread that chose the certificate, so this take finds nothing.
    controller_->TakeClientChain(&tunnelChain);  // nothing was chosen on this thread
  });
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  const bool chosen = controller_->GetClientCert(nullptr, &cert, &key);
  tunnel.join();
  EXPECT_EQ(signed_, 64);
  EXPECT_EQ(tunnelChain, nullptr);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(X509_cmp(cert, leaf.cert.get()), 0);
  STACK_OF(X509)* chain = nullptr;
  // The main thread's choice left a chain of one certificate, the CA.
  controller_->TakeClientChain(&chain);
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(sk_X509_num(chain), 1);
  sk_X509_pop_free(chain, X509_free);
  X509_free(cert);
  EVP_PKEY_free(key);
}

}  // namespace
