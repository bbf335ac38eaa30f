#pragma once

// The browser terminal's local web server: one user's page, its sign-in API and the terminal
// WebSocket bridge, on a loopback address only.
//
// Threads: Run() drives one io_context on the calling thread; every HTTP connection and every
// WebSocket is a coroutine on it. Controller calls (libcurl, blocking) run on a small worker
// pool that the server owns. New, Bind, URL, Secret, Done, Close and SetToken may be called
// from any thread.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/error.h"
#include "agent/base/oneshot.h"
#include "agent/httpc/httpc.h"
#include "agent/ipc/conn.h"
#include "agent/ipc/records.h"
#include "agent/webui/records.h"

namespace kelto::webui {

namespace asio = boost::asio;
namespace http = boost::beast::http;

using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

// A request as the API handlers see it: the guards have passed; `body_ok` is false when
// reading the body failed (over the 65,536-byte limit, or cut short).
struct ApiRequest {
  const HttpRequest& http;
  bool body_ok = true;
};

struct Options {
  std::string ControllerURL;
  // Absent: a client with a 20 s overall time-out.
  std::shared_ptr<const httpc::Client> HTTPClient;
  // Opens a new IPC connection to the daemon on the awaiting coroutine's executor.
  std::function<asio::awaitable<Result<ipc::Conn>>()> Dial;
  std::chrono::nanoseconds IdleTimeout{0};  // <= 0: 15 min
  std::chrono::nanoseconds ServerIdle{0};   // <= 0: 1 h
  bool Once = false;
  std::string Secret;  // empty: a fresh random one
  // Receives one formatted line (no line end); absent: nothing is logged.
  std::function<void(const std::string&)> Logf;
};

class Server {
 public:
  static Result<std::unique_ptr<Server>> New(Options options);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // The executor that a listener handed to Bind must use.
  asio::any_io_executor executor() { return io_.get_executor(); }

  Status Bind(asio::ip::tcp::acceptor listener);
  // Serves until closed; blocks the calling thread. OK once closed, else the serving error.
  Status Run();
  std::string URL() const;
  std::string Secret() const { return secret_; }
  // Ready once Close has taken effect; any number of waiters, on any thread.
  std::shared_future<void> Done() const { return done_future_; }
  void Close();

  // Signs in with a token given outside the page (blocking: one Controller call).
  Status SetToken(const std::string& token);

 private:
  explicit Server(Options options, std::string secret);

  // ---- core ----
  void touch();
  void logf(const std::string& line) const;
  static Result<std::string> randomToken(std::size_t bytes);
  bool hostAllowed(std::string_view host) const;
  bool originAllowed(const HttpRequest& request) const;
  bool secretOK(const HttpRequest& request) const;
  asio::awaitable<void> serveConnection(asio::ip::tcp::socket socket);
  asio::awaitable<void> watchServerIdle();
  asio::awaitable<void> acceptLoop(asio::ip::tcp::acceptor& listener);
  asio::awaitable<void> waitShutdown();
  // One HTTP connection in conns_, from its accept to its end or its upgrade.
  class HttpConn;
  struct ApiRoute {
    std::string_view path;
    std::string_view method;
    bool signed_in;
    asio::awaitable<HttpResponse> (Server::*handler)(const ApiRequest&);
  };
  static const ApiRoute* findApiRoute(std::string_view path);
  // The API guard, then the route's handler. Sets `body_ok` to false when the body could not
  // be read in full; the connection must not serve another request then.
  asio::awaitable<HttpResponse> serveApi(const ApiRoute& route, boost::beast::tcp_stream& stream,
                                         boost::beast::flat_buffer& buffer,
                                         http::request_parser<http::string_body>& parser,
                                         bool& body_ok);

  // ---- sign-in API ----
  std::string currentToken() const;
  Result<Whoami> controllerWhoami(const std::string& token) const;
  Result<std::vector<Device>> controllerDevices(const std::string& token) const;
  asio::awaitable<Result<ipc::Response>> ipcCall(ipc::Request request) const;
  asio::awaitable<AgentInfo> agentStatus() const;
  asio::awaitable<HttpResponse> handleState(const ApiRequest& request);
  asio::awaitable<HttpResponse> handleLogin(const ApiRequest& request);
  asio::awaitable<HttpResponse> handleLogout(const ApiRequest& request);
  asio::awaitable<HttpResponse> handleDevices(const ApiRequest& request);
  asio::awaitable<HttpResponse> handleEnroll(const ApiRequest& request);

  // ---- static files ----
  HttpResponse handleStatic(const HttpRequest& request) const;

  // ---- terminal bridge ----
  Result<std::string> mintTicket();
  bool redeemTicket(const std::string& ticket);
  asio::awaitable<HttpResponse> handleTicket(const ApiRequest& request);
  // Takes the connection over: answers the request itself or upgrades it and runs the
  // session to its end.
  asio::awaitable<void> handleWS(boost::beast::tcp_stream stream, HttpRequest request);
  // In run-once mode: stops the server a moment after the last live terminal ended.
  asio::awaitable<void> closeAfterLastSession();
  friend class BridgeServerTest;

  Options opts_;
  const std::string secret_;

  mutable std::mutex mu_;
  int port_ = 0;                                                          // guarded by mu_
  bool v6_ = false;                                                       // guarded by mu_
  std::optional<asio::ip::tcp::acceptor> ln_;                             // guarded by mu_
  std::string token_;                                                     // guarded by mu_
  std::optional<Whoami> who_;                                             // guarded by mu_
  std::map<std::string, std::chrono::steady_clock::time_point> tickets_;  // guarded by mu_

  std::atomic<std::int64_t> lastAPI_{0};
  std::atomic<std::int32_t> live_{0};
  std::atomic<std::int32_t> everLive_{0};

  asio::io_context io_{1};
  asio::thread_pool workers_{2};
  OneShot shutdown_{io_.get_executor()};
  std::once_flag shutOnce_;
  std::promise<void> done_promise_;
  std::shared_future<void> done_future_{done_promise_.get_future().share()};

  // io_ thread only.
  std::list<HttpConn*> conns_;
  bool draining_ = false;            // the server stops: no keep-alive, no new requests
  asio::steady_timer drained_{io_};  // cancelled when the last connection leaves conns_
  std::optional<Error> serveError_;
};

}  // namespace kelto::webui
