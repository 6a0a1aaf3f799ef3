// Helpers of the Linux-layer tests: a log capture and a scratch directory.
#pragma once

#include <set>
#include <string>

namespace qvtest {

// Sends the process log (level D) to a private file while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string Text() const;
  bool Contains(const std::string& needle) const { return Text().find(needle) != std::string::npos; }

 private:
  std::string dir_;
  int oldLevel_;
};

// A temporary directory removed with its contents at destruction.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& Path() const { return path_; }
  // Writes a file (parents made) below the directory; answers its path.
  std::string Write(const std::string& rel, const std::string& content) const;

 private:
  std::string path_;
};

// The non-empty lines a sandbox shell command prints (a failing command fails the test).
std::set<std::string> ShellLines(const std::string& script);
// The lines joined, each ended by a newline (for readable failure output).
std::string Join(const std::set<std::string>& lines);

}  // namespace qvtest
