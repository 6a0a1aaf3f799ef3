// Init, Settings, KeyChainOperation and the session cipher.
#include <unistd.h>

#include "Linux/osimpl.h"
#include "common/log.h"
#include "common/streambuf.h"
#include "common/vqcrypt.h"
#include "common/vqssl.h"
#include "service/IpcBuffUtil.h"
#include "service/QuorvaneConnect.h"
#include "service/SessionController.h"

namespace {
// The wish byte in element 1 picks the log level: 1 gives LOG_D, 2 gives LOG_P, and any other
// value gives LOG_I.
constexpr uint8_t kLogWishDebug = 1;
constexpr uint8_t kLogWishPacket = 2;

// A copy of bytes into a zero-filled malloc block one byte longer (the NUL).
bool CopyOut(const void* data, size_t length, CryptText* out) {
  // The block is one byte longer than the data and zero-filled, so the copy always ends in a NUL;
  // out takes ownership of the block through reset.
  char* block = static_cast<char*>(calloc(length + 1, 1));
  if (block == nullptr) return false;
  memcpy(block, data, length);
  out->reset(block);
  return true;
}
}  // namespace

bool SessionController::SendBareAnswer(IpcType type) {
  StreamBuf answer;
  if (!BuildIpcMessage(&answer, kIpcVersionAnswer, type, 0)) return false;
  return sender_->Send(answer.View());
}

void SessionController::ApplyLogLevel(std::span<const uint8_t> message) {
  uint8_t wish = 0;
  // The level changes only when element 1 is present; without it the current level stays and the
  // log line below reports a wish of 0.
  if (FindByte(IpcMessageElements(message), 1, &wish)) {
    int level = wish == kLogWishDebug ? LOG_D : wish == kLogWishPacket ? LOG_P : LOG_I;
    Logger::Instance().SetLogLevel(level);
  }
  // Logged under the name of the request that carries the wish.
  if (Logger::IsOn(LOG_I))
    Logger::Instance().Write(LOG_I, "%s:%s - LVL[%u] CL[%u]", __FILE_NAME__, "CheckLogOptions",
                             wish, 0u);
}

bool SessionController::HandleIPCInit(std::span<const uint8_t> message) {
  IpcHeader header;
  // Only the upper nibble of the version is checked: 0x12 passes, 0x21 fails. On a mismatch
  // nothing is sent, and ECODE_VERSION stays in error_ for the caller's report.
  if (!ReadIpcHeader(message, &header) || (header.version >> 4) != 1) {
    VQLOG(LOG_W, "IPC Version MisMatch");
    error_.eCode = ECODE_VERSION;
    return false;
  }
  ApplyLogLevel(message);
  // The state becomes INIT before the key is made, so if RandBytes fails the session remains in
  // INIT with no answer sent.
  SetState(SessionState::INIT);
  uint64_t key = 0;
  {
    VQLock hold(&keyLock_);
    if (!VQSsl::RandBytes(sessionKey_, sizeof(sessionKey_))) {
      VQLOG(LOG_E, "session key, Failed");
      return false;
    }
    // The key travels as its 8 bytes in stored order; the builder writes the
    // value little-endian, so load it the same way.
    for (size_t i = 0; i < sizeof(sessionKey_); ++i)
      key |= static_cast<uint64_t>(sessionKey_[i]) << (8 * i);
  }
  const std::string& logPath = Logger::Instance().GetPath();
  IpcElementList elements;
  elements.AddText(2, kProgramVersion);
  elements.AddU64(3, key);
  elements.AddText(4, logPath);
  elements.AddU64(5, static_cast<uint64_t>(getpid()));
  StreamBuf answer;
  bool built = BuildIpcMessage(&answer, kIpcVersionAnswer, IpcType::Init, 0, elements);
  // Clears the local copy of the key once the builder has written it into the message, whether or
  // not the build succeeded.
  key = 0;
  if (!built) return false;
  return sender_->Send(answer.View());
}

bool SessionController::CheckLogOptions(std::span<const uint8_t> message) {
  // A Settings request only changes the log level and gets an answer with no elements.
  ApplyLogLevel(message);
  return SendBareAnswer(IpcType::Settings);
}

bool SessionController::HandleIPCKeyChainOperation(std::span<const uint8_t> message) {
  std::span<const uint8_t> elements = IpcMessageElements(message);
  uint8_t operation = 0;
  // Elements the request leaves out still reach KeyChainOperation as operation 0, an empty key
  // name and empty data. The answer echoes the operation and the data back.
  FindByte(elements, 1, &operation);
  std::string keyName;
  FindString(elements, 2, &keyName);
  std::span<const uint8_t> data;
  IpcElement element;
  if (FindElement(elements, 3, &element)) data = element.value;
  VQLOG(LOG_D, "[%s] Opt[%u] k[%s]", SessionStateName(state_), operation, keyName.c_str());
  int result = OSUtil::KeyChainOperation(operation, keyName, data);
  IpcElementList out;
  out.AddByte(1, operation);
  out.AddBytes(3, data);
  // The result is cut to one byte, so -1 is sent as 255.
  out.AddByte(4, static_cast<uint8_t>(result));
  StreamBuf answer;
  if (!BuildIpcMessage(&answer, kIpcVersionAnswer, IpcType::KeyChainOperation, 0, out))
    return false;
  return sender_->Send(answer.View());
}

bool SessionController::Crypt(const char* text, CryptText* out, bool encrypt) {
  // out is emptied first, so on every failure path the caller is left with no text.
  out->reset();
  if (text == nullptr) return false;
  uint8_t key[kSessionKeyLength];
  {
    VQLock hold(&keyLock_);
    // The key is copied under keyLock_, so a new Init cannot change it part way through a cipher
    // run. The copy is cleansed before returning.
    memcpy(key, sessionKey_, sizeof(key));
  }
  bool ok = false;
  if (encrypt) {
    std::string cipherText;
    ok = VQSsl::EncryptBase64(reinterpret_cast<const uint8_t*>(text), strlen(text), &cipherText,
                              key, kSessionKeyLength, kSessionCipherName, kSessionDigestName) &&
         CopyOut(cipherText.data(), cipherText.size(), out);
  } else {
    BufMemPtr plain;
    ok = VQSsl::DecryptBase64(text, &plain, key, kSessionKeyLength, kSessionCipherName,
                              kSessionDigestName) &&
         plain && CopyOut(plain->data, plain->length, out);
    // The plaintext buffer is wiped whether or not the copy succeeded, as long as it exists.
    if (plain && plain->data != nullptr) OPENSSL_cleanse(plain->data, plain->length);
  }
  OPENSSL_cleanse(key, sizeof(key));
  return ok;
}
