// The FILE rule: one file or the first match of a wildcard name, with its
// size, time and digest conditions.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "common/log.h"
#include "common/sslptr.h"
#include "common/uniquefd.h"
#include "logon/evaluator.h"

namespace {

// The eight fields are path, size operator, size, time operator, time, date, attribute and digest.
// Shorter params are padded with empty fields.
constexpr size_t kFileFields = 8;
// Bounds how often a directory read that ends with EOVERFLOW is retried before the scan gives up.
constexpr int kMaxOverflowRetries = 16;
constexpr int64_t kSecondsPerDay = 86400;

// An unknown or empty operator means equality.
bool Compare(const std::string& op, int64_t a, int64_t b) {
  if (op == ">") return a > b;
  if (op == ">=") return a >= b;
  if (op == "<") return a < b;
  if (op == "<=") return a <= b;
  if (op == "!=") return a != b;
  return a == b;
}

// Flips the direction for day-count dates. "==", "!=" and any other text pass through unchanged.
std::string ReverseOperator(const std::string& op) {
  if (op == ">") return "<";
  if (op == ">=") return "<=";
  if (op == "<") return ">";
  if (op == "<=") return ">=";
  return op;
}

// A whole unsigned decimal text up to max; false for anything else.
bool ReadSize(const std::string& text, uint64_t max, uint64_t* out) {
  *out = 0;
  // Empty text or any non-digit fails the whole text, unlike the leading-digit reading of version
  // parts: "1k" is refused.
  if (text.empty()) return false;
  for (char c : text) {
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (c < '0' || c > '9' || *out > (max - digit) / 10) {
      *out = 0;
      return false;
    }
    *out = *out * 10 + digit;
  }
  return true;
}

// A signed decimal number at *pos (optional sign, at least one digit, within
// [min, max]); *pos moves past it.
bool ReadInt(const std::string& text, size_t* pos, int64_t min, int64_t max, int64_t* out) {
  size_t i = *pos;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // A "-" is refused outright when min is not negative, so "-0" fails for hours.
  if (negative && min >= 0) return false;
  // The limit is the largest magnitude allowed: max for a positive number, and the size of min for
  // a negative one. It is formed as -(min+1)+1, so INT32_MIN gives 2147483648 without overflowing
  // a signed type.
  const uint64_t limit =
      negative ? static_cast<uint64_t>(-(min + 1)) + 1 : static_cast<uint64_t>(max);
  size_t digits = i;
  uint64_t value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    uint64_t digit = static_cast<uint64_t>(text[i++] - '0');
    // The digit > limit test keeps limit - digit from wrapping when the limit is below 9, as with
    // a maximum of 0.
    if (digit > limit || value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
  }
  // A sign with no digits, or no digits at all, fails and leaves *pos where it was.
  if (i == digits) return false;
  *out = negative ? (value == 0 ? 0 : -static_cast<int64_t>(value - 1) - 1)
                  : static_cast<int64_t>(value);
  // *pos moves only on success, so ReadTriple's separator check starts right after the digits.
  if (*out < min) return false;
  *pos = i;
  return true;
}

// Three numbers separated by sep, nothing else after them.
bool ReadTriple(const std::string& text, char sep, const int64_t (&min)[3],
                const int64_t (&max)[3], int64_t (&out)[3]) {
  // "12:30:05" gives {12, 30, 5}; "12:30" and "12:30:05Z" both fail, since all three numbers must
  // be present and nothing may follow them.
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    if (i > 0 && (pos >= text.size() || text[pos++] != sep)) return false;
    if (!ReadInt(text, &pos, min[i], max[i], &out[i])) return false;
  }
  return pos == text.size();
}

// Both helpers are applied to the reference and the file time together, so a component that could
// not be read drops out of the comparison.
void ClearTime(struct tm* t) { t->tm_hour = t->tm_min = t->tm_sec = 0; }
void FixedDay(struct tm* t) {
  t->tm_mday = 1;
  t->tm_mon = 0;
  t->tm_year = 0;
}
// timegm reads the fields as UTC, matching the gmtime_r calls; a failed conversion counts as 0.
int64_t ToSeconds(struct tm* t) {
  t->tm_isdst = 0;
  time_t s = timegm(t);
  return s == static_cast<time_t>(-1) ? 0 : static_cast<int64_t>(s);
}

// The time and date conditions (fields 3 to 5).
bool TimeMatches(const struct stat& sb, const std::vector<std::string>& fields) {
  const std::string& timeField = fields[4];
  const std::string& dateField = fields[5];
  std::string op = fields[3];
  // ref starts as the current UTC time and file as the file's modification time. The fields below
  // then overwrite parts of ref.
  time_t now = time(nullptr);
  struct tm ref{};
  struct tm file{};
  time_t mtime = sb.st_mtime;
  if (gmtime_r(&now, &ref) == nullptr || gmtime_r(&mtime, &file) == nullptr) return false;

  int64_t hms[3] = {0, 0, 0};
  // The seconds field allows 60 for a leap second.
  if (ReadTriple(timeField, ':', {0, 0, 0}, {23, 59, 60}, hms)) {
    ref.tm_hour = static_cast<int>(hms[0]);
    ref.tm_min = static_cast<int>(hms[1]);
    ref.tm_sec = static_cast<int>(hms[2]);
  } else {
    // An absent or unreadable time puts both sides at midnight, so only the dates decide.
    ClearTime(&ref);
    ClearTime(&file);
  }

  // A date without "d" is an absolute month/day/year; the month is stored less one and the year
  // less 1900. With no date at all, ref keeps today's date.
  if (!dateField.empty() && dateField.find('d') == std::string::npos) {
    int64_t mdy[3];
    if (ReadTriple(dateField, '/', {1, 1, 1900}, {12, 31, 9999}, mdy)) {
      ref.tm_mon = static_cast<int>(mdy[0] - 1);
      ref.tm_mday = static_cast<int>(mdy[1]);
      ref.tm_year = static_cast<int>(mdy[2] - 1900);
    } else {
      // An unreadable date moves both sides to the same fixed day, leaving only the time of day to
      // compare.
      FixedDay(&ref);
      FixedDay(&file);
    }
  } else if (!dateField.empty()) {
    size_t pos = 0;
    int64_t days = 0;
    bool aged = false;
    // The day count is the leading signed number; the "d" and anything after it are ignored.
    if (ReadInt(dateField, &pos, INT32_MIN, INT32_MAX, &days)) {
      // 64-bit arithmetic: ages beyond 24855 days must not wrap.
      int64_t back = days * kSecondsPerDay + ref.tm_hour * 3600LL + ref.tm_min * 60LL + ref.tm_sec;
      // ref becomes the instant that lies days whole days plus ref's time of day before now. That
      // time of day is the current one, the rule's time, or zero after ClearTime. With "3d" and no
      // time, back is 259200 seconds.
      time_t when = static_cast<time_t>(static_cast<int64_t>(now) - back);
      aged = gmtime_r(&when, &ref) != nullptr;
    }
    if (!aged) {
      FixedDay(&ref);
      FixedDay(&file);
    }
    // With the operator reversed, a ">" rule with "3d" is tested as file < ref, which holds when
    // the modification time is earlier than that instant.
    op = ReverseOperator(op);
  }
  return Compare(op, ToSeconds(&file), ToSeconds(&ref));
}

// The lower-case hex digest of a regular file. A link is followed, as the
// stat of the other conditions follows it: the rules run with the user's
// effective ids, so this reads only what the user could. Opened without
// blocking and checked on the descriptor, so that a FIFO or a device in the
// rule's path cannot stall the main thread.
bool HexDigest(const std::string& path, const char* digestName, std::string* hex,
               unsigned* length) {
  // Non-blocking open: a FIFO returns at once instead of waiting for a writer, and the S_ISREG
  // test on the descriptor then refuses it.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat sb;
  if (!fd.IsValid() || fstat(fd.Get(), &sb) != 0 || !S_ISREG(sb.st_mode)) {
    // A descriptor that opened but is not a regular file is logged as EINVAL.
    VQLOG(LOG_W, "fopen error<%s>", strerror(fd.IsValid() ? EINVAL : errno));
    return false;
  }
  const EVP_MD* md = EVP_get_digestbyname(digestName);
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  // An unknown digest name or a failed setup gives no digest.
  if (md == nullptr || !ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return false;
  uint8_t buffer[16384];
  for (;;) {
    ssize_t got = read(fd.Get(), buffer, sizeof(buffer));
    // A read interrupted by a signal is retried rather than treated as a failure.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer, static_cast<size_t>(got)) != 1) return false;
  }
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) return false;
  // Two lower-case hex digits per byte; *length is the byte count (16 for MD5, 20 for SHA-1), half
  // the text length.
  static const char kHex[] = "0123456789abcdef";
  hex->clear();
  for (unsigned i = 0; i < size; ++i) {
    *hex += kHex[digest[i] >> 4];
    *hex += kHex[digest[i] & 15];
  }
  *length = size;
  return true;
}

bool DigestMatches(const std::string& path, const std::string& wanted) {
  std::string hex;
  unsigned length = 0;
  // The wanted value may be MD5 or SHA-1 hex in either case. MD5 is tried first, and SHA-1 only
  // when it does not match, which reads the file a second time.
  if (HexDigest(path, "MD5", &hex, &length)) {
    bool found = strcasecmp(hex.c_str(), wanted.c_str()) == 0;
    VQLOG(LOG_D, "fileMd5[%s - %u] found[%u]", hex.c_str(), length, found ? 1u : 0u);
    if (found) return true;
  }
  if (!HexDigest(path, "SHA1", &hex, &length)) return false;
  bool found = strcasecmp(hex.c_str(), wanted.c_str()) == 0;
  VQLOG(LOG_D, "fileSha[%s - %u] found[%u]", hex.c_str(), length, found ? 1u : 0u);
  return found;
}

bool CheckFile(const std::string& path, const std::vector<std::string>& fields) {
  struct stat sb;
  // stat follows links; anything other than a regular file fails the rule.
  if (stat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) {
    VQLOG(LOG_D, "stat error[%s]", strerror(errno != 0 ? errno : EINVAL));
    return false;
  }
  if (!fields[2].empty()) {
    uint64_t size = 0;
    // An unreadable size is logged and the file is compared against 0.
    if (!ReadSize(fields[2], INT64_MAX, &size))
      VQLOG(LOG_D, "strtoull hr error<%s>", strerror(ERANGE));
    // With operator ">" and size "1024", a file passes only when it is larger than 1024 bytes.
    if (!Compare(fields[1], static_cast<int64_t>(sb.st_size), static_cast<int64_t>(size)))
      return false;
  }
  // Time is checked only when the time or the date field is set; an operator alone is ignored.
  if ((!fields[4].empty() || !fields[5].empty()) && !TimeMatches(sb, fields)) return false;
  // The attribute field is logged but never tested.
  if (!fields[6].empty()) VQLOG(LOG_D, "Skipping attrib[%s]", fields[6].c_str());
  // The digest, which reads the whole file, runs only after the other conditions have passed.
  if (!fields[7].empty()) return DigestMatches(path, fields[7]);
  return true;
}

}  // namespace

// "*.LOG" against "a.log": the star is saved, "." fails on "a", the star takes "a", and the rest
// matches without regard to case.
bool Evaluator::WildcardMatch(const std::string& pattern, const std::string& name) {
  // Greedy match with one back-track point: at most |pattern| x |name| steps.
  size_t p = 0, n = 0;
  size_t starP = std::string::npos, starN = 0;
  while (n < name.size()) {
    // Each "*" replaces the saved back-track point, so only the most recent star is ever retried.
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (p < pattern.size() &&
               (pattern[p] == '?' ||
                tolower(static_cast<unsigned char>(pattern[p])) ==
                    tolower(static_cast<unsigned char>(name[n])))) {
      ++p;
      ++n;
    } else if (starP != std::string::npos) {
      // On a mismatch, the last star absorbs one more name character and matching restarts just
      // after it.
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars match nothing, so an empty name matches "" and "*".
  return p == pattern.size();
}

bool Evaluator::EvaluateFileInternal(const std::string& path,
                                     const std::vector<std::string>& fields) {
  // errno is cleared so that CheckFile's log reports this file's error and not an earlier one.
  errno = 0;
  bool result = CheckFile(path, fields);
  VQLOG(LOG_D, "File[%s --> %u]", path.c_str(), result ? 1u : 0u);
  return result;
}

bool Evaluator::EvaluateFile(Literal* rule) {
  std::vector<std::string> fields = SplitFields(rule->param, ',');
  if (fields.size() < kFileFields) fields.resize(kFileFields);
  std::string path = fields[0];
  ExpandEnvPath(&path);
  // The wildcard position is the first "?" or, when there is none, the first "*"; the directory is
  // cut at the last "/" before it.
  size_t wildcard = path.find('?');
  if (wildcard == std::string::npos) wildcard = path.find('*');
  if (wildcard == std::string::npos) {
    // Without a wildcard, the path is checked as one file. A wildcard path with no "/" reaches
    // neither branch, and the result stays false.
    rule->result = EvaluateFileInternal(path, fields);
  } else if (size_t slash = path.rfind('/', wildcard); slash != std::string::npos) {
    // The appliance's name is a shell-style pattern for the entries of one
    // directory; it is never compiled as a regular expression.
    std::string dir = path.substr(0, slash);
    std::string pattern = path.substr(slash + 1);
    // A pattern that still holds "/" would span directories, so no listing is opened and the
    // result stays false.
    DIR* listing = pattern.find('/') == std::string::npos ? opendir(dir.c_str()) : nullptr;
    if (listing == nullptr) {
      VQLOG(LOG_D, "opendir error<%s>", strerror(errno != 0 ? errno : ENOENT));
    } else {
      int overflows = 0;
      for (;;) {
        // errno is cleared so that a null entry can be told apart: end of listing leaves it at 0,
        // a read error sets it.
        errno = 0;
        struct dirent* entry = readdir(listing);
        if (entry == nullptr) {
          // EOVERFLOW is retried up to 15 times before the scan stops.
          if (errno == EOVERFLOW && ++overflows < kMaxOverflowRetries) continue;
          if (errno != 0) VQLOG(LOG_D, "readdir error<%s>", strerror(errno));
          break;
        }
        // Only entries reported as regular files are tried; entries of type DT_UNKNOWN are
        // skipped.
        if (entry->d_type != DT_REG || !WildcardMatch(pattern, entry->d_name)) continue;
        std::string candidate = dir + "/" + entry->d_name;
        rule->result = EvaluateFileInternal(candidate, fields);
        // The first candidate that passes every condition ends the scan. Otherwise the result is
        // the last candidate's false.
        if (rule->result) {
          VQLOG(LOG_D, "wild-card-match file<%s>", candidate.c_str());
          break;
        }
      }
      closedir(listing);
    }
  }
  VQLOG(LOG_D, "found<%u>", rule->result ? 1u : 0u);
  return true;
}
