#pragma once

// Letter case of ASCII text only: protocol names (JSON members, HTTP headers, pipe prefixes)
// compare this way whatever the locale.

#include <algorithm>
#include <string>
#include <string_view>

namespace kelto::ascii {

constexpr bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
constexpr char ToLower(char c) { return IsUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ToLower(std::string text) {
  for (char& c : text) c = ToLower(c);
  return text;
}

constexpr bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ToLower(x) == ToLower(y);
         });
}

constexpr bool StartsWithFold(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualFold(text.substr(0, prefix.size()), prefix);
}

constexpr bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// `text` without the ASCII white space around it.
constexpr std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

// A library's message as the cause of one of ours, which start lower-case: the first letter
// is lowered only when a lower-case letter follows, so "No such file" becomes "no such file"
// while "SSL certificate problem" and "I/O error" keep their capitals.
inline std::string LowerFirstLetter(std::string text) {
  if (text.size() > 1 && IsUpper(text[0]) && IsLower(text[1])) text[0] = ToLower(text[0]);
  return text;
}

}  // namespace kelto::ascii
