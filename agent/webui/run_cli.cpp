/*
 * Runs the browser terminal from the command line. RunCLI parses flags and resolves the Controller
 * URL, CA file and session token from flags, environment and files beside the program. It then
 * builds a Server, binds it on a loopback port and runs it on a detached thread. Three events race
 * to end the wait: Run returning, the server's Done future and a shutdown signal; FirstEvent keeps
 * only the first. Server log lines reach the error stream through LogSink until RunCLI returns,
 * and ExitAfterRunCLI ends the process without exit-time destructors.
 */
#include "agent/webui/run_cli.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/base/ascii.h"
#include "agent/base/duration.h"
#include "agent/base/env.h"
#include "agent/base/executable.h"
#include "agent/base/files.h"
#include "agent/base/flags.h"
#include "agent/base/host_port.h"
#include "agent/base/path.h"
#include "agent/base/quote.h"
#include "agent/base/signals.h"
#include "agent/config/config.h"
#include "agent/ipc/dial.h"
#include "agent/webui/server.h"

namespace kelto::webui {
namespace {

using namespace std::chrono_literals;
// Used as the -idle-timeout default and as the value printed when a non-positive timeout is given.
constexpr auto kDefaultIdleTimeout = 15min;

// The path of `name` beside the running program when something is there, else "".
std::string nextToExecutable(std::string_view name) {
  auto program = ExecutablePath();
  if (!program) return "";
  const std::filesystem::path path =
      paths::ToNative(*program).parent_path() / paths::ToNative(name);
  std::error_code ec;
  // An unknown program location, a missing file and an error while checking existence all give "".
  if (!std::filesystem::exists(path, ec)) return "";
  return paths::ToUtf8(path);
}

std::string controllerURL(const std::string& flag) {
  if (!flag.empty()) return flag;
  const std::string beside = nextToExecutable("kelto-controller.url");
  if (beside.empty()) return "";
  auto content = files::ReadFile(beside);
  if (!content || !*content) return "";
  return std::string(ascii::TrimSpace(**content));
}

// Lookup order: the flag (defaulting to $CONTROLLER_CA_FILE), then kelto-controller.crt beside the
// program, then a file of that name in the current directory; "" when none exists.
std::string caFile(const std::string& flag) {
  if (!flag.empty()) return flag;
  if (std::string beside = nextToExecutable("kelto-controller.crt"); !beside.empty()) return beside;
  std::error_code ec;
  if (std::filesystem::exists("kelto-controller.crt", ec)) return "kelto-controller.crt";
  return "";
}

// The token from -token-file when given (then KELTO_TOKEN is not consulted), else KELTO_TOKEN.
Result<std::string> sessionToken(const std::string& token_file) {
  // With no file given, an unset or blank KELTO_TOKEN yields an empty token, and RunCLI then skips
  // signing in.
  if (token_file.empty()) return std::string(ascii::TrimSpace(env::Get("KELTO_TOKEN")));
  auto content = files::ReadFile(token_file);
  if (!content) return Fail(content.error());
  // A missing file is reported as a failed open that names the path.
  if (!*content) return Fail(fmt::format("open {}: no such file or directory", token_file));
  return std::string(ascii::TrimSpace(**content));
}

bool loopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

// Empty port text means port 0, so the system picks a free port. "70000" fails the range check and
// "80x" fails the used-length check; both, and any stoul throw, become "unknown port".
Result<boost::asio::ip::tcp::acceptor> listen(Server& server, const std::string& host,
                                              const std::string& port_text) {
  namespace ip = boost::asio::ip;
  const std::string where =
      fmt::format("listen tcp {}", port_text.empty() ? host : host + ":" + port_text);
  unsigned long port = 0;
  try {
    std::size_t used = 0;
    port = port_text.empty() ? 0 : std::stoul(port_text, &used);
    if (used != port_text.size() || port > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return Fail(fmt::format("{}: unknown port", where));
  }
  const ip::address address =
      host == "localhost" ? ip::address(ip::address_v4::loopback()) : ip::make_address(host);
  ip::tcp::acceptor acceptor(server.executor());
  boost::system::error_code ec;
  const ip::tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  acceptor.open(endpoint.protocol(), ec);
  // Each step runs only when the previous one succeeded, and the first error is reported together
  // with the listen address.
  if (!ec) acceptor.set_option(ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(where, Error::FromCode(ec));
  return acceptor;
}

// Where the server's log lines go; cut off when RunCLI returns, as the server may outlive it.
class LogSink {
 public:
  // Holds a raw stream pointer that Disconnect clears under the same mutex. A Write racing with
  // RunCLI's return therefore either finishes first or writes nothing.
  LogSink(std::string program, std::ostream& err) : program_(std::move(program)), err_(&err) {}
  void Write(const std::string& line) {
    std::lock_guard lock(mu_);
    if (err_ != nullptr) *err_ << program_ << ": " << line << "\n" << std::flush;
  }
  void Disconnect() {
    std::lock_guard lock(mu_);
    err_ = nullptr;
  }

 private:
  std::mutex mu_;
  const std::string program_;
  std::ostream* err_;
};

// The first of the server's end, its own stop and an interrupt; later ones are dropped.
class FirstEvent {
 public:
  // Only the first outcome is kept; later calls return without changing it. Every waiter wakes at
  // once.
  void Set(Status outcome) {
    std::lock_guard lock(mu_);
    if (outcome_) return;
    outcome_ = std::move(outcome);
    cv_.notify_all();
  }
  Status Wait() {
    std::unique_lock lock(mu_);
    // The predicate covers spurious wake-ups and the case where Set ran before Wait.
    cv_.wait(lock, [&] { return outcome_.has_value(); });
    return *outcome_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Status> outcome_;
};

}  // namespace

int RunCLI(std::string_view program_view, const std::vector<std::string>& args, std::ostream& out,
           std::ostream& err) {
  const std::string program(program_view);
  flags::FlagSet flag_set(program);
  // Environment variables are read once, as flag defaults, so an explicit flag overrides them.
  const std::string* controller = flag_set.String("controller", env::Get("CONTROLLER_URL"),
                                                  "Controller base URL (default: $CONTROLLER_URL)");
  const std::string* ca_file = flag_set.String(
      "ca-file", env::Get("CONTROLLER_CA_FILE"),
      "PEM file to trust for the Controller's HTTPS (default: $CONTROLLER_CA_FILE, else "
      "kelto-controller.crt next to this program)");
  const std::string* socket = flag_set.String(
      "socket", "",
      "Agent IPC address (Unix socket path, or \\\\.\\pipe\\name on Windows); default: same as "
      "keltoagentctl");
  const std::string* addr = flag_set.String("addr", "127.0.0.1:0", "loopback address to listen on");
  const auto* idle_timeout = flag_set.Duration(
      "idle-timeout", kDefaultIdleTimeout, "disconnect a terminal after this long without input");
  const auto* server_idle = flag_set.Duration(
      "server-idle", 1h, "stop the server after this long with no activity and no open terminal");
  const bool* once = flag_set.Bool(
      "once", false,
      "exit as soon as the (first) terminal session ends, e.g. when the tab is closed");
  const bool* no_browser = flag_set.Bool(
      "no-browser", false, "do not open the browser automatically; just print the URL");
  const std::string* token_file = flag_set.String("token-file", "",
                                                  "read your Kelto session token from this file "
                                                  "(or set $KELTO_TOKEN) to skip the sign-in form");
  // A help request exits with 0 and a bad flag with 2.
  switch (flag_set.Parse(args, err)) {
    case flags::FlagSet::Outcome::kOk:
      break;
    case flags::FlagSet::Outcome::kHelp:
      return 0;
    case flags::FlagSet::Outcome::kError:
      return 2;
  }

  const std::string controller_url = controllerURL(*controller);
  if (controller_url.empty()) {
    fmt::print(err,
               "{}: the Controller URL is required: set CONTROLLER_URL, pass -controller "
               "https://host:8443, or put it in a file named kelto-controller.url next to this "
               "program\n",
               program);
    return 2;
  }
  auto client = HTTPClientWithCA(caFile(*ca_file));
  if (!client) {
    fmt::print(err, "{}: {}\n", program, client.error());
    return 1;
  }
  auto host_port = SplitHostPort(*addr);
  if (!host_port) {
    fmt::print(err, "{}: bad -addr: {}\n", program, host_port.error());
    return 2;
  }
  const auto& [host, port] = *host_port;
  // An address that parsed fine is still refused unless it is loopback, and this check comes
  // before anything is bound.
  if (!loopbackHost(host)) {
    fmt::print(err,
               "{}: -addr must be a loopback address (127.0.0.1, ::1 or localhost); refusing {}\n",
               program, quote::Go(host));
    return 2;
  }
  const std::string ipc_address = socket->empty() ? config::ClientIpcAddress() : *socket;

  // The server's Logf lambda shares ownership of the sink, so the sink lives as long as the server
  // holds it.
  auto log_sink = std::make_shared<LogSink>(program, err);
  auto created = Server::New({
      .ControllerURL = controller_url,
      .HTTPClient = *client,
      .Dial = [ipc_address] { return ipc::Dial(ipc_address); },
      .IdleTimeout = *idle_timeout,
      .ServerIdle = *server_idle,
      .Once = *once,
      .Secret = "",
      .Logf = [log_sink](const std::string& line) { log_sink->Write(line); },
  });
  if (!created) {
    fmt::print(err, "{}: {}\n", program, created.error());
    return 1;
  }
  std::shared_ptr<Server> server = std::move(*created);
  // The server may log from its own thread after we return; the sink then drops the lines.
  struct Disconnect {
    std::shared_ptr<LogSink> sink;
    ~Disconnect() { sink->Disconnect(); }
  } disconnect{log_sink};

  auto token = sessionToken(*token_file);
  if (!token) {
    fmt::print(err, "{}: read -token-file: {}\n", program, token.error());
    return 1;
  }
  // A rejected token is only a warning: the run goes on, and the user can sign in from the page.
  if (!token->empty()) {
    if (auto signed_in = server->SetToken(*token); !signed_in) {
      fmt::print(err,
                 "{}: the provided token was not accepted ({}); you can sign in in the browser "
                 "instead\n",
                 program, signed_in.error());
    }
  }
  auto listener = listen(*server, host, port);
  if (!listener) {
    fmt::print(err, "{}: listen: {}\n", program, listener.error());
    return 1;
  }
  if (auto bound = server->Bind(std::move(*listener)); !bound) {
    fmt::print(err, "{}: {}\n", program, bound.error());
    return 1;
  }

  auto first = std::make_shared<FirstEvent>();
  // Both threads are detached and hold shared pointers to the server and the FirstEvent, so both
  // objects stay valid after RunCLI returns.
  std::thread([server, first] { first->Set(server->Run()); }).detach();
  // Done becomes ready as soon as Close takes effect, for example from the idle watch, which wakes
  // RunCLI even before Run has returned.
  std::thread([done = server->Done(), first] {
    done.wait();
    first->Set({});
  }).detach();

  // A non-positive -idle-timeout is printed as kDefaultIdleTimeout.
  const auto applied_idle = *idle_timeout > std::chrono::nanoseconds::zero()
                                ? *idle_timeout
                                : std::chrono::nanoseconds(kDefaultIdleTimeout);
  fmt::print(out, "Kelto Terminal is running (Agent IPC: {}, Controller: {}).\n", ipc_address,
             controller_url);
  fmt::print(out, "Open this private link in your browser:\n\n    {}\n\n", server->URL());
  fmt::print(out, "Terminals disconnect after {} without input. Press Ctrl+C to stop.\n",
             duration::FormatDuration(applied_idle));
  out.flush();
  if (!*no_browser) {
    if (auto opened = OpenBrowser(server->URL()); !opened) {
      fmt::print(err,
                 "{}: could not open a browser automatically ({}); open the link above manually\n",
                 program, opened.error());
    }
  }

  // Signals are awaited on a separate io_context and thread, so Ctrl+C ends the wait independently
  // of the server's own loop.
  boost::asio::io_context signal_io;
  ShutdownSignals signals(signal_io.get_executor());
  boost::asio::co_spawn(
      signal_io,
      [&signals, first]() -> boost::asio::awaitable<void> {
        co_await signals.Wait();
        first->Set({});
      },
      boost::asio::detached);
  std::thread signal_thread([&signal_io] { signal_io.run(); });
  const Status outcome = first->Wait();
  // stop() ends run() while the signal coroutine may still be pending, so the join cannot hang.
  signal_io.stop();
  signal_thread.join();
  // Ends the server whichever event came first; we do not wait for it to finish closing.
  server->Close();
  // Only an error from Run produces exit status 1; the Done and signal events both set an OK
  // status.
  if (!outcome) {
    fmt::print(err, "{}: {}\n", program, outcome.error());
    return 1;
  }
  return 0;
}

// _Exit skips atexit handlers and static destructors, which also means no stream buffers are
// flushed, so both streams are flushed by hand first.
void ExitAfterRunCLI(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::_Exit(status);
}

}  // namespace kelto::webui
