/*
 * Starts the program in a fixed order: secure start-up settings, the application object with
 * privileges dropped before Init, an optional daemon start, the log under the program's home, and
 * then the service, whose Start result becomes the exit status.
 */
#include "service/QuorvaneConnect.h"

#include "common/apputil.h"
#include "common/log.h"
#include "common/securestart.h"
#include "service/QuorvaneConnectService.h"

void ParentCode(int32_t pid, int, char**) { VQLOG(LOG_D, "Child-PID<%ld>", static_cast<long>(pid)); }

void ChildCode(int32_t pid, int, char**) { VQLOG(LOG_D, "PID<%ld>", static_cast<long>(pid)); }

std::string& GetLogFilePath(std::string& out) {
  out = AppUtil::Instance().GetProgramHome();
  // An empty home leaves the path empty, which the caller treats as a start-up failure.
  if (out.empty()) return out;
  out += "/library";
  MakeDir(out);
  out += "/logs";
  MakeDir(out);
  const std::string& name = AppUtil::Instance().progName;
  // The file takes the program's name, or kProgramName when that name is empty.
  out += "/" + (name.empty() ? std::string(kProgramName) : name) + ".log";
  return out;
}

int QuorvaneConnectMain(int argc, char** argv) {
  // Before the application object, any library or any file.
  if (!SecureStart::Apply()) return kExitStartupFailed;
  AppUtil& app = AppUtil::Instance();
  app.DropPrivileges();
  app.Init(kProgramName, kProgramVersion, argc, argv);
  if (app.daemon && !app.Daemonize(ParentCode, ChildCode)) {
    VQLOG(LOG_W, "%s daemon failed...", kProgramName);
    return kExitDaemonFailed;
  }
  std::string title = std::string(kProgramName) + "(" + kProgramVersion + ")";
  std::string path;
  if (GetLogFilePath(path).empty()) {
    VQLOG(LOG_E, "%s cannot keep its files under <%s>, giving up", kProgramName, app.appDir.c_str());
    return kExitStartupFailed;
  }
  // Debug mode logs at LOG_D, otherwise at LOG_I.
  Logger::Instance().Open(title.c_str(), app.debug ? LOG_D : LOG_I, path.c_str());
  // Destroyed at exit, before the application object and the log.
  static QuorvaneConnectService service;
  int result = service.Start();
  VQLOG(LOG_D, "QuorvaneConnectService Done<%d>", result);
  return result;
}
