#include "agent/pki/key_pem.h"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>
#include <utility>

#include "agent/pki/ossl.h"

namespace kelto::pki {

namespace {

// The bytes of a PEM block, kept in OpenSSL's secure heap and wiped when released.
struct PemBlock {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;

  ~PemBlock() {
    OPENSSL_secure_free(name);
    OPENSSL_secure_free(header);
    OPENSSL_secure_clear_free(data, static_cast<size_t>(len));
  }
};

// OpenSSL's RSA decoders also take a PKCS#8 PrivateKeyInfo, which must be refused here. A PKCS#1
// RSAPrivateKey is SEQUENCE { INTEGER version, INTEGER modulus, ... }; PKCS#8 has an
// AlgorithmIdentifier SEQUENCE second.
bool hasPkcs1Shape(const unsigned char* der, long len) {
  const unsigned char* p = der;
  long body_len = 0;
  int tag = 0;
  int cls = 0;
  if (ASN1_get_object(&p, &body_len, &tag, &cls, len) != V_ASN1_CONSTRUCTED ||
      tag != V_ASN1_SEQUENCE || cls != V_ASN1_UNIVERSAL) {
    return false;
  }
  const unsigned char* end = p + body_len;
  for (int i = 0; i < 2; ++i) {
    long item_len = 0;
    if (ASN1_get_object(&p, &item_len, &tag, &cls, end - p) != 0 || tag != V_ASN1_INTEGER ||
        cls != V_ASN1_UNIVERSAL) {
      return false;
    }
    p += item_len;
  }
  return true;
}

Result<Key> decodePkcs1(const unsigned char* der, size_t len) {
  // OpenSSL's decoder reports only "unsupported" for input it cannot take; this says more.
  constexpr char kNotPkcs1[] = "not a pkcs#1 rsa private key";
  if (!hasPkcs1Shape(der, static_cast<long>(len))) {
    ERR_clear_error();
    return Fail(kNotPkcs1);
  }
  EVP_PKEY* pkey = nullptr;
  ossl::DecoderCtx ctx(OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", "type-specific", "RSA",
                                                     EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!ctx) return Fail(TakeOpenSSLError());
  if (OSSL_DECODER_from_data(ctx.get(), &der, &len) != 1) {
    ERR_clear_error();
    return Fail(kNotPkcs1);
  }
  Key key(pkey);
  if (len != 0) return Fail("trailing data after key");
  return key;
}

}  // namespace

Result<Key> loadPrivateKeyPem(std::string_view file_bytes) {
  // A key file is a few kilobytes; a memory BIO takes an int length.
  if (file_bytes.size() > INT_MAX) return Fail("pki: invalid PEM in existing key file");
  // The memory BIO reads only; OpenSSL's API wants a non-null pointer even for no bytes.
  ossl::Bio bio(BIO_new_mem_buf(file_bytes.empty() ? "" : file_bytes.data(),
                                static_cast<int>(file_bytes.size())));
  PemBlock block;
  if (!bio || PEM_read_bio_ex(bio.get(), &block.name, &block.header, &block.data, &block.len,
                              PEM_FLAG_SECURE | PEM_FLAG_EAY_COMPATIBLE) != 1) {
    ERR_clear_error();
    return Fail("pki: invalid PEM in existing key file");
  }
  auto key = decodePkcs1(block.data, static_cast<size_t>(block.len));
  if (!key) return Fail("pki: parse existing key", std::move(key.error()));
  return key;
}

Result<std::string> encodePrivateKeyPem(const Key& key) {
  // "type-specific" is PKCS#1 for RSA, which the PEM encoder labels "RSA PRIVATE KEY".
  ossl::EncoderCtx ctx(
      OSSL_ENCODER_CTX_new_for_pkey(key.get(), EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr));
  unsigned char* out = nullptr;
  size_t out_len = 0;
  if (!ctx || OSSL_ENCODER_to_data(ctx.get(), &out, &out_len) != 1) return Fail(TakeOpenSSLError());
  std::string pem(reinterpret_cast<const char*>(out), out_len);
  OPENSSL_clear_free(out, out_len);
  return pem;
}

}  // namespace kelto::pki
