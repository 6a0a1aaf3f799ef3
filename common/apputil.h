// The process-wide application object: who runs the process, what the program
// is, where its files live, what the command line said, and the bracket of the
// effective user id (RestorePrivileges ... DropPrivileges).
#pragma once

#include <getopt.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>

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

  // The effective-user-id bracket, for the calling thread only: the kernel keeps
  // credentials per thread, so one thread's bracket never raises another
  // thread. RestorePrivileges raises the thread to the saved ids (a second
  // raise changes nothing); DropPrivileges returns it to the real user's ids,
  // whatever was raised before (brackets are not counted). The first
  // DropPrivileges of a set-user-id process remembers the ids it gives up.
  // Nothing else in the process may call glibc's set*id functions after that
  // start-up drop: they change every thread.
  bool DropPrivileges();
  bool RestorePrivileges();
  // The calling thread's effective ids become the real user's; aborts when the
  // kernel refuses. Every new thread calls it first, so that a thread started
  // from inside a bracket does not inherit root.
  static bool DropThreadPrivileges();

  int32_t DoFork(ForkFunc parent, ForkFunc child);
  // False on failure; does not return otherwise.
  bool Daemonize(ForkFunc parent, ForkFunc child);
  // Argument 0 and the options ParseOpt found, each as one element ("-d",
  // "--nofork", "--app-dir=DIR", "--port=PORT", other parts' long options as
  // given), then the operands; never the daemon option. The texts live as long
  // as this object.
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
  gid_t savedEgid;
  std::string userName;
  std::string homeDir;
  std::string loginShell;
  std::string locale;
  uint32_t major = 0, minor = 0, build = 0;

 private:
  std::vector<char*> args_{nullptr};
  std::vector<std::string> daemonArgs_;
};

int64_t ReadIntFile(const char* path);
bool CreateIntFile(const char* path, unsigned int value);
void MakeDirs(const std::string& path);
// Creates a directory when missing (mode 0755), making missing parents first.
void MakeDir(const std::string& path);
