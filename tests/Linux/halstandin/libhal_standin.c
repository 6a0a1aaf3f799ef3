/* A stand-in for libhal.so.1 (and the D-Bus calls the service looks up in
 * it), for the tests of the HAL system-UUID reader. QV_HAL_MODE picks a
 * failure: nobus, noinit, nodevice, inttype, nullstr; unset = success. */
#include <stdlib.h>
#include <string.h>

/* Only name and message are touched; a non-null name marks the error as set. */
typedef struct {
  const char* name;
  const char* message;
  unsigned int bits;
  void* padding;
} DBusError;

/* Each counter rises when a connection or context is made and falls when it is released. Their
   addresses serve as the handles. */
static int counter_conn, counter_ctx;

/* True only for an exact match of the variable. */
static int Mode(const char* m) {
  const char* v = getenv("QV_HAL_MODE");
  return v && strcmp(v, m) == 0;
}

void dbus_error_init(DBusError* e) { e->name = NULL; e->message = NULL; }
void dbus_error_free(DBusError* e) { e->name = NULL; e->message = NULL; }
unsigned int dbus_error_is_set(const DBusError* e) { return e->name != NULL; }
void* dbus_bus_get(int type, DBusError* e) {
  /* Only bus type 1 succeeds. */
  if (type != 1 || Mode("nobus")) {
    e->name = "org.freedesktop.DBus.Error.NoServer";
    e->message = "no system bus";
    return NULL;
  }
  ++counter_conn;
  return &counter_conn;
}
/* Only the counter's own address decrements, so a foreign pointer leaves the count unchanged. */
void dbus_connection_unref(void* c) { if (c == &counter_conn) --counter_conn; }
void* libhal_ctx_new(void) { ++counter_ctx; return &counter_ctx; }
/* Non-zero only when both handles are non-null. */
unsigned int libhal_ctx_set_dbus_connection(void* ctx, void* conn) { return ctx && conn; }
unsigned int libhal_ctx_init(void* ctx, DBusError* e) {
  (void)ctx;
  if (Mode("noinit")) { e->name = "org.freedesktop.Hal.Error"; e->message = "hald gone"; return 0; }
  return 1;
}
unsigned int libhal_ctx_shutdown(void* ctx, DBusError* e) { (void)ctx; (void)e; return 1; }
unsigned int libhal_ctx_free(void* ctx) { if (ctx == &counter_ctx) --counter_ctx; return 1; }
unsigned int libhal_device_exists(void* ctx, const char* udi, DBusError* e) {
  (void)ctx; (void)e;
  /* Only the computer device exists, and never in "nodevice" mode. */
  return !Mode("nodevice") && strcmp(udi, "/org/freedesktop/Hal/devices/computer") == 0;
}
unsigned int libhal_device_property_exists(void* ctx, const char* udi, const char* key, DBusError* e) {
  (void)ctx; (void)udi; (void)e;
  return strcmp(key, "system.hardware.uuid") == 0;
}
int libhal_device_get_property_type(void* ctx, const char* udi, const char* key, DBusError* e) {
  (void)ctx; (void)udi; (void)key; (void)e;
  /* "inttype" mode reports a different type code from the normal one. */
  return Mode("inttype") ? 105 : 115;
}
char* libhal_device_get_property_string(void* ctx, const char* udi, const char* key, DBusError* e) {
  (void)ctx; (void)udi; (void)key; (void)e;
  /* The string carries leading spaces and a trailing newline. It comes from strdup, matching the
     free in libhal_free_string. */
  return Mode("nullstr") ? NULL : strdup("  hal-uuid-0042\n");
}
void libhal_free_string(char* s) { free(s); }
/* Both counters return to 0 when every made object was released. */
int qv_hal_standin_leaks(void) { return counter_conn + counter_ctx; }
