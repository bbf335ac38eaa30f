/*
 * Generates a fresh three-certificate PKI with OpenSSL: a self-signed P-256 CA, plus a server leaf
 * and a client leaf it signs, each returned as PEM text. makeCert fills in every field and
 * extension of one certificate and signs it, while certPem and keyPem serialize through a memory
 * BIO. Any failing OpenSSL step goes through check, which prints OpenSSL's error queue and aborts,
 * so a caller never gets a partial result.
 */
#include "agent/httpc/testkit/test_pki.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>

#include "agent/base/openssl_handles.h"

namespace kelto::httpc::testkit {

namespace {

using ossl::Bio;
using ossl::Cert;
using ossl::Pkey;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "test pki: %s failed\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Without a config database, values are parsed as written; the issuer is set so that "keyid" can
  // copy the signer's subject key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr && X509_add_ext(cert, ext, -1) == 1, value);
  // X509_add_ext stores its own copy, so the local extension is freed here.
  X509_EXTENSION_free(ext);
}

// What a certificate that a CA signs is for.
struct Leaf {
  const char* ext_key_usage;
  const char* alt_names;  // null: none
};

// `issuer` null: a self-signed CA certificate of `key`.
Cert makeCert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
              long serial, Leaf leaf = {}) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  X509* x = cert.get();
  check(X509_set_version(x, X509_VERSION_3) == 1, "X509_set_version");
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Valid from an hour ago until a day ahead, so a small clock difference can't make the
  // certificate not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  check(X509_set_pubkey(x, key) == 1, "X509_set_pubkey");
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer != nullptr ? issuer : x;
  addExtension(x, signer, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    addExtension(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(x, signer, NID_basic_constraints, "CA:FALSE");
    // Copies the subject key identifier that was added to the CA when it was made.
    addExtension(x, signer, NID_authority_key_identifier, "keyid");
    addExtension(x, signer, NID_key_usage, "critical,digitalSignature");
    addExtension(x, signer, NID_ext_key_usage, leaf.ext_key_usage);
    if (leaf.alt_names != nullptr) addExtension(x, signer, NID_subject_alt_name, leaf.alt_names);
  }
  // Signs last, after every field and extension, since later changes would not be covered by the
  // signature.
  check(X509_sign(x, issuer_key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  // Copies the data out of the BIO's buffer, which goes away with the BIO when the caller returns.
  return std::string(data, static_cast<size_t>(size));
}

std::string certPem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(bio != nullptr && PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509");
  return bioText(bio.get());
}

std::string keyPem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(bio != nullptr &&
            PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM_write_bio_PrivateKey");
  return bioText(bio.get());
}

}  // namespace

TestPki MakeTestPki(const char* server_names) {
  Pkey ca_key(EVP_EC_gen("P-256"));
  Pkey server_key(EVP_EC_gen("P-256"));
  Pkey client_key(EVP_EC_gen("P-256"));
  check(ca_key != nullptr && server_key != nullptr && client_key != nullptr, "EVP_EC_gen");
  Cert ca = makeCert(ca_key.get(), "test CA", nullptr, ca_key.get(), 1);
  Cert server = makeCert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2,
                         {"serverAuth", server_names});
  Cert client =
      makeCert(client_key.get(), "user:test", ca.get(), ca_key.get(), 3, {"clientAuth", nullptr});
  return {certPem(ca.get()), certPem(server.get()), keyPem(server_key.get()), certPem(client.get()),
          keyPem(client_key.get())};
}

}  // namespace kelto::httpc::testkit
