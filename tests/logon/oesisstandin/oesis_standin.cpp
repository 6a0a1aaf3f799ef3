// A stand-in for the vendor's OESIS proxy libraries, for the tests of the
// OPSWAT manager. One source builds every variant:
//   QV_OESIS_V4            the V4 library (else the base one)
//   QV_OESIS_NO_NEW        without the create entry point
//   QV_OESIS_NO_VERSION    (V4) without GetClassVersionV4
// The "resident" variant is linked so that dlclose leaves it loaded.
// QV_OESIS_ANSWERS picks the answers, "key=value" pairs separated by ",":
//   new (0: the create entry point answers null), init, av, as, pfw, legacy,
//   check (each 0 or 1; default 1) and version (the class version, default 2).
// QV_OESIS_TRACE names a file to which every call appends one line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "service/oesisproxy.h"

namespace {

OesisLogFunc g_log = nullptr;

int Answer(const char* key, int fallback) {
  const char* all = getenv("QV_OESIS_ANSWERS");
  if (all == nullptr) return fallback;
  std::string text = std::string(",") + all + ",";
  std::string want = std::string(",") + key + "=";
  size_t at = text.find(want);
  return at == std::string::npos ? fallback : atoi(text.c_str() + at + want.size());
}

void Trace(const std::string& line) {
  const char* path = getenv("QV_OESIS_TRACE");
  if (path == nullptr) return;
  if (FILE* f = fopen(path, "a")) {
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
  }
}

std::string Joined(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) out += (i ? "|" : "") + fields[i];
  return out + " (" + std::to_string(fields.size()) + ")";
}

#ifndef QV_OESIS_V4
const char* const kGen = "base";

class StandIn : public OesisProxy {
 public:
  bool Initialize(const char* dir) override {
    Trace(std::string(kGen) + " init " + dir);
    if (g_log != nullptr) g_log(2, "stand-in says %s", "100%s sure");
    return Answer("init", 1) != 0;
  }
  void Release() override { Trace("base release"); }
  bool CheckAntiVirus(std::vector<std::string>& f) override {
    Trace("base av " + Joined(f));
    return Answer("av", 1) != 0;
  }
  bool CheckAntiSpyware(std::vector<std::string>& f) override {
    Trace("base as " + Joined(f));
    return Answer("as", 1) != 0;
  }
  bool CheckFirewall(std::vector<std::string>& f) override {
    Trace("base pfw " + Joined(f));
    return Answer("pfw", 1) != 0;
  }
};
#else
const char* const kGen = "v4";

class StandIn : public OesisProxyV4 {
 public:
  bool Initialize(const char* dir) override {
    Trace(std::string(kGen) + " init " + dir);
    return Answer("init", 1) != 0;
  }
  bool CheckLegacy(std::vector<std::string>& f) override {
    Trace("v4 legacy " + Joined(f));
    return Answer("legacy", 1) != 0;
  }
  void Release() override { Trace("v4 release"); }
  bool Check(int32_t kind, const char* parameter) override {
    Trace("v4 check " + std::to_string(kind) + " " + parameter);
    return Answer("check", 1) != 0;
  }
};
#endif

}  // namespace

extern "C" {
#ifndef QV_OESIS_V4
void SetOesisLogFunc(OesisLogFunc f) {
  Trace("base setlog");
  g_log = f;
}
#ifndef QV_OESIS_NO_NEW
OesisProxy* NewOesisProxy() {
  Trace("base new");
  return Answer("new", 1) ? new StandIn : nullptr;
}
#endif
void DeleteOesisProxy(OesisProxy* p) {
  Trace("base delete");
  delete p;
}
#else
void SetOesisLogFuncV4(OesisLogFunc f) {
  Trace("v4 setlog");
  g_log = f;
}
#ifndef QV_OESIS_NO_NEW
OesisProxyV4* NewOesisProxyV4() {
  Trace("v4 new");
  return Answer("new", 1) ? new StandIn : nullptr;
}
#endif
void DeleteOesisProxyV4(OesisProxyV4* p) {
  Trace("v4 delete");
  delete p;
}
#ifndef QV_OESIS_NO_VERSION
int32_t GetClassVersionV4() { return Answer("version", 2); }
#endif
#endif
}
