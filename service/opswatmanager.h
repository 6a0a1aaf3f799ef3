// OPSWATManager: loads the OESIS proxy libraries when a rule needs them,
// forwards the OPSWAT rule types to their proxy objects and unloads them at
// the end of every interrogation.
//
// Where the libraries come from: <base>/Common/library/OPSWAT, where base is
// the installation directory (the directory of the service's executable,
// else "/usr/local/Quorvane"), never a directory the user controls. A library
// is loaded only when every component of that path, from "/" down, is a
// directory owned by root (or the trusted owner a test names) that neither
// group nor others may write, and the library file itself is such a regular
// file; it is opened without following links, the loader opens the path
// checked while that descriptor stays open, and the object mapped must be the
// file of the descriptor (device and inode), else it is unloaded and refused.
//
// Held by value in the Evaluator. Main thread only; the libraries may call
// OesisLogFunc during any call into them. Nothing here raises the effective
// user id: the libraries run with the user's effective ids, but in a
// set-user-id install the saved uid stays root, so a library could regain
// root: the guard is that only root-owned libraries are loaded.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "service/oesisproxy.h"

struct Literal;

class OPSWATManager {
 public:
  static constexpr const char* kBaseStem = "libOesisProxy";
  static constexpr const char* kV4Stem = "libOesisProxyV4";
  static constexpr const char* kDefaultInstallDir = "/usr/local/Quorvane";

  // The installation directory of this process, owner root.
  OPSWATManager();
  // Another base directory and the one owner trusted besides root (tests).
  OPSWATManager(std::string baseDir, uid_t trustedOwner);
  // Logs "inited<%u - %u>", then UnInit.
  ~OPSWATManager();
  OPSWATManager(const OPSWATManager&) = delete;
  OPSWATManager& operator=(const OPSWATManager&) = delete;

  // Load the library and make its proxy when not yet done; whether the proxy
  // is ready. A failed load is tried again by the next call.
  bool Init();
  bool InitV4();
  // Releases and deletes the proxies and closes both libraries.
  void UnInit();
  void UnInitV4();
  // One rule of an OPSWAT type: its result is what the proxy answers; 0 when
  // the library is missing or does not initialise. True.
  bool EvaluateOpswat(Literal* rule);

  // The library log callback: formats into 1024 bytes and writes the text
  // verbatim at that level, without the usual prefix.
  static void OesisLogFunc(int level, const char* format, ...)
      __attribute__((format(printf, 2, 3)));

  std::string GetLibraryDir() const { return baseDir_ + "/Common/library/OPSWAT"; }
  bool IsLoaded() const { return baseLoaded_; }
  bool IsLoadedV4() const { return v4Loaded_; }
  int32_t GetClassVersionV4() const { return classVersionV4_; }

  // Opens path for the loader when it passes the ownership checks above:
  // the descriptor (O_PATH is not used: the loader must read it), or -1 with
  // the reason in *why. Exposed for tests.
  static int OpenTrusted(const std::string& dir, const std::string& file, uid_t trustedOwner,
                         std::string* why);

 private:
  // dlopen of a checked path; null with the reason logged. *fd is the
  // checked descriptor, open while the library is loaded.
  void* LoadLibrary(const std::string& file, int* fd);
  void PrepareDirs();
  bool EvaluateBase(Literal* rule, int slot);
  bool EvaluateV4(Literal* rule, int32_t kind);

  std::string baseDir_;
  uid_t trustedOwner_;

  bool baseLoaded_ = false;
  void* baseLibrary_ = nullptr;
  int baseFd_ = -1;
  OesisProxy* baseProxy_ = nullptr;
  DeleteOesisProxyFn baseDelete_ = nullptr;

  bool v4Loaded_ = false;
  int32_t classVersionV4_ = 0;
  void* v4Library_ = nullptr;
  int v4Fd_ = -1;
  OesisProxyV4* v4Proxy_ = nullptr;
  DeleteOesisProxyV4Fn v4Delete_ = nullptr;
};
