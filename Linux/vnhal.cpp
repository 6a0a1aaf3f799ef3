/*
 * Reads the hardware UUID through HAL without linking HAL or D-Bus. Open dlopens the library,
 * whose name is held in a mutex-guarded global, and fills fifteen function-pointer members with
 * dlsym; any missing symbol unloads everything again. GetSytemUUID connects to the system bus,
 * builds and initializes a HAL context, checks the computer device and its UUID property, copies
 * the string, and then tears down what it made in reverse order. Close unloads the library and
 * clears every pointer, so loaded_ is the only check a query needs.
 */
#include "Linux/vnhal.h"

#include <dlfcn.h>

#include <cstring>
#include <mutex>

#include "common/log.h"

namespace {
constexpr const char* kDefaultLibrary = "libhal.so.1";
constexpr const char* kComputer = "/org/freedesktop/Hal/devices/computer";
constexpr const char* kUuidKey = "system.hardware.uuid";
constexpr int kSystemBus = 1;
constexpr int kTypeString = 115;  // 's'

// Guards g_libraryName, which SetLibraryName may change while Open reads it.
std::mutex g_nameLock;
std::string g_libraryName = kDefaultLibrary;

std::string LibraryName() {
  std::lock_guard<std::mutex> guard(g_nameLock);
  return g_libraryName;
}
}  // namespace

void VnHal::SetLibraryName(const std::string& name) {
  std::lock_guard<std::mutex> guard(g_nameLock);
  g_libraryName = name.empty() ? kDefaultLibrary : name;
}

VnHal::VnHal() = default;

VnHal::~VnHal() { Close(); }

bool VnHal::Open() {
  if (loaded_) return true;
  const std::string lib = LibraryName();
  handle_ = dlopen(lib.c_str(), RTLD_LAZY);
  if (handle_ == nullptr) {
    const char* err = dlerror();
    VQLOG(LOG_W, "Open hallib<%s> call<%s> error<%s>", lib.c_str(), "dlopen", err ? err : "Unknow");
    return false;
  }
  // Clears any pending dlerror text so that a later dlerror reports the failing dlsym of this
  // load.
  dlerror();
  struct Entry {
    const char* name;
    void** slot;
  };
  const Entry entries[] = {
      {"dbus_error_init", reinterpret_cast<void**>(&errorInit_)},
      {"dbus_error_free", reinterpret_cast<void**>(&errorFree_)},
      {"dbus_error_is_set", reinterpret_cast<void**>(&errorIsSet_)},
      {"dbus_bus_get", reinterpret_cast<void**>(&busGet_)},
      {"dbus_connection_unref", reinterpret_cast<void**>(&connUnref_)},
      {"libhal_ctx_new", reinterpret_cast<void**>(&ctxNew_)},
      {"libhal_ctx_set_dbus_connection", reinterpret_cast<void**>(&ctxSetConn_)},
      {"libhal_ctx_init", reinterpret_cast<void**>(&ctxInit_)},
      {"libhal_ctx_shutdown", reinterpret_cast<void**>(&ctxShutdown_)},
      {"libhal_ctx_free", reinterpret_cast<void**>(&ctxFree_)},
      {"libhal_device_exists", reinterpret_cast<void**>(&devExists_)},
      {"libhal_device_property_exists", reinterpret_cast<void**>(&propExists_)},
      {"libhal_device_get_property_type", reinterpret_cast<void**>(&propType_)},
      {"libhal_device_get_property_string", reinterpret_cast<void**>(&propString_)},
      {"libhal_free_string", reinterpret_cast<void**>(&freeString_)},
  };
  // Keeps the table and the member list in step: adding an entry point means updating this count.
  static_assert(std::size(entries) == 15, "fifteen entry points");
  for (const Entry& e : entries) {
    *e.slot = dlsym(handle_, e.name);
    // A null symbol is taken as missing; Close then drops the handle and the pointers already
    // filled.
    if (*e.slot == nullptr) {
      const char* err = dlerror();
      std::string step = std::string("dlsym ") + e.name;
      VQLOG(LOG_W, "Open hallib<%s> call<%s> error<%s>", lib.c_str(), step.c_str(),
            err ? err : "Unknow");
      Close();
      return false;
    }
  }
  loaded_ = true;
  return true;
}

void VnHal::Close() {
  // dlclose runs only when a handle is held, so calling Close again or before Open only clears
  // fields.
  if (handle_ != nullptr) dlclose(handle_);
  handle_ = nullptr;
  loaded_ = false;
  errorInit_ = nullptr;
  errorFree_ = nullptr;
  errorIsSet_ = nullptr;
  busGet_ = nullptr;
  connUnref_ = nullptr;
  ctxNew_ = nullptr;
  ctxSetConn_ = nullptr;
  ctxInit_ = nullptr;
  ctxShutdown_ = nullptr;
  ctxFree_ = nullptr;
  devExists_ = nullptr;
  propExists_ = nullptr;
  propType_ = nullptr;
  propString_ = nullptr;
  freeString_ = nullptr;
}

bool VnHal::GetSytemUUID(std::string* out) {
  if (!loaded_) return false;
  DBusErrorRec err;
  memset(&err, 0, sizeof(err));
  errorInit_(&err);
  const char* step = nullptr;
  void* conn = busGet_(kSystemBus, &err);
  void* ctx = nullptr;
  bool ok = false;
  // Each failing step names itself; the clean-up below undoes what was made.
  bool shutdown = false;
  // do/while(false) lets each failing step break to the shared clean-up below with step naming it;
  // a break without step (no computer device, unhandled type) logs nothing further below.
  do {
    if (conn == nullptr) {
      step = "dbus_bus_get con failed";
      break;
    }
    ctx = ctxNew_();
    if (ctx == nullptr) {
      step = "hal ctx_new failed";
      break;
    }
    if (!ctxSetConn_(ctx, conn)) {
      step = "ctx_set_dbus_connection failed";
      break;
    }
    if (!ctxInit_(ctx, &err)) {
      step = "ctx_init failed, hald not running ?";
      break;
    }
    // From here on the context is initialized, so clean-up must shut it down before freeing it.
    shutdown = true;
    if (!devExists_(ctx, kComputer, &err)) break;
    int type = 0;
    if (!propExists_(ctx, kComputer, kUuidKey, &err) ||
        (type = propType_(ctx, kComputer, kUuidKey, &err)) == 0) {
      step = "Invalid hal property type";
      break;
    }
    if (type != kTypeString) {
      VQLOG(LOG_W, "Unhandled hal property type<%u>", static_cast<unsigned>(type));
      break;
    }
    char* value = propString_(ctx, kComputer, kUuidKey, &err);
    if (value == nullptr) {
      step = "device_get_property_string null";
      break;
    }
    *out = value;
    VQLOG(LOG_D, "Got sysuuid len<%u>", static_cast<unsigned>(out->size()));
    freeString_(value);
    ok = true;
  } while (false);
  if (step != nullptr) {
    if (errorIsSet_(&err)) {
      VQLOG(LOG_W, "%s error<%s: %s>", step, err.name ? err.name : "", err.message ? err.message : "");
    } else {
      VQLOG(LOG_W, "%s", step);
    }
  }
  // The error record is freed only when set, after the step log above has read it.
  if (errorIsSet_(&err)) errorFree_(&err);
  if (ctx != nullptr) {
    if (shutdown) {
      // A fresh record is used for the shutdown call, since err may already be freed.
      DBusErrorRec e2;
      memset(&e2, 0, sizeof(e2));
      errorInit_(&e2);
      ctxShutdown_(ctx, &e2);
      if (errorIsSet_(&e2)) errorFree_(&e2);
    }
    ctxFree_(ctx);
  }
  // The connection is released last, after the context that used it.
  if (conn != nullptr) connUnref_(conn);
  return ok;
}
