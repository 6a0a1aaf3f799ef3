/*
 * Holds one round of interrogation rules and runs them through an Evaluator. AddLiteral parses
 * each text into a Literal, and Run calls EvaluateBegin, asks Evaluate for each rule not yet
 * evaluated, then calls EvaluateEnd. Run appends '1' or '0' per rule in list order to resultBits_.
 * ReUse, which the destructor also calls, clears the rules, IDs, bits and flags for the next
 * round.
 */
#include "logon/systeminterrogator.h"

#include "common/log.h"

SystemInterrogator::SystemInterrogator() : evaluator_(std::make_unique<Evaluator>()) {}

SystemInterrogator::SystemInterrogator(std::unique_ptr<Evaluator> evaluator)
    : evaluator_(std::move(evaluator)) {}

SystemInterrogator::~SystemInterrogator() { ReUse(); }

void SystemInterrogator::ReUse() {
  VQLOG(LOG_D, "recur<%u> rslt<%u> cnt<%u>", recurring_ ? 1u : 0u, resultCode_,
        static_cast<unsigned>(rules_.size()));
  rules_.clear();
  equipmentId_.clear();
  deviceSerial_.clear();
  resultBits_.clear();
  resultCode_ = 0;
  recurring_ = false;
  done_ = false;
}

void SystemInterrogator::AddLiteral(std::string_view text) {
  rules_.push_back(std::make_unique<Literal>(text));
}

void SystemInterrogator::SetEquipmentID(const std::string& text) {
  // The machine serial identifies the host: its presence and length only.
  VQLOG(LOG_D, "oeqID found<%u> len<%u> eqID found<%u> len<%u>", equipmentId_.empty() ? 0u : 1u,
        static_cast<unsigned>(equipmentId_.size()), text.empty() ? 0u : 1u,
        static_cast<unsigned>(text.size()));
  equipmentId_ = text;
}

void SystemInterrogator::SetDeviceSerial(const std::string& text) {
  VQLOG(LOG_D, "odSrl found<%u> len<%u> dSrl found<%u> len<%u>", deviceSerial_.empty() ? 0u : 1u,
        static_cast<unsigned>(deviceSerial_.size()), text.empty() ? 0u : 1u,
        static_cast<unsigned>(text.size()));
  deviceSerial_ = text;
}

void SystemInterrogator::SetRecurring(bool recurring) {
  VQLOG(LOG_D, "orecur<%u>-->recur<%u>", recurring_ ? 1u : 0u, recurring ? 1u : 0u);
  recurring_ = recurring;
}

bool SystemInterrogator::Run() {
  VQLOG(LOG_D, "Si count<%d>", static_cast<int>(rules_.size()));
  // An empty list is marked done with empty bits, and EvaluateBegin and EvaluateEnd are never
  // called.
  if (rules_.empty()) {
    done_ = true;
    return true;
  }
  resultBits_.clear();
  evaluator_->EvaluateBegin();
  for (auto& rule : rules_) {
    // A rule already evaluated keeps its earlier result and sub-results, so a repeated Run
    // re-checks only the rules that failed to evaluate.
    if (!rule->evaluated) {
      rule->result = false;
      rule->evaluated = false;
      rule->subResults.clear();
      rule->evaluated = evaluator_->Evaluate(rule.get());
    }
    // Rules true, false, true give "101".
    resultBits_ += rule->result ? '1' : '0';
    VQLOG(LOG_D, "Interrogation: Evaluation of literal '%s' param %s :EVALUATED -->%s RESULT -->%s",
          LiteralTypeName(rule->type), rule->param.c_str(), rule->evaluated ? "TRUE" : "FALSE",
          rule->result ? "TRUE" : "FALSE");
  }
  // EvaluateEnd also unloads the vendor libraries, so a later Run loads them again.
  evaluator_->EvaluateEnd();
  VQLOG(LOG_D, "Si hash<%s>", resultBits_.c_str());
  done_ = true;
  return true;
}
