// Where the host's own files live. Every path under /etc, /proc, /sys and
// /dev/input is built here, so tests can point the program at fixture trees.
// Only code (tests) can move them: the environment of a set-user-id process
// belongs to the caller and must not redirect host files.
#pragma once

#include <string>

namespace HostPaths {
std::string Etc(const std::string& rest = "");
std::string Proc(const std::string& rest = "");
std::string Sys(const std::string& rest = "");
std::string DevInput(const std::string& rest = "");

// Test seams: a root replaces "/etc", "/proc", "/sys" or "/dev/input"; "" restores it.
void SetEtcRoot(const std::string& root);
void SetProcRoot(const std::string& root);
void SetSysRoot(const std::string& root);
void SetDevInputRoot(const std::string& root);
}  // namespace HostPaths
