/*
 * Writes JSON text from strings and boost::json values, and reads parsed values into strings,
 * booleans and 64-bit integers with strict kind checks. AppendString escapes byte by byte and
 * hands each non-ASCII byte to utf8::Decode. AppendValue recurses through arrays and objects and
 * routes every string and key through AppendString. Each DecodeInto leaves its target untouched on
 * null and returns a cause without a prefix, while Parse uses the shared ParseOptions and prefixes
 * its own errors with "json: ".
 */
#include "agent/base/json.h"

#include <boost/json/stream_parser.hpp>
#include <limits>

#include "agent/base/ascii.h"
#include "agent/base/hex.h"
#include "agent/base/json_parse_options.h"
#include "agent/base/utf8.h"

namespace kelto::json {
namespace {

void AppendEscape(std::string& out, unsigned code) {
  out += "\\u";
  hex::AppendByte(out, static_cast<unsigned char>(code >> 8));
  hex::AppendByte(out, static_cast<unsigned char>(code & 0xFF));
}

// Gives the type word used in mismatch messages; all three numeric kinds read as "number".
std::string_view KindName(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          AppendEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            AppendEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // A non-ASCII byte starts a sequence whose length and validity come from Decode. The loop
    // advances by sequence.length, so each step must cover at least one byte. In the tests, the
    // surrogate bytes ED A0 80 yield three replacements, one per step.
    const utf8::Sequence sequence = utf8::Decode(text.substr(i));
    if (!sequence.valid) {
      AppendEscape(out, utf8::kReplacement);
    } else if (sequence.code == 0x2028 || sequence.code == 0x2029) {
      // Valid JSON, but line terminators in JavaScript source.
      AppendEscape(out, sequence.code);
    } else {
      // A valid sequence is copied as its raw UTF-8 bytes, unescaped.
      out.append(text.substr(i, sequence.length));
    }
    i += sequence.length;
  }
  out += '"';
}

void AppendValue(std::string& out, const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      out += "null";
      break;
    case boost::json::kind::bool_:
      Append(out, value.get_bool());
      break;
    case boost::json::kind::int64:
      Append(out, value.get_int64());
      break;
    case boost::json::kind::uint64:
      Append(out, value.get_uint64());
      break;
    case boost::json::kind::double_:
      // fmt's default form for a double is its shortest text that reads back to the same value.
      out += fmt::format("{}", value.get_double());
      break;
    case boost::json::kind::string:
      AppendString(out, value.get_string());
      break;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value.get_array()) {
        if (!first) out += ',';
        first = false;
        AppendValue(out, item);
      }
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      // Keys come out in the object's stored order, not sorted as the std::map overload writes
      // them.
      for (const auto& [key, item] : value.get_object()) {
        if (!first) out += ',';
        first = false;
        AppendString(out, key);
        out += ':';
        AppendValue(out, item);
      }
      out += '}';
      break;
    }
  }
}

Error TypeMismatch(const boost::json::value& value, std::string_view wanted) {
  return Error(fmt::format("cannot read {} into {}", KindName(value), wanted));
}

Status DecodeInto(const boost::json::value& value, std::string& out) {
  // Null counts as success and leaves `out` as it was, so a field keeps its earlier value.
  if (value.is_null()) return {};
  if (!value.is_string()) return Fail(TypeMismatch(value, "string"));
  out = std::string(value.get_string());
  return {};
}

Status DecodeInto(const boost::json::value& value, bool& out) {
  if (value.is_null()) return {};
  if (!value.is_bool()) return Fail(TypeMismatch(value, "boolean"));
  out = value.get_bool();
  return {};
}

Status DecodeInto(const boost::json::value& value, std::int64_t& out) {
  if (value.is_null()) return {};
  if (value.is_int64()) {
    out = value.get_int64();
    return {};
  }
  // A number beyond the int64 range arrives as uint64. Only values up to INT64_MAX fit, so
  // 9223372036854775808 fails as out of range.
  if (value.is_uint64()) {
    if (value.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Fail("number out of range for integer");
    }
    out = static_cast<std::int64_t>(value.get_uint64());
    return {};
  }
  // A double kind means the text had a fraction or exponent; even 1e2 is refused, though its value
  // is whole.
  if (value.is_double()) return Fail("cannot read a fraction or exponent into integer");
  return Fail(TypeMismatch(value, "integer"));
}

// Copies the value as it stands, so a field of this type accepts any JSON, null included.
Status DecodeInto(const boost::json::value& value, boost::json::value& out) {
  out = value;
  return {};
}

Result<boost::json::value> Parse(std::string_view text) {
  // Uses the same ParseOptions as StreamReader, so the depth limit and the handling of invalid
  // UTF-8 match.
  boost::json::stream_parser parser({}, ParseOptions());
  boost::system::error_code ec;
  parser.write(text.data(), text.size(), ec);
  // finish() runs only after a clean write. write() refuses bytes after a complete value, and
  // finish() refuses truncated or empty text and completes a trailing bare number.
  if (!ec) parser.finish(ec);
  if (ec) return Fail(fmt::format("json: {}", ec.message()));
  return parser.release();
}

}  // namespace kelto::json
