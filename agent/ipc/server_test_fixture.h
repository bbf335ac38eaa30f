#pragma once

// Serve with a handler that echoes the command it read, on a fresh address, for the server
// tests of every platform.

#include <gtest/gtest.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "agent/ipc/dial.h"
#include "agent/ipc/server.h"
#include "agent/ipc/test_endpoint.h"
#include "agent/ipc/test_run.h"
#include "tests/support/temp_dir.h"

namespace kelto::ipc {

using namespace std::chrono_literals;

inline constexpr std::string_view kMalformed =
    "{\"ok\":false,\"error\":\"ipc: malformed request\"}\n";

// Answers with the command it read; "stream" answers, sends terminal bytes behind the answer
// in the same write and then echoes whatever arrives, like a terminal session.
asio::awaitable<void> TestHandler(Conn& conn, Request request);

// Serve on a fresh address, its io_context on a thread of its own; the test's clients run on
// the test thread.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stop_ = std::make_shared<OneShot>(server_io_.get_executor());
    asio::co_spawn(server_io_, Serve(path_, TestHandler, stop_),
                   [this](std::exception_ptr, Status status) { served_.set_value(status); });
    // Runs Serve up to its first accept, so the address is listening before any dial.
    server_io_.poll();
    server_thread_ = std::thread([this] { server_io_.run(); });
  }

  void TearDown() override {
    stop_->Fire();
    server_io_.stop();
    server_thread_.join();
  }

  Conn MustDial() {
    auto conn = RunToEnd(client_io_, Dial(path_));
    EXPECT_TRUE(conn) << conn.error().message();
    return std::move(*conn);
  }

  // Sends `request` (and the end of the stream when `close_write`); returns all that comes
  // back, or nothing when the transport cannot end the stream.
  std::optional<std::string> Exchange(std::string_view request, bool close_write) {
    Conn conn = MustDial();
    asio::write(conn, asio::buffer(request));
    if (close_write && !test::EndSending(conn)) return std::nullopt;
    std::string answer;
    boost::system::error_code ec;
    asio::read(conn, asio::dynamic_buffer(answer), ec);
    return answer;
  }

  struct Sent {
    std::size_t written;  // how much of the request the server took before it closed
    std::string answer;
    bool closed;  // the server closed the connection within the deadline
  };

  // Sends `request` without ending the stream and reads until the server closes.
  Sent SendUntilClosed(std::string_view request) {
    Conn conn = MustDial();
    Sent sent{};
    asio::async_write(conn, asio::buffer(request),
                      [&](boost::system::error_code, std::size_t n) { sent.written = n; });
    asio::async_read(conn, asio::dynamic_buffer(sent.answer),
                     [&](boost::system::error_code, std::size_t) { sent.closed = true; });
    client_io_.restart();
    client_io_.run_for(30s);
    return sent;
  }

  kelto::test::TempDir temp_;
  std::string dir_ = temp_.path().string();
  std::string path_ = test::FreshAddress(temp_);
  asio::io_context server_io_;
  asio::io_context client_io_;
  std::shared_ptr<OneShot> stop_;
  std::promise<Status> served_;
  std::thread server_thread_;
};

}  // namespace kelto::ipc
