// Helpers of the user-question tests: an element encoder written from the
// element layout (independent of the builders), a sender whose SendAndWait
// answers from a script, and test certificates.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/sslptr.h"
#include "tests/service/session_support.h"

namespace qtest {

Bytes Head(uint8_t kind, uint8_t id, uint32_t length, uint32_t stored);
Bytes EByte(uint8_t id, uint8_t v);
Bytes EU64(uint8_t id, uint64_t v);
// A number element of any value length (for the length rule).
Bytes ERawNumber(uint8_t id, const Bytes& value);
Bytes EText(uint8_t id, const std::string& s);
Bytes EBytes(uint8_t id, const Bytes& v);
// A whole message of type with the elements.
Bytes Msg(uint8_t type, const Bytes& elements, uint16_t ipcId = 0, uint8_t version = 0x11);

// The elements of a message as (kind, id, value) in order.
struct Element {
  uint8_t kind;
  uint8_t id;
  Bytes value;
  uint32_t stored;
};
std::vector<Element> Elements(const Bytes& message, size_t offset = 8);

// SendAndWait answers with the reply the script gives for the question
// (null: the link dropped). Every question is recorded.
class ScriptedSender : public FakeSender {
 public:
  using Script = std::function<std::unique_ptr<StreamBuf>(const Bytes& question)>;
  std::unique_ptr<StreamBuf> SendAndWait(std::span<uint8_t> message) override;
  Script script;
  std::vector<Bytes> questions;
  std::mutex lock;
};
std::unique_ptr<StreamBuf> Reply(const Bytes& message);

// A self-signed certificate (and key) made in memory; cn empty for none.
struct TestCert {
  X509Ptr cert;
  EvpPkeyPtr key;
};
// kind: "rsa", "p256" or "ed25519"; dc: domainComponent entries of the
// subject; issuer signs it when given.
TestCert MakeTestCert(const std::string& cn, const std::string& kind = "rsa",
                      const std::vector<std::string>& dc = {}, const TestCert* issuer = nullptr,
                      const std::string& dnsSan = "");
Bytes Der(X509* cert);

}  // namespace qtest
