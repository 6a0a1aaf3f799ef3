// The endpoint-interrogation rules of one logon and their evaluation.
// For now it holds no rules: the interrogation exchange comes with the logon
// checks. Main thread only.
#pragma once

#include <cstdint>
#include <string>

class SslCallback;

class SystemInterrogator {
 public:
  SystemInterrogator() = default;
  ~SystemInterrogator() = default;
  SystemInterrogator(const SystemInterrogator&) = delete;
  SystemInterrogator& operator=(const SystemInterrogator&) = delete;

  // Forgets the rules and every per-interrogation text.
  void ReUse();
  // Evaluates the rules in order; true.
  bool Run();
  void SetSslCallback(SslCallback* callback) { sslCallback_ = callback; }
  bool IsRecurring() const { return recurring_; }

 private:
  SslCallback* sslCallback_ = nullptr;  // not owned
  bool recurring_ = false;
  std::string equipmentId_;
  std::string deviceSerial_;
};
