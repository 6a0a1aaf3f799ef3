/*
 * Builds test certificates, keys and PKCS#12 files by running the openssl command line inside a
 * temporary directory. TempDir makes a fresh directory with mkdtemp and deletes its whole tree on
 * destruction. Shell runs a command through popen, capturing stdout and discarding stderr, and
 * ShellQuote makes each path or argument one shell word. MakeCert writes a small "openssl ca"
 * configuration per certificate, makes a P-256 key and request, signs it either with its own key
 * or with an issuer already made in the same directory, and then writes a DER copy. An issuer must
 * therefore be made before anything it signs, and MakePkcs12 needs the name's .pem and .key in
 * place.
 */
#include "vqssl_fixture.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ssltest {

TempDir::TempDir() {
  char tmpl[] = "/tmp/qvssl.XXXXXX";
  // mkdtemp fills in the six X's in place; if it fails, path_ stays empty and the destructor does
  // nothing.
  if (char* made = mkdtemp(tmpl)) path_ = made;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // FTW_DEPTH visits a directory's entries before the directory itself, so remove() meets every
  // directory already empty; FTW_PHYS removes a symbolic link itself rather than following it. A
  // nonzero return from remove stops the walk.
  nftw(
      path_.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  // Each single quote becomes '\'' (close the quote, an escaped quote, reopen), so it's turns into
  // 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool Shell(const std::string& command, std::string* out) {
  std::string full = command + " 2>/dev/null";
  FILE* pipe = popen(full.c_str(), "r");
  if (!pipe) return false;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) text.append(buf, n);
  int status = pclose(pipe);
  if (out) *out = text;
  // A command killed by a signal, or a popen failure, counts as failure just like a nonzero exit
  // status.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool WriteFile(const std::string& path, const std::string& bytes, int mode) {
  // The mode given to open applies only when the file is created and is reduced by the umask.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  // fchmod sets the exact mode whatever the umask, and also on a file that already existed; its
  // result is not checked.
  fchmod(fd, mode);
  return close(fd) == 0 && ok;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses stop this being parsed as a function declaration. A missing file gives
  // an empty vector.
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

X509Ptr LoadPem(const std::string& path) {
  FilePtr f(fopen(path.c_str(), "r"));
  if (!f) return nullptr;
  // Null when the file holds no PEM certificate.
  return X509Ptr(PEM_read_X509(f.get(), nullptr, nullptr, nullptr));
}

namespace {
std::string Timestamp(time_t when) {
  char text[32];
  struct tm tm;
  gmtime_r(&when, &tm);
  // UTC in the form openssl ca takes for -startdate and -enddate; the fifteen characters and the
  // terminator fit in 32.
  strftime(text, sizeof(text), "%Y%m%d%H%M%SZ", &tm);
  return text;
}
}  // namespace

bool MakeCert(const std::string& dir, const CertRequest& req) {
  std::string base = dir + "/" + req.name;
  // One hidden CA database shared by every certificate made in this directory.
  std::string ca = dir + "/.ca";
  // A minimal CA set-up; "openssl ca" is the one command that takes arbitrary
  // validity dates (expired and not-yet-valid fixtures).
  std::string conf = "[ca]\ndefault_ca=qv\n[qv]\ndatabase=" + ca + "/index.txt\nnew_certs_dir=" + ca +
                     "\nserial=" + ca + "/serial\ndefault_md=sha256\npolicy=pol\nunique_subject=no\n"
                     "[pol]\n[ext]\n";
  conf += req.ca ? "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign,digitalSignature\n"
                  : "basicConstraints=CA:FALSE\n";
  if (!req.eku.empty()) conf += "extendedKeyUsage=" + req.eku + "\n";
  if (!req.san.empty()) conf += "subjectAltName=" + req.san + "\n";
  mkdir(ca.c_str(), 0700);
  // index.txt is created only once, so the database grows across calls; unique_subject=no lets the
  // same subject be signed again.
  if (access((ca + "/index.txt").c_str(), F_OK) != 0 && !WriteFile(ca + "/index.txt", "")) return false;
  // The serial file is reset on each call; -rand_serial below draws a random serial, and the .cnf
  // beside the certificate serves as both config and extension file.
  if (!WriteFile(ca + "/serial", "1000\n") || !WriteFile(base + ".cnf", conf)) return false;
  time_t now = time(nullptr);
  // The default start is one day (86400 s) back, so a fresh certificate is already valid.
  std::string start = req.start.empty() ? Timestamp(now - 86400) : req.start;
  std::string end = req.end.empty() ? Timestamp(now + 3650 * 86400L) : req.end;
  std::string q = ShellQuote(base);
  std::string cmd = "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + q +
                    ".key -out " + q + ".csr -subj " + ShellQuote(req.subject);
  if (!Shell(cmd)) return false;
  // -preserveDN keeps the subject fields in the order given instead of reordering them by the
  // policy.
  cmd = "openssl ca -batch -notext -preserveDN -rand_serial -config " + q + ".cnf -extfile " + q +
        ".cnf -extensions ext -startdate " + start + " -enddate " + end + " -in " + q + ".csr -out " +
        q + ".pem ";
  if (req.issuer.empty()) {
    cmd += "-selfsign -keyfile " + q + ".key";
  } else {
    std::string iq = ShellQuote(dir + "/" + req.issuer);
    // The issuer's .pem and .key must already exist in the same directory.
    cmd += "-cert " + iq + ".pem -keyfile " + iq + ".key";
  }
  return Shell(cmd) && Shell("openssl x509 -in " + q + ".pem -outform DER -out " + q + ".der");
}

bool MakePkcs12(const std::string& dir, const std::string& name, const std::string& password,
                bool legacy, const std::vector<std::string>& caNames, const std::string& out) {
  std::string q = ShellQuote(dir + "/" + name);
  std::string cmd = "openssl pkcs12 -export -inkey " + q + ".key -in " + q + ".pem -passout " +
                    ShellQuote("pass:" + password) + " -out " + ShellQuote(out);
  // -legacy encrypts with the older PKCS#12 algorithms.
  if (legacy) cmd += " -legacy";
  if (!caNames.empty()) {
    std::string chain = dir + "/" + name + ".chain.pem";
    std::string cat = "cat";
    for (const std::string& ca : caNames) cat += " " + ShellQuote(dir + "/" + ca + ".pem");
    // The chain file, <name>.chain.pem, is rewritten on each call; a failed cat aborts before
    // openssl runs.
    if (!Shell(cat + " > " + ShellQuote(chain))) return false;
    cmd += " -certfile " + ShellQuote(chain);
  }
  return Shell(cmd);
}

}  // namespace ssltest
