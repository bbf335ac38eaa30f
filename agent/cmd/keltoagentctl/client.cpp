/*
 * Talks to the daemon with one request per fresh connection. exchangeAndKeep gives each call its
 * own io_context inside an AnsweredConn and runs roundTrip on it to completion on the caller's
 * thread. roundTrip dials, writes the request line, reads one JSON value into answer and keeps
 * whatever followed in rest. Each failure prints a message and exits the process instead of
 * returning.
 */
#include "agent/cmd/keltoagentctl/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string_view>

#include "agent/base/env.h"
#include "agent/base/limits.h"
#include "agent/config/config.h"
#include "agent/ipc/dial.h"
#include "agent/ipc/read_value.h"

namespace kelto::keltoagentctl {

boost::asio::awaitable<ipc::Conn> dial() {
  const std::string address = config::ClientIpcAddress();
  auto conn = co_await ipc::Dial(address);
  if (!conn) {
    std::cerr << "keltoagentctl: cannot reach keltoagentd at " << address << ": "
              << conn.error().message() << "\n"
              << "Is keltoagentd running? Start it with: ./keltoagentd (see -h)\n";
    // Exiting here means callers never see a failed dial.
    std::exit(1);
  }
  co_return std::move(*conn);
}

namespace {

[[noreturn]] void fail(std::string_view what, const Error& error) {
  std::cerr << "keltoagentctl: " << what << ": " << error.message() << "\n";
  std::exit(1);
}

boost::asio::awaitable<void> roundTrip(AnsweredConn& into, std::string line,
                                       SendFailure send_failure) {
  namespace asio = boost::asio;
  into.conn.emplace(co_await dial());
  // as_tuple turns a write failure into a value instead of an exception. With kShowsAsReadFailure
  // the failure is ignored, and the read below reports the broken connection.
  auto [write_error, written] = co_await asio::async_write(*into.conn, asio::buffer(line),
                                                           asio::as_tuple(asio::use_awaitable));
  if (write_error && send_failure == SendFailure::kReported) {
    fail("send request", Error::FromCode(write_error));
  }

  auto value = co_await ipc::ReadValue(*into.conn, limits::kMaxIPCAnswerBytes);
  // A read failure is carried as a failed Status, so read and decode failures share the same "read
  // response" exit.
  Status decoded =
      value ? json::Decode(value->value, into.answer) : Status(std::unexpected(value.error()));
  if (!decoded) fail("read response", decoded.error());
  // This line is reached only when value holds, because a failed read exits above.
  into.rest = std::move(value->rest);
}

}  // namespace

std::shared_ptr<AnsweredConn> exchangeAndKeep(const request& req, SendFailure send_failure) {
  auto answered = std::make_shared<AnsweredConn>();
  boost::asio::co_spawn(answered->io, roundTrip(*answered, json::MarshalLine(req), send_failure),
                        [](std::exception_ptr failure) {
                          // An exception thrown inside the coroutine is rethrown out of io.run()
                          // on this thread.
                          if (failure) std::rethrow_exception(failure);
                        });
  // run returns once roundTrip is done; io stays in AnsweredConn, so conn can still be used
  // afterwards.
  answered->io.run();
  return answered;
}

response exchange(const request& req) {
  // The AnsweredConn and its connection are destroyed at the end of this statement; only the moved
  // answer remains.
  return std::move(exchangeAndKeep(req, SendFailure::kShowsAsReadFailure)->answer);
}

}  // namespace kelto::keltoagentctl
