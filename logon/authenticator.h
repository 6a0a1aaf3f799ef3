// The description of one logon or credential dialog that the service asks
// the user interface to show, and, once answered, the button chosen and the
// values entered.
//
// A description keeps values and logs their changes; it never talks to the
// user interface (the session controller turns it into its Authentication
// exchange). Made by its user for one exchange, on the main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class SessionCipher;

struct AuthField {
  std::string name;   // label or text key
  std::string value;  // preset or entered; may come back enciphered
  uint32_t flags = 0;
  uint32_t extra = 0;
  bool shown = false;  // a prompt without the not-shown bit
};

class Authenticator {
 public:
  // Button and dialog-result bits.
  enum Button : uint32_t {
    OK = 0x1,
    CANCEL = 0x2,
    TRANS = 0x8,
    CONTINUE = 0x10,
    ACCEPT = 0x80,
    DECLINE = 0x100,
  };
  static constexpr uint32_t kNotShown = 0x20;  // field flag of a hidden prompt
  static constexpr uint32_t kInitialResult = 4;

  // owner: the session's cipher for values that come back enciphered (not
  // owned, outlives this).
  explicit Authenticator(SessionCipher* owner) : owner_(owner) {}
  ~Authenticator() { Reset(); }
  Authenticator(const Authenticator&) = delete;
  Authenticator& operator=(const Authenticator&) = delete;

  // Empties every text but the zone, zeroes type, buttons and dialog result,
  // deletes the fields, result back to 4.
  void Reset();

  void SetRealm(const std::string& realm);
  void SetTitle(const std::string& title, uint32_t dialogType);
  void SetText(const std::string& text) { text_ = text; }
  void SetCommunity(const std::string& community);
  void SetZone(const std::string& zone);
  void SetResult(uint32_t result);
  void SetButtons(uint32_t mask);
  void SetDlgResult(uint32_t mask);

  // Appends a prompt (shown unless flags hold kNotShown); a null value is
  // empty. False, appending nothing, without a name.
  bool AddPrompt(const char* name, const char* value, uint32_t flags, uint32_t extra);
  // Appends a text field (never shown). False without a name.
  bool AddField(const char* name, uint32_t flags);
  // Replaces the value of every field with exactly these flags and this name.
  void SetFieldValue(uint32_t flags, const std::string& name, const std::string& value);

  SessionCipher* GetOwner() const { return owner_; }
  const std::string& GetRealm() const { return realm_; }
  const std::string& GetTitle() const { return title_; }
  uint32_t GetDialogType() const { return dialogType_; }
  uint32_t GetButtons() const { return buttons_; }
  uint32_t GetDlgResult() const { return dlgResult_; }
  const std::string& GetText() const { return text_; }
  const std::string& GetCommunity() const { return community_; }
  const std::string& GetZone() const { return zone_; }
  uint32_t GetResult() const { return result_; }
  const std::vector<std::unique_ptr<AuthField>>& GetFields() const { return fields_; }

 private:
  SessionCipher* owner_;  // not owned
  std::string realm_;
  std::string title_;
  uint32_t dialogType_ = 0;
  uint32_t buttons_ = 0;
  uint32_t dlgResult_ = 0;
  std::vector<std::unique_ptr<AuthField>> fields_;
  std::string text_;
  std::string community_;
  std::string zone_;
  uint32_t result_ = kInitialResult;
};
