#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <new>
#include <string_view>

#include "agent/base/ascii.h"
#include "agent/httpc/headers.h"
#include "agent/httpc/httpc.h"
#include "agent/httpc/reason.h"
#include "agent/pki/pem_certs.h"

namespace kelto::httpc {

struct Client::Impl {
  Options options;
  std::vector<ossl::Cert> extra_roots;
  // False when libcurl's default CA bundle cannot be read; requests then trust the extra roots
  // alone instead of failing on the bundle.
  bool default_bundle_usable = true;
};

namespace {

constexpr long kMaxRedirects = 10;

struct EasyFree {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool defaultBundleUsable() {
  Easy easy(curl_easy_init());
  char* path = nullptr;
  if (easy == nullptr || curl_easy_getinfo(easy.get(), CURLINFO_CAINFO, &path) != CURLE_OK ||
      path == nullptr) {
    return true;  // no bundle for libcurl to fail on
  }
  X509_STORE* store = X509_STORE_new();
  bool usable = store != nullptr && X509_STORE_load_file(store, path) == 1;
  X509_STORE_free(store);
  ERR_clear_error();
  return usable;
}

// What libcurl's callbacks learn during one transfer.
struct Transfer {
  std::size_t max_body_bytes = 0;
  Response response;
  // Why onBody aborted the transfer, if it did.
  enum class BodyFailure { kNone, kTooLarge, kOutOfMemory } body_failure = BodyFailure::kNone;
  long block_status = 0;
  bool block_has_location = false;
  // The headers of the answer that ends the exchange (not a 1xx, not a redirect) are complete.
  bool final_headers = false;
};

// Returning less than it was given aborts the transfer. No exception may leave it: libcurl is C
// and cannot be unwound through.
size_t onBody(char* data, size_t size, size_t count, void* user) noexcept {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string& body = transfer->response.body;
  if (transfer->max_body_bytes != 0 && n > transfer->max_body_bytes - body.size()) {
    transfer->body_failure = Transfer::BodyFailure::kTooLarge;
    return 0;
  }
  try {
    body.append(data, n);
  } catch (const std::bad_alloc&) {
    std::string().swap(body);  // leaves room for the error report
    transfer->body_failure = Transfer::BodyFailure::kOutOfMemory;
    return 0;
  }
  return n;
}

bool isFollowedRedirect(long status, bool has_location) {
  return has_location &&
         (status == 301 || status == 302 || status == 303 || status == 307 || status == 308);
}

// Tells a failure while reading the answer's body apart from one before its headers.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {  // "HTTP/1.1 302 Found" opens a new header block
    std::string_view rest = line.substr(std::min(line.find(' '), line.size()));
    if (!rest.empty()) rest.remove_prefix(1);
    transfer->block_status = 0;
    std::from_chars(rest.data(), rest.data() + rest.size(), transfer->block_status);
    transfer->block_has_location = false;
    transfer->final_headers = false;
  } else if (line == "\r\n" || line == "\n") {
    transfer->final_headers =
        transfer->block_status >= 200 &&
        !isFollowedRedirect(transfer->block_status, transfer->block_has_location);
  } else if (ascii::StartsWithFold(line, "location:")) {
    transfer->block_has_location = true;
  }
  return size * count;
}

CURLcode addRoots(CURL*, void* ssl_ctx, void* roots) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (const ossl::Cert& cert : *static_cast<const std::vector<ossl::Cert>*>(roots)) {
    if (X509_STORE_add_cert(store, cert.get()) != 1) {  // a duplicate counts as added
      ERR_clear_error();
      return CURLE_OUT_OF_MEMORY;
    }
  }
  return CURLE_OK;
}

}  // namespace

Client::Client(Options options) {
  globalInit();
  auto impl = std::make_shared<Impl>();
  impl->extra_roots = pki::ParsePemCertificates(options.extra_roots_pem);
  for (const ossl::Cert& cert : impl->extra_roots) {
    // Fills the certificate's cached extension data now, so that the threads verifying with
    // it later only read it.
    X509_check_purpose(cert.get(), -1, 0);
  }
  if (!impl->extra_roots.empty()) impl->default_bundle_usable = defaultBundleUsable();
  impl->options = std::move(options);
  impl_ = std::move(impl);
}

Result<Response> Client::Do(const Request& request) const {
  auto fail = [&](std::string reason) {
    return Fail(fmt::format("{} \"{}\"", request.method, request.url), Error(std::move(reason)));
  };
  auto headers = BuildHeaderList(request.headers);
  if (!headers) return fail(headers.error().message());
  Easy easy(curl_easy_init());
  if (easy == nullptr) return fail("cannot create a curl handle");

  Transfer transfer;
  transfer.max_body_bytes = impl_->options.max_body_bytes;
  char error_buffer[CURL_ERROR_SIZE] = "";
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy.get(), option, value);
  };
  const Options& options = impl_->options;
  set(CURLOPT_ERRORBUFFER, error_buffer);
  set(CURLOPT_NOSIGNAL, 1L);  // signals would reach other threads of the program
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  if (!options.use_environment_proxy) set(CURLOPT_PROXY, "");
  // A proxy's answer to CONNECT must not pass for the server's answer in onHeader.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (options.min_tls12) set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!impl_->extra_roots.empty()) {
    set(CURLOPT_SSL_CTX_FUNCTION, &addRoots);
    // libcurl's data pointer is not const; addRoots only reads through it.
    set(CURLOPT_SSL_CTX_DATA, const_cast<std::vector<ossl::Cert>*>(&impl_->extra_roots));
    if (!impl_->default_bundle_usable) set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  }
  // POST goes through libcurl's POST mode so that a 301 to 303 redirect turns into a GET, as
  // in browsers; any other method is sent as given.
  bool sends_body = request.method == "POST" || !request.body.empty();
  if (sends_body) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set(CURLOPT_POSTFIELDS, request.body.data());
  }
  if (request.method != (sends_body ? "POST" : "GET")) {
    set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  set(CURLOPT_HTTPHEADER, headers->get());
  set(CURLOPT_WRITEFUNCTION, &onBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  set(CURLOPT_HEADERFUNCTION, &onHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  if (rc == CURLE_OK) rc = curl_easy_perform(easy.get());

  switch (transfer.body_failure) {
    case Transfer::BodyFailure::kTooLarge:
      return fail(fmt::format("response body too large (over {} bytes)", transfer.max_body_bytes));
    case Transfer::BodyFailure::kOutOfMemory:
      return fail("out of memory");
    case Transfer::BodyFailure::kNone:
      break;
  }
  if (rc != CURLE_OK) {
    std::string reason =
        CurlReason(error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc));
    if (!transfer.final_headers) return fail(std::move(reason));
    transfer.response.read_error = Error(std::move(reason));
  }
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &transfer.response.status);
  return std::move(transfer.response);
}

}  // namespace kelto::httpc
