// One coroutine per HTTP connection: the base guard, the route table, the API guard and the
// graceful end of all connections when the server stops.

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "agent/base/limits.h"
#include "agent/webui/answers.h"
#include "agent/webui/guards.h"
#include "agent/webui/request_path.h"
#include "agent/webui/server.h"

namespace kelto::webui {

namespace beast = boost::beast;
using asio::ip::tcp;

using StringParser = http::request_parser<http::string_body>;

namespace {

// Beast's parser, except that a field too long for Beast to store refuses the header instead
// of throwing out of the I/O loop.
class RequestParser : public StringParser {
 private:
  void on_field_impl(http::field name, beast::string_view name_text, beast::string_view value,
                     boost::system::error_code& failed) override {
    if (name_text.size() > limits::kMaxWebFieldBytes || value.size() > limits::kMaxWebFieldBytes) {
      failed = http::error::header_limit;
      return;
    }
    get().insert(name, name_text, value);
  }
};

}  // namespace

class Server::HttpConn {
 public:
  HttpConn(Server& server, beast::tcp_stream& stream) : server_(server), stream_(stream) {
    position_ = server_.conns_.insert(server_.conns_.end(), this);
  }
  HttpConn(const HttpConn&) = delete;
  HttpConn& operator=(const HttpConn&) = delete;
  ~HttpConn() { leave(); }

  // Off the list: the connection ends, or is no longer HTTP.
  void leave() {
    if (!listed_) return;
    listed_ = false;
    server_.conns_.erase(position_);
    if (server_.draining_ && server_.conns_.empty()) server_.drained_.cancel();
  }
  void close() { stream_.close(); }

  // Between requests: nothing of the next one has arrived.
  bool idle = true;

 private:
  Server& server_;
  beast::tcp_stream& stream_;
  std::list<HttpConn*>::iterator position_;
  bool listed_ = true;
};

namespace {

// The answer to a header that could not be read, or nothing when the peer just went away.
std::optional<HttpResponse> malformedAnswer(const boost::system::error_code& failed) {
  if (failed == http::error::header_limit) {
    return plainAnswer(http::status::request_header_fields_too_large,
                       "431 Request Header Fields Too Large");
  }
  const bool parse_error =
      failed.category() == http::make_error_code(http::error::bad_target).category();
  if (!parse_error || failed == http::error::end_of_stream ||
      failed == http::error::partial_message) {
    return std::nullopt;
  }
  return plainAnswer(http::status::bad_request, "400 Bad Request");
}

// A body of at most the API limit; false when it is longer or cut short.
asio::awaitable<bool> readBody(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                               StringParser& parser) {
  if (parser.is_done()) co_return true;
  // The parser checks a declared length against its limit only while reading the header.
  const boost::optional<std::uint64_t> length = parser.content_length();
  if (length && *length > limits::kMaxWebAPIBodyBytes) co_return false;
  if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
    http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
    auto [failed, unused] =
        co_await http::async_write(stream, go_on, asio::as_tuple(asio::use_awaitable));
    if (failed) co_return false;
  }
  parser.body_limit(limits::kMaxWebAPIBodyBytes);
  auto [failed, unused] =
      co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  co_return !failed;
}

// Writes the answer, headers only for a HEAD request; false when the peer is gone.
asio::awaitable<bool> writeAnswer(beast::tcp_stream& stream, HttpResponse& response,
                                  unsigned version, bool head, bool keep_alive) {
  response.version(version);
  response.keep_alive(keep_alive);
  response.content_length(response.body().size());
  http::response_serializer<http::string_body> serializer(response);
  if (head) {
    auto [failed, unused] =
        co_await http::async_write_header(stream, serializer, asio::as_tuple(asio::use_awaitable));
    co_return !failed;
  }
  auto [failed, unused] =
      co_await http::async_write(stream, serializer, asio::as_tuple(asio::use_awaitable));
  co_return !failed;
}

// Closes after an answer while the peer may still be sending the request's body: unread bytes
// at close would make the kernel reset the connection and could take the answer with them.
asio::awaitable<void> lingerClose(beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(limits::kWebLingerClose);
  std::array<char, 4096> sink;
  for (;;) {
    auto [failed, unused] =
        co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (failed) break;
  }
  stream.close();
}

}  // namespace

const Server::ApiRoute* Server::findApiRoute(std::string_view path) {
  static constexpr std::array<ApiRoute, 6> kRoutes{{
      {"/api/state", "GET", false, &Server::handleState},
      {"/api/login", "POST", false, &Server::handleLogin},
      {"/api/logout", "POST", false, &Server::handleLogout},
      {"/api/devices", "GET", true, &Server::handleDevices},
      {"/api/enroll", "POST", true, &Server::handleEnroll},
      {"/api/ws-ticket", "POST", true, &Server::handleTicket},
  }};
  for (const ApiRoute& route : kRoutes) {
    if (route.path == path) return &route;
  }
  return nullptr;
}

asio::awaitable<HttpResponse> Server::serveApi(const ApiRoute& route, beast::tcp_stream& stream,
                                               beast::flat_buffer& buffer, StringParser& parser,
                                               bool& body_ok) {
  const HttpRequest& request = parser.get();
  if (request.method_string() != route.method) {
    HttpResponse refused = writeErr(http::status::method_not_allowed, "method not allowed");
    refused.set(http::field::allow, route.method);
    co_return refused;
  }
  if (!secretOK(request)) {
    co_return writeErr(http::status::unauthorized, "missing or wrong UI secret");
  }
  touch();
  if (route.signed_in && currentToken().empty()) {
    co_return writeErr(http::status::unauthorized, "not signed in");
  }
  body_ok = co_await readBody(stream, buffer, parser);
  const ApiRequest api{parser.get(), body_ok};
  co_return co_await (this->*route.handler)(api);
}

asio::awaitable<void> Server::serveConnection(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  HttpConn conn(*this, stream);
  for (;;) {
    if (buffer.size() == 0) {
      conn.idle = true;
      if (draining_) co_return;
      // A kept-alive connection may wait for its next request without limit; the header's
      // time limit runs from its first byte.
      auto [failed] = co_await stream.socket().async_wait(tcp::socket::wait_read,
                                                          asio::as_tuple(asio::use_awaitable));
      if (failed || draining_) co_return;
    }
    conn.idle = false;

    RequestParser parser;
    parser.header_limit(limits::kMaxWebHeaderBytes);
    // The body's limit applies after the guards; a long declared body must not refuse the
    // header before them.
    parser.body_limit(boost::none);
    stream.expires_after(limits::kWebHeaderReadTimeout);
    auto [failed, unused] = co_await http::async_read_header(stream, buffer, parser,
                                                             asio::as_tuple(asio::use_awaitable));
    stream.expires_never();
    if (failed) {
      if (std::optional<HttpResponse> answer = malformedAnswer(failed)) {
        if (co_await writeAnswer(stream, *answer, 11, false, false)) co_await lingerClose(stream);
      }
      co_return;
    }

    const HttpRequest& request = parser.get();
    const std::string_view host = request[http::field::host];
    const std::optional<std::string> path = RequestPath(request.target());
    bool body_ok = true;
    HttpResponse answer;
    if (!path) {
      answer = plainAnswer(http::status::bad_request, "400 Bad Request");
    } else if (!hostAllowed(host)) {
      answer = plainAnswer(http::status::forbidden, "forbidden host");
    } else if (!originAllowed(request)) {
      answer = plainAnswer(http::status::forbidden, "forbidden origin");
    } else if (*path == "/ws") {
      conn.leave();
      co_await handleWS(std::move(stream), parser.release());
      co_return;
    } else {
      if (const ApiRoute* route = findApiRoute(*path)) {
        answer = co_await serveApi(*route, stream, buffer, parser, body_ok);
      } else {
        answer = handleStatic(request);
      }
      SetSecurityHeaders(answer, host);
    }

    const bool body_left = !parser.is_done();
    const bool keep_alive = request.keep_alive() && body_ok && !body_left && !draining_;
    const bool head = request.method() == http::verb::head;
    if (!co_await writeAnswer(stream, answer, request.version(), head, keep_alive)) co_return;
    if (body_left) co_await lingerClose(stream);
    if (!keep_alive) co_return;
  }
}

asio::awaitable<void> Server::waitShutdown() {
  co_await shutdown_.Wait();
  {
    std::lock_guard lock(mu_);
    boost::system::error_code ignored;
    if (ln_) ln_->close(ignored);
  }
  draining_ = true;
  for (HttpConn* conn : conns_) {
    if (conn->idle) conn->close();
  }
  if (!conns_.empty()) {
    drained_.expires_after(limits::kWebShutdownGrace);
    co_await drained_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // Requests still running past the grace period lose their connection.
  for (HttpConn* conn : conns_) conn->close();
}

}  // namespace kelto::webui
