/*
 * Builds the IPC endpoint address for a user: on Windows a named-pipe path made from the user's
 * key, elsewhere a socket file named agent.sock inside the data directory. PipeName walks the key
 * one UTF-8 character at a time through SequenceLength, so each character, valid or not, becomes
 * exactly one output byte. IsPipeAddress recognises such pipe paths, and PipeSecurityDescriptor
 * gives the access string for the user's pipe.
 */
#include "agent/ipc/address.h"

#include "agent/ipc/path_join.h"
#include "agent/ipc/platform.h"

namespace kelto::ipc {
namespace {

constexpr std::string_view kPipePrefix = R"(\\.\pipe\)";

bool IsKept(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// Length of the UTF-8 sequence at the start of `text`, or 1 when it is not valid UTF-8 (an
// invalid byte counts as one character).
std::size_t SequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  // These bounds are the default second-byte range; the lead-specific branches below narrow them
  // to reject overlong forms, surrogates and code points above U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (lead < 0x80) return 1;
  // Leads 0xC0 and 0xC1 fall to the else branch because they could only start overlong two-byte
  // forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
  } else {
    return 1;
  }
  // A truncated sequence such as "\xE2\x82" counts as one invalid byte; the next call then sees
  // 0x82 alone and also returns 1.
  if (text.size() < length || byte(1) < low || byte(1) > high) return 1;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 1;
  }
  return length;
}

}  // namespace

std::string PipeName(std::string_view key) {
  std::string name;
  while (!key.empty()) {
    const std::size_t length = SequenceLength(key);
    // Only a single-byte character from the kept set survives; any multi-byte character, such as
    // the two-byte "ü", adds one '_'.
    name += length == 1 && IsKept(static_cast<unsigned char>(key[0])) ? key[0] : '_';
    key.remove_prefix(length);
  }
  if (name.empty()) name = "unknown";
  return std::string(kPipePrefix) + "kelto-agent-" + name;
}

std::string AddressFor(std::string_view platform, std::string_view data_dir, std::string_view key) {
  if (platform == "windows") return PipeName(key);
  return JoinPath(platform, {data_dir, "agent.sock"});
}

bool IsPipeAddress(std::string_view address) {
  // Uses <= so that the prefix alone, with no name after it, is not an address.
  if (address.size() <= kPipePrefix.size()) return false;
  for (std::size_t i = 0; i < kPipePrefix.size(); ++i) {
    // Only the prefix is compared, and without regard to ASCII case, so \\.\PIPE\x passes; the
    // name after it is not checked.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(address[i]) != kPipePrefix[i]) return false;
  }
  return true;
}

std::string PipeSecurityDescriptor(std::string_view sid) {
  // SDDL text: a protected DACL granting generic all access to the given SID and to local system.
  return "D:P(A;;GA;;;" + std::string(sid) + ")(A;;GA;;;SY)";
}

std::string DefaultAddress(std::string_view data_dir) {
  return AddressFor(kPlatform, data_dir, currentUserKey());
}

}  // namespace kelto::ipc
