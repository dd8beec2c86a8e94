#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace tls {

// Calls OpenSSL's own free function for the object; every OpenSSL free function accepts null.
template <auto freeFunction>
struct OpenSslDeleter {
    template <typename T>
    void operator()(T* object) const {
        freeFunction(object);
    }
};

// Sole owners of OpenSSL objects. OpenSSL calls that keep an object take their own reference
// (SSL_CTX_use_cert_and_key does), so the pointer here stays the owner of its reference.
using X509Ptr = std::unique_ptr<X509, OpenSslDeleter<X509_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY_free>>;
using Pkcs8InfoPtr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, OpenSslDeleter<PKCS8_PRIV_KEY_INFO_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, OpenSslDeleter<BN_free>>;
// Owns a whole BIO chain: freeing the head frees every BIO pushed behind it.
using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO_free_all>>;

}  // namespace tls
