// Which file a mapping of this process comes from: lets a loader check that
// the object it mapped is the file it checked.
#pragma once

#include <cstdint>
#include <string_view>

// One line of /proc/<pid>/maps: the address range and the file's device and
// inode (0:0 and 0 for anonymous mappings).
struct MapsLine {
  uintptr_t start = 0;
  uintptr_t end = 0;
  unsigned major = 0;
  unsigned minor = 0;
  uint64_t inode = 0;
};

// Reads "start-end perms offset major:minor inode [path]"; false (out
// unchanged) for a line that does not read so.
bool ParseMapsLine(std::string_view line, MapsLine* out);

// Whether the mapping of this process that holds address comes from the file
// open at fd: the mapping's own file (/proc/self/map_files, opened inside a
// raised bracket of the calling thread) has the device and inode that fstat
// gives for fd. Where the kernel refuses that link (no privilege to raise),
// the device and inode of the maps line decide, which on btrfs never match.
// False when no mapping holds address, the maps cannot be read or fd cannot
// be examined.
bool IsMappedFromFile(const void* address, int fd);
