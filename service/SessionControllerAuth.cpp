// Proxy credentials from the user: the Authentication question the proxy
// layer's ProxyHandler face asks when a proxy wants authentication.
//
// The credentials live in memory only: the password's clear text is wiped as
// soon as it is copied into the proxy record, and nothing here logs a value.
#include <openssl/crypto.h>

#include <strings.h>

#include "common/log.h"
#include "common/streambuf.h"
#include "logon/authenticator.h"
#include "service/SessionController.h"
#include "service/userquestion.h"

namespace {
constexpr const char* kTitle = "IDS_PROXY_AUTH_DIALOG_TITLE";
constexpr const char* kMessage = "IDS_PROXY_AUTH_MESSAGE";
constexpr const char* kUserPrompt = "IDS_PROXY_AUTH_PROMPT_USERNAME";
constexpr const char* kPasswordPrompt = "IDS_PROXY_AUTH_PROMPT_PASSWORD";
constexpr uint32_t kMessageFlags = 0x4000;
constexpr uint32_t kUserFlags = 0x10001;
constexpr uint32_t kPasswordFlags = 0x20002;

void Wipe(std::string* text) {
  OPENSSL_cleanse(text->data(), text->size());
  text->clear();
}
}  // namespace

uint32_t SessionController::GetProxyCredential(ProxyInfo* info) {
  if (info == nullptr) return PROXY_CREDENTIAL_CANCELLED;
  Authenticator auth(this);
  auth.SetRealm(info->realm);
  auth.SetTitle(kTitle, 0);
  auth.SetButtons(Authenticator::OK | Authenticator::CANCEL);
  auth.AddField((std::string(kMessage) + " " + info->realm).c_str(), kMessageFlags);
  auth.AddPrompt(kUserPrompt, "", kUserFlags, 0);
  auth.AddPrompt(kPasswordPrompt, "", kPasswordFlags, 0);
  VQLOG(LOG_D, "Proxy-Rlm<%s>", info->realm.c_str());

  StreamBuf message;
  if (!CreateAuthMsg(&message, auth, false)) return PROXY_CREDENTIAL_CANCELLED;
  std::unique_ptr<StreamBuf> reply = AskUser(message);
  if (!reply || EndedDuringWait()) return PROXY_CREDENTIAL_CANCELLED;
  reply->SetClearAfterUse(true);
  ParseAuthReply(reply->View(), &auth);
  uint32_t answer = auth.GetDlgResult();
  if (answer != Authenticator::OK) {
    VQLOG(LOG_D, "ProxyAuth Canceled<%u>", answer);
    return answer;
  }
  std::string user;
  std::string password;
  bool undecryptable = false;
  for (const auto& field : auth.GetFields()) {
    if (strcasecmp(field->name.c_str(), kUserPrompt) == 0) {
      Wipe(&user);
      user = field->value;
    } else if (strcasecmp(field->name.c_str(), kPasswordPrompt) == 0) {
      Wipe(&password);
      // An empty value carries nothing to decrypt: an empty password.
      CryptText clear;
      undecryptable = !field->value.empty() && (!Crypt(field->value.c_str(), &clear, false) || !clear);
      if (!undecryptable && clear) password = clear.get();
    }
  }
  // A password the session key does not open is no password: using the
  // received text as clear text would send whatever the peer chose.
  if (undecryptable) {
    VQLOG(LOG_W, "ProxyAuth password not decryptable: canceled");
    Wipe(&user);
    return PROXY_CREDENTIAL_CANCELLED;
  }
  info->ClearCredentials();
  info->credentials.reserve(user.size() + 1 + password.size());
  info->credentials.append(user).append(":").append(password);
  Wipe(&user);
  Wipe(&password);
  return PROXY_CREDENTIAL_GIVEN;
}
