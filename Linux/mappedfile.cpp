#include "Linux/mappedfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <string>

#include "Linux/hostchange.h"
#include "common/log.h"
#include "common/uniquefd.h"

namespace {

// The next number in base at the front of text, then skips one separator when
// given; false when no number is there or the separator is missing.
template <typename T>
bool TakeNumber(std::string_view* text, int base, char separator, T* value) {
  const char* first = text->data();
  const char* last = first + text->size();
  auto [end, error] = std::from_chars(first, last, *value, base);
  if (error != std::errc() || end == first) return false;
  text->remove_prefix(static_cast<size_t>(end - first));
  if (separator == 0) return true;
  if (text->empty() || text->front() != separator) return false;
  text->remove_prefix(1);
  return true;
}

bool SkipField(std::string_view* text) {
  size_t at = text->find(' ');
  if (at == 0 || at == std::string_view::npos) return false;
  text->remove_prefix(at + 1);
  return true;
}

// The maps line of the mapping that holds address; false when none does or
// the maps cannot be read.
bool FindMapping(uintptr_t at, MapsLine* found) {
  FILE* maps = fopen("/proc/self/maps", "re");
  if (maps == nullptr) {
    VQLOG(LOG_W, "maps error<%s>", strerror(errno));
    return false;
  }
  bool hit = false;
  char* buffer = nullptr;
  size_t size = 0;
  for (ssize_t n; (n = getline(&buffer, &size, maps)) > 0;) {
    std::string_view line(buffer, static_cast<size_t>(n));
    if (line.back() == '\n') line.remove_suffix(1);
    MapsLine entry;
    if (!ParseMapsLine(line, &entry) || at < entry.start || at >= entry.end) continue;
    *found = entry;
    hit = true;
    break;
  }
  free(buffer);
  fclose(maps);
  return hit;
}

}  // namespace

bool ParseMapsLine(std::string_view line, MapsLine* out) {
  MapsLine read;
  if (!TakeNumber(&line, 16, '-', &read.start) || !TakeNumber(&line, 16, ' ', &read.end) ||
      !SkipField(&line) /* permissions */ || !SkipField(&line) /* offset */ ||
      !TakeNumber(&line, 16, ':', &read.major) || !TakeNumber(&line, 16, ' ', &read.minor) ||
      !TakeNumber(&line, 10, 0, &read.inode) || (!line.empty() && line.front() != ' ') ||
      read.end <= read.start)
    return false;
  *out = read;
  return true;
}

bool IsMappedFromFile(const void* address, int fd) {
  struct stat checked;
  if (fstat(fd, &checked) != 0) return false;
  MapsLine entry;
  if (!FindMapping(reinterpret_cast<uintptr_t>(address), &entry) || entry.inode == 0)
    return false;  // nothing mapped there, or no file's
  // The maps line names the inode's super block, which is not the device stat
  // gives on btrfs (one per subvolume, whose inode numbers repeat): only the
  // mapping's own file, examined as the descriptor was, tells them apart. The
  // kernel follows map_files links only for CAP_SYS_ADMIN (or
  // CAP_CHECKPOINT_RESTORE) in the initial user namespace; the name comes from
  // the numbers read above, and O_PATH reads nothing of the file.
  char link[64];
  snprintf(link, sizeof(link), "/proc/self/map_files/%" PRIxPTR "-%" PRIxPTR, entry.start,
           entry.end);
  UniqueFd mapped;
  int error = 0;
  {
    RaisedBracket raised;
    mapped.Reset(open(link, O_PATH | O_CLOEXEC));
    error = errno;
  }
  if (mapped.IsValid()) {
    struct stat sb;
    return fstat(mapped.Get(), &sb) == 0 && sb.st_dev == checked.st_dev &&
           sb.st_ino == checked.st_ino;
  }
  if (error != EPERM && error != EACCES) {
    VQLOG(LOG_W, "map_files<%s> error<%s>", link, strerror(error));
    return false;
  }
  // Without the capability only the maps line is left. Where its device is
  // not stat's (btrfs) the file is refused, never taken for another.
  VQLOG(LOG_D, "map_files<%s> error<%s>: the maps line decides", link, strerror(error));
  return entry.major == major(checked.st_dev) && entry.minor == minor(checked.st_dev) &&
         entry.inode == static_cast<uint64_t>(checked.st_ino);
}
