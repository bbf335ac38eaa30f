/*
 * Decodes URL query text. QueryValue cuts the query out of a request target, walks its
 * '&'-separated pairs and returns the value of the first pair whose decoded name matches. Names
 * and values go through QueryUnescape, which turns '+' into a space and %XX into one byte, and
 * rejects a malformed escape.
 */
#include "agent/webui/query.h"

#include "agent/base/hex.h"

namespace kelto::webui {

std::optional<std::string> QueryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] != '%') {
      out += text[i];
    } else {
      // A '%' needs two characters after it: in "a%2", i is 1 and 1+2 >= 3, so the whole text is
      // rejected.
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hex::DigitValue(text[i + 1]);
      const int low = hex::DigitValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      // "%41" gives 4*16+1 = 65, one byte.
      out += static_cast<char>(high * 16 + low);
      i += 2;
    }
  }
  return out;
}

std::string QueryValue(std::string_view target, std::string_view key) {
  const std::size_t mark = target.find('?');
  if (mark == std::string_view::npos) return {};
  std::string_view query = target.substr(mark + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pairs such as the one in "a=1&&b=2" are skipped, and so is any pair containing ';'.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const std::size_t eq = pair.find('=');
    const std::optional<std::string> name = QueryUnescape(pair.substr(0, eq));
    if (!name || *name != key) continue;
    const std::optional<std::string> value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // A value with a bad escape is passed over, and the search goes on to later pairs of the same
    // name.
    if (value) return *value;
  }
  return {};
}

}  // namespace kelto::webui
