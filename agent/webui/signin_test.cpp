// The sign-in API over real loopback HTTP: a running Server with its UI secret, a stand-in
// Controller on a real socket and a stand-in daemon on a real IPC listener.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/base/json.h"
#include "agent/base/oneshot.h"
#include "agent/httpc/testkit/test_server.h"
#include "agent/ipc/dial.h"
#include "agent/ipc/message.h"
#include "agent/ipc/server.h"
#include "agent/ipc/test_run.h"
#include "agent/webui/host_name.h"
#include "agent/webui/server.h"
#include "tests/support/temp_dir.h"

namespace kelto::webui {
namespace {

using asio::ip::tcp;
using httpc::testkit::Split;
using httpc::testkit::TestServer;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The UI secret that every Call sends as its bearer token.
constexpr std::string_view kSecret = "the-ui-secret-for-tests";
// The only session token the Controller below accepts for both whoami and devices.
constexpr std::string_view kToken = "tok-good";
// What the Controller returns for kToken. Its identityId, id-1, is what enroll must pass to the
// daemon.
constexpr std::string_view kWho =
    R"({"tenantId":"t1","identityId":"id-1","role":"user","email":"a@b"})";

// Status code and body of one HTTP answer.
struct Reply {
  unsigned status = 0;
  std::string body;
};

// A server on 127.0.0.1 with Run on a thread of its own.
class Running {
 public:
  // Port 0 lets the system pick a free port, which is read back from the bound acceptor before
  // Bind takes it.
  Running(std::string controller_url, std::string daemon_path) {
    Options options;
    options.ControllerURL = std::move(controller_url);
    // The path is captured by value, so Dial keeps working after the constructor's argument is
    // gone.
    options.Dial = [daemon_path] { return ipc::Dial(daemon_path); };
    options.Secret = std::string(kSecret);
    auto made = Server::New(std::move(options));
    EXPECT_TRUE(made.has_value());
    server_ = std::move(*made);
    tcp::acceptor listener(server_->executor(), {asio::ip::make_address("127.0.0.1"), 0});
    port_ = listener.local_endpoint().port();
    EXPECT_TRUE(server_->Bind(std::move(listener)).has_value());
    // Run blocks until Close, so it runs on its own thread, and the future keeps the Status it
    // returns.
    run_ = std::async(std::launch::async, [this] { return server_->Run(); });
  }
  ~Running() {
    // Close comes first so that Run returns. Waiting on the future then makes sure the thread has
    // ended before server_ is destroyed.
    server_->Close();
    run_.wait();
  }

  // One request with the UI secret on a connection of its own.
  Reply Call(http::verb method, std::string_view target, std::string body = "") {
    // A fresh io_context and connection for each call, so no call depends on an earlier one's
    // connection.
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)});
    // 11 is HTTP/1.1 in Beast's version numbering.
    http::request<http::string_body> request(method, target, 11);
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    request.set(http::field::authorization, "Bearer " + std::string(kSecret));
    // Only POST carries a body, and prepare_payload sets its Content-Length.
    if (method == http::verb::post) {
      request.set(http::field::content_type, "application/json");
      request.body() = std::move(body);
      request.prepare_payload();
    }
    http::write(socket, request);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    return {response.result_int(), response.body()};
  }
  Reply Get(std::string_view target) { return Call(http::verb::get, target); }
  Reply Post(std::string_view target, std::string body = "") {
    return Call(http::verb::post, target, std::move(body));
  }
  Reply Login(std::string_view token) {
    // The token is JSON-encoded, so quotes or control characters in it arrive escaped.
    return Post("/api/login", R"({"token":)" + json::Marshal(std::string(token)) + "}");
  }

 private:
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::future<Status> run_;
};

// The body writeErr is expected to produce for text: {"error":"..."} followed by a line feed.
std::string ErrorBody(std::string_view text) {
  return R"({"error":)" + json::Marshal(std::string(text)) + "}\n";
}

class SigninTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test starts with kToken accepted; a test adds more tokens with AnswerWhoami.
    AnswerWhoami(kToken, httpc::testkit::HttpResponse(200, kWho));
    stop_ = std::make_shared<OneShot>(daemon_io_.get_executor());
    // Records each request the daemon gets. It answers enroll with whatever AnswerEnroll last set,
    // and any other command with OK.
    auto handler = [this](ipc::Conn& conn, ipc::Request request) -> asio::awaitable<void> {
      ipc::Response answer;
      {
        std::lock_guard lock(mu_);
        daemon_saw_.push_back(request);
        answer = request.Cmd == "enroll" ? enroll_answer_ : ipc::Response{.OK = true};
      }
      // Written after the lock is released, so mu_ is not held across the co_await.
      co_await ipc::WriteResponse(conn, answer);
    };
    asio::co_spawn(daemon_io_, ipc::Serve(daemon_path_, handler, stop_), asio::detached);
    daemon_io_.poll();  // up to the first accept: listening before any dial
    // From here on, the daemon's io_context runs on its own thread until TearDown.
    daemon_thread_ = std::thread([this] { daemon_io_.run(); });
  }

  void TearDown() override {
    // Firing stop_ asks Serve to end. Stopping the io_context then ends run even if work is left,
    // so the join returns.
    stop_->Fire();
    daemon_io_.stop();
    daemon_thread_.join();
  }

  // The Controller's answer to whoami for one bearer token.
  void AnswerWhoami(std::string_view token, std::string answer) {
    std::lock_guard lock(mu_);
    whoami_[std::string(token)] = std::move(answer);
  }
  void AnswerDevices(std::string answer) {
    std::lock_guard lock(mu_);
    devices_ = std::move(answer);
  }
  void AnswerEnroll(ipc::Response answer) {
    std::lock_guard lock(mu_);
    enroll_answer_ = std::move(answer);
  }
  std::vector<ipc::Request> DaemonSaw() {
    std::lock_guard lock(mu_);
    return daemon_saw_;
  }

  // Answers each raw request the Controller's test server receives, chosen by request line and
  // bearer token.
  std::string controllerAnswer(const std::string& raw) {
    const auto request = Split(raw);
    std::string token;
    for (const std::string& header : request.headers) {
      // 22 is the length of "Authorization: Bearer ", so token is whatever follows it. With no
      // such header, token stays empty.
      if (header.starts_with("Authorization: Bearer ")) token = header.substr(22);
    }
    std::lock_guard lock(mu_);
    if (request.request_line == "GET /api/whoami HTTP/1.1") {
      auto found = whoami_.find(token);
      if (found != whoami_.end()) return found->second;
    }
    // The device list is given only for kToken, whatever whoami answers for other tokens.
    if (request.request_line == "GET /api/devices HTTP/1.1" && token == kToken) return devices_;
    // Any other request gets 401 with "unknown token", which the server reports as "controller
    // said 401: unknown token".
    return httpc::testkit::HttpResponse(401, R"({"error":"unknown token"})");
  }

  // Shared by the test thread, the daemon thread and the Controller's handler.
  std::mutex mu_;
  std::map<std::string, std::string> whoami_;  // guarded by mu_
  std::string devices_;                        // guarded by mu_
  ipc::Response enroll_answer_;                // guarded by mu_
  std::vector<ipc::Request> daemon_saw_;       // guarded by mu_
  // Declared after mu_ and the maps it reads, so those are built before it starts and destroyed
  // after it.
  TestServer controller_{[this](const std::string& raw) { return controllerAnswer(raw); }};

  test::TempDir temp_;
  // Built from temp_, which is declared, and so constructed, before it.
  std::string daemon_path_ = (temp_ / "agent.sock").string();
  asio::io_context daemon_io_;
  std::shared_ptr<OneShot> stop_;
  std::thread daemon_thread_;
};

TEST_F(SigninTest, RefusedSignInsStoreNothing) {
  // A token the Controller accepts but for which it names no identity.
  AnswerWhoami("tok-anonymous", httpc::testkit::HttpResponse(200, R"({"role":"user"})"));
  Running running(controller_.url(), daemon_path_);
  // A server with no Controller URL at all.
  Running no_url("", daemon_path_);
  struct Case {
    std::string name;
    Running* server;
    std::string body;
    unsigned status;
    std::string error;
    // Whether the case reaches the Controller. The request count proves which refusals happen
    // before any network call.
    bool asks_controller;
  };
  const std::string token(kToken);
  const std::vector<Case> cases = {
      {"not JSON", &running, "{token", 400, "malformed request", false},
      {"token not a string", &running, R"({"token":5})", 400, "malformed request", false},
      {"over the body limit", &running, R"({"token":"tok-good"})" + std::string(65536, ' '), 400,
       "malformed request", false},
      {"blank token", &running, R"({"token":" \t\n "})", 400, "paste your session token", false},
      {"no token member", &running, "{}", 400, "paste your session token", false},
      {"line feed inside the token", &running, R"({"token":"tok\ngood"})", 401,
       "empty or malformed token", false},
      {"no Controller URL", &no_url, R"({"token":"tok-good"})", 401,
       "no Controller URL configured (set CONTROLLER_URL or -controller)", false},
      {"whoami without identityId", &running, R"({"token":"tok-anonymous"})", 401,
       "controller did not return an identity for this token", true},
      {"Controller refuses", &running, R"({"token":"tok-other"})", 401,
       "controller said 401: unknown token", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The requests the Controller has seen so far, so only this case's are counted.
    const auto before = controller_.requests().size();

    const Reply reply = c.server->Post("/api/login", c.body);

    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, ErrorBody(c.error));
    EXPECT_EQ(controller_.requests().size(), before + (c.asks_controller ? 1 : 0));
    // After each refusal, the server still reports nobody signed in and refuses the device list.
    EXPECT_THAT(c.server->Get("/api/state").body, HasSubstr(R"("loggedIn":false,"who":null})"));
    EXPECT_EQ(c.server->Get("/api/devices").status, 401u);
  }
}

TEST_F(SigninTest, SignInSignOutAndTheStateBetween) {
  Running running(controller_.url(), daemon_path_);
  const std::string agent = R"({"reachable":true,"enrolled":false})";

  // Surrounding white space is not part of the token.
  const Reply login = running.Login(" \t" + std::string(kToken) + "\r\n");

  EXPECT_EQ(login.status, 200u);
  EXPECT_EQ(login.body, R"({"agent":)" + agent + R"(,"who":)" + std::string(kWho) + "}\n");
  // Exactly one whoami call, and it carries the trimmed token.
  ASSERT_EQ(controller_.requests().size(), 1u);
  EXPECT_THAT(Split(controller_.requests()[0]).headers,
              ::testing::Contains("Authorization: Bearer " + std::string(kToken)));
  const Reply state = running.Get("/api/state");
  EXPECT_EQ(state.status, 200u);
  // Running sets no IdleTimeout, so the 900 comes from the Options default.
  EXPECT_EQ(state.body, R"({"agent":)" + agent + R"(,"controllerUrl":")" + controller_.url() +
                            R"(","idleSeconds":900,"loggedIn":true,"who":)" + std::string(kWho) +
                            "}\n");
  for (const Reply& answer : {login, state}) {
    EXPECT_THAT(answer.body, Not(HasSubstr(kToken))) << "the token never goes to the page";
  }

  // Sign-out runs twice and answers the same whether or not anyone is signed in.
  for (const char* when : {"signed in", "already signed out"}) {
    SCOPED_TRACE(when);
    const Reply logout = running.Post("/api/logout");
    EXPECT_EQ(logout.status, 200u);
    EXPECT_EQ(logout.body, "{\"ok\":true}\n");
    EXPECT_THAT(running.Get("/api/state").body, HasSubstr(R"("loggedIn":false,"who":null})"));
    EXPECT_EQ(running.Get("/api/devices").body, ErrorBody("not signed in"));
  }
  EXPECT_EQ(controller_.requests().size(), 1u) << "sign-out does not tell the Controller";
}

TEST_F(SigninTest, ControllerFailuresOfTheDeviceListAreBadGateway) {
  Running running(controller_.url(), daemon_path_);
  // The device list needs a signed-in token, so every case runs after one sign-in.
  ASSERT_EQ(running.Login(kToken).status, 200u);
  const struct {
    std::string name;
    std::string answer;
    std::string error;
  } cases[] = {
      {"refused with a reason", httpc::testkit::HttpResponse(401, R"({"error":"x"})"),
       "controller said 401: x"},
      {"refused, body not JSON", httpc::testkit::HttpResponse(401, "<html>no</html>"),
       "controller returned status 401"},
      {"not a list", httpc::testkit::HttpResponse(200, R"({"id":"d1"})"),
       "decode controller response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the Controller's devices answer before each request; the sign-in stays.
    AnswerDevices(c.answer);

    const Reply reply = running.Get("/api/devices");

    EXPECT_EQ(reply.status, 502u);
    EXPECT_THAT(reply.body, StartsWith(R"({"error":")" + c.error));
  }
}

TEST_F(SigninTest, TheDeviceListFollowsTheTypeRules) {
  Running running(controller_.url(), daemon_path_);
  ASSERT_EQ(running.Login(kToken).status, 200u);
  const struct {
    std::string name;
    std::string controller;
    std::string page;
  } cases[] = {
      {"empty", "[]", R"({"devices":[]})"},
      {"null", "null", R"({"devices":[]})"},
      {"mapped",
       R"([{"id":"d1","name":"web","os":"linux","observed_status":"online","ssh_enabled":"TRUE",
            "rdp_enabled":"yes"},
           {"id":42,"name":"numeric id"},
           {"id":"","name":"empty id"},
           null,
           {"id":"d2","ssh_enabled":1,"rdp_enabled":true}])",
       R"({"devices":[{"id":"d1","name":"web","os":"linux","status":"online","ssh":true,)"
       R"("rdp":false},{"id":"d2","name":"d2","ssh":true,"rdp":true}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerDevices(httpc::testkit::HttpResponse(200, c.controller));

    const Reply reply = running.Get("/api/devices");

    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, c.page + "\n");
  }
}

TEST_F(SigninTest, WithoutADaemonTheStateSaysWhy) {
  const std::string nobody = (temp_ / "nobody.sock").string();
  asio::io_context io;
  // Dials the missing socket directly to learn the exact error text the server will report.
  auto dial_error = ipc::RunToEnd(io, ipc::Dial(nobody));
  // The dial must fail, or there is no cause to compare.
  ASSERT_FALSE(dial_error);
  const std::string cause = "cannot reach keltoagentd: " + dial_error.error().message();
  Running running(controller_.url(), nobody);

  const Reply state = running.Get("/api/state");

  EXPECT_EQ(state.status, 200u);
  // The state still answers 200, with the unreachable daemon and its cause under "agent".
  EXPECT_EQ(state.body, R"({"agent":{"reachable":false,"enrolled":false,"error":)" +
                            json::Marshal(cause) + R"(},"controllerUrl":")" + controller_.url() +
                            R"(","idleSeconds":900,"loggedIn":false,"who":null})" + "\n");

  // Sign-in only needs the Controller, so it succeeds without a daemon. Enroll then fails as 502
  // with the same cause.
  ASSERT_EQ(running.Login(kToken).status, 200u);
  const Reply enroll = running.Post("/api/enroll", R"({"label":"laptop"})");
  EXPECT_EQ(enroll.status, 502u);
  EXPECT_EQ(enroll.body, ErrorBody(cause));
}

TEST_F(SigninTest, EnrollSendsTheSignInAndTheLabelToTheDaemon) {
  Running running(controller_.url(), daemon_path_);
  ASSERT_EQ(running.Login(kToken).status, 200u);
  // The same fallback that handleEnroll uses when the label is empty.
  const std::string host = hostName().empty() ? "Kelto Agent device" : hostName();
  const ipc::Response enrolled{.OK = true, .UserAgentID = "ua-1"};
  const struct {
    std::string name;
    std::string body;
    std::string label;
    ipc::Response daemon;
    unsigned status;
    std::string page;
  } cases[] = {
      {"a label", R"({"label":"  laptop "})", "laptop", enrolled, 200,
       R"({"agent":{"reachable":true,"enrolled":true,"userAgentId":"ua-1"}})"
       "\n"},
      {"an empty label", R"({"label":""})", host, enrolled, 200,
       R"({"agent":{"reachable":true,"enrolled":true,"userAgentId":"ua-1"}})"
       "\n"},
      {"a body that is not JSON", "label", host, enrolled, 200,
       R"({"agent":{"reachable":true,"enrolled":true,"userAgentId":"ua-1"}})"
       "\n"},
      {"the daemon refuses",
       R"({"label":"laptop"})",
       "laptop",
       {.OK = false, .Error = "this device is already enrolled"},
       400,
       ErrorBody("this device is already enrolled")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before each request, since the handler reads it when the request arrives.
    AnswerEnroll(c.daemon);

    const Reply reply = running.Post("/api/enroll", c.body);

    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.page);
    const std::vector<ipc::Request> saw = DaemonSaw();
    // back() is the latest request. Comparing marshalled JSON checks every field, the token and
    // identity included.
    ASSERT_FALSE(saw.empty());
    EXPECT_EQ(json::Marshal(saw.back()),
              json::Marshal(ipc::Request{.Cmd = "enroll",
                                         .SessionJWT = std::string(kToken),
                                         .IdentityID = "id-1",
                                         .DeviceLabel = c.label}));
  }
}

}  // namespace
}  // namespace kelto::webui
