/*
 * Builds the daemon's IPC address as text: a named pipe under `\\.\pipe\` on Windows, and
 * agent.sock in the data directory elsewhere. PipeName reduces the user key to characters a pipe
 * name can hold. IsPipeAddress tells such an address apart, and PipeSecurityDescriptor gives the
 * access list that grants it to the user and the system account.
 */
#include "agent/base/address_rules.h"

#include "agent/base/ascii.h"
#include "agent/base/current_user.h"
#include "agent/base/path_rules.h"
#include "agent/base/platform.h"
#include "agent/base/utf8.h"

namespace kelto::address_rules {
namespace {

constexpr std::string_view kPipePrefix = R"(\\.\pipe\)";

bool IsKept(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

std::string PipeName(std::string_view key) {
  std::string name;
  while (!key.empty()) {
    // A whole character, valid or not, becomes one "_".
    const std::size_t length = utf8::Decode(key).length;
    // Only a one-byte sequence can be kept, so the key "S-1 x" becomes "S-1_x".
    name += length == 1 && IsKept(static_cast<unsigned char>(key[0])) ? key[0] : '_';
    key.remove_prefix(length);
  }
  // Reached only for an empty key, since every character adds one byte to name.
  if (name.empty()) name = "unknown";
  return std::string(kPipePrefix) + "kelto-agent-" + name;
}

std::string AddressFor(std::string_view platform, std::string_view data_dir, std::string_view key) {
  if (platform == "windows") return PipeName(key);
  return JoinPath(platform, {data_dir, "agent.sock"});
}

bool IsPipeAddress(std::string_view address) {
  // Strictly longer than the prefix: the bare prefix names no pipe.
  return address.size() > kPipePrefix.size() && ascii::StartsWithFold(address, kPipePrefix);
}

std::string PipeSecurityDescriptor(std::string_view sid) {
  return "D:P(A;;GA;;;" + std::string(sid) + ")(A;;GA;;;SY)";
}

std::string DefaultAddress(std::string_view data_dir) {
  return AddressFor(kPlatform, data_dir, CurrentUserId());
}

}  // namespace kelto::address_rules
