/*
 * Checks each caller header and appends it to a libcurl string list owned by HeaderList, then
 * appends a removal entry for each of Accept, Expect and Content-Type the caller did not name,
 * compared without regard to case.
 */
#include "agent/httpc/headers.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "agent/base/ascii.h"

namespace kelto::httpc {

namespace {

// Letters, digits and these 15 symbols; a space, colon or bracket fails.
bool isTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isValidValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass, and tab is the one control byte allowed.
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

bool append(HeaderList& list, const std::string& line) {
  curl_slist* head = curl_slist_append(list.get(), line.c_str());
  if (head == nullptr) return false;
  (void)list.release();  // `head` is the same list, grown
  list.reset(head);
  return true;
}

}  // namespace

Result<HeaderList> BuildHeaderList(
    const std::vector<std::pair<std::string, std::string>>& headers) {
  HeaderList list;
  for (const auto& [name, value] : headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar)) {
      return Fail(fmt::format("invalid header field name \"{}\"", name));
    }
    if (!isValidValue(value)) {
      return Fail(fmt::format("invalid header field value for \"{}\"", name));
    }
    // libcurl reads "Name:" as "drop this header" and "Name;" as "send it empty".
    if (!append(list, value.empty() ? name + ";" : name + ": " + value))
      return Fail("out of memory");
  }
  for (std::string_view implicit : {"Accept", "Expect", "Content-Type"}) {
    bool given = std::any_of(headers.begin(), headers.end(), [&](const auto& header) {
      return ascii::EqualFold(header.first, implicit);
    });
    if (!given && !append(list, std::string(implicit) + ":")) return Fail("out of memory");
  }
  return list;
}

}  // namespace kelto::httpc
