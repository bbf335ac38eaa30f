// The sign-in API: who is signed in, signing in and out, the device list and enrolling this
// device. The session token lives only in memory: it goes to the Controller and the daemon,
// never to the page, a log line or an error text.

#include <initializer_list>
#include <string_view>
#include <tuple>
#include <utility>

#include "agent/base/ascii.h"
#include "agent/base/blocking.h"
#include "agent/base/json.h"
#include "agent/webui/answers.h"
#include "agent/webui/controller.h"
#include "agent/webui/host_name.h"
#include "agent/webui/ipc_call.h"
#include "agent/webui/server.h"

namespace kelto::webui {

// GCC bug 109224, as in read_value.h: the handlers inline the IPC call's coroutine.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

// The /api/login body. handleLogin trims Token. As the tests show, a body without a "token" member
// decodes with Token empty and gets the "paste your session token" answer.
struct LoginBody {
  std::string Token{};
};

// Names the JSON members that json::Unmarshal reads into LoginBody.
constexpr auto JsonMembers(const LoginBody*) {
  return std::tuple{json::Always("token", &LoginBody::Token)};
}

// The /api/enroll body. An empty or undecodable label falls back to the host name, then to a fixed
// name.
struct EnrollBody {
  std::string Label{};
};

constexpr auto JsonMembers(const EnrollBody*) {
  return std::tuple{json::Always("label", &EnrollBody::Label)};
}

// An object from members already written as JSON, in the order given, and a line feed.
std::string jsonObject(std::initializer_list<std::pair<std::string_view, std::string>> members) {
  // The size test below relies on out being exactly "{" until the first member is written.
  std::string out = "{";
  for (const auto& [name, value] : members) {
    // Anything past the brace means a member is already there, so every member but the first gets
    // a leading comma. For example, {{"a","1"},{"b","null"}} gives {"a":1,"b":null}. Values go in
    // as given; only names are encoded here.
    if (out.size() > 1) out += ',';
    json::AppendString(out, name);
    out += ':';
    out += value;
  }
  // The tests compare whole bodies, line feed included.
  out += "}\n";
  return out;
}

}  // namespace

// Returns synchronously, so the handlers call it on workers_ through RunBlocking rather than
// inline in their coroutine.
Result<Whoami> Server::controllerWhoami(const std::string& token) const {
  return webui::controllerWhoami(*opts_.HTTPClient, opts_.ControllerURL, token);
}

Result<std::vector<Device>> Server::controllerDevices(const std::string& token) const {
  return webui::controllerDevices(*opts_.HTTPClient, opts_.ControllerURL, token);
}

asio::awaitable<Result<ipc::Response>> Server::ipcCall(ipc::Request request) const {
  return webui::ipcCall(opts_.Dial, std::move(request));
}

asio::awaitable<AgentInfo> Server::agentStatus() const { return webui::agentStatus(opts_.Dial); }

// The token is checked with the Controller before anything is stored, and outside mu_. On failure,
// the earlier token and identity stay as they were.
Status Server::SetToken(const std::string& token) {
  auto who = controllerWhoami(token);
  if (!who) return Fail(std::move(who.error()));
  std::lock_guard lock(mu_);
  token_ = token;
  who_ = std::move(*who);
  return {};
}

// Returned by value, so the caller keeps its own copy once mu_ is released.
std::string Server::currentToken() const {
  std::lock_guard lock(mu_);
  return token_;
}

asio::awaitable<HttpResponse> Server::handleState(const ApiRequest&) {
  std::optional<Whoami> who;
  {
    // who_ is copied and the lock dropped before the co_await below, so mu_ is never held while
    // the coroutine is suspended.
    std::lock_guard lock(mu_);
    who = who_;
  }
  const AgentInfo agent = co_await agentStatus();
  // Whole seconds, truncated; with the tests' options this gives 900.
  const auto idle_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(opts_.IdleTimeout).count();
  // The token is never part of this body, and "who" is the literal null when nobody is signed in.
  co_return jsonAnswer(http::status::ok,
                       jsonObject({{"agent", json::Marshal(agent)},
                                   {"controllerUrl", json::Marshal(opts_.ControllerURL)},
                                   {"idleSeconds", json::Marshal(idle_seconds)},
                                   {"loggedIn", json::Marshal(who.has_value())},
                                   {"who", who ? json::Marshal(*who) : "null"}}));
}

asio::awaitable<HttpResponse> Server::handleLogin(const ApiRequest& request) {
  auto body = json::Unmarshal<LoginBody>(request.http.body());
  // A body the request layer flagged, such as one over the size limit, gets the same answer as one
  // that does not decode.
  if (!request.body_ok || !body) co_return writeErr(http::status::bad_request, "malformed request");
  // Surrounding spaces, tabs and line ends are not part of the token.
  std::string token = std::string(ascii::TrimSpace(body->Token));
  if (token.empty()) co_return writeErr(http::status::bad_request, "paste your session token");

  // Lambdas and requests are named or capture by reference: GCC 12 destroys a co_await
  // expression's temporaries twice.
  auto who = co_await RunBlocking(workers_.get_executor(), [&] { return controllerWhoami(token); });
  // The Controller's reason goes to the page as 401, and token_ and who_ keep their earlier
  // values.
  if (!who) co_return writeErr(http::status::unauthorized, who.error().message());
  {
    // Stored only after the Controller has named an identity for this token.
    std::lock_guard lock(mu_);
    token_ = std::move(token);
    who_ = *who;
  }
  // Read after storing, with the lock already released.
  const AgentInfo agent = co_await agentStatus();
  co_return jsonAnswer(http::status::ok,
                       jsonObject({{"agent", json::Marshal(agent)}, {"who", json::Marshal(*who)}}));
}

asio::awaitable<HttpResponse> Server::handleLogout(const ApiRequest&) {
  {
    // Only local state is cleared. The Controller is not told, and signing out again gives the
    // same answer.
    std::lock_guard lock(mu_);
    token_.clear();
    who_.reset();
    tickets_.clear();  // voids every ticket not yet redeemed
  }
  co_return jsonAnswer(http::status::ok, "{\"ok\":true}\n");
}

asio::awaitable<HttpResponse> Server::handleDevices(const ApiRequest&) {
  // Copied under mu_ by currentToken before the blocking Controller call.
  const std::string token = currentToken();
  auto devices =
      co_await RunBlocking(workers_.get_executor(), [&] { return controllerDevices(token); });
  // Every failure of the Controller call is reported as 502 with its message.
  if (!devices) co_return writeErr(http::status::bad_gateway, devices.error().message());
  co_return jsonAnswer(http::status::ok, jsonObject({{"devices", json::Marshal(*devices)}}));
}

asio::awaitable<HttpResponse> Server::handleEnroll(const ApiRequest& request) {
  // A body that does not decode counts as no label.
  auto body = json::Unmarshal<EnrollBody>(request.http.body());
  // Trimmed. A body that is flagged or does not decode counts the same as an empty label.
  std::string label = request.body_ok && body ? std::string(ascii::TrimSpace(body->Label)) : "";
  if (label.empty()) label = hostName();
  if (label.empty()) label = "Kelto Agent device";

  std::string token;
  std::optional<Whoami> who;
  {
    // Token and identity are read under one lock, so the daemon gets the identity stored together
    // with that token.
    std::lock_guard lock(mu_);
    token = token_;
    who = who_;
  }
  // Being signed in is judged by who_, which handleLogin and SetToken set together with token_.
  if (!who) co_return writeErr(http::status::unauthorized, "not signed in");

  // The session token goes to the daemon here; the page's answer below never carries it.
  ipc::Request enroll{.Cmd = "enroll",
                      .SessionJWT = std::move(token),
                      .IdentityID = who->IdentityID,
                      .DeviceLabel = std::move(label)};
  auto answer = co_await ipcCall(std::move(enroll));
  // The daemon could not be reached: the answer is 502, with the prefix the state's agent error
  // also carries in the tests.
  if (!answer) {
    co_return writeErr(http::status::bad_gateway,
                       "cannot reach keltoagentd: " + answer.error().message());
  }
  // The daemon answered but refused, and its own reason goes to the page as 400.
  if (!answer->OK) co_return writeErr(http::status::bad_request, answer->Error);
  // Built from the daemon's answer instead of asking agentStatus again.
  const AgentInfo agent{.Reachable = true, .Enrolled = true, .UserAgentID = answer->UserAgentID};
  co_return jsonAnswer(http::status::ok, jsonObject({{"agent", json::Marshal(agent)}}));
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace kelto::webui
