// The simulator's account of what it saw: one line per event, and the
// protocol violations of the client among them ("violation ..."), which make
// a test fail. Lines go to the given streams as they happen and are kept for
// tests, which may wait for one from another thread (all members lock).
#pragma once

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace appliance {

class Report {
 public:
  // Either stream may be null; both are flushed after every line.
  explicit Report(FILE* out = nullptr, FILE* file = nullptr) : out_(out), file_(file) {}

  void Event(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void Violation(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  size_t Violations() const;
  std::vector<std::string> Lines() const;
  // True once a line starting with prefix was written, false after timeout_ms.
  bool WaitFor(const std::string& prefix, int timeout_ms) const;
  bool Has(const std::string& prefix) const;

 private:
  void Add(std::string line);

  FILE* out_;
  FILE* file_;
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
  size_t violations_ = 0;
};

}  // namespace appliance
