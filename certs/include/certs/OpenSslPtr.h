#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

// Owning handles for OpenSSL objects.
struct X509Deleter {
    void operator()(X509* x) const { X509_free(x); }
};
struct EvpPkeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioDeleter {
    void operator()(BIO* b) const { BIO_free_all(b); }
};
struct X509StackDeleter {
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
// A stack that only points at certificates owned elsewhere: frees the stack alone.
struct X509ViewStackDeleter {
    void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};

using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackDeleter>;
using X509ViewStackPtr = std::unique_ptr<STACK_OF(X509), X509ViewStackDeleter>;
