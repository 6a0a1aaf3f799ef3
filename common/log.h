// The process-wide diagnostic log with its optional raw-IP packet capture.
//
// Every diagnostic is one VQLOG call: the level is tested before anything is
// formatted, and the text starts with "<source file>:<function> - ".
// Until Open() succeeds, messages are console lines on standard output.
// All writers may run on any thread; a message is written as one unit.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

enum LogLevel : int32_t { LOG_E = 0, LOG_W = 1, LOG_I = 2, LOG_D = 3, LOG_P = 4 };

class Logger {
 public:
  static constexpr uint64_t kMaxLogSize = 8388608;  // rotate past this many bytes
  static constexpr uint64_t kSizeCheckEvery = 50;   // messages between size checks
  static constexpr int kConsoleMax = 3071;          // longest console line

  static Logger& Instance();
  // The cheap test every caller makes before formatting (no lock).
  static bool IsOn(int level) { return level <= Instance().level_.load(std::memory_order_relaxed); }

  Logger();
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Stores the title; with a path opens the log file (mode 0600, never through a
  // symbolic link) and applies the level; always writes the banner.
  void Open(const char* title, int level, const char* path);
  // Writes unconditionally: callers have tested the level. Every control
  // character of the formatted text (line breaks, ESC, DEL, the C1 controls)
  // is written as "\xNN": no text that came from outside can start a line of
  // its own or speak to a terminal.
  void Write(int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  // As Write, with the line breaks of the format kept: only for the program's
  // own fixed multi-line texts, whose arguments come from nobody outside.
  void WriteLines(int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  // text with its control characters written as "\xNN".
  static std::string EscapeControls(const std::string& text);
  void SetLogLevel(int level);
  int GetLogLevel() const { return level_.load(std::memory_order_relaxed); }
  // Appends one pcap record; dropped when no capture file is open.
  void CapturePacket(const uint8_t* bytes, uint32_t length);
  // Hex dump at level D, 16 bytes a line.
  void DumpHex(const uint8_t* bytes, uint32_t length);
  // True when the stream's file is larger than kMaxLogSize or cannot be examined.
  bool MaxLogSizeExceeded(FILE* stream);
  void Rotate();
  void ReStartCap();
  void Close();

  bool IsOpen() const { return log_ != stderr; }
  const std::string& GetPath() const { return path_; }
  std::string GetCapturePath() const { return path_ + ".cap"; }

  // One dump line for up to 16 bytes: exactly 68 characters.
  static std::string FormatHexLine(const uint8_t* bytes, size_t count);
  static const char* LevelLetter(int level);

 private:
  void WriteBanner();
  void WriteLocked(int level, bool escape, const char* fmt, va_list args);
  void ConsoleLine(int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  void VConsoleLine(int level, bool escape, const char* fmt, va_list args);
  bool OpenCapture();
  void WriteCaptureHeader();
  FILE* OpenPrivate(const std::string& path, bool truncate, int* error);
  bool CountAndCheck();

  FILE* log_;
  FILE* capture_;
  std::string title_;
  std::string path_;
  uint64_t counter_ = 0;
  std::atomic<int32_t> level_{LOG_I};
  std::recursive_mutex lock_;
};

#define VQLOG(level, fmt, ...)                                                           \
  do {                                                                                   \
    if (Logger::IsOn(level))                                                             \
      Logger::Instance().Write((level), "%s:%s - " fmt, __FILE_NAME__, __func__, ##__VA_ARGS__); \
  } while (0)

// The log line of an event that a peer can cause at will (one per forged
// or bad datagram or packet): written at most perWindow times a window
// (a second unless given), with the count of the events it stands for. One
// per line of text; used on its owner's thread.
class LogThrottle {
 public:
  explicit LogThrottle(uint32_t perWindow = 1, int64_t windowSec = 1)
      : perWindow_(perWindow), windowNs_(windowSec * 1000000000LL) {}
  // Counts `events` more. True when the line is due now (within the window's
  // allowance); *count then holds the events since the last line, these
  // included.
  bool Count(uint64_t* count, uint64_t events = 1);
  // Every event counted.
  uint64_t Total() const { return total_; }

 private:
  uint32_t perWindow_;
  int64_t windowNs_;
  uint32_t inWindow_ = 0;  // lines written since windowStartNs_
  int64_t windowStartNs_ = 0;
  bool written_ = false;
  uint64_t total_ = 0;
  uint64_t told_ = 0;  // total_ at the last line
};

// A failed OpenSSL call, in the one pattern the whole program uses (level D).
void LogSslFailure(const char* file, const char* func, const char* call);
#define VQLOG_SSL(call) \
  do { if (Logger::IsOn(LOG_D)) LogSslFailure(__FILE_NAME__, __func__, (call)); } while (0)
