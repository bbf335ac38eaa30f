#include "agent/cmd/keltoagentctl/client.h"

#include <boost/asio/write.hpp>
#include <iostream>

#include "agent/base/env.h"
#include "agent/config/config.h"
#include "agent/ipc/address.h"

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

ipc::Conn dial(boost::asio::io_context& io) {
  const std::string address = defaultSocketPath();
  auto conn = ipc::Dial(io, address);
  if (!conn) {
    std::cerr << "keltoagentctl: cannot reach keltoagentd at " << address << ": "
              << conn.error().message() << "\n"
              << "Is keltoagentd running? Start it with: ./keltoagentd (see -h)\n";
    std::exit(1);
  }
  return std::move(*conn);
}

response exchange(const request& req) {
  boost::asio::io_context io;
  ipc::Conn conn = dial(io);
  // A failed write shows up as a failed read of the answer.
  boost::system::error_code ignored;
  boost::asio::write(conn, boost::asio::buffer(json::MarshalLine(req)), ignored);

  response answer;
  auto value = ipc::ReadValue(conn);
  Status decoded =
      value ? json::Decode(value->value, answer) : Status(std::unexpected(value.error()));
  if (!decoded) {
    std::cerr << "keltoagentctl: read response: " << decoded.error().message() << "\n";
    std::exit(1);
  }
  return answer;
}

}  // namespace kelto::keltoagentctl
