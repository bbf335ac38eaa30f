#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/base/error.h"

namespace kelto::httpc {

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

// The request's headers as libcurl's list, plus entries that stop libcurl from adding
// "Accept", "Expect" and a form "Content-Type" of its own where the caller gave none.
// A name that is not an HTTP token, or a value with a line break or another control
// character, is refused; the error names the header, never its value.
Result<HeaderList> BuildHeaderList(const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace kelto::httpc
