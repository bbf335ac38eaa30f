#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/write.hpp>

#include "agent/base/limits.h"
#include "agent/webui/answers.h"
#include "agent/webui/bridge.h"
#include "agent/webui/guards.h"
#include "agent/webui/query.h"
#include "agent/webui/server.h"

namespace kelto::webui {
namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Answers a request that does not become a WebSocket, then ends the connection. The request
// has passed the Host and Origin tests, so the answer carries the security headers.
asio::awaitable<void> answer(beast::tcp_stream& stream, const HttpRequest& request,
                             HttpResponse response) {
  SetSecurityHeaders(response, request[http::field::host]);
  response.keep_alive(false);
  response.prepare_payload();
  co_await http::async_write(stream, response, kTuple);
  boost::system::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace

asio::awaitable<void> Server::handleWS(beast::tcp_stream stream, HttpRequest request) {
  if (request.method() != http::verb::get) {
    co_return co_await answer(stream, request,
                              writeErr(http::status::method_not_allowed, "method not allowed"));
  }
  if (!redeemTicket(QueryValue(request.target(), "ticket"))) {
    co_return co_await answer(
        stream, request,
        writeErr(http::status::unauthorized, "missing, expired or already-used ticket"));
  }
  std::string token = currentToken();
  if (token.empty()) {
    co_return co_await answer(stream, request,
                              writeErr(http::status::unauthorized, "not signed in"));
  }
  // The Origin test already ran in front of every route; the same request passes it again.
  touch();

  WebSocket ws(std::move(stream));
  PrepareBridgeSocket(ws);
  // A request that is no valid handshake gets Beast's own error answer.
  auto [refused] = co_await ws.async_accept(request, kTuple);
  if (refused) co_return;

  BridgeEnv env{.Dial = opts_.Dial,
                .IdleTimeout = opts_.IdleTimeout,
                .Shutdown = &shutdown_,
                .Live = &live_,
                .EverLive = &everLive_,
                .Touch = [this] { touch(); },
                .Logf = [this](const std::string& line) { logf(line); },
                .Call = [this](ipc::Request call) { return ipcCall(std::move(call)); },
                .Once = {},
                .Token = std::move(token)};
  if (opts_.Once) {
    env.Once = [this] { asio::co_spawn(io_, closeAfterLastSession(), asio::detached); };
  }
  co_await RunBridgeSession(ws, std::move(env));
}

asio::awaitable<void> Server::closeAfterLastSession() {
  asio::steady_timer pause(io_, limits::kBridgeOnceStopDelay);
  co_await pause.async_wait(kTuple);
  Close();
}

}  // namespace kelto::webui
