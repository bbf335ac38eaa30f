// Stand-ins for what the other shares of the web server define, so that the terminal bridge
// links and its tests run on its own. Removed when the shares come together.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <random>

#include "agent/base/json.h"
#include "agent/base/limits.h"
#include "agent/ipc/read_value.h"
#include "agent/webui/server.h"

namespace kelto::webui {

// Requires a Dial function. A zero or negative IdleTimeout becomes 15 minutes. A 32-byte random
// token becomes the secret, and a failure in making it is returned as the error.
Result<std::unique_ptr<Server>> Server::New(Options options) {
  if (!options.Dial) return Fail("webui: Options.Dial is required");
  if (options.IdleTimeout <= std::chrono::nanoseconds::zero())
    options.IdleTimeout = std::chrono::minutes(15);
  Result<std::string> secret = randomToken(32);
  if (!secret) return Fail(secret.error());
  return std::unique_ptr<Server>(new Server(std::move(options), std::move(*secret)));
}

Server::Server(Options options, std::string secret)
    : opts_(std::move(options)), secret_(std::move(secret)) {}

Server::~Server() = default;

// call_once makes repeated or concurrent calls harmless: the shutdown event fires and the promise
// is set exactly once, since setting a std::promise a second time would throw.
void Server::Close() {
  std::call_once(shutOnce_, [this] {
    shutdown_.Fire();
    done_promise_.set_value();
  });
}

void Server::touch() {
  // Records the wall-clock time since the epoch, in the clock's native ticks, as the moment the
  // API was last used.
  lastAPI_.store(std::chrono::system_clock::now().time_since_epoch().count());
}

void Server::logf(const std::string& line) const {
  if (opts_.Logf) opts_.Logf(line);
}

Result<std::string> Server::randomToken(std::size_t bytes) {
  std::random_device source;
  std::string raw(bytes, '\0');
  // Each byte keeps only the low eight bits of one random_device draw.
  for (char& c : raw) c = static_cast<char>(source());
  // Worked example: 32 bytes encode to 44 Base64 characters ending in one '=' pad. Stripping the
  // pad leaves 43 characters, and the '+' and '/' swaps below give the URL-safe alphabet.
  std::string text(boost::beast::detail::base64::encoded_size(bytes), '\0');
  text.resize(boost::beast::detail::base64::encode(text.data(), raw.data(), bytes));
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

bool Server::originAllowed(const HttpRequest& request) const {
  // A request passes only when it carries no Origin header at all.
  return request[http::field::origin].empty();
}

HttpResponse Server::writeJSON(http::status status, std::string json_body) {
  HttpResponse response(status, 11);
  response.set(http::field::content_type, "application/json");
  // The JSON body always ends with a line break.
  response.body() = std::move(json_body) + "\n";
  return response;
}

struct PendingError {
  std::string Error{};
};
// The JSON member list for an error body: a single member named "error".
constexpr auto JsonMembers(const PendingError*) {
  return std::tuple{json::Always("error", &PendingError::Error)};
}

HttpResponse Server::writeErr(http::status status, std::string_view message) {
  return writeJSON(status, json::Marshal(PendingError{std::string(message)}));
}

std::string Server::currentToken() const {
  std::lock_guard lock(mu_);
  return token_;
}

// Dials a fresh IPC connection for each call and writes the request as one JSON line. It then
// reads one JSON value of at most kMaxIPCAnswerBytes and decodes it as the response; a failure at
// any step becomes the result.
asio::awaitable<Result<ipc::Response>> Server::ipcCall(ipc::Request request) const {
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  Result<ipc::Conn> conn = co_await opts_.Dial();
  if (!conn) co_return Fail(conn.error());
  const std::string line = json::MarshalLine(request);
  auto [failed, n] = co_await asio::async_write(*conn, asio::buffer(line), tuple);
  if (failed) co_return Fail(Error::FromCode(failed));
  Result<ipc::ValueAndRest> read = co_await ipc::ReadValue(*conn, limits::kMaxIPCAnswerBytes);
  if (!read) co_return Fail(read.error());
  ipc::Response response;
  if (Status decoded = json::Decode(read->value, response); !decoded)
    co_return Fail(decoded.error());
  co_return response;
}

}  // namespace kelto::webui
