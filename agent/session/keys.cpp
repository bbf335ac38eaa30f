#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>

#include "agent/base/memlock.h"
#include "agent/base/openssl_handles.h"
#include "agent/session/session.h"
#include "agent/session/wire.h"

namespace kelto::session {
namespace {

Error OpenSslError() {
  const char* reason = ERR_reason_error_string(ERR_get_error());
  ERR_clear_error();
  return Error(reason != nullptr ? reason : "openssl failure");
}

}  // namespace

PrivateKey::PrivateKey() {
  // Locking is a precaution; without it the key still works.
  locked_ = memlock::Lock(bytes_.data(), bytes_.size()).has_value();
}

PrivateKey::~PrivateKey() { Wipe(); }

bool PrivateKey::wiped() const {
  return std::all_of(bytes_.begin(), bytes_.end(), [](std::uint8_t b) { return b == 0; });
}

void PrivateKey::Wipe() {
  OPENSSL_cleanse(bytes_.data(), bytes_.size());
  if (locked_) {
    (void)memlock::Unlock(bytes_.data(), bytes_.size());
    locked_ = false;
  }
}

Result<EphemeralKeypair> GenerateEphemeralKeypair() {
  const ossl::Pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!pkey) return Fail("session: generate ephemeral keypair", OpenSslError());
  auto key = std::make_unique<PrivateKey>();
  std::size_t seed_size = 32;
  if (EVP_PKEY_get_raw_private_key(pkey.get(), key->bytes().data(), &seed_size) != 1 ||
      seed_size != 32) {
    return Fail("session: generate ephemeral keypair", OpenSslError());
  }
  std::size_t public_size = 32;
  if (EVP_PKEY_get_raw_public_key(pkey.get(), key->bytes().data() + 32, &public_size) != 1 ||
      public_size != 32) {
    return Fail("session: wrap ephemeral public key", OpenSslError());
  }
  Bytes wire;
  AppendString(wire, "ssh-ed25519");
  AppendString(wire, key->bytes().data() + 32, 32);
  return EphemeralKeypair{std::move(key), "ssh-ed25519 " + Base64Encode(wire)};
}

}  // namespace kelto::session
