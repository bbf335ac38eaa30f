/*
 * Reads a CA file and returns its whole text once at least one PEM certificate in it parses.
 * Errors use the caller's wording from texts.
 */
#include <cerrno>
#include <system_error>

#include "agent/base/files.h"
#include "agent/httpc/httpc.h"
#include "agent/pki/pem_certs.h"

namespace kelto::httpc {

Result<std::string> ReadCAFile(const std::string& path, const CAFileTexts& texts) {
  auto text = files::ReadFile(path);
  // No value here means no file, so it becomes an open error with ENOENT.
  if (text && !*text) {
    text = Fail(PathError("open", path, std::error_code(ENOENT, std::generic_category())));
  }
  if (!text) return Fail(texts.read_failed, text.error());
  if (pki::ParsePemCertificates(**text).empty()) {
    return Fail(fmt::format("{} {} has no valid PEM certificate", texts.name, path));
  }
  return std::move(**text);
}

}  // namespace kelto::httpc
