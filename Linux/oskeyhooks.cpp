// The RSA_METHOD and EC_KEY_METHOD hooks are OpenSSL's 1.1.1 API, deprecated
// in 3.0 but still the only way to reach a key's private operation from a
// key object; this file alone builds against that API level.
#define OPENSSL_API_COMPAT 0x10101000L

#include "Linux/oskeyhooks.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Linux/osimpl.h"
#include "common/log.h"
#include "common/sslcallback.h"
#include "common/sslptr.h"

namespace {

using RsaPrivEncFn = int (*)(int, const unsigned char*, unsigned char*, RSA*, int);
using RsaInitFn = int (*)(RSA*);
using EcSignFn = int (*)(int, const unsigned char*, int, unsigned char*, unsigned int*,
                         const BIGNUM*, const BIGNUM*, EC_KEY*);
using EcSignSetupFn = int (*)(EC_KEY*, BN_CTX*, BIGNUM**, BIGNUM**);
using EcSignSigFn = ECDSA_SIG* (*)(const unsigned char*, int, const BIGNUM*, const BIGNUM*, EC_KEY*);
using EcInitFn = int (*)(EC_KEY*);
using EcFinishFn = void (*)(EC_KEY*);
using EcCopyFn = int (*)(EC_KEY*, const EC_KEY*);
using EcSetGroupFn = int (*)(EC_KEY*, const EC_GROUP*);
using EcSetPrivateFn = int (*)(EC_KEY*, const BIGNUM*);
using EcSetPublicFn = int (*)(EC_KEY*, const EC_POINT*);

// Made once and never freed: a key object keeps pointing at the method it was
// made with, and keys may outlive any removal of the hooks (up to exit).
struct HookState {
  std::mutex lock;  // installation and removal
  bool installed = false;
  RSA_METHOD* rsaMethod = nullptr;
  EC_KEY_METHOD* ecMethod = nullptr;
  const RSA_METHOD* savedRsaDefault = nullptr;
  const EC_KEY_METHOD* savedEcDefault = nullptr;
  RsaPrivEncFn rsaPrivEnc = nullptr;
  RsaInitFn rsaInit = nullptr;
  RsaInitFn rsaFinish = nullptr;
  EcSignFn ecSign = nullptr;
  EcSignSetupFn ecSignSetup = nullptr;
  EcSignSigFn ecSignSig = nullptr;
  EcFinishFn ecFinish = nullptr;
};

HookState& State() {
  static HookState* state = new HookState;
  return *state;
}

OSUtil& Registry() { return OSUtil::Instance(); }

// The registered certificates by their DER bytes: whoever asks for a signature
// (the certificate rule, the TLS layer) holds its own copy of the certificate,
// another object than the registered one. Made once and never freed, like
// the hooks' state: key objects may be freed up to exit.
struct SignerIndex {
  std::mutex lock;
  std::map<std::string, std::vector<std::pair<const X509*, SslCallback*>>> byDer;
};

SignerIndex& Signers() {
  static SignerIndex* index = new SignerIndex;
  return *index;
}

std::string DerOf(const X509* certificate) {
  unsigned char* der = nullptr;
  const int n = i2d_X509(certificate, &der);
  std::string out;
  if (n > 0) out.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  ERR_clear_error();
  return out;
}

void IndexSigner(const X509* registered, SslCallback* signer) {
  std::string der = DerOf(registered);
  if (der.empty()) return;
  SignerIndex& index = Signers();
  std::lock_guard<std::mutex> hold(index.lock);
  index.byDer[der].emplace_back(registered, signer);
}

void UnindexSigner(const X509* registered) {
  std::string der = DerOf(registered);
  SignerIndex& index = Signers();
  std::lock_guard<std::mutex> hold(index.lock);
  auto found = index.byDer.find(der);
  if (found == index.byDer.end()) return;
  auto& entries = found->second;
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->first == registered) {
      entries.erase(it);
      break;
    }
  }
  if (entries.empty()) index.byDer.erase(found);
}

// The signer of the latest registration of a certificate with these bytes.
SslCallback* SignerByDer(const X509* certificate) {
  std::string der = DerOf(certificate);
  if (der.empty()) return nullptr;
  SignerIndex& index = Signers();
  std::lock_guard<std::mutex> hold(index.lock);
  auto found = index.byDer.find(der);
  return found != index.byDer.end() ? found->second.back().second : nullptr;
}

// Ends the entries of a key object that OpenSSL frees: the key's own and
// that of its registered certificate, whose copy is released.
void ForgetKey(const void* key) {
  auto* certificate = static_cast<X509*>(Registry().RegistryLookup(key));
  if (certificate == nullptr) return;
  Registry().RegistryErase(key);
  Registry().RegistryErase(certificate);
  UnindexSigner(certificate);
  X509_free(certificate);
}

void EcFinishHook(EC_KEY* key) {
  ForgetKey(key);
  if (State().ecFinish != nullptr) State().ecFinish(key);
}

}  // namespace

// ---------------------------------------------------------------- the hooks

int RsaInitHook(RSA* rsa) {
  int rv = 1;
  if (State().rsaInit != nullptr) rv = State().rsaInit(rsa);
  if (rv == -1) return -1;
  // A key at the address of a freed one starts unregistered.
  Registry().RegistryErase(rsa);
  return rv;
}

int RsaFinishHook(RSA* rsa) {
  ForgetKey(rsa);
  return State().rsaFinish != nullptr ? State().rsaFinish(rsa) : 1;
}

int VTRL_RSA_eay_private_encrypt(int length, const unsigned char* input, unsigned char* output,
                                 RSA* rsa, int padding) {
  auto* certificate = static_cast<X509*>(Registry().RegistryLookup(rsa));
  if (certificate != nullptr && length >= 0) {
    return SignWithKey(certificate, input, static_cast<uint32_t>(length), output,
                       static_cast<uint32_t>(RSA_size(rsa)), padding);
  }
  VQLOG(LOG_W, "PKey Missing ?");
  return State().rsaPrivEnc != nullptr ? State().rsaPrivEnc(length, input, output, rsa, padding) : -1;
}

int VTRL_ECDSA_do_sign(int type, const unsigned char* digest, int digestLength,
                       unsigned char* signature, unsigned int* signatureLength, const BIGNUM* kinv,
                       const BIGNUM* r, EC_KEY* key) {
  auto* certificate = static_cast<X509*>(Registry().RegistryLookup(key));
  if (certificate != nullptr && digestLength >= 0) {
    const int size = ECDSA_size(key);
    const int32_t n = SignWithKey(certificate, digest, static_cast<uint32_t>(digestLength),
                                  signature, static_cast<uint32_t>(size > 0 ? size : 0), 1);
    if (n < 0 || n > size) {
      *signatureLength = 0;
      return 0;
    }
    *signatureLength = static_cast<unsigned int>(n);
    return 1;
  }
  VQLOG(LOG_W, "PKey Missing ?");
  if (State().ecSign == nullptr) return 0;
  return State().ecSign(type, digest, digestLength, signature, signatureLength, kinv, r, key);
}

// ---------------------------------------------------------------- installation

void InstallKeyHooks() {
  HookState& st = State();
  std::lock_guard<std::mutex> hold(st.lock);
  if (st.installed) return;
  const RSA_METHOD* rsaDefault = RSA_get_default_method();
  if (rsaDefault != nullptr) {
    if (st.rsaMethod == nullptr) {
      RSA_METHOD* copy = RSA_meth_dup(rsaDefault);
      if (copy != nullptr) {
        RSA_meth_set1_name(copy, "VTRL Quorvane RSA");
        st.rsaPrivEnc = RSA_meth_get_priv_enc(rsaDefault);
        st.rsaInit = RSA_meth_get_init(rsaDefault);
        st.rsaFinish = RSA_meth_get_finish(rsaDefault);
        RSA_meth_set_priv_enc(copy, VTRL_RSA_eay_private_encrypt);
        RSA_meth_set_init(copy, RsaInitHook);
        RSA_meth_set_finish(copy, RsaFinishHook);
        st.rsaMethod = copy;
      }
    }
    if (st.rsaMethod != nullptr) {
      st.savedRsaDefault = rsaDefault;
      RSA_set_default_method(st.rsaMethod);
    }
  }
  const EC_KEY_METHOD* ecDefault = EC_KEY_get_default_method();
  if (ecDefault != nullptr) {
    if (st.ecMethod == nullptr) {
      EC_KEY_METHOD* copy = EC_KEY_METHOD_new(ecDefault);
      if (copy != nullptr) {
        EcSignFn sign = nullptr;
        EcSignSetupFn setup = nullptr;
        EcSignSigFn signSig = nullptr;
        EC_KEY_METHOD_get_sign(ecDefault, &sign, &setup, &signSig);
        EcInitFn init = nullptr;
        EcFinishFn finish = nullptr;
        EcCopyFn copyFn = nullptr;
        EcSetGroupFn setGroup = nullptr;
        EcSetPrivateFn setPrivate = nullptr;
        EcSetPublicFn setPublic = nullptr;
        EC_KEY_METHOD_get_init(ecDefault, &init, &finish, &copyFn, &setGroup, &setPrivate,
                               &setPublic);
        st.ecSign = sign;
        st.ecSignSetup = setup;
        st.ecSignSig = signSig;
        st.ecFinish = finish;
        EC_KEY_METHOD_set_sign(copy, VTRL_ECDSA_do_sign, setup, signSig);
        // The finish hook retires the registry entries of a freed EC key.
        EC_KEY_METHOD_set_init(copy, init, EcFinishHook, copyFn, setGroup, setPrivate, setPublic);
        st.ecMethod = copy;
      }
    }
    if (st.ecMethod != nullptr) {
      st.savedEcDefault = ecDefault;
      EC_KEY_set_default_method(st.ecMethod);
    }
  }
  st.installed = true;
  ERR_clear_error();
}

void RemoveKeyHooks() {
  HookState& st = State();
  std::lock_guard<std::mutex> hold(st.lock);
  if (!st.installed) return;
  if (st.rsaMethod != nullptr && st.savedRsaDefault != nullptr) RSA_set_default_method(st.savedRsaDefault);
  if (st.ecMethod != nullptr && st.savedEcDefault != nullptr) EC_KEY_set_default_method(st.savedEcDefault);
  st.savedRsaDefault = nullptr;
  st.savedEcDefault = nullptr;
  st.installed = false;
}

bool KeyHooksInstalled() {
  HookState& st = State();
  std::lock_guard<std::mutex> hold(st.lock);
  return st.installed;
}

// ---------------------------------------------------------------- registration

namespace {

// An RSA public key made with the hooked default method.
EVP_PKEY* MakeRsaStandIn(EVP_PKEY* publicKey, RSA** made) {
  RSA* source = EVP_PKEY_get1_RSA(publicKey);
  if (source == nullptr) return nullptr;
  const BIGNUM* n = nullptr;
  const BIGNUM* e = nullptr;
  RSA_get0_key(source, &n, &e, nullptr);
  RSA* rsa = RSA_new();
  BIGNUM* nCopy = n != nullptr ? BN_dup(n) : nullptr;
  BIGNUM* eCopy = e != nullptr ? BN_dup(e) : nullptr;
  RSA_free(source);
  EvpPkeyPtr key(EVP_PKEY_new());
  if (rsa == nullptr || nCopy == nullptr || eCopy == nullptr || !key ||
      RSA_get_method(rsa) != State().rsaMethod || RSA_set0_key(rsa, nCopy, eCopy, nullptr) != 1) {
    BN_free(nCopy);
    BN_free(eCopy);
    RSA_free(rsa);
    return nullptr;
  }
  if (EVP_PKEY_assign_RSA(key.get(), rsa) != 1) {
    RSA_free(rsa);
    return nullptr;
  }
  *made = rsa;
  return key.release();
}

// An EC public key (group and point of the certificate's) made with the
// hooked default method.
EVP_PKEY* MakeEcStandIn(EVP_PKEY* publicKey, EC_KEY** made) {
  EC_KEY* source = EVP_PKEY_get1_EC_KEY(publicKey);
  if (source == nullptr) return nullptr;
  EC_KEY* ec = EC_KEY_new();
  EvpPkeyPtr key(EVP_PKEY_new());
  bool ok = ec != nullptr && key && EC_KEY_get_method(ec) == State().ecMethod &&
            EC_KEY_set_group(ec, EC_KEY_get0_group(source)) == 1 &&
            EC_KEY_set_public_key(ec, EC_KEY_get0_public_key(source)) == 1;
  EC_KEY_free(source);
  if (!ok || EVP_PKEY_assign_EC_KEY(key.get(), ec) != 1) {
    EC_KEY_free(ec);
    return nullptr;
  }
  *made = ec;
  return key.release();
}

}  // namespace

bool RegisterSignerKey(X509* certificate, SslCallback* signer, EVP_PKEY** key) {
  *key = nullptr;
  if (certificate == nullptr || signer == nullptr || !KeyHooksInstalled()) return false;
  EvpPkeyPtr publicKey(X509_get_pubkey(certificate));
  if (!publicKey) {
    VQLOG_SSL("X509_get_pubkey");
    return false;
  }
  const int type = EVP_PKEY_get_base_id(publicKey.get());
  EVP_PKEY* standIn = nullptr;
  void* keyObject = nullptr;
  if (type == EVP_PKEY_RSA) {
    RSA* rsa = nullptr;
    standIn = MakeRsaStandIn(publicKey.get(), &rsa);
    keyObject = rsa;
  } else if (type == EVP_PKEY_EC) {
    EC_KEY* ec = nullptr;
    standIn = MakeEcStandIn(publicKey.get(), &ec);
    keyObject = ec;
  } else {
    VQLOG(LOG_W, "Unsupported kType<%u>", static_cast<unsigned>(type));
    return false;
  }
  X509Ptr copy(standIn != nullptr ? X509_dup(certificate) : nullptr);
  if (!copy) {
    VQLOG_SSL("RegisterSignerKey");
    EVP_PKEY_free(standIn);
    ERR_clear_error();
    return false;
  }
  Registry().RegistryInsert(copy.get(), signer);
  IndexSigner(copy.get(), signer);
  // From here the key's finish hook owns the copy and both entries.
  Registry().RegistryInsert(keyObject, copy.release());
  *key = standIn;
  return true;
}

// ---------------------------------------------------------------- signing

int32_t SignWithKey(X509* certificate, const uint8_t* data, uint32_t length, uint8_t* output,
                    uint32_t capacity, int32_t padding) {
  return DoSignWithKey(certificate, data, length, output, capacity, padding);
}

int32_t DoSignWithKey(X509* certificate, const uint8_t* data, uint32_t length, uint8_t* output,
                      uint32_t capacity, int32_t padding) {
  if (certificate == nullptr) return -1;
  // The hooks pass the registered copy itself; anyone else has another copy.
  auto* signer = static_cast<SslCallback*>(Registry().RegistryLookup(certificate));
  if (signer == nullptr) signer = SignerByDer(certificate);
  if (signer == nullptr) return -1;
  const int32_t n = signer->Sign(certificate, data, length, output, capacity, padding);
  // A signer claiming more than the room it was given has overrun nothing we
  // can trust: a failure.
  return n >= 0 && static_cast<uint32_t>(n) <= capacity ? n : -1;
}
