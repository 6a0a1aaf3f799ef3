/*
 * Holds one dialog description: texts set through logging setters, button and result masks, and an
 * ordered list of owned fields. Prompts and plain fields are appended by name. SetFieldValue later
 * writes answers into every field matching both flags and name. Reset returns the object to its
 * starting state, wiping entered values first; the destructor calls it too.
 */
#include "logon/authenticator.h"

#include "common/log.h"

void Authenticator::Reset() {
  realm_.clear();
  title_.clear();
  text_.clear();
  community_.clear();
  dialogType_ = 0;
  buttons_ = 0;
  dlgResult_ = 0;
  // Entered values may be credentials: wipe them before they are freed.
  for (auto& field : fields_) {
    // Writes through volatile so the zeroing is not dropped as a dead store before clear frees the
    // buffers.
    volatile char* p = field->value.data();
    for (size_t i = 0; i < field->value.size(); ++i) p[i] = 0;
  }
  fields_.clear();
  // zone_ is not cleared, so it survives Reset.
  result_ = kInitialResult;
}

void Authenticator::SetRealm(const std::string& realm) {
  VQLOG(LOG_D, "realm<%s>", realm.c_str());
  realm_ = realm;
}

void Authenticator::SetTitle(const std::string& title, uint32_t dialogType) {
  VQLOG(LOG_D, "title<%s> type<%u>", title.c_str(), dialogType);
  title_ = title;
  dialogType_ = dialogType;
}

void Authenticator::SetCommunity(const std::string& community) {
  VQLOG(LOG_D, "community<%s>", community.c_str());
  community_ = community;
}

void Authenticator::SetZone(const std::string& zone) {
  VQLOG(LOG_D, "zone<%s>", zone.c_str());
  zone_ = zone;
}

void Authenticator::SetResult(uint32_t result) {
  VQLOG(LOG_D, "result<%u>", result);
  result_ = result;
}

void Authenticator::SetButtons(uint32_t mask) {
  // Each bit is logged masked, so a set bit shows its value, e.g. mask 0x11 logs OK<1> and
  // CONTINUE<16>.
  VQLOG(LOG_D, "nbutns<%u> OK<%u> CANCEL<%u> CONTINUE<%u> TRANS<%u> ACCEPT<%u> DECLINE<%u>", mask,
        mask & OK, mask & CANCEL, mask & CONTINUE, mask & TRANS, mask & ACCEPT, mask & DECLINE);
  buttons_ = mask;
}

void Authenticator::SetDlgResult(uint32_t mask) {
  VQLOG(LOG_D, "result<%u> OK<%u> CANCEL<%u> CONTINUE<%u> ACCEPT<%u> DECLINE<%u>", mask, mask & OK,
        mask & CANCEL, mask & CONTINUE, mask & ACCEPT, mask & DECLINE);
  dlgResult_ = mask;
}

bool Authenticator::AddPrompt(const char* name, const char* value, uint32_t flags,
                              uint32_t extra) {
  if (name == nullptr) {
    VQLOG(LOG_E, "prompt without a name");
    return false;
  }
  auto field = std::make_unique<AuthField>();
  field->name = name;
  field->value = value != nullptr ? value : "";
  field->flags = flags;
  field->extra = extra;
  // flags 0x21 hold 0x20, so that prompt is not shown.
  field->shown = (flags & kNotShown) == 0;
  fields_.push_back(std::move(field));
  return true;
}

bool Authenticator::AddField(const char* name, uint32_t flags) {
  if (name == nullptr) {
    VQLOG(LOG_E, "field without a name");
    return false;
  }
  auto field = std::make_unique<AuthField>();
  field->name = name;
  // A plain field keeps an empty value and shown false.
  field->flags = flags;
  fields_.push_back(std::move(field));
  return true;
}

void Authenticator::SetFieldValue(uint32_t flags, const std::string& name,
                                  const std::string& value) {
  // Every matching field is overwritten, duplicates included; with no match nothing changes.
  for (auto& field : fields_)
    if (field->flags == flags && field->name == name) field->value = value;
}
