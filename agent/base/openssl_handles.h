#pragma once

// Owning handles for OpenSSL objects: each frees its object with the matching *_free call.

#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace kelto::ossl {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};

template <class T, void (*Free)(T*)>
using Handle = std::unique_ptr<T, Deleter<T, Free>>;

using Pkey = Handle<EVP_PKEY, EVP_PKEY_free>;
using Bio = Handle<BIO, BIO_free_all>;
using Cert = Handle<X509, X509_free>;
using Req = Handle<X509_REQ, X509_REQ_free>;
using Name = Handle<X509_NAME, X509_NAME_free>;
using EncoderCtx = Handle<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>;
using DecoderCtx = Handle<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>;

}  // namespace kelto::ossl
