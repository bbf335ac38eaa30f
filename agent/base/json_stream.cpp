#include <boost/json/stream_parser.hpp>

#include "agent/base/json.h"
#include "agent/base/json_parse_options.h"

namespace kelto::json {
namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

struct StreamReader::Impl {
  boost::json::stream_parser parser{{}, ParseOptions()};
};

StreamReader::StreamReader() : impl_(std::make_unique<Impl>()) {}
StreamReader::~StreamReader() = default;

std::size_t StreamReader::Feed(std::string_view chunk) {
  if (done() || error_) return 0;
  boost::system::error_code ec;
  std::size_t used = impl_->parser.write_some(chunk.data(), chunk.size(), ec);
  if (ec) {
    error_ = Error(fmt::format("json: {}", ec.message()));
  } else if (done()) {
    // The parser also swallows white space after the value; those bytes belong to what follows
    // (the line feed behind an IPC answer is the first byte of the terminal stream).
    while (used > 0 && IsJsonSpace(chunk[used - 1])) --used;
  }
  return used;
}

void StreamReader::Finish() {
  if (done() || error_) return;
  boost::system::error_code ec;
  impl_->parser.finish(ec);
  if (ec) error_ = Error(fmt::format("json: {}", ec.message()));
}

bool StreamReader::done() const { return impl_->parser.done(); }

boost::json::value StreamReader::Release() { return impl_->parser.release(); }

}  // namespace kelto::json
