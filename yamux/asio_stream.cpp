/*
 * Translates yamux stream errors into the Asio error codes socket callers expect.
 */
#include "yamux/asio_stream.h"

namespace kelto::yamux {

boost::system::error_code StreamErrorCode(const Error& error) {
  if (error.Is(ErrEOF)) return asio::error::eof;
  if (error.code()) return error.code();
  return asio::error::fault;
}

}  // namespace kelto::yamux
