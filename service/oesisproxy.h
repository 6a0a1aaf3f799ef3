// The interface of the outside vendor's OESIS proxy libraries, as the service
// calls them: "libOesisProxy.so" and "libOesisProxyV4.so", loaded at run time
// and never linked.
//
// The proxy objects are reached through their table of virtual operations,
// so the order of the declarations below is the binary contract: slots 0 and
// 1 are the destructor pair (never called by the service), then the
// operations in slot order. Lists and texts are the platform's std::vector of
// std::string and NUL-terminated texts, so a library must be built against
// the same C++ standard library ABI as the service.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The log callback handed to the libraries; levels as the service's (0 E to 4 P).
using OesisLogFunc = void (*)(int level, const char* format, ...);

class OesisProxy {
 public:
  virtual ~OesisProxy() = default;                                 // slots 0, 1
  virtual bool Initialize(const char* libraryDir) = 0;             // slot 2
  virtual void Release() = 0;                                      // slot 3
  virtual bool CheckAntiVirus(std::vector<std::string>& fields) = 0;   // slot 4
  virtual bool CheckAntiSpyware(std::vector<std::string>& fields) = 0;  // slot 5
  virtual bool CheckFirewall(std::vector<std::string>& fields) = 0;    // slot 6
};

class OesisProxyV4 {
 public:
  virtual ~OesisProxyV4() = default;                               // slots 0, 1
  virtual bool Initialize(const char* libraryDir) = 0;             // slot 2
  // Class versions below 2: fields are the kind ("1" or "2"), then the
  // rule's parameter split at ",".
  virtual bool CheckLegacy(std::vector<std::string>& fields) = 0;  // slot 3
  virtual void Release() = 0;                                      // slot 4
  // Class version 2 and above: kind 1 anti-malware, 2 firewall.
  virtual bool Check(int32_t kind, const char* parameter) = 0;     // slot 5
};

// The entry points, looked up by these names.
extern "C" {
using NewOesisProxyFn = OesisProxy* (*)();
using DeleteOesisProxyFn = void (*)(OesisProxy*);
using SetOesisLogFuncFn = void (*)(OesisLogFunc);
using NewOesisProxyV4Fn = OesisProxyV4* (*)();
using DeleteOesisProxyV4Fn = void (*)(OesisProxyV4*);
using GetClassVersionV4Fn = int32_t (*)();
}
