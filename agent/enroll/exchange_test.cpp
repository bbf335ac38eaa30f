/*
 * Drives Enroll against a local TestServer and checks the exact bytes it sends, how each kind of
 * answer maps to a result or an error message, and that the session token stays out of every
 * failure message. EnrollAt reuses one marker token and one minimal CSR for all cases.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>

#include "agent/enroll/enroll.h"
#include "agent/httpc/testkit/test_server.h"

namespace kelto::enroll {
namespace {

using httpc::testkit::HttpResponse;
using httpc::testkit::Split;
using httpc::testkit::TestServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Failure tests search error messages for the "SECRET" part.
constexpr char kToken[] = "eyJ.SECRET-TOKEN.sig";
constexpr char kCsr[] =
    "-----BEGIN CERTIFICATE REQUEST-----\nMIIB\n-----END CERTIFICATE REQUEST-----\n";

httpc::Client TestClient() {
  // The environment proxy is off, so requests go straight to 127.0.0.1.
  return httpc::Client({.timeout = std::chrono::seconds(10),
                        .extra_roots_pem = "",
                        .min_tls12 = false,
                        .use_environment_proxy = false});
}

kelto::Result<Result> EnrollAt(const std::string& base_url) {
  // The quote, angle brackets and ampersand in the label exercise the body escaping checked below.
  return Enroll(TestClient(), base_url, kToken, "Kim's <laptop> & co", kCsr);
}

TEST(Enroll, SendsOneCompactPostWithBearerToken) {
  const std::string body =
      R"({"csrPem":"-----BEGIN CERTIFICATE REQUEST-----\nMIIB\n-----END CERTIFICATE REQUEST-----\n",)"
      R"("deviceLabel":"Kim's \u003claptop\u003e \u0026 co"})";
  // The base URL is joined by plain concatenation: a trailing slash doubles.
  for (const auto& [suffix, path] :
       {std::pair{"", "/api/user-agents/enroll"}, std::pair{"/", "//api/user-agents/enroll"}}) {
    TestServer controller([](const std::string&) { return HttpResponse(200, "{}"); });

    ASSERT_TRUE(EnrollAt(controller.url() + suffix));

    ASSERT_EQ(controller.requests().size(), 1u);
    auto sent = Split(controller.requests()[0]);
    EXPECT_EQ(sent.request_line, std::string("POST ") + path + " HTTP/1.1");
    // The header list must match exactly and in order: Host, the two headers Enroll sets, then a
    // Content-Length equal to the body's byte count.
    EXPECT_THAT(sent.headers, ElementsAre("Host: 127.0.0.1:" + std::to_string(controller.port()),
                                          "Content-Type: application/json",
                                          std::string("Authorization: Bearer ") + kToken,
                                          "Content-Length: " + std::to_string(body.size())));
    EXPECT_EQ(sent.body, body);
  }
}

TEST(Enroll, TakesOnlyStatus200WithAResult) {
  // The "unknown" member must be ignored, and the trailing newlines kept as sent.
  const std::string complete =
      R"({"userAgentId":"ua-1\n","certificatePem":"CERT\n","caCertificatePem":"CA\n",)"
      R"("gatewayAddress":"gw.example:8443","unknown":[1,2]})";
  // A member name in different case still fills UserAgentID, and a missing gatewayAddress stays
  // empty. A 403 with an empty error falls back to the status. The last answer promises 100 bytes
  // but sends 14, so 100 - 14 = 86 remain when the connection closes.
  const struct {
    std::string answer;
    std::optional<Result> result;
    std::string error;
  } cases[] = {
      {HttpResponse(200, complete), Result{"ua-1\n", "CERT\n", "CA\n", "gw.example:8443"}, ""},
      {HttpResponse(200, R"({"USERAGENTID":"ua-2","certificatePem":"C","caCertificatePem":"A"})"),
       Result{"ua-2", "C", "A", ""}, ""},
      {HttpResponse(201, complete), std::nullopt, "enroll: controller returned status 201"},
      {HttpResponse(403, R"({"error":"identity mismatch"})"), std::nullopt,
       "enroll: controller rejected enrollment: identity mismatch"},
      {HttpResponse(403, R"({"error":""})"), std::nullopt,
       "enroll: controller returned status 403"},
      {HttpResponse(500, "<html><body>Internal Server Error</body></html>"), std::nullopt,
       "enroll: controller returned status 500"},
      {HttpResponse(204, ""), std::nullopt, "enroll: controller returned status 204"},
      {HttpResponse(200, "<html>not json</html>"), std::nullopt, "enroll: decode response: json: "},
      {HttpResponse(200, R"({"userAgentId":7})"), std::nullopt,
       "enroll: decode response: json: member \"userAgentId\": "},
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"userAgentId\"",
       std::nullopt, "enroll: read response: transfer closed with 86 bytes remaining to read"},
  };
  for (const auto& c : cases) {
    TestServer controller([&](const std::string&) { return c.answer; });

    auto result = EnrollAt(controller.url());

    if (c.result) {
      ASSERT_TRUE(result) << c.answer << "\n" << result.error().message();
      EXPECT_EQ(result->UserAgentID, c.result->UserAgentID);
      EXPECT_EQ(result->CertificatePem, c.result->CertificatePem);
      EXPECT_EQ(result->CaCertificatePem, c.result->CaCertificatePem);
      EXPECT_EQ(result->GatewayAddress, c.result->GatewayAddress);
    } else {
      ASSERT_FALSE(result) << c.answer;
      // Only the prefix is fixed; the decoder and transport reasons after it come from lower
      // layers.
      EXPECT_THAT(result.error().message(), StartsWith(c.error)) << c.answer;
    }
  }
}

TEST(Enroll, FailuresBeforeAnAnswerKeepTheTokenOut) {
  boost::asio::io_context io;
  // Binding to port 0 takes a free port. Closing the acceptor leaves nothing listening there, so
  // connecting fails.
  boost::asio::ip::tcp::acceptor closed(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  closed.close();
  const struct {
    std::string base_url;
    std::string error;
  } cases[] = {
      {dead, "enroll: request failed: POST \"" + dead + "/api/user-agents/enroll\": "},
      {"ftp://127.0.0.1",
       "enroll: request failed: POST \"ftp://127.0.0.1/api/user-agents/enroll\": "},
      {"http://[::1", "enroll: build request: parse \"http://[::1/api/user-agents/enroll\": "},
      {"", "enroll: build request: parse \"/api/user-agents/enroll\": "},
  };
  for (const auto& c : cases) {
    auto result = EnrollAt(c.base_url);
    ASSERT_FALSE(result) << c.base_url;
    EXPECT_THAT(result.error().message(), StartsWith(c.error));
    EXPECT_THAT(result.error().message(), Not(HasSubstr("SECRET")));
  }
  TestServer controller([](const std::string&) { return HttpResponse(200, "{}"); });
  // A CR LF in the token would add a header line. The request is refused before sending, so the
  // server records nothing.
  auto bad_token = Enroll(TestClient(), controller.url(), "SECRET\r\nX-Injected: 1", "l", kCsr);
  ASSERT_FALSE(bad_token);
  EXPECT_THAT(bad_token.error().message(), StartsWith("enroll: request failed: "));
  EXPECT_THAT(bad_token.error().message(), Not(HasSubstr("SECRET")));
  EXPECT_TRUE(controller.requests().empty());
}

}  // namespace
}  // namespace kelto::enroll
