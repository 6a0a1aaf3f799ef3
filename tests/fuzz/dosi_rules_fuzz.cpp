// The rule reader: arbitrary bytes as a DoSi request and as one rule text.
// No read outside the input (ASan); never more rules than the request's count
// or the list's entries; every rule text is parsed into fields that are
// pieces of that text; the answer for what was read walks back to the same
// number of rules with their names.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "common/log.h"
#include "common/streambuf.h"
#include "logon/literal.h"
#include "logon/systeminterrogator.h"
#include "service/IpcUtil.h"
#include "service/dosimsg.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

bool IsPiece(const std::string& piece, std::string_view whole) {
  return piece.empty() || whole.find(piece) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static SystemInterrogator* interrogator = [] {
    Logger::Instance().SetLogLevel(LOG_E);
    return new SystemInterrogator();
  }();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Literal rule(text);
  Check(rule.type >= 0 && rule.type < kLiteralTypeCount);
  Check(IsPiece(rule.name, text) && IsPiece(rule.id, text) && IsPiece(rule.param, text));
  Check(rule.name.size() + rule.id.size() + rule.param.size() <= size);

  // The same bytes after a DoSi header, as the service receives them.
  std::string message(8, '\0');
  uint32_t total = static_cast<uint32_t>(8 + size);
  message[0] = 0x10;
  message[1] = 9;
  for (int i = 0; i < 4; ++i) message[4 + i] = static_cast<char>(total >> (8 * i));
  message.append(text);
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(message.data()), message.size());
  ReadInterrogationRequest(bytes, interrogator);

  uint8_t count = 0;
  std::span<const uint8_t> list;
  std::span<const uint8_t> elements = IpcMessageElements(bytes);
  size_t entries = 0;
  if (FindByte(elements, 2, &count) && FindList(elements, 3, &list)) {
    IpcElementWalk walk(list);
    IpcElement e;
    while (walk.Next(&e)) ++entries;
  } else {
    count = 0;
  }
  const auto& rules = interrogator->GetRules();
  Check(rules.size() <= count && rules.size() <= entries);

  StreamBuf answer;
  Check(CreateDoSiResultMsg(&answer, *interrogator));
  std::span<const uint8_t> out = IpcMessageElements(answer.View());
  std::span<const uint8_t> ruleList;
  Check(FindList(out, 3, &ruleList));
  IpcElementWalk walk(ruleList);
  IpcElement entry;
  size_t n = 0;
  while (walk.Next(&entry)) {
    std::string name;
    Check(n < rules.size() && FindString(entry.value, 2, &name) && name == rules[n]->name);
    ++n;
  }
  Check(n == rules.size());
  return 0;
}
