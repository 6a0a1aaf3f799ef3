/*
 * Download creates a temporary file beside the target, connects the request and pumps PollOnce on
 * the calling thread until done_ is set or an abandon check or a failed poll stops it. HandleHttp
 * sends the GET once connected, routes data and close events to ReceiveData and errors or
 * time-outs to DownloadFailed. ReceiveData appends the body received so far to the temporary file
 * and renames that file over the target once the request reports done. done_ makes the end happen
 * once: after it is set, ReceiveData and DownloadFailed do nothing, and complete_ is set only
 * after a successful rename.
 */
#include "common/vqdownloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "common/log.h"

namespace {

// Each attempt draws a new random name; only EEXIST leads to another try, and any other open error
// ends the search at once.
constexpr int kTempAttempts = 16;

// For example "a/b" gives "a", "b" gives "." and "/b" gives "/".
std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

VQDownloader::VQDownloader(VQPoller* poller, const std::string& url, const std::string& path)
    : poller_(poller), request_(nullptr), path_(path) {
  request_ = new HttpRequest(url, HTTP_GET, this);
}

VQDownloader::~VQDownloader() {
  delete request_;
  request_ = nullptr;
  CloseFile();
  if (!tempPath_.empty()) {
    unlink(tempPath_.c_str());
    tempPath_.clear();
  }
}

void VQDownloader::CloseFile() {
  if (file_ == -1) return;
  if (close(file_) != 0) VQLOG(LOG_D, "close error<%s>", strerror(errno));
  file_ = -1;
}

bool VQDownloader::OpenTemp() {
  // For example path "dl/x.bin" gives the stem "dl/.x.bin." and candidates like
  // "dl/.x.bin.0f3a91c2". Being in the target's directory keeps the later rename within one file
  // system, where rename can replace the target.
  const std::string stem = DirOf(path_) + "/." + BaseOf(path_) + ".";
  std::random_device random;
  int error = 0;
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    char suffix[16];
    // Eight hex digits hold any 32-bit value, so the 16-byte buffer always fits them with the NUL.
    snprintf(suffix, sizeof(suffix), "%08x", static_cast<unsigned>(random()));
    const std::string candidate = stem + suffix;
    // A fresh file of our own: never an existing one, never through a link.
    const int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      file_ = fd;
      tempPath_ = candidate;
      return true;
    }
    // errno is saved here because the next attempt's open or the log call may change it.
    error = errno;
    if (error != EEXIST) break;
  }
  VQLOG(LOG_W, "open<%s> error<%s>", path_.c_str(), strerror(error));
  return false;
}

// write may store fewer bytes than asked, so this loops until every byte is in; EINTR retries, and
// a write of 0 bytes is logged as ENOSPC.
bool VQDownloader::WriteAll(const uint8_t* data, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = write(file_, data + done, length - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      VQLOG(LOG_W, "write<%s> error<%s>", tempPath_.c_str(), strerror(errno));
      return false;
    }
    if (n == 0) {
      VQLOG(LOG_W, "write<%s> error<%s>", tempPath_.c_str(), strerror(ENOSPC));
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool VQDownloader::Download() {
  // Without a request or a temporary file, nothing is fetched and complete_ stays false, so the
  // result is false.
  if (request_ != nullptr && OpenTemp()) {
    done_ = false;
    complete_ = false;
    if (!request_->HttpConnect()) {
      VQLOG(LOG_W, "HttpConnect Failed");
    } else {
      // The caller's loop may end the download's use meanwhile (its poll
      // wakes on the caller's own records).
      while (!done_) {
        if (abandon_ && abandon_()) {
          abandoned_ = true;
          break;
        }
        // A false PollOnce ends the loop; the check below then fails the download unless a handler
        // already ended it.
        if (!request_->PollOnce()) break;
      }
      VQLOG(LOG_D, "Processing done<%u>", request_->GetState() == HTTP_STATE_CLOSED ? 1u : 0u);
    }
    // Covers a failed connect, an abandon and an ended poll loop alike; it does nothing when a
    // handler already finished.
    if (!done_) DownloadFailed();
  }
  struct stat st;
  uint64_t size = 0;
  // An empty 200 body still completes and is renamed into place, but the size check makes Download
  // return false for it.
  if (complete_ && stat(path_.c_str(), &st) == 0) size = static_cast<uint64_t>(st.st_size);
  VQLOG(LOG_D, "Download<%s> size = %u", path_.c_str(), static_cast<unsigned>(size));
  return complete_ && size > 0;
}

void VQDownloader::HandleHttp(HttpRequest* request, int32_t event) {
  switch (event) {
    case HTTP_EVENT_CONNECTED:
      request->SetKeepAlive(true);
      if (!request->SendRequest(nullptr, 0, nullptr)) DownloadFailed();
      break;
    case HTTP_EVENT_REQUEST_SENT:
      VQLOG(LOG_D, "ReqComplete<%u>", request->IsResponseStarted() ? 1u : 0u);
      break;
    case HTTP_EVENT_DATA:
      ReceiveData(request, false);
      break;
    case HTTP_EVENT_CLOSED:
      // A close goes through ReceiveData too, so the last buffered body is written before the
      // close is judged.
      ReceiveData(request, true);
      break;
    case HTTP_EVENT_ERROR:
    case HTTP_EVENT_TIMEOUT:
      DownloadFailed();
      break;
    default:
      break;
  }
}

void VQDownloader::ReceiveData(HttpRequest* request, bool closed) {
  // The download already ended: a late close changes nothing.
  if (done_) return;
  // A transfer libcurl ended with an error (cut short, too large, timed out)
  // is no download even when its status line said 200.
  if (!request->IsDataSeen() || request->GetResponseCode() != 200 ||
      (request->IsDone() && request->GetResult() != 0)) {
    DownloadFailed();
    return;
  }
  // The buffer holds what arrived since the previous call; clearing it after the write keeps each
  // byte from being written twice.
  StreamBuf& body = request->GetResponseBody();
  if (!body.IsEmpty() && !WriteAll(body.Data(), body.Length())) {
    DownloadFailed();
    return;
  }
  body.Clear();
  body.SetClearAfterUse(true);
  if (request->IsDone()) {
    // The descriptor is closed before the rename so every write has gone in before the file
    // appears under the target name.
    CloseFile();
    if (rename(tempPath_.c_str(), path_.c_str()) != 0) {
      VQLOG(LOG_W, "rename<%s> error<%s>", path_.c_str(), strerror(errno));
      DownloadFailed();
      return;
    }
    // The temporary name no longer exists after the rename, so later cleanup must not act on it.
    tempPath_.clear();
    done_ = true;
    complete_ = true;
    request->SetState(HTTP_STATE_FINISHED);
    VQLOG(LOG_D, "Download<%s> complete", path_.c_str());
  }
  // A close before the request is done means a cut-short transfer, which fails the download.
  if (closed) {
    VQLOG(LOG_D, "Download-Closed done<%u>", request->IsDone() ? 1u : 0u);
    if (!request->IsDone()) DownloadFailed();
  }
}

void VQDownloader::DownloadFailed() {
  if (done_) return;
  // errno is captured first, before the calls below can change it.
  const int sysError = errno;
  std::string text;
  Transport* transport = request_ != nullptr ? request_->GetTransport() : nullptr;
  if (transport != nullptr && transport->GetStream() != nullptr) {
    text = transport->GetStream()->GetError().text;
  } else {
    text = strerror(sysError);
  }
  if (abandoned_)
    VQLOG(LOG_I, "File<%s> abandoned", path_.c_str());
  else
    VQLOG(LOG_W, "File<%s> httpcode<%d> error<%s>", path_.c_str(),
          request_ != nullptr ? request_->GetResponseCode() : 0, text.c_str());
  CloseFile();
  if (!tempPath_.empty()) {
    unlink(tempPath_.c_str());
    tempPath_.clear();
  }
  // A failed download leaves no file, not even an older one.
  if (unlink(path_.c_str()) != 0 && errno != ENOENT)
    VQLOG(LOG_D, "unlink<%s> error<%s>", path_.c_str(), strerror(errno));
  if (request_ != nullptr) request_->SetState(HTTP_STATE_FINISHED);
  // Setting done_ ends the loop in Download and turns later events into no-ops.
  done_ = true;
  complete_ = false;
}
