// VnHal: the machine's hardware UUID from the HAL daemon over the system
// D-Bus. Neither HAL nor D-Bus is linked: "libhal.so.1" is loaded at run time
// and its entry points (the D-Bus ones included) are looked up in it. Without
// the library, Open fails with a warning and the machine serial has one
// source less. Main thread only; made, used and destroyed within one query.
#pragma once

#include <string>

class VnHal {
 public:
  VnHal();
  ~VnHal();  // closes
  VnHal(const VnHal&) = delete;
  VnHal& operator=(const VnHal&) = delete;

  // Loads the library and all fifteen entry points; true when loaded (also
  // when it already was).
  bool Open();
  // The property "system.hardware.uuid" of "/org/freedesktop/Hal/devices/computer".
  bool GetSytemUUID(std::string* out);
  void Close();
  bool IsLoaded() const { return loaded_; }

  // Test seam: the library dlopen loads ("" restores "libhal.so.1").
  static void SetLibraryName(const std::string& name);

 private:
  // D-Bus's error record, laid out as libdbus declares it, with room to spare.
  struct DBusErrorRec {
    const char* name;
    const char* message;
    unsigned int bits;
    void* padding;
    char spare[64];
  };
  using ErrorInitFn = void (*)(DBusErrorRec*);
  using ErrorFreeFn = void (*)(DBusErrorRec*);
  using ErrorIsSetFn = unsigned int (*)(const DBusErrorRec*);
  using BusGetFn = void* (*)(int, DBusErrorRec*);
  using ConnUnrefFn = void (*)(void*);
  using CtxNewFn = void* (*)();
  using CtxSetConnFn = unsigned int (*)(void*, void*);
  using CtxInitFn = unsigned int (*)(void*, DBusErrorRec*);
  using CtxShutdownFn = unsigned int (*)(void*, DBusErrorRec*);
  using CtxFreeFn = unsigned int (*)(void*);
  using DevExistsFn = unsigned int (*)(void*, const char*, DBusErrorRec*);
  using PropExistsFn = unsigned int (*)(void*, const char*, const char*, DBusErrorRec*);
  using PropTypeFn = int (*)(void*, const char*, const char*, DBusErrorRec*);
  using PropStringFn = char* (*)(void*, const char*, const char*, DBusErrorRec*);
  using FreeStringFn = void (*)(char*);

  bool loaded_ = false;
  void* handle_ = nullptr;
  ErrorInitFn errorInit_ = nullptr;
  ErrorFreeFn errorFree_ = nullptr;
  ErrorIsSetFn errorIsSet_ = nullptr;
  BusGetFn busGet_ = nullptr;
  ConnUnrefFn connUnref_ = nullptr;
  CtxNewFn ctxNew_ = nullptr;
  CtxSetConnFn ctxSetConn_ = nullptr;
  CtxInitFn ctxInit_ = nullptr;
  CtxShutdownFn ctxShutdown_ = nullptr;
  CtxFreeFn ctxFree_ = nullptr;
  DevExistsFn devExists_ = nullptr;
  PropExistsFn propExists_ = nullptr;
  PropTypeFn propType_ = nullptr;
  PropStringFn propString_ = nullptr;
  FreeStringFn freeString_ = nullptr;
};
