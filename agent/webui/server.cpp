/*
 * Implements the loopback web server's core. New fills in defaults and a secret, and Bind accepts
 * only a listener bound to a loopback address and records its port. Run then spawns the accept
 * loop, the server-idle watch and the shutdown waiter on one io_context and drives it on the
 * calling thread. Close fires the shared shutdown event once and completes the Done future. A
 * lasting accept failure and a long idle spell both end in Close; the idle watch reads lastAPI_
 * and live_, which other code updates.
 */
#include "agent/webui/server.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "agent/base/duration.h"
#include "agent/base/limits.h"
#include "agent/ipc/server.h"
#include "agent/webui/controller.h"

namespace kelto::webui {
namespace {

std::int64_t nowUnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// host:port, with an IPv6 host in brackets.
std::string endpointText(const asio::ip::tcp::endpoint& endpoint) {
  const std::string host = endpoint.address().to_string();
  if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", host, endpoint.port());
  return fmt::format("{}:{}", host, endpoint.port());
}

}  // namespace

Server::Server(Options options, std::string secret)
    : opts_(std::move(options)), secret_(std::move(secret)) {}

Server::~Server() {
  // The listener must go before the io_context it was made on.
  std::lock_guard lock(mu_);
  ln_.reset();
}

Result<std::unique_ptr<Server>> Server::New(Options options) {
  if (!options.Dial) return Fail("webui: Options.Dial is required");
  while (options.ControllerURL.ends_with('/')) options.ControllerURL.pop_back();
  if (!options.HTTPClient) {
    options.HTTPClient = std::make_shared<const httpc::Client>(ControllerClientOptions());
  }
  if (options.IdleTimeout <= std::chrono::nanoseconds::zero()) {
    options.IdleTimeout = limits::kWebTerminalIdleDefault;
  }
  if (options.ServerIdle <= std::chrono::nanoseconds::zero()) {
    options.ServerIdle = limits::kWebServerIdleDefault;
  }
  // A Secret given in Options is used as is, so opts_.Secret and secret_ always hold the same
  // value.
  if (options.Secret.empty()) {
    Result<std::string> secret = randomToken(32);
    if (!secret) return Fail(secret.error());
    options.Secret = std::move(*secret);
  }
  std::string secret = options.Secret;
  std::unique_ptr<Server> server(new Server(std::move(options), std::move(secret)));
  // Touching at creation starts the idle clock, so a server that is never used still stops after
  // ServerIdle.
  server->touch();
  return server;
}

Result<std::string> Server::randomToken(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  // RAND_bytes returns 1 on success; on failure, the first reason on OpenSSL's error queue becomes
  // the message.
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    return Fail("webui: random token", Error(reason));
  }
  // Standard Base64 with padding, then turned into the unpadded URL-safe alphabet.
  std::string text(4 * ((bytes + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), raw.data(),
                                     static_cast<int>(raw.size()));
  // The raw random bytes are wiped once they are encoded.
  OPENSSL_cleanse(raw.data(), raw.size());
  text.resize(static_cast<std::size_t>(length));
  while (text.ends_with('=')) text.pop_back();
  std::ranges::replace(text, '+', '-');
  std::ranges::replace(text, '/', '_');
  return text;
}

Status Server::Bind(asio::ip::tcp::acceptor listener) {
  boost::system::error_code failed;
  // The check uses the listener's actual bound address, so a socket bound anywhere other than
  // loopback is refused.
  const asio::ip::tcp::endpoint endpoint = listener.local_endpoint(failed);
  if (failed) return Fail("webui: listener address", Error::FromCode(failed));
  if (!endpoint.address().is_loopback()) {
    return Fail(
        fmt::format("webui: refusing to serve on non-loopback address {}", endpointText(endpoint)));
  }
  std::lock_guard lock(mu_);
  port_ = endpoint.port();
  v6_ = endpoint.address().is_v6();
  ln_.emplace(std::move(listener));
  return {};
}

std::string Server::URL() const {
  std::lock_guard lock(mu_);
  // The secret goes after '#', in the URL fragment, which browsers do not send in the request. An
  // IPv6 listener is always shown as [::1], whatever loopback address it bound.
  return fmt::format("http://{}:{}/#{}", v6_ ? "[::1]" : "127.0.0.1", port_, secret_);
}

Status Server::Run() {
  asio::ip::tcp::acceptor* listener = nullptr;
  {
    std::lock_guard lock(mu_);
    // Run needs Bind to have stored a listener first.
    if (!ln_) return Fail("webui: Run called before Bind");
    listener = &*ln_;
  }
  asio::co_spawn(io_, acceptLoop(*listener), asio::detached);
  asio::co_spawn(io_, watchServerIdle(), asio::detached);
  asio::co_spawn(io_, waitShutdown(), asio::detached);
  // Returns once the shutdown has closed the listener and every connection has ended.
  io_.run();
  if (serveError_) return Fail(*serveError_);
  return {};
}

void Server::Close() {
  std::call_once(shutOnce_, [this] {
    shutdown_.Fire();
    done_promise_.set_value();
  });
}

void Server::touch() { lastAPI_.store(nowUnixNanos()); }

void Server::logf(const std::string& line) const {
  if (opts_.Logf) opts_.Logf(line);
}

asio::awaitable<void> Server::acceptLoop(asio::ip::tcp::acceptor& listener) {
  asio::steady_timer pause(io_);
  bool pausing = false;  // in a streak of temporary failures, which is logged once
  for (;;) {
    auto [failed, socket] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
    // Once shutdown has fired, any completion, including the error from the closed listener, ends
    // the loop without serving or logging.
    if (shutdown_.Fired()) co_return;
    if (!failed) {
      pausing = false;
      asio::co_spawn(io_, serveConnection(std::move(socket)), asio::detached);
      continue;
    }
    const Error error = Error::FromCode(failed);
    // A failure that is not temporary is stored for Run to return, and it shuts the server down.
    if (!ipc::IsTemporaryAcceptFailure(error)) {
      serveError_ = Error::Wrap("webui: accept", error);
      Close();
      co_return;
    }
    // std::exchange logs only the first failure of a streak; a successful accept resets the flag.
    if (!std::exchange(pausing, true)) logf(fmt::format("webui: accept: {}; retrying", error));
    pause.expires_after(limits::kWebAcceptRetryPause);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> Server::watchServerIdle() {
  using namespace asio::experimental::awaitable_operators;
  // Checks at a quarter of ServerIdle, kept between kWebIdleCheckMin and kWebIdleCheckMax.
  const auto period = std::clamp<std::chrono::nanoseconds>(
      opts_.ServerIdle / 4, limits::kWebIdleCheckMin, limits::kWebIdleCheckMax);
  asio::steady_timer tick(io_);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    // Each deadline advances from the previous one rather than from now, so the period does not
    // drift.
    next += period;
    tick.expires_at(next);
    const auto woke =
        co_await (tick.async_wait(asio::as_tuple(asio::use_awaitable)) || shutdown_.Wait());
    // Index 1 is the shutdown side of the || race; when it wins, the timer wait is cancelled.
    if (woke.index() == 1) co_return;
    // A live terminal keeps the server up however old lastAPI_ is.
    if (live_.load() > 0) continue;
    const std::chrono::nanoseconds idle(nowUnixNanos() - lastAPI_.load());
    // Only a gap strictly longer than ServerIdle since the last touch stops the server.
    if (idle <= opts_.ServerIdle) continue;
    logf(fmt::format("no activity for {} -- stopping", duration::FormatDuration(opts_.ServerIdle)));
    Close();
    co_return;
  }
}

}  // namespace kelto::webui
