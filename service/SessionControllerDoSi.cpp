// The DoSi request: the appliance's endpoint rules, evaluated on this host.
#include <unistd.h>

#include <deque>
#include <string>

#include "Linux/osimpl.h"
#include "common/apputil.h"
#include "common/log.h"
#include "common/streambuf.h"
#include "logon/systeminterrogator.h"
#include "service/IpcBuffUtil.h"
#include "service/SessionController.h"
#include "service/dosimsg.h"

void ReadInterrogationRequest(std::span<const uint8_t> message, SystemInterrogator* interrogator) {
  interrogator->ReUse();
  std::string text;
  // The equipment id takes the machine serial and the device serial the
  // equipment id: on this platform both are the one machine serial, so the
  // crossing changes nothing.
  if (OSUtil::Instance().GetOSSerial(&text)) interrogator->SetEquipmentID(text);
  if (OSUtil::Instance().GetEquipmentID(&text)) interrogator->SetDeviceSerial(text);

  std::span<const uint8_t> elements = IpcMessageElements(message);
  uint8_t recurring = 0;
  interrogator->SetRecurring(FindByte(elements, 1, &recurring) && recurring == 1);

  uint8_t count = 0;
  std::span<const uint8_t> list;
  if (!FindByte(elements, 2, &count) || count == 0 || !FindList(elements, 3, &list)) return;
  IpcElementWalk walk(list);
  IpcElement entry;
  for (uint32_t read = 0; read < count && walk.Next(&entry); ++read) {
    std::string_view rule(reinterpret_cast<const char*>(entry.value.data()), entry.value.size());
    // A rule is text: whatever follows a zero byte is not part of it.
    rule = rule.substr(0, rule.find('\0'));
    interrogator->AddLiteral(rule);
  }
}

bool CreateDoSiResultMsg(StreamBuf* out, const SystemInterrogator& interrogator) {
  const auto& rules = interrogator.GetRules();
  std::deque<IpcElementList> lists;  // stable addresses: entries refer to their sub-lists
  IpcElementList& ruleList = lists.emplace_back();
  for (const auto& rule : rules) {
    IpcElementList& subs = lists.emplace_back();
    for (const std::string& sub : rule->subResults) subs.AddText(0, sub);
    IpcElementList& entry = lists.emplace_back();
    entry.AddByte(1, static_cast<uint8_t>(rule->type));
    entry.AddText(2, rule->name);
    entry.AddText(3, rule->id);
    entry.AddText(4, rule->param);
    entry.AddByte(5, rule->result ? 1 : 0);
    entry.AddByte(6, rule->evaluated ? 1 : 0);
    entry.AddByte(7, static_cast<uint8_t>(rule->subResults.size()));
    entry.AddList(8, &subs);
    ruleList.AddList(0, &entry);
  }
  IpcElementList top;
  top.AddByte(1, interrogator.IsRecurring() ? 1 : 0);
  top.AddByte(4, geteuid() == 0 ? 1 : 0);
  top.AddText(5, AppUtil::Instance().homeDir);
  top.AddText(6, "/");
  top.AddText(7, interrogator.GetEquipmentID());
  top.AddText(8, interrogator.GetDeviceSerial());
  top.AddByte(2, static_cast<uint8_t>(rules.size()));
  top.AddList(3, &ruleList);
  return BuildIpcMessage(out, kIpcVersionAnswer, IpcType::DoSi, 0, top);
}

bool SessionController::DoSi(std::span<const uint8_t> message) {
  // The rules may wait for the user (a client certificate, a signature) while
  // the main loop runs: a second DoSi then would reuse the interrogator.
  if (inDoSi_) {
    VQLOG(LOG_W, "DoSi already running");
    error_.eCode = ECODE_NOT_ALLOWED;
    return false;
  }
  inDoSi_ = true;
  ReadInterrogationRequest(message, &interrogator_);
  bool ran = interrogator_.Run();
  inDoSi_ = false;
  // The session may have ended during those waits.
  if (!IsAllowed(state_, static_cast<uint32_t>(IpcType::DoSi))) {
    VQLOG(LOG_D, "State<%s> after DoSi: no answer", SessionStateName(state_));
    return true;
  }
  StreamBuf answer;
  if (!CreateDoSiResultMsg(&answer, interrogator_)) return ran;
  return sender_->Send(answer.View());
}
