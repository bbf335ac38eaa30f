#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace kelto::hex {

inline constexpr char kDigits[] = "0123456789abcdef";

// Appends `byte` as two lower-case hex digits.
inline void AppendByte(std::string& out, unsigned char byte) {
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0xF];
}

// The value of one hex digit of either case; -1 for any other character.
constexpr int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `bytes` as lower-case hex, two digits each.
inline std::string Encode(std::span<const unsigned char> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) AppendByte(out, byte);
  return out;
}

}  // namespace kelto::hex
