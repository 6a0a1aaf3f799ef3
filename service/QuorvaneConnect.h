// The program's entry: application object, privileges, daemon start, the log,
// then the service. Kept apart from main() so tests can drive it.
#pragma once

#include <cstdint>
#include <string>

inline constexpr const char kProgramName[] = "QuorvaneConnect";
inline constexpr const char kProgramVersion[] = "12.50.01108";

// Exit statuses of the program.
inline constexpr int kExitDaemonFailed = 3;
inline constexpr int kExitStartupFailed = 22;

int QuorvaneConnectMain(int argc, char** argv);

// Daemon-start continuations (parent: the child's id; child: 0).
void ParentCode(int32_t pid, int argc, char** argv);
void ChildCode(int32_t pid, int argc, char** argv);

// <app dir>/QuorvaneConnect/library/logs/QuorvaneConnect.log, its directories
// created as the real user. Empty when the program's directory is refused.
std::string& GetLogFilePath(std::string& out);
