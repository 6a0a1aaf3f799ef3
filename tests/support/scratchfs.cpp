/*
 * Checks whether btrfs or overlayfs can be mounted, and mounts them by running shell commands
 * through the sandbox's Shell with the sbin directories put first in PATH. Run turns a nonzero
 * exit status into a message naming the step, the status and the captured output, so each public
 * function returns "" on success or the text of the first failure. MountBtrfs chains three steps,
 * and each runs only while the previous ones left no message. KernelHas reads /proc/filesystems
 * itself rather than through a shell.
 */
#include "support/scratchfs.h"

#include <unistd.h>

#include <fstream>

#include "support/sandbox.h"

namespace qvtest {
namespace {

// /proc/filesystems: "nodev\toverlay", "\tbtrfs".
bool KernelHas(const std::string& type) {
  // A file that cannot be opened yields no lines, so the answer is false.
  std::ifstream in("/proc/filesystems");
  // The type is taken after the last tab; a line without a tab gives npos, and npos + 1 wraps to
  // 0, so the whole line is compared.
  for (std::string line; std::getline(in, line);)
    if (line.substr(line.rfind('\t') + 1) == type) return true;
  return false;
}

// The file-system tools live in sbin, which a test's PATH may lack.
const char kPath[] = "PATH=/usr/sbin:/sbin:/usr/bin:/bin:$PATH; ";

std::string Run(const std::string& what, const std::string& cmd) {
  std::string out;
  // Bounded at 60 seconds; callers add 2>&1 so that error text lands in out too.
  int rc = Shell(kPath + cmd, &out, 60);
  // For example, a time-out gives "mkfs.btrfs failed (124): " followed by whatever was printed.
  return rc == 0 ? "" : what + " failed (" + std::to_string(rc) + "): " + out;
}

}  // namespace

std::string BtrfsUnavailable() {
  // Each tool is looked up with "command -v"; the first one missing is named in the reason.
  for (const char* tool : {"mkfs.btrfs", "btrfs"}) {
    std::string out;
    if (Shell(kPath + std::string("command -v ") + tool, &out, 10) != 0)
      return std::string("needs the tool '") + tool + "' (btrfs-progs)";
  }
  // A module not yet loaded is loaded by the mount; only a kernel without it is hopeless.
  if (!KernelHas("btrfs") && Shell(kPath + std::string("modprobe -n btrfs"), nullptr, 10) != 0)
    return "the kernel has no btrfs";
  // The loop mount needs the control device to obtain a free loop device.
  if (access("/dev/loop-control", R_OK | W_OK) != 0)
    return "needs /dev/loop-control for a loop device";
  return "";
}

std::string MountBtrfs(const std::string& image, const std::string& dir,
                       const std::string& subvolume) {
  // 128 MiB: near the smallest image mkfs.btrfs makes with its defaults; sparse.
  const std::string q = "'" + image + "'";
  const std::string d = "'" + dir + "'";
  // rm -f first, so any file already at image is replaced by a fresh sparse one before mkfs runs.
  std::string why = Run("mkfs.btrfs", "rm -f " + q + " && truncate -s 128M " + q +
                                          " && mkfs.btrfs -q " + q + " 2>&1");
  if (why.empty())
    why = Run("the loop mount", "mkdir -p " + d + " && mount -o loop " + q + " " + d + " 2>&1");
  if (why.empty())
    why = Run("btrfs subvolume create", "btrfs subvolume create '" + dir + "/" + subvolume +
                                            "' 2>&1 >/dev/null && chmod 755 " + d);
  return why;
}

std::string MountOverlay(const std::string& lower, const std::string& dir) {
  // The layers sit beside dir as suffixes: dir "/x/m" gives "/x/m.upper" and "/x/m.work".
  const std::string upper = dir + ".upper";
  const std::string work = dir + ".work";
  if (!KernelHas("overlay") && Shell(kPath + std::string("modprobe -n overlay"), nullptr, 10) != 0)
    return "the kernel has no overlayfs";
  return Run("the overlay mount", "mkdir -p '" + dir + "' '" + upper + "' '" + work +
                                      "' && mount -t overlay qv-overlay -o 'lowerdir=" + lower +
                                      ",upperdir=" + upper + ",workdir=" + work + "' '" + dir +
                                      "' 2>&1");
}

}  // namespace qvtest
