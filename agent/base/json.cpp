#include "agent/base/json.h"

#include <boost/json/stream_parser.hpp>
#include <limits>

#include "agent/base/json_parse_options.h"

namespace kelto::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendEscape(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not valid
// (overlong forms, surrogates and values past U+10FFFF are invalid).
std::size_t ValidSequenceLength(std::string_view s, unsigned& code) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned lead = byte(0);
  std::size_t length;
  unsigned min;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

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
    unsigned code = 0;
    const std::size_t length = ValidSequenceLength(text.substr(i), code);
    if (length == 0) {
      AppendEscape(out, 0xFFFD);
      ++i;
    } else if (code == 0x2028 || code == 0x2029) {
      // Valid JSON, but line terminators in JavaScript source.
      AppendEscape(out, code);
      i += length;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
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

bool NameMatches(std::string_view member_name, std::string_view key) {
  if (member_name.size() != key.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(member_name[i]) != lower(key[i])) return false;
  }
  return true;
}

Status DecodeInto(const boost::json::value& value, std::string& out) {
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
  if (value.is_uint64()) {
    if (value.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Fail("number out of range for integer");
    }
    out = static_cast<std::int64_t>(value.get_uint64());
    return {};
  }
  if (value.is_double()) return Fail("cannot read a fraction or exponent into integer");
  return Fail(TypeMismatch(value, "integer"));
}

Status DecodeInto(const boost::json::value& value, boost::json::value& out) {
  out = value;
  return {};
}

Result<boost::json::value> Parse(std::string_view text) {
  boost::json::stream_parser parser({}, ParseOptions());
  boost::system::error_code ec;
  parser.write(text.data(), text.size(), ec);
  if (!ec) parser.finish(ec);
  if (ec) return Fail(fmt::format("json: {}", ec.message()));
  return parser.release();
}

}  // namespace kelto::json
