// The process-wide application object: who runs the process, what the program
// is, where its files live, what the command line said, and the bracket of the
// effective user id (RestorePrivileges ... DropPrivileges).
#pragma once

#include <getopt.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

class AppUtil {
 public:
  // Continuation of DoFork/Daemonize: fork result, argument count, argument vector.
  using ForkFunc = void (*)(int32_t, int, char**);

  static AppUtil& Instance();

  AppUtil();
  AppUtil(const AppUtil&) = delete;
  AppUtil& operator=(const AppUtil&) = delete;

  void Init(const char* name, const char* version, int argc, char** argv);
  void ParseOpt(int argc, char** argv);
  // Parses the saved arguments again with the caller's options; true when one of
  // them was found, its argument (if any) in *out.
  bool GetArgOpt(std::string* out, const char* short_opts, const struct option* long_opts);
  int GetArgc() const { return static_cast<int>(args_.size()) - 1; }
  char** GetArgv() { return args_.data(); }

  // The effective-user-id bracket. Raising is one process-wide bracket: a raise
  // while another thread holds the bracket waits until that thread drops it.
  bool DropPrivileges();
  bool RestorePrivileges();

  int32_t DoFork(ForkFunc parent, ForkFunc child);
  // False on failure; does not return otherwise.
  bool Daemonize(ForkFunc parent, ForkFunc child);
  void GetDaemonArgv(std::vector<char*>* out) const;

  bool CreatePidFile(const char* path, int value);
  bool CreatePortFile(const char* path, const struct sockaddr* addr);
  bool IsPidFileAlive(const char* path);
  static bool UserExists(const char* name);

  // The program's own directory <app dir>/<program name>: created as the real
  // user when missing; empty when an existing one is not the real user's or is
  // writable by others (then nothing may be kept there).
  std::string GetProgramHome();

  // Fields read directly by the rest of the program.
  bool daemon = false;
  bool debug = false;
  bool fork = true;
  std::string appDir;
  std::string progDir = "./";
  std::string progPath;
  std::string progName;
  std::string version;
  uid_t savedEuid;
  std::string userName;
  std::string homeDir;
  std::string loginShell;
  std::string locale;
  uint32_t major = 0, minor = 0, build = 0;

 private:
  std::vector<char*> args_{nullptr};
  // The bracket belongs to one thread at a time, from RestorePrivileges to the
  // DropPrivileges that ends it.
  std::mutex bracketLock_;
  std::condition_variable bracketFree_;
  bool bracketHeld_ = false;
  pthread_t bracketOwner_{};
};

int64_t ReadIntFile(const char* path);
bool CreateIntFile(const char* path, unsigned int value);
void MakeDirs(const std::string& path);
// Creates a directory when missing (mode 0755), making missing parents first.
void MakeDir(const std::string& path);
