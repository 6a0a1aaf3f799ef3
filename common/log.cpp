/*
 * Implements the process logger. One instance, made on first use, writes timestamped,
 * control-escaped messages to a private log file, or to stdout with a level prefix when no file is
 * open. Once the level is switched to LOG_P it also writes packets to a capture file in pcap
 * format. Every public entry takes a recursive mutex, so nested calls, such as SetLogLevel opening
 * the capture or WriteLocked calling Rotate, do not deadlock. At intervals the file size is
 * checked; an oversize file is renamed to ".old" and reopened empty with a fresh banner or capture
 * header, but only when not running as root.
 */
#include "common/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "common/vqclock.h"

// The logger's own messages go to this logger, not to the process-wide one.
#define SELFLOG(level, fmt, ...)                                                   \
  do {                                                                             \
    if ((level) <= GetLogLevel()) Write((level), "%s:%s - " fmt, __FILE_NAME__, __func__, ##__VA_ARGS__); \
  } while (0)

namespace {
// Indexed directly by level number; the static_assert keeps one letter for each level up to LOG_P.
const char* const kLevelLetters[] = {"E", "W", "I", "D", "P"};
static_assert(std::size(kLevelLetters) == LOG_P + 1);

// Local time with milliseconds; false when the local time cannot be had.
bool LocalNow(struct tm* out, long* millis) {
  struct timespec now;
  // The milliseconds come from the same realtime reading as the seconds, so both parts belong to
  // one instant; only localtime_r can fail.
  clock_gettime(CLOCK_REALTIME, &now);
  *millis = now.tv_nsec / 1000000;
  return localtime_r(&now.tv_sec, out) != nullptr;
}

unsigned long ThreadId() { return static_cast<unsigned long>(pthread_self()); }

// The whole formatted text of one message.
std::string FormatText(const char* fmt, va_list args) {
  // vsnprintf consumes a va_list, so the sizing pass runs on a copy and args stays usable for the
  // second pass. A needed length of 700 allocates 701 bytes for the terminator, then trims back to
  // 700.
  va_list measure;
  va_copy(measure, args);
  char small[512];
  const int needed = vsnprintf(small, sizeof(small), fmt, measure);
  va_end(measure);
  // A format error yields an empty message rather than failing the write.
  if (needed < 0) return std::string();
  if (static_cast<size_t>(needed) < sizeof(small)) return std::string(small, static_cast<size_t>(needed));
  std::string text(static_cast<size_t>(needed) + 1, '\0');
  vsnprintf(text.data(), text.size(), fmt, args);
  text.resize(static_cast<size_t>(needed));
  return text;
}
}  // namespace

std::string Logger::EscapeControls(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // C0 controls, DEL, and the C1 controls as UTF-8 encodes them (a console
    // takes U+009B as CSI as readily as ESC [).
    const bool c1 = c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9f;
    // Bytes of 0x80 and up pass unchanged except a C1 pair; everything else becomes \xNN, and a
    // pair such as c2 9b becomes \xc2\x9b, consuming both bytes.
    if (c >= 0x20 && c != 0x7f && !c1) {
      out += static_cast<char>(c);
      continue;
    }
    const auto hex = [&out](unsigned char b) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    };
    hex(c);
    if (c1) hex(static_cast<unsigned char>(text[++i]));
  }
  return out;
}

Logger& Logger::Instance() {
  // A function-local static: built on first use and destroyed at exit, whose destructor closes
  // both files.
  static Logger logger;
  return logger;
}

// Both sinks start as stderr, which the other methods treat as meaning no file is open.
Logger::Logger() : log_(stderr), capture_(stderr) {}

Logger::~Logger() { Close(); }

const char* Logger::LevelLetter(int level) {
  return (level >= LOG_E && level <= LOG_P) ? kLevelLetters[level] : "?";
}

FILE* Logger::OpenPrivate(const std::string& path, bool truncate, int* error) {
  // The log holds what the session did and the capture what the tunnel carried:
  // only the real user may read them, and a planted link must not redirect them.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND);
  // The mode applies only when open creates the file; the fchmod below also narrows an existing
  // file to 0600. O_NOFOLLOW makes the open fail on a symbolic link.
  int fd = open(path.c_str(), flags, 0600);
  if (fd < 0) {
    *error = errno;
    return nullptr;
  }
  fchmod(fd, 0600);
  FILE* stream = fdopen(fd, truncate ? "w" : "a");
  // On fdopen failure the descriptor is closed here, so a null return leaks nothing; error holds
  // errno from whichever call failed.
  if (!stream) {
    *error = errno;
    close(fd);
  }
  return stream;
}

void Logger::VConsoleLine(int level, bool escape, const char* fmt, va_list args) {
  std::string text = FormatText(fmt, args);
  if (escape) text = EscapeControls(text);
  if (text.size() > static_cast<size_t>(kConsoleMax)) text.resize(kConsoleMax);
  char line[kConsoleMax + 1];
  struct tm tm;
  long millis;
  if (LocalNow(&tm, &millis)) {
    // The whole line is cut to kConsoleMax characters, as the text was.
    if (snprintf(line, sizeof(line), "%04d-%02d-%02d %02d:%02d:%02d [%#lx] %s - %s",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                 ThreadId(), LevelLetter(level), text.c_str()) < 0)
      line[0] = '\0';
  } else {
    // Without a local time the line is just the already-cut text, with no timestamp or thread.
    snprintf(line, sizeof(line), "%s", text.c_str());
  }
  // On a timestamped line the level letter appears twice: as this prefix and inside line.
  fprintf(stdout, "%s: %s\n", LevelLetter(level), line);
  fflush(stdout);
}

void Logger::ConsoleLine(int level, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  VConsoleLine(level, true, fmt, args);
  va_end(args);
}

void Logger::Open(const char* title, int level, const char* path) {
  // The lock is recursive because SetLogLevel and WriteBanner below take it again on this thread.
  std::lock_guard<std::recursive_mutex> guard(lock_);
  title_ = title ? title : "";
  if (path) {
    path_ = path;
    int error = 0;
    // The old file is replaced only once the new one has opened; on failure logging stays where it
    // was and a warning goes to stdout.
    if (FILE* stream = OpenPrivate(path_, false, &error)) {
      if (log_ != stderr) fclose(log_);
      log_ = stream;
    } else {
      ConsoleLine(LOG_W, "logfile<%s> open-error<%s>", path_.c_str(), strerror(error));
    }
    // The level is applied only when a path is given; a null path just stores the title and writes
    // the banner.
    SetLogLevel(level);
    ConsoleLine(LOG_I, "Log Level[%s] @ %s", LevelLetter(level), IsOpen() ? path_.c_str() : "stderr");
  }
  WriteBanner();
}

void Logger::WriteBanner() {
  // The title is escaped here because WriteLines writes unescaped, which lets the banner's own
  // newlines through.
  WriteLines(LOG_I, "\n------------------------------------ %s ------------------------------------\n",
             EscapeControls(title_).c_str());
}

bool Logger::CountAndCheck() {
  // Post-increment: the check passes on the first call and then on every kSizeCheckEvery-th call;
  // with a value of 100 that is calls 1, 101 and 201.
  uint64_t old = counter_++;
  return old % kSizeCheckEvery == 0;
}

void Logger::WriteLocked(int level, bool escape, const char* fmt, va_list args) {
  // With no log file the message goes to stdout, keeping the caller's choice of escaping.
  if (!IsOpen()) {
    VConsoleLine(level, escape, fmt, args);
    return;
  }
  struct tm tm;
  long millis;
  if (LocalNow(&tm, &millis)) {
    // Each message begins with CR LF and its header, so messages are separated before, not after;
    // when local time fails the text follows with no header.
    fprintf(log_, "\r\n%04d-%02d-%02d %02d:%02d:%02d.%03ld [%#lx] %s - ", tm.tm_year + 1900,
            tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis, ThreadId(),
            LevelLetter(level));
  }
  // Escaping follows formatting, so control bytes coming from the arguments are caught too.
  const std::string text = escape ? EscapeControls(FormatText(fmt, args)) : FormatText(fmt, args);
  fwrite(text.data(), 1, text.size(), log_);
  fflush(log_);
  // Rotation is only for the unprivileged process: a root-owned generation
  // could not be written by the user afterwards.
  if (CountAndCheck() && MaxLogSizeExceeded(log_) && geteuid() != 0) Rotate();
}

void Logger::Write(int level, const char* fmt, ...) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  va_list args;
  va_start(args, fmt);
  WriteLocked(level, true, fmt, args);
  va_end(args);
}

// Like Write but unescaped, for callers whose own newlines and CR LF must reach the file, such as
// the banner and LogSslFailure.
void Logger::WriteLines(int level, const char* fmt, ...) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  va_list args;
  va_start(args, fmt);
  WriteLocked(level, false, fmt, args);
  va_end(args);
}

void Logger::SetLogLevel(int level) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // The switch is announced even when the level is unchanged. Entering LOG_P opens the capture
  // only if none is open, and leaving LOG_P keeps any capture file open.
  int old = level_.load(std::memory_order_relaxed);
  ConsoleLine(LOG_I, "Switching LogLevel [%s]-->[%s]", LevelLetter(old), LevelLetter(level));
  if (old == level) return;
  level_.store(level, std::memory_order_relaxed);
  if (level == LOG_P && capture_ == stderr) OpenCapture();
}

bool Logger::OpenCapture() {
  std::string cap = GetCapturePath();
  SELFLOG(LOG_D, "Starting PCap @ %s", cap.c_str());
  int error = 0;
  // The capture is truncated on every opening, so each one starts with a fresh header.
  FILE* stream = OpenPrivate(cap, true, &error);
  if (!stream) {
    ConsoleLine(LOG_W, "logfile<%s> open-error<%s>", cap.c_str(), strerror(error));
    return false;
  }
  capture_ = stream;
  WriteCaptureHeader();
  return true;
}

void Logger::WriteCaptureHeader() {
  // The 24-byte global header of the pcap format, written in host byte order with a snapshot
  // length of 1500.
  struct {
    uint32_t magic = 0xa1b2c3d4;
    uint16_t major = 2;
    uint16_t minor = 4;
    int32_t zone = 0;
    uint32_t accuracy = 0;
    uint32_t snaplen = 1500;
    uint32_t linktype = 101;  // raw IP
  } header;
  static_assert(sizeof(header) == 24);
  fwrite(&header, sizeof(header), 1, capture_);
  fflush(capture_);
}

void Logger::CapturePacket(const uint8_t* bytes, uint32_t length) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  SELFLOG(LOG_D, "Pkt[%#lx] LEN = %d", reinterpret_cast<unsigned long>(bytes), length);
  // Without a capture file the packets are dropped: standard error may be the
  // console of a daemon, and packets are not for the console.
  if (capture_ == stderr) return;
  // Each packet gets a pcap record header: seconds, microseconds, stored length and original
  // length, both equal since nothing is cut.
  struct timeval now;
  gettimeofday(&now, nullptr);
  uint32_t record[4] = {static_cast<uint32_t>(now.tv_sec), static_cast<uint32_t>(now.tv_usec),
                        length, length};
  fwrite(record, sizeof(record), 1, capture_);
  if (length) fwrite(bytes, 1, length, capture_);
  fflush(capture_);
  // Capture rotation goes through ReStartCap, which itself does nothing when running as root.
  if (CountAndCheck() && MaxLogSizeExceeded(capture_)) ReStartCap();
}

std::string Logger::FormatHexLine(const uint8_t* bytes, size_t count) {
  // 68 columns: 16 hex pairs 3 columns apart from column 0, a '*' at 50, up to 16 printable
  // characters from 51 ('.' for the rest) and a closing '*' at 67; a short final row leaves
  // blanks.
  std::string line(68, ' ');
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < count && i < 16; ++i) {
    line[3 * i] = kHex[bytes[i] >> 4];
    line[3 * i + 1] = kHex[bytes[i] & 0xf];
    line[51 + i] = (bytes[i] >= 32 && bytes[i] <= 126) ? static_cast<char>(bytes[i]) : '.';
  }
  line[50] = '*';
  line[67] = '*';
  return line;
}

void Logger::DumpHex(const uint8_t* bytes, uint32_t length) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  SELFLOG(LOG_D, "LEN = %d", length);
  // Rows of 16 bytes; a length of 40 gives rows at offsets 0, 16 and 32, the last holding 8 bytes.
  for (uint32_t off = 0; off < length; off += 16) {
    std::string line = FormatHexLine(bytes + off, std::min<uint32_t>(16, length - off));
    SELFLOG(LOG_D, "+%s", line.c_str());
  }
}

bool Logger::MaxLogSizeExceeded(FILE* stream) {
  // stderr is never sized, so nothing rotates while no file is open.
  if (stream == stderr) return false;
  struct stat st;
  if (fstat(fileno(stream), &st) != 0) {
    ConsoleLine(LOG_W, "logfile<%s%s> stat-error<%s>", path_.c_str(),
                stream == capture_ ? ".cap" : "", strerror(errno));
    // A failed fstat counts as too large, so the caller rotates and reopens the file.
    return true;
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxLogSize) {
    SELFLOG(LOG_D, "Size[%d]", static_cast<int>(st.st_size));
    return true;
  }
  return false;
}

void Logger::Rotate() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!IsOpen()) return;
  // The previous generation is kept as ".old", replacing any earlier one; if the reopen fails,
  // log_ stays stderr.
  std::string old = path_ + ".old";
  rename(path_.c_str(), old.c_str());
  fclose(log_);
  log_ = stderr;
  int error = 0;
  if (FILE* stream = OpenPrivate(path_, true, &error)) {
    log_ = stream;
  } else {
    ConsoleLine(LOG_W, "logfile<%s> reopen-error<%s>", path_.c_str(), strerror(error));
  }
  WriteBanner();
}

void Logger::ReStartCap() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // As for the log: a generation made by root the user could not write, and
  // the rename would act as root in the user's directory.
  if (capture_ == stderr || geteuid() == 0) return;
  std::string cap = GetCapturePath();
  SELFLOG(LOG_D, "Re-Starting PCap @ %s", cap.c_str());
  std::string old = cap + ".old";
  rename(cap.c_str(), old.c_str());
  fclose(capture_);
  capture_ = stderr;
  int error = 0;
  if (FILE* stream = OpenPrivate(cap, true, &error)) {
    capture_ = stream;
    WriteCaptureHeader();
  } else {
    ConsoleLine(LOG_W, "logfile<%s> reopen-error<%s>", cap.c_str(), strerror(error));
  }
}

void Logger::Close() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  SELFLOG(LOG_I, "Closing Log");
  if (log_ != stderr) fclose(log_);
  if (capture_ != stderr) fclose(capture_);
  log_ = stderr;
  capture_ = stderr;
}

void LogSslFailure(const char* file, const char* func, const char* call) {
  // Peeking leaves the OpenSSL error queue intact; errno is saved before the string calls can
  // change it.
  unsigned long first = ERR_peek_error();
  unsigned long last = ERR_peek_last_error();
  int saved = errno;
  char first_text[256], last_text[256];
  ERR_error_string_n(first, first_text, sizeof(first_text));
  ERR_error_string_n(last, last_text, sizeof(last_text));
  Logger::Instance().WriteLines(LOG_D,
                                "%s:%s - \"%s\" failed fErr<%d><%s>\r\nlErr<%d><%s>\r\nsyserror<%s> gerr<%d>",
                                file, func, call, static_cast<int>(first), first_text,
                                static_cast<int>(last), last_text, strerror(saved), saved);
}

bool LogThrottle::Count(uint64_t* count, uint64_t events) {
  // A new window starts on the first call or once windowNs_ has passed. At most perWindow_ calls
  // per window return true, each reporting the events since the last true return, suppressed ones
  // included; totals of 3 and then 10 report 3 and then 7.
  total_ += events;
  const int64_t now = VQClock::MonotonicCoarseNs();
  if (!written_ || now - windowStartNs_ >= windowNs_) {
    written_ = true;
    windowStartNs_ = now;
    inWindow_ = 0;
  }
  if (inWindow_ >= perWindow_) return false;
  ++inWindow_;
  *count = total_ - told_;
  told_ = total_;
  return true;
}
