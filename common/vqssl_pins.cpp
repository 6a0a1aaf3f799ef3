// Server certificates the user accepted, each pinned to the host it was
// accepted for, and their host records in PUB_CERT.
#include <openssl/err.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "common/spanreader.h"
#include "common/vqssl.h"
#include "common/vqsslstate.h"

namespace {
constexpr mode_t kPubDirMode = 0700;  // the hosts it names are the user's business
// Pin files are readable by others, but the 0700 directory keeps other users from reaching them.
constexpr mode_t kPubFileMode = 0644;
// Starts with a byte no DER encoding may follow a certificate with by chance
// and ends the record's fixed part; the version is the last byte.
constexpr uint8_t kPinMarker[8] = {'\n', 'Q', 'V', 'P', 'I', 'N', '\n', 1};
// The record stores the host length in one byte; PinCertificate rejects longer hosts rather than
// letting EncodePinRecord cut them short.
constexpr size_t kMaxPinHost = 255;
// Only these scope bits are written into a record or accepted when decoding one.
constexpr uint32_t kAllScopes = VQSsl::PIN_CHAIN | VQSsl::PIN_NAME;

// Lowercases byte by byte with tolower. Pins are stored and looked up in this form, so
// "Example.COM" and "example.com" match.
std::string LowerHost(const std::string& host) {
  std::string out = host;
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}
}  // namespace

namespace vqssl {

// Builds the record appended after a pin's DER certificate: kPinMarker, one scope byte masked to
// kAllScopes, one length byte, then the host bytes. For example, host "a.b" gives 8 + 1 + 1 + 3 =
// 13 bytes.
std::vector<uint8_t> EncodePinRecord(const std::string& host, uint32_t scope) {
  std::vector<uint8_t> out(std::begin(kPinMarker), std::end(kPinMarker));
  const size_t length = std::min(host.size(), kMaxPinHost);
  out.push_back(static_cast<uint8_t>(scope & kAllScopes));
  out.push_back(static_cast<uint8_t>(length));
  out.insert(out.end(), host.begin(), host.begin() + static_cast<std::ptrdiff_t>(length));
  return out;
}

// Accepts only the exact encoded form: the full marker, then a non-empty host that fills the rest
// of bytes with no NUL in it. The scope must have at least one known bit and no unknown ones. The
// host is lowercased on the way out.
bool DecodePinRecord(std::span<const uint8_t> bytes, std::string* host, uint32_t* scope) {
  SpanReader reader(bytes);
  std::span<const uint8_t> marker;
  uint8_t scopeByte = 0;
  uint8_t length = 0;
  std::string_view text;
  if (!reader.ReadSpan(sizeof(kPinMarker), &marker) ||
      memcmp(marker.data(), kPinMarker, sizeof(kPinMarker)) != 0 || !reader.ReadU8(&scopeByte) ||
      !reader.ReadU8(&length) || length == 0 || !reader.ReadText(length, &text) || !reader.Empty() ||
      (scopeByte & kAllScopes) == 0 || (scopeByte & ~kAllScopes) != 0 ||
      text.find('\0') != std::string_view::npos)
    return false;
  *host = LowerHost(std::string(text));
  *scope = scopeByte;
  return true;
}

}  // namespace vqssl

// True only when a pin for this host covers every bit of scope and holds an identical certificate.
// For example, a pin with scope PIN_CHAIN does not satisfy a query for PIN_CHAIN | PIN_NAME.
bool VQSsl::IsPinnedFor(X509* certificate, const std::string& host, uint32_t scope) {
  if (!certificate || host.empty() || scope == 0) return false;
  const std::string wanted = LowerHost(host);
  VQSslState& st = GetVQSslState();
  VQLock guard(&st.listLock);
  for (const VQSslState::Pin& pin : st.pins) {
    if (pin.host == wanted && (pin.scope & scope) == scope &&
        X509_cmp(pin.cert.get(), certificate) == 0)
      return true;
  }
  return false;
}

size_t VQSsl::GetPinCount() {
  VQSslState& st = GetVQSslState();
  VQLock guard(&st.listLock);
  return st.pins.size();
}

// Adds certificate for host to the process-wide pin list, or ORs scope into an existing pin of the
// same host and certificate. With permanent it also writes the certificate followed by a pin
// record to PUB_CERT. A non-permanent pin returns true without touching the disk.
bool VQSsl::PinCertificate(X509* certificate, const std::string& host, uint32_t scope,
                           bool permanent) {
  scope &= kAllScopes;
  if (!certificate || host.empty() || host.size() > kMaxPinHost || scope == 0) return false;
  const std::string key = LowerHost(host);
  X509Ptr copy(X509_dup(certificate));
  if (!copy) {
    ERR_clear_error();
    return false;
  }
  unsigned char* der = nullptr;
  // The DER encoding and subject are taken now because copy is moved into the pin list below.
  const int len = permanent ? i2d_X509(copy.get(), &der) : 0;
  std::string subject = vqssl::NameText(X509_get_subject_name(copy.get()));
  uint32_t merged = scope;
  {
    VQSslState& st = GetVQSslState();
    VQLock guard(&st.listLock);
    auto found = std::find_if(st.pins.begin(), st.pins.end(), [&](const VQSslState::Pin& pin) {
      return pin.host == key && X509_cmp(pin.cert.get(), copy.get()) == 0;
    });
    if (found != st.pins.end()) {
      found->scope |= scope;
      merged = found->scope;
    } else {
      // From here the pin list owns the certificate, and copy is not used again.
      st.pins.push_back({std::move(copy), key, scope});
    }
  }
  VQLOG(LOG_D, "pin s<%s> host<%s> scope<%u> perm<%u>", subject.c_str(), key.c_str(), merged,
        permanent ? 1u : 0u);
  if (!permanent) return true;
  bool ok = false;
  if (len > 0) {
    std::vector<uint8_t> bytes(der, der + len);
    // The record carries merged, so the new file holds every scope pinned so far for this host and
    // certificate, not only this call's.
    std::vector<uint8_t> record = vqssl::EncodePinRecord(key, merged);
    bytes.insert(bytes.end(), record.begin(), record.end());
    std::string dir = vqssl::StoreDir(kPubCertDir);
    vqssl::MakeStoreDir(dir, kPubDirMode);
    std::string path;
    ok = vqssl::WriteStoreFile(dir, bytes.data(), bytes.size(), kPubFileMode, __func__, &path);
    if (ok) VQLOG(LOG_D, "pubfile<%s> s<%s> host<%s>", path.c_str(), subject.c_str(), key.c_str());
  } else {
    VQLOG_SSL("i2d_X509_fp");
  }
  // der is still null on the failed-encoding path, and OPENSSL_free accepts null.
  OPENSSL_free(der);
  ERR_clear_error();
  return ok;
}
