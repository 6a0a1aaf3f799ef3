// Fetches one URL into one file with a GET through HttpRequest, pumping the
// caller's own poller until the transfer is over.
//
// The body goes to a temporary file created beside the target (O_EXCL,
// O_NOFOLLOW) and replaces the target only when the transfer completed with
// status 200; every failure removes the temporary file and the target. A file
// that was already at the path never counts as a result.
//
// Threads: a download runs entirely on the calling thread; the poller must be
// that thread's own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/http.h"

class VQPoller;

class VQDownloader : public HttpHandler {
 public:
  // A new GET request for url with this downloader as owner; callers may
  // adjust it (GetRequest) before Download.
  VQDownloader(VQPoller* poller, const std::string& url, const std::string& path);
  // Deletes the request, closes and removes an unfinished temporary file.
  ~VQDownloader() override;
  VQDownloader(const VQDownloader&) = delete;
  VQDownloader& operator=(const VQDownloader&) = delete;

  // Runs the download: true when it completed and the file at the path is not
  // empty.
  bool Download();
  // Asked before every poll pass of Download: true ends the download there,
  // as a failure (no file) logged as abandoned. Empty: never.
  void SetAbandon(std::function<bool()> abandon) { abandon_ = std::move(abandon); }

  VQPoller* GetPoller() override { return poller_; }
  void HandleHttp(HttpRequest* request, int32_t event) override;

  HttpRequest* GetRequest() const { return request_; }
  const std::string& GetPath() const { return path_; }
  bool IsDone() const { return done_; }

 private:
  void ReceiveData(HttpRequest* request, bool closed);
  void DownloadFailed();
  // Creates the temporary file beside the path; false (logged) on failure.
  bool OpenTemp();
  bool WriteAll(const uint8_t* data, size_t length);
  void CloseFile();

  VQPoller* poller_;              // not owned
  HttpRequest* request_;          // owned
  std::string path_;
  std::function<bool()> abandon_;
  bool abandoned_ = false;
  bool done_ = false;
  bool complete_ = false;         // status 200 and the whole body written
  int file_ = -1;
  std::string tempPath_;          // empty when no temporary file exists
};
