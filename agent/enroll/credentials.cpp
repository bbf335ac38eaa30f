#include <filesystem>
#include <vector>

#include "agent/base/files.h"
#include "agent/base/path.h"
#include "agent/enroll/enroll.h"

namespace kelto::enroll {

namespace {

constexpr unsigned kPrivateMode = 0600;
constexpr unsigned kPublicMode = 0644;

std::string inDir(const std::string& data_dir, const char* name) {
  return paths::Join(data_dir, name);
}

// The whole file, or nothing when it cannot be read.
std::optional<std::string> readFile(const std::string& path) {
  auto contents = files::ReadFile(path);
  if (!contents) return std::nullopt;
  return std::move(*contents);
}

}  // namespace

Status SaveCredentials(const std::string& data_dir, const Result& result) {
  if (Status made = files::MkdirAll(data_dir); !made) {
    return Fail("enroll: create data dir", made.error());
  }
  struct File {
    const char* name;
    const std::string& contents;
    unsigned mode;
    std::string_view step;
  };
  std::vector<File> steps = {
      {"agent.crt", result.CertificatePem, kPrivateMode, "enroll: write agent cert"},
      {"ca.crt", result.CaCertificatePem, kPublicMode, "enroll: write CA cert"},
      {"user-agent-id", result.UserAgentID, kPrivateMode, "enroll: write user agent id"}};
  // An empty Gateway address leaves the one of an earlier enrollment in place.
  if (!result.GatewayAddress.empty()) {
    steps.push_back(
        {"gateway-addr", result.GatewayAddress, kPublicMode, "enroll: write gateway address"});
  }
  for (auto file = steps.begin(); file != steps.end(); ++file) {
    Status written =
        files::WriteFileAtomic(inDir(data_dir, file->name), file->contents, file->mode);
    if (!written) {
      // Half a set of credentials would pass for an enrollment that cannot work; without them
      // the device is plainly not enrolled and may try again.
      for (auto done = steps.begin(); done != file; ++done) {
        std::error_code ignored;
        std::filesystem::remove(paths::ToNative(inDir(data_dir, done->name)), ignored);
      }
      return Fail(file->step, written.error());
    }
  }
  return {};
}

bool IsEnrolled(const std::string& data_dir) {
  std::error_code ec;
  return std::filesystem::exists(paths::ToNative(inDir(data_dir, "agent.crt")), ec);
}

std::pair<std::string, bool> LoadUserAgentID(const std::string& data_dir) {
  auto id = readFile(inDir(data_dir, "user-agent-id"));
  if (!id) return {"", false};
  return {std::move(*id), true};
}

std::pair<std::string, bool> LoadGatewayAddr(const std::string& data_dir) {
  auto addr = readFile(inDir(data_dir, "gateway-addr"));
  if (!addr || addr->empty()) return {"", false};
  return {std::move(*addr), true};
}

}  // namespace kelto::enroll
