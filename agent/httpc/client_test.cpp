/*
 * Exercises Client and NewRequest end to end against TestServer instances on loopback, most of
 * them speaking TLS with a certificate from one shared test PKI. Each test builds a Client from
 * Options, sends requests through Do, then checks the Response or error text it returns and the
 * raw requests the server recorded, taken apart with Split. The HttpsTest fixture owns one TLS
 * server whose Answer handler picks a reply by path, and tests that need other replies start
 * servers of their own. Error texts are compared whole where a header value or body could
 * otherwise leak into them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "agent/base/env.h"
#include "agent/httpc/httpc.h"
#include "agent/httpc/testkit/test_pki.h"
#include "agent/httpc/testkit/test_server.h"

namespace kelto::httpc {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testkit::HttpResponse;
using testkit::Split;
using testkit::TestServer;

// Built on first use and then shared by every caller, so the fixture's server certificate and the
// roots that Trusting adds come from the same CA.
const testkit::TestPki& Pki() {
  static const testkit::TestPki pki = testkit::MakeTestPki();
  return pki;
}

// Adds the given roots (the shared test CA by default) to the system's and ignores proxy
// variables, so results don't depend on the machine's environment; the 10 s bound stops a stuck
// test from hanging.
Options Trusting(const std::string& roots = Pki().ca_cert_pem) {
  return {
      .timeout = 10s, .extra_roots_pem = roots, .min_tls12 = true, .use_environment_proxy = false};
}

// Answers by path: "/redirect-to/<target>" redirects, "/cut" sends less than it announces,
// everything else gets "ok <path>".
std::string Answer(const std::string& request) {
  // Takes the target between the request line's first two spaces: "GET /cut HTTP/1.1" gives
  // "/cut".
  std::string line = Split(request).request_line;
  std::string path = line.substr(line.find(' ') + 1);
  path.resize(path.find(' '));
  if (path.starts_with("/redirect-to/")) {
    return HttpResponse(302, "", "Location: " + path.substr(13) + "\r\n");
  }
  if (path == "/loop") return HttpResponse(302, "", "Location: /loop\r\n");
  // Announces 100 bytes but sends only the 5 of "short" before closing, so the body ends early
  // after a complete status and head.
  if (path == "/cut")
    return "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nshort";
  return HttpResponse(200, "ok " + path);
}

class HttpsTest : public ::testing::Test {
 protected:
  Request Get(const std::string& path) { return *NewRequest("GET", server_.url() + path); }

  TestServer server_{Answer, TestServer::TlsIdentity{Pki().server_cert_pem, Pki().server_key_pem}};
};

TEST_F(HttpsTest, SendsHeadersAndBodyAsGivenAndReadsTheWholeAnswer) {
  // 3 << 20 is 3,145,728 bytes, so the answer arrives over many reads.
  std::string big(3 << 20, 'x');
  TestServer big_server([&](const std::string&) { return HttpResponse(201, big); },
                        TestServer::TlsIdentity{Pki().server_cert_pem, Pki().server_key_pem});
  Request request = *NewRequest("POST", big_server.url() + "/p?q=1");
  // "X-Empty" checks that an empty value still goes out, as "X-Empty:".
  request.headers = {
      {"Content-Type", "application/json"}, {"Authorization", "Bearer tok"}, {"X-Empty", ""}};
  request.body = std::string(5000, 'b');  // large enough for libcurl to think of "Expect"

  auto response = Client(Trusting()).Do(request);

  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, big);
  EXPECT_FALSE(response->read_error);
  ASSERT_EQ(big_server.requests().size(), 1u);
  auto sent = Split(big_server.requests()[0]);
  EXPECT_EQ(sent.request_line, "POST /p?q=1 HTTP/1.1");
  // The exact list shows that the caller's order is kept, that no Accept or Expect was added, and
  // that Content-Length comes last.
  EXPECT_THAT(sent.headers,
              ElementsAre("Host: 127.0.0.1:" + std::to_string(big_server.port()),
                          "Content-Type: application/json", "Authorization: Bearer tok",
                          "X-Empty:", "Content-Length: 5000"));
  EXPECT_EQ(sent.body, request.body);
}

TEST_F(HttpsTest, RefusesAServerOutsideTheTrustedRoots) {
  // A second, independent CA that did not sign the server's certificate.
  const std::string other_ca = testkit::MakeTestPki().ca_cert_pem;
  // Two ways to lack the test CA: the system's roots alone, and only a foreign CA added.
  for (const Options& options : {Options{.timeout = 10s,
                                .extra_roots_pem = "",
                                .min_tls12 = false,
                                .use_environment_proxy = false},
                                 Trusting(other_ca)}) {
    auto response = Client(options).Do(Get("/"));
    ASSERT_FALSE(response);
    EXPECT_THAT(response.error().message(),
                StartsWith("GET \"" + server_.url() + "/\": SSL certificate problem"));
  }
  // The handshake fails first, so the server never reads a request.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpsTest, FollowsRedirectsOverHttpAndHttpsOnly) {
  Client client(Trusting());

  auto followed = client.Do(Get("/redirect-to/" + server_.url() + "/final"));
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "ok /final");

  // Like a browser, a POST answered with 302 continues as a GET.
  auto post = client.Do(*NewRequest("POST", server_.url() + "/redirect-to//after-post"));
  ASSERT_TRUE(post) << post.error().message();
  // The 302 to a POST was followed with a GET and without the body.
  EXPECT_EQ(Split(server_.requests().back()).request_line, "GET /after-post HTTP/1.1");

  auto to_file = client.Do(Get("/redirect-to/file:///etc/passwd"));
  ASSERT_FALSE(to_file);
  // A redirect to a scheme other than http or https is refused instead of followed.
  EXPECT_THAT(to_file.error().message(), HasSubstr("protocol \"file\" not supported"));

  size_t before = server_.requests().size();
  auto loop = client.Do(Get("/loop"));
  ASSERT_FALSE(loop);
  EXPECT_THAT(loop.error().message(), HasSubstr("maximum (10) redirects followed"));
  // 11 is the first request plus the 10 redirects followed before the client stops.
  EXPECT_EQ(server_.requests().size() - before, 11u);
}

TEST_F(HttpsTest, BodyCutShortIsAReadErrorAfterTheStatus) {
  auto response = Client(Trusting()).Do(Get("/cut"));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 200);
  // The status still makes this a Response; the short body shows up only in read_error.
  ASSERT_TRUE(response->read_error);
  EXPECT_FALSE(response->read_error->message().empty());
}

TEST_F(HttpsTest, RefusesHeadersThatWouldSplitTheRequestWithoutEchoingThem) {
  Request bad_value = *NewRequest("POST", server_.url() + "/");
  // A CRLF in the value would add an "X-Injected" header line to the request.
  bad_value.headers = {{"Authorization", "Bearer secret\r\nX-Injected: 1"}};
  Request bad_name = bad_value;
  bad_name.headers = {{"Bad Name", "secret"}};
  Client client(Trusting());

  auto value_error = client.Do(bad_value);
  ASSERT_FALSE(value_error);
  EXPECT_EQ(value_error.error().message(),
            "POST \"" + server_.url() + "/\": invalid header field value for \"Authorization\"");
  auto name_error = client.Do(bad_name);
  ASSERT_FALSE(name_error);
  EXPECT_EQ(name_error.error().message(),
            "POST \"" + server_.url() + "/\": invalid header field name \"Bad Name\"");
  // Both headers are refused before anything is sent.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpsTest, OneClientServesManyThreads) {
  Client client(Trusting());
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  // 4 threads of 5 requests each give 20; each body is checked against its own path, so crossed
  // answers would lower the count.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::string path = "/t" + std::to_string(t) + "-" + std::to_string(i);
        auto response = client.Do(Get(path));
        if (response && response->body == "ok " + path) ++good;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good, 20);
}

TEST_F(HttpsTest, EnvironmentProxyOnlyWhenAsked) {
  // A plain HTTP proxy that answers 403 to every request, CONNECT included.
  TestServer proxy([](const std::string&) { return HttpResponse(403, "no"); });
  env::ScopedSet https_proxy("https_proxy", proxy.url());
  env::ScopedSet upper_https_proxy("HTTPS_PROXY", proxy.url());
  // Both spellings are set or unset, so only use_environment_proxy decides whether the proxy is
  // used.
  env::ScopedSet no_proxy("no_proxy", std::nullopt);
  env::ScopedSet upper_no_proxy("NO_PROXY", std::nullopt);

  Options direct = Trusting();
  auto response = Client(direct).Do(Get("/direct"));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_TRUE(proxy.requests().empty());

  Options proxied = Trusting();
  proxied.use_environment_proxy = true;
  auto refused = Client(proxied).Do(Get("/proxied"));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("CONNECT tunnel failed, response 403"));
  ASSERT_EQ(proxy.requests().size(), 1u);
  // The tunnel asks for the HTTPS server's own host and port.
  EXPECT_EQ(Split(proxy.requests()[0]).request_line,
            "CONNECT 127.0.0.1:" + std::to_string(server_.port()) + " HTTP/1.1");
}

TEST(Timeout, BoundsTheWholeRequest) {
  // Connections complete in the kernel's backlog, but nothing ever answers the TLS hello.
  boost::asio::io_context io;
  // Port 0 takes a free port; this acceptor never calls accept.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  // This one completes the handshake and reads the request, then holds its answer until the
  // client has given up, so a time-out is the only way the request can end.
  std::promise<void> gave_up;
  // Shared so that the handler, which is copied into the server, can wait on it.
  std::shared_future<void> gave_up_seen = gave_up.get_future().share();
  TestServer slow(
      [gave_up_seen](const std::string&) {
        gave_up_seen.wait();
        return HttpResponse(200, "late");
      },
      TestServer::TlsIdentity{Pki().server_cert_pem, Pki().server_key_pem});
  Options options = Trusting();
  // Long enough for a TLS handshake on a busy machine under the sanitizers, so that the slow
  // server surely reads the request before the client gives up.
  options.timeout = 2s;
  Client impatient(options);

  std::vector<Result<Response>> responses;
  std::vector<std::chrono::steady_clock::duration> elapsed;
  const std::vector<std::string> urls = {
      "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/",
      slow.url() + "/"};
  for (const std::string& url : urls) {
    auto start = std::chrono::steady_clock::now();
    responses.push_back(impatient.Do(*NewRequest("GET", url)));
    elapsed.push_back(std::chrono::steady_clock::now() - start);
  }
  // Releases the slow handler only after both requests have ended; otherwise the server's
  // destructor would wait on it forever.
  gave_up.set_value();

  for (size_t i = 0; i < urls.size(); ++i) {
    ASSERT_FALSE(responses[i]) << urls[i];
    EXPECT_THAT(responses[i].error().message(), StartsWith("GET \"" + urls[i] + "\": "));
    EXPECT_THAT(responses[i].error().message(), HasSubstr(" timed out after "));
    // Allows 10 ms below the 2 s bound.
    EXPECT_GE(elapsed[i], 1990ms);
  }
  EXPECT_EQ(slow.requests().size(), 1u) << "the slow server read the request it never answered";
}

// Bodies at and over the bound, and answers whose status alone would pass.
TEST(BodyBound, AbortsALongerBodyWithoutKeepingIt) {
  // 64 << 10 is 65,536, the number the error text names.
  constexpr size_t kBound = 64 << 10;
  const struct {
    int status;
    size_t body_size;
    bool fits;
  } cases[] = {{200, 0, true},           {200, kBound, true},      {500, kBound, true},
               {200, kBound + 1, false}, {403, kBound + 1, false}, {200, 3 << 20, false}};
  Options options = Trusting();
  options.max_body_bytes = kBound;
  Client bounded(options);
  for (const auto& c : cases) {
    const std::string body(c.body_size, 'x');
    // A fresh server for each case; `body` lives until Do has returned.
    TestServer server([&](const std::string&) { return HttpResponse(c.status, body); },
                      TestServer::TlsIdentity{Pki().server_cert_pem, Pki().server_key_pem});
    const std::string url = server.url() + "/";

    auto response = bounded.Do(*NewRequest("GET", url));

    if (c.fits) {
      ASSERT_TRUE(response) << c.body_size << ": " << response.error().message();
      EXPECT_EQ(response->status, c.status);
      EXPECT_EQ(response->body.size(), c.body_size);
      EXPECT_FALSE(response->read_error);
    } else {
      ASSERT_FALSE(response) << c.body_size;
      EXPECT_EQ(response.error().message(),
                "GET \"" + url + "\": response body too large (over 65536 bytes)");
    }
  }
}

TEST(NewRequest, RefusesMalformedUrls) {
  // An absolute URL with a port, an empty first path segment and a query is accepted.
  EXPECT_TRUE(NewRequest("GET", "https://controller.example:8443//api/x?y=1"));
  // An empty string, a path without a scheme and host, an unclosed IPv6 bracket and a space in the
  // host each have to be refused.
  for (const char* url : {"", "/api/user-agents/enroll", "http://[::1", "https://exa mple.com/"}) {
    auto request = NewRequest("POST", url);
    ASSERT_FALSE(request) << url;
    EXPECT_THAT(request.error().message(), StartsWith("parse \"" + std::string(url) + "\": "));
  }
}

}  // namespace
}  // namespace kelto::httpc
