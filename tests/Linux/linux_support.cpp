/*
 * Test helpers built on temporary directories under /tmp. LogCapture points the process logger at
 * a file in its own directory at level D and puts the earlier level back when destroyed.
 * ScratchDir creates files below a fresh directory and deletes the whole tree at destruction.
 * ShellLines and Join turn a sandbox shell command's output into a sorted set of distinct lines
 * and back into text.
 */
#include "Linux/linux_support.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/log.h"
#include "support/sandbox.h"

namespace qvtest {

LogCapture::LogCapture() {
  char tmpl[] = "/tmp/qvlinuxlogXXXXXX";
  // mkdtemp rewrites tmpl in place with the generated name, so on success tmpl already holds the
  // created path.
  dir_ = mkdtemp(tmpl) ? tmpl : "/tmp";
  oldLevel_ = Logger::Instance().GetLogLevel();
  Logger::Instance().Open("unit_linux", LOG_D, (dir_ + "/log.txt").c_str());
}

LogCapture::~LogCapture() {
  Logger::Instance().Close();
  Logger::Instance().SetLogLevel(oldLevel_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string LogCapture::Text() const {
  std::ifstream in(dir_ + "/log.txt", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ScratchDir::ScratchDir() {
  char tmpl[] = "/tmp/qvlinuxXXXXXX";
  path_ = mkdtemp(tmpl) ? tmpl : "";
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string ScratchDir::Write(const std::string& rel, const std::string& content) const {
  std::filesystem::path p = std::filesystem::path(path_) / rel;
  std::error_code ec;
  std::filesystem::create_directories(p.parent_path(), ec);
  std::ofstream(p, std::ios::binary) << content;
  return p.string();
}

std::set<std::string> ShellLines(const std::string& script) {
  std::string text;
  // The output is still split into lines when the command fails, because EXPECT_EQ only records
  // the failure and does not return.
  EXPECT_EQ(Shell(script, &text), 0) << text;
  std::set<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.insert(line);
  }
  return out;
}

std::string Join(const std::set<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace qvtest
