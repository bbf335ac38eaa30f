// The server core over real loopback HTTP: guards, headers, static files, the idle stop and
// the shutdown.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/webui/assets.h"
#include "agent/webui/server.h"

namespace kelto::webui {
namespace {

namespace beast = boost::beast;
using asio::ip::tcp;
using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;
using Reply = http::response<http::string_body>;

// Generous: only a broken server ever waits this long.
constexpr auto kDeadline = 60s;

// Used both as Options.Secret and in the bearer header; the URL test expects it after the "#".
constexpr std::string_view kSecret = "the-ui-secret-for-tests";

// A Dial that always fails; New refuses options without any Dial at all.
asio::awaitable<Result<ipc::Conn>> NoDaemon() { co_return Fail("no daemon in this test"); }

Options TestOptions() {
  Options options;
  options.Dial = NoDaemon;
  options.Secret = std::string(kSecret);
  return options;
}

// A plain blocking HTTP/1.1 client on a connection of its own.
class Client {
 public:
  // Each Client has its own io_context and connects synchronously, so tests block until the server
  // has accepted.
  explicit Client(int port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }

  Reply Send(http::request<http::string_body> request) {
    // An empty body is left without a Content-Length, while a non-empty one gets its length or
    // chunked framing here.
    if (!request.body().empty()) request.prepare_payload();
    http::write(socket_, request);
    // A HEAD reply carries a Content-Length but no body, so Read is told not to wait for one.
    return Read(request.method() == http::verb::head);
  }

  Reply Read(bool head = false) {
    http::response_parser<http::string_body> parser;
    // Lifts the parser's default body limit so large static assets are read whole.
    parser.body_limit(boost::none);
    parser.skip(head);
    // buffer_ persists across reads, so bytes of a following reply that arrive in the same read
    // are not lost.
    http::read(socket_, buffer_, parser);
    return parser.release();
  }

  // Sends bytes exactly as given, for requests that the Beast serializer would not produce, such
  // as unterminated or oversized headers.
  void WriteRaw(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }

  // True once the server has closed the connection (waits for it).
  bool ClosedByServer() {
    char byte;
    boost::system::error_code failed;
    // Blocks until a byte or an end arrives; receiving a byte, or any error other than EOF or a
    // reset, reads as still open.
    socket_.read_some(asio::buffer(&byte, 1), failed);
    return failed == asio::error::eof || failed == asio::error::connection_reset;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// method_string keeps the text as given, so a lowercase "get" reaches the server unchanged;
// headers are inserted, not set, so duplicates are allowed.
http::request<http::string_body> MakeRequest(std::string_view method, std::string_view target,
                                             std::string_view host, const Headers& headers = {}) {
  http::request<http::string_body> request;
  request.method_string(method);
  request.target(target);
  request.version(11);
  request.set(http::field::host, host);
  for (const auto& [name, value] : headers) request.insert(name, value);
  return request;
}

std::string Bearer() { return "Bearer " + std::string(kSecret); }

// A server on 127.0.0.1 with Run on a thread of its own.
class Running {
 public:
  explicit Running(Options options = TestOptions()) {
    // Log lines may come from Run's thread, so they are collected under mu_.
    options.Logf = [this](const std::string& line) {
      std::lock_guard lock(mu_);
      logs_.push_back(line);
    };
    Result<std::unique_ptr<Server>> made = Server::New(std::move(options));
    EXPECT_TRUE(made.has_value());
    server_ = std::move(*made);
    // The listener lives on the server's executor and port 0 picks a free one, which is recorded
    // before Bind takes the acceptor.
    tcp::acceptor listener(server_->executor(),
                           tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = listener.local_endpoint().port();
    EXPECT_TRUE(server_->Bind(std::move(listener)).has_value());
    // Run blocks, so it gets its own thread; its Status is read later through Finished.
    run_ = std::async(std::launch::async, [this] { return server_->Run(); });
  }
  ~Running() {
    // Close first, so the wait on Run's thread cannot hang.
    server_->Close();
    // Finished's get leaves run_ invalid, hence the check before waiting.
    if (run_.valid()) run_.wait();
  }

  Server& server() { return *server_; }
  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // Each Send uses a fresh connection, so requests do not share keep-alive state.
  Reply Send(http::request<http::string_body> request) {
    Client client(port_);
    return client.Send(std::move(request));
  }
  // Run's result, or nothing when it has not returned within the deadline.
  std::optional<Status> Finished() {
    // get may be called only once, so Finished is used once per test.
    if (run_.wait_for(kDeadline) != std::future_status::ready) return std::nullopt;
    return run_.get();
  }
  std::vector<std::string> Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }

 private:
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::future<Status> run_;
  std::mutex mu_;
  std::vector<std::string> logs_;
};

// The "<absent>" marker tells a missing header apart from an empty one.
std::string Header(const Reply& reply, std::string_view name) {
  const auto found = reply.find(name);
  return found == reply.end() ? std::string("<absent>") : std::string(found->value());
}

// Guard refusals are plain text and carry nosniff but neither the CSP nor Cache-Control, unlike
// answers past the guard.
void ExpectPlainRefusal(const Reply& reply, std::string_view text) {
  EXPECT_EQ(reply.result(), http::status::forbidden);
  EXPECT_EQ(reply.body(), std::string(text) + "\n");
  EXPECT_EQ(Header(reply, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(Header(reply, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(Header(reply, "Content-Security-Policy"), "<absent>");
  EXPECT_EQ(Header(reply, "Cache-Control"), "<absent>");
}

void ExpectSecurityHeaders(const Reply& reply, std::string_view lower_host) {
  EXPECT_EQ(Header(reply, "Content-Security-Policy"),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data:; connect-src 'self' ws://" +
                std::string(lower_host) +
                "; frame-ancestors 'none'; base-uri 'none'; form-action 'none'; "
                "object-src 'none'");
  EXPECT_EQ(Header(reply, "X-Frame-Options"), "DENY");
  EXPECT_EQ(Header(reply, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(Header(reply, "Referrer-Policy"), "no-referrer");
  EXPECT_EQ(Header(reply, "Cache-Control"), "no-store");
  EXPECT_EQ(Header(reply, "Cross-Origin-Opener-Policy"), "same-origin");
  EXPECT_EQ(Header(reply, "Cross-Origin-Resource-Policy"), "same-origin");
}

TEST(WebuiServerTest, HostMustNameTheLoopbackListenerWithItsPort) {
  Running running;
  const std::string port = std::to_string(running.port());
  // Picks a port other than the listener's, wrapping to 1 so that 65535+1 never goes past the port
  // range.
  const std::string other = std::to_string(running.port() == 65535 ? 1 : running.port() + 1);
  const struct {
    std::string host;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:" + port, true},    {"LOCALHOST:" + port, true},        {"[::1]:" + port, true},
      {"127.0.0.1", false},           {"127.0.0.1:" + other, false},      {"", false},
      {"example.com:" + port, false}, {"127.0.0.1:" + port + ".", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("Host: " + c.host);
    const Reply reply = running.Send(MakeRequest("GET", "/", c.host));
    if (c.allowed) {
      EXPECT_EQ(reply.result(), http::status::ok);
    } else {
      ExpectPlainRefusal(reply, "forbidden host");
    }
  }
}

TEST(WebuiServerTest, OriginMustBeThePagesOwn) {
  Running running;
  const std::string port = std::to_string(running.port());
  const std::string other = std::to_string(running.port() == 65535 ? 1 : running.port() + 1);
  const struct {
    std::optional<std::string> origin;
    bool allowed;
  } cases[] = {
      {std::nullopt, true},
      {"", true},
      {"http://127.0.0.1:" + port, true},
      {"http://localhost:" + port, true},
      {"http://127.0.0.1:" + port + "/", false},
      {"https://127.0.0.1:" + port, false},
      {"null", false},
      {"http://127.0.0.1:" + other, false},
      {"http://127.0.0.1", false},
      {"http://user@127.0.0.1:" + port, false},
      {"http://127.0.0.1:" + port + "?x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("Origin: " + c.origin.value_or("<none>"));
    Headers headers;
    if (c.origin) headers.emplace_back("Origin", *c.origin);
    const Reply reply = running.Send(MakeRequest("GET", "/", running.host(), headers));
    if (c.allowed) {
      EXPECT_EQ(reply.result(), http::status::ok);
    } else {
      ExpectPlainRefusal(reply, "forbidden origin");
    }
  }
}

TEST(WebuiServerTest, ApiNeedsTheExactBearerSecret) {
  Running running;
  const struct {
    std::optional<std::string> authorization;
    bool accepted;
  } cases[] = {
      {std::nullopt, false},
      {"", false},
      {"bearer " + std::string(kSecret), false},
      {"Bearer  " + std::string(kSecret), false},
      {"BEARER " + std::string(kSecret), false},
      {"Basic " + std::string(kSecret), false},
      {"Bearer " + std::string(kSecret) + "x", false},
      {"Bearer " + std::string(kSecret.substr(1)), false},
      {"Bearer", false},
      {Bearer(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("Authorization: " + c.authorization.value_or("<none>"));
    Headers headers;
    if (c.authorization) headers.emplace_back("Authorization", *c.authorization);
    const Reply reply = running.Send(MakeRequest("GET", "/api/state", running.host(), headers));
    if (c.accepted) {
      // The accepted case checks only that the guard let it through, since the route's own answer
      // does not matter here.
      EXPECT_NE(reply.result(), http::status::unauthorized);
    } else {
      EXPECT_EQ(reply.result(), http::status::unauthorized);
      EXPECT_EQ(reply.body(), "{\"error\":\"missing or wrong UI secret\"}\n");
      EXPECT_EQ(Header(reply, "Content-Type"), "application/json");
      ExpectSecurityHeaders(reply, running.host());
    }
  }
}

TEST(WebuiServerTest, ApiRoutesAnswerOnlyTheirMethod) {
  Running running;
  const struct {
    std::string method;
    std::string target;
    std::string allow;
  } cases[] = {
      {"GET", "/api/login", "POST"},     {"HEAD", "/api/state", "GET"},
      {"get", "/api/state", "GET"},      {"POST", "/api/devices", "GET"},
      {"GET", "/api/ws-ticket", "POST"}, {"PUT", "/api/logout", "POST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // The secret is right: the method is tested first anyway.
    const Reply reply = running.Send(
        MakeRequest(c.method, c.target, running.host(), {{"Authorization", Bearer()}}));
    EXPECT_EQ(reply.result(), http::status::method_not_allowed);
    EXPECT_EQ(Header(reply, "Allow"), c.allow);
    EXPECT_EQ(Header(reply, "Content-Type"), "application/json");
    // A HEAD reply has no body to compare.
    if (c.method != "HEAD") {
      EXPECT_EQ(reply.body(), "{\"error\":\"method not allowed\"}\n");
    }
    ExpectSecurityHeaders(reply, running.host());
  }
}

// The right secret without a session still gets 401 with a text of its own.
TEST(WebuiServerTest, SignedInRoutesRefuseWhileSignedOut) {
  Running running;
  for (const auto& [method, target] :
       {std::pair{"GET", "/api/devices"}, std::pair{"POST", "/api/enroll"},
        std::pair{"POST", "/api/ws-ticket"}}) {
    SCOPED_TRACE(target);
    const Reply reply =
        running.Send(MakeRequest(method, target, running.host(), {{"Authorization", Bearer()}}));
    EXPECT_EQ(reply.result(), http::status::unauthorized);
    EXPECT_EQ(reply.body(), "{\"error\":\"not signed in\"}\n");
  }
}

TEST(WebuiServerTest, EveryAnswerPastTheGuardCarriesTheSecurityHeaders) {
  Running running;
  // No Authorization header is sent, so /api/state is refused while GET /api/login is still 405
  // because the method is checked first.
  const std::string host = "LocalHost:" + std::to_string(running.port());
  const std::string lower = "localhost:" + std::to_string(running.port());
  const struct {
    std::string method;
    std::string target;
    http::status status;
  } cases[] = {
      {"GET", "/", http::status::ok},
      {"GET", "/missing", http::status::not_found},
      {"POST", "/", http::status::method_not_allowed},
      {"GET", "/api/state", http::status::unauthorized},
      {"GET", "/api/login", http::status::method_not_allowed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const Reply reply = running.Send(MakeRequest(c.method, c.target, host));
    EXPECT_EQ(reply.result(), c.status);
    ExpectSecurityHeaders(reply, lower);
  }
}

TEST(WebuiServerTest, StaticFilesAreTheFixedSetAtTheRoot) {
  Running running;
  const std::string page(*FindAsset("index.html"));
  const struct {
    std::string target;
    http::status status;
    std::string content_type;
    std::string body;
  } cases[] = {
      {"/", http::status::ok, "text/html; charset=utf-8", page},
      {"/index.html", http::status::ok, "text/html; charset=utf-8", page},
      {"/?x=1", http::status::ok, "text/html; charset=utf-8", page},
      {"/app.js", http::status::ok, "text/javascript; charset=utf-8",
       std::string(*FindAsset("app.js"))},
      {"/xterm.css", http::status::ok, "text/css; charset=utf-8",
       std::string(*FindAsset("xterm.css"))},
      {"/LICENSE-xterm.txt", http::status::ok, "text/plain; charset=utf-8",
       std::string(*FindAsset("LICENSE-xterm.txt"))},
      {"/favicon.ico", http::status::not_found, "text/plain; charset=utf-8",
       "404 page not found\n"},
      {"/app.js/", http::status::not_found, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/static/app.js", http::status::not_found, "text/plain; charset=utf-8",
       "404 page not found\n"},
      {"//app.js", http::status::not_found, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/api/other", http::status::not_found, "text/plain; charset=utf-8", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Reply reply = running.Send(MakeRequest("GET", c.target, running.host()));
    EXPECT_EQ(reply.result(), c.status);
    EXPECT_EQ(Header(reply, "Content-Type"), c.content_type);
    EXPECT_EQ(reply.body(), c.body);
    EXPECT_EQ(Header(reply, "X-Content-Type-Options"), "nosniff");
  }
}

// Unlike the API routes, a refused static method carries no Allow header.
TEST(WebuiServerTest, StaticFilesAnswerOtherMethodsWithoutAllow) {
  Running running;
  const Reply reply = running.Send(MakeRequest("POST", "/", running.host()));
  EXPECT_EQ(reply.result(), http::status::method_not_allowed);
  EXPECT_EQ(reply.body(), "{\"error\":\"method not allowed\"}\n");
  EXPECT_EQ(Header(reply, "Allow"), "<absent>");
}

TEST(WebuiServerTest, HeadGivesTheHeadersWithoutTheBody) {
  Running running;
  Client client(running.port());
  const Reply head = client.Send(MakeRequest("HEAD", "/app.js", running.host()));
  EXPECT_EQ(head.result(), http::status::ok);
  EXPECT_EQ(Header(head, "Content-Type"), "text/javascript; charset=utf-8");
  // The length is the full asset's even though no body follows.
  EXPECT_EQ(Header(head, "Content-Length"), std::to_string(FindAsset("app.js")->size()));
  EXPECT_TRUE(head.body().empty());
  // Nothing of a body was sent: the next answer on the connection reads cleanly.
  const Reply next = client.Send(MakeRequest("GET", "/app.js", running.host()));
  EXPECT_EQ(next.body(), *FindAsset("app.js"));
}

TEST(WebuiServerTest, ABodyOverTheLimitEndsTheConnectionAfterTheAnswer) {
  Running running;
  const auto post = [&](std::size_t size) {
    auto request = MakeRequest("POST", "/api/login", running.host(),
                               {{"Authorization", Bearer()}, {"Content-Type", "application/json"}});
    request.body() = std::string(size, ' ');
    return request;
  };
  {
    Client client(running.port());
    // 65536 bytes is at the limit; the answer only needs to show the request passed the guard.
    const Reply first = client.Send(post(65536));
    EXPECT_NE(first.result(), http::status::unauthorized);
    // At the limit the connection stays usable.
    const Reply second = client.Send(MakeRequest("GET", "/", running.host()));
    EXPECT_EQ(second.result(), http::status::ok);
  }
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with Content-Length");
    Client client(running.port());
    // One byte over is still answered, then the server closes the connection, whether the length
    // was declared or chunked.
    auto request = post(65537);
    if (chunked) request.chunked(true);
    const Reply reply = client.Send(std::move(request));
    EXPECT_NE(reply.result(), http::status::unauthorized);
    EXPECT_TRUE(client.ClosedByServer());
  }
}

TEST(WebuiServerTest, OversizedHeadersAreRefused) {
  Running running;
  const struct {
    std::string name;
    std::string fields;
  } cases[] = {
      {"over 1 MiB in all",
       [] {
         std::string fields;
         // Each line is 10 + 4000 + 2 = 4012 bytes, and 300 of them make 1,203,600 bytes, over 1
         // MiB.
         for (int i = 0; i < 300; ++i) fields += "X-Filler: " + std::string(4000, 'a') + "\r\n";
         return fields;
       }()},
      {"one value over 64 KiB", "X-Filler: " + std::string(70000, 'a') + "\r\n"},
      {"one name over 64 KiB", std::string(70000, 'X') + ": a\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(running.port());
    // A raw write keeps the oversized fields byte for byte.
    client.WriteRaw("GET / HTTP/1.1\r\nHost: " + running.host() + "\r\n" + c.fields + "\r\n");
    const Reply reply = client.Read();
    EXPECT_EQ(reply.result(), http::status::request_header_fields_too_large);
    // After the 431 answer the connection is closed, and the final request shows the server still
    // serves others.
    EXPECT_TRUE(client.ClosedByServer());
  }
  // The server lives on.
  EXPECT_EQ(running.Send(MakeRequest("GET", "/", running.host())).result(), http::status::ok);
}

TEST(WebuiServerTest, BindRefusesANonLoopbackListener) {
  Result<std::unique_ptr<Server>> server = Server::New(TestOptions());
  ASSERT_TRUE(server.has_value());
  tcp::acceptor listener((*server)->executor(),
                         tcp::endpoint(asio::ip::make_address("0.0.0.0"), 0));
  const int port = listener.local_endpoint().port();
  const Status bound = (*server)->Bind(std::move(listener));
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error().message(),
            "webui: refusing to serve on non-loopback address 0.0.0.0:" + std::to_string(port));
  // A failed Bind leaves the server unbound, so Run refuses to start.
  EXPECT_EQ((*server)->Run().error().message(), "webui: Run called before Bind");
}

TEST(WebuiServerTest, URLNamesTheListenersLoopbackHost) {
  for (const std::string address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    Result<std::unique_ptr<Server>> server = Server::New(TestOptions());
    ASSERT_TRUE(server.has_value());
    tcp::acceptor listener((*server)->executor());
    const tcp::endpoint endpoint(asio::ip::make_address(address), 0);
    boost::system::error_code failed;
    // Opening by hand with an error code lets a host without IPv6 skip the case instead of
    // throwing.
    listener.open(endpoint.protocol(), failed);
    if (!failed) listener.bind(endpoint, failed);
    if (failed) GTEST_SKIP() << "no " << address << " here: " << failed.message();
    listener.listen();
    const int port = listener.local_endpoint().port();
    ASSERT_TRUE((*server)->Bind(std::move(listener)).has_value());
    const std::string host = address == "::1" ? "[::1]" : address;
    // IPv6 hosts are bracketed, and the secret follows "#" after the root path.
    EXPECT_EQ((*server)->URL(),
              "http://" + host + ":" + std::to_string(port) + "/#" + std::string(kSecret));
  }
}

TEST(WebuiServerTest, NewFillsInTheSecretAndNeedsDial) {
  Options without_dial = TestOptions();
  without_dial.Dial = nullptr;
  const auto refused = Server::New(std::move(without_dial));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "webui: Options.Dial is required");

  Options fresh = TestOptions();
  fresh.Secret.clear();
  // Both servers get the same options with an empty Secret, so each must fill in its own.
  const auto first = Server::New(fresh);
  const auto second = Server::New(fresh);
  ASSERT_TRUE(first.has_value() && second.has_value());
  const std::string secret = (*first)->Secret();
  // A filled-in secret is 43 characters from the URL-safe alphabet and differs between servers.
  EXPECT_EQ(secret.size(), 43u);
  EXPECT_EQ(
      secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  EXPECT_NE(secret, (*second)->Secret());
}

TEST(WebuiServerTest, StopsAfterServerIdleWithTheLogLine) {
  Options options = TestOptions();
  // With a 1 s idle limit and no traffic, Run returns success, logs one line and makes Done ready.
  options.ServerIdle = 1s;
  Running running(std::move(options));
  const std::optional<Status> result = running.Finished();
  ASSERT_TRUE(result.has_value()) << "Run did not return";
  EXPECT_TRUE(result->has_value());
  EXPECT_EQ(running.Logs(), std::vector<std::string>{"no activity for 1s -- stopping"});
  EXPECT_EQ(running.server().Done().wait_for(0s), std::future_status::ready);
}

TEST(WebuiServerTest, CloseTwiceAndConcurrentlyIsOneClose) {
  Running running;
  // A kept-alive connection between requests must not hold the shutdown up.
  Client idle(running.port());
  EXPECT_EQ(idle.Send(MakeRequest("GET", "/", running.host())).result(), http::status::ok);
  // Close from two threads at once and then a third time must all act as one close.
  std::thread other([&] { running.server().Close(); });
  running.server().Close();
  other.join();
  running.server().Close();
  const std::optional<Status> result = running.Finished();
  ASSERT_TRUE(result.has_value()) << "Run did not return";
  EXPECT_TRUE(result->has_value());
  EXPECT_EQ(running.server().Done().wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(idle.ClosedByServer());
  // Unlike the idle stop, an explicit Close logs nothing.
  EXPECT_TRUE(running.Logs().empty());
}

TEST(WebuiServerTest, AStalledRequestIsCutAfterTheGracePeriod) {
  Running running;
  Client stalled(running.port());
  // The header block lacks its final CRLF, so this request never completes.
  stalled.WriteRaw("GET / HTTP/1.1\r\nHost: " + running.host() + "\r\n");
  // The server has the connection once a whole request on another one was answered.
  EXPECT_EQ(running.Send(MakeRequest("GET", "/", running.host())).result(), http::status::ok);
  running.server().Close();
  const std::optional<Status> result = running.Finished();
  ASSERT_TRUE(result.has_value()) << "Run did not return";
  EXPECT_TRUE(result->has_value());
  // Run returned and the stalled connection was cut instead of holding up the shutdown.
  EXPECT_TRUE(stalled.ClosedByServer());
}

TEST(WebuiServerTest, CloseBeforeRunMakesRunReturnAtOnce) {
  Result<std::unique_ptr<Server>> server = Server::New(TestOptions());
  ASSERT_TRUE(server.has_value());
  tcp::acceptor listener((*server)->executor(),
                         tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE((*server)->Bind(std::move(listener)).has_value());
  (*server)->Close();
  EXPECT_EQ((*server)->Done().wait_for(0s), std::future_status::ready);
  auto run = std::async(std::launch::async, [&] { return (*server)->Run(); });
  ASSERT_EQ(run.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(run.get().has_value());
}

}  // namespace
}  // namespace kelto::webui
