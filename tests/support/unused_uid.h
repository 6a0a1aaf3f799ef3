// A user id that no process on the machine runs as and no password-file entry
// names, for tests that need "another user" without disturbing anyone's
// processes (a limit counted per uid, a uid-owned file, a peer check).
#pragma once

#include <sys/types.h>

namespace qvtest {

// A free uid from a high range, or (uid_t)-1 when none could be found. The
// same uid serves as the gid.
uid_t UnusedUid();

}  // namespace qvtest
