#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "agent/httpc/httpc.h"
#include "agent/httpc/pem_certs.h"

namespace kelto::httpc {

namespace {

Result<std::string> readWholeFile(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                       &std::fclose);
  if (file == nullptr) return Fail(PathError("open", path, {errno, std::generic_category()}));
  std::string text;
  char chunk[16 * 1024];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) text.append(chunk, n);
  if (std::ferror(file.get())) {
    return Fail(PathError("read", path, {errno, std::generic_category()}));
  }
  return text;
}

}  // namespace

Result<std::string> ReadCAFile(const std::string& path) {
  auto text = readWholeFile(path);
  if (!text) return Fail("read CONTROLLER_CA_FILE", text.error());
  if (ParsePemCertificates(*text).empty()) {
    return Fail(fmt::format("CONTROLLER_CA_FILE {} has no valid PEM certificate", path));
  }
  return text;
}

}  // namespace kelto::httpc
