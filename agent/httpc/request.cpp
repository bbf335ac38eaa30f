#include <curl/curl.h>

#include <memory>

#include "agent/httpc/httpc.h"
#include "agent/httpc/reason.h"

namespace kelto::httpc {

namespace {

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

}  // namespace

Result<Request> NewRequest(std::string method, std::string url) {
  std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
  if (parsed == nullptr) return Fail("out of memory");
  // The same parser that Do's transfer uses, so that a URL accepted here is one curl can send.
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return Fail(fmt::format("parse \"{}\": {}", url, CurlReason(curl_url_strerror(rc))));
  }
  return Request{.method = std::move(method), .url = std::move(url), .headers = {}, .body = {}};
}

}  // namespace kelto::httpc
