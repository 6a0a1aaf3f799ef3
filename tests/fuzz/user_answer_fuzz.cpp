// The user interface's answers to the service's questions and the host
// record of a PUB_CERT file, from arbitrary bytes: no read outside the input
// (ASan), answers within their ranges, and no more fields or certificates
// than the answer's own count allows.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "common/sessioncipher.h"
#include "common/vqsslstate.h"
#include "logon/authenticator.h"
#include "service/IpcUtil.h"
#include "service/userquestion.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

class NoCipher : public SessionCipher {
 public:
  bool Crypt(const char*, CryptText*, bool) override { return false; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> reply(data, size);
  Check(ReadCertAcceptAnswer(reply) <= 2);
  ReadClientCertResult(reply);
  ReadSignResult(reply);
  std::span<const uint8_t> signature;
  if (FindSignature(reply, &signature))
    Check(signature.empty() || (signature.data() >= data && signature.data() + signature.size() <= data + size));

  std::vector<X509Ptr> chain;
  GetX509Chain(reply, &chain);
  uint32_t count = 0;
  Check(chain.empty() || (FindAnswerNumber(IpcMessageElements(reply), 3, &count) && chain.size() <= count));

  NoCipher cipher;
  Authenticator auth(&cipher);
  ParseAuthReply(reply, &auth);
  count = 0;
  FindAnswerNumber(IpcMessageElements(reply), 9, &count);
  Check(auth.GetFields().size() <= count);

  std::string host;
  uint32_t scope = 0;
  if (vqssl::DecodePinRecord(reply, &host, &scope)) {
    Check(!host.empty() && host.size() <= 255 && scope >= 1 && scope <= 3);
    Check(vqssl::EncodePinRecord(host, scope).size() == size);
  }
  return 0;
}
