#include "agent/base/quote.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>

#include "agent/base/hex.h"
#include "agent/base/utf8.h"

namespace kelto::quote {
namespace {

// Go prints letters, marks, numbers, punctuation, symbols and the ASCII space as they are.
// This covers the code points outside those classes that text realistically holds:
// controls, spaces other than U+0020, separators, format characters and private use.
bool IsPrint(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return false;
  if (r == 0xA0 || r == 0xAD || r == 0x61C || r == 0x1680 || r == 0x180E) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F)) return false;
  if ((r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF) return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  if ((r & 0xFFFE) == 0xFFFE || r >= 0xF0000) return false;  // noncharacters, private use
  return true;
}

// The escapes Go's %q writes with a single letter.
constexpr std::pair<char32_t, std::string_view> kShortEscapes[] = {
    {'"', "\\\""}, {'\\', "\\\\"}, {'\a', "\\a"}, {'\b', "\\b"}, {'\f', "\\f"},
    {'\n', "\\n"}, {'\r', "\\r"},  {'\t', "\\t"}, {'\v', "\\v"},
};

void AppendByteEscape(std::string& out, unsigned char byte) {
  out += "\\x";
  hex::AppendByte(out, byte);
}

}  // namespace

std::string Go(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const utf8::Sequence sequence = utf8::Decode(text);
    const std::string_view bytes = text.substr(0, sequence.length);
    text.remove_prefix(sequence.length);
    const char32_t rune = sequence.code;
    if (!sequence.valid) {
      AppendByteEscape(out, static_cast<unsigned char>(bytes[0]));
      continue;
    }
    if (const auto* e = std::find_if(std::begin(kShortEscapes), std::end(kShortEscapes),
                                     [&](const auto& pair) { return pair.first == rune; });
        e != std::end(kShortEscapes)) {
      out += e->second;
      continue;
    }
    const auto code = static_cast<uint32_t>(rune);
    if (IsPrint(rune)) {
      out += bytes;
    } else if (rune < ' ' || rune == 0x7F) {
      AppendByteEscape(out, static_cast<unsigned char>(code));
    } else if (rune < 0x10000) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", code);
    } else {
      fmt::format_to(std::back_inserter(out), "\\U{:08x}", code);
    }
  }
  out += '"';
  return out;
}

std::string AsciiBytes(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 || byte < ' ') {
      AppendByteEscape(out, byte);
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace kelto::quote
