/*
 * Checks the Controller calls against a local TestServer whose answers are set per request path.
 * The fixture keeps a path-to-response map under a mutex that the server's handler reads while the
 * tests write it. Each URL carries a prefix ("/base", "/plain", "/garbled", ...), so one server
 * can give the same API path different bodies. The tests cover the request actually sent, the
 * distinct failure texts, the size bound, the lenient device decoding and the truthy rules.
 */
#include "agent/webui/controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <map>
#include <mutex>
#include <string>

#include "agent/base/json.h"
#include "agent/base/limits.h"
#include "agent/httpc/testkit/test_pki.h"
#include "agent/httpc/testkit/test_server.h"

namespace kelto::webui {
namespace {

using httpc::testkit::HttpResponse;
using httpc::testkit::Split;
using httpc::testkit::TestServer;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// An opaque value, checked only for being sent as the bearer and for never appearing in an error
// text.
constexpr std::string_view kToken = "tok-3f9a";

// Takes the text between the first two spaces: "GET /base/api/whoami HTTP/1.1" gives
// "/base/api/whoami".
std::string pathOf(const std::string& request) {
  std::string line = Split(request).request_line;
  std::string path = line.substr(line.find(' ') + 1);
  return path.substr(0, path.find(' '));
}

// A Controller whose answers are set per path; an unknown path gets 404 without a body.
class ControllerTest : public ::testing::Test {
 protected:
  // A later call for the same path replaces the earlier answer.
  void Answer(const std::string& path, std::string answer) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(answer);
  }

  // The "/base" prefix makes requests through url() arrive as "/base/api/...", which is what the
  // default answers are keyed on.
  std::string url() const { return server_.url() + "/base"; }

  std::mutex mu_;
  std::map<std::string, std::string> answers_;  // guarded by mu_
  // Declared after mu_ and answers_, so the server is destroyed before the map and lock its
  // handler uses.
  TestServer server_{[this](const std::string& request) {
    std::lock_guard lock(mu_);
    auto found = answers_.find(pathOf(request));
    return found != answers_.end() ? found->second : HttpResponse(404, "");
  }};
  // Uses the real client options, so the body-size bound under test is the production one.
  httpc::Client client_{ControllerClientOptions()};
};

TEST_F(ControllerTest, SendsTheTokenAsBearerAndAsksForJSON) {
  // Mixed-case keys, an unknown array member and a member missing from the answer exercise the
  // Whoami decoding.
  Answer("/base/api/whoami",
         HttpResponse(200, R"({"IDENTITYID":"id-1","Role":"admin","extra":[1],"email":"a@b"})"));

  auto who = controllerWhoami(client_, url(), std::string(kToken));

  ASSERT_TRUE(who) << who.error().message();
  // Members matched without regard to case, unknown ones dropped, empty ones left out.
  EXPECT_EQ(json::Marshal(*who), R"({"identityId":"id-1","role":"admin","email":"a@b"})");
  ASSERT_EQ(server_.requests().size(), 1u);
  auto sent = Split(server_.requests()[0]);
  EXPECT_EQ(sent.request_line, "GET /base/api/whoami HTTP/1.1");
  EXPECT_THAT(sent.headers, Contains("Authorization: Bearer " + std::string(kToken)));
  EXPECT_THAT(sent.headers, Contains("Accept: application/json"));
}

TEST_F(ControllerTest, FailuresHaveTheirOwnTexts) {
  // Each prefix gives one failure shape: no identity, a reason, a non-JSON refusal, an empty
  // reason and a truncated 200 body.
  Answer("/base/api/whoami", HttpResponse(200, R"({"role":"user"})"));
  Answer("/base/api/devices", HttpResponse(401, R"({"error":"session expired"})"));
  Answer("/plain/api/devices", HttpResponse(401, "<html>no</html>"));
  Answer("/blank/api/devices", HttpResponse(500, R"({"error":""})"));
  Answer("/garbled/api/devices", HttpResponse(200, "[{"));
  struct Case {
    std::string name;
    std::string url;
    std::string token;
    bool whoami;
    std::string error;
  };
  const std::string token(kToken);
  const std::vector<Case> cases = {
      {"no URL", "", token, true,
       "no Controller URL configured (set CONTROLLER_URL or -controller)"},
      {"empty token", url(), "", true, "empty or malformed token"},
      {"line feed in token", url(), "abc\ndef", true, "empty or malformed token"},
      {"carriage return in token", url(), "abc\rdef", false, "empty or malformed token"},
      {"no identity", url(), token, true, "controller did not return an identity for this token"},
      {"refused with a reason", url(), token, false, "controller said 401: session expired"},
      {"refused, body not JSON", server_.url() + "/plain", token, false,
       "controller returned status 401"},
      {"refused, empty reason", server_.url() + "/blank", token, false,
       "controller returned status 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = server_.requests().size();
    std::string error = c.whoami ? controllerWhoami(client_, c.url, c.token).error().message()
                                 : controllerDevices(client_, c.url, c.token).error().message();
    EXPECT_EQ(error, c.error);
    // Input-check failures must leave the request count unchanged; the other cases do reach the
    // server.
    if (c.error == "empty or malformed token" || c.url.empty()) {
      EXPECT_EQ(server_.requests().size(), before) << "no request may be sent";
    }
  }

  // Checked apart from the table, since the tail of the message comes from the JSON parser.
  auto garbled = controllerDevices(client_, server_.url() + "/garbled", token);
  ASSERT_FALSE(garbled);
  EXPECT_THAT(garbled.error().message(), StartsWith("decode controller response: "));
}

TEST_F(ControllerTest, AnUnreachableControllerIsNamedWithoutTheToken) {
  boost::asio::io_context io;
  // Binding port 0 picks a free port; closing it at once leaves nothing listening there, so the
  // connection is refused.
  boost::asio::ip::tcp::acceptor closed(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  closed.close();

  auto who = controllerWhoami(client_, dead, std::string(kToken));

  ASSERT_FALSE(who);
  EXPECT_THAT(who.error().message(), StartsWith("controller unreachable: GET \"" + dead));
  // The error names the URL but must not leak the token.
  EXPECT_THAT(who.error().message(), Not(HasSubstr(kToken)));
}

TEST_F(ControllerTest, AnswersAreBoundedInSize) {
  const std::size_t bound = limits::kMaxWebUIControllerAnswerBytes;
  // A JSON array of one string that fills the bound exactly, and one byte more.
  Answer("/fits/api/devices", HttpResponse(200, "[\"" + std::string(bound - 4, 'x') + "\"]"));
  Answer("/over/api/devices", HttpResponse(200, "[\"" + std::string(bound - 3, 'x') + "\"]"));

  auto fits = controllerGet(client_, server_.url() + "/fits", std::string(kToken), "/api/devices");
  auto over = controllerGet(client_, server_.url() + "/over", std::string(kToken), "/api/devices");

  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->as_array().at(0).as_string().size(), bound - 4);
  ASSERT_FALSE(over);
  // The over-long answer fails in the client's body bound, not in JSON decoding.
  EXPECT_THAT(over.error().message(), HasSubstr("response body too large"));
}

TEST_F(ControllerTest, DevicesFollowTheTypeRules) {
  // d1 covers every field; d2 falls back to the id for its name; d3 drops its empty name and
  // numeric os; d4 reads -1 as true; d5 reads 0.5 as true. The numeric id, empty id, missing id
  // and null entries are skipped, and d6's array and object flags are false.
  Answer("/base/api/devices", HttpResponse(200, R"([
    {"id":"d1","name":"web","os":"linux","observed_status":"online","ssh_enabled":true,
     "rdp_enabled":"TRUE"},
    {"id":"d2","ssh_enabled":1,"rdp_enabled":"yes"},
    {"id":"d3","name":"","os":7,"observed_status":null,"ssh_enabled":"1","rdp_enabled":"1.0"},
    {"id":"d4","name":5,"ssh_enabled":-1,"rdp_enabled":" true"},
    {"id":"d5","ssh_enabled":0.5,"rdp_enabled":0},
    {"id":42,"name":"numeric id"},
    {"id":"","name":"empty id"},
    {"name":"no id"},
    null,
    {"id":"d6","ssh_enabled":[true],"rdp_enabled":{"on":true}}
  ])"));

  auto devices = controllerDevices(client_, url(), std::string(kToken));

  ASSERT_TRUE(devices) << devices.error().message();
  // The marshalled form leaves out empty os and status, so the fallbacks show as missing members.
  EXPECT_EQ(json::Marshal(*devices),
            R"([{"id":"d1","name":"web","os":"linux","status":"online","ssh":true,"rdp":true},)"
            R"({"id":"d2","name":"d2","ssh":true,"rdp":false},)"
            R"({"id":"d3","name":"d3","ssh":true,"rdp":false},)"
            R"({"id":"d4","name":"d4","ssh":true,"rdp":false},)"
            R"({"id":"d5","name":"d5","ssh":true,"rdp":false},)"
            R"({"id":"d6","name":"d6","ssh":false,"rdp":false}])");
}

TEST_F(ControllerTest, AnEmptyOrNullListIsEmptyAndOtherShapesFail) {
  const std::map<std::string, std::string> bodies = {
      {"/empty", "[]"}, {"/null", "null"}, {"/object", R"({"id":"d1"})"}, {"/number", "[1]"}};
  for (const auto& [prefix, body] : bodies) {
    Answer(prefix + "/api/devices", HttpResponse(200, body));
  }

  for (const char* prefix : {"/empty", "/null"}) {
    auto devices = controllerDevices(client_, server_.url() + prefix, std::string(kToken));
    ASSERT_TRUE(devices) << prefix << ": " << devices.error().message();
    EXPECT_EQ(json::Marshal(*devices), "[]") << prefix;
  }
  for (const char* prefix : {"/object", "/number"}) {
    auto devices = controllerDevices(client_, server_.url() + prefix, std::string(kToken));
    ASSERT_FALSE(devices) << prefix;
    EXPECT_THAT(devices.error().message(), StartsWith("decode controller response: json: "));
  }
}

// Each text is parsed as JSON first, so "1" is an integer while "\"1\"" is a string.
TEST(Truthy, ReadsFlagsAsThePageDoes) {
  const std::map<std::string, bool> cases = {
      {"true", true},      {"false", false},      {R"("TRUE")", true},
      {R"("True")", true}, {R"("1")", true},      {R"("yes")", false},
      {R"("1.0")", false}, {R"(" true")", false}, {R"("")", false},
      {"1", true},         {"-1", true},          {"0.5", true},
      {"0", false},        {"0.0", false},        {"18446744073709551615", true},
      {"null", false},     {"[true]", false},     {R"({"a":1})", false},
  };
  for (const auto& [text, want] : cases) {
    auto value = json::Parse(text);
    ASSERT_TRUE(value) << text;
    EXPECT_EQ(truthy(&*value), want) << text;
  }
  // A missing member arrives as a null pointer and must read false.
  EXPECT_FALSE(truthy(nullptr)) << "a missing member";
}

}  // namespace
}  // namespace kelto::webui
