#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <string_view>

#include "agent/base/json.h"
#include "agent/ipc/transport.h"

namespace kelto::ipc {

asio::awaitable<void> WriteResponse(Conn& conn, const Response& response) {
  const std::string line = json::MarshalLine(response);
  co_await asio::async_write(conn, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
}

Result<ValueAndRest> ReadValue(Conn& conn) {
  json::StreamReader reader;
  bool started = false;  // seen anything but white space
  std::array<char, 4096> buffer;
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = conn.read_some(asio::buffer(buffer), ec);
    const std::string_view chunk(buffer.data(), n);
    if (!chunk.empty()) {
      started = started || chunk.find_first_not_of(" \t\r\n") != std::string_view::npos;
      const std::size_t used = reader.Feed(chunk);
      if (reader.error()) return Fail(*reader.error());
      if (reader.done()) return ValueAndRest{reader.Release(), std::string(chunk.substr(used))};
    }
    if (ec == asio::error::eof) {
      if (!started) return Fail(ErrEOF);
      reader.Finish();
      if (reader.done()) return ValueAndRest{reader.Release(), ""};
      return Fail(ErrUnexpectedEOF);
    }
    if (ec) return Fail(Error::FromCode(ec));
  }
}

}  // namespace kelto::ipc
