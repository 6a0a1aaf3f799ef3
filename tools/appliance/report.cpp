/*
 * Implements Report. Event and Violation format a printf-style line, and Violation also counts it.
 * Both then pass the line to Add, which writes it to each non-null stream, keeps it and wakes any
 * WaitFor caller, all under the one mutex. Has and WaitFor match kept lines by prefix, so a line
 * added before the call is found too.
 */
#include "tools/appliance/report.h"

#include <chrono>
#include <cstdarg>

namespace appliance {
namespace {
std::string Format(const char* fmt, va_list args) {
  // Lines longer than 1023 characters are cut short by vsnprintf into this buffer.
  char buf[1024];
  std::vsnprintf(buf, sizeof buf, fmt, args);
  std::string s(buf);
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';  // one event, one line
  return s;
}
}  // namespace

void Report::Event(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string s = Format(fmt, args);
  va_end(args);
  Add(std::move(s));
}

void Report::Violation(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string s = "violation " + Format(fmt, args);
  va_end(args);
  {
    std::lock_guard<std::mutex> g(lock_);
    // The count is raised before the line is added, so a thread woken by the "violation" line
    // already sees it in Violations().
    ++violations_;
  }
  Add(std::move(s));
}

void Report::Add(std::string line) {
  std::lock_guard<std::mutex> g(lock_);
  // Writing under the lock keeps lines from different threads whole and in the same order on both
  // streams and in lines_.
  for (FILE* f : {out_, file_}) {
    if (!f) continue;
    std::fprintf(f, "%s\n", line.c_str());
    std::fflush(f);
  }
  lines_.push_back(std::move(line));
  changed_.notify_all();
}

size_t Report::Violations() const {
  std::lock_guard<std::mutex> g(lock_);
  return violations_;
}

std::vector<std::string> Report::Lines() const {
  std::lock_guard<std::mutex> g(lock_);
  return lines_;
}

bool Report::Has(const std::string& prefix) const {
  std::lock_guard<std::mutex> g(lock_);
  for (const std::string& l : lines_)
    if (l.rfind(prefix, 0) == 0) return true;
  return false;
}

bool Report::WaitFor(const std::string& prefix, int timeout_ms) const {
  std::unique_lock<std::mutex> g(lock_);
  // The predicate runs before any wait and after each wakeup, so a matching line already kept
  // returns true at once; an empty prefix matches any line.
  return changed_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] {
    for (const std::string& l : lines_)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  });
}

}  // namespace appliance
