/*
 * Percent-escapes one URL path segment byte by byte: KeptInSegment picks the bytes that are copied
 * as they are, and every other byte becomes "%" followed by two upper-case hex digits.
 */
#include "agent/base/path_escape.h"

#include "agent/base/ascii.h"

namespace kelto {
namespace {

bool KeptInSegment(unsigned char c) {
  if (ascii::IsUpper(static_cast<char>(c)) || ascii::IsLower(static_cast<char>(c)) ||
      (c >= '0' && c <= '9')) {
    return true;
  }
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '$':
    case '&':
    case '+':
    case ':':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string PathEscape(std::string_view segment) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (unsigned char c : segment) {
    if (KeptInSegment(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble, then low nibble: a space (0x20) becomes %20 and a slash (0x2F) becomes %2F.
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace kelto
