/*
 * Decodes one UTF-8 sequence by checking the lead byte's range. It then narrows the allowed range
 * of the second byte, which rules out overlong forms, surrogates and values past U+10FFFF.
 */
#include "agent/base/utf8.h"

namespace kelto::utf8 {

Sequence Decode(std::string_view text) {
  constexpr Sequence kInvalid{1, kReplacement, false};
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {1, lead, true};
  std::size_t length = 0;
  // For example, E0 9F BF would encode U+07FF, which fits in two bytes, so lead 0xE0 raises the
  // lower bound to 0xA0.
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  char32_t code = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong
    // F4 90 80 80 would decode to 0x110000, so after F4 the second byte may be at most 0x8F.
    if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
  } else {
    return kInvalid;
  }
  // The size check comes before byte(1), so a truncated sequence is rejected without reading past
  // the text; leads C0, C1 and F5 through FF were already rejected above.
  if (text.size() < length || byte(1) < low || byte(1) > high) return kInvalid;
  for (std::size_t i = 1; i < length; ++i) {
    // Byte 1 was checked against low and high, so only the later bytes need the plain continuation
    // range.
    if (i > 1 && (byte(i) < 0x80 || byte(i) > 0xBF)) return kInvalid;
    // For example, E2 80 A8 gives 0x2, then 0x80, then (0x80<<6)|0x28 = 0x2028.
    code = (code << 6) | (byte(i) & 0x3F);
  }
  return {length, code, true};
}

}  // namespace kelto::utf8
