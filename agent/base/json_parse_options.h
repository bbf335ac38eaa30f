#pragma once

#include <boost/json/parse_options.hpp>

namespace kelto::json {

// How every reader parses: invalid UTF-8 is kept as it is (and written back as U+FFFD), and
// nesting goes as deep as any sender's JSON writer allows, not just Boost's default of 32.
inline boost::json::parse_options ParseOptions() {
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;
  options.max_depth = 10000;
  return options;
}

}  // namespace kelto::json
