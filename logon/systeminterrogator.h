// The endpoint-interrogation rules of one logon and their evaluation.
//
// The session controller owns one for the life of the service and refills it
// for every DoSi request: ReUse, the machine facts, AddLiteral per rule, Run.
// Run evaluates the rules in order through the Evaluator and builds the
// result bit string (one "1" or "0" per rule), which is only logged. Main
// thread only; Run blocks while a certificate rule asks the user.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logon/evaluator.h"
#include "logon/literal.h"

class SslCallback;

class SystemInterrogator {
 public:
  SystemInterrogator();
  // For tests: an evaluator built by the caller.
  explicit SystemInterrogator(std::unique_ptr<Evaluator> evaluator);
  ~SystemInterrogator();
  SystemInterrogator(const SystemInterrogator&) = delete;
  SystemInterrogator& operator=(const SystemInterrogator&) = delete;

  // Logs "recur<%u> rslt<%u> cnt<%u>", then forgets every rule and every
  // per-interrogation value; the evaluator stays.
  void ReUse();
  // Appends the rule parsed from text.
  void AddLiteral(std::string_view text);
  void SetEquipmentID(const std::string& text);
  void SetDeviceSerial(const std::string& text);
  void SetRecurring(bool recurring);
  // The session's callback for certificate rules (not owned; may be null).
  void SetSslCallback(SslCallback* callback) { evaluator_->SetSslCallback(callback); }
  // Evaluates every rule not yet evaluated, in order; true.
  bool Run();

  const std::vector<std::unique_ptr<Literal>>& GetRules() const { return rules_; }
  const std::string& GetEquipmentID() const { return equipmentId_; }
  const std::string& GetDeviceSerial() const { return deviceSerial_; }
  const std::string& GetResultBits() const { return resultBits_; }
  bool IsRecurring() const { return recurring_; }
  bool IsDone() const { return done_; }
  Evaluator& GetEvaluator() { return *evaluator_; }

 private:
  std::vector<std::unique_ptr<Literal>> rules_;
  std::string equipmentId_;
  std::string deviceSerial_;
  std::string resultBits_;
  uint32_t resultCode_ = 0;  // nothing sets it; logged by ReUse
  bool recurring_ = false;
  bool done_ = false;
  std::unique_ptr<Evaluator> evaluator_;
};
