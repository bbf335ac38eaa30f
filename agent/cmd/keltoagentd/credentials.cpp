/*
 * Loads the enrolled identity from the data directory: agent.crt and agent.key parsed together as
 * a client certificate, then the roots from ca.crt. The first missing, unreadable or invalid file
 * ends the load with its error.
 */
#include "agent/cmd/keltoagentd/credentials.h"

#include <cerrno>

#include "agent/base/files.h"
#include "agent/base/path.h"
#include "agent/pki/pem_certs.h"

namespace kelto::keltoagentd {
namespace {

// A file that must be there: a missing one reads as "open <path>: no such file or directory".
Result<std::string> readRequired(const std::string& path) {
  Result<std::optional<std::string>> text = files::ReadFile(path);
  if (!text) return Fail(std::move(text.error()));
  // ReadFile reports a missing file as an empty optional, not as an error. This turns it into an
  // ENOENT path error, so a missing file reads like any other open failure.
  if (!*text)
    return Fail(PathError("open", path, std::error_code(ENOENT, std::generic_category())));
  return std::move(**text);
}

}  // namespace

Result<Credentials> loadCredentials(const config::Config& cfg) {
  // The certificate pair is read and checked before ca.crt, so a bad pair is reported even when
  // ca.crt is also missing.
  Result<std::string> cert_pem = readRequired(paths::Join(cfg.DataDir, "agent.crt"));
  if (!cert_pem) return Fail(std::move(cert_pem.error()));
  Result<std::string> key_pem = readRequired(paths::Join(cfg.DataDir, "agent.key"));
  if (!key_pem) return Fail(std::move(key_pem.error()));
  Result<tunnel::ClientCertificate> certificate =
      tunnel::ParseClientCertificate(*cert_pem, *key_pem);
  if (!certificate) return Fail(std::move(certificate.error()));

  const std::string ca_path = paths::Join(cfg.DataDir, "ca.crt");
  Result<std::string> ca_pem = readRequired(ca_path);
  if (!ca_pem) return Fail(std::move(ca_pem.error()));
  tunnel::RootPool roots = pki::ParsePemCertificates(*ca_pem);
  // ParsePemCertificates gives no error of its own, so an empty pool is the only sign that ca.crt
  // held no usable certificate.
  if (roots.empty()) {
    return Fail(fmt::format("keltoagentd: {} does not contain a valid PEM certificate", ca_path));
  }
  return Credentials{std::move(roots), std::move(*certificate)};
}

}  // namespace kelto::keltoagentd
