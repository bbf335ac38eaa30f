/*
 * Builds the enrollment POST from the CSR and device label, sends it through the given client, and
 * turns the answer into a Result or an error. A URL that fails to parse, a failed transfer, a body
 * cut off after the headers, any status other than 200, and a 200 body that cannot be decoded each
 * end in a distinct "enroll: ..." error.
 */
#include "agent/enroll/enroll.h"

namespace kelto::enroll {

namespace {

// The request body; members in sorted order.
struct enrollRequest {
  std::string CsrPem;
  std::string DeviceLabel;
};
constexpr auto JsonMembers(const enrollRequest*) {
  return std::tuple{json::Always("csrPem", &enrollRequest::CsrPem),
                    json::Always("deviceLabel", &enrollRequest::DeviceLabel)};
}

// The body that may come with a failure status.
struct errorResponse {
  std::string Error;
};
constexpr auto JsonMembers(const errorResponse*) {
  return std::tuple{json::Always("error", &errorResponse::Error)};
}

}  // namespace

kelto::Result<Result> Enroll(const httpc::Client& client, const std::string& base_url,
                             const std::string& session_token, const std::string& device_label,
                             const std::string& csr_pem) {
  std::string body = json::Marshal(enrollRequest{csr_pem, device_label});
  // NewRequest rejects a URL it cannot parse. The base URL is joined as it stands, so a trailing
  // slash yields "//api".
  auto request = httpc::NewRequest("POST", base_url + "/api/user-agents/enroll");
  if (!request) return Fail("enroll: build request", request.error());
  request->headers = {{"Content-Type", "application/json"},
                      {"Authorization", "Bearer " + session_token}};
  request->body = std::move(body);

  auto response = client.Do(*request);
  if (!response) return Fail("enroll: request failed", response.error());
  // This is set when the transfer broke after the final headers had arrived, so the body is
  // incomplete.
  if (response->read_error) return Fail("enroll: read response", *response->read_error);
  // Other 2xx codes, such as 201 or 204, also fail here.
  if (response->status != 200) {
    // A body that is not an error object still leaves the status to report.
    auto rejection = json::Unmarshal<errorResponse>(response->body);
    if (rejection && !rejection->Error.empty()) {
      return Fail("enroll: controller rejected enrollment: " + rejection->Error);
    }
    return Fail(fmt::format("enroll: controller returned status {}", response->status));
  }
  auto result = json::Unmarshal<Result>(response->body);
  if (!result) return Fail("enroll: decode response", result.error());
  return *result;
}

}  // namespace kelto::enroll
