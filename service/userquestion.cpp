/*
 * Builds the IPC messages for certificate acceptance, client-certificate choice, data signing and
 * authentication dialogs, and reads their replies. Builders collect values by numeric id in
 * IpcElementList objects, nesting lists where needed, and hand the top list to BuildIpcMessage
 * with the message type. Readers strip the reply to its elements with IpcMessageElements and look
 * values up by id. Nested lists are walked with IpcElementWalk, bounded both by a count element
 * and by the list's end. Certificate texts come from OpenSSL through memory BIOs, and the OpenSSL
 * error queue is cleared after certificate parsing.
 */
#include "service/userquestion.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <cstdio>
#include <deque>

#include "common/log.h"
#include "common/spanreader.h"
#include "common/streambuf.h"
#include "common/vqssl.h"
#include "logon/authenticator.h"
#include "service/IpcBuffUtil.h"
#include "service/IpcUtil.h"

namespace {

// The reply element that carries the user's decision.
constexpr uint8_t kCertAcceptAnswerId = 17;

struct NameField {
  const char* key;
  int nid;
};
// Each entry pairs the map key with the name attribute read from the certificate.
constexpr NameField kSubjectFields[] = {
    {"x509subCmnName", NID_commonName},       {"x509subCntryName", NID_countryName},
    {"x509subStateName", NID_stateOrProvinceName}, {"x509subOrgName", NID_organizationName},
    {"x509subOrgUName", NID_organizationalUnitName},
};
constexpr NameField kIssuerFields[] = {
    {"x509issCmnName", NID_commonName},       {"x509issCntryName", NID_countryName},
    {"x509issStateName", NID_stateOrProvinceName}, {"x509issOrgName", NID_organizationName},
    {"x509issOrgUName", NID_organizationalUnitName},
};
// Elements 2 to 15 of the CertAccept message, in order.
constexpr const char* kCertAcceptTextKeys[] = {
    "x509subCmnName", "x509subCntryName", "x509subStateName", "x509subOrgName",
    "x509subOrgUName", "x509issCmnName",  "x509issCntryName", "x509issStateName",
    "x509issOrgName", "x509issOrgUName",  "x509srl",          "x509fp",
    "x509nb",         "x509na",
};
// The 14 keys take ids 2 through 15, leaving 1 for the code and 16 for the DER bytes.
static_assert(std::size(kCertAcceptTextKeys) == 14);

std::string BioText(BIO* bio) {
  BUF_MEM* mem = nullptr;
  BIO_get_mem_ptr(bio, &mem);
  // The memory buffer is not NUL-terminated, so its length is used.
  return mem != nullptr && mem->data != nullptr ? std::string(mem->data, mem->length) : "";
}

std::string SerialText(X509* certificate) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate);
  // A failed serial print yields an empty string rather than partial text.
  if (!bio || serial == nullptr || i2a_ASN1_INTEGER(bio.get(), serial) <= 0) return "";
  return BioText(bio.get());
}

std::string TimeText(const ASN1_TIME* time) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // ASN1_TIME_print returns 1 on success; any other result gives an empty string.
  if (!bio || time == nullptr || ASN1_TIME_print(bio.get(), time) != 1) return "";
  return BioText(bio.get());
}

std::string FingerprintText(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The fingerprint is SHA-1, formatted as the digest short name followed by bytes in bracketed
  // hex. %X does not zero-pad, so bytes 03 A0 FF print as "[3:A0:FF]".
  const EVP_MD* md = EVP_sha1();
  if (X509_digest(certificate, md, digest, &length) != 1) return "";
  const char* name = OBJ_nid2sn(EVP_MD_get_type(md));
  std::string text = name != nullptr ? name : "?";
  text += "[";
  for (unsigned int i = 0; i < length; ++i) {
    char hex[4];
    // hex holds at most two digits plus the terminator.
    snprintf(hex, sizeof(hex), "%X", digest[i]);
    if (i != 0) text += ":";
    text += hex;
  }
  text += "]";
  return text;
}

// A nested list (kind 1) of the reply by id.
bool FindNestedList(std::span<const uint8_t> elements, uint8_t id, std::span<const uint8_t>* out) {
  IpcElement element;
  // The raw value is handed back for IpcElementWalk to iterate.
  if (!FindElement(elements, id, &element)) return false;
  *out = element.value;
  return true;
}

bool ReadNumberValue(const IpcElement& element, uint32_t* out) {
  SpanReader reader(element.value);
  // The width comes from the value's length. One byte 05 gives 5; an 8-byte 0x100000002 gives 2,
  // keeping the low 32 bits.
  switch (element.value.size()) {
    case 1: {
      uint8_t v = 0;
      if (!reader.ReadU8(&v)) return false;
      *out = v;
      return true;
    }
    case 4:
      return reader.ReadU32LE(out);
    case 8: {
      uint64_t v = 0;
      if (!reader.ReadU64LE(&v)) return false;
      *out = static_cast<uint32_t>(v);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

// On failure *out stays as it was, so callers preset a default before calling.
bool FindAnswerNumber(std::span<const uint8_t> elements, uint8_t id, uint32_t* out) {
  IpcElement element;
  if (!FindElement(elements, id, &element)) return false;
  return ReadNumberValue(element, out);
}

// ---------------------------------------------------------------- CertAccept

void GetX509Fields(X509* certificate, std::map<std::string, std::string>* fields) {
  if (certificate == nullptr) return;
  const X509_NAME* subject = X509_get_subject_name(certificate);
  const X509_NAME* issuer = X509_get_issuer_name(certificate);
  // operator[] creates each key even when the certificate lacks that entry, so every key exists
  // afterwards.
  for (const NameField& f : kSubjectFields) VQSsl::GetX509NameEntry(subject, f.nid, &(*fields)[f.key]);
  for (const NameField& f : kIssuerFields) VQSsl::GetX509NameEntry(issuer, f.nid, &(*fields)[f.key]);
  (*fields)["x509srl"] = SerialText(certificate);
  (*fields)["x509fp"] = FingerprintText(certificate);
  (*fields)["x509nb"] = TimeText(X509_get0_notBefore(certificate));
  (*fields)["x509na"] = TimeText(X509_get0_notAfter(certificate));
  // Formatting failures leave entries on the OpenSSL error queue; clearing it keeps them from
  // showing up in unrelated later checks.
  ERR_clear_error();
}

bool CreateCertAcceptMsg(StreamBuf* out, X509* certificate, int32_t code) {
  BufMemPtr der;
  // Without the DER bytes for element 16, no message is built.
  if (certificate == nullptr || !VQSsl::X509ToDerBuff(certificate, &der) || !der) return false;
  std::map<std::string, std::string> fields;
  GetX509Fields(certificate, &fields);
  IpcElementList elements;
  elements.AddS32(1, code);
  uint8_t id = 2;
  // ids run 2 to 15 in key order; every key exists after GetX509Fields.
  for (const char* key : kCertAcceptTextKeys) elements.AddText(id++, fields[key]);
  elements.AddBytes(16, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(der->data), der->length));
  return BuildIpcMessage(out, kIpcVersionNotice, IpcType::CertAccept, 0, elements);
}

uint8_t ReadCertAcceptAnswer(std::span<const uint8_t> reply) {
  // The answer is the value's first byte whatever the element's length: a
  // longer value starting with 0 is a refusal, never a number that accepts.
  IpcElement element;
  if (!FindElement(IpcMessageElements(reply), kCertAcceptAnswerId, &element)) return 0;
  uint8_t answer = 0;
  if (!SpanReader(element.value).ReadU8(&answer)) return 0;
  // 0 stays 0 and 2 stays 2; 3 or 255 become 1.
  return answer == 0 ? 0 : answer == 2 ? 2 : 1;
}

// ---------------------------------------------------------------- ClientCert

std::string CaText(const X509_NAME* name) {
  std::string text;
  VQSsl::GetX509NameEntry(name, NID_domainComponent, &text);
  return text;
}

bool CreateBuiltInClientCertMsg(StreamBuf* out, const STACK_OF(X509_NAME) * caNames) {
  std::vector<std::string> texts;
  const int count = caNames != nullptr ? sk_X509_NAME_num(caNames) : 0;
  for (int i = 0; i < count && i <= 0xFFFF; ++i) {
    std::string text = CaText(sk_X509_NAME_value(caNames, i));
    // CA names without a domainComponent are skipped, so the count sent matches the names listed.
    if (text.empty()) continue;
    texts.push_back(std::move(text));
    VQLOG(LOG_D, "adding ca[%u]<%u><%s>", static_cast<unsigned>(i),
          static_cast<unsigned>(texts.size()), texts.back().c_str());
  }
  IpcElementList names;
  // Every name uses id 0; position alone orders them.
  for (const std::string& t : texts) names.AddText(0, t);
  IpcElementList list;
  // Inner element 1 is the count and 2 the names. The outer element 1 set to 1 marks the built-in
  // question.
  list.AddByte(1, static_cast<uint8_t>(texts.size()));
  list.AddList(2, &names);
  IpcElementList top;
  top.AddByte(1, 1);
  top.AddList(2, &list);
  return BuildIpcMessage(out, kIpcVersionNotice, IpcType::ClientCert, 0, top);
}

uint32_t ReadClientCertResult(std::span<const uint8_t> reply) {
  // 2 is kept when element 5 is missing or has an unreadable length.
  uint32_t result = 2;
  FindAnswerNumber(IpcMessageElements(reply), 5, &result);
  return result;
}

void GetX509Chain(std::span<const uint8_t> reply, std::vector<X509Ptr>* chain) {
  std::span<const uint8_t> elements = IpcMessageElements(reply);
  uint32_t count = 0;
  std::span<const uint8_t> list;
  // Without the count (3) or the list (4), chain is left unchanged.
  if (!FindAnswerNumber(elements, 3, &count) || !FindNestedList(elements, 4, &list)) return;
  IpcElementWalk walk(list);
  IpcElement entry;
  // The loop stops at count or at the list's end, whichever comes first. An undecodable entry
  // still uses up an index: count 3 with entries bad, good, good adds two certificates.
  for (uint32_t i = 0; i < count && walk.Next(&entry); ++i) {
    X509Ptr cert;
    if (!VQSsl::DerBuffToX509(entry.value.data(), entry.value.size(), &cert) || !cert) continue;
    std::string subject;
    std::string issuer;
    VQSsl::X509NameToStr(X509_get_subject_name(cert.get()), &subject);
    VQSsl::X509NameToStr(X509_get_issuer_name(cert.get()), &issuer);
    VQLOG(LOG_D, "Added[%u] s<%s>i<%s>", i, subject.c_str(), issuer.c_str());
    chain->push_back(std::move(cert));
  }
  // Clears errors left by failed DER decoding.
  ERR_clear_error();
}

// ---------------------------------------------------------------- SignData

bool HasTls13SignPrefix(std::span<const uint8_t> data) {
  // The prefix is 64 bytes, each 0x20.
  if (data.size() < kTls13SignPrefix) return false;
  for (size_t i = 0; i < kTls13SignPrefix; ++i)
    if (data[i] != 0x20) return false;
  return true;
}

bool CreateSignDataMsg(StreamBuf* out, std::span<const uint8_t> certificateDer, uint8_t mode,
                       std::span<const uint8_t> data) {
  IpcElementList elements;
  // Element 1 carries the certificate, 2 the mode and 3 the data.
  elements.AddBytes(1, certificateDer);
  elements.AddByte(2, mode);
  elements.AddBytes(3, data);
  return BuildIpcMessage(out, kIpcVersionNotice, IpcType::SignData, 0, elements);
}

uint32_t ReadSignResult(std::span<const uint8_t> reply) {
  uint32_t result = 2;
  FindAnswerNumber(IpcMessageElements(reply), 5, &result);
  return result;
}

bool FindSignature(std::span<const uint8_t> reply, std::span<const uint8_t>* signature) {
  IpcElement element;
  if (!FindElement(IpcMessageElements(reply), 4, &element)) return false;
  *signature = element.value;
  return true;
}

// ---------------------------------------------------------------- Authentication

bool CreateAuthMsg(StreamBuf* out, const Authenticator& auth, bool answer) {
  // A deque keeps existing elements in place as it grows, so the pointers given to AddList stay
  // valid until BuildIpcMessage. A vector could reallocate and leave them dangling.
  std::deque<IpcElementList> entries;  // stable addresses for the nested lists
  IpcElementList fields;
  for (const auto& field : auth.GetFields()) {
    IpcElementList& entry = entries.emplace_back();
    entry.AddU64(1, field->flags);
    entry.AddText(2, field->name);
    entry.AddText(3, field->value);
    entry.AddU64(4, field->extra);
    entry.AddByte(5, field->shown ? 1 : 0);
    fields.AddList(0, &entry);
  }
  IpcElementList top;
  top.AddU64(1, auth.GetDialogType());
  top.AddText(2, auth.GetTitle());
  top.AddText(3, auth.GetRealm());
  top.AddU64(4, auth.GetButtons());
  top.AddU64(5, auth.GetDlgResult());
  top.AddByte(6, static_cast<uint8_t>(auth.GetResult()));
  top.AddText(7, auth.GetText());
  top.AddText(8, auth.GetCommunity());
  // The count element must agree with the number of lists added under element 10.
  top.AddByte(9, static_cast<uint8_t>(auth.GetFields().size()));
  top.AddList(10, &fields);
  const uint8_t version = static_cast<uint8_t>(kIpcVersionNotice | (answer ? 1 : 0));
  return BuildIpcMessage(out, version, IpcType::Authentication, 0, top);
}

void ParseAuthReply(std::span<const uint8_t> reply, Authenticator* auth) {
  // Reset first, so elements missing from the reply leave defaults rather than earlier values.
  auth->Reset();
  std::span<const uint8_t> elements = IpcMessageElements(reply);
  std::string text;
  uint32_t number = 0;
  // The dialog type is read only when a title is present; it is 0 if element 1 is missing.
  if (FindString(elements, 2, &text)) {
    uint32_t type = 0;
    FindAnswerNumber(elements, 1, &type);
    auth->SetTitle(text, type);
  }
  if (FindString(elements, 3, &text)) auth->SetRealm(text);
  if (FindAnswerNumber(elements, 4, &number)) auth->SetButtons(number);
  if (FindAnswerNumber(elements, 5, &number)) auth->SetDlgResult(number);
  if (FindAnswerNumber(elements, 6, &number)) auth->SetResult(number);
  if (FindString(elements, 7, &text)) auth->SetText(text);
  if (FindString(elements, 8, &text)) auth->SetCommunity(text);

  uint32_t count = 0;
  std::span<const uint8_t> list;
  // A missing count, a count of 0 or a missing list ends parsing after the top-level values.
  if (!FindAnswerNumber(elements, 9, &count) || count == 0 || !FindNestedList(elements, 10, &list))
    return;
  IpcElementWalk walk(list);
  IpcElement entry;
  for (uint32_t i = 0; i < count && walk.Next(&entry); ++i) {
    std::span<const uint8_t> nested = entry.value;
    std::string name;
    std::string value;
    uint32_t flags = 0;
    uint32_t extra = 0;
    uint32_t shown = 0;
    // An entry shorter than one element header reads as an empty name with flags 0 and shown 0, so
    // it becomes a plain field.
    if (nested.size() >= kIpcElementHeaderSize) {
      FindAnswerNumber(nested, 1, &flags);
      FindString(nested, 2, &name);
      FindString(nested, 3, &value);
      FindAnswerNumber(nested, 4, &extra);
      FindAnswerNumber(nested, 5, &shown);
    }
    // A name is text: what follows a zero byte is not part of it.
    name.resize(strnlen(name.c_str(), name.size()));
    value.resize(strnlen(value.c_str(), value.size()));
    // Only shown exactly 1 makes a prompt carrying a value; anything else adds a field by name and
    // flags.
    if (shown == 1) {
      auth->AddPrompt(name.c_str(), value.c_str(), flags, extra);
    } else {
      auth->AddField(name.c_str(), flags);
    }
    // The value's bytes are overwritten before the string is destroyed.
    OPENSSL_cleanse(value.data(), value.size());
  }
}
