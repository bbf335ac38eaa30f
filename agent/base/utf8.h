#pragma once

#include <cstddef>
#include <string_view>

namespace kelto::utf8 {

// Code point that stands for an invalid byte.
inline constexpr char32_t kReplacement = 0xFFFD;

struct Sequence {
  std::size_t length;  // bytes taken from the text
  char32_t code;       // kReplacement when not valid
  bool valid;
};

// Decodes the UTF-8 sequence at the start of non-empty `text`. An invalid or truncated
// sequence (overlong form, surrogate, value past U+10FFFF) counts as one byte, not valid, as
// Go's utf8.DecodeRuneInString reads it.
Sequence Decode(std::string_view text);

}  // namespace kelto::utf8
