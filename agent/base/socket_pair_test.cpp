/*
 * Checks that bytes written on either end arrive intact on the other, and that closing one end
 * reads as end of stream on the other.
 */
#include "agent/base/socket_pair.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <string>

namespace kelto {
namespace {

namespace asio = boost::asio;

std::string ReadExactly(SocketPair::Socket& socket, std::size_t size) {
  std::string data(size, '\0');
  asio::read(socket, asio::buffer(data));
  return data;
}

TEST(SocketPair, BytesCrossBothWaysAndCloseIsSeenAsEndOfStream) {
  asio::io_context io;
  auto pair = MakeSocketPair(io.get_executor());
  ASSERT_TRUE(pair) << pair.error().message();

  // The explicit length of 11 keeps the embedded NUL and the 0xff byte, which a plain C string
  // would cut off at the NUL.
  asio::write(pair->first, asio::buffer(std::string("to second\0\xff", 11)));
  EXPECT_EQ(ReadExactly(pair->second, 11), std::string("to second\0\xff", 11));
  asio::write(pair->second, asio::buffer(std::string("to first")));
  EXPECT_EQ(ReadExactly(pair->first, 8), "to first");

  pair->first.close();
  char byte;
  boost::system::error_code error;
  // Once first is closed, read_some returns 0 bytes with eof instead of blocking.
  EXPECT_EQ(pair->second.read_some(asio::buffer(&byte, 1), error), 0u);
  EXPECT_EQ(error, asio::error::eof);
}

}  // namespace
}  // namespace kelto
