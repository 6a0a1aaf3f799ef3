/*
 * Brings libcurl's global state up and down once per process and records in an atomic flag whether
 * it is ready.
 */
#include "common/vqcurl.h"

#include <curl/curl.h>

#include <atomic>

#include "common/log.h"
#include "common/vqssl.h"

namespace {
std::atomic<bool> gCurlReady{false};
}

bool VQCurl::Initialize() {
  CURLcode code = curl_global_init(CURL_GLOBAL_NOTHING);
  // Ready only on CURLE_OK.
  gCurlReady.store(code == CURLE_OK, std::memory_order_release);
  bool ready = IsReady();
  VQLOG(LOG_I, "Intializing Curl[%s] code[%d - %u]", curl_version_info(CURLVERSION_NOW)->version,
        static_cast<int>(code), ready);
  return ready;
}

void VQCurl::UnInitialize() {
  bool ready = IsReady();
  VQLOG(LOG_D, "inited<%u>", ready);
  if (ready) {
    curl_global_cleanup();
    gCurlReady.store(false, std::memory_order_release);
  }
  // The TLS layer is ended even when libcurl was never ready.
  VQSsl::UnInitialize();
}

bool VQCurl::IsReady() { return gCurlReady.load(std::memory_order_acquire); }
