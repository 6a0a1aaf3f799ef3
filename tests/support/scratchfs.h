// Scratch file systems for tests inside the namespace sandbox
// (support/sandbox.h): a btrfs image on a loop device with a subvolume, and
// an overlay. They are mounted in the sandbox's own mount namespace and
// vanish with it (the loop device is released when its last mount goes).
#pragma once

#include <string>

namespace qvtest {

// Why no btrfs can be mounted here, or "" when it may be (the tools, the
// kernel's btrfs, /dev/loop-control). Cheap; call it before the sandbox so
// that the skip carries the reason.
std::string BtrfsUnavailable();

// Inside the sandbox only. Makes a btrfs image at image, mounts it on dir
// (made when missing) and creates the subvolume dir/subvolume. "" when done,
// else what failed (a loop device may be missing even when the control
// device is there: callers skip with it).
std::string MountBtrfs(const std::string& image, const std::string& dir,
                       const std::string& subvolume);

// Inside the sandbox only. An overlay of lower (read-only layer) on dir, its
// upper and work directories beside dir. "" when done, else what failed.
std::string MountOverlay(const std::string& lower, const std::string& dir);

}  // namespace qvtest
