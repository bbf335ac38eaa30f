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

#include "agent/base/env.h"
#include "agent/base/limits.h"
#include "agent/config/config.h"
#include "agent/ipc/address.h"
#include "agent/ipc/dial.h"
#include "agent/ipc/read_value.h"

namespace kelto::keltoagentctl {

std::string defaultSocketPath() {
  if (std::string socket = env::Get("KELTO_AGENT_SOCKET"); !socket.empty()) return socket;
  if (std::string socket = env::Get("IPC_SOCKET_PATH"); !socket.empty()) return socket;
  std::string data_dir = env::Get("DATA_DIR");
  if (data_dir.empty()) {
    if (auto dir = config::DefaultDataDir()) {
      data_dir = *dir;
    } else {
      data_dir = config::TempDir();
    }
  }
  return ipc::DefaultAddress(data_dir);
}

boost::asio::awaitable<ipc::Conn> dial() {
  const std::string address = defaultSocketPath();
  auto conn = co_await ipc::Dial(address);
  if (!conn) {
    std::cerr << "keltoagentctl: cannot reach keltoagentd at " << address << ": "
              << conn.error().message() << "\n"
              << "Is keltoagentd running? Start it with: ./keltoagentd (see -h)\n";
    std::exit(1);
  }
  co_return std::move(*conn);
}

namespace {

boost::asio::awaitable<response> roundTrip(std::string line) {
  namespace asio = boost::asio;
  ipc::Conn conn = co_await dial();
  // A failed write shows up as a failed read of the answer.
  co_await asio::async_write(conn, asio::buffer(line), asio::as_tuple(asio::use_awaitable));

  response answer;
  auto value = co_await ipc::ReadValue(conn, limits::kMaxIPCAnswerBytes);
  Status decoded =
      value ? json::Decode(value->value, answer) : Status(std::unexpected(value.error()));
  if (!decoded) {
    std::cerr << "keltoagentctl: read response: " << decoded.error().message() << "\n";
    std::exit(1);
  }
  co_return answer;
}

}  // namespace

response exchange(const request& req) {
  boost::asio::io_context io;
  std::optional<response> answer;
  boost::asio::co_spawn(io, roundTrip(json::MarshalLine(req)),
                        [&answer](std::exception_ptr failure, response got) {
                          if (failure) std::rethrow_exception(failure);
                          answer = std::move(got);
                        });
  io.run();
  return std::move(*answer);
}

}  // namespace kelto::keltoagentctl
