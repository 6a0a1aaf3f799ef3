// File helpers of the two certificate stores: directory scans and new files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/vqssl.h"
#include "common/vqsslstate.h"

namespace {
// Store files are a certificate or a PKCS#12 bundle; anything larger is not ours.
constexpr off_t kMaxStoreFile = 1 << 20;
// kNameAttempts bounds both loops of WriteStoreFile: creating the temporary file and linking it to
// its final name each try at most 16 random names before giving up.
constexpr int kNameAttempts = 16;
// ScanStore keeps reading past EOVERFLOW entries fewer than this many times, so a directory full
// of such entries cannot keep the loop running forever.
constexpr int kMaxOverflowSkips = 1024;

// Fills name with a non-negative decimal number built from 31 random bits, because the top bit is
// masked off: a value of 0x80000005 becomes "5". When the random generator fails, it returns false
// and clears the OpenSSL error queue.
bool RandomName(std::string* name) {
  uint32_t value = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof(value)) != 1) {
    ERR_clear_error();
    return false;
  }
  *name = std::to_string(value & 0x7fffffffu);
  return true;
}

// Loops until all size bytes are written and retries on EINTR. A zero-byte write counts as failure
// so the loop cannot spin without progress.
bool WriteAll(int fd, const uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Moves tmp to name within dfd without ever replacing an existing file.
int LinkNoReplace(int dfd, const char* tmp, const char* name) {
  // Returns 0 or an errno value rather than a flag, so callers can tell EEXIST (the name is taken,
  // try another) from other failures.
  if (renameat2(dfd, tmp, dfd, name, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without RENAME_NOREPLACE: a hard link also refuses to replace.
  if (linkat(dfd, tmp, dfd, name, 0) != 0) return errno;
  // The link succeeded, so the temporary name is dropped; the result of this unlink is ignored
  // because the file is already in place under name.
  unlinkat(dfd, tmp, 0);
  return 0;
}

// Reads a whole store file into out, refusing non-regular files and anything over kMaxStoreFile.
// The fstat runs on the open descriptor, so the file checked is the file read. A file that shrinks
// after fstat yields the shorter content, since out is trimmed to the bytes actually read.
bool ReadFd(int fd, std::vector<uint8_t>* out) {
  struct stat sb;
  if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_size > kMaxStoreFile) return false;
  out->resize(static_cast<size_t>(sb.st_size));
  size_t done = 0;
  while (done < out->size()) {
    ssize_t n = read(fd, out->data() + done, out->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  out->resize(done);
  return true;
}
}  // namespace

namespace vqssl {
// Joins the user's certificate directory and the store name with a slash.
std::string StoreDir(const char* store) { return VQSsl::GetUserCertDir() + "/" + store; }

// Creates dir with exactly mode, or, when it already exists and belongs to this user, only removes
// permission bits that mode lacks.
void MakeStoreDir(const std::string& dir, mode_t mode) {
  if (mkdir(dir.c_str(), mode) == 0) {
    chmod(dir.c_str(), mode);  // the umask must not loosen or tighten it
    return;
  }
  // Other mkdir failures are not reported here; the later open in WriteStoreFile or ScanStore
  // reports them.
  if (errno != EEXIST) return;
  // For example, an existing 0755 directory checked against 0700 has bits outside mode and is set
  // to 0755 & 0700 = 0700. A 0600 directory gets no chmod, because none of its bits lie outside
  // 0700.
  struct stat sb;
  // A private store made loose by someone else is tightened, never loosened.
  if (lstat(dir.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode) && sb.st_uid == geteuid() &&
      (sb.st_mode & 07777 & ~mode) != 0)
    chmod(dir.c_str(), sb.st_mode & mode & 07777);
}

// Writes data into a new file of dir without replacing any existing file. It fills a
// ".tmp"-prefixed file opened with O_EXCL, syncs and closes it, then links it to a random final
// name. path receives the final path only on success, and func names the caller in log lines.
bool WriteStoreFile(const std::string& dir, const uint8_t* data, size_t size, mode_t mode,
                    const char* func, std::string* path) {
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    VQLOG_AS(LOG_W, func, "fopen error<%s>", strerror(errno));
    return false;
  }
  std::string tmp, name;
  int fd = -1;
  // Only an existing random name causes a retry; any other openat error or a random-number failure
  // ends the loop with fd still -1.
  for (int i = 0; i < kNameAttempts && fd < 0; ++i) {
    if (!RandomName(&tmp)) break;
    tmp = ".tmp" + tmp;
    fd = openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    VQLOG_AS(LOG_W, func, "fopen error<%s>", strerror(errno));
    close(dfd);
    return false;
  }
  // fchmod after creation so the process umask cannot change the mode the store requires.
  fchmod(fd, mode);
  bool ok = WriteAll(fd, data, size) && fsync(fd) == 0;
  // errno is captured right after the failing step, before close can overwrite it.
  int error = ok ? 0 : errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  // Each attempt draws a new final name. EEXIST keeps ok and tries again; any other error stops
  // the loop.
  for (int i = 0; ok && i < kNameAttempts; ++i) {
    if (!RandomName(&name)) {
      ok = false;
      error = EIO;
      break;
    }
    error = LinkNoReplace(dfd, tmp.c_str(), name.c_str());
    if (error == 0) break;
    if (error != EEXIST) ok = false;
  }
  // If every attempt ended in EEXIST, ok is still true but error is set, and that counts as
  // failure here.
  if (ok && error != 0) ok = false;
  if (!ok) {
    // On failure the temporary file is removed so ".tmp" names do not pile up in the store.
    unlinkat(dfd, tmp.c_str(), 0);
    VQLOG_AS(LOG_W, func, "write error<%s>", strerror(error));
  } else {
    *path = dir + "/" + name;
  }
  close(dfd);
  return ok;
}

// Calls visit with the path and bytes of each regular file in dir, in readdir order, until visit
// returns false. It returns false only when dir cannot be stat'ed or opened.
bool ScanStore(const std::string& dir, const char* func, const char* kind,
               const std::function<bool(const std::string&, const std::vector<uint8_t>&)>& visit) {
  struct stat sb;
  if (stat(dir.c_str(), &sb) != 0) return false;
  VQLOG_AS(LOG_D, func, "Using %s<%s>(directory)", kind, dir.c_str());
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // On success fdopendir takes over dfd and the final closedir closes it; on failure dfd must
  // still be closed here.
  DIR* listing = dfd >= 0 ? fdopendir(dfd) : nullptr;
  if (!listing) {
    VQLOG_AS(LOG_W, func, "opendir error<%s>", strerror(errno));
    if (dfd >= 0) close(dfd);
    return false;
  }
  int overflows = 0;
  std::vector<uint8_t> bytes;
  for (;;) {
    // readdir reports both end of directory and errors as null, so errno is cleared first to tell
    // them apart.
    errno = 0;
    struct dirent* entry = readdir(listing);
    if (!entry) {
      if (errno == EOVERFLOW && ++overflows < kMaxOverflowSkips) continue;
      if (errno != 0) VQLOG_AS(LOG_W, func, "readdir error<%s>", strerror(errno));
      break;
    }
    const char* name = entry->d_name;
    if (!strcmp(name, ".") || !strcmp(name, "..")) continue;
    bool regular = entry->d_type == DT_REG;
    if (entry->d_type == DT_UNKNOWN) {
      // Some file systems do not report types; ask without following links.
      regular = fstatat(dfd, name, &sb, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(sb.st_mode);
    }
    // Symbolic links and other non-regular entries are skipped. O_NOFOLLOW below also refuses a
    // link swapped in after the type check, and O_NONBLOCK keeps a FIFO from blocking the open.
    if (!regular) continue;
    std::string path = dir + "/" + name;
    int fd = openat(dfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      VQLOG_AS(LOG_W, func, "fopen error<%s>", strerror(errno));
      continue;
    }
    // bytes is reused across entries; ReadFd resizes it for each file.
    bool read_ok = ReadFd(fd, &bytes);
    close(fd);
    if (!read_ok) continue;
    if (!visit(path, bytes)) break;
  }
  closedir(listing);
  return true;
}

// Decodes a DER PKCS#12 bundle, checks its MAC with macPass, then decrypts it with parsePass into
// out. It succeeds only when a certificate came out, and it leaves the OpenSSL error queue empty
// on every path.
bool ParsePkcs12(const std::vector<uint8_t>& bytes, const std::string& macPass,
                 const std::string& parsePass, const char* func, Pkcs12Content* out) {
  EnsureProviders();
  const uint8_t* p = bytes.data();
  Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size())));
  bool ok = false;
  if (!p12) {
    VQLOG_SSL_AS(func, "d2i_PKCS12_fp");
  } else if (PKCS12_verify_mac(p12.get(), macPass.c_str(), static_cast<int>(macPass.size())) != 1) {
    VQLOG_SSL_AS(func, "PKCS12_verify_mac");
  } else {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* ca = nullptr;
    if (PKCS12_parse(p12.get(), parsePass.c_str(), &key, &cert, &ca) != 1) {
      VQLOG_SSL_AS(func, "PKCS12_parse");
    } else {
      out->key.reset(key);
      out->cert.reset(cert);
      out->ca.reset(ca);
      // A bundle that yields a key or CA list but no certificate still fills out, yet reports
      // false.
      ok = out->cert != nullptr;
    }
  }
  ERR_clear_error();
  return ok;
}
}  // namespace vqssl
