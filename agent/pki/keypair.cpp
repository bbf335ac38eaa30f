#include "agent/pki/keypair.h"

#include <openssl/crypto.h>
#include <openssl/rsa.h>

#include <utility>

#include "agent/base/files.h"
#include "agent/base/path.h"
#include "agent/pki/key_pem.h"
#include "agent/pki/ossl.h"

namespace kelto::pki {

namespace {

constexpr char kKeyFileName[] = "agent.key";
constexpr size_t kKeyBits = 2048;

Result<Key> generateKey() {
  EVP_PKEY* pkey = EVP_RSA_gen(kKeyBits);
  if (pkey == nullptr) return Fail(TakeOpenSSLError());
  return Key(pkey);
}

// Creates the key file for a fresh key.
Result<Key> createKey(const std::string& data_dir, const std::string& path) {
  auto key = generateKey();
  if (!key) return Fail("pki: generate key", std::move(key.error()));
  if (auto made = files::MkdirAll(data_dir); !made) {
    return Fail("pki: create data dir", std::move(made.error()));
  }
  auto pem = encodePrivateKeyPem(*key);
  if (!pem) return Fail("pki: write key", std::move(pem.error()));
  auto written = files::CreateFileAtomic(path, *pem, 0600);
  OPENSSL_cleanse(pem->data(), pem->size());
  if (!written) return Fail("pki: write key", std::move(written.error()));
  return key;
}

}  // namespace

Result<Key> EnsureKeypair(const std::string& data_dir) {
  const std::string path = paths::Join(data_dir, kKeyFileName);
  auto contents = files::ReadFile(path);
  if (!contents) return Fail("pki: read existing key", std::move(contents.error()));
  if (!*contents) return createKey(data_dir, path);
  auto key = loadPrivateKeyPem(**contents);
  OPENSSL_cleanse((*contents)->data(), (*contents)->size());
  return key;
}

}  // namespace kelto::pki
