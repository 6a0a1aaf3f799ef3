// The dispatch, the environment snapshot and the checks of the OS facts.
#include "logon/evaluator.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Linux/osimpl.h"
#include "common/log.h"
#include "common/vqssl.h"

namespace {

// "NAME=value" entries of the real user's account: what a path reference may
// name. The set-user-id process's environment is the caller's to choose and
// is not consulted.
std::vector<std::string> AccountEnvironment() {
  // The record is looked up for the real user id, so a set-user-id launch still names the invoking
  // user. A failed lookup or a missing record gives an empty list, and then no "$NAME" reference
  // is expanded.
  std::vector<std::string> out;
  struct passwd pw;
  struct passwd* found = nullptr;
  // The record's strings must fit in 16384 bytes; a record that needs more makes getpwuid_r fail,
  // which takes the empty-list path.
  std::vector<char> buffer(16384);
  if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return out;
  // Each field is added only when present; USER and LOGNAME both carry the account name.
  if (pw.pw_dir != nullptr) out.push_back(std::string("HOME=") + pw.pw_dir);
  if (pw.pw_name != nullptr) {
    out.push_back(std::string("USER=") + pw.pw_name);
    out.push_back(std::string("LOGNAME=") + pw.pw_name);
  }
  if (pw.pw_shell != nullptr) out.push_back(std::string("SHELL=") + pw.pw_shell);
  return out;
}

// A leading run of decimal digits; false (value 0) when it exceeds max.
bool ReadDecimal(const std::string& text, uint64_t max, uint64_t* value) {
  *value = 0;
  // Reading stops at the first non-digit and still answers true, so "10rc1" reads as 10 and "rc1"
  // as 0.
  for (char c : text) {
    if (c < '0' || c > '9') break;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // The overflow test runs before multiplying. With max 65535, value 6553 and digit 6: (65535 -
    // 6) / 10 = 6552 < 6553, so "65536" is refused rather than wrapped.
    if (*value > (max - digit) / 10) {
      *value = 0;
      return false;
    }
    *value = *value * 10 + digit;
  }
  return true;
}

// A part above 65535 logs a range error and reads as 0, which sends it down the text comparison in
// CompareVersions.
uint16_t VersionNumber(const std::string& part) {
  uint64_t value = 0;
  if (!ReadDecimal(part, UINT16_MAX, &value))
    VQLOG(LOG_D, "strtoul hr error<%s>", strerror(ERANGE));
  return static_cast<uint16_t>(value);
}

int Sign(int value) { return value > 0 ? 1 : (value < 0 ? -1 : 0); }

}  // namespace

// The table must be filled before any Evaluate call. The default form takes its "$NAME" values
// from the real user's account and builds a default vendor-library manager.
Evaluator::Evaluator() : opswat_() {
  BuildTable();
  Snapshot(AccountEnvironment());
}

Evaluator::Evaluator(const std::vector<std::string>& environment, std::string opswatBase,
                     uid_t opswatOwner)
    : opswat_(std::move(opswatBase), opswatOwner) {
  BuildTable();
  Snapshot(environment);
}

Evaluator::~Evaluator() {
  env_.clear();
  keys_.clear();
}

void Evaluator::BuildTable() {
  // Each slot starts at NotSupported. Types given no check below (UNKNOWN, REGISTRY, USERDOMAIN,
  // MACHINEDOMAIN, PFW, AVIRUS, OPSWATANDROID) therefore end with result false.
  evaluators_.fill(&Evaluator::NotSupported);
  evaluators_[LT_FILE] = &Evaluator::EvaluateFile;
  evaluators_[LT_DIRECTORY] = &Evaluator::EvaluateDirectory;
  evaluators_[LT_OSVERSION] = &Evaluator::EvaluateOSVersion;
  evaluators_[LT_PROCESS] = &Evaluator::EvaluateProcess;
  evaluators_[LT_CERTIFICATE] = &Evaluator::EvaluateCertificate;
  evaluators_[LT_EQUIPMENTID] = &Evaluator::EvaluateEquipmentID;
  // The five vendor types share one handler, which hands the rule to the OPSWAT manager.
  for (int32_t t : {LT_OPSWATAV, LT_OPSWATPFW, LT_OPSWATAS, LT_OPSWATAM4, LT_OPSWATPFW4})
    evaluators_[t] = &Evaluator::EvaluateOpswatLiteral;
}

void Evaluator::Snapshot(const std::vector<std::string>& environment) {
  for (const std::string& entry : environment) {
    size_t equals = entry.find('=');
    if (equals == std::string::npos) continue;
    // Keys carry the leading "$" so they can be searched for directly in a path: "HOME=/h" is
    // stored as "$HOME" mapped to "/h".
    std::string key = "$" + entry.substr(0, equals);
    // A repeated name keeps its first place in keys_ but takes the last value given.
    if (env_.find(key) == env_.end()) keys_.push_back(key);
    env_[key] = entry.substr(equals + 1);
  }
  // CompareLength: longer keys first, so "$HOMEDIR" is tried before "$HOME".
  std::stable_sort(keys_.begin(), keys_.end(), [](const std::string& a, const std::string& b) {
    // Keys of equal length keep their arrival order, since the sort is stable.
    return a.size() > b.size();
  });
}

bool Evaluator::Evaluate(Literal* rule) {
  // Types below 1, or at 18 and above, become 0, so no rule number can index past the table; slot
  // 0 is NotSupported.
  int32_t index = rule->type >= 1 && rule->type < kLiteralTypeCount ? rule->type : 0;
  return (this->*evaluators_[index])(rule);
}

void Evaluator::EvaluateBegin() { VQLOG(LOG_D, "-------- Eval Begin --------"); }

void Evaluator::EvaluateEnd() {
  VQLOG(LOG_D, "-------- Eval End --------");
  opswat_.UnInit();
}

void Evaluator::ExpandEnvPath(std::string* text) const {
  // Text without any "$" is returned unchanged and not logged.
  if (text->find('$') == std::string::npos) return;
  std::string expanded = *text;
  for (const std::string& key : keys_) {
    // Only the first occurrence of each key is replaced, and each search runs over the text as
    // already rewritten by the longer keys. With HOME=/home/u, "$HOME/x" becomes "/home/u/x",
    // while "$HOME/$HOME" keeps its second reference.
    size_t at = expanded.find(key);
    if (at != std::string::npos) expanded.replace(at, key.size(), env_.at(key));
  }
  VQLOG(LOG_D, "path<%s> ex-path<%s>", text->c_str(), expanded.c_str());
  *text = std::move(expanded);
}

bool Evaluator::NotSupported(Literal* rule) {
  VQLOG(LOG_I, "LITERAL NOT SUPPORTED [%d][%s]", rule->type, rule->name.c_str());
  // The answer is true even so, so the rule counts as evaluated and keeps result false.
  rule->result = false;
  return true;
}

bool Evaluator::EvaluateDirectory(Literal* rule) {
  std::string path = rule->param;
  ExpandEnvPath(&path);
  VQLOG(LOG_D, "dirPath<%s>", path.c_str());
  struct stat sb;
  // Only success sets the result; on failure it stays at the false that Run sets before each
  // check.
  if (stat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) {
    rule->result = true;
  } else {
    VQLOG(LOG_D, "stat error<%s>", strerror(errno != 0 ? errno : ENOTDIR));
  }
  VQLOG(LOG_D, "found<%u>", rule->result ? 1u : 0u);
  return true;
}

// Parts are walked for the rule's count only: local parts beyond it are ignored, and a missing
// local part counts as "0". For rule "2.6" and local "3.10", the first parts 2 and 3 differ, so
// the answer is 1.
int Evaluator::CompareVersions(const std::string& ruleVersion, const std::string& localVersion) {
  std::vector<std::string> rule = SplitFields(ruleVersion, '.');
  std::vector<std::string> local = SplitFields(localVersion, '.');
  for (size_t i = 0; i < rule.size(); ++i) {
    const std::string& part = rule[i];
    // "x" skips its position, so rule "5.x" equals local "5.4" and "5.99".
    if (part == "x") continue;
    const std::string localPart = i < local.size() ? local[i] : "0";
    uint16_t r = VersionNumber(part);
    uint16_t l = VersionNumber(localPart);
    if (r != 0) {
      if (r != l) return l > r ? 1 : -1;
    } else if (part == "0") {
      if (l != 0) return 1;
    } else {
      // Words and parts that do not read as a number compare as text, in the
      // same direction as the numbers: local against rule.
      int c = Sign(localPart.compare(part));
      if (c != 0) return c;
    }
  }
  return 0;
}

bool Evaluator::VersionMatch(const std::string& ruleVersion, const std::string& localVersion,
                             const std::string& option) {
  VQLOG(LOG_D, "inVersion<%s> lVersion<%s> verOpt<%s>", ruleVersion.c_str(), localVersion.c_str(),
        option.c_str());
  int c = CompareVersions(ruleVersion, localVersion);
  bool found;
  // Any option other than these five, the empty one included, asks for equality.
  if (option == ">") found = c == 1;
  else if (option == ">=") found = c >= 0;
  else if (option == "<") found = c == -1;
  else if (option == "<=") found = c <= 0;
  else if (option == "!=") found = c != 0;
  else found = c == 0;
  VQLOG(LOG_D, "in-size<%u> l-size<%u> result<%d> found<%u>",
        static_cast<unsigned>(SplitFields(ruleVersion, '.').size()),
        static_cast<unsigned>(SplitFields(localVersion, '.').size()), c, found ? 1u : 0u);
  return found;
}

bool Evaluator::EvaluateOSVersion(Literal* rule) {
  const std::string& local = OSUtil::Instance().GetKernelVersion();
  // An empty kernel version leaves the result false.
  if (!local.empty()) {
    // The param is "operator,version". For ">=,3.10" against kernel "5.4.0", the first parts 5 and
    // 3 give 1, so the rule matches. SplitFields always yields at least one piece, so fields[0]
    // exists.
    std::vector<std::string> fields = SplitFields(rule->param, ',');
    std::string option = fields[0];
    std::string version = fields.size() > 1 ? fields[1] : "";
    rule->result = VersionMatch(version, local, option);
    VQLOG(LOG_D, "osVer<%s> version<%s> versionOpt<%s>", local.c_str(), version.c_str(),
          option.c_str());
  }
  VQLOG(LOG_D, "found<%u>", rule->result ? 1u : 0u);
  return true;
}

bool Evaluator::EvaluateProcess(Literal* rule) {
  std::vector<std::string> processes;
  if (OSUtil::GetProcessList(&processes)) {
    // The comparison is with whole entries of the process list; a failed listing leaves the result
    // false.
    rule->result = std::find(processes.begin(), processes.end(), rule->param) != processes.end();
    VQLOG(LOG_D, "process<%s> proc-size<%d>", rule->param.c_str(),
          static_cast<int>(processes.size()));
  }
  VQLOG(LOG_D, "found<%u>", rule->result ? 1u : 0u);
  return true;
}

bool Evaluator::EvaluateEquipmentID(Literal* rule) {
  std::string serial;
  std::string encoded;
  // The serial is reported base64-encoded as a sub-result. No serial, or a failed encoding, leaves
  // no sub-result and so result false.
  if (OSUtil::Instance().GetOSSerial(&serial) && !serial.empty() &&
      VQSsl::Base64Encode(reinterpret_cast<const uint8_t*>(serial.data()),
                          static_cast<uint32_t>(serial.size()), &encoded))
    rule->subResults.push_back(encoded);
  rule->result = !rule->subResults.empty();
  VQLOG(LOG_D, "found<%u>", rule->result ? 1u : 0u);
  return true;
}

bool Evaluator::EvaluateOpswatLiteral(Literal* rule) { return opswat_.EvaluateOpswat(rule); }
