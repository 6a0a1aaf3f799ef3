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
// file-size limit (SIGXFSZ would kill the service part way through a write):
// while the process may (effective user root, before any drop), RLIMIT_FSIZE
// becomes unlimited (without CAP_SYS_RESOURCE, the soft limit rises to the
// hard one). True when it is unlimited afterwards.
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

// For a privileged start: DenyDumps, LiftFileSizeLimit, ReduceEnvironment, and the check that
// the running executable (/proc/self/exe, never argument 0) is trusted. False
// when the program must not go on; nothing is done for an ordinary start.
bool Apply();

}  // namespace SecureStart
