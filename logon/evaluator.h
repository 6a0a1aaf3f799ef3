// The Evaluator carries out the checks the interrogation rules ask for.
//
// It belongs to the SystemInterrogator, which hands it one Literal at a time
// (Evaluate); the check chosen by the rule's type sets the rule's result and,
// for some types, its sub-results, and answers true (the rule's evaluated
// flag). Every failure of a check only leaves the result 0.
//
// Every check runs with the real user's rights: nothing here raises the
// effective user id. "$NAME" references in paths take their values from a
// snapshot made at construction of the real user's account (HOME, USER,
// LOGNAME, SHELL), never from the set-user-id process's own environment.
//
// Main thread only; directory scans, digests and certificate questions to
// the user block that thread for their duration.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "logon/literal.h"
#include "service/opswatmanager.h"

class SslCallback;

class Evaluator {
 public:
  // Data signed on a certificate rule's request: at most this many bytes.
  static constexpr size_t kMaxSignData = 1024;

  Evaluator();
  // environment: "NAME=value" entries (entries without "=" are skipped);
  // opswatBase and opswatOwner: where the vendor libraries are looked for
  // (see OPSWATManager).
  Evaluator(const std::vector<std::string>& environment, std::string opswatBase,
            uid_t opswatOwner);
  ~Evaluator();
  Evaluator(const Evaluator&) = delete;
  Evaluator& operator=(const Evaluator&) = delete;

  // The check of the rule's type (types outside 1 to 17 count as 0).
  bool Evaluate(Literal* rule);
  void EvaluateBegin();
  // Also unloads the vendor libraries.
  void EvaluateEnd();
  void SetSslCallback(SslCallback* callback) { callback_ = callback; }

  // Replaces the first occurrence of each "$NAME" key, longest keys first;
  // logs "path<%s> ex-path<%s>" when the text held a "$".
  void ExpandEnvPath(std::string* text) const;

  // ---- the checks, one per type (each answers true) ----
  bool NotSupported(Literal* rule);
  bool EvaluateFile(Literal* rule);
  bool EvaluateDirectory(Literal* rule);
  bool EvaluateOSVersion(Literal* rule);
  bool EvaluateProcess(Literal* rule);
  bool EvaluateCertificate(Literal* rule);
  bool EvaluateEquipmentID(Literal* rule);
  bool EvaluateOpswatLiteral(Literal* rule);

  // One file against the attribute fields of a FILE rule (field 0 is the
  // path and not read here).
  static bool EvaluateFileInternal(const std::string& path, const std::vector<std::string>& fields);
  // Whether the local version stands to the rule's version as the option
  // (">", ">=", "<", "<=", "!=", else equal) asks; parts compared as numbers,
  // "x" matches any part, non-numbers compare as text.
  static bool VersionMatch(const std::string& ruleVersion, const std::string& localVersion,
                           const std::string& option);
  // The comparison behind VersionMatch: local against rule, -1, 0 or 1.
  static int CompareVersions(const std::string& ruleVersion, const std::string& localVersion);
  // Whether name (one path component) matches pattern: "*" any run, "?" one
  // character, case ignored; time linear in the product of the lengths.
  static bool WildcardMatch(const std::string& pattern, const std::string& name);

  OPSWATManager& GetOpswatManager() { return opswat_; }
  const std::unordered_map<std::string, std::string>& GetEnvironment() const { return env_; }

 private:
  using CheckFn = bool (Evaluator::*)(Literal*);
  void BuildTable();
  void Snapshot(const std::vector<std::string>& environment);

  std::array<CheckFn, kLiteralTypeCount> evaluators_{};
  std::unordered_map<std::string, std::string> env_;
  std::vector<std::string> keys_;  // longest first
  OPSWATManager opswat_;
  SslCallback* callback_ = nullptr;  // not owned
};
