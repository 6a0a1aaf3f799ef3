// The process-wide set-up and tear-down of the HTTP library (libcurl).
//
// Initialize runs once on the main thread after the TLS layer is up;
// UnInitialize once at the end of the service, and it also ends the TLS layer.
// The HTTP requests and the proxy traversal test IsReady before they use the
// library.
#pragma once

class VQCurl {
 public:
  // The library's global set-up with no flags; answers the library-ready flag.
  static bool Initialize();
  // The library's clean-up when it was set up, then VQSsl::UnInitialize.
  static void UnInitialize();
  static bool IsReady();
};
