// The first steps of a privileged start (a set-user-id or set-group-id
// execution), taken at the top of main before any library reads the
// environment or any file is opened.
//
// All of it runs on the one thread of a starting process.
#pragma once

#include <string>
#include <string_view>

namespace SecureStart {

// True when the kernel ran this program with more rights than its caller's
// (AT_SECURE: set-user-id, set-group-id or file capabilities).
bool IsPrivilegedStart();

// No core file and no tracing by the user: the process is made non-dumpable
// and its core limit 0. False when either step failed.
bool DenyDumps();

// Root's writes of the host's files must not be cut short by the caller's
// file-size limit: the soft RLIMIT_FSIZE rises to the hard one, which stays
// as the caller set it. True when the soft limit equals the hard one after.
bool LiftFileSizeLimit();

// True for the environment entries ("NAME=value") a privileged start keeps:
// the locale variables (LANG, LANGUAGE, LC_*) and TERM.
bool IsKeptVariable(std::string_view entry);

// Drops every environment variable IsKeptVariable does not keep.
void ReduceEnvironment();

// True when path is a regular file owned by root that group and others cannot
// write, in a directory owned by root that group and others cannot write;
// otherwise false with the reason in *why.
bool IsTrustedExecutable(const std::string& path, std::string* why);

// SIGXFSZ ignored from here on, and LiftFileSizeLimit for root on every
// start. For a privileged start: DenyDumps, ReduceEnvironment, and the check that
// the running executable (/proc/self/exe, never argument 0) is trusted. False
// when the program must not go on; nothing else is done for an ordinary start.
bool Apply();

}  // namespace SecureStart
