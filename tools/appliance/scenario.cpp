/*
 * Parses the scenario language into a Scenario, one line at a time. Setting lines write Scenario
 * or ConfigSpec fields: later lines override earlier ones, and list lines append up to a limit.
 * Lines whose verb begins with "esp-peer" or "resume" are kept as text in hookLines for the peers
 * to read. "at" marks a handshake step, and every other verb goes to ParseAction, which appends
 * one Action in line order. LoadScenarioFile feeds a file through ParseScenarioLine and prefixes
 * the first error with path and line number; lines parsed before that error stay applied.
 */
#include "tools/appliance/scenario.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tools/appliance/wire.h"

namespace appliance {
namespace {

// The order must match Step, since a name's index here is the Step value used for s->at; the
// assert checks only the count.
constexpr const char* kStepNames[] = {"version", "team", "capex", "client-version", "esp-config",
                                      "addr-info"};
static_assert(std::size(kStepNames) == static_cast<size_t>(Step::kCount));

// Splits off the first word; rest keeps what follows, leading blanks removed.
std::string Word(std::string* rest) {
  // Example: " ab  cd" returns "ab" and leaves "cd"; a blank string returns "" and clears rest,
  // which ends the callers' word loops.
  size_t b = rest->find_first_not_of(" \t");
  if (b == std::string::npos) {
    rest->clear();
    return {};
  }
  size_t e = rest->find_first_of(" \t", b);
  std::string w = rest->substr(b, e == std::string::npos ? std::string::npos : e - b);
  size_t n = e == std::string::npos ? std::string::npos : rest->find_first_not_of(" \t", e);
  *rest = n == std::string::npos ? std::string() : rest->substr(n);
  return w;
}

bool Fail(std::string* error, std::string text) {
  *error = std::move(text);
  return false;
}

bool Number(const std::string& w, uint64_t max, uint32_t* out) {
  if (w.empty()) return false;
  errno = 0;
  char* end = nullptr;
  // Base 0 accepts 0x-prefixed hex and leading-0 octal as well as decimal, so "0x1f", "037" and
  // "31" are the same. The whole word must be consumed and the value be at most max.
  unsigned long long v = std::strtoull(w.c_str(), &end, 0);
  if (errno || *end || v > max) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Example: "0aff" gives {0x0a, 0xff}. An odd length fails, and an empty word gives an empty vector
// and true.
bool Hex(const std::string& w, std::vector<uint8_t>* out) {
  if (w.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < w.size(); i += 2) {
    uint32_t v = 0;
    if (!Number("0x" + w.substr(i, 2), 255, &v)) return false;
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

bool Address(const std::string& w, AddrSpec* a) {
  // An IPv4 text fills the first 4 bytes and leaves the other 12 zero; anything else is tried as
  // IPv6, and a failed parse still leaves v6 set.
  a->bytes.fill(0);
  if (inet_pton(AF_INET, w.c_str(), a->bytes.data()) == 1) {
    a->v6 = false;
    return true;
  }
  a->v6 = true;
  return inet_pton(AF_INET6, w.c_str(), a->bytes.data()) == 1;
}

// key=value words into numbers, each name once at most.
bool KeyValues(std::string rest, const std::vector<std::string>& names, uint64_t max,
               std::vector<std::optional<uint32_t>>* out, std::string* error) {
  // out gets one slot per name, empty when that name is not given; e.g. "port=4500 mode=1" fills
  // slots 2 and 3 of the esp-config names. A word without '=', an unknown name or a bad number
  // fails the whole line.
  out->assign(names.size(), std::nullopt);
  for (std::string w = Word(&rest); !w.empty(); w = Word(&rest)) {
    size_t eq = w.find('=');
    size_t i = 0;
    while (i < names.size() && w.substr(0, eq) != names[i]) ++i;
    uint32_t v = 0;
    if (eq == std::string::npos || i == names.size() || !Number(w.substr(eq + 1), max, &v)) {
      *error = "bad setting '" + w + "'";
      return false;
    }
    (*out)[i] = v;
  }
  return true;
}

bool ParseAction(const std::string& verb, std::string rest, Scenario* s, std::string* error) {
  // a{} zeroes the numbers, flags and strings, so numbers a directive does not read stay 0.
  Action a{};
  // Reads count words as numbers into num[0] onward, each at most max.
  auto nums = [&](size_t count, uint64_t max) {
    for (size_t i = 0; i < count; ++i)
      if (!Number(Word(&rest), max, &a.num[i])) return false;
    return true;
  };
  if (verb == "alert") {
    std::string kind = Word(&rest);
    if (kind == "log") {
      a.kind = ActionKind::kAlertLog;
      if (!(Number(Word(&rest), 0xffff, &a.num[0]) && Number(Word(&rest), 0xffff, &a.num[1]) &&
            Number(Word(&rest), 255, &a.num[2])))
        return Fail(error, "alert log ID CATEGORY SEVERITY TEXT");
      // The text is the rest of the line, spaces included, and may be empty.
      a.text = rest;
    } else if (kind == "msgbox") {
      a.kind = ActionKind::kAlertMsgBox;
      if (!(Number(Word(&rest), 0xffff, &a.num[0]) && Number(Word(&rest), 255, &a.num[1]) &&
            Number(Word(&rest), 255, &a.num[2])))
        return Fail(error, "alert msgbox ID TYPE ICON CAPTION|TEXT");
      // The caption is everything before the first '|' and the text everything after it; without
      // '|' the whole rest is the caption and the text is empty.
      size_t bar = rest.find('|');
      a.caption = rest.substr(0, bar);
      a.text = bar == std::string::npos ? std::string() : rest.substr(bar + 1);
    } else if (kind == "access") {
      a.kind = ActionKind::kAlertAccess;
      if (!Number(Word(&rest), 255, &a.num[0])) return Fail(error, "alert access TYPE PARAM...");
      for (std::string w = Word(&rest); !w.empty(); w = Word(&rest)) a.params.push_back(w);
      if (a.params.size() > 255) return Fail(error, "more than 255 parameters");
    } else if (kind == "kind") {
      a.kind = ActionKind::kAlertKind;
      if (!Number(Word(&rest), 255, &a.num[0])) return Fail(error, "alert kind N");
    } else {
      return Fail(error, "unknown alert kind '" + kind + "'");
    }
  } else if (verb == "shutdown") {
    a.kind = ActionKind::kShutdown;
    if (!nums(1, 0xffffffff)) return Fail(error, "shutdown REASON [TEXT]");
    a.text = rest;
  } else if (verb == "expect-shutdown") {
    a.kind = ActionKind::kExpectShutdown;
    // Any word after the verb makes it a reason to expect; without one hasReason stays false.
    a.hasReason = !rest.empty();
    if (a.hasReason && !nums(1, 0xffffffff)) return Fail(error, "expect-shutdown [REASON]");
  } else if (verb == "echo-data") {
    a.kind = ActionKind::kEchoData;
    std::string w = Word(&rest);
    if (w != "on" && w != "off") return Fail(error, "echo-data on|off");
    a.num[0] = w == "on";
  } else if (verb == "wait-data" || verb == "serve" || verb == "stall") {
    // The three verbs share one numeric argument, kept in num[0].
    a.kind = verb == "wait-data" ? ActionKind::kWaitData
             : verb == "serve"   ? ActionKind::kServe
                                 : ActionKind::kStall;
    if (!nums(1, 0xffffffff)) return Fail(error, verb + " N");
  } else if (verb == "flood-echo") {
    // num[1]: drain, read after the flood until its last write is out.
    a.kind = ActionKind::kFloodEcho;
    if (!nums(1, 0xffffffff)) return Fail(error, "flood-echo MS [drain]");
    const std::string w = Word(&rest);
    if (!w.empty() && w != "drain") return Fail(error, "flood-echo MS [drain]");
    // num[1] is 1 only when the word "drain" follows.
    a.num[1] = !w.empty();
  } else if (verb == "close") {
    a.kind = ActionKind::kClose;
  } else if (verb == "flow" || verb == "esp") {
    // flow off|on: FLOW_OFF / FLOW_ON; esp suspend|resume: ESP_SUSPEND / ESP_RESUME.
    a.kind = verb == "flow" ? ActionKind::kFlow : ActionKind::kEsp;
    std::string w = Word(&rest);
    const char* on = verb == "flow" ? "on" : "resume";
    const char* off = verb == "flow" ? "off" : "suspend";
    if (w != on && w != off) return Fail(error, verb + " " + off + "|" + on);
    // num[0] is 1 for on or resume and 0 for off or suspend.
    a.num[0] = w == on;
  } else if (verb == "send") {
    a.kind = ActionKind::kSend;
    if (!Hex(Word(&rest), &a.raw) || a.raw.empty()) return Fail(error, "send HEX");
  } else {
    return Fail(error, "unknown directive '" + verb + "'");
  }
  // A line whose free text, caption or parameters took the rest is exempt, as is shutdown;
  // otherwise leftover words fail, e.g. "close now".
  if (!rest.empty() && a.text.empty() && a.caption.empty() && a.params.empty() &&
      a.kind != ActionKind::kShutdown)
    return Fail(error, "trailing words '" + rest + "'");
  s->actions.push_back(std::move(a));
  return true;
}

}  // namespace

// Gives the name a step has in "at" lines, by the step's index in kStepNames.
const char* StepName(Step s) { return kStepNames[static_cast<size_t>(s)]; }

bool ParseScenarioLine(const std::string& line, Scenario* s, std::string* error) {
  // Everything from the first '#' is a comment, so no value can contain '#'; trailing blanks and
  // the CR of a CRLF line are then cut.
  std::string rest = line.substr(0, line.find('#'));
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r')) rest.pop_back();
  const std::string verb = Word(&rest);
  // Blank and comment-only lines are accepted and change nothing.
  if (verb.empty()) return true;
  ConfigSpec& c = s->config;
  uint32_t v = 0;
  AddrSpec addr;
  std::vector<std::optional<uint32_t>> kv;
  if (verb == "version") {
    // Example: "2.1" gives major 2 and minor 1; a missing dot or a part above 0xffff fails.
    size_t dot = rest.find('.');
    uint32_t major = 0, minor = 0;
    if (dot == std::string::npos || !Number(rest.substr(0, dot), 0xffff, &major) ||
        !Number(rest.substr(dot + 1), 0xffff, &minor))
      return Fail(error, "version MAJOR.MINOR");
    s->major = static_cast<uint16_t>(major);
    s->minor = static_cast<uint16_t>(minor);
  } else if (verb == "tunnel-id") {
    if (!Number(rest, 0xffffffff, &s->tunnelId)) return Fail(error, "tunnel-id N");
  } else if (verb == "token") {
    std::vector<uint8_t> t;
    // Exactly 32 hex digits with no spaces, since the whole rest is read as one hex string.
    if (!Hex(rest, &t) || t.size() != 16) return Fail(error, "token HEX (16 bytes)");
    s->token.emplace();
    std::copy(t.begin(), t.end(), s->token->begin());
  } else if (verb == "grant") {
    // grant takes any number of words, and "grant" alone is accepted. Each word only turns a flag
    // on or sets the lz4 threshold, so no grant line turns a flag off.
    for (std::string w = Word(&rest); !w.empty(); w = Word(&rest)) {
      if (w == "esp") s->grantEsp = true;
      else if (w == "gcm") s->grantGcm = true;
      else if (w == "suspend") s->grantSuspend = true;
      else if (w.rfind("lz4=", 0) == 0 && Number(w.substr(4), 0xffffffff, &v)) s->lz4Threshold = v;
      else return Fail(error, "grant esp|gcm|suspend|lz4=N");
    }
  } else if (verb == "addr-mode") {
    if (!Number(rest, 255, &v)) return Fail(error, "addr-mode N");
    s->addrMode = static_cast<uint8_t>(v);
  } else if (verb == "expect-esp") {
    // The whole rest must be exactly "ack" or "nack".
    if (rest != "ack" && rest != "nack") return Fail(error, "expect-esp ack|nack");
    s->expectEspAck = rest == "ack";
  } else if (verb == "esp-config") {
    // Slot indexes follow this name list, from 0 for spi-in to 7 for key-length; values are read
    // as 32-bit and narrowed only after the range checks below.
    if (!KeyValues(rest, {"spi-in", "spi-out", "port", "mode", "cipher", "hmac", "noprobe", "key-length"},
                   0xffffffff, &kv, error))
      return false;
    EspSpec& e = s->esp;
    if (kv[0]) e.spiIn = *kv[0];
    if (kv[1]) e.spiOut = *kv[1];
    if ((kv[2] && *kv[2] > 0xffff) || (kv[7] && *kv[7] > 0xffff)) return Fail(error, "port and key-length are 16-bit");
    for (size_t i = 3; i < 7; ++i)
      if (kv[i] && *kv[i] > 255) return Fail(error, "mode, cipher, hmac and noprobe are one byte");
    if (kv[2]) e.port = static_cast<uint16_t>(*kv[2]);
    if (kv[3]) e.mode = static_cast<uint8_t>(*kv[3]);
    if (kv[4]) e.cipher = static_cast<uint8_t>(*kv[4]);
    if (kv[5]) e.hmac = static_cast<uint8_t>(*kv[5]);
    if (kv[6]) e.noProbe = static_cast<uint8_t>(*kv[6]);
    if (kv[7]) e.keyLength = static_cast<uint16_t>(*kv[7]);
  } else if (verb == "mode" || verb == "prefix") {
    // prefix is capped at 32 and mode at 255.
    if (!Number(rest, verb == "mode" ? 255 : 32, &v)) return Fail(error, verb + " N");
    (verb == "mode" ? c.mode : c.prefix) = static_cast<uint8_t>(v);
  } else if (verb == "configword") {
    if (!Number(rest, 0xffff, &v)) return Fail(error, "configword N");
    c.configWord = static_cast<uint16_t>(v);
  } else if (verb == "idle") {
    if (!Number(rest, 0xffffffff, &c.idle)) return Fail(error, "idle N");
  } else if (verb == "vip4") {
    // "none" clears the IPv4 address; an IPv6 text is refused because vip4 must be IPv4.
    if (rest == "none") {
      c.hasVip4 = false;
      c.vip4.bytes.fill(0);
    } else if (!Address(rest, &c.vip4) || c.vip4.v6) {
      return Fail(error, "vip4 A.B.C.D|none");
    } else {
      c.hasVip4 = true;
    }
  } else if (verb == "vip6") {
    // An IPv4 text fails here because Address marks it as not v6.
    if (!Address(rest, &c.vip6) || !c.vip6.v6) return Fail(error, "vip6 IPV6");
  } else if (verb == "dns" || verb == "wins" || verb == "exclude") {
    // These lists take addresses of either family, at most 255 entries each.
    if (!Address(rest, &addr)) return Fail(error, verb + " ADDRESS");
    std::vector<AddrSpec>& list = verb == "dns" ? c.dns : verb == "wins" ? c.wins : c.excludes;
    if (list.size() >= 255) return Fail(error, "at most 255 " + verb + " entries");
    list.push_back(addr);
  } else if (verb == "suffix" || verb == "rule") {
    std::vector<std::string>& list = verb == "suffix" ? c.suffixes : c.rules;
    // The text is the rest of the line, 1 to 1000 characters; suffixes hold at most 255 entries
    // and rules at most 65535.
    if (rest.empty() || rest.size() > 1000) return Fail(error, verb + " TEXT");
    if (list.size() >= (verb == "suffix" ? 255u : 65535u)) return Fail(error, "too many " + verb + " entries");
    list.push_back(rest);
  } else if (verb == "attr") {
    AttrSpec a;
    std::string code = Word(&rest), type = Word(&rest);
    if (!Number(code, 0xffff, &v)) return Fail(error, "attr CODE TYPE VALUE");
    a.code = static_cast<uint16_t>(v);
    // String types take the rest's bytes as they are, empty allowed; binary and numeric types want
    // hex, or nothing for an empty value.
    if (type == "string" || type == "string32") {
      a.type = type == "string" ? OPT_STRING : OPT_STRING32;
      a.value.assign(rest.begin(), rest.end());
    } else if (type == "binary" || type == "binary32") {
      a.type = type == "binary" ? OPT_BINARY : OPT_BINARY32;
      if (!rest.empty() && !Hex(rest, &a.value)) return Fail(error, "attr binary value is hex");
    } else if (Number(type, 255, &v)) {
      a.type = static_cast<uint8_t>(v);  // a raw data type, for readers' edge cases
      if (!rest.empty() && !Hex(rest, &a.value)) return Fail(error, "attr raw value is hex");
    } else {
      return Fail(error, "attr type string|binary|string32|binary32|N");
    }
    c.attrs.push_back(std::move(a));
  } else if (verb == "ssl-mtu") {
    if (!Number(rest, 0xffff, &v)) return Fail(error, "ssl-mtu N");
    c.sslMtu = static_cast<uint16_t>(v);
  } else if (verb == "ext") {
    if (rest.empty()) return Fail(error, "ext NAME=VALUE");
    c.ext.push_back(rest);
  } else if (verb == "fragment") {
    // The fragment size must be within 1..60000.
    if (!Number(rest, 60000, &v) || v == 0) return Fail(error, "fragment N (1..60000)");
    s->fragment = v;
  } else if (verb == "cert-request") {
    const std::string usage = "cert-request N (1..1000) [after-probes K | after-ms MS]";
    if (!Number(Word(&rest), 1000, &v) || v == 0) return Fail(error, usage);
    s->certRequestConnection = v;
    // Each cert-request line resets both triggers, so only the last line's trigger applies; with
    // no trigger word both stay 0.
    s->certRequestAfterProbes = s->certRequestAfterMs = 0;
    const std::string when = Word(&rest);
    uint32_t after = 0;
    if (when.empty()) return true;
    // Example: "cert-request 2 after-probes 3" sets connection 2 and 3 probes; a trigger of 0, one
    // above 600000, or any further word fails.
    if ((when != "after-probes" && when != "after-ms") || !Number(Word(&rest), 600000, &after) ||
        after == 0 || !rest.empty())
      return Fail(error, usage);
    (when == "after-probes" ? s->certRequestAfterProbes : s->certRequestAfterMs) = after;
  } else if (verb == "hold-hello") {
    const std::string usage = "hold-hello N (1..1000) MS (1..60000) [until PATH]";
    uint32_t ms = 0;
    // Needs a connection number of 1..1000 and a hold of 1..60000 ms; "until PATH" is optional and
    // must be the last two words.
    if (!Number(Word(&rest), 1000, &v) || v == 0 || !Number(Word(&rest), 60000, &ms) || ms == 0)
      return Fail(error, usage);
    std::string until;
    if (!rest.empty()) {
      if (Word(&rest) != "until") return Fail(error, usage);
      until = Word(&rest);
      if (until.empty() || !rest.empty()) return Fail(error, usage);
    }
    s->holdHelloConnection = v;
    s->holdHelloMs = ms;
    // Without until, an earlier line's path is replaced by an empty one.
    s->holdHelloUntil = until;
  } else if (verb == "actions-on") {
    if (!Number(rest, 1000, &v) || v == 0) return Fail(error, "actions-on N (1..1000)");
    s->actionsConnection = v;
  } else if (verb == "compress-out") {
    if (!Number(rest, 0xffff, &v)) return Fail(error, "compress-out N");
    s->compressFrom = v;
  } else if (verb.rfind("esp-peer", 0) == 0 || verb.rfind("resume", 0) == 0) {
    // The verb is matched only by prefix, so e.g. "resume-x" is kept too; the line is stored as
    // verb, one space and rest, and is checked only by the peer that reads it.
    s->hookLines.push_back(verb + (rest.empty() ? "" : " " + rest));
  } else if (verb == "at") {
    std::string step = Word(&rest), what = Word(&rest);
    size_t i = 0;
    while (i < std::size(kStepNames) && step != kStepNames[i]) ++i;
    // STEP must be one of kStepNames and the action stall or close. A later at line for the same
    // step replaces the earlier one.
    if (i == std::size(kStepNames) || (what != "stall" && what != "close") || !rest.empty())
      return Fail(error, "at STEP stall|close");
    s->at[i] = what == "stall" ? AtWhat::kStall : AtWhat::kClose;
  } else {
    // Unknown verbs are not rejected here; ParseAction reports them as unknown directives.
    return ParseAction(verb, rest, s, error);
  }
  return true;
}

bool LoadScenarioFile(const std::string& path, Scenario* s, std::string* error) {
  std::ifstream in(path);
  if (!in) return Fail(error, "cannot read " + path);
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    // Example: a bad third line in s.txt gives "s.txt:3: tunnel-id N"; the lines before it are
    // already in s.
    if (!ParseScenarioLine(line, s, error)) {
      *error = path + ":" + std::to_string(n) + ": " + *error;
      return false;
    }
  }
  return true;
}

}  // namespace appliance
