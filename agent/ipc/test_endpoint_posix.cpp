/*
 * Gives the server tests the POSIX transport's details: a socket-file address, half-close, and
 * Dial's error when no file exists.
 */
#include <boost/asio/local/connect_pair.hpp>

#include "agent/ipc/test_endpoint.h"

namespace kelto::ipc::test {

std::string FreshAddress(const kelto::test::TempDir& dir) { return (dir / "agent.sock").string(); }

bool EndSending(Conn& conn) {
  // Half-close only the sending side, so the client still reads the answer.
  conn.shutdown(Conn::shutdown_send);
  return true;
}

void ConnectPair(asio::io_context&, Conn& conn, Conn& peer) {
  asio::local::connect_pair(conn, peer);
}

std::string NobodyListensError(const std::string& address) {
  return "dial unix " + address + ": connect: no such file or directory";
}

}  // namespace kelto::ipc::test
