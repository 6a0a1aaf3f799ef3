// Owning handles for OpenSSL objects and for the C files the TLS layer reads.
//
// Every OpenSSL object the program makes is held by one of these from the
// moment it exists; release() hands it over when OpenSSL or a caller takes
// ownership. Copies are impossible (unique_ptr).
#pragma once

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace sslptr {
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};

inline void FreeX509Stack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
inline void FreeNameStack(STACK_OF(X509_NAME) * s) { sk_X509_NAME_pop_free(s, X509_NAME_free); }
inline void FreeGeneralNames(GENERAL_NAMES* g) { GENERAL_NAMES_free(g); }
inline void FreeBioChain(BIO* b) { BIO_free_all(b); }
inline void CloseFile(FILE* f) { fclose(f); }
}  // namespace sslptr

using X509Ptr = std::unique_ptr<X509, sslptr::Deleter<X509, X509_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, sslptr::Deleter<X509_NAME, X509_NAME_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, sslptr::Deleter<X509_STORE, X509_STORE_free>>;
using X509StoreCtxPtr =
    std::unique_ptr<X509_STORE_CTX, sslptr::Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), sslptr::Deleter<STACK_OF(X509), sslptr::FreeX509Stack>>;
using X509NameStackPtr =
    std::unique_ptr<STACK_OF(X509_NAME), sslptr::Deleter<STACK_OF(X509_NAME), sslptr::FreeNameStack>>;
using GeneralNamesPtr =
    std::unique_ptr<GENERAL_NAMES, sslptr::Deleter<GENERAL_NAMES, sslptr::FreeGeneralNames>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, sslptr::Deleter<EVP_PKEY, EVP_PKEY_free>>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, sslptr::Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using Pkcs12Ptr = std::unique_ptr<PKCS12, sslptr::Deleter<PKCS12, PKCS12_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, sslptr::Deleter<SSL_CTX, SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, sslptr::Deleter<SSL, SSL_free>>;
using BufMemPtr = std::unique_ptr<BUF_MEM, sslptr::Deleter<BUF_MEM, BUF_MEM_free>>;
// A BIO and everything pushed behind it.
using BioPtr = std::unique_ptr<BIO, sslptr::Deleter<BIO, sslptr::FreeBioChain>>;
using FilePtr = std::unique_ptr<FILE, sslptr::Deleter<FILE, sslptr::CloseFile>>;
