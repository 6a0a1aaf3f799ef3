/*
 * Implements the out-of-line parts of the host event test helpers. The recording sink builds the
 * IPv4 server address it answers with. The fixture points the etc root and the application
 * directory at a fresh temporary directory, then restores both and deletes the directory when it
 * is destroyed.
 */
#include "service/hostevent_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/apputil.h"
#include "common/hostpaths.h"

void RecordingSink::SetServer(const char* ipv4) {
  haveAddress = true;
  server = SockAddrBuf();
  auto* in = reinterpret_cast<sockaddr_in*>(&server.addr);
  in->sin_family = AF_INET;
  // The port is fixed at 443; only the address comes from the test.
  in->sin_port = htons(443);
  inet_pton(AF_INET, ipv4, &in->sin_addr);
  server.len = sizeof(sockaddr_in);
}

FixtureEtc::FixtureEtc() {
  // mkdtemp replaces the XXXXXX in place, so dir afterwards holds the created path.
  char dir[] = "/tmp/qv-hostev-XXXXXX";
  if (mkdtemp(dir) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  root_ = dir;
  mkdir(Etc().c_str(), 0755);
  HostPaths::SetEtcRoot(Etc());
  // The previous directory is kept so the destructor can put it back.
  oldAppDir_ = AppUtil::Instance().appDir;
  AppUtil::Instance().appDir = root_;
}

FixtureEtc::~FixtureEtc() {
  HostPaths::SetEtcRoot("");
  AppUtil::Instance().appDir = oldAppDir_;
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

void FixtureEtc::Write(const std::string& rel, const std::string& text, bool replace) const {
  const std::string path = root_ + "/" + rel;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // With replace set, the text goes to path.new first and is then renamed over the path, so a
  // reader sees the old or the new file whole.
  const std::string target = replace ? path + ".new" : path;
  {
    std::ofstream out(target, std::ios::trunc);
    out << text;
  }
  if (replace) std::rename(target.c_str(), path.c_str());
}
