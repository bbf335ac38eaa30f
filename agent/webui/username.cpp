/*
 * Classifies decoded code points as white space or Latin-1 control, and uses that to trim text and
 * to vet account names. Both walk the UTF-8 one decoded sequence at a time.
 */
#include "agent/webui/username.h"

#include "agent/base/limits.h"
#include "agent/base/utf8.h"

namespace kelto::webui {
namespace {

// C0 controls U+0000 to U+001F, plus DEL and the C1 controls U+007F to U+009F.
bool isLatin1Control(char32_t code) { return code <= 0x1F || (code >= 0x7F && code <= 0x9F); }

}  // namespace

bool IsSpace(char32_t code) {
  switch (code) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+2000 to U+200A; U+200B lies just past the range and so is not space.
      return code >= 0x2000 && code <= 0x200A;
  }
}

// begin starts at the size and end at zero, so empty or all-space text leaves begin >= end and
// yields an empty view; for " \tab\n", begin is 2 and end is 4.
std::string_view TrimSpace(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    const utf8::Sequence sequence = utf8::Decode(text.substr(at));
    if (!IsSpace(sequence.code)) {
      begin = std::min(begin, at);
      end = at + sequence.length;
    }
    at += sequence.length;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

bool validUsername(std::string_view name) {
  // The byte limit is checked before any decoding, so an over-long name fails without a scan.
  if (name.empty() || name.size() > limits::kMaxUsernameBytes) return false;
  while (!name.empty()) {
    const utf8::Sequence sequence = utf8::Decode(name);
    if (isLatin1Control(sequence.code) || IsSpace(sequence.code)) return false;
    name.remove_prefix(sequence.length);
  }
  return true;
}

}  // namespace kelto::webui
