#include "Linux/linux_support.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/log.h"

namespace qvtest {

LogCapture::LogCapture() {
  char tmpl[] = "/tmp/qvlinuxlogXXXXXX";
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

}  // namespace qvtest
