#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <string>

#include "agent/session/certificate_impl.h"
#include "agent/session/wire.h"

namespace kelto::session {
namespace {

constexpr std::string_view kCertSuffix = "-cert-v01@openssh.com";
constexpr std::string_view kEd25519CertType = "ssh-ed25519-cert-v01@openssh.com";

// Bytes that zero themselves when they go.
struct SecretBytes : Bytes {
  ~SecretBytes() { OPENSSL_cleanse(data(), capacity()); }
};

// The key in OpenSSH's private-key format ("openssh-key-v1", unencrypted), the one form of a raw
// Ed25519 key that libssh imports.
Result<std::string> OpensshPrivateKeyText(const PrivateKey& key) {
  const std::uint8_t* public_key = key.bytes().data() + 32;
  Bytes public_wire;
  AppendString(public_wire, "ssh-ed25519");
  AppendString(public_wire, public_key, 32);

  std::uint32_t check = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check) != 1) {
    return Fail("no random bytes");
  }
  SecretBytes section;
  section.reserve(256);
  AppendUint32(section, check);
  AppendUint32(section, check);
  AppendString(section, "ssh-ed25519");
  AppendString(section, public_key, 32);
  AppendString(section, key.bytes().data(), 64);
  AppendString(section, "");
  for (std::uint8_t pad = 1; section.size() % 8 != 0; ++pad) section.push_back(pad);

  SecretBytes blob;
  blob.reserve(512);
  const std::string_view magic("openssh-key-v1\0", 15);
  blob.insert(blob.end(), magic.begin(), magic.end());
  AppendString(blob, "none");
  AppendString(blob, "none");
  AppendString(blob, "");
  AppendUint32(blob, 1);
  AppendString(blob, public_wire.data(), public_wire.size());
  AppendString(blob, section.data(), section.size());

  std::string encoded = Base64Encode(blob);
  std::string text;
  text.reserve(encoded.size() + encoded.size() / 70 + 80);
  text += "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (std::size_t at = 0; at < encoded.size(); at += 70) {
    text.append(encoded, at, 70);
    text += '\n';
  }
  text += "-----END OPENSSH PRIVATE KEY-----\n";
  OPENSSL_cleanse(encoded.data(), encoded.size());
  return text;
}

// True when `certificate` certifies the Ed25519 public key `public_key`: such a certificate
// holds its type, a nonce, then the key.
bool CertifiesKey(const Bytes& certificate, const std::uint8_t* public_key) {
  std::size_t at = 0;
  const std::optional<Bytes> type = ReadString(certificate, at);
  if (!type || std::string_view(reinterpret_cast<const char*>(type->data()), type->size()) !=
                   kEd25519CertType) {
    return false;
  }
  if (!ReadString(certificate, at)) return false;
  const std::optional<Bytes> key = ReadString(certificate, at);
  return key && key->size() == 32 && std::equal(key->begin(), key->end(), public_key);
}

}  // namespace

Result<Certificate> ParseCertificate(std::string_view authorized_key_text) {
  Result<AuthorizedKey> entry = ParseAuthorizedKey(authorized_key_text);
  if (!entry) return Fail("session: parse ssh certificate", entry.error());
  if (!entry->type.ends_with(kCertSuffix)) {
    return Fail("session: expected an ssh certificate, got a plain public key");
  }
  ssh_key cert = nullptr;
  if (ssh_pki_import_cert_base64(entry->base64.c_str(), ssh_key_type_from_name(entry->type.c_str()),
                                 &cert) != SSH_OK) {
    return Fail("session: parse ssh certificate", Error("ssh: malformed certificate"));
  }
  auto impl = std::make_shared<Certificate::Impl>();
  impl->cert.reset(cert);
  impl->wire = std::move(entry->wire);
  return Certificate(std::move(impl));
}

Result<Signer> CertSigner(const PrivateKey& key, const Certificate& certificate) {
  Result<std::string> text = OpensshPrivateKeyText(key);
  if (!text) return Fail("session: wrap ephemeral private key", text.error());
  ssh_key imported = nullptr;
  const int rc = ssh_pki_import_privkey_base64(text->c_str(), nullptr, nullptr, nullptr, &imported);
  OPENSSL_cleanse(text->data(), text->size());
  if (rc != SSH_OK) {
    return Fail("session: wrap ephemeral private key", Error("ssh: the key is not an ed25519 key"));
  }
  auto impl = std::make_shared<Signer::Impl>();
  impl->key.reset(imported);
  // libssh 0.10 attaches any certificate to any key: the match is checked here.
  if (!CertifiesKey(certificate.impl().wire, key.bytes().data() + 32) ||
      ssh_pki_copy_cert_to_privkey(certificate.impl().cert.get(), impl->key.get()) != SSH_OK) {
    return Fail("session: build certificate signer",
                Error("ssh: certificate is not for the private key"));
  }
  return Signer(std::move(impl));
}

}  // namespace kelto::session
