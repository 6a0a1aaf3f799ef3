#include "Linux/mappedfile.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <string>

#include "common/log.h"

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
  struct stat sb;
  if (fstat(fd, &sb) != 0) return false;
  FILE* maps = fopen("/proc/self/maps", "re");
  if (maps == nullptr) {
    VQLOG(LOG_W, "maps error<%s>", strerror(errno));
    return false;
  }
  const auto at = reinterpret_cast<uintptr_t>(address);
  bool same = false;
  char* buffer = nullptr;
  size_t size = 0;
  for (ssize_t n; (n = getline(&buffer, &size, maps)) > 0;) {
    std::string_view line(buffer, static_cast<size_t>(n));
    if (line.back() == '\n') line.remove_suffix(1);
    MapsLine entry;
    if (!ParseMapsLine(line, &entry) || at < entry.start || at >= entry.end) continue;
    same = entry.major == major(sb.st_dev) && entry.minor == minor(sb.st_dev) &&
           entry.inode == static_cast<uint64_t>(sb.st_ino);
    break;
  }
  free(buffer);
  fclose(maps);
  return same;
}
